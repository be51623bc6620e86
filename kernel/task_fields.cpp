// The task's state and flags as code outside the scheduler reads them.
#include <kavro/compaction.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>

#include "scheduler/sched.h"
#include "timekeeping/tk_internal.h"

unsigned int task_state(const struct task_struct *p) { return READ_ONCE(p->__state); }

unsigned int task_flags(const struct task_struct *p) { return READ_ONCE(p->flags); }

struct capture_control *task_capture_control(const struct task_struct *p) { return READ_ONCE(p->capture_control); }

struct mm_struct *task_mm(const struct task_struct *p) { return READ_ONCE(p->mm); }

// The first task, the one start-up runs as: the head of the process list.
struct task_struct *init_task_ptr() { return sched_boot_task(); }

// The count is the task's own: another task's faults are resolved while
// this one copies with faults disabled.
void pagefault_disable()
{
	current->pagefault_disabled++;
	barrier();
}

void pagefault_enable()
{
	barrier();
	current->pagefault_disabled--;
}

bool pagefault_disabled() { return current->pagefault_disabled != 0; }

// The slack of the current task's timed sleeps (prctl sets it).
u64 task_timer_slack_ns(void) { return READ_ONCE(current->timer_slack_ns); }
