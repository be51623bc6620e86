// Requeueing: moving waiters from one futex to another without waking
// them. The plain form moves them to another plain futex; the PI form moves
// the waiters of a plain futex (a condition variable) onto a PI futex (its
// mutex), taking the lock on their behalf where it can.
//
// A requeue-PI waiter and a requeuer meet in the waiter's phase, changed
// only by compare-and-exchange: a waiter waking by itself claims the entry
// first (ignore) or waits until the requeuer has finished with it.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/futex.h>
#include <kavro/hrtimer.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <kavro/timekeeping.h>
#include <x86/io.h>
#include "sched.h"

namespace {

inline int phase_of(const struct futex_q *q) { return __atomic_load_n(&q->requeue_phase, __ATOMIC_ACQUIRE); }

inline bool phase_cmpxchg(struct futex_q *q, int *old, int nval)
{
	return __atomic_compare_exchange_n(&q->requeue_phase, old, nval, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// The requeuer claims the waiter; false when it is waking by itself.
bool futex_requeue_pi_prepare(struct futex_q *q, struct futex_pi_state *pi_state)
{
	int old = phase_of(q);
	do {
		if (old == Q_REQUEUE_PI_IGNORE)
			return false;
		// Already claimed by the trylock step of this same requeue.
		if (old != Q_REQUEUE_PI_NONE)
			break;
	} while (!phase_cmpxchg(q, &old, Q_REQUEUE_PI_IN_PROGRESS));
	q->pi_state = pi_state;
	return true;
}

// The requeuer is done with it: locked (1), moved (0) or not moved (< 0).
void futex_requeue_pi_complete(struct futex_q *q, int locked)
{
	int old = phase_of(q);
	int nval;
	do {
		if (old == Q_REQUEUE_PI_IGNORE)
			return;
		nval = locked > 0 ? Q_REQUEUE_PI_LOCKED : locked == 0 ? Q_REQUEUE_PI_DONE : Q_REQUEUE_PI_NONE;
	} while (!phase_cmpxchg(q, &old, nval));
}

// The waiter, awake: claims the entry unless a requeue finished with it,
// waiting out one in progress.
int futex_requeue_pi_wakeup_sync(struct futex_q *q)
{
	int old = phase_of(q);
	for (;;) {
		if (old >= Q_REQUEUE_PI_DONE)
			return old;
		if (old == Q_REQUEUE_PI_IN_PROGRESS) {
			cpu_relax();
			old = phase_of(q);
			continue;
		}
		if (phase_cmpxchg(q, &old, Q_REQUEUE_PI_IGNORE))
			return Q_REQUEUE_PI_IGNORE;
	}
}

// Moves q from hb1 to hb2 under both locks.
void requeue_futex(struct futex_q *q, struct futex_bucket *hb1, struct futex_bucket *hb2,
		   const struct futex_key *key2)
{
	if (hb1 != hb2) {
		plist_del(&q->list, &hb1->chain);
		__atomic_sub_fetch(&hb1->waiters, 1, __ATOMIC_SEQ_CST);
		__atomic_add_fetch(&hb2->waiters, 1, __ATOMIC_SEQ_CST);
		plist_add(&q->list, &hb2->chain);
		__atomic_store_n(&q->bucket_lock, &hb2->lock, __ATOMIC_RELEASE);
	}
	q->key = *key2;
}

// Wakes a requeue-PI waiter for which the requeuer took the PI futex.
void requeue_pi_wake_futex(struct futex_q *q, const struct futex_key *key, struct futex_bucket *hb)
{
	q->key = *key;
	__futex_unqueue(q);
	WARN_ON(!q->pi_wait_record);
	q->pi_wait_record = nullptr;
	__atomic_store_n(&q->bucket_lock, &hb->lock, __ATOMIC_RELEASE);
	futex_requeue_pi_complete(q, 1);
	wake_up_state(q->task, (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE));
}

// Tries to take the PI futex for the top waiter of futex 1: 1 taken (the
// waiter is woken), 0 held by another (with *ps the state to block on), or
// an error.
int futex_proxy_trylock_atomic(u32 __user *pifutex, struct futex_bucket *hb1, struct futex_bucket *hb2,
			       const struct futex_key *key1, struct futex_key *key2, struct futex_pi_state **ps,
			       struct task_struct **exiting, int set_waiters)
{
	struct futex_q *top_waiter = futex_top_waiter(hb1, key1);
	if (!top_waiter)
		return 0;
	// A waiter of futex 1 that expects another PI futex, or none.
	if (!top_waiter->pi_wait_record || !futex_match(top_waiter->requeue_target_key, key2))
		return -EINVAL;
	if (!futex_requeue_pi_prepare(top_waiter, nullptr))
		return -EAGAIN;
	const int ret = futex_lock_pi_atomic(pifutex, hb2, key2, ps, top_waiter->task, exiting, set_waiters);
	if (ret == 1)
		requeue_pi_wake_futex(top_waiter, key2, hb2);
	else if (ret < 0)
		futex_requeue_pi_complete(top_waiter, ret);
	// With 0 the waiter's phase is settled by the proxy lock that follows.
	return ret;
}

// A requeue-PI waiter woke while still on futex 1.
int handle_early_requeue_pi_wakeup(struct futex_q *q, struct hrtimer_sleeper *timeout)
{
	if (!plist_entry_empty(&q->list))
		__futex_unqueue(q);
	if (timeout && !__atomic_load_n(&timeout->task, __ATOMIC_ACQUIRE))
		return -ETIMEDOUT;
	if (signal_pending(current))
		return -ERESTARTNOINTR;
	return -EAGAIN;
}

} // namespace

int futex_requeue(u32 __user *uaddr1, unsigned int flags1, u32 __user *uaddr2, unsigned int flags2, int nr_wake,
		  int nr_requeue, u32 *cmpval, int requeue_pi)
{
	struct futex_key key1, key2;
	struct futex_pi_state *pi_state = nullptr;
	struct futex_bucket *hb1, *hb2;
	DEFINE_WAKE_Q(wake_q);
	int task_count = 0, ret;

	if (nr_wake < 0 || nr_requeue < 0)
		return -EINVAL;
	if (requeue_pi) {
		if (uaddr1 == uaddr2 || nr_wake != 1)
			return -EINVAL;
		if (refill_pi_state_cache())
			return -ENOMEM;
	}
retry:
	ret = get_futex_key(uaddr1, flags1, &key1, FUTEX_READ);
	if (ret)
		return ret;
	ret = get_futex_key(uaddr2, flags2, &key2, requeue_pi ? FUTEX_WRITE : FUTEX_READ);
	if (ret)
		return ret;
	if (requeue_pi && futex_match(&key1, &key2))
		return -EINVAL;
	hb1 = futex_hash(&key1);
	hb2 = futex_hash(&key2);
retry_private:
	// Counted on bucket 2 so that a waker there does not skip the lock.
	__atomic_add_fetch(&hb2->waiters, 1, __ATOMIC_SEQ_CST);
	double_lock_hb(hb1, hb2);
	if (cmpval) {
		u32 curval;
		if (futex_get_value_locked(&curval, uaddr1)) {
			double_unlock_hb(hb1, hb2);
			__atomic_sub_fetch(&hb2->waiters, 1, __ATOMIC_SEQ_CST);
			if (get_user(curval, uaddr1))
				return -EFAULT;
			if (!(flags1 & FLAGS_SHARED))
				goto retry_private;
			goto retry;
		}
		if (curval != *cmpval) {
			ret = -EAGAIN;
			goto out_unlock;
		}
	}
	if (requeue_pi) {
		struct task_struct *exiting = nullptr;
		ret = futex_proxy_trylock_atomic(uaddr2, hb1, hb2, &key1, &key2, &pi_state, &exiting, nr_requeue);
		switch (ret) {
		case 0:
			break;
		case 1:
			task_count++;
			ret = 0;
			break;
		case -EFAULT:
			double_unlock_hb(hb1, hb2);
			__atomic_sub_fetch(&hb2->waiters, 1, __ATOMIC_SEQ_CST);
			ret = fault_in_user_writeable(uaddr2);
			if (!ret)
				goto retry;
			return ret;
		case -EBUSY:
		case -EAGAIN:
			double_unlock_hb(hb1, hb2);
			__atomic_sub_fetch(&hb2->waiters, 1, __ATOMIC_SEQ_CST);
			wait_for_owner_exiting(ret, exiting);
			cond_resched();
			goto retry;
		default:
			goto out_unlock;
		}
	}

	{
		struct plist_entry *pos, *next;
		plist_for_each_safe(pos, next, &hb1->chain) {
			struct futex_q *q = container_of(pos, struct futex_q, list);
			if (task_count - nr_wake >= nr_requeue)
				break;
			if (!futex_match(&q->key, &key1))
				continue;
			// Each mode takes only its own kind of waiter.
			if ((requeue_pi && !q->pi_wait_record) || (!requeue_pi && q->pi_wait_record) || q->pi_state) {
				ret = -EINVAL;
				break;
			}
			if (!requeue_pi) {
				if (++task_count <= nr_wake)
					q->wake(&wake_q, q);
				else
					requeue_futex(q, hb1, hb2, &key2);
				continue;
			}
			if (!futex_match(q->requeue_target_key, &key2)) {
				ret = -EINVAL;
				break;
			}
			get_pi_state(pi_state);
			if (!futex_requeue_pi_prepare(q, pi_state)) {
				put_pi_state(pi_state);
				continue;
			}
			ret = rt_mutex_start_proxy_lock(&pi_state->pi_mutex, q->pi_wait_record, q->task);
			if (ret == 1) {
				requeue_pi_wake_futex(q, &key2, hb2);
				task_count++;
				ret = 0;
			} else if (!ret) {
				requeue_futex(q, hb1, hb2, &key2);
				futex_requeue_pi_complete(q, 0);
				task_count++;
			} else {
				q->pi_state = nullptr;
				put_pi_state(pi_state);
				futex_requeue_pi_complete(q, ret);
				break;
			}
		}
	}
	put_pi_state(pi_state);
out_unlock:
	double_unlock_hb(hb1, hb2);
	wake_up_q(&wake_q);
	__atomic_sub_fetch(&hb2->waiters, 1, __ATOMIC_SEQ_CST);
	return ret ? ret : task_count;
}

int futex_wait_requeue_pi(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset,
			  u32 __user *uaddr2)
{
	struct hrtimer_sleeper timeout, *to;
	struct rt_mutex_wait_record rt_waiter;
	struct futex_bucket *hb;
	struct futex_key key2;
	struct futex_q q;
	int res, ret;

	if (uaddr == uaddr2 || !bitset)
		return -EINVAL;
	if (refill_pi_state_cache())
		return -ENOMEM;
	to = futex_setup_timer(abs_time, &timeout, flags, task_timer_slack_ns());
	rt_mutex_init_waiter(&rt_waiter);
	ret = get_futex_key(uaddr2, flags, &key2, FUTEX_WRITE);
	if (ret)
		goto out;
	futex_q_init(&q);
	q.bitset = bitset;
	q.pi_wait_record = &rt_waiter;
	q.requeue_target_key = &key2;
	ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
	if (ret)
		goto out;
	if (futex_match(&q.key, &key2)) {
		futex_q_unlock(hb);
		ret = -EINVAL;
		goto out;
	}
	futex_wait_queue(hb, &q, to);

	switch (futex_requeue_pi_wakeup_sync(&q)) {
	case Q_REQUEUE_PI_IGNORE:
		// Still on futex 1: a time-out, a signal or a spurious wake-up.
		_raw_spin_lock(q.bucket_lock);
		ret = handle_early_requeue_pi_wakeup(&q, to);
		_raw_spin_unlock(q.bucket_lock);
		break;
	case Q_REQUEUE_PI_LOCKED:
		// The requeuer took the lock for us; the state may still name
		// the previous owner.
		ret = 0;
		if (q.pi_state && q.pi_state->owner != current) {
			_raw_spin_lock(q.bucket_lock);
			ret = fixup_pi_owner(uaddr2, &q, true);
			put_pi_state(q.pi_state);
			_raw_spin_unlock(q.bucket_lock);
			ret = ret < 0 ? ret : 0;
		}
		break;
	case Q_REQUEUE_PI_DONE: {
		// On the PI futex: finish the wait for its rt_mutex.
		struct rt_mutex *pi_mutex = &q.pi_state->pi_mutex;
		ret = rt_mutex_wait_proxy_lock(pi_mutex, to, &rt_waiter);
		_raw_spin_lock(q.bucket_lock);
		if (ret && !rt_mutex_cleanup_proxy_lock(pi_mutex, &rt_waiter))
			ret = 0;
		res = fixup_pi_owner(uaddr2, &q, !ret);
		if (res)
			ret = res < 0 ? res : 0;
		futex_unqueue_pi(&q);
		_raw_spin_unlock(q.bucket_lock);
		if (ret == -EINTR)
			ret = -EAGAIN;
		break;
	}
	default:
		BUG();
	}
out:
	if (to)
		hrtimer_cancel(&to->timer);
	return ret;
}
