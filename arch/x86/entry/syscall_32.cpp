// System calls of the 32-bit ABI: the entry functions of int 0x80 and
// SYSENTER, and the dispatch from a number to its wrapper.
//
// The dispatch is a balanced tree of comparisons against constants whose
// leaves are direct calls: no handler address is loaded from a table and
// no indirect branch runs between entry and handler. This file is built
// without jump tables, and a check over the image's disassembly keeps it so.
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/uaccess.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include <x86/traps.h>
#include <x86/tsc.h>

namespace {
constexpr unsigned long EFLAGS_IF = 0x200, EFLAGS_TF = 0x100, EFLAGS_RF = 0x10000, EFLAGS_VM = 0x20000;
constexpr unsigned long SYSCALL_WORK_ENTER = 0x3f;

using sys_fn = long (*)(const struct pt_regs *);

// The handler of each number, resolved at compile time only.
struct syscall_map {
	sys_fn fn[NR_syscalls];
	constexpr syscall_map() : fn{}
	{
		for (auto &f : fn)
			f = __ia32_sys_ni_syscall;
#define SYSCALL(nr, name) fn[nr] = __ia32_sys_##name;
#define SYSCALL_ABSENT(nr, name) fn[nr] = __ia32_sys_##name;
#define SYSCALL_NONE(nr) fn[nr] = __ia32_sys_ni_syscall;
#include "syscall_table_32.h"
#undef SYSCALL
#undef SYSCALL_ABSENT
#undef SYSCALL_NONE
	}
};
constexpr syscall_map syscall_handlers;

// Leaf: a direct call of the handler fixed for number N.
template <unsigned N>
__attribute__((always_inline)) inline long leaf(const struct pt_regs *regs)
{
	constexpr sys_fn fn = syscall_handlers.fn[N];
	return fn(regs);
}

// Numbers Lo..Hi; the range halves at each comparison.
template <unsigned Lo, unsigned Hi>
__attribute__((always_inline)) inline long dispatch(const struct pt_regs *regs, unsigned nr)
{
	if constexpr (Lo == Hi) {
		return leaf<Lo>(regs);
	} else {
		constexpr unsigned Mid = (Lo + Hi) / 2;
		if (nr <= Mid)
			return dispatch<Lo, Mid>(regs, nr);
		return dispatch<Mid + 1, Hi>(regs, nr);
	}
}

bool randomize_kstack_offset_enabled;

// Moves the stack pointer down by the task's seed before the call.
#define add_random_kstack_offset()                                                        \
	do {                                                                              \
		if (randomize_kstack_offset_enabled) {                                    \
			const u32 offset = (kstack_offset_seed() & 0x3fc) + 12;           \
			u8 *area = static_cast<u8 *>(__builtin_alloca(offset));           \
			asm volatile("" : : "r"(area) : "memory");                        \
		}                                                                         \
	} while (0)

// Entry work, then the dispatch into ax: numbers of 463 and above store
// -38, number -1 (a tracer's skip) leaves ax alone.
__attribute__((always_inline)) inline void do_syscall_32_irqs_on(struct pt_regs *regs, int nr)
{
	const unsigned long work = current_syscall_work();
	if (work & SYSCALL_WORK_ENTER)
		nr = static_cast<int>(syscall_trace_enter(regs, nr, work));

	unsigned int unr = static_cast<unsigned int>(nr);
	if (unr < NR_syscalls) {
		// A mispredicted bound check must not reach past the table.
		unr = array_index_nospec(unr, NR_syscalls);
		regs->ax = static_cast<unsigned long>(ia32_sys_call(regs, unr));
	} else if (nr != -1) {
		regs->ax = static_cast<unsigned long>(-ENOSYS);
	}
}
} // namespace

__attribute__((optimize("no-jump-tables"))) long ia32_sys_call(const struct pt_regs *regs, unsigned int nr)
{
	if (nr >= NR_syscalls)
		return __ia32_sys_ni_syscall(regs);
	return dispatch<0, NR_syscalls - 1>(regs, nr);
}

long __ia32_sys_ni_syscall(const struct pt_regs *) { return -ENOSYS; }

extern "C" void do_int80_syscall_32(struct pt_regs *regs)
{
	const int nr = static_cast<int>(regs->orig_ax);
	add_random_kstack_offset();
	asm volatile("sti" ::: "memory");
	do_syscall_32_irqs_on(regs, nr);
	syscall_exit_to_user_mode(regs);
}

namespace {
// The fast entries' paths, each built into its entry function whole.
__attribute__((always_inline)) inline bool fast_syscall_32(struct pt_regs *regs)
{
	const int nr = static_cast<int>(regs->orig_ax);
	add_random_kstack_offset();
	syscall_enter_from_user_mode_prepare(regs);

	// The sixth argument lies on the user stack.
	u32 arg6 = 0;
	const int res = __get_user_4(reinterpret_cast<const void *>(regs->sp), &arg6);
	regs->bp = res ? 0 : arg6;
	if (res) {
		regs->ax = static_cast<unsigned long>(-EFAULT);
		asm volatile("cli" ::: "memory");
		irqentry_exit_to_user_mode(regs);
		return false;
	}
	do_syscall_32_irqs_on(regs, nr);
	syscall_exit_to_user_mode(regs);
	return true;
}

__attribute__((always_inline)) inline bool fast_syscall_32_sysexit(struct pt_regs *regs)
{
	const unsigned long landing_pad = current_vdso_base() + VDSO_INT80_LANDING_PAD;
	// A restarted call backs ip up by 2 onto the vDSO's int 0x80.
	regs->ip = landing_pad;
	if (!fast_syscall_32(regs))
		return false;
	// SYSEXIT only when nothing changed the frame.
	return regs->ip == landing_pad && (regs->cs & 0xffff) == 0x73 && (regs->ss & 0xffff) == 0x7b &&
	       !(regs->flags & (EFLAGS_TF | EFLAGS_RF | EFLAGS_VM));
}
} // namespace

bool __do_fast_syscall_32(struct pt_regs *regs) { return fast_syscall_32(regs); }

extern "C" bool do_fast_syscall_32(struct pt_regs *regs) { return fast_syscall_32_sysexit(regs); }

extern "C" bool do_SYSENTER_32(struct pt_regs *regs)
{
	// The vDSO put the user stack pointer in ebp.
	regs->sp = regs->bp;
	regs->flags |= EFLAGS_IF;
	return fast_syscall_32_sysexit(regs);
}

void set_randomize_kstack_offset(bool on) { randomize_kstack_offset_enabled = on; }
bool randomize_kstack_offset_on() { return randomize_kstack_offset_enabled; }

// "randomize_kstack_offset=": the kernel's boolean forms switch the
// per-call stack offset on or off; anything else is refused.
static int __init early_randomize_kstack_offset(char *buf)
{
	bool on;
	if (!buf || kstrtobool(buf, &on))
		return -EINVAL;
	randomize_kstack_offset_enabled = on;
	return 0;
}
early_param("randomize_kstack_offset", early_randomize_kstack_offset);

// Exit hook on every return to user mode: a new stack offset seed and a
// prediction barrier when the virtualisation host asked for one.
void arch_exit_to_user_mode_prepare(struct pt_regs *)
{
	if (randomize_kstack_offset_enabled) {
		const u32 seed = kstack_offset_seed();
		kstack_offset_set_seed(((seed >> 5) | (seed << 27)) ^ static_cast<u32>(rdtsc()));
	}
	if (x86_ibpb_exit_to_user_pending()) {
		entry_ibpb();
		x86_ibpb_exit_to_user_clear();
	}
}

// The nine wrappers that assemble 64-bit arguments from register pairs.
namespace {
inline u64 pair(unsigned long lo, unsigned long hi) { return static_cast<u64>(lo) | (static_cast<u64>(hi) << 32); }
} // namespace

long __ia32_sys_ia32_pread64(const struct pt_regs *r)
{
	return ksys_pread64(static_cast<unsigned>(r->bx), reinterpret_cast<char *>(r->cx), r->dx,
			    static_cast<s64>(pair(r->si, r->di)));
}
long __ia32_sys_ia32_pwrite64(const struct pt_regs *r)
{
	return ksys_pwrite64(static_cast<unsigned>(r->bx), reinterpret_cast<const char *>(r->cx), r->dx,
			     static_cast<s64>(pair(r->si, r->di)));
}
long __ia32_sys_ia32_truncate64(const struct pt_regs *r)
{
	return do_sys_truncate(reinterpret_cast<const char *>(r->bx), static_cast<s64>(pair(r->cx, r->dx)));
}
long __ia32_sys_ia32_ftruncate64(const struct pt_regs *r)
{
	return do_sys_ftruncate(static_cast<unsigned>(r->bx), static_cast<s64>(pair(r->cx, r->dx)), 1);
}
long __ia32_sys_ia32_readahead(const struct pt_regs *r)
{
	return ksys_readahead(static_cast<int>(r->bx), static_cast<s64>(pair(r->cx, r->dx)), r->si);
}
long __ia32_sys_ia32_fadvise64(const struct pt_regs *r)
{
	return ksys_fadvise64_64(static_cast<int>(r->bx), static_cast<s64>(pair(r->cx, r->dx)),
				 static_cast<s64>(static_cast<u64>(r->si)), static_cast<int>(r->di));
}
long __ia32_sys_ia32_fadvise64_64(const struct pt_regs *r)
{
	return ksys_fadvise64_64(static_cast<int>(r->bx), static_cast<s64>(pair(r->cx, r->dx)),
				 static_cast<s64>(pair(r->si, r->di)), static_cast<int>(r->bp));
}
long __ia32_sys_ia32_sync_file_range(const struct pt_regs *r)
{
	return ksys_sync_file_range(static_cast<int>(r->bx), static_cast<s64>(pair(r->cx, r->dx)),
				    static_cast<s64>(pair(r->si, r->di)), static_cast<unsigned>(r->bp));
}
long __ia32_sys_ia32_fallocate(const struct pt_regs *r)
{
	return ksys_fallocate(static_cast<int>(r->bx), static_cast<int>(r->cx), static_cast<s64>(pair(r->dx, r->si)),
			      static_cast<s64>(pair(r->di, r->bp)));
}

// The indirect-branch prediction barrier.
void entry_ibpb()
{
	const u64 cmd = x86_pred_cmd;
	asm volatile("wrmsr" : : "c"(0x49), "a"(static_cast<u32>(cmd)), "d"(0) : "memory");
}
