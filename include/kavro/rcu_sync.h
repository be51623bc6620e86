// A switch that keeps readers on a fast path while no writer is around.
//
// Readers test rcu_sync_is_idle() and take their fast path when it is true.
// A writer's rcu_sync_enter returns once a grace period has passed since
// the switch, so every reader then sees the slow path; rcu_sync_exit goes
// back one grace period after the last writer left, and a burst of writers
// pays for one grace period only.
#pragma once

#include <kavro/rcupdate.h>
#include <kavro/wait.h>

enum : int {
	RCU_SYNC_IDLE = 0,
	RCU_SYNC_ENTER = 1,
	RCU_SYNC_PASSED = 2,
	RCU_SYNC_EXIT = 3,
	RCU_SYNC_REPLAY = 4,
};

struct rcu_sync {
	int gp_state;
	int gp_count;
	struct wait_queue_head gp_wait;
	struct rcu_callback cb_head;
};

inline bool rcu_sync_is_idle(struct rcu_sync *rsp) { return READ_ONCE(rsp->gp_state) == RCU_SYNC_IDLE; }

void rcu_sync_init(struct rcu_sync *rsp);
void rcu_sync_enter(struct rcu_sync *rsp);
void rcu_sync_exit(struct rcu_sync *rsp);
void rcu_sync_dtor(struct rcu_sync *rsp);
void rcu_sync_func(struct rcu_callback *rhp);
