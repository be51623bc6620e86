// Completions: one side waits until the other says that something is done.
#pragma once

#include <kavro/swait.h>

struct completion {
	unsigned int done; // 0xffffffff: completed for everyone
	struct swait_queue_head wait;
};

#define COMPLETION_INITIALIZER(work) {0, {{0}, LIST_HEAD_INIT((work).wait.waiters)}}
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)

inline void init_completion(struct completion *x)
{
	x->done = 0;
	init_swait_queue_head(&x->wait);
}
inline void reinit_completion(struct completion *x) { x->done = 0; }

// Marks one waiter's worth of completion and wakes the first waiter.
void complete(struct completion *x);
void complete_on_current_cpu(struct completion *x);
// Completes for every waiter, now and later.
void complete_all(struct completion *x);
// Sleeps until the completion is marked, then consumes one mark.
void wait_for_completion(struct completion *x);
void wait_for_completion_io(struct completion *x);
// Remaining ticks (at least 1) or 0 on time-out.
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);
unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout);
// 0, or -ERESTARTSYS when a signal ended the wait.
int wait_for_completion_interruptible(struct completion *x);
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
int wait_for_completion_killable(struct completion *x);
long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout);
int wait_for_completion_state(struct completion *x, unsigned int state);
// Consumes a mark if there is one, without sleeping; true if it did.
bool try_wait_for_completion(struct completion *x);
// Whether the completion has marks (and no complete() is still inside it).
bool completion_done(struct completion *x);
