// Services the task-switching and FPU code calls in subsystems that are
// not built yet, each with the least behaviour that keeps the system
// correct.
#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/sched.h>
#include <x86/speculation-ctrl.h>
#include <x86/thread.h>

// Stand-in until the stack protector is built in: a canary nobody checks.
__weak unsigned long __ref_stack_chk_guard;

__weak bool softirq_count_nonzero() { return false; }
// Stand-in until machine checks are handled: nothing to clear.
__weak void mcheck_cpu_clear_this() {}
// Stand-in until processors are stopped by the SMP code: nobody waits.
__weak void clear_stopping_cpu(unsigned int) {}
// Stand-in until tick broadcast exists: nothing to force.
__weak void tick_broadcast_force() {}
// Stand-in until speculation-control requests exist: no task asked for SSBD.
__weak bool task_spec_ssb_noexec(struct task_struct *) { return false; }
__weak void task_clear_spec_ssb_disable(struct task_struct *) {}
__weak void task_clear_spec_ssb_noexec(struct task_struct *) {}
// Stand-in until speculation-control requests exist: no task asked for SSBD or STIBP.
__weak bool task_spec_ssb_disable(struct task_struct *) { return false; }
__weak bool task_spec_ib_disable(struct task_struct *) { return false; }
// Stand-in until speculation-control requests exist: no kind can be read or changed.
__weak int arch_prctl_spec_ctrl_get(struct task_struct *task, unsigned long which) { return -EINVAL; }
// Stand-in until speculation-control requests exist: no kind can be read or changed.
__weak int arch_prctl_spec_ctrl_set(struct task_struct *task, unsigned long which, unsigned long ctrl) { return -EINVAL; }
// Stand-in until the memory-layout sysctls exist: full randomisation (its default).
__weak int randomize_va_space = 2;
