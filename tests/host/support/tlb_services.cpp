// The address-space switch as the scheduler's host tests see it: there is
// one address space and nothing to switch or flush.
#include <kavro/compiler.h>
#include <kavro/mm_types.h>
#include <x86/tlbflush.h>

__weak struct mm_struct init_mm;
__weak void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk) {}
__weak void switch_mm_irqs_off(struct mm_struct *unused, struct mm_struct *next, struct task_struct *tsk) {}
