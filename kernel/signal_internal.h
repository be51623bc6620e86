// What the generation, delivery and system-call halves of the signal code
// share.
#pragma once

#include <kavro/signal.h>

struct sigqueue;
struct pending_signals;
struct task_struct;

// Frees a queued entry (entries allocated in advance for timers stay).
void sigqueue_free(struct sigqueue *q);
// Removes the signals of mask from a pending set, freeing their entries.
void flush_sigqueue_mask(u64 mask, struct pending_signals *s);
// Wakes t to look at its signals; fatal also ends a stop.
void signal_wake_up(struct task_struct *t, bool fatal);
// Hands the process-wide pending signals of which to other threads of
// tsk's group that do not block them, waking them; under the table lock.
void retarget_shared_pending(struct task_struct *tsk, u64 which);
// Marks t for a job-control action (bits of mask; a stop signal in the low
// bits replaces the recorded one): false when t is exiting.
bool task_set_jobctl_pending(struct task_struct *t, unsigned int mask);
// Clears pending job-control bits; clearing a pending stop also drops its
// consume and dequeued marks.
void task_clear_jobctl_pending(struct task_struct *t, unsigned int mask);
// One thread's part in a group stop (its pending mark cleared, the count
// lowered): true when it completed the stop.
bool task_participate_group_stop(struct task_struct *task);
// A stop, continue or trap notice about tsk, under the task-list read lock:
// to its tracer (for_tracer) or to the real parent of its group leader.
void do_notify_parent_cldstop(struct task_struct *tsk, bool for_tracer, int why);
