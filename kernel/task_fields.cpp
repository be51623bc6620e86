// The task's state and flags as code outside the scheduler reads them.
#include <kavro/compaction.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>

unsigned int task_state(const struct task_struct *p) { return READ_ONCE(p->__state); }

unsigned int task_flags(const struct task_struct *p) { return READ_ONCE(p->flags); }

struct capture_control *task_capture_control(const struct task_struct *p) { return READ_ONCE(p->capture_control); }
