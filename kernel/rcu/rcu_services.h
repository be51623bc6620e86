// Services of the scheduler, softirqs, kernel threads, work queues, timers
// and context tracking that RCU calls. Until their owners provide them,
// rcu_standins.cpp holds weak versions with the least behaviour that keeps
// RCU correct on one processor.
#pragma once

#include <kavro/context_tracking.h>
#include <kavro/interrupt.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include <kavro/types.h>
#include <kavro/workqueue.h>


// Kernel threads and the scheduler.
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char *namefmt, ...);
int wake_up_process(struct task_struct *p);
void resched_cpu(int cpu);
// Sleeps until woken or until timeout jiffies have passed; returns the
// jiffies left. schedule_timeout keeps the task state its caller set (a
// wait-queue wait); the _idle and _uninterruptible forms set their own.
long schedule_timeout(long timeout);
long schedule_timeout_idle(long timeout);
long schedule_timeout_uninterruptible(long timeout);

// Clocks.
u64 ktime_get_mono_fast_ns(void);

// Context tracking: the watching counter of any processor, and the nesting
// counts that tell an interrupt taken from the idle loop.
struct context_tracking *ct_cpu_context_tracking(int cpu);
long ct_nesting(void);
long ct_nmi_nesting(void);

// Work queues.
struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...);
constexpr unsigned int WQ_UNBOUND_FLAG = 1u << 1;
constexpr unsigned int WQ_MEM_RECLAIM_FLAG = 1u << 3;

// Memory.
bool is_vmalloc_addr(const void *x);
