// Processor services the scheduler calls before the processor layer
// provides them: the preemption count, the clock, idling and the context
// switch.
#include <kavro/jiffies.h>
#include <x86/processor.h>
#include <x86/setup.h>
#include <x86/tsc.h>
#include "sched.h"

namespace {
unsigned int preempt_count_standin[NR_CPUS] = {PREEMPT_NEED_RESCHED, PREEMPT_NEED_RESCHED, PREEMPT_NEED_RESCHED,
					       PREEMPT_NEED_RESCHED};
} // namespace

// Stand-ins until the per-processor hot area exists: each processor's
// preemption count is a word in a table.
__weak unsigned int preempt_count_word(void) { return preempt_count_standin[smp_processor_id()]; }
__weak void preempt_count_set_word(unsigned int val) { preempt_count_standin[smp_processor_id()] = val; }
__weak void __preempt_count_add(int val) { preempt_count_standin[smp_processor_id()] += val; }
__weak void __preempt_count_sub(int val) { preempt_count_standin[smp_processor_id()] -= val; }

