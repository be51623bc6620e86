// Services of the scheduler, softirqs, kernel threads, work queues, timers
// and context tracking that RCU calls. Until their owners provide them,
// rcu_standins.cpp holds weak versions with the least behaviour that keeps
// RCU correct on one processor.
#pragma once

#include <kavro/context_tracking.h>
#include "../scheduler/sched.h"
#include <kavro/interrupt.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include <kavro/types.h>
#include <kavro/workqueue.h>
#include <kavro/kthread.h>
#include <kavro/timekeeping.h>
#include <kavro/timer.h>
#include <kavro/vmalloc_internal.h>


// Context tracking: the watching counter of any processor, and the nesting
// counts that tell an interrupt taken from the idle loop.
struct context_tracking *ct_cpu_context_tracking(int cpu);
long ct_nesting(void);
long ct_nmi_nesting(void);

// Work queues.
constexpr unsigned int WQ_UNBOUND_FLAG = 1u << 1;
constexpr unsigned int WQ_MEM_RECLAIM_FLAG = 1u << 3;

// Memory.
