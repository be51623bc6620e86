// Which context the caller runs in, read from this CPU's preempt count:
// hard-interrupt nesting, NMI nesting, softirq serving and bottom-half
// disabling.
#include <kavro/cpu.h>
#include <kavro/interrupt.h>

bool in_interrupt(void) { return preempt_count() & (SOFTIRQ_MASK | HARDIRQ_MASK | NMI_MASK); }
bool in_hardirq(void) { return preempt_count() & HARDIRQ_MASK; }
bool in_nmi(void) { return preempt_count() & NMI_MASK; }
bool in_serving_softirq(void) { return preempt_count() & SOFTIRQ_OFFSET; }
bool in_softirq(void) { return preempt_count() & SOFTIRQ_MASK; }
