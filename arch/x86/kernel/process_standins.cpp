// Services the task-switching and FPU code calls in subsystems that are
// not built yet, each with the least behaviour that keeps the system
// correct. The task object belongs to the process code; until it exists a
// task is laid out as x86_task_standin below.
#include <kavro/compiler.h>
#include <kavro/sched.h>
#include <x86/thread.h>

extern "C" char init_stack[];

namespace {
struct boot_task_record {
	u32 thread_flags;
	struct arch_thread thread;
	alignas(64) u8 fpu_area[4096];
} boot_record;
} // namespace

// Stand-in until the task object exists: a task is its flag word followed
// by its x86 thread record (the register area of the FPU state after it);
// the boot task's record lives here.
__weak struct task_struct *boot_task_struct() { return reinterpret_cast<struct task_struct *>(&boot_record); }
__weak u32 *task_thread_flags(struct task_struct *t)
{
	if (t == boot_task_struct())
		return &boot_record.thread_flags;
	return &reinterpret_cast<struct x86_task_standin *>(t)->thread_flags;
}
__weak struct arch_thread *task_thread(struct task_struct *t)
{
	if (t == boot_task_struct())
		return &boot_record.thread;
	return &reinterpret_cast<struct x86_task_standin *>(t)->thread;
}
__weak unsigned long task_stack_guard(struct task_struct *t)
{
	if (t == boot_task_struct())
		return 0;
	return reinterpret_cast<struct x86_task_standin *>(t)->stack_guard;
}
// The first task runs on the start-up stack (or, interrupted, on this
// processor's interrupt stacks).
__weak unsigned long task_stack_page(struct task_struct *t)
{
	if (!t)
		t = get_current();
	if (t == boot_task_struct())
		return reinterpret_cast<unsigned long>(init_stack);
	return reinterpret_cast<struct x86_task_standin *>(t)->stack;
}
__weak unsigned long task_saved_sp(struct task_struct *t) { return task_thread(t)->saved_sp; }
__weak unsigned int task_pf_flags(struct task_struct *t)
{
	if (t == boot_task_struct())
		return PF_KTHREAD;
	return reinterpret_cast<struct x86_task_standin *>(t)->task_flags;
}
__weak struct fpu *x86_task_fpu(struct task_struct *t) { return &task_thread(t)->fpu; }
// Stand-in until the stack protector is built in: a canary nobody checks.
__weak unsigned long __ref_stack_chk_guard;

// Stand-in until the scheduler exists: nothing to finish after a switch.
__weak void schedule_tail(struct task_struct *) {}
// Stand-in until softirqs exist: nothing to hold off.
__weak void local_bh_disable() {}
__weak void local_bh_enable() {}
__weak bool softirq_count_nonzero() { return false; }
// Stand-in until per-processor descriptor tables exist: TLS slots, the
// task-state segment's ring-1 words and its I/O bitmap are kept nowhere.
__weak void load_tls_slots(const u64 *) {}
namespace {
u32 ss1_standin;
}
__weak void tss_set_sp1(unsigned long) {}
__weak u32 tss_get_ss1() { return ss1_standin; }
__weak void tss_set_ss1(u32 v) { ss1_standin = v; }
__weak void tss_invalidate_io_bitmap() {}
// Stand-in until the mitigations exist: conditional STIBP is off and no
// speculation control changes on a switch.
__weak bool cond_stibp_enabled() { return false; }
__weak void speculation_ctrl_update_switch(struct task_struct *, struct task_struct *, u32, u32) {}
// Stand-in until TLS descriptors exist: no slot can be installed.
__weak int do_set_thread_area(struct task_struct *, int, unsigned long, int) { return -38; }
// Stand-in until I/O permission bitmaps exist: no task owns one.
__weak void io_bitmap_share(struct task_struct *) {}
__weak void io_bitmap_exit(struct task_struct *) {}
// Stand-in until machine checks are handled: nothing to clear.
__weak void mcheck_cpu_clear_this() {}
// Stand-in until processors are stopped by the SMP code: nobody waits.
__weak void clear_stopping_cpu(unsigned int) {}
// Stand-in until tick broadcast exists: nothing to force.
__weak void tick_broadcast_force() {}
// Stand-in until hardware breakpoints exist: a tracer has none to remove.
__weak void flush_ptrace_hw_breakpoint(struct task_struct *) {}
// Stand-in until the scheduler exists: no address lies in its functions.
__weak bool in_sched_functions(unsigned long) { return false; }
// Stand-in until speculation-control requests exist: no task asked for SSBD.
__weak bool task_spec_ssb_noexec(struct task_struct *) { return false; }
__weak void task_clear_spec_ssb_disable(struct task_struct *) {}
__weak void task_clear_spec_ssb_noexec(struct task_struct *) {}
__weak void speculation_ctrl_update(unsigned long) {}
// Stand-in until personalities exist: the default one.
__weak unsigned int current_personality() { return 0; }
// Stand-in until the memory-layout sysctls exist: full randomisation (its default).
__weak int randomize_va_space = 2;
