// rcu_sync: readers on a fast path while no writer is active.
#include <kavro/bug.h>
#include <kavro/container_of.h>
#include <kavro/rcu_sync.h>
#include <kavro/string.h>

void rcu_sync_init(struct rcu_sync *rsp)
{
	memset(rsp, 0, sizeof(*rsp));
	init_waitqueue_head(&rsp->gp_wait);
}

void rcu_sync_func(struct rcu_callback *rhp)
{
	struct rcu_sync *rsp = container_of(rhp, struct rcu_sync, cb_head);
	unsigned long flags;

	WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == RCU_SYNC_IDLE);
	WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == RCU_SYNC_PASSED);

	spin_lock_irqsave(&rsp->gp_wait.lock, flags);
	if (rsp->gp_count) {
		// A writer is present: readers stay on the slow path.
		WRITE_ONCE(rsp->gp_state, RCU_SYNC_PASSED);
		spin_unlock_irqrestore(&rsp->gp_wait.lock, flags);
		wake_up_all(&rsp->gp_wait);
		return;
	}
	if (rsp->gp_state == RCU_SYNC_REPLAY) {
		// A writer came and went meanwhile: one more grace period.
		WRITE_ONCE(rsp->gp_state, RCU_SYNC_EXIT);
		call_rcu_hurry(&rsp->cb_head, rcu_sync_func);
	} else {
		WRITE_ONCE(rsp->gp_state, RCU_SYNC_IDLE);
	}
	spin_unlock_irqrestore(&rsp->gp_wait.lock, flags);
}

void rcu_sync_enter(struct rcu_sync *rsp)
{
	int gp_state;
	unsigned long flags;

	spin_lock_irqsave(&rsp->gp_wait.lock, flags);
	gp_state = rsp->gp_state;
	if (gp_state == RCU_SYNC_IDLE) {
		WRITE_ONCE(rsp->gp_state, RCU_SYNC_ENTER);
		WARN_ON_ONCE(rsp->gp_count);
	}
	rsp->gp_count++;
	spin_unlock_irqrestore(&rsp->gp_wait.lock, flags);

	if (gp_state == RCU_SYNC_IDLE) {
		// The first writer switches readers over and waits it out.
		synchronize_rcu();
		rcu_sync_func(&rsp->cb_head);
		return;
	}
	wait_event(rsp->gp_wait, READ_ONCE(rsp->gp_state) >= RCU_SYNC_PASSED);
}

void rcu_sync_exit(struct rcu_sync *rsp)
{
	unsigned long flags;

	WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == RCU_SYNC_IDLE);

	spin_lock_irqsave(&rsp->gp_wait.lock, flags);
	WARN_ON_ONCE(rsp->gp_count == 0);
	if (!--rsp->gp_count) {
		if (rsp->gp_state == RCU_SYNC_PASSED) {
			WRITE_ONCE(rsp->gp_state, RCU_SYNC_EXIT);
			call_rcu_hurry(&rsp->cb_head, rcu_sync_func);
		} else if (rsp->gp_state == RCU_SYNC_EXIT) {
			WRITE_ONCE(rsp->gp_state, RCU_SYNC_REPLAY);
		}
	}
	spin_unlock_irqrestore(&rsp->gp_wait.lock, flags);
}

void rcu_sync_dtor(struct rcu_sync *rsp)
{
	int gp_state;
	unsigned long flags;

	WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == RCU_SYNC_PASSED);

	spin_lock_irqsave(&rsp->gp_wait.lock, flags);
	WARN_ON_ONCE(rsp->gp_count);
	if (rsp->gp_state == RCU_SYNC_REPLAY)
		WRITE_ONCE(rsp->gp_state, RCU_SYNC_EXIT);
	gp_state = rsp->gp_state;
	spin_unlock_irqrestore(&rsp->gp_wait.lock, flags);

	if (gp_state != RCU_SYNC_IDLE) {
		rcu_barrier();
		WARN_ON_ONCE(READ_ONCE(rsp->gp_state) != RCU_SYNC_IDLE);
	}
}
