// Policy and priority changes.
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/rtmutex.h>
#include "sched.h"

namespace {
constexpr u64 SCHED_FLAG_RESET_ON_FORK = 0x01;
constexpr u64 SCHED_FLAG_KEEP_PARAMS = 0x10;
constexpr u64 SCHED_FLAG_UTIL_CLAMP = 0x60;
constexpr u64 SCHED_FLAG_ALL = 0x7f;
constexpr int SETPARAM_POLICY = -1;
constexpr unsigned int SCHED_RESET_ON_FORK = 0x40000000;

bool valid_policy(int policy)
{
	return policy == static_cast<int>(SCHED_NORMAL) || policy == static_cast<int>(SCHED_FIFO) ||
	       policy == static_cast<int>(SCHED_RR) || policy == static_cast<int>(SCHED_BATCH) ||
	       policy == static_cast<int>(SCHED_IDLE) || policy == static_cast<int>(SCHED_DEADLINE);
}

inline bool rt_policy(int policy) { return policy == static_cast<int>(SCHED_FIFO) || policy == static_cast<int>(SCHED_RR); }

int normal_prio_of(int policy, int rt_prio, int nice)
{
	if (policy == static_cast<int>(SCHED_DEADLINE))
		return MAX_DL_PRIO - 1;
	if (rt_policy(policy))
		return MAX_RT_PRIO - 1 - rt_prio;
	return NICE_TO_PRIO(nice);
}

// Permission rules for a caller without CAP_SYS_NICE.
int user_check_sched_setscheduler(struct task_struct *p, const struct sched_attr *attr, int policy,
				  bool reset_on_fork)
{
	if (fair_policy(policy) && policy != static_cast<int>(SCHED_IDLE)) {
		if (attr->sched_nice < task_nice(p) &&
		    task_rlimit(p, RLIMIT_NICE) < static_cast<unsigned long>(20 - attr->sched_nice))
			goto req_priv;
	}
	if (rt_policy(policy)) {
		unsigned long rlim_rtprio = task_rlimit(p, RLIMIT_RTPRIO);
		if (policy != static_cast<int>(p->policy) && !rlim_rtprio)
			goto req_priv;
		if (attr->sched_priority > p->rt_priority && attr->sched_priority > rlim_rtprio)
			goto req_priv;
	}
	if (policy == static_cast<int>(SCHED_DEADLINE))
		goto req_priv;
	if (task_has_idle_policy(p) && policy != static_cast<int>(SCHED_IDLE) &&
	    task_rlimit(p, RLIMIT_NICE) < static_cast<unsigned long>(20 - task_nice(p)))
		goto req_priv;
	if (!check_same_owner(p))
		goto req_priv;
	if (p->sched_reset_on_fork && !reset_on_fork)
		goto req_priv;
	return 0;
req_priv:
	return capable(CAP_SYS_NICE) ? 0 : -EPERM;
}
} // namespace

int __sched_setscheduler(struct task_struct *p, const struct sched_attr *attr, bool user, bool pi)
{
	int oldpolicy = -1, policy = attr->sched_policy;
	bool reset_on_fork;
	struct rq_flags rf;
	struct rq *rq;

	BUG_ON(pi && (preempt_count() & IRQ_CONTEXT_MASK));
recheck:
	if (policy < 0) {
		reset_on_fork = p->sched_reset_on_fork;
		policy = oldpolicy = p->policy;
	} else {
		reset_on_fork = !!(attr->sched_flags & SCHED_FLAG_RESET_ON_FORK);
		if (!valid_policy(policy))
			return -EINVAL;
	}
	if (attr->sched_flags & ~(SCHED_FLAG_ALL | SCHED_FLAG_SUGOV))
		return -EINVAL;
	if (attr->sched_priority > MAX_RT_PRIO - 1)
		return -EINVAL;
	if (rt_policy(policy) != (attr->sched_priority != 0))
		return -EINVAL;
	// The deadline class is not built yet: no task may enter it.
	if (policy == static_cast<int>(SCHED_DEADLINE))
		return -EINVAL;
	if (user) {
		int ret = user_check_sched_setscheduler(p, attr, policy, reset_on_fork);
		if (ret)
			return ret;
		if (attr->sched_flags & SCHED_FLAG_SUGOV)
			return -EINVAL;
	}
	if (attr->sched_flags & SCHED_FLAG_UTIL_CLAMP)
		return -EOPNOTSUPP;
	if (fair_policy(policy) && (attr->sched_nice < -20 || attr->sched_nice > 19))
		return -EINVAL;

	rq = task_rq_lock(p, &rf);
	update_rq_clock(rq);
	if (p == rq->stop) {
		task_rq_unlock(rq, p, &rf);
		return -EINVAL;
	}
	if (policy == static_cast<int>(p->policy)) {
		bool changed = false;
		if (fair_policy(policy) && policy != static_cast<int>(SCHED_IDLE)) {
			if (attr->sched_nice != task_nice(p))
				changed = true;
			if (attr->sched_runtime && attr->sched_runtime != p->se.slice)
				changed = true;
		}
		if (rt_policy(policy) && attr->sched_priority != p->rt_priority)
			changed = true;
		if (!changed) {
			p->sched_reset_on_fork = reset_on_fork;
			task_rq_unlock(rq, p, &rf);
			return 0;
		}
	}
	if (oldpolicy != -1 && oldpolicy != static_cast<int>(p->policy)) {
		policy = oldpolicy = -1;
		task_rq_unlock(rq, p, &rf);
		goto recheck;
	}

	p->sched_reset_on_fork = reset_on_fork;
	int oldprio = p->prio;
	int newprio = normal_prio_of(policy, attr->sched_priority, attr->sched_nice);
	// A task boosted by a waiter keeps the boost until it lets go.
	if (pi && p->pi_top_task && p->pi_top_task->prio < newprio)
		newprio = p->pi_top_task->prio;
	int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
	if (newprio == oldprio)
		queue_flags &= ~DEQUEUE_MOVE;
	const struct scheduling_class *prev_class = p->sched_class;
	const struct scheduling_class *next_class = __setscheduler_class(policy, newprio);
	if (prev_class != next_class && p->se.sched_delayed)
		dequeue_task(rq, p, DEQUEUE_SLEEP | DEQUEUE_DELAYED | DEQUEUE_NOCLOCK);

	bool queued = task_on_rq_queued(p), running = task_current(rq, p);
	if (queued)
		dequeue_task(rq, p, queue_flags);
	if (running)
		p->sched_class->put_prev_task(rq, p, nullptr);

	if (!(attr->sched_flags & SCHED_FLAG_KEEP_PARAMS)) {
		p->policy = policy;
		p->static_prio = NICE_TO_PRIO(attr->sched_nice);
		if (attr->sched_runtime) {
			u64 slice = attr->sched_runtime;
			if (slice < 100000)
				slice = 100000;
			if (slice > 100000000)
				slice = 100000000;
			p->se.custom_slice = 1;
			p->se.slice = slice;
		} else {
			p->se.custom_slice = 0;
			p->se.slice = sysctl_sched_base_slice;
		}
		// Real-time tasks wake exactly when their timers say.
		if (rt_policy(policy) || policy == static_cast<int>(SCHED_DEADLINE))
			p->timer_slack_ns = 0;
		else if (!p->timer_slack_ns)
			p->timer_slack_ns = p->default_timer_slack_ns;
		p->rt_priority = attr->sched_priority;
		p->normal_prio = normal_prio_of(p->policy, p->rt_priority, task_nice(p));
		set_load_weight(p, true);
		p->sched_class = next_class;
		p->prio = newprio;
	}
	check_class_changing(rq, p, prev_class);
	if (queued) {
		int enqueue_flags = (queue_flags & ~DEQUEUE_SAVE & ~DEQUEUE_MOVE) | ENQUEUE_RESTORE |
				    ((queue_flags & DEQUEUE_MOVE) ? ENQUEUE_MOVE : 0);
		// A task whose priority was lowered goes first among its new equals.
		if (oldprio < p->prio)
			enqueue_flags |= ENQUEUE_HEAD;
		enqueue_task(rq, p, enqueue_flags);
	}
	if (running)
		p->sched_class->set_next_task(rq, p, false);
	check_class_changed(rq, p, prev_class, oldprio);
	struct balance_callback *head = splice_balance_callbacks(rq);
	task_rq_unlock(rq, p, &rf);
	// A blocked task's new priority moves it among the lock's waiters.
	if (pi)
		rt_mutex_adjust_pi(p);
	balance_callbacks(rq, head);
	return 0;
}

int sched_setattr(struct task_struct *p, const struct sched_attr *attr) { return __sched_setscheduler(p, attr, true, true); }
int sched_setattr_nocheck(struct task_struct *p, const struct sched_attr *attr)
{
	return __sched_setscheduler(p, attr, false, true);
}

namespace {
int _sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param, bool check)
{
	struct sched_attr attr = {};
	attr.sched_policy = policy;
	attr.sched_priority = param->sched_priority;
	attr.sched_nice = task_nice(p);
	if (p->se.custom_slice)
		attr.sched_runtime = p->se.slice;
	if (policy != SETPARAM_POLICY && (policy & SCHED_RESET_ON_FORK)) {
		attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
		policy &= ~SCHED_RESET_ON_FORK;
		attr.sched_policy = policy;
	}
	return __sched_setscheduler(p, &attr, check, true);
}
} // namespace

int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param)
{
	return _sched_setscheduler(p, policy, param, true);
}

int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param)
{
	return _sched_setscheduler(p, policy, param, false);
}

void sched_set_fifo(struct task_struct *p)
{
	struct sched_param sp = {MAX_RT_PRIO / 2};
	WARN_ON_ONCE(sched_setscheduler_nocheck(p, SCHED_FIFO, &sp) != 0);
}

void sched_set_fifo_low(struct task_struct *p)
{
	struct sched_param sp = {1};
	WARN_ON_ONCE(sched_setscheduler_nocheck(p, SCHED_FIFO, &sp) != 0);
}

void sched_set_normal(struct task_struct *p, int nice)
{
	struct sched_attr attr = {};
	attr.sched_policy = SCHED_NORMAL;
	attr.sched_nice = nice;
	WARN_ON_ONCE(sched_setattr_nocheck(p, &attr) != 0);
}

bool can_nice(struct task_struct *p, long nice)
{
	return task_rlimit(p, RLIMIT_NICE) >= static_cast<unsigned long>(20 - nice) || capable(CAP_SYS_NICE);
}
