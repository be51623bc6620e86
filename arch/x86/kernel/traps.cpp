// The exception handlers: each turns a processor exception into a fix-up
// of the faulting kernel instruction, a signal to the user task, or an oops.
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/extable.h>
#include <kavro/kallsyms.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/sched.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <x86/insn-eval.h>
#include <x86/insn.h>
#include <x86/fpu.h>
#include <x86/processor.h>
#include <x86/thread.h>
#include <x86/traps.h>

namespace {
constexpr unsigned long KERNEL_SPLIT = 0xc0000000UL;
constexpr unsigned long EFLAGS_TF = 0x100;
constexpr unsigned long DR6_RESERVED = 0xffff0ff0UL;
constexpr unsigned long DR_STEP = 0x4000;
constexpr unsigned long DR_TRAP_BITS = 0xf;
constexpr unsigned long DR_BUS_LOCK = 0x800;
constexpr unsigned long MSR_IA32_DEBUGCTLMSR = 0x1d9;
constexpr int GPFSTR_SIZE = 84;

// Signal codes.
constexpr int ILL_ILLOPN = 2, ILL_BADSTK = 8, FPE_INTDIV = 1, BUS_ADRALN = 1;
constexpr int TRAP_BRKPT = 1, TRAP_TRACE = 2, TRAP_HWBKPT = 4;

int show_unhandled_signals = 1;

inline unsigned long read_dr6()
{
	unsigned long v;
	asm volatile("mov %%db6, %0" : "=r"(v));
	return v;
}
inline void write_dr6(unsigned long v) { asm volatile("mov %0, %%db6" : : "r"(v)); }
inline unsigned long read_dr7()
{
	unsigned long v;
	asm volatile("mov %%db7, %0" : "=r"(v));
	return v;
}
inline void write_dr7(unsigned long v) { asm volatile("mov %0, %%db7" : : "r"(v)); }

struct arch_thread *current_trap_record() { return task_thread(get_current()); }

void record_trap(int trapnr, long error_code)
{
	struct arch_thread *t = current_trap_record();
	t->trap_error_code = static_cast<unsigned long>(error_code);
	t->trap_number = static_cast<unsigned long>(trapnr);
}

// Disables the hardware breakpoints while a kernel debug trap or NMI runs.
unsigned long local_db_save()
{
	unsigned long dr7 = read_dr7() & ~0x400UL;
	if (dr7)
		write_dr7(0x400);
	return dr7;
}
void local_db_restore(unsigned long dr7)
{
	if (dr7)
		write_dr7(dr7 | 0x400);
}
} // namespace

extern "C" char entry_SYSENTER_32[], __end_SYSENTER_singlestep_region[];

// A kernel address holding the bytes 0f 0b.
bool is_valid_bugaddr(unsigned long addr)
{
	if (addr < KERNEL_SPLIT)
		return false;
	u16 ud;
	if (copy_from_kernel_nofault(&ud, reinterpret_cast<const void *>(addr), sizeof(ud)))
		return false;
	return ud == 0x0b0f;
}

int decode_bug(unsigned long addr, s32 *imm, int *len)
{
	unsigned long start = addr;
	u8 v;

	if (addr < KERNEL_SPLIT)
		return BUG_NONE;
	auto next = [&](u8 *out) { return !copy_from_kernel_nofault(out, reinterpret_cast<const void *>(addr++), 1); };

	if (!next(&v))
		return BUG_NONE;
	if (v == 0x67 && !next(&v))
		return BUG_NONE;
	if (v != 0x0f || !next(&v))
		return BUG_NONE;
	if (v == 0x0b) {
		*len = static_cast<int>(addr - start);
		return BUG_UD2;
	}
	if (v != 0xb9)
		return BUG_NONE;

	*imm = 0;
	u8 modrm;
	if (!next(&modrm))
		return BUG_NONE;
	const unsigned mod = modrm >> 6, reg = (modrm >> 3) & 7, rm = modrm & 7;
	if (mod != 3 && rm == 4)
		addr++; // SIB byte
	if (mod == 1) {
		u8 d8;
		if (!next(&d8))
			return BUG_NONE;
		*imm = static_cast<s8>(d8);
	} else if (mod == 2) {
		s32 d32;
		if (copy_from_kernel_nofault(&d32, reinterpret_cast<const void *>(addr), 4))
			return BUG_NONE;
		addr += 4;
		*imm = d32;
	} else if (mod == 0 && rm == 5) {
		addr += 4;
	}
	*len = static_cast<int>(addr - start);
	return reg == 0 ? BUG_UD1_UBSAN : BUG_UD1;
}

bool handle_bug(struct pt_regs *regs)
{
	s32 imm;
	int len;
	bool handled = false;

	const int type = decode_bug(regs->ip, &imm, &len);
	if (type == BUG_NONE)
		return false;
	// Reports may sleep in the console code: interrupts as interrupted.
	cond_local_irq_enable(regs);
	if (type == BUG_UD2 && report_bug(regs->ip, regs) == BUG_TRAP_TYPE_WARN) {
		regs->ip += len;
		handled = true;
	}
	cond_local_irq_disable(regs);
	return handled;
}

void do_trap(int trapnr, int signr, const char *str, struct pt_regs *regs, long error_code, int sicode,
	     void *addr)
{
	if (!user_mode(regs)) {
		if (fixup_exception(regs, trapnr, error_code, 0))
			return;
		record_trap(trapnr, error_code);
		die(str, regs, error_code);
	} else if (fixup_vdso_exception(regs, trapnr, error_code, 0)) {
		return;
	}

	record_trap(trapnr, error_code);
	static DEFINE_RATELIMIT_STATE(trap_rs, 5 * 100, 10);
	if (show_unhandled_signals && __ratelimit(&trap_rs))
		printk(KERN_INFO "traps: %s[%d] trap %s ip:%lx sp:%lx error:%lx\n", current_comm(),
		       task_pid_nr_current(), str, regs->ip, regs->sp, static_cast<unsigned long>(error_code));
	if (!sicode)
		force_sig(signr);
	else
		force_sig_fault(signr, sicode, addr);
}

void do_error_trap(struct pt_regs *regs, long error_code, const char *str, unsigned long trapnr, int signr,
		   int sicode, void *addr)
{
	if (notify_die(DIE_TRAP, str, regs, error_code, static_cast<int>(trapnr), signr) == NOTIFY_STOP)
		return;
	cond_local_irq_enable(regs);
	do_trap(static_cast<int>(trapnr), signr, str, regs, error_code, sicode, addr);
	cond_local_irq_disable(regs);
}

extern "C" {
void exc_divide_error(struct pt_regs *regs, long)
{
	irqentry_state_t s = irqentry_enter(regs);
	do_error_trap(regs, 0, "divide error", X86_TRAP_DE, SIGFPE, FPE_INTDIV,
		      reinterpret_cast<void *>(regs->ip));
	irqentry_exit(regs, s);
}

void exc_overflow(struct pt_regs *regs, long)
{
	irqentry_state_t s = irqentry_enter(regs);
	do_error_trap(regs, 0, "overflow", X86_TRAP_OF, SIGSEGV, 0, nullptr);
	irqentry_exit(regs, s);
}

void exc_invalid_op(struct pt_regs *regs, long)
{
	// A warning or bug marker in kernel code is reported before anything
	// else runs.
	if (!user_mode(regs) && handle_bug(regs))
		return;
	irqentry_state_t s = irqentry_enter(regs);
	do_error_trap(regs, 0, "invalid opcode", X86_TRAP_UD, SIGILL, ILL_ILLOPN,
		      reinterpret_cast<void *>(regs->ip));
	irqentry_exit(regs, s);
}

void exc_coproc_segment_overrun(struct pt_regs *regs, long)
{
	irqentry_state_t s = irqentry_enter(regs);
	do_error_trap(regs, 0, "coprocessor segment overrun", X86_TRAP_OLD_MF, SIGFPE, 0, nullptr);
	irqentry_exit(regs, s);
}

void exc_invalid_tss(struct pt_regs *regs, long error_code)
{
	irqentry_state_t s = irqentry_enter(regs);
	do_error_trap(regs, error_code, "invalid TSS", X86_TRAP_TS, SIGSEGV, 0, nullptr);
	irqentry_exit(regs, s);
}

void exc_segment_not_present(struct pt_regs *regs, long error_code)
{
	irqentry_state_t s = irqentry_enter(regs);
	do_error_trap(regs, error_code, "segment not present", X86_TRAP_NP, SIGBUS, 0, nullptr);
	irqentry_exit(regs, s);
}

void exc_stack_segment(struct pt_regs *regs, long error_code)
{
	irqentry_state_t s = irqentry_enter(regs);
	do_error_trap(regs, error_code, "stack segment", X86_TRAP_SS, SIGBUS, 0, nullptr);
	irqentry_exit(regs, s);
}

void exc_bounds(struct pt_regs *regs, long)
{
	irqentry_state_t s = irqentry_enter(regs);
	if (notify_die(DIE_TRAP, "bounds", regs, 0, X86_TRAP_BR, SIGSEGV) != NOTIFY_STOP) {
		cond_local_irq_enable(regs);
		if (!user_mode(regs))
			die("bounds", regs, 0);
		do_trap(X86_TRAP_BR, SIGSEGV, "bounds", regs, 0, 0, nullptr);
		cond_local_irq_disable(regs);
	}
	irqentry_exit(regs, s);
}

void exc_alignment_check(struct pt_regs *regs, long error_code)
{
	if (notify_die(DIE_TRAP, "alignment check", regs, error_code, X86_TRAP_AC, SIGBUS) == NOTIFY_STOP)
		return;
	if (!user_mode(regs))
		die("Split lock detected\n", regs, error_code);
	irqentry_state_t s = irqentry_enter(regs);
	asm volatile("sti" ::: "memory");
	if (!handle_user_split_lock(regs, error_code))
		do_trap(X86_TRAP_AC, SIGBUS, "alignment check", regs, error_code, BUS_ADRALN, nullptr);
	asm volatile("cli" ::: "memory");
	irqentry_exit(regs, s);
}

void exc_general_protection(struct pt_regs *regs, long error_code)
{
	char desc[GPFSTR_SIZE] = "general protection fault";
	irqentry_state_t s = irqentry_enter(regs);
	cond_local_irq_enable(regs);

	if (user_mode(regs)) {
		struct arch_thread *t = current_trap_record();
		if (fixup_umip_exception(regs))
			goto exit;
		if (t->iopl_level == 3) {
			u8 byte;
			const unsigned long ip = regs->ip;
			if (!copy_from_user(&byte, reinterpret_cast<const void *>(ip), 1) &&
			    (byte == 0xfa || byte == 0xfb)) {
				if (!t->iopl_warned) {
					t->iopl_warned = 1;
					pr_info("traps: %s[%d] attempts to use CLI/STI, pretending it's a NOP, ip:%lx\n",
						current_comm(), task_pid_nr_current(), ip);
				}
				regs->ip += 1;
				goto exit;
			}
		}
		if (fixup_vdso_exception(regs, X86_TRAP_GP, error_code, 0))
			goto exit;
		record_trap(X86_TRAP_GP, error_code);
		static DEFINE_RATELIMIT_STATE(gp_rs, 5 * 100, 10);
		if (show_unhandled_signals && __ratelimit(&gp_rs))
			printk(KERN_INFO "traps: %s[%d] %s%s ip:%lx sp:%lx error:%lx\n", current_comm(),
			       task_pid_nr_current(), "", desc, regs->ip, regs->sp,
			       static_cast<unsigned long>(error_code));
		force_sig(SIGSEGV);
		goto exit;
	}

	if (fixup_exception(regs, X86_TRAP_GP, error_code, 0))
		goto exit;
	record_trap(X86_TRAP_GP, error_code);
	if (notify_die(DIE_GPF, desc, regs, error_code, X86_TRAP_GP, SIGSEGV) == NOTIFY_STOP)
		goto exit;
	if (error_code) {
		snprintf(desc, sizeof(desc), "segment-related %s", "general protection fault");
	} else {
		unsigned long gp_addr;
		if (get_kernel_gp_address(regs, &gp_addr))
			snprintf(desc, sizeof(desc), "general protection fault, %s 0x%lx", "maybe for address",
				 gp_addr);
	}
	die_addr(desc, regs, error_code, 0);
exit:
	cond_local_irq_disable(regs);
	irqentry_exit(regs, s);
}

void exc_int3(struct pt_regs *regs, long)
{
	// A breakpoint of a text patch in progress is emulated before any
	// bookkeeping.
	if (poke_int3_handler(regs))
		return;
	if (user_mode(regs)) {
		irqentry_state_t s = irqentry_enter(regs);
		if (notify_die(DIE_INT3, "int3", regs, 0, X86_TRAP_BP, SIGTRAP) != NOTIFY_STOP) {
			cond_local_irq_enable(regs);
			do_trap(X86_TRAP_BP, SIGTRAP, "int3", regs, 0, 0, nullptr);
			cond_local_irq_disable(regs);
		}
		irqentry_exit(regs, s);
	} else {
		irqentry_state_t s = irqentry_nmi_enter(regs);
		if (notify_die(DIE_INT3, "int3", regs, 0, X86_TRAP_BP, SIGTRAP) != NOTIFY_STOP)
			die("int3", regs, 0);
		irqentry_nmi_exit(regs, s);
	}
}

void exc_debug(struct pt_regs *regs, long)
{
	unsigned long dr6 = read_dr6() ^ DR6_RESERVED;
	write_dr6(DR6_RESERVED);

	if (!user_mode(regs)) {
		const unsigned long dr7 = local_db_save();
		irqentry_state_t s = irqentry_nmi_enter(regs);
		const unsigned long ip = regs->ip;
		if ((dr6 & DR_STEP) && ip >= reinterpret_cast<unsigned long>(entry_SYSENTER_32) &&
		    ip < reinterpret_cast<unsigned long>(__end_SYSENTER_singlestep_region))
			dr6 &= ~DR_STEP;
		if (dr6 && notify_die(DIE_DEBUG, "debug", regs, static_cast<long>(dr6), 0, SIGTRAP) != NOTIFY_STOP &&
		    (dr6 & DR_STEP)) {
			WARN_ON_ONCE(1);
			regs->flags &= ~EFLAGS_TF;
		}
		irqentry_nmi_exit(regs, s);
		local_db_restore(dr7);
		return;
	}

	irqentry_state_t s = irqentry_enter(regs);
	struct arch_thread *t = current_trap_record();
	t->virtual_dr6 = dr6 & DR_STEP;
	if (dr6 & DR_TRAP_BITS)
		ptrace_note_debug_hit(regs, dr6);
	if (notify_die(DIE_DEBUG, "debug", regs, static_cast<long>(dr6), 0, SIGTRAP) != NOTIFY_STOP) {
		asm volatile("sti" ::: "memory");
		const unsigned long status = dr6;
		dr6 |= t->virtual_dr6;
		if ((dr6 & (DR_STEP | DR_TRAP_BITS)) || !status) {
			const int code = (dr6 & DR_STEP) ? TRAP_TRACE : (dr6 & DR_TRAP_BITS) ? TRAP_HWBKPT : TRAP_BRKPT;
			force_sig_fault(SIGTRAP, code, reinterpret_cast<void *>(regs->ip));
		}
		(void)DR_BUS_LOCK;
		(void)MSR_IA32_DEBUGCTLMSR;
		asm volatile("cli" ::: "memory");
	}
	irqentry_exit(regs, s);
}

void exc_device_not_available(struct pt_regs *regs, long)
{
	irqentry_state_t s = irqentry_enter(regs);
	const unsigned long cr0 = read_cr0();
	if (cr0 & 8) {
		WARN(1, "CR0.TS was set");
		asm volatile("clts");
	} else {
		die("unexpected #NM exception", regs, 0);
	}
	irqentry_exit(regs, s);
}

void exc_coprocessor_error(struct pt_regs *regs, long)
{
	irqentry_state_t s = irqentry_enter(regs);
	math_error(regs, X86_TRAP_MF);
	irqentry_exit(regs, s);
}

void exc_simd_coprocessor_error(struct pt_regs *regs, long)
{
	irqentry_state_t s = irqentry_enter(regs);
	math_error(regs, X86_TRAP_XF);
	irqentry_exit(regs, s);
}

void exc_spurious_interrupt_bug(struct pt_regs *regs, long)
{
	irqentry_state_t s = irqentry_enter(regs);
	irqentry_exit(regs, s);
}

void iret_error(struct pt_regs *regs, long)
{
	irqentry_state_t s = irqentry_enter(regs);
	asm volatile("sti" ::: "memory");
	if (notify_die(DIE_TRAP, "iret exception", regs, 0, X86_TRAP_IRET, SIGILL) != NOTIFY_STOP)
		do_trap(X86_TRAP_IRET, SIGILL, "iret exception", regs, 0, ILL_BADSTK, nullptr);
	asm volatile("cli" ::: "memory");
	irqentry_exit(regs, s);
}

void exc_machine_check(struct pt_regs *regs, long error_code)
{
	do_machine_check(regs, error_code);
}
} // extern "C"

void math_error(struct pt_regs *regs, int trapnr)
{
	const char *str = trapnr == X86_TRAP_MF ? "fpu exception" : "simd exception";
	struct arch_thread *t = current_trap_record();

	cond_local_irq_enable(regs);
	if (!user_mode(regs)) {
		if (!fixup_exception(regs, trapnr, 0, 0)) {
			t->trap_error_code = 0;
			t->trap_number = static_cast<unsigned long>(trapnr);
			if (notify_die(DIE_TRAP, str, regs, 0, trapnr, SIGFPE) != NOTIFY_STOP)
				die(str, regs, 0);
		}
		cond_local_irq_disable(regs);
		return;
	}
	struct fpu *fpu = x86_task_fpu(get_current());
	fpu_sync_fpstate(fpu);
	t->trap_number = static_cast<unsigned long>(trapnr);
	t->trap_error_code = 0;
	const int si_code = fpu__exception_code(fpu, trapnr);
	if (si_code && !fixup_vdso_exception(regs, trapnr, 0, 0))
		force_sig_fault(SIGFPE, si_code, reinterpret_cast<void *>(regs->ip));
	cond_local_irq_disable(regs);
}

// The memory operand of the instruction at a kernel general-protection
// fault, for the report; 2 when found.
int get_kernel_gp_address(struct pt_regs *regs, unsigned long *addr)
{
	u8 insn_buf[MAX_INSN_SIZE];
	struct insn insn;

	if (copy_from_kernel_nofault(insn_buf, reinterpret_cast<const void *>(regs->ip), MAX_INSN_SIZE))
		return 0;
	if (insn_decode(&insn, insn_buf, MAX_INSN_SIZE, INSN_MODE_KERN) < 0)
		return 0;
	*addr = reinterpret_cast<unsigned long>(insn_get_addr_ref(&insn, regs));
	if (*addr == static_cast<unsigned long>(-1))
		return 0;
	return 2;
}

// The double fault arrives through a task gate: the faulting context is
// in the normal task-state segment. Rebuild a frame from it and report.
extern "C" void exc_double_fault(struct pt_regs *regs, long error_code, unsigned long address)
{
	irqentry_nmi_enter(regs);
	notify_die(DIE_TRAP, "double fault", regs, error_code, X86_TRAP_DF, SIGSEGV);
	record_trap(X86_TRAP_DF, error_code);
	pr_emerg("traps: PANIC: double fault, error_code: 0x%lx\n", static_cast<unsigned long>(error_code));
	die("double fault", regs, error_code);
	panic("Machine halted.");
}

extern "C" void doublefault_shim()
{
	const unsigned long cr2 = read_cr2();
	const u32 *tss = doublefault_reset_tss();
	struct pt_regs regs = {};
	regs.ss = tss[80 / 4] & 0xffff;
	regs.sp = tss[56 / 4];
	regs.flags = tss[36 / 4];
	regs.cs = tss[76 / 4] & 0xffff;
	regs.ip = tss[32 / 4];
	regs.gs = tss[92 / 4] & 0xffff;
	regs.fs = tss[88 / 4] & 0xffff;
	regs.es = tss[72 / 4] & 0xffff;
	regs.ds = tss[84 / 4] & 0xffff;
	regs.ax = tss[40 / 4];
	regs.bp = tss[60 / 4];
	regs.di = tss[68 / 4];
	regs.si = tss[64 / 4];
	regs.dx = tss[48 / 4];
	regs.cx = tss[44 / 4];
	regs.bx = tss[52 / 4];
	regs.orig_ax = 0;
	exc_double_fault(&regs, 0, cr2);
	panic("cannot return from double fault\n");
}

extern "C" void exc_double_fault_intr(struct pt_regs *regs, long error_code)
{
	exc_double_fault(regs, error_code, read_cr2());
}
