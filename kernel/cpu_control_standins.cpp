// What softirqs, CPU hot-plug, per-CPU threads, cross-calls, irq_work, the
// stopper and the resource tree need of the scheduler, the platform and the
// process code before those exist. Every definition is weak: the real one
// replaces it.
#include <kavro/cpu.h>
#include <kavro/errno.h>
#include <kavro/interrupt.h>
#include <kavro/ioport.h>
#include <kavro/irq_work.h>
#include <kavro/smp.h>
#include <kavro/smpboot.h>
#include <kavro/stop_machine.h>

// Stand-in until bottom-half work queues exist: there is no bottom-half work.
__weak void workqueue_softirq_action(bool highpri) {}
// Stand-in until bottom-half work queues exist: a dead CPU leaves no bottom-half work.
__weak void workqueue_softirq_dead(unsigned int cpu) {}
// Stand-in until the scheduler exists: the current task is never the idle task.
__weak bool current_is_idle(void) { return false; }
// Stand-in until the scheduler exists: the current task's flag word cannot change.
__weak void current_restore_memalloc(bool was_set) {}
// Stand-in until the scheduler exists: the current task's flag word cannot change, so no reclaim flag was set.
__weak bool current_clear_memalloc(void) { return false; }

// Stand-in until the interrupt migration on hot-plug exists: no managed line waits for a CPU.
__weak int irq_affinity_online_cpu(unsigned int cpu) { return 0; }
// Stand-in until the SMP trampoline exists: no other processor can be started.
__weak int cpuhp_kick_ap_alive(unsigned int cpu) { return -ENOSYS; }
// Stand-in until the SMP trampoline exists: no other processor can be started.
__weak int cpuhp_bringup_ap(unsigned int cpu) { return -ENOSYS; }
// Stand-in until the SMP trampoline exists: no processor was started, so none is to be finished.
__weak int finish_cpu(unsigned int cpu) { return 0; }
// Stand-in until CPU tear-down exists: no processor can be stopped.
__weak int takedown_cpu(unsigned int cpu) { return -ENOSYS; }
// Stand-in until process creation exists: no idle task can be made for another processor.
__weak struct task_struct *fork_idle(int cpu) { return ERR_PTR<struct task_struct>(-ENOMEM); }

// Stand-in until the local APIC code exists: no other processor is online, so no interrupt needs sending.
__weak void arch_send_call_function_single_ipi(int cpu) {}
// Stand-in until the local APIC code exists: no other processor is online, so no interrupt needs sending.
__weak void arch_send_call_function_ipi_mask(const struct cpumask *mask) {}
// Stand-in until an oops path exists: no oops is in progress.
__weak bool oops_in_progress_now(void) { return false; }
// Stand-in until the hypervisor glue exists: virtual CPUs are not pinned.
__weak void hypervisor_pin_vcpu(int cpu) {}
