// The x86 side of tracing: the user area (registers and debug registers),
// the register sets of a 32-bit task, single-stepping through the trap
// flag, and the tracer's hardware breakpoints.
#include <kavro/entry-common.h>
#include <kavro/errno.h>
#include <kavro/bug.h>
#include <kavro/compiler.h>
#include <kavro/printk.h>
#include <kavro/sched_mm.h>
#include <kavro/ptrace.h>
#include <kavro/sched.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <x86/cpufeature.h>
#include <x86/cpufeatures.h>
#include <x86/fpu.h>
#include <x86/processor.h>
#include <x86/ptrace.h>
#include <x86/thread.h>
#include <x86/tls.h>
#include <x86/traps.h>

namespace {
constexpr long PTRACE_PEEKUSR = 3, PTRACE_POKEUSR = 6, PTRACE_GETREGS = 12, PTRACE_SETREGS = 13,
	       PTRACE_GETFPREGS = 14, PTRACE_SETFPREGS = 15, PTRACE_GETFPXREGS = 18, PTRACE_SETFPXREGS = 19,
	       PTRACE_GET_THREAD_AREA = 25, PTRACE_SET_THREAD_AREA = 26;
constexpr unsigned long EFLAGS_TF = 0x100;
constexpr int TRAP_BRKPT = 1;
constexpr unsigned long KERNEL_SPLIT = 0xc0000000UL;
constexpr unsigned long FLAG_MASK = 0x50dd5; // CF PF AF ZF SF TF DF OF RF AC
constexpr unsigned long USER_AREA_SIZE = 284;
constexpr unsigned long DEBUGREG_OFFSET = 252;
constexpr unsigned long DR6_RESERVED = 0xffff0ff0;
constexpr unsigned int REG_DS = 7, REG_ES = 8, REG_FS = 9, REG_GS = 10, REG_CS = 13, REG_FLAGS = 14,
		       REG_SS = 16, NREGS = 17;

unsigned long *reg_slot(struct pt_regs *regs, unsigned int idx) { return reinterpret_cast<unsigned long *>(regs) + idx; }

bool segment_reg(unsigned int idx)
{
	return (idx >= REG_DS && idx <= REG_GS) || idx == REG_CS || idx == REG_SS;
}

unsigned long getreg(struct task_struct *child, unsigned long offset)
{
	const unsigned int idx = static_cast<unsigned int>(offset / 4);
	struct pt_regs *regs = task_pt_regs(child);
	if (idx == REG_GS)
		return child == current ? ({ unsigned int v; asm volatile("mov %%gs, %0" : "=r"(v)); v & 0xffffu; })
					: task_thread(child)->user_gs & 0xffff;
	unsigned long v = *reg_slot(regs, idx);
	if (segment_reg(idx))
		return v & 0xffff;
	if (idx == REG_FLAGS && test_tsk_thread_flag(child, TH_FORCED_TF))
		v &= ~EFLAGS_TF;
	return v;
}

int putreg(struct task_struct *child, unsigned long offset, unsigned long value)
{
	const unsigned int idx = static_cast<unsigned int>(offset / 4);
	struct pt_regs *regs = task_pt_regs(child);
	if (segment_reg(idx)) {
		// The current task's segments are live in the processor.
		if (WARN_ON_ONCE(child == current))
			return -EIO;
		value &= 0xffff;
		if (value && (value & 3) != 3)
			return -EIO;
		if ((idx == REG_CS || idx == REG_SS) && !value)
			return -EIO;
		if (idx == REG_GS)
			task_thread(child)->user_gs = value;
		else
			*reg_slot(regs, idx) = value;
		return 0;
	}
	if (idx == REG_FLAGS) {
		if (value & EFLAGS_TF)
			clear_tsk_thread_flag(child, TH_FORCED_TF);
		else if (test_tsk_thread_flag(child, TH_FORCED_TF))
			value |= EFLAGS_TF;
		regs->flags = (regs->flags & ~FLAG_MASK) | (value & FLAG_MASK);
		return 0;
	}
	*reg_slot(regs, idx) = value;
	return 0;
}

int genregs_get(struct task_struct *target, const struct register_set *, struct memory_buffer to)
{
	int left = static_cast<int>(to.left);
	for (unsigned int i = 0; i < NREGS && to.left; i++) {
		const u32 v = static_cast<u32>(getreg(target, i * 4));
		left = membuf_write(&to, &v, sizeof(v));
	}
	return left;
}

int genregs_set(struct task_struct *target, const struct register_set *, unsigned int pos, unsigned int count,
		const void *kbuf, const void __user *ubuf)
{
	int ret = 0;
	for (; count >= 4 && pos < NREGS * 4 && !ret; pos += 4, count -= 4) {
		u32 v;
		if (kbuf) {
			__builtin_memcpy(&v, static_cast<const char *>(kbuf) + pos, 4);
		} else if (copy_from_user(&v, static_cast<const char __user *>(ubuf) + pos, 4)) {
			return -EFAULT;
		}
		ret = putreg(target, pos, v);
	}
	return ret;
}

// The task's saved FPU image in the processor's FXSAVE layout (512 bytes),
// or null when the processor saves only the old FNSAVE image.
u8 *fxsave_image(struct task_struct *target)
{
	struct fpu *fpu = x86_task_fpu(target);
	if (target == current)
		fpu_sync_fpstate(fpu);
	return fpu->active_state->regs;
}

int xfpregs_active(struct task_struct *, const struct register_set *regset) { return static_cast<int>(regset->unit_count); }

int xfpregs_get(struct task_struct *target, const struct register_set *, struct memory_buffer to)
{
	if (!boot_cpu_has(X86_FEATURE_FXSR))
		return -ENODEV;
	return membuf_write(&to, fxsave_image(target), 512);
}

int xfpregs_set(struct task_struct *target, const struct register_set *, unsigned int pos, unsigned int count,
		const void *kbuf, const void __user *ubuf)
{
	if (!boot_cpu_has(X86_FEATURE_FXSR))
		return -ENODEV;
	if (pos >= 512 || count > 512 - pos)
		return -EINVAL;
	u8 image[512];
	u8 *regs = fxsave_image(target);
	__builtin_memcpy(image, regs, sizeof(image));
	if (kbuf)
		__builtin_memcpy(image + pos, kbuf, count);
	else if (copy_from_user(image + pos, ubuf, count))
		return -EFAULT;
	// MXCSR bits the processor does not support would fault on restore.
	u32 mxcsr;
	__builtin_memcpy(&mxcsr, image + 24, 4);
	mxcsr &= 0xffff;
	__builtin_memcpy(image + 24, &mxcsr, 4);
	__builtin_memcpy(regs, image, sizeof(image));
	set_tsk_thread_flag(target, TH_NEED_FPU_LOAD);
	return 0;
}

// The old 108-byte FNSAVE image, converted from the FXSAVE one: control,
// status and the full tag word, the instruction and operand pointers, then
// the eight 10-byte registers.
u16 twd_fxsr_to_i387(const u8 *fx)
{
	const u8 abridged = fx[4];
	u16 tag = 0;
	const unsigned int top = (fx[3] >> 3) & 7; // status word bits 11-13
	for (unsigned int i = 0; i < 8; i++) {
		unsigned int t = 3; // empty
		if (abridged & (1u << i)) {
			const u8 *st = fx + 32 + 16 * ((i - top) & 7);
			u16 exp;
			__builtin_memcpy(&exp, st + 8, 2);
			exp &= 0x7fff;
			u64 sig;
			__builtin_memcpy(&sig, st, 8);
			if (exp == 0x7fff)
				t = 2; // special
			else if (exp == 0)
				t = sig ? 2 : 1; // denormal or zero
			else
				t = (sig >> 63) ? 0 : 2; // valid or unnormal
		}
		tag |= static_cast<u16>(t << (2 * i));
	}
	return tag;
}

int fpregs_get(struct task_struct *target, const struct register_set *, struct memory_buffer to)
{
	if (!boot_cpu_has(X86_FEATURE_FXSR))
		return -ENODEV;
	const u8 *fx = fxsave_image(target);
	u32 env[7] = {};
	env[0] = 0xffff0000u | *reinterpret_cast<const u16 *>(fx);        // control word
	env[1] = 0xffff0000u | *reinterpret_cast<const u16 *>(fx + 2);    // status word
	env[2] = 0xffff0000u | twd_fxsr_to_i387(fx);                        // tag word
	env[3] = *reinterpret_cast<const u32 *>(fx + 8);                    // instruction offset
	env[4] = *reinterpret_cast<const u16 *>(fx + 12) |                  // selector, opcode
		 (static_cast<u32>(*reinterpret_cast<const u16 *>(fx + 6) & 0x7ff) << 16);
	env[5] = *reinterpret_cast<const u32 *>(fx + 16);                   // operand offset
	env[6] = 0xffff0000u | *reinterpret_cast<const u16 *>(fx + 20);   // operand selector
	membuf_write(&to, env, sizeof(env));
	int left = static_cast<int>(to.left);
	for (unsigned int i = 0; i < 8; i++)
		left = membuf_write(&to, fx + 32 + 16 * i, 10);
	return left;
}

int fpregs_set(struct task_struct *target, const struct register_set *, unsigned int pos, unsigned int count,
	       const void *kbuf, const void __user *ubuf)
{
	if (!boot_cpu_has(X86_FEATURE_FXSR))
		return -ENODEV;
	if (pos || count != 108)
		return -EINVAL;
	u8 img[108];
	if (kbuf)
		__builtin_memcpy(img, kbuf, sizeof(img));
	else if (copy_from_user(img, ubuf, sizeof(img)))
		return -EFAULT;
	u8 *fx = fxsave_image(target);
	u32 env[7];
	__builtin_memcpy(env, img, sizeof(env));
	*reinterpret_cast<u16 *>(fx) = static_cast<u16>(env[0]);
	*reinterpret_cast<u16 *>(fx + 2) = static_cast<u16>(env[1]);
	// Abridged tag: a register is valid unless its two tag bits say empty.
	u8 abridged = 0;
	for (unsigned int i = 0; i < 8; i++)
		if (((env[2] >> (2 * i)) & 3) != 3)
			abridged |= static_cast<u8>(1u << i);
	fx[4] = abridged;
	*reinterpret_cast<u16 *>(fx + 6) = static_cast<u16>((env[4] >> 16) & 0x7ff);
	*reinterpret_cast<u32 *>(fx + 8) = env[3];
	*reinterpret_cast<u16 *>(fx + 12) = static_cast<u16>(env[4]);
	*reinterpret_cast<u32 *>(fx + 16) = env[5];
	*reinterpret_cast<u16 *>(fx + 20) = static_cast<u16>(env[6]);
	for (unsigned int i = 0; i < 8; i++) {
		__builtin_memset(fx + 32 + 16 * i, 0, 16);
		__builtin_memcpy(fx + 32 + 16 * i, img + 28 + 10 * i, 10);
	}
	set_tsk_thread_flag(target, TH_NEED_FPU_LOAD);
	return 0;
}

// The whole extended state in the user (standard) format: the legacy
// area, the header and every user component at its standard offset.
int xstateregs_get(struct task_struct *target, const struct register_set *, struct memory_buffer to)
{
	if (!boot_cpu_has(X86_FEATURE_XSAVE))
		return -ENODEV;
	if (target == current)
		fpu_sync_fpstate(x86_task_fpu(target));
	copy_xstate_to_uabi_buf(to, target, XSTATE_COPY_XSAVE);
	return 0;
}

// Only a whole image is taken; its header must describe components the
// task has, with no compaction and a valid MXCSR.
int xstateregs_set(struct task_struct *target, const struct register_set *, unsigned int pos, unsigned int count,
		   const void *kbuf, const void __user *ubuf)
{
	if (!boot_cpu_has(X86_FEATURE_XSAVE))
		return -ENODEV;
	if (pos || count != xstate_user_size())
		return -EFAULT;
	void *tmp = nullptr;
	if (!kbuf) {
		tmp = kvzalloc(count, GFP_KERNEL);
		if (!tmp)
			return -ENOMEM;
		if (copy_from_user(tmp, ubuf, count)) {
			kvfree(tmp);
			return -EFAULT;
		}
		kbuf = tmp;
	}
	struct fpu *fpu = x86_task_fpu(target);
	u32 pkru;
	const int ret = copy_uabi_to_xstate(fpu->active_state, kbuf, nullptr, &pkru);
	if (!ret) {
		fpu->last_cpu_held = -1;
		set_tsk_thread_flag(target, TH_NEED_FPU_LOAD);
	}
	kvfree(tmp);
	return ret;
}

int regset_tls_active(struct task_struct *target, const struct register_set *)
{
	const struct arch_thread *t = task_thread(target);
	int n = GDT_ENTRY_TLS_ENTRIES;
	while (n > 0 && !t->tls_slots[n - 1])
		n--;
	return n;
}

int regset_tls_get(struct task_struct *target, const struct register_set *, struct memory_buffer to)
{
	const struct arch_thread *t = task_thread(target);
	int left = static_cast<int>(to.left);
	for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES && to.left; i++) {
		struct user_desc d;
		fill_user_desc(&d, GDT_ENTRY_TLS_MIN + i, t->tls_slots[i]);
		left = membuf_write(&to, &d, sizeof(d));
	}
	return left;
}

bool tls_desc_valid(const struct user_desc *d)
{
	if (user_desc_empty(d) || user_desc_zero(d))
		return true;
	return (d->flags & UDESC_SEG_32BIT) && ((d->flags >> UDESC_CONTENTS_SHIFT) & 3) <= 1 &&
	       !(d->flags & UDESC_SEG_NOT_PRESENT);
}

int regset_tls_set(struct task_struct *target, const struct register_set *, unsigned int pos, unsigned int count,
		   const void *kbuf, const void __user *ubuf)
{
	if (pos >= GDT_ENTRY_TLS_ENTRIES * sizeof(struct user_desc) || pos % sizeof(struct user_desc) ||
	    count % sizeof(struct user_desc) || count > GDT_ENTRY_TLS_ENTRIES * sizeof(struct user_desc) - pos)
		return -EINVAL;
	struct user_desc infobuf[GDT_ENTRY_TLS_ENTRIES];
	if (kbuf)
		__builtin_memcpy(infobuf, kbuf, count);
	else if (copy_from_user(infobuf, ubuf, count))
		return -EFAULT;
	const int n = static_cast<int>(count / sizeof(struct user_desc));
	for (int i = 0; i < n; i++)
		if (!tls_desc_valid(&infobuf[i]))
			return -EINVAL;
	set_tls_desc(target, GDT_ENTRY_TLS_MIN + static_cast<int>(pos / sizeof(struct user_desc)), infobuf, n);
	return 0;
}

int ioperm_active(struct task_struct *, const struct register_set *) { return 0; }

int ioperm_get(struct task_struct *, const struct register_set *, struct memory_buffer)
{
	// The permission bitmap is kept by the I/O port code; a task without
	// one (every task seen here) has nothing to show.
	return -ENXIO;
}

// The register sets of a 32-bit task, in the order core files carry them.
// The extended-state set's size is known once the FPU code has chosen its
// save format (empty without XSAVE).
struct register_set x86_32_regsets[] = {
	{genregs_get, genregs_set, nullptr, NREGS, 4, 4, 0, 1},
	{fpregs_get, fpregs_set, xfpregs_active, 27, 4, 4, 0, 2},
	{xfpregs_get, xfpregs_set, xfpregs_active, 128, 4, 4, 0, 0x46e62b7f},
	{xstateregs_get, xstateregs_set, xfpregs_active, 0, 8, 8, 0, 0x202},
	{regset_tls_get, regset_tls_set, regset_tls_active, GDT_ENTRY_TLS_ENTRIES, 16, 16, GDT_ENTRY_TLS_MIN, 0x200},
	{ioperm_get, nullptr, ioperm_active, 2048, 4, 4, 0, 0x201},
};
const struct register_set_view user_x86_32_view = {"i386", x86_32_regsets, ARRAY_SIZE(x86_32_regsets), 0, 3, 0};
enum { REGSET_GENERAL, REGSET_FP, REGSET_XFP, REGSET_XSTATE };

// Copies a whole set between the tracer's memory and the tracee.
long regset_xfer(struct task_struct *child, unsigned int idx, bool get, unsigned long data)
{
	const struct register_set *set = &x86_32_regsets[idx];
	const unsigned int size = set->unit_count * set->unit_size;
	void __user *u = reinterpret_cast<void __user *>(data);
	if (get)
		return copy_regset_to_user(child, &user_x86_32_view, idx, size, u);
	if (!access_ok(u, size))
		return -EFAULT;
	return set->set_op(child, set, 0, size, nullptr, u);
}

// ---- Debug registers of the user area ----

unsigned long debugreg_read(struct task_struct *child, unsigned int n)
{
	const struct arch_thread *t = task_thread(child);
	if (n < 4)
		return t->tracer_dr[n];
	if (n == 6)
		return t->tracer_dr6 ^ DR6_RESERVED;
	if (n == 7)
		return t->tracer_dr7;
	return 0;
}

// Whether the slot's length and type codes in dr7 describe a breakpoint
// the processor can take for this address (instruction breakpoints have
// length 1, data ones 1, 2 or 4 aligned to their length).
int dr7_slot_valid(unsigned long dr7, unsigned long addr, unsigned int i)
{
	if (!((dr7 >> (2 * i)) & 3))
		return 0;
	const unsigned int rw = (dr7 >> (16 + 4 * i)) & 3, lencode = (dr7 >> (18 + 4 * i)) & 3;
	if (rw == 2) // I/O breakpoints
		return -EINVAL;
	static const unsigned int lengths[4] = {1, 2, 8, 4};
	const unsigned int len = lengths[lencode];
	if (len == 8)
		return -EINVAL;
	if (rw == 0 && len != 1)
		return -EINVAL;
	if (addr & (len - 1))
		return -EINVAL;
	if (addr >= KERNEL_SPLIT || addr + len - 1 >= KERNEL_SPLIT)
		return -EINVAL;
	return 0;
}

int debugreg_write(struct task_struct *child, unsigned int n, unsigned long value)
{
	struct arch_thread *t = task_thread(child);
	if (n < 4) {
		// An enabled breakpoint must keep describing a valid one.
		if (int err = dr7_slot_valid(t->tracer_dr7, value, n))
			return err;
		t->tracer_dr[n] = value;
		return 0;
	}
	if (n == 6) {
		t->tracer_dr6 = value ^ DR6_RESERVED;
		return 0;
	}
	if (n == 7) {
		value &= ~0xfc00ul;
		for (unsigned int i = 0; i < 4; i++)
			if (int err = dr7_slot_valid(value, t->tracer_dr[i], i))
				return err;
		t->tracer_dr7 = value;
		return 0;
	}
	return -EIO;
}

long peek_user(struct task_struct *child, unsigned long addr, unsigned long data)
{
	if ((addr & 3) || addr >= USER_AREA_SIZE)
		return -EIO;
	unsigned long v = 0;
	if (addr < NREGS * 4)
		v = getreg(child, addr);
	else if (addr >= DEBUGREG_OFFSET)
		v = debugreg_read(child, static_cast<unsigned int>((addr - DEBUGREG_OFFSET) / 4));
	return put_user(static_cast<u32>(v), reinterpret_cast<u32 __user *>(data));
}

long poke_user(struct task_struct *child, unsigned long addr, unsigned long data)
{
	if ((addr & 3) || addr >= USER_AREA_SIZE)
		return -EIO;
	if (addr < NREGS * 4)
		return putreg(child, addr, data);
	if (addr >= DEBUGREG_OFFSET) {
		const unsigned int n = static_cast<unsigned int>((addr - DEBUGREG_OFFSET) / 4);
		if (n == 4 || n == 5)
			return -EIO;
		return debugreg_write(child, n, data);
	}
	return -EIO;
}

} // namespace

const struct register_set_view *task_user_regset_view(struct task_struct *) { return &user_x86_32_view; }

void update_regset_xstate_info(unsigned int size, u64)
{
	x86_32_regsets[REGSET_XSTATE].unit_count = size / sizeof(u64);
}

long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	switch (request) {
	case PTRACE_PEEKUSR:
		return peek_user(child, addr, data);
	case PTRACE_POKEUSR:
		return poke_user(child, addr, data);
	case PTRACE_GETREGS:
	case PTRACE_SETREGS:
		return regset_xfer(child, REGSET_GENERAL, request == PTRACE_GETREGS, data);
	case PTRACE_GETFPREGS:
	case PTRACE_SETFPREGS:
		return regset_xfer(child, REGSET_FP, request == PTRACE_GETFPREGS, data);
	case PTRACE_GETFPXREGS:
	case PTRACE_SETFPXREGS:
		return regset_xfer(child, REGSET_XFP, request == PTRACE_GETFPXREGS, data) ? -EIO : 0;
	case PTRACE_GET_THREAD_AREA:
		if (static_cast<long>(addr) < 0)
			return -EIO;
		return do_get_thread_area(child, static_cast<int>(addr), data);
	case PTRACE_SET_THREAD_AREA:
		if (static_cast<long>(addr) < 0)
			return -EIO;
		return do_set_thread_area(child, static_cast<int>(addr), data, 0);
	default:
		return ptrace_request(child, request, addr, data);
	}
}

// Single-stepping: the trap flag in the tracee's saved flags, marked as set
// by the kernel so that the tracee's own view and a later disable leave a
// flag it set itself alone.
void user_enable_single_step(struct task_struct *child)
{
	struct pt_regs *regs = task_pt_regs(child);
	set_tsk_thread_flag(child, TH_SINGLE_STEP);
	__atomic_fetch_or(&child->syscall_work, SYSCALL_WORK_EXIT_TRAP, __ATOMIC_SEQ_CST);
	const unsigned long old = regs->flags;
	regs->flags |= EFLAGS_TF;
	// popf and iret set the flag themselves: the kernel does not own it then.
	u8 insn[15];
	const int n = access_process_vm(child, regs->ip, insn, sizeof(insn), 0);
	for (int i = 0; i < n; i++) {
		const u8 b = insn[i];
		if (b == 0x26 || b == 0x2e || b == 0x36 || b == 0x3e || b == 0x64 || b == 0x65 || b == 0x66 ||
		    b == 0x67 || b == 0xf0 || b == 0xf2 || b == 0xf3)
			continue;
		if (b == 0x9d || b == 0xcf) {
			clear_tsk_thread_flag(child, TH_FORCED_TF);
			return;
		}
		break;
	}
	if (!(old & EFLAGS_TF))
		set_tsk_thread_flag(child, TH_FORCED_TF);
}

void user_disable_single_step(struct task_struct *child)
{
	clear_tsk_thread_flag(child, TH_BLOCK_STEP);
	clear_tsk_thread_flag(child, TH_SINGLE_STEP);
	__atomic_fetch_and(&child->syscall_work, ~SYSCALL_WORK_EXIT_TRAP, __ATOMIC_SEQ_CST);
	if (test_tsk_thread_flag(child, TH_FORCED_TF)) {
		clear_tsk_thread_flag(child, TH_FORCED_TF);
		task_pt_regs(child)->flags &= ~EFLAGS_TF;
	}
}

void ptrace_disable(struct task_struct *child)
{
	user_disable_single_step(child);
	flush_ptrace_hw_breakpoint(child);
}

void user_single_step_report(struct pt_regs *regs)
{
	struct arch_thread *t = task_thread(current);
	t->trap_number = 1;
	t->trap_error_code = 0;
	force_sig_fault(SIGTRAP, TRAP_BRKPT, reinterpret_cast<void *>(regs->ip));
}

void flush_ptrace_hw_breakpoint(struct task_struct *tsk)
{
	struct arch_thread *t = task_thread(tsk);
	for (auto &dr : t->tracer_dr)
		dr = 0;
	t->tracer_dr6 = 0;
	t->tracer_dr7 = 0;
	if (tsk == current)
		write_dr(7, 0);
}

void switch_tracer_debugregs(struct task_struct *prev_p, struct task_struct *next_p)
{
	const struct arch_thread *prev = task_thread(prev_p), *next = task_thread(next_p);
	if (!prev->tracer_dr7 && !next->tracer_dr7)
		return;
	write_dr(7, 0);
	if (!next->tracer_dr7)
		return;
	for (unsigned int i = 0; i < 4; i++)
		write_dr(static_cast<int>(i), next->tracer_dr[i]);
	write_dr(7, next->tracer_dr7);
}

void ptrace_note_debug_hit(struct pt_regs *regs, unsigned long dr6)
{
	struct arch_thread *t = task_thread(current);
	t->tracer_dr6 |= dr6 & 0xf;
	// An instruction breakpoint is a fault: without the resume flag the
	// instruction would hit it again forever.
	for (unsigned int i = 0; i < 4; i++)
		if ((dr6 & (1u << i)) && !((t->tracer_dr7 >> (16 + 4 * i)) & 3))
			regs->flags |= 0x10000;
}
