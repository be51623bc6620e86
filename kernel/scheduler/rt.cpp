// The real-time class: SCHED_FIFO and SCHED_RR tasks run strictly by
// priority, first come first served among equals, SCHED_RR ones taking
// turns every slice. Nothing is throttled: the fair server keeps fair tasks
// from starving. Waiting tasks move between processors by push and pull.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/mutex.h>
#include <kavro/sched_signal.h>
#include <kavro/sysctl.h>
#include "sched.h"
#include "topology.h"

// The round-robin slice in ticks, and the setting it comes from in
// milliseconds.
int sched_rr_timeslice = RR_TIMESLICE;
int sysctl_sched_rr_timeslice = RR_TIMESLICE * 1000 / HZ;

namespace {
constexpr int RT_MAX_TRIES = 3;
constexpr int NO_PRIO = MAX_RT_PRIO - 1;

struct balance_callback rt_push_head[NR_CPUS];
struct balance_callback rt_pull_head[NR_CPUS];
cpumask_t local_cpu_mask[NR_CPUS];

inline struct task_struct *rt_task_of(struct sched_rt_entity *rt_se) { return container_of(rt_se, struct task_struct, rt); }
inline struct rq *rq_of_rt_rq(struct rt_rq *rt_rq) { return container_of(rt_rq, struct rq, rt); }
inline bool is_rt_task(const struct task_struct *p) { return p->prio < MAX_RT_PRIO; }

// The first set bit of the priority bitmap; MAX_RT_PRIO when none below it.
int first_prio(const struct rt_prio_array *array)
{
	for (int i = 0; i < 4; i++)
		if (array->bitmap[i])
			return i * 32 + __builtin_ctz(array->bitmap[i]);
	return MAX_RT_PRIO;
}
inline void set_prio_bit(struct rt_prio_array *array, int prio) { array->bitmap[prio / 32] |= 1u << (prio % 32); }
inline void clear_prio_bit(struct rt_prio_array *array, int prio) { array->bitmap[prio / 32] &= ~(1u << (prio % 32)); }

// Restore without move keeps an entity where it is in its list.
inline bool move_entity(int flags) { return (flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE; }

void publish_prio(struct rq *rq, int prio)
{
	if (rq->online)
		cpupri_set(&rq->rd->cpupri, cpu_of(rq), prio);
}

void queue_rt_callback(struct rq *rq, struct balance_callback *heads, void (*func)(struct rq *rq))
{
	if (rq->balance_callback == &balance_push_callback)
		return;
	queue_balance_callback(rq, &heads[cpu_of(rq)], func);
}

void push_rt_tasks(struct rq *rq);
void pull_rt_task(struct rq *rq);
inline bool has_pushable_tasks(struct rq *rq) { return !plist_list_empty(&rq->rt.pushable_tasks); }
inline void rt_queue_push_tasks(struct rq *rq)
{
	if (has_pushable_tasks(rq))
		queue_rt_callback(rq, rt_push_head, push_rt_tasks);
}
inline void rt_queue_pull_task(struct rq *rq) { queue_rt_callback(rq, rt_pull_head, pull_rt_task); }

// The pushable list and the overload mark of the root domain.

void rt_set_overload(struct rq *rq)
{
	if (!rq->online)
		return;
	cpumask_set_cpu(cpu_of(rq), &rq->rd->rto_mask);
	smp_wmb();
	atomic_inc(&rq->rd->rto_count);
}

void rt_clear_overload(struct rq *rq)
{
	if (!rq->online)
		return;
	atomic_dec(&rq->rd->rto_count);
	cpumask_clear_cpu(cpu_of(rq), &rq->rd->rto_mask);
}

void enqueue_pushable_task(struct rq *rq, struct task_struct *p)
{
	if (!plist_entry_empty(&p->pushable_tasks))
		plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
	plist_entry_init(&p->pushable_tasks, p->prio);
	plist_add(&p->pushable_tasks, &rq->rt.pushable_tasks);
	if (p->prio < rq->rt.highest_prio.next)
		rq->rt.highest_prio.next = p->prio;
	if (!rq->rt.overloaded) {
		rt_set_overload(rq);
		rq->rt.overloaded = true;
	}
}

void dequeue_pushable_task(struct rq *rq, struct task_struct *p)
{
	if (!plist_entry_empty(&p->pushable_tasks))
		plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
	plist_entry_init(&p->pushable_tasks, p->prio);
	if (has_pushable_tasks(rq)) {
		struct task_struct *first = container_of(plist_first(&rq->rt.pushable_tasks), struct task_struct, pushable_tasks);
		rq->rt.highest_prio.next = first->prio;
	} else {
		rq->rt.highest_prio.next = NO_PRIO;
		if (rq->rt.overloaded) {
			rt_clear_overload(rq);
			rq->rt.overloaded = false;
		}
	}
}

// Entities in their priority lists.

void inc_rt_tasks(struct rt_rq *rt_rq, struct task_struct *p)
{
	int prio = p->prio;
	rt_rq->rt_nr_running++;
	if (p->policy == SCHED_RR)
		rt_rq->rr_nr_running++;
	if (prio < rt_rq->highest_prio.curr) {
		WRITE_ONCE(rt_rq->highest_prio.curr, prio);
		publish_prio(rq_of_rt_rq(rt_rq), prio);
	}
}

void dec_rt_tasks(struct rt_rq *rt_rq, struct task_struct *p)
{
	int prio = p->prio;
	WARN_ON(!rt_rq->rt_nr_running);
	rt_rq->rt_nr_running--;
	if (p->policy == SCHED_RR)
		rt_rq->rr_nr_running--;
	int prev = rt_rq->highest_prio.curr;
	int next = NO_PRIO;
	if (rt_rq->rt_nr_running) {
		WARN_ON(prio < prev);
		next = prio == prev ? first_prio(&rt_rq->active) : prev;
	}
	if (next != prev) {
		WRITE_ONCE(rt_rq->highest_prio.curr, next);
		publish_prio(rq_of_rt_rq(rt_rq), next);
	}
}

void __enqueue_rt_entity(struct rt_rq *rt_rq, struct sched_rt_entity *rt_se, int flags)
{
	struct task_struct *p = rt_task_of(rt_se);
	if (WARN_ON(p->prio >= MAX_RT_PRIO))
		return;
	if (move_entity(flags)) {
		WARN_ON_ONCE(rt_se->on_list);
		struct list_head *queue = &rt_rq->active.queue[p->prio];
		if (flags & ENQUEUE_HEAD)
			list_add(&rt_se->run_list, queue);
		else
			list_add_tail(&rt_se->run_list, queue);
		set_prio_bit(&rt_rq->active, p->prio);
		rt_se->on_list = 1;
	}
	rt_se->on_rq = 1;
	inc_rt_tasks(rt_rq, p);
}

void __dequeue_rt_entity(struct rt_rq *rt_rq, struct sched_rt_entity *rt_se, int flags)
{
	struct task_struct *p = rt_task_of(rt_se);
	if (WARN_ON(p->prio >= MAX_RT_PRIO))
		return;
	if (move_entity(flags)) {
		WARN_ON_ONCE(!rt_se->on_list);
		list_del_init(&rt_se->run_list);
		if (list_empty(&rt_rq->active.queue[p->prio]))
			clear_prio_bit(&rt_rq->active, p->prio);
		rt_se->on_list = 0;
	}
	rt_se->on_rq = 0;
	dec_rt_tasks(rt_rq, p);
}

// The class's tasks count in the run queue's nr_running as one block.
void dequeue_top_rt_rq(struct rt_rq *rt_rq, unsigned int count)
{
	struct rq *rq = rq_of_rt_rq(rt_rq);
	if (!rt_rq->rt_queued)
		return;
	BUG_ON(!rq->nr_running);
	rq->nr_running -= count;
	rt_rq->rt_queued = 0;
}

void enqueue_top_rt_rq(struct rt_rq *rt_rq)
{
	struct rq *rq = rq_of_rt_rq(rt_rq);
	if (rt_rq->rt_queued || !rt_rq->rt_nr_running)
		return;
	rq->nr_running += rt_rq->rt_nr_running;
	rt_rq->rt_queued = 1;
}

void requeue_task_rt(struct rq *rq, struct task_struct *p, bool head)
{
	struct sched_rt_entity *rt_se = &p->rt;
	if (!rt_se->on_rq || p->prio >= MAX_RT_PRIO)
		return;
	struct list_head *queue = &rq->rt.active.queue[p->prio];
	if (head)
		list_move(&rt_se->run_list, queue);
	else
		list_move_tail(&rt_se->run_list, queue);
}

// Charges RLIMIT_RTTIME: one unit per tick of real-time running; past the
// limit the task's scheduler-clock CPU timer expires at once, so that the
// CPU-timer check of the next tick enforces it.
void watchdog(struct task_struct *p)
{
	const struct rlimit *rl = &p->group->rlimits[RLIMIT_RTTIME];
	unsigned long soft = READ_ONCE(rl->rlim_cur);
	if (soft == RLIM_INFINITY)
		return;
	unsigned long hard = READ_ONCE(rl->rlim_max);
	if (p->rt.watchdog_stamp != jiffies) {
		p->rt.timeout++;
		p->rt.watchdog_stamp = jiffies;
	}
	unsigned long limit = soft < hard ? soft : hard;
	constexpr unsigned long usec_per_tick = 1000000 / HZ;
	unsigned long next = limit / usec_per_tick + (limit % usec_per_tick != 0);
	if (p->rt.timeout > next)
		p->posix_cputimers.bases[CPUCLOCK_SCHED].nextevt = p->se.sum_exec_runtime;
}

// Processor selection, push and pull.

bool task_may_run_on(struct task_struct *p, int cpu) { return cpumask_test_cpu(cpu, p->cpus_ptr); }

int find_lowest_rq(struct task_struct *task)
{
	int this_cpu = smp_processor_id(), cpu = task_cpu(task);
	struct cpumask *lowest_mask = &local_cpu_mask[this_cpu];
	struct root_domain *rd = task_rq(task)->rd;

	if (task->nr_cpus_allowed == 1 || !rd)
		return -1;
	if (!cpupri_find(&rd->cpupri, task, lowest_mask))
		return -1;
	if (cpumask_test_cpu(cpu, lowest_mask))
		return cpu;
	if (!cpumask_test_cpu(this_cpu, lowest_mask))
		this_cpu = -1;

	rcu_read_lock();
	for (struct sched_domain *sd = rcu_dereference(cpu_rq(cpu)->sd); sd; sd = sd->parent) {
		if (!(sd->flags & SD_WAKE_AFFINE))
			continue;
		if (this_cpu != -1 && cpumask_test_cpu(this_cpu, &sd->span)) {
			rcu_read_unlock();
			return this_cpu;
		}
		unsigned int best = cpumask_any_and_distribute(lowest_mask, &sd->span);
		if (best < nr_cpu_ids) {
			rcu_read_unlock();
			return static_cast<int>(best);
		}
	}
	rcu_read_unlock();
	if (this_cpu != -1)
		return this_cpu;
	unsigned int any = cpumask_any_distribute(lowest_mask);
	return any < nr_cpu_ids ? static_cast<int>(any) : -1;
}

struct task_struct *pick_next_pushable_task(struct rq *rq)
{
	if (!has_pushable_tasks(rq))
		return nullptr;
	struct task_struct *p = container_of(plist_first(&rq->rt.pushable_tasks), struct task_struct, pushable_tasks);
	BUG_ON(static_cast<unsigned int>(rq->cpu) != task_cpu(p));
	BUG_ON(task_current(rq, p));
	BUG_ON(p->nr_cpus_allowed <= 1);
	BUG_ON(!task_on_rq_queued(p));
	BUG_ON(!is_rt_task(p));
	return p;
}

// Takes busiest's lock while this_rq's is held: true if this_rq's lock was
// dropped on the way (ascending processor order).
bool double_lock_balance(struct rq *this_rq, struct rq *busiest)
{
	if (raw_spin_rq_trylock(busiest))
		return false;
	if (this_rq->cpu < busiest->cpu) {
		raw_spin_rq_lock(busiest);
		return false;
	}
	raw_spin_rq_unlock(this_rq);
	double_rq_lock(this_rq, busiest);
	return true;
}

} // namespace

struct rq *find_lock_lowest_rq(struct task_struct *task, struct rq *rq)
{
	for (int tries = 0; tries < RT_MAX_TRIES; tries++) {
		int cpu = find_lowest_rq(task);
		if (cpu == -1 || cpu == rq->cpu)
			return nullptr;
		struct rq *lowest = cpu_rq(cpu);
		if (READ_ONCE(lowest->rt.highest_prio.curr) <= task->prio)
			return nullptr;
		if (double_lock_balance(rq, lowest)) {
			if (unlikely(task->migration_disabled || !cpumask_test_cpu(lowest->cpu, &task->cpus_mask) ||
				     task != pick_next_pushable_task(rq))) {
				raw_spin_rq_unlock(lowest);
				return nullptr;
			}
		}
		if (lowest->rt.highest_prio.curr > task->prio)
			return lowest;
		raw_spin_rq_unlock(lowest);
	}
	return nullptr;
}

namespace {
void move_queued(struct rq *from, struct task_struct *p, struct rq *to)
{
	deactivate_task(from, p, 0);
	set_task_cpu(p, cpu_of(to));
	activate_task(to, p, 0);
}

int push_rt_task(struct rq *rq)
{
	if (!rq->rt.overloaded)
		return 0;
	struct task_struct *next = pick_next_pushable_task(rq);
	if (!next)
		return 0;
	for (;;) {
		if (unlikely(next->prio < rq->curr->prio)) {
			resched_curr(rq);
			return 0;
		}
		if (next->migration_disabled)
			return 0;
		if (WARN_ON(next == rq->curr))
			return 0;
		get_task_struct(next);
		struct rq *lowest = find_lock_lowest_rq(next, rq);
		if (!lowest) {
			struct task_struct *t = pick_next_pushable_task(rq);
			put_task_struct(next);
			if (!t || t == next)
				return 0;
			next = t;
			continue;
		}
		move_queued(rq, next, lowest);
		resched_curr(lowest);
		raw_spin_rq_unlock(lowest);
		put_task_struct(next);
		return 1;
	}
}

void push_rt_tasks(struct rq *rq)
{
	while (push_rt_task(rq))
		;
}

// The first pushable task of src that is not on a processor and may run on cpu.
struct task_struct *pick_highest_pushable_task(struct rq *src, int cpu)
{
	struct plist_entry *e;
	list_for_each_entry(e, &src->rt.pushable_tasks.node_link, node_link) {
		struct task_struct *p = container_of(e, struct task_struct, pushable_tasks);
		if (!task_on_cpu(src, p) && task_may_run_on(p, cpu))
			return p;
	}
	return nullptr;
}

void pull_rt_task(struct rq *this_rq)
{
	int this_cpu = this_rq->cpu;
	bool resched = false;
	struct root_domain *rd = this_rq->rd;

	int count = atomic_read(&rd->rto_count);
	if (!count)
		return;
	smp_rmb();
	if (count == 1 && cpumask_test_cpu(this_cpu, &rd->rto_mask))
		return;

	unsigned int cpu;
	for_each_cpu(cpu, &rd->rto_mask) {
		if (static_cast<int>(cpu) == this_cpu)
			continue;
		struct rq *src = cpu_rq(cpu);
		if (READ_ONCE(src->rt.highest_prio.next) >= this_rq->rt.highest_prio.curr)
			continue;
		double_lock_balance(this_rq, src);
		struct task_struct *push_task = nullptr;
		struct task_struct *p = pick_highest_pushable_task(src, this_cpu);
		if (p && p->prio < this_rq->rt.highest_prio.curr) {
			WARN_ON(p == src->curr);
			WARN_ON(!task_on_rq_queued(p));
			if (p->prio >= src->curr->prio) {
				if (p->migration_disabled) {
					struct task_struct *curr = src->curr;
					if (!src->push_busy && curr->nr_cpus_allowed > 1 && !curr->migration_disabled) {
						src->push_busy = 1;
						push_task = curr;
						get_task_struct(push_task);
					}
				} else {
					move_queued(src, p, this_rq);
					resched = true;
				}
			}
		}
		raw_spin_rq_unlock(src);
		if (push_task) {
			raw_spin_rq_unlock(this_rq);
			stop_one_cpu_nowait(src->cpu, push_cpu_stop, push_task, &src->push_work);
			raw_spin_rq_lock(this_rq);
		}
	}
	if (resched)
		resched_curr(this_rq);
}
} // namespace

// Queue set-up.

void init_rt_rq(struct rt_rq *rt_rq)
{
	for (int i = 0; i < MAX_RT_PRIO; i++)
		INIT_LIST_HEAD(&rt_rq->active.queue[i]);
	for (u32 &w : rt_rq->active.bitmap)
		w = 0;
	set_prio_bit(&rt_rq->active, MAX_RT_PRIO);
	rt_rq->rt_nr_running = rt_rq->rr_nr_running = 0;
	rt_rq->highest_prio.curr = rt_rq->highest_prio.next = NO_PRIO;
	rt_rq->overloaded = false;
	plist_list_init(&rt_rq->pushable_tasks);
	rt_rq->rt_queued = 0;
}

int alloc_rt_sched_group(void) { return 1; }

// Class operations.

void update_curr_rt(struct rq *rq)
{
	if (rq->curr->sched_class != &rt_sched_class)
		return;
	update_curr_common(rq);
}

void enqueue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_rt_entity *rt_se = &p->rt;
	struct rt_rq *rt_rq = &rq->rt;

	if (flags & ENQUEUE_WAKEUP)
		rt_se->timeout = 0;
	unsigned int count = rt_rq->rt_nr_running;
	if (rt_se->on_rq)
		__dequeue_rt_entity(rt_rq, rt_se, flags);
	dequeue_top_rt_rq(rt_rq, count);
	__enqueue_rt_entity(rt_rq, rt_se, flags);
	enqueue_top_rt_rq(rt_rq);

	if (!task_current(rq, p) && p->nr_cpus_allowed > 1)
		enqueue_pushable_task(rq, p);
}

bool dequeue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
	struct rt_rq *rt_rq = &rq->rt;

	update_curr_rt(rq);
	unsigned int count = rt_rq->rt_nr_running;
	if (p->rt.on_rq)
		__dequeue_rt_entity(rt_rq, &p->rt, flags);
	dequeue_top_rt_rq(rt_rq, count);
	enqueue_top_rt_rq(rt_rq);
	dequeue_pushable_task(rq, p);
	return true;
}

void yield_task_rt(struct rq *rq) { requeue_task_rt(rq, rq->curr, false); }

void wakeup_preempt_rt(struct rq *rq, struct task_struct *p, int flags)
{
	struct task_struct *curr = rq->curr;

	if (p->prio < curr->prio) {
		resched_curr(rq);
		return;
	}
	if (p->prio != curr->prio || test_tsk_need_resched(curr) || !rq->rd)
		return;
	// Equal priorities: p runs here only if the current task can go elsewhere and p cannot.
	if (curr->nr_cpus_allowed == 1 || !cpupri_find(&rq->rd->cpupri, curr, nullptr))
		return;
	if (p->nr_cpus_allowed != 1 && cpupri_find(&rq->rd->cpupri, p, nullptr))
		return;
	requeue_task_rt(rq, p, true);
	resched_curr(rq);
}

struct task_struct *pick_task_rt(struct rq *rq)
{
	struct rt_rq *rt_rq = &rq->rt;
	if (!rt_rq->rt_queued)
		return nullptr;
	int idx = first_prio(&rt_rq->active);
	BUG_ON(idx >= MAX_RT_PRIO);
	return rt_task_of(list_first_entry(&rt_rq->active.queue[idx], struct sched_rt_entity, run_list));
}

void set_next_task_rt(struct rq *rq, struct task_struct *p, bool first)
{
	p->se.exec_start = rq_clock_task(rq);
	dequeue_pushable_task(rq, p);
	if (!first)
		return;
	if (rq->curr->sched_class != &rt_sched_class)
		update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 0);
	rt_queue_push_tasks(rq);
}

void put_prev_task_rt(struct rq *rq, struct task_struct *p, struct task_struct *next)
{
	update_curr_rt(rq);
	update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 1);
	if (p->rt.on_rq && p->nr_cpus_allowed > 1)
		enqueue_pushable_task(rq, p);
}

void task_tick_rt(struct rq *rq, struct task_struct *p, int queued)
{
	update_curr_rt(rq);
	update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 1);
	watchdog(p);

	if (p->policy != SCHED_RR)
		return;
	// A slice never filled counts as ended.
	if (p->rt.time_slice && --p->rt.time_slice)
		return;
	p->rt.time_slice = sched_rr_timeslice;
	if (p->rt.run_list.prev != p->rt.run_list.next) {
		requeue_task_rt(rq, p, false);
		resched_curr(rq);
	}
}

void prio_changed_rt(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p))
		return;
	if (task_current(rq, p)) {
		if (oldprio < p->prio)
			rt_queue_pull_task(rq);
		if (rq->rt.highest_prio.curr < p->prio)
			resched_curr(rq);
	} else if (p->prio < rq->curr->prio) {
		resched_curr(rq);
	}
}

void switched_from_rt(struct rq *rq, struct task_struct *p)
{
	if (!task_on_rq_queued(p) || rq->rt.rt_nr_running)
		return;
	rt_queue_pull_task(rq);
}

void switched_to_rt(struct rq *rq, struct task_struct *p)
{
	if (task_current(rq, p)) {
		update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 0);
		return;
	}
	if (!task_on_rq_queued(p))
		return;
	if (p->nr_cpus_allowed > 1 && rq->rt.overloaded)
		rt_queue_push_tasks(rq);
	if (p->prio < rq->curr->prio && cpu_online(cpu_of(rq)))
		resched_curr(rq);
}

unsigned int get_rr_interval_rt(struct rq *rq, struct task_struct *task)
{
	return task->policy == SCHED_RR ? static_cast<unsigned int>(sched_rr_timeslice) : 0;
}

int select_task_rq_rt(struct task_struct *p, int cpu, int flags)
{
	if (!(flags & (WF_TTWU | WF_FORK)))
		return cpu;
	struct task_struct *curr = READ_ONCE(cpu_rq(cpu)->curr);
	if (curr && is_rt_task(curr) && (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio)) {
		int target = find_lowest_rq(p);
		if (target != -1 && p->prio < READ_ONCE(cpu_rq(target)->rt.highest_prio.curr))
			return target;
	}
	return cpu;
}

int balance_rt(struct rq *rq, struct task_struct *p, struct rq_flags *rf)
{
	if (!p->rt.on_rq && rq->online && rq->rt.highest_prio.curr > p->prio)
		pull_rt_task(rq);
	return (rq->stop && task_on_rq_queued(rq->stop)) || rq->dl.dl_nr_running || rq->rt.rt_queued;
}

void task_woken_rt(struct rq *rq, struct task_struct *p)
{
	struct task_struct *curr = rq->curr;
	bool need_to_push = !task_on_cpu(rq, p) && !test_tsk_need_resched(curr) && p->nr_cpus_allowed > 1 &&
			    is_rt_task(curr) && (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio);
	if (need_to_push)
		push_rt_tasks(rq);
}

void rq_online_rt(struct rq *rq)
{
	if (rq->rt.overloaded)
		rt_set_overload(rq);
	cpupri_set(&rq->rd->cpupri, rq->cpu, rq->rt.highest_prio.curr);
}

void rq_offline_rt(struct rq *rq)
{
	if (rq->rt.overloaded)
		rt_clear_overload(rq);
	cpupri_set(&rq->rd->cpupri, rq->cpu, CPUPRI_INVALID);
}

// The round-robin slice setting.

namespace {
DEFINE_MUTEX(rr_timeslice_mutex);
} // namespace

int sched_rr_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	mutex_lock(&rr_timeslice_mutex);
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (!ret && write) {
		if (sysctl_sched_rr_timeslice <= 0) {
			sched_rr_timeslice = RR_TIMESLICE;
			sysctl_sched_rr_timeslice = RR_TIMESLICE * 1000 / HZ;
		} else {
			sched_rr_timeslice = static_cast<int>(msecs_to_jiffies(static_cast<unsigned int>(sysctl_sched_rr_timeslice)));
		}
	}
	mutex_unlock(&rr_timeslice_mutex);
	return ret;
}

namespace {
const struct ctl_table sched_rt_sysctls[] = {
	{"sched_rr_timeslice_ms", &sysctl_sched_rr_timeslice, sizeof(int), 0644, sched_rr_handler, nullptr, nullptr,
	 nullptr},
};

int __init sched_rt_sysctl_init()
{
	__register_sysctl_init("kernel", sched_rt_sysctls, "sched_rt_sysctls", ARRAY_SIZE(sched_rt_sysctls));
	return 0;
}
} // namespace
late_initcall(sched_rt_sysctl_init);
