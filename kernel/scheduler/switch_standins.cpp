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

// Stand-in until the processor layer's context switch exists: it saves the
// callee-saved registers on the old stack, keeps the stack pointer in
// prev->thread.sp, loads next's and returns prev on next's stack.
extern "C" __attribute__((naked, weak)) struct task_struct *__switch_to_asm(struct task_struct *prev,
									     struct task_struct *next)
{
	asm volatile("pushl %%ebp\n\t"
		     "pushl %%ebx\n\t"
		     "pushl %%edi\n\t"
		     "pushl %%esi\n\t"
		     "movl 20(%%esp), %%eax\n\t" // prev
		     "movl 24(%%esp), %%edx\n\t" // next
		     "movl %%esp, %c0(%%eax)\n\t"
		     "movl %c0(%%edx), %%esp\n\t"
		     "popl %%esi\n\t"
		     "popl %%edi\n\t"
		     "popl %%ebx\n\t"
		     "popl %%ebp\n\t"
		     "ret\n\t" ::"i"(__builtin_offsetof(struct task_struct, thread.sp)));
}

