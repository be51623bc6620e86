// Task birth, priorities and class changes, allowed processors and
// migration between run queues, and scheduler start-up.
#include <kavro/bug.h>
#include <kavro/mm.h>
#include <kavro/errno.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <x86/io.h>
#include <x86/tlbflush.h>
#include <kavro/wait_bit.h>
#include "sched.h"
#include "topology.h"

// Weights.

void set_load_weight(struct task_struct *p, bool update_load)
{
	int prio = p->static_prio - MAX_RT_PRIO;
	struct load_weight lw;

	if (task_has_idle_policy(p)) {
		lw.weight = WEIGHT_IDLEPRIO;
		lw.inv_weight = WMULT_IDLEPRIO;
	} else {
		lw.weight = sched_prio_to_weight[prio];
		lw.inv_weight = sched_prio_to_wmult[prio];
	}
	if (update_load && p->sched_class->reweight_task)
		p->sched_class->reweight_task(task_rq(p), p, &lw);
	else
		p->se.load = lw;
}

// Allowed processors and migration.

bool is_cpu_allowed(struct task_struct *p, int cpu)
{
	if (!cpumask_test_cpu(cpu, p->cpus_ptr))
		return false;
	if (p->migration_disabled)
		return cpu_online(cpu);
	if (!(p->flags & PF_KTHREAD))
		return cpu_online(cpu);
	if (kthread_is_per_cpu(p))
		return cpu_online(cpu);
	return cpu_online(cpu) && !cpumask_test_cpu(cpu, cpu_dying_mask);
}

void set_task_cpu(struct task_struct *p, unsigned int new_cpu)
{
	if (task_cpu(p) != new_cpu) {
		if (p->sched_class->migrate_task_rq)
			p->sched_class->migrate_task_rq(p, new_cpu);
		p->se.nr_migrations++;
		p->sched_migrated = 1;
	}
	WRITE_ONCE(p->cpu, new_cpu);
	p->wake_cpu = new_cpu;
}

void set_cpus_allowed_common(struct task_struct *p, struct affinity_context *ctx)
{
	if (ctx->flags & (SCA_MIGRATE_ENABLE | SCA_MIGRATE_DISABLE)) {
		p->cpus_ptr = ctx->new_mask;
		return;
	}
	cpumask_copy(&p->cpus_mask, ctx->new_mask);
	p->nr_cpus_allowed = cpumask_weight(ctx->new_mask);
	// Install the requested user mask; the caller frees the old one.
	if (ctx->flags & SCA_USER) {
		cpumask_t *old = p->user_cpus_ptr;
		p->user_cpus_ptr = ctx->user_mask;
		ctx->user_mask = old;
	}
}

void __do_set_cpus_allowed(struct task_struct *p, struct affinity_context *ctx)
{
	struct rq *rq = task_rq(p);
	bool queued = task_on_rq_queued(p), running = task_current(rq, p);

	if (queued)
		dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
	if (running)
		p->sched_class->put_prev_task(rq, p, nullptr);
	p->sched_class->set_cpus_allowed(p, ctx);
	if (queued)
		enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
	if (running)
		p->sched_class->set_next_task(rq, p, false);
}

namespace {
// The one-processor masks a task is narrowed to while it may not migrate.
constexpr struct cpumask single_cpu_masks[NR_CPUS] = {{{1ul << 0}}, {{1ul << 1}}, {{1ul << 2}}, {{1ul << 3}}};
static_assert(NR_CPUS == 4, "one single-processor mask per processor");
} // namespace

const struct cpumask *sched_single_cpu_mask(int cpu) { return &single_cpu_masks[cpu]; }

// Called by the switch routine for the task leaving the processor, with the
// queue locked and the queue's running task already changed: a task with
// migration disabled that still uses its own mask is narrowed to this
// processor, so that wake-up and balancing place it only here until its
// migrate_enable. An affinity change meanwhile only changes cpus_mask;
// migrate_enable puts that mask back in force.
void migrate_disable_switch(struct rq *rq, struct task_struct *p)
{
	if (likely(!p->migration_disabled))
		return;
	if (p->cpus_ptr != &p->cpus_mask)
		return;
	struct affinity_context ac = {&single_cpu_masks[cpu_of(rq)], nullptr, SCA_MIGRATE_DISABLE};
	__do_set_cpus_allowed(p, &ac);
}

namespace {
// A user mask is allocated large enough to carry its own grace-period
// record, so that it can be freed after readers without allocating.
union cpumask_rcuhead {
	cpumask_t cpumask;
	struct rcu_callback rcu;
};

void free_user_mask_rcu(struct rcu_callback *rcu) { kfree(container_of(rcu, union cpumask_rcuhead, rcu)); }
} // namespace

cpumask_t *alloc_user_cpus_ptr(int node)
{
	return static_cast<cpumask_t *>(kzalloc(sizeof(union cpumask_rcuhead), GFP_KERNEL));
}

// Frees a user mask once no reader can still see it.
void free_user_cpus_ptr_rcu(cpumask_t *mask)
{
	if (mask)
		call_rcu(&reinterpret_cast<union cpumask_rcuhead *>(mask)->rcu, free_user_mask_rcu);
}

// Binds a task that is neither running nor queued elsewhere (kernel-thread
// binding, the fallback search); the user's request no longer holds, and
// its mask goes once no reader can still see it.
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask)
{
	struct affinity_context ac = {new_mask, nullptr, SCA_USER};
	__do_set_cpus_allowed(p, &ac);
	free_user_cpus_ptr_rcu(ac.user_mask);
}

// At fork: the child starts with a copy of the parent's user mask, if any.
int dup_user_cpus_ptr(struct task_struct *dst, struct task_struct *src, int node)
{
	dst->user_cpus_ptr = nullptr;
	if (!READ_ONCE(src->user_cpus_ptr))
		return 0;
	cpumask_t *user_mask = alloc_user_cpus_ptr(node);
	if (!user_mask)
		return -ENOMEM;
	// The parent's mask may go meanwhile: copy it under its lock.
	unsigned long flags = _raw_spin_lock_irqsave(&src->pi_lock);
	if (src->user_cpus_ptr) {
		cpumask_copy(user_mask, src->user_cpus_ptr);
		dst->user_cpus_ptr = user_mask;
		user_mask = nullptr;
	}
	_raw_spin_unlock_irqrestore(&src->pi_lock, flags);
	kfree(user_mask);
	return 0;
}

void release_user_cpus_ptr(struct task_struct *p)
{
	kfree(p->user_cpus_ptr);
	p->user_cpus_ptr = nullptr;
}

namespace {
// The usual message rate: ten messages in five seconds.
DEFINE_RATELIMIT_STATE(fallback_ratelimit, 5 * HZ, 10);
} // namespace

int select_fallback_rq(int cpu, struct task_struct *p)
{
	unsigned int dest_cpu;
	for (bool widened = false;; widened = true) {
		for_each_cpu(dest_cpu, p->cpus_ptr)
			if (is_cpu_allowed(p, dest_cpu))
				return dest_cpu;
		// A task narrowed while migration is disabled keeps its narrow
		// effective mask however its own mask is widened: stop rather
		// than search forever.
		if (widened || cpumask_equal(p->cpus_ptr, cpu_possible_mask))
			panic("select_fallback_rq: no allowed processor for %s/%d\n", p->comm, p->pid);
		do_set_cpus_allowed(p, cpu_possible_mask);
		if (p->mm && __ratelimit(&fallback_ratelimit))
			printk_deferred("process %d (%s) no longer affine to cpu%d\n", p->pid, p->comm, cpu);
	}
}

int select_task_rq(struct task_struct *p, int cpu, int *wake_flags)
{
	if (p->nr_cpus_allowed > 1 && !p->migration_disabled) {
		cpu = p->sched_class->select_task_rq(p, cpu, *wake_flags);
		*wake_flags |= WF_RQ_SELECTED;
	} else {
		cpu = cpumask_first(p->cpus_ptr);
	}
	if (unlikely(!is_cpu_allowed(p, cpu)))
		cpu = select_fallback_rq(task_cpu(p), p);
	return cpu;
}

// Moves a queued task that is not running to new_cpu; returns the new
// queue, locked (the old one is released).
struct rq *move_queued_task(struct rq *rq, struct rq_flags *rf, struct task_struct *p, int new_cpu)
{
	deactivate_task(rq, p, DEQUEUE_NOCLOCK);
	set_task_cpu(p, new_cpu);
	raw_spin_rq_unlock(rq);
	rq = cpu_rq(new_cpu);
	raw_spin_rq_lock(rq);
	update_rq_clock(rq);
	activate_task(rq, p, 0);
	wakeup_preempt(rq, p, 0);
	return rq;
}

// Class changes.

const struct scheduling_class *__setscheduler_class(int policy, int prio)
{
	if (prio < 0)
		return &dl_sched_class;
	if (prio < MAX_RT_PRIO)
		return &rt_sched_class;
	return &fair_sched_class;
}

void check_class_changing(struct rq *rq, struct task_struct *p, const struct scheduling_class *prev_class)
{
	if (prev_class != p->sched_class && p->sched_class->switching_to)
		p->sched_class->switching_to(rq, p);
}

void check_class_changed(struct rq *rq, struct task_struct *p, const struct scheduling_class *prev_class,
			 int oldprio)
{
	if (prev_class != p->sched_class) {
		if (prev_class->switched_from)
			prev_class->switched_from(rq, p);
		p->sched_class->switched_to(rq, p);
	} else if (oldprio != p->prio || p->prio < 0) {
		p->sched_class->prio_changed(rq, p, oldprio);
	}
}

namespace {
int __normal_prio(int policy, int rt_prio, int nice)
{
	if (policy == static_cast<int>(SCHED_DEADLINE))
		return MAX_DL_PRIO - 1;
	if (policy == static_cast<int>(SCHED_FIFO) || policy == static_cast<int>(SCHED_RR))
		return MAX_RT_PRIO - 1 - rt_prio;
	return NICE_TO_PRIO(nice);
}

int normal_prio(struct task_struct *p)
{
	return __normal_prio(p->policy, p->rt_priority, PRIO_TO_NICE(p->static_prio));
}
} // namespace

int task_nice(const struct task_struct *p) { return PRIO_TO_NICE(p->static_prio); }
int task_prio(const struct task_struct *p) { return p->prio - MAX_RT_PRIO; }

void set_user_nice(struct task_struct *p, long nice)
{
	if (task_nice(p) == nice || nice < -20 || nice > 19)
		return;
	struct rq_flags rf;
	struct rq *rq = task_rq_lock(p, &rf);
	update_rq_clock(rq);
	if (!fair_policy(p->policy)) {
		p->static_prio = NICE_TO_PRIO(nice);
		goto out;
	}
	{
		bool queued = task_on_rq_queued(p), running = task_current(rq, p);
		if (queued)
			dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
		if (running)
			p->sched_class->put_prev_task(rq, p, nullptr);
		p->static_prio = NICE_TO_PRIO(nice);
		set_load_weight(p, true);
		int old_prio = p->prio;
		p->normal_prio = normal_prio(p);
		if (p->prio >= MAX_RT_PRIO)
			p->prio = p->normal_prio;
		if (queued)
			enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
		if (running)
			p->sched_class->set_next_task(rq, p, false);
		p->sched_class->prio_changed(rq, p, old_prio);
	}
out:
	task_rq_unlock(rq, p, &rf);
}

// Changes a task among the fair policies (normal, batch, idle) with the
// given nice value, without permission checks. 0 or a negative error.
int sched_setscheduler_fair(struct task_struct *p, unsigned int policy, int nice)
{
	if (!fair_policy(policy))
		return -EINVAL;
	struct sched_attr attr = {};
	attr.sched_policy = policy;
	attr.sched_nice = nice;
	return sched_setattr_nocheck(p, &attr);
}

// Task birth.

int sched_fork(unsigned long clone_flags, struct task_struct *p)
{
	p->on_rq = 0;
	p->se.on_rq = 0;
	p->se.rel_deadline = 0;
	p->se.sched_delayed = 0;
	p->se.exec_start = 0;
	p->se.sum_exec_runtime = 0;
	p->se.prev_sum_exec_runtime = 0;
	p->utime = p->stime = p->gtime = 0;
	p->prev_cputime = {};
	p->se.nr_migrations = 0;
	p->se.vruntime = 0;
	p->se.vlag = 0;
	INIT_LIST_HEAD(&p->se.group_node);
	memset(&p->dl, 0, sizeof(p->dl));
	init_dl_entity(&p->dl);
	INIT_LIST_HEAD(&p->rt.run_list);
	p->rt.timeout = 0;
	p->rt.time_slice = sched_rr_timeslice;
	p->rt.on_rq = p->rt.on_list = 0;
	plist_entry_init(&p->pushable_tasks, MAX_PRIO);
	p->migration_pending = nullptr;
	INIT_LIST_HEAD(&p->preempt_notifiers);
	INIT_LIST_HEAD(&p->pi_state_list);
	init_llist_node(&p->wake_entry);
	p->__state = TASK_NEW;
	p->prio = current->normal_prio;

	if (unlikely(p->sched_reset_on_fork)) {
		if (p->policy == SCHED_FIFO || p->policy == SCHED_RR || p->policy == SCHED_DEADLINE) {
			p->policy = SCHED_NORMAL;
			p->static_prio = NICE_TO_PRIO(0);
			p->rt_priority = 0;
		} else if (PRIO_TO_NICE(p->static_prio) < 0) {
			p->static_prio = NICE_TO_PRIO(0);
		}
		p->prio = p->normal_prio = p->static_prio;
		set_load_weight(p, false);
		p->se.custom_slice = 0;
		p->se.slice = sysctl_sched_base_slice;
		p->sched_reset_on_fork = 0;
	}
	if (p->prio < 0)
		return -EAGAIN;
	p->sched_class = p->prio < MAX_RT_PRIO ? &rt_sched_class : &fair_sched_class;
	init_entity_runnable_average(&p->se);
	memset(&p->sched_info, 0, sizeof(p->sched_info));
	p->on_cpu = 0;
	return 0;
}

int sched_cgroup_fork(struct task_struct *p, void *kargs)
{
	unsigned long flags = _raw_spin_lock_irqsave(&p->pi_lock);
	p->cpu = smp_processor_id();
	p->wake_cpu = p->cpu;
	if (p->sched_class->task_fork)
		p->sched_class->task_fork(p);
	_raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	return 0;
}

void wake_up_new_task(struct task_struct *p)
{
	struct rq_flags rf;
	int wake_flags = WF_FORK;

	rf.flags = _raw_spin_lock_irqsave(&p->pi_lock);
	WRITE_ONCE(p->__state, TASK_RUNNING);
	p->recent_used_cpu = task_cpu(p);
	int cpu = select_task_rq(p, task_cpu(p), &wake_flags);
	p->cpu = cpu;
	p->wake_cpu = cpu;
	struct rq *rq = __task_rq_lock(p, &rf);
	update_rq_clock(rq);
	post_init_entity_util_avg(p);
	int flags = ENQUEUE_NOCLOCK | ENQUEUE_INITIAL;
	if (task_on_rq_migrating(p))
		flags |= ENQUEUE_MIGRATED;
	enqueue_task(rq, p, flags);
	WRITE_ONCE(p->on_rq, TASK_ON_RQ_QUEUED);
	wakeup_preempt(rq, p, wake_flags);
	if (p->sched_class->task_woken)
		p->sched_class->task_woken(rq, p);
	raw_spin_rq_unlock(rq);
	_raw_spin_unlock_irqrestore(&p->pi_lock, rf.flags);
}

// Yielding.

void do_sched_yield(void)
{
	struct rq_flags rf;
	struct rq *rq = this_rq();
	rq_lock_irqsave(rq, &rf);
	current->sched_class->yield_task(rq);
	raw_spin_rq_unlock(rq);
	arch_local_irq_enable();
	schedule();
}

void yield(void)
{
	__set_current_state(TASK_RUNNING);
	do_sched_yield();
}

// Start-up.

void sched_init_rq(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	memset(rq, 0, sizeof(*rq));
	spin_lock_init(&rq->__lock);
	init_cfs_rq(&rq->cfs);
	init_rt_rq(&rq->rt);
	init_dl_rq(&rq->dl);
	rq->cpu = cpu;
	rq->cpu_capacity = SCHED_CAPACITY_SCALE;
	rq->max_idle_balance_cost = 500000;
	rq->avg_idle = 2 * rq->max_idle_balance_cost;
	rq->next_balance = jiffies;
	rq->calc_load_update = jiffies + 5 * HZ + 1;
	INIT_LIST_HEAD(&rq->cfs_tasks);
	atomic_set(&rq->nr_iowait, 0);
}

// The first task of a processor: the task that runs start-up (or brings a
// secondary processor up) becomes its idle task, as a fair task at nice 0.
void sched_init_task(struct task_struct *p)
{
	p->static_prio = p->normal_prio = p->prio = DEFAULT_PRIO;
	p->policy = SCHED_NORMAL;
	p->sched_class = &fair_sched_class;
	set_load_weight(p, false);
	p->se.slice = sysctl_sched_base_slice;
	INIT_LIST_HEAD(&p->se.group_node);
	INIT_LIST_HEAD(&p->rt.run_list);
	p->rt.time_slice = sched_rr_timeslice;
	plist_entry_init(&p->pushable_tasks, MAX_PRIO);
	INIT_LIST_HEAD(&p->preempt_notifiers);
	init_llist_node(&p->wake_entry);
	atomic_set(&p->usage, 1);
}

void sched_init(void)
{
	// The class table must be in priority order.
	BUG_ON(!(sched_class_above(&stop_sched_class, &dl_sched_class) &&
		 sched_class_above(&dl_sched_class, &rt_sched_class) &&
		 sched_class_above(&rt_sched_class, &fair_sched_class) &&
		 sched_class_above(&fair_sched_class, &idle_sched_class)));

	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		sched_init_rq(cpu);
	sched_init_domains_boot(smp_processor_id());
	calc_load_init(jiffies + 5 * HZ + 1);
	wait_bit_init();
	update_sysctl();

	struct task_struct *boot = sched_boot_task();
	sched_init_task(boot);
	mmgrab(&init_mm);
	boot->active_mm = &init_mm;
	enter_lazy_tlb(&init_mm, boot);
	init_idle(boot, smp_processor_id());
	sched_set_current(smp_processor_id(), boot);
	sched_clock_init();
	scheduler_running = 1;
}

int scheduler_running;
