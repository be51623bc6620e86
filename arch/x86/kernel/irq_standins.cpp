// Services the interrupt entry calls in subsystems that are not built yet,
// each with the least behaviour that keeps the system correct.
#include <kavro/compiler.h>
#include <x86/irq.h>
#include <x86/processor.h>

__weak bool irq_desc_retrigger(struct irq_desc *) { return false; }
__weak void irq_migrate_all_off_this_cpu() {}
// Stand-in until the scheduler exists: the need-resched flag is left as set.
__weak void scheduler_ipi() {}
// Stand-in until preemption counting exists: no count to change.
__weak void hardirq_count_add(int) {}
// Stand-in until thermal handling exists: thermal interrupts are not enabled.
__weak bool x86_thermal_enabled() { return false; }
__weak void intel_thermal_interrupt() {}
// Stand-in until machine checks are handled: no threshold or deferred
// handler, no counts.
__weak void mce_threshold_vector() {}
__weak void deferred_error_int_vector() {}
__weak unsigned int mce_exception_count(unsigned int) { return 0; }
__weak unsigned int mce_poll_count(unsigned int) { return 0; }
