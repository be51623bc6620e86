// Completions: one side waits until the other says that something is done.
#pragma once

#include <kavro/wait.h>

struct completion {
	unsigned int done;
	struct wait_queue_head wait;
};

inline void init_completion(struct completion *x)
{
	x->done = 0;
	init_waitqueue_head(&x->wait);
}

// Marks one waiter's worth of completion and wakes it.
void complete(struct completion *x);
// Sleeps until the completion is marked, then consumes one mark.
void wait_for_completion(struct completion *x);
