// Changing a task's allowed processors while it may be running: a running
// task can only be taken off its processor by that processor's stop task,
// so the change queues a stop work there and waits until the move is done.
// Every requester of the same move shares one pending record.
#include <kavro/bug.h>
#include <kavro/completion.h>
#include <kavro/errno.h>
#include <kavro/kthread.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/slab.h>
#include <kavro/wait_bit.h>
#include <x86/io.h>
#include "sched.h"
#include "topology.h"

struct set_affinity_pending {
	atomic_t refs;
	unsigned int stop_pending;
	struct completion done;
	struct cpu_stop_work stop_work;
	struct migration_arg arg;
};

namespace {
inline struct set_affinity_pending *pending_of(struct task_struct *p)
{
	return static_cast<struct set_affinity_pending *>(p->migration_pending);
}
} // namespace

// Stop work on the task's (previous) processor that carries out a pending
// move, or with no record a one-off move (exec placement).
int migration_cpu_stop(void *data)
{
	auto *arg = static_cast<struct migration_arg *>(data);
	struct set_affinity_pending *pending = arg->pending;
	struct task_struct *p = arg->task;
	struct rq *rq = this_rq();
	bool complete = false;
	struct rq_flags rf;

	// Queued wake-ups of p are processed first, so that p is where it
	// seems to be.
	unsigned long irqflags = arch_local_irq_save();
	flush_smp_call_function_queue();
	_raw_spin_lock(&p->pi_lock);
	raw_spin_rq_lock(rq);
	rf.flags = irqflags;
	update_rq_clock(rq);

	if (pending && pending_of(p) != pending) {
		// Somebody detached the record while this work was queued and
		// left its completion to us.
		complete = true;
	} else if (task_rq(p) == rq) {
		if (p->migration_disabled)
			goto out; // its migrate_enable moves it
		if (pending) {
			p->migration_pending = nullptr;
			complete = true;
			if (cpumask_test_cpu(task_cpu(p), &p->cpus_mask))
				goto out;
		}
		if (task_on_rq_queued(p))
			rq = move_queued_task(rq, &rf, p, arg->dest_cpu);
		else
			p->wake_cpu = arg->dest_cpu;
	} else if (pending) {
		// p moved meanwhile (a wake-up elsewhere): done if it landed
		// inside its mask, else chase it.
		if (cpumask_test_cpu(task_cpu(p), p->cpus_ptr)) {
			p->migration_pending = nullptr;
			complete = true;
			goto out;
		}
		int cpu = task_cpu(p);
		raw_spin_rq_unlock(rq);
		_raw_spin_unlock_irqrestore(&p->pi_lock, rf.flags);
		stop_one_cpu_nowait(cpu, migration_cpu_stop, &pending->arg, &pending->stop_work);
		return 0;
	}
out:
	if (pending)
		pending->stop_pending = 0;
	raw_spin_rq_unlock(rq);
	_raw_spin_unlock_irqrestore(&p->pi_lock, rf.flags);
	if (complete)
		complete_all(&pending->done);
	return 0;
}

// Stop work that pushes the running task of this processor to a queue of
// lower priority, or marks it to be pushed at its migrate_enable.
int push_cpu_stop(void *arg)
{
	auto *p = static_cast<struct task_struct *>(arg);
	struct rq *rq = this_rq(), *lowest_rq = nullptr;

	unsigned long flags = _raw_spin_lock_irqsave(&p->pi_lock);
	raw_spin_rq_lock(rq);
	if (task_rq(p) != rq)
		goto out_unlock;
	if (p->migration_disabled) {
		p->migration_flags |= MDF_PUSH;
		goto out_unlock;
	}
	p->migration_flags &= ~MDF_PUSH;
	if (p->sched_class->find_lock_rq)
		lowest_rq = p->sched_class->find_lock_rq(p, rq);
	if (!lowest_rq)
		goto out_unlock;
	if (task_rq(p) == rq) {
		deactivate_task(rq, p, 0);
		set_task_cpu(p, lowest_rq->cpu);
		activate_task(lowest_rq, p, 0);
		resched_curr(lowest_rq);
	}
	raw_spin_rq_unlock(lowest_rq);
out_unlock:
	rq->push_busy = 0;
	raw_spin_rq_unlock(rq);
	_raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	put_task_struct(p);
	return 0;
}

namespace {
// Moves p after its mask changed, if it has to; releases both locks.
int affine_move_task(struct rq *rq, struct task_struct *p, struct rq_flags *rf, int dest_cpu, unsigned int flags)
{
	struct set_affinity_pending my_pending = {}, *pending = nullptr;
	bool complete = false;

	if (cpumask_test_cpu(task_cpu(p), &p->cpus_mask)) {
		struct task_struct *push_task = nullptr;
		if ((flags & SCA_MIGRATE_ENABLE) && (p->migration_flags & MDF_PUSH) && !rq->push_busy) {
			rq->push_busy = 1;
			push_task = p;
			get_task_struct(p);
		}
		pending = pending_of(p);
		if (pending && !pending->stop_pending) {
			p->migration_pending = nullptr;
			complete = true;
		}
		int cpu = cpu_of(rq);
		task_rq_unlock(rq, p, rf);
		if (push_task)
			stop_one_cpu_nowait(cpu, push_cpu_stop, p, &rq->push_work);
		if (complete)
			complete_all(&pending->done);
		return 0;
	}

	if (!(flags & SCA_MIGRATE_ENABLE)) {
		if (!p->migration_pending) {
			atomic_set(&my_pending.refs, 1);
			init_completion(&my_pending.done);
			my_pending.arg = {p, dest_cpu, &my_pending};
			p->migration_pending = &my_pending;
		} else {
			pending = pending_of(p);
			atomic_inc(&pending->refs);
			pending->arg.dest_cpu = dest_cpu;
		}
	}
	pending = pending_of(p);
	if (WARN_ON_ONCE(!pending)) {
		task_rq_unlock(rq, p, rf);
		return -EINVAL;
	}

	if (task_on_cpu(rq, p) || READ_ONCE(p->__state) == TASK_WAKING) {
		// Only p's processor can take it off: its stop task does.
		bool stop_pending = pending->stop_pending;
		if (!stop_pending)
			pending->stop_pending = 1;
		if (flags & SCA_MIGRATE_ENABLE)
			p->migration_flags &= ~MDF_PUSH;
		int cpu = cpu_of(rq);
		task_rq_unlock(rq, p, rf);
		if (!stop_pending)
			stop_one_cpu_nowait(cpu, migration_cpu_stop, &pending->arg, &pending->stop_work);
		if (flags & SCA_MIGRATE_ENABLE)
			return 0;
	} else {
		// A migrate-disabled task is moved by its own migrate_enable; a
		// sleeping one lands inside its new mask when it wakes.
		if (!p->migration_disabled) {
			if (task_on_rq_queued(p))
				rq = move_queued_task(rq, rf, p, dest_cpu);
			if (!pending->stop_pending) {
				p->migration_pending = nullptr;
				complete = true;
			}
		}
		task_rq_unlock(rq, p, rf);
		if (complete)
			complete_all(&pending->done);
	}

	wait_for_completion(&pending->done);
	if (atomic_dec_and_test(&pending->refs))
		wake_up_var(&pending->refs);
	// Our record may be shared: it must outlive every sharer.
	wait_var_event(&my_pending.refs, !atomic_read(&my_pending.refs));
	WARN_ON_ONCE(my_pending.stop_pending);
	return 0;
}
} // namespace

int __set_cpus_allowed_ptr_locked(struct task_struct *p, struct affinity_context *ctx, struct rq *rq,
				  struct rq_flags *rf)
{
	const struct cpumask *cpu_valid_mask = cpu_active_mask_ptr();
	bool kthread = p->flags & PF_KTHREAD;
	unsigned int dest_cpu;
	int ret = 0;

	update_rq_clock(rq);
	if (kthread || p->migration_disabled)
		cpu_valid_mask = cpu_online_mask;
	if (!kthread && !cpumask_subset(ctx->new_mask, cpu_possible_mask)) {
		ret = -EINVAL;
		goto out;
	}
	if ((ctx->flags & SCA_CHECK) && (p->flags & PF_NO_SETAFFINITY)) {
		ret = -EINVAL;
		goto out;
	}
	if (!(ctx->flags & SCA_MIGRATE_ENABLE)) {
		if (cpumask_equal(&p->cpus_mask, ctx->new_mask)) {
			if (ctx->flags & SCA_USER) {
				cpumask_t *old = p->user_cpus_ptr;
				p->user_cpus_ptr = ctx->user_mask;
				ctx->user_mask = old;
			}
			goto out;
		}
		if (WARN_ON_ONCE(p == current && p->migration_disabled &&
				 !cpumask_test_cpu(task_cpu(p), ctx->new_mask))) {
			ret = -EBUSY;
			goto out;
		}
	}
	dest_cpu = cpumask_any_and_distribute(cpu_valid_mask, ctx->new_mask);
	if (dest_cpu >= nr_cpu_ids) {
		ret = -EINVAL;
		goto out;
	}
	__do_set_cpus_allowed(p, ctx);
	return affine_move_task(rq, p, rf, dest_cpu, ctx->flags);
out:
	task_rq_unlock(rq, p, rf);
	return ret;
}

int __set_cpus_allowed_ptr(struct task_struct *p, struct affinity_context *ctx)
{
	struct rq_flags rf;
	struct rq *rq = task_rq_lock(p, &rf);
	return __set_cpus_allowed_ptr_locked(p, ctx, rq, &rf);
}

int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask)
{
	struct affinity_context ac = {new_mask, nullptr, 0};
	return __set_cpus_allowed_ptr(p, &ac);
}

namespace {
// The processors able to run p: on this processor family every one.
inline const struct cpumask *task_cpu_possible_mask(const struct task_struct *p) { return cpu_possible_mask; }

DEFINE_RATELIMIT_STATE(override_ratelimit, 5 * HZ, 10);
} // namespace

void force_compatible_cpus_allowed_ptr(struct task_struct *p)
{
	const struct cpumask *override_mask = task_cpu_possible_mask(p);
	cpumask_t *user_mask = nullptr;
	cpumask_t new_mask;

	// The user's request is kept so that relaxing can give it back.
	if (!READ_ONCE(p->user_cpus_ptr))
		user_mask = alloc_user_cpus_ptr(NUMA_NO_NODE);

	struct rq_flags rf;
	struct rq *rq = task_rq_lock(p, &rf);
	if (cpumask_and(&new_mask, &p->cpus_mask, override_mask)) {
		if (!p->user_cpus_ptr && user_mask) {
			cpumask_copy(user_mask, &p->cpus_mask);
			p->user_cpus_ptr = user_mask;
			user_mask = nullptr;
		}
		struct affinity_context ac = {&new_mask, nullptr, 0};
		int ret = __set_cpus_allowed_ptr_locked(p, &ac, rq, &rf);
		kfree(user_mask);
		if (!ret)
			return;
	} else {
		task_rq_unlock(rq, p, &rf);
		kfree(user_mask);
	}

	// Nothing the task asked for can run it: it runs where it can.
	if (__ratelimit(&override_ratelimit))
		printk_deferred("Overriding affinity for process %d (%s) to CPUs %*pbl\n", p->pid, p->comm,
				nr_cpu_ids, cpumask_bits(override_mask));
	WARN_ON(set_cpus_allowed_ptr(p, override_mask));
}

void relax_compatible_cpus_allowed_ptr(struct task_struct *p)
{
	struct rq_flags rf;
	struct rq *rq = task_rq_lock(p, &rf);

	if (!p->user_cpus_ptr) {
		task_rq_unlock(rq, p, &rf);
		return;
	}
	// The request goes back in force and stops being a separate record.
	struct affinity_context ac = {p->user_cpus_ptr, nullptr, SCA_USER};
	WARN_ON_ONCE(__set_cpus_allowed_ptr_locked(p, &ac, rq, &rf));
	free_user_cpus_ptr_rcu(ac.user_mask);
}

void migrate_disable(void)
{
	struct task_struct *p = current;
	if (p->migration_disabled) {
		p->migration_disabled++;
		return;
	}
	this_rq()->nr_pinned++;
	p->migration_disabled = 1;
}

void migrate_enable(void)
{
	struct task_struct *p = current;
	if (p->migration_disabled > 1) {
		p->migration_disabled--;
		return;
	}
	if (WARN_ON_ONCE(!p->migration_disabled))
		return;
	// Restore the task's own mask (narrowed to this processor when the
	// task was last switched out) and carry out a move that waited for
	// us; this may move the task away (once it next gives up the
	// processor, its stop task runs). A move requested before the task
	// was switched out leaves the mask as it was: a pending move is the
	// sign then.
	if (p->cpus_ptr != &p->cpus_mask || READ_ONCE(p->migration_pending)) {
		struct affinity_context ac = {&p->cpus_mask, nullptr, SCA_MIGRATE_ENABLE};
		__set_cpus_allowed_ptr(p, &ac);
	}
	barrier();
	p->migration_disabled = 0;
	this_rq()->nr_pinned--;
}
