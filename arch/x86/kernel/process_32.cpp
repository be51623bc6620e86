// Switching between tasks, preparing a new task's first switch, and the
// per-task processor state that exec and exit reset.
#include <x86/speculation-ctrl.h>
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/dump_stack.h>
#include <kavro/printk.h>
#include <kavro/random.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <x86/apic.h>
#include <x86/cpufeature.h>
#include <x86/fpu.h>
#include <x86/irq.h>
#include <x86/msr.h>
#include <x86/processor.h>
#include <x86/ptrace.h>
#include <x86/segment.h>
#include <x86/syscall.h>
#include <x86/thread.h>
#include <x86/traps.h>
#include <x86/unwind.h>

namespace {
constexpr unsigned long THREAD_SIZE = 8192;
constexpr unsigned long TOP_OF_KERNEL_STACK_PADDING = 8;
constexpr u64 CLONE_SETTLS = 0x00080000;
constexpr unsigned long CR4_TSD = 1UL << 2;
constexpr u32 MSR_IA32_SYSENTER_CS = 0x174, MSR_IA32_DEBUGCTLMSR = 0x1d9, MSR_MISC_FEATURES_ENABLES = 0x140;

u64 misc_features_shadow[NR_CPUS];

inline u16 read_gs()
{
	u16 gs;
	asm volatile("movw %%gs, %0" : "=r"(gs));
	return gs;
}
inline void load_gs(unsigned long gs) { load_gs_or_null(gs); }

struct pt_regs *task_top_regs(struct task_struct *p)
{
	return reinterpret_cast<struct pt_regs *>(task_stack_page(p) + THREAD_SIZE - TOP_OF_KERNEL_STACK_PADDING) - 1;
}

void set_cpuid_faulting(bool on)
{
	const unsigned long flags = arch_local_irq_save();
	u64 &msrval = misc_features_shadow[smp_processor_id()];
	msrval = (msrval & ~1ULL) | (on ? 1 : 0);
	wrmsrl(MSR_MISC_FEATURES_ENABLES, msrval);
	arch_local_irq_restore(flags);
}

void cr4_toggle_tsd()
{
	write_cr4(read_cr4() ^ CR4_TSD);
}
} // namespace

// The task's user register frame.
struct pt_regs *task_pt_regs(struct task_struct *p) { return task_top_regs(p); }

struct pcpu_hot pcpu_hot[NR_CPUS];

// The stack-pointer steps of __switch_to_asm (switch_32.S).
extern "C" void switch_save_sp(struct task_struct *prev, unsigned long sp);
extern "C" unsigned long switch_load_sp(struct task_struct *next);

extern "C" void switch_save_sp(struct task_struct *prev, unsigned long sp) { task_thread(prev)->saved_sp = sp; }

extern "C" unsigned long switch_load_sp(struct task_struct *next)
{
	__ref_stack_chk_guard = task_stack_guard(next);
	return task_thread(next)->saved_sp;
}

extern "C" struct task_struct *__switch_to(struct task_struct *prev_p, struct task_struct *next_p)
{
	struct arch_thread *prev = task_thread(prev_p), *next = task_thread(next_p);
	const unsigned cpu = smp_processor_id();

	if (!test_tsk_thread_flag(prev_p, TH_NEED_FPU_LOAD) && !(task_pf_flags(prev_p) & (PF_KTHREAD | PF_USER_WORKER))) {
		save_fpregs_to_fpstate(&prev->fpu);
		prev->fpu.last_cpu_held = static_cast<int>(cpu);
	}
	prev->user_gs = read_gs();
	load_tls_slots(next->tls_slots);
	switch_tracer_debugregs(prev_p, next_p);

	u32 next_mask = TH_WORK_CTXSW_NEXT, prev_mask = TH_WORK_CTXSW_PREV;
	if (!cond_stibp_enabled()) {
		next_mask &= ~(1u << TH_SPEC_IB);
		prev_mask &= ~(1u << TH_SPEC_IB);
	}
	if ((*task_thread_flags(next_p) & next_mask) || (*task_thread_flags(prev_p) & prev_mask))
		__switch_to_xtra(prev_p, next_p);

	tss_set_sp1(next->entry_stack_top);
	if (tss_get_ss1() != next->sysenter_cs_value) {
		tss_set_ss1(next->sysenter_cs_value);
		wrmsr(MSR_IA32_SYSENTER_CS, next->sysenter_cs_value, 0);
	}
	pcpu_hot[cpu].kernel_stack_top = task_stack_page(next_p) + THREAD_SIZE;
	if (prev->user_gs | next->user_gs)
		load_gs(next->user_gs);
	pcpu_hot[cpu].running_task = next_p;
	sched_set_current(static_cast<int>(cpu), next_p);
	set_tsk_thread_flag(next_p, TH_NEED_FPU_LOAD);
	return prev_p;
}

void __switch_to_xtra(struct task_struct *prev_p, struct task_struct *next_p)
{
	const u32 tifp = *task_thread_flags(prev_p), tifn = *task_thread_flags(next_p);

	if (tifp & (1u << TH_IO_BITMAP))
		tss_invalidate_io_bitmap();
	if (tifp & (1u << TH_USER_RETURN_NOTIFY)) {
		clear_tsk_thread_flag(prev_p, TH_USER_RETURN_NOTIFY);
		set_tsk_thread_flag(next_p, TH_USER_RETURN_NOTIFY);
	}
	if ((tifp | tifn) & (1u << TH_BLOCK_STEP)) {
		u64 debugctl;
		rdmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
		debugctl &= ~2ULL;
		if (tifn & (1u << TH_BLOCK_STEP))
			debugctl |= 2;
		wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
	}
	if ((tifp ^ tifn) & (1u << TH_NO_TSC))
		cr4_toggle_tsd();
	if ((tifp ^ tifn) & (1u << TH_NO_CPUID))
		set_cpuid_faulting(tifn & (1u << TH_NO_CPUID));
	speculation_ctrl_update_switch(prev_p, next_p, tifp, tifn);
}

extern "C" void ret_from_fork(struct task_struct *prev, struct pt_regs *regs, int (*fn)(void *), void *fn_arg)
{
	schedule_tail(prev);
	if (fn) {
		fn(fn_arg);
		// A kernel thread that became a user process through exec.
		regs->ax = 0;
	}
	syscall_exit_to_user_mode(regs);
}

int copy_thread(struct task_struct *p, const struct kernel_clone_args *args)
{
	struct arch_thread *t = task_thread(p);
	struct pt_regs *childregs = task_top_regs(p);
	struct switch_frame *frame = reinterpret_cast<struct switch_frame *>(childregs) - 1;

	frame->ret_addr = reinterpret_cast<unsigned long>(&ret_from_fork_asm);
	frame->bp = reinterpret_cast<unsigned long>(childregs) & ~0x80000000UL;
	frame->flags = 0x2;
	t->saved_sp = reinterpret_cast<unsigned long>(frame);
	t->io_bitmap_ref = nullptr;
	clear_tsk_thread_flag(p, TH_IO_BITMAP);
	t->iopl_warned = 0;
	for (auto &bp : t->ptrace_breakpoints)
		bp = nullptr;
	for (auto &dr : t->tracer_dr)
		dr = 0;
	t->tracer_dr6 = t->tracer_dr7 = 0;
	t->entry_stack_top = reinterpret_cast<unsigned long>(childregs + 1);
	t->user_gs = read_gs();

	fpu_clone(p, static_cast<unsigned long>(args->flags), args->fn != nullptr, 0);
	t->pkru_value = 0;

	if (task_pf_flags(p) & PF_KTHREAD) {
		memset(childregs, 0, sizeof(*childregs));
		frame->bx = reinterpret_cast<unsigned long>(args->fn);
		frame->di = reinterpret_cast<unsigned long>(args->fn_arg);
		return 0;
	}
	frame->bx = 0;
	*childregs = *task_top_regs(get_current());
	childregs->ax = 0;
	if (args->stack)
		childregs->sp = args->stack;
	if (args->fn) {
		// A user-worker thread.
		childregs->sp = 0;
		childregs->ip = 0;
		frame->bx = reinterpret_cast<unsigned long>(args->fn);
		frame->di = reinterpret_cast<unsigned long>(args->fn_arg);
		return 0;
	}
	if (args->flags & CLONE_SETTLS) {
		const int err = do_set_thread_area(p, -1, args->tls, 0);
		if (err)
			return err;
	}
	if (test_tsk_thread_flag(get_current(), TH_IO_BITMAP))
		io_bitmap_share(p);
	return 0;
}

void start_thread(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp)
{
	load_gs(0);
	regs->fs = 0;
	regs->ds = regs->es = regs->ss = __USER_DS;
	regs->cs = __USER_CS;
	regs->ip = new_ip;
	regs->sp = new_sp;
	regs->flags = 0x200;
}

void release_thread(struct task_struct *dead_task)
{
	BUG_ON(task_mm(dead_task));
}

int do_arch_prctl_common(int option, unsigned long arg2)
{
	switch (option) {
	case 0x1011:
		return !test_thread_flag(TH_NO_CPUID);
	case 0x1012:
		if (!boot_cpu_has(X86_FEATURE_CPUID_FAULT))
			return -19;
		if (arg2) {
			if (test_thread_flag(TH_NO_CPUID)) {
				clear_thread_flag(TH_NO_CPUID);
				set_cpuid_faulting(false);
			}
		} else if (!test_thread_flag(TH_NO_CPUID)) {
			set_thread_flag(TH_NO_CPUID);
			set_cpuid_faulting(true);
		}
		return 0;
	case 0x1021:
	case 0x1022:
	case 0x1023:
	case 0x1024:
	case 0x1025:
		return fpu_xstate_prctl(option, arg2);
	}
	return -22;
}

long __ia32_sys_arch_prctl(const struct pt_regs *regs)
{
	return do_arch_prctl_common(static_cast<int>(regs->bx), regs->cx);
}

int get_tsc_mode(unsigned long adr)
{
	const u32 val = test_thread_flag(TH_NO_TSC) ? 2 : 1;
	return __put_user_4(reinterpret_cast<void *>(adr), val);
}

int set_tsc_mode(unsigned int val)
{
	if (val == 1) {
		if (test_thread_flag(TH_NO_TSC)) {
			clear_thread_flag(TH_NO_TSC);
			const unsigned long flags = arch_local_irq_save();
			write_cr4(read_cr4() & ~CR4_TSD);
			arch_local_irq_restore(flags);
		}
		return 0;
	}
	if (val == 2) {
		if (!test_thread_flag(TH_NO_TSC)) {
			set_thread_flag(TH_NO_TSC);
			const unsigned long flags = arch_local_irq_save();
			write_cr4(read_cr4() | CR4_TSD);
			arch_local_irq_restore(flags);
		}
		return 0;
	}
	return -22;
}

void exit_thread(struct task_struct *tsk)
{
	if (test_thread_flag(TH_IO_BITMAP))
		io_bitmap_exit(tsk);
	fpu__drop(&task_thread(tsk)->fpu);
}

void stop_this_cpu()
{
	asm volatile("cli" ::: "memory");
	cpumask_clear_cpu(smp_processor_id(), &__cpu_online_mask);
	disable_local_APIC();
	mcheck_cpu_clear_this();
	if (boot_cpu_data.max_extended_leaf >= 0x8000001f) {
		u32 eax = 0x8000001f, ebx, ecx = 0, edx;
		native_cpuid(&eax, &ebx, &ecx, &edx);
		if (eax & 1)
			asm volatile("wbinvd" ::: "memory");
	}
	clear_stopping_cpu(smp_processor_id());
	for (;;)
		asm volatile("hlt" ::: "memory");
}

void amd_e400_c1e_apic_setup()
{
	if (boot_cpu_has_bug(X86_BUG_APIC_C1E)) {
		pr_info("process: Switch to broadcast mode on CPU%d\n", static_cast<int>(smp_processor_id()));
		const unsigned long flags = arch_local_irq_save();
		tick_broadcast_force();
		arch_local_irq_restore(flags);
	}
}

// Where a sleeping task waits: the first return address of its stack that
// lies outside the scheduler.
unsigned long __get_wchan(struct task_struct *p)
{
	struct unwind_state state;
	unsigned long addr = 0;

	if (!try_get_task_stack(p))
		return 0;
	for (__unwind_start(&state, p, nullptr, nullptr); !unwind_done(&state); unwind_next_frame(&state)) {
		addr = unwind_get_return_address(&state);
		if (!addr)
			break;
		if (in_sched_functions(addr))
			continue;
		break;
	}
	put_task_stack(p);
	return addr;
}

// exec: the tracer's breakpoints, TLS slots and FPU state go.
void flush_thread()
{
	struct arch_thread *t = task_thread(get_current());
	flush_ptrace_hw_breakpoint(get_current());
	memset(t->tls_slots, 0, sizeof(t->tls_slots));
	// The selector that may point at a slot just cleared goes too.
	load_gs(0);
	fpu_flush_thread();
}

// Controls that do not survive exec.
void arch_setup_new_exec()
{
	if (test_thread_flag(TH_NO_CPUID)) {
		clear_thread_flag(TH_NO_CPUID);
		set_cpuid_faulting(false);
	}
	if (test_thread_flag(TH_SSBD) && task_spec_ssb_noexec(get_current())) {
		clear_thread_flag(TH_SSBD);
		task_clear_spec_ssb_disable(get_current());
		task_clear_spec_ssb_noexec(get_current());
		speculation_ctrl_update(*task_thread_flags(get_current()));
	}
}

unsigned long arch_align_stack(unsigned long sp)
{
	constexpr unsigned int ADDR_NO_RANDOMIZE = 0x0040000;
	if (!(current_personality() & ADDR_NO_RANDOMIZE) && randomize_va_space)
		sp -= static_cast<u16>(get_random_u32()) >> 3;
	return sp & ~0xfUL;
}
