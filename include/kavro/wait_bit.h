// Waiting on a variable's hashed wait queue until a condition holds.
#pragma once

#include <kavro/wait.h>

struct wait_queue_head *__var_waitqueue(void *p);
void init_wait_var_entry(struct wait_entry *wq_entry, void *var, int flags);
void wake_up_var(void *var);

#define wait_var_event(var, condition)                                                    \
	do {                                                                              \
		if (condition)                                                            \
			break;                                                            \
		struct wait_queue_head *__wq_head = __var_waitqueue(var);                 \
		struct wait_entry __wbq_entry;                                            \
		init_wait_var_entry(&__wbq_entry, var, 0);                                \
		for (;;) {                                                                \
			prepare_to_wait_event(__wq_head, &__wbq_entry, TASK_UNINTERRUPTIBLE); \
			if (condition)                                                    \
				break;                                                    \
			schedule();                                                       \
		}                                                                         \
		finish_wait(__wq_head, &__wbq_entry);                                     \
	} while (0)
