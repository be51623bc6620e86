// Priority-inheriting futexes.
//
// The word holds the owner's thread id. Uncontended, user space takes and
// releases it alone; a locker that must sleep finds or creates the futex's
// PI state, whose rt_mutex is locked on the owner's behalf, and blocks on
// it, lending the owner its priority. The kernel keeps the word's owner and
// the rt_mutex's owner in step and sets the waiters bit, so that the owner's
// release comes through here and hands the lock to the top waiter.
//
// Lock order: bucket lock(s), then an rt_mutex's list_lock, then task PI
// locks. The word is only changed with the user compare-and-exchange under
// the bucket lock; faults are resolved with every lock dropped.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/futex.h>
#include <kavro/hrtimer.h>
#include <kavro/mutex.h>
#include <kavro/pid.h>
#include <kavro/restart_block.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <kavro/timekeeping.h>
#include <x86/io.h>
#include "sched.h"

namespace {

struct futex_pi_state *alloc_pi_state(void)
{
	struct futex_pi_state *pi_state = current->pi_state_cache;
	WARN_ON(!pi_state);
	current->pi_state_cache = nullptr;
	return pi_state;
}

// Gives p a new PI state for the futex, its rt_mutex locked by p.
void __attach_to_pi_owner(struct task_struct *p, const struct futex_key *key, struct futex_pi_state **ps)
{
	struct futex_pi_state *pi_state = alloc_pi_state();
	rt_mutex_init_proxy_locked(&pi_state->pi_mutex, p);
	pi_state->key = *key;
	WARN_ON(!list_empty(&pi_state->list));
	list_add(&pi_state->list, &p->pi_state_list);
	pi_state->owner = p;
	*ps = pi_state;
}

// The word names an owner that is gone or going.
int handle_exit_race(u32 __user *uaddr, u32 uval, struct task_struct *tsk)
{
	if (tsk && tsk->futex_state != FUTEX_STATE_DEAD)
		return -EBUSY;
	u32 uval2;
	if (futex_get_value_locked(&uval2, uaddr))
		return -EFAULT;
	if (uval2 != uval)
		return -EAGAIN;
	return -ESRCH;
}

// Joins the PI state of the waiters already queued, after checking that
// the word agrees with it.
int attach_to_pi_state(u32 __user *uaddr, u32 uval, struct futex_pi_state *pi_state, struct futex_pi_state **ps)
{
	const u32 pid = uval & FUTEX_TID_MASK;
	if (!pi_state)
		return -EINVAL;
	unsigned long flags = _raw_spin_lock_irqsave(&pi_state->pi_mutex.list_lock);
	int ret;
	u32 uval2;
	if (futex_get_value_locked(&uval2, uaddr)) {
		ret = -EFAULT;
		goto out;
	}
	if (uval != uval2) {
		ret = -EAGAIN;
		goto out;
	}
	if (uval & FUTEX_OWNER_DIED) {
		if (!pi_state->owner) {
			// The owner died and the state was released: only a
			// word without owner fits it.
			ret = pid ? -EINVAL : 0;
			if (ret)
				goto out;
			goto attach;
		}
		if (!pid)
			goto attach;
	} else if (!pi_state->owner) {
		ret = -EINVAL;
		goto out;
	}
	if (pid != static_cast<u32>(task_pid_vnr(pi_state->owner))) {
		ret = -EINVAL;
		goto out;
	}
attach:
	get_pi_state(pi_state);
	*ps = pi_state;
	ret = 0;
out:
	_raw_spin_unlock_irqrestore(&pi_state->pi_mutex.list_lock, flags);
	return ret;
}

// Creates the PI state for the owner the word names.
int attach_to_pi_owner(u32 __user *uaddr, u32 uval, const struct futex_key *key, struct futex_pi_state **ps,
		       struct task_struct **exiting)
{
	const int pid = static_cast<int>(uval & FUTEX_TID_MASK);
	if (!pid)
		return -EAGAIN;
	struct task_struct *p = find_get_task_by_vpid(pid);
	if (!p)
		return handle_exit_race(uaddr, uval, nullptr);
	if (p->flags & PF_KTHREAD) {
		put_task_struct(p);
		return -EPERM;
	}
	unsigned long flags = _raw_spin_lock_irqsave(&p->pi_lock);
	if (p->futex_state != FUTEX_STATE_OK) {
		const int ret = handle_exit_race(uaddr, uval, p);
		_raw_spin_unlock_irqrestore(&p->pi_lock, flags);
		if (ret == -EBUSY)
			*exiting = p; // the caller waits for its exit and drops the reference
		else
			put_task_struct(p);
		return ret;
	}
	__attach_to_pi_owner(p, key, ps);
	_raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	put_task_struct(p);
	return 0;
}

int lock_pi_update_atomic(u32 __user *uaddr, u32 uval, u32 newval)
{
	u32 curval;
	const int err = futex_cmpxchg_value_locked(&curval, uaddr, uval, newval);
	if (err)
		return err;
	return curval == uval ? 0 : -EAGAIN;
}

// Rewrites the word and the state for a new owner: the caller when it holds
// the rt_mutex (argowner), else the rt_mutex's owner. Called with the
// bucket lock and the state's list_lock held; both may be dropped and
// retaken to resolve a fault.
int __fixup_pi_state_owner(u32 __user *uaddr, struct futex_q *q, struct task_struct *argowner,
			   unsigned long *flags)
{
	struct futex_pi_state *pi_state = q->pi_state;
	struct task_struct *oldowner = pi_state->owner, *newowner;
	u32 uval, curval, newval, newtid;
	int err = 0;
retry:
	if (!argowner) {
		if (oldowner != current)
			return 0;
		if (__rt_mutex_futex_trylock(&pi_state->pi_mutex))
			return 1; // taken after all
		newowner = rt_mutex_owner(&pi_state->pi_mutex);
		if (!newowner) {
			err = -EAGAIN;
			goto handle_err;
		}
	} else {
		WARN_ON_ONCE(argowner != current);
		if (oldowner == current)
			return 1;
		newowner = argowner;
	}
	newtid = static_cast<u32>(task_pid_vnr(newowner)) | FUTEX_WAITERS;
	if (!pi_state->owner)
		newtid |= FUTEX_OWNER_DIED;
	err = futex_get_value_locked(&uval, uaddr);
	if (err)
		goto handle_err;
	for (;;) {
		newval = (uval & FUTEX_OWNER_DIED) | newtid;
		err = futex_cmpxchg_value_locked(&curval, uaddr, uval, newval);
		if (err)
			goto handle_err;
		if (curval == uval)
			break;
		uval = curval;
	}
	pi_state_update_owner(pi_state, newowner);
	return argowner == current;

handle_err:
	_raw_spin_unlock_irqrestore(&pi_state->pi_mutex.list_lock, *flags);
	_raw_spin_unlock(q->bucket_lock);
	if (err == -EFAULT) {
		err = fault_in_user_writeable(uaddr);
	} else if (err == -EAGAIN) {
		cond_resched();
		err = 0;
	} else {
		WARN_ON_ONCE(1);
	}
	_raw_spin_lock(q->bucket_lock);
	*flags = _raw_spin_lock_irqsave(&pi_state->pi_mutex.list_lock);
	// Someone else fixed it up meanwhile.
	if (pi_state->owner != oldowner)
		return argowner == current;
	if (!err)
		goto retry;
	// The word cannot be written: keep at least the state consistent.
	pi_state_update_owner(pi_state, rt_mutex_owner(&pi_state->pi_mutex));
	return err;
}

int fixup_pi_state_owner(u32 __user *uaddr, struct futex_q *q, struct task_struct *argowner)
{
	struct futex_pi_state *pi_state = q->pi_state;
	unsigned long flags = _raw_spin_lock_irqsave(&pi_state->pi_mutex.list_lock);
	const int ret = __fixup_pi_state_owner(uaddr, q, argowner, &flags);
	_raw_spin_unlock_irqrestore(&pi_state->pi_mutex.list_lock, flags);
	return ret;
}

// Hands the futex to the rt_mutex's top waiter.
int wake_futex_pi(u32 __user *uaddr, u32 uval, struct futex_pi_state *pi_state,
		  struct rt_mutex_wait_record *top_waiter, unsigned long flags)
{
	struct task_struct *new_owner = top_waiter->task;
	const u32 newval = FUTEX_WAITERS | static_cast<u32>(task_pid_vnr(new_owner));
	DEFINE_WAKE_Q(wqh);
	bool postunlock = false;
	u32 curval;
	int ret = futex_cmpxchg_value_locked(&curval, uaddr, uval, newval);
	if (!ret && curval != uval) {
		// Only a waiter that set the waiters bit meanwhile is worth
		// another try; anything else is a damaged word.
		ret = (curval & FUTEX_TID_MASK) == uval ? -EAGAIN : -EINVAL;
	}
	if (!ret) {
		pi_state_update_owner(pi_state, new_owner);
		postunlock = __rt_mutex_futex_unlock(&pi_state->pi_mutex, &wqh);
	}
	_raw_spin_unlock_irqrestore(&pi_state->pi_mutex.list_lock, flags);
	if (postunlock)
		rt_mutex_postunlock(&wqh);
	return ret;
}

} // namespace

// ---- PI states ----

int refill_pi_state_cache(void)
{
	if (current->pi_state_cache)
		return 0;
	auto *pi_state = static_cast<struct futex_pi_state *>(kzalloc(sizeof(struct futex_pi_state), GFP_KERNEL));
	if (!pi_state)
		return -ENOMEM;
	INIT_LIST_HEAD(&pi_state->list);
	pi_state->owner = nullptr;
	refcount_set(&pi_state->refcount, 1);
	current->pi_state_cache = pi_state;
	return 0;
}

void get_pi_state(struct futex_pi_state *pi_state) { WARN_ON_ONCE(!refcount_inc_not_zero(&pi_state->refcount)); }

void pi_state_update_owner(struct futex_pi_state *pi_state, struct task_struct *new_owner)
{
	struct task_struct *old_owner = pi_state->owner;
	if (old_owner) {
		_raw_spin_lock(&old_owner->pi_lock);
		WARN_ON(list_empty(&pi_state->list));
		list_del_init(&pi_state->list);
		_raw_spin_unlock(&old_owner->pi_lock);
	}
	if (new_owner) {
		_raw_spin_lock(&new_owner->pi_lock);
		WARN_ON(!list_empty(&pi_state->list));
		list_add(&pi_state->list, &new_owner->pi_state_list);
		pi_state->owner = new_owner;
		_raw_spin_unlock(&new_owner->pi_lock);
	}
}

void put_pi_state(struct futex_pi_state *pi_state)
{
	if (!pi_state || !refcount_dec_and_test(&pi_state->refcount))
		return;
	// The last reference: release the owner's hold.
	if (pi_state->owner) {
		unsigned long flags = _raw_spin_lock_irqsave(&pi_state->pi_mutex.list_lock);
		pi_state_update_owner(pi_state, nullptr);
		rt_mutex_proxy_unlock(&pi_state->pi_mutex);
		_raw_spin_unlock_irqrestore(&pi_state->pi_mutex.list_lock, flags);
	}
	if (current->pi_state_cache) {
		kfree(pi_state);
	} else {
		pi_state->owner = nullptr;
		refcount_set(&pi_state->refcount, 1);
		current->pi_state_cache = pi_state;
	}
}

int futex_lock_pi_atomic(u32 __user *uaddr, struct futex_bucket *hb, struct futex_key *key,
			 struct futex_pi_state **ps, struct task_struct *task, struct task_struct **exiting,
			 bool set_waiters)
{
	const u32 vpid = static_cast<u32>(task_pid_vnr(task));
	u32 uval;
	if (futex_get_value_locked(&uval, uaddr))
		return -EFAULT;
	if ((uval & FUTEX_TID_MASK) == vpid)
		return -EDEADLK;
	struct futex_q *top_waiter = futex_top_waiter(hb, key);
	if (top_waiter)
		return attach_to_pi_state(uaddr, uval, top_waiter->pi_state, ps);
	if (!(uval & FUTEX_TID_MASK)) {
		// Free (perhaps after its owner died): take it.
		u32 newval = (uval & FUTEX_OWNER_DIED) | vpid;
		if (set_waiters)
			newval |= FUTEX_WAITERS;
		const int ret = lock_pi_update_atomic(uaddr, uval, newval);
		if (ret)
			return ret;
		if (set_waiters) {
			// Taken for a requeued waiter, with others to follow:
			// they need the state.
			unsigned long flags = _raw_spin_lock_irqsave(&task->pi_lock);
			__attach_to_pi_owner(task, key, ps);
			_raw_spin_unlock_irqrestore(&task->pi_lock, flags);
		}
		return 1;
	}
	const u32 newval = uval | FUTEX_WAITERS;
	const int ret = lock_pi_update_atomic(uaddr, uval, newval);
	if (ret)
		return ret;
	return attach_to_pi_owner(uaddr, newval, key, ps, exiting);
}

void wait_for_owner_exiting(int ret, struct task_struct *exiting)
{
	if (ret != -EBUSY) {
		WARN_ON_ONCE(exiting);
		return;
	}
	if (WARN_ON_ONCE(ret == -EBUSY && !exiting))
		return;
	// The owner's exit holds this until its PI states are released.
	mutex_lock(&exiting->futex_exit_mutex);
	mutex_unlock(&exiting->futex_exit_mutex);
	put_task_struct(exiting);
}

int fixup_pi_owner(u32 __user *uaddr, struct futex_q *q, int locked)
{
	if (locked) {
		// Got the rt_mutex: the word and the state must name us.
		if (q->pi_state->owner != current)
			return fixup_pi_state_owner(uaddr, q, current);
		return 1;
	}
	// Did not get it, yet named owner: hand the name to the real owner.
	if (q->pi_state->owner == current)
		return fixup_pi_state_owner(uaddr, q, nullptr);
	if (WARN_ON_ONCE(rt_mutex_owner(&q->pi_state->pi_mutex) == current))
		return fixup_pi_state_owner(uaddr, q, current);
	return 0;
}

// ---- Lock and unlock ----

int futex_lock_pi(u32 __user *uaddr, unsigned int flags, ktime_t *time, int trylock)
{
	struct hrtimer_sleeper timeout, *to;
	struct task_struct *exiting = nullptr;
	struct rt_mutex_wait_record rt_waiter;
	struct futex_bucket *hb;
	struct futex_q q;
	DEFINE_WAKE_Q(wake_q);
	int res, ret;

	if (refill_pi_state_cache())
		return -ENOMEM;
	futex_q_init(&q);
	to = futex_setup_timer(time, &timeout, flags, 0);
retry:
	ret = get_futex_key(uaddr, flags, &q.key, FUTEX_WRITE);
	if (ret)
		goto out;
retry_private:
	hb = futex_q_lock(&q);
	ret = futex_lock_pi_atomic(uaddr, hb, &q.key, &q.pi_state, current, &exiting, false);
	if (ret) {
		switch (ret) {
		case 1:
			ret = 0; // taken in user space
			goto out_unlock_put_key;
		case -EFAULT:
			futex_q_unlock(hb);
			ret = fault_in_user_writeable(uaddr);
			if (ret)
				goto out;
			if (!(flags & FLAGS_SHARED))
				goto retry_private;
			goto retry;
		case -EBUSY:
		case -EAGAIN:
			futex_q_unlock(hb);
			wait_for_owner_exiting(ret, exiting);
			exiting = nullptr;
			cond_resched();
			goto retry;
		default:
			goto out_unlock_put_key;
		}
	}
	WARN_ON(!q.pi_state);
	__futex_queue(&q, hb, current);

	if (trylock) {
		ret = rt_mutex_futex_trylock(&q.pi_state->pi_mutex) ? 0 : -EAGAIN;
		// The lock step's count goes; the queued entry keeps its own.
		__atomic_sub_fetch(&hb->waiters, 1, __ATOMIC_SEQ_CST);
		goto no_block;
	}

	rt_mutex_pre_schedule();
	rt_mutex_init_waiter(&rt_waiter);
	{
		// Blocking on the rt_mutex happens under its list_lock, taken
		// before the bucket lock goes, so an unlock in between sees
		// either the queued futex waiter or the rt_mutex waiter.
		unsigned long irqflags = _raw_spin_lock_irqsave(&q.pi_state->pi_mutex.list_lock);
		futex_q_unlock(hb);
		ret = __rt_mutex_start_proxy_lock(&q.pi_state->pi_mutex, &rt_waiter, current, &wake_q);
		_raw_spin_unlock_irqrestore(&q.pi_state->pi_mutex.list_lock, irqflags);
		wake_up_q(&wake_q);
	}
	if (ret) {
		if (ret == 1)
			ret = 0;
		goto cleanup;
	}
	if (to)
		hrtimer_sleeper_start_expires(to, HRTIMER_MODE_ABS);
	ret = rt_mutex_wait_proxy_lock(&q.pi_state->pi_mutex, to, &rt_waiter);
cleanup:
	// A failed wait may still have been handed the lock.
	if (ret && !rt_mutex_cleanup_proxy_lock(&q.pi_state->pi_mutex, &rt_waiter))
		ret = 0;
	_raw_spin_lock(q.bucket_lock);
	rt_mutex_post_schedule();
no_block:
	res = fixup_pi_owner(uaddr, &q, !ret);
	if (res)
		ret = res < 0 ? res : 0;
	futex_unqueue_pi(&q);
	_raw_spin_unlock(q.bucket_lock);
	goto out;

out_unlock_put_key:
	futex_q_unlock(hb);
out:
	if (to)
		hrtimer_cancel(&to->timer);
	return ret != -EINTR ? ret : -ERESTARTNOINTR;
}

int futex_unlock_pi(u32 __user *uaddr, unsigned int flags)
{
	const u32 vpid = static_cast<u32>(task_pid_vnr(current));
	struct futex_key key;
	u32 curval, uval;
	int ret;
retry:
	if (get_user(uval, uaddr))
		return -EFAULT;
	if ((uval & FUTEX_TID_MASK) != vpid)
		return -EPERM;
	ret = get_futex_key(uaddr, flags, &key, FUTEX_WRITE);
	if (ret)
		return ret;
	{
		struct futex_bucket *hb = futex_hash(&key);
		_raw_spin_lock(&hb->lock);
	retry_hb:
		struct futex_q *top_waiter = futex_top_waiter(hb, &key);
		if (top_waiter) {
			struct futex_pi_state *pi_state = top_waiter->pi_state;
			ret = -EINVAL;
			if (!pi_state || pi_state->owner != current) {
				_raw_spin_unlock(&hb->lock);
				return ret;
			}
			unsigned long irqflags = _raw_spin_lock_irqsave(&pi_state->pi_mutex.list_lock);
			struct rt_mutex_wait_record *rt_waiter = rt_mutex_top_waiter(&pi_state->pi_mutex);
			if (!rt_waiter) {
				// The futex waiter is on its way out: unlink it and
				// look again.
				__futex_unqueue(top_waiter);
				_raw_spin_unlock_irqrestore(&pi_state->pi_mutex.list_lock, irqflags);
				goto retry_hb;
			}
			get_pi_state(pi_state);
			_raw_spin_unlock(&hb->lock);
			ret = wake_futex_pi(uaddr, uval, pi_state, rt_waiter, irqflags);
			put_pi_state(pi_state);
			if (!ret)
				return 0;
			if (ret == -EFAULT)
				goto pi_faulted;
			if (ret == -EAGAIN)
				goto pi_retry;
			return ret;
		}
		// No waiter: the word goes back to free.
		ret = futex_cmpxchg_value_locked(&curval, uaddr, uval, 0);
		_raw_spin_unlock(&hb->lock);
		if (ret == -EFAULT)
			goto pi_faulted;
		if (ret == -EAGAIN)
			goto pi_retry;
		if (ret) {
			WARN_ON_ONCE(1);
			return ret;
		}
		return curval == uval ? 0 : -EAGAIN;
	}
pi_retry:
	cond_resched();
	goto retry;
pi_faulted:
	ret = fault_in_user_writeable(uaddr);
	if (!ret)
		goto retry;
	return ret;
}

// ---- Owner exit ----

void exit_pi_state_list(struct task_struct *curr)
{
	struct list_head *head = &curr->pi_state_list;
	unsigned long flags = _raw_spin_lock_irqsave(&curr->pi_lock);
	while (!list_empty(head)) {
		struct list_head *next = head->next;
		struct futex_pi_state *pi_state = list_entry(next, struct futex_pi_state, list);
		const struct futex_key key = pi_state->key;
		struct futex_bucket *hb = futex_hash(&key);
		// Its last reference is going: the releaser unlinks it.
		if (!refcount_inc_not_zero(&pi_state->refcount)) {
			_raw_spin_unlock_irqrestore(&curr->pi_lock, flags);
			cpu_relax();
			flags = _raw_spin_lock_irqsave(&curr->pi_lock);
			continue;
		}
		_raw_spin_unlock_irqrestore(&curr->pi_lock, flags);

		_raw_spin_lock(&hb->lock);
		flags = _raw_spin_lock_irqsave(&pi_state->pi_mutex.list_lock);
		_raw_spin_lock(&curr->pi_lock);
		if (head->next != next) {
			// A waiter took it over meanwhile.
			_raw_spin_unlock(&curr->pi_lock);
			_raw_spin_unlock_irqrestore(&pi_state->pi_mutex.list_lock, flags);
			_raw_spin_unlock(&hb->lock);
			put_pi_state(pi_state);
			flags = _raw_spin_lock_irqsave(&curr->pi_lock);
			continue;
		}
		WARN_ON(pi_state->owner != curr);
		list_del_init(&pi_state->list);
		pi_state->owner = nullptr;
		_raw_spin_unlock(&curr->pi_lock);
		_raw_spin_unlock_irqrestore(&pi_state->pi_mutex.list_lock, flags);
		_raw_spin_unlock(&hb->lock);

		rt_mutex_futex_unlock(&pi_state->pi_mutex);
		put_pi_state(pi_state);
		flags = _raw_spin_lock_irqsave(&curr->pi_lock);
	}
	_raw_spin_unlock_irqrestore(&curr->pi_lock, flags);
}
