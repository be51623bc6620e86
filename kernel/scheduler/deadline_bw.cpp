// Deadline bandwidth: the per-root-domain account of admitted reservations,
// the checks on requested parameters, admission, and the system-wide
// settings that bound them.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/mutex.h>
#include <kavro/sched_signal.h>
#include <kavro/sysctl.h>
#include <kavro/task_struct.h>
#include "sched.h"
#include "topology.h"

// The real-time period and runtime (µs); their ratio is the fraction of each
// processor deadline reservations may take. A runtime of -1 turns the
// control off.
unsigned int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;
// The allowed range of deadline periods (µs).
unsigned int sysctl_sched_dl_period_max = 1u << 22;
unsigned int sysctl_sched_dl_period_min = 100;

namespace {
u64 dl_generation;

inline bool dl_bandwidth_enabled() { return sysctl_sched_rt_runtime >= 0; }
inline bool dl_entity_is_special(const struct sched_dl_entity *dl_se) { return dl_se->flags & SCHED_FLAG_SUGOV; }
// A sum of bandwidths never goes below zero.
inline void sub_bw_clamped(u64 *sum, u64 bw) { *sum = *sum >= bw ? *sum - bw : 0; }
inline u64 attr_period(const struct sched_attr *attr) { return attr->sched_period ? attr->sched_period : attr->sched_deadline; }
} // namespace

u64 global_rt_period(void) { return static_cast<u64>(sysctl_sched_rt_period) * 1000; }

u64 global_rt_runtime(void)
{
	if (sysctl_sched_rt_runtime < 0)
		return RUNTIME_INF;
	return static_cast<u64>(sysctl_sched_rt_runtime) * 1000;
}

void init_dl_bw(struct dl_bw *dl_b)
{
	spin_lock_init(&dl_b->lock);
	dl_b->bw = dl_bandwidth_enabled() ? to_ratio(global_rt_period(), global_rt_runtime()) : ~0ull;
	dl_b->total_bw = 0;
}

void init_dl_rq_bw_ratio(struct dl_rq *dl_rq)
{
	if (!dl_bandwidth_enabled()) {
		dl_rq->bw_ratio = 1 << RATIO_SHIFT;
		dl_rq->max_bw = dl_rq->extra_bw = BW_UNIT;
		return;
	}
	dl_rq->bw_ratio = to_ratio(global_rt_runtime(), global_rt_period()) >> (BW_SHIFT - RATIO_SHIFT);
	dl_rq->max_bw = dl_rq->extra_bw = to_ratio(global_rt_period(), global_rt_runtime());
}

bool __dl_overflow(struct dl_bw *dl_b, unsigned long cap, u64 old_bw, u64 new_bw)
{
	return dl_b->bw != ~0ull && ((dl_b->bw * cap) >> SCHED_CAPACITY_SHIFT) < dl_b->total_bw - old_bw + new_bw;
}

namespace {
// Every active processor of the domain gets its share of what is left.
void dl_extra_bw_adjust(struct dl_bw *dl_b, s64 delta)
{
	struct root_domain *rd = container_of(dl_b, struct root_domain, dl_bw);
	unsigned int cpu;
	for_each_cpu_and(cpu, &rd->span, cpu_active_mask_ptr())
		cpu_rq(cpu)->dl.extra_bw += static_cast<u64>(delta);
}
} // namespace

// A domain without an active processor has nobody to share the rest among:
// only its total changes.
void __dl_add(struct dl_bw *dl_b, u64 tsk_bw, int cpus)
{
	dl_b->total_bw += tsk_bw;
	if (cpus > 0)
		dl_extra_bw_adjust(dl_b, -(static_cast<s32>(tsk_bw) / cpus));
}

void __dl_sub(struct dl_bw *dl_b, u64 tsk_bw, int cpus)
{
	dl_b->total_bw -= tsk_bw;
	if (cpus > 0)
		dl_extra_bw_adjust(dl_b, static_cast<s32>(tsk_bw) / cpus);
}

int dl_bw_cpus(int cpu)
{
	struct root_domain *rd = cpu_rq(static_cast<unsigned int>(cpu))->rd;
	if (cpumask_subset(&rd->span, cpu_active_mask_ptr()))
		return static_cast<int>(cpumask_weight(&rd->span));
	return static_cast<int>(cpumask_weight_and(&rd->span, cpu_active_mask_ptr()));
}

unsigned long dl_bw_capacity(int cpu) { return static_cast<unsigned long>(dl_bw_cpus(cpu)) << SCHED_CAPACITY_SHIFT; }

bool __checkparam_dl(const struct sched_attr *attr)
{
	if (attr->sched_flags & SCHED_FLAG_SUGOV)
		return true;
	if (attr->sched_deadline == 0)
		return false;
	if (attr->sched_runtime < (1ull << DL_SCALE))
		return false;
	if ((attr->sched_deadline | attr->sched_period) & (1ull << 63))
		return false;
	u64 period = attr_period(attr);
	if (attr->sched_runtime > attr->sched_deadline || attr->sched_deadline > period)
		return false;
	u64 min = static_cast<u64>(READ_ONCE(sysctl_sched_dl_period_min)) * 1000;
	u64 max = static_cast<u64>(READ_ONCE(sysctl_sched_dl_period_max)) * 1000;
	return period >= min && period <= max;
}

void __setparam_dl(struct task_struct *p, const struct sched_attr *attr)
{
	struct sched_dl_entity *dl_se = &p->dl;
	dl_se->dl_runtime = attr->sched_runtime;
	dl_se->dl_deadline = attr->sched_deadline;
	dl_se->dl_period = attr_period(attr);
	dl_se->flags = static_cast<unsigned int>(attr->sched_flags & (SCHED_FLAG_RECLAIM | SCHED_FLAG_DL_OVERRUN | SCHED_FLAG_SUGOV));
	dl_se->dl_bw = to_ratio(dl_se->dl_period, dl_se->dl_runtime);
	dl_se->dl_density = to_ratio(dl_se->dl_deadline, dl_se->dl_runtime);
}

void __getparam_dl(struct task_struct *p, struct sched_attr *attr)
{
	const struct sched_dl_entity *dl_se = &p->dl;
	attr->sched_priority = p->rt_priority;
	attr->sched_runtime = dl_se->dl_runtime;
	attr->sched_deadline = dl_se->dl_deadline;
	attr->sched_period = dl_se->dl_period;
	attr->sched_flags &= ~(SCHED_FLAG_RECLAIM | SCHED_FLAG_DL_OVERRUN | SCHED_FLAG_SUGOV);
	attr->sched_flags |= dl_se->flags;
}

bool dl_param_changed(struct task_struct *p, const struct sched_attr *attr)
{
	const struct sched_dl_entity *dl_se = &p->dl;
	u64 kept = attr->sched_flags & (SCHED_FLAG_RECLAIM | SCHED_FLAG_DL_OVERRUN | SCHED_FLAG_SUGOV);
	return dl_se->dl_runtime != attr->sched_runtime || dl_se->dl_deadline != attr->sched_deadline ||
	       dl_se->dl_period != attr->sched_period || dl_se->flags != kept;
}

// Bandwidth bookkeeping of a run queue; the governor's worker takes no part.
void add_running_bw(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	if (dl_entity_is_special(dl_se))
		return;
	dl_rq->running_bw += dl_se->dl_bw;
}

void sub_running_bw(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	if (!dl_entity_is_special(dl_se))
		sub_bw_clamped(&dl_rq->running_bw, dl_se->dl_bw);
}

void add_rq_bw(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	if (dl_entity_is_special(dl_se))
		return;
	dl_rq->this_bw += dl_se->dl_bw;
}

void sub_rq_bw(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	if (!dl_entity_is_special(dl_se))
		sub_bw_clamped(&dl_rq->this_bw, dl_se->dl_bw);
}

void dl_rq_change_utilization(struct rq *rq, struct sched_dl_entity *dl_se, u64 new_bw)
{
	if (dl_se->dl_non_contending) {
		sub_running_bw(dl_se, &rq->dl);
		dl_se->dl_non_contending = 0;
		if (hrtimer_try_to_cancel(&dl_se->inactive_timer) == 1 && !dl_se->dl_server)
			dl_timer_put_task(dl_se);
	}
	sub_bw_clamped(&rq->dl.this_bw, dl_se->dl_bw);
	rq->dl.this_bw += new_bw;
}

int sched_dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr)
{
	if (attr->sched_flags & SCHED_FLAG_SUGOV)
		return 0;
	u64 new_bw = policy == static_cast<int>(SCHED_DEADLINE) ? to_ratio(attr_period(attr), attr->sched_runtime) : 0;
	bool was_dl = p->policy == SCHED_DEADLINE;
	if (was_dl && new_bw == p->dl.dl_bw)
		return 0;

	int cpu = static_cast<int>(task_cpu(p));
	struct dl_bw *dl_b = &cpu_rq(static_cast<unsigned int>(cpu))->rd->dl_bw;
	int err = -1;
	unsigned long flags = _raw_spin_lock_irqsave(&dl_b->lock);
	int cpus = dl_bw_cpus(cpu);
	unsigned long cap = dl_bw_capacity(cpu);
	if (policy == static_cast<int>(SCHED_DEADLINE) && !was_dl && !__dl_overflow(dl_b, cap, 0, new_bw)) {
		if (hrtimer_active(&p->dl.inactive_timer))
			__dl_sub(dl_b, p->dl.dl_bw, cpus);
		__dl_add(dl_b, new_bw, cpus);
		err = 0;
	} else if (policy == static_cast<int>(SCHED_DEADLINE) && was_dl &&
		   !__dl_overflow(dl_b, cap, p->dl.dl_bw, new_bw)) {
		__dl_sub(dl_b, p->dl.dl_bw, cpus);
		__dl_add(dl_b, new_bw, cpus);
		WARN_ON_ONCE(dl_entity_is_special(&p->dl));
		if (!task_on_rq_queued(p))
			dl_rq_change_utilization(task_rq(p), &p->dl, new_bw);
		err = 0;
	} else if (policy != static_cast<int>(SCHED_DEADLINE) && was_dl) {
		// Released at the task's 0-lag time.
		err = 0;
	}
	_raw_spin_unlock_irqrestore(&dl_b->lock, flags);
	return err;
}

int dl_bw_check_overflow(int cpu)
{
	struct dl_bw *dl_b = &cpu_rq(static_cast<unsigned int>(cpu))->rd->dl_bw;
	unsigned long flags = _raw_spin_lock_irqsave(&dl_b->lock);
	bool overflow = __dl_overflow(dl_b, dl_bw_capacity(cpu), 0, 0);
	_raw_spin_unlock_irqrestore(&dl_b->lock, flags);
	return overflow ? -EBUSY : 0;
}

void dl_clear_root_domain(struct root_domain *rd)
{
	unsigned long flags = _raw_spin_lock_irqsave(&rd->dl_bw.lock);
	rd->dl_bw.total_bw = 0;
	_raw_spin_unlock_irqrestore(&rd->dl_bw.lock, flags);
}

int sched_dl_global_validate(void)
{
	u64 new_bw = dl_bandwidth_enabled() ? to_ratio(global_rt_period(), global_rt_runtime()) : BW_UNIT;
	u64 gen = ++dl_generation;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct root_domain *rd = cpu_rq(static_cast<unsigned int>(cpu))->rd;
		if (rd->visit_gen == gen)
			continue;
		rd->visit_gen = gen;
		struct dl_bw *dl_b = &rd->dl_bw;
		unsigned long flags = _raw_spin_lock_irqsave(&dl_b->lock);
		bool busy = new_bw * static_cast<u64>(dl_bw_cpus(static_cast<int>(cpu))) < dl_b->total_bw;
		_raw_spin_unlock_irqrestore(&dl_b->lock, flags);
		if (busy)
			return -EBUSY;
	}
	return 0;
}

void sched_dl_do_global(void)
{
	u64 new_bw = dl_bandwidth_enabled() ? to_ratio(global_rt_period(), global_rt_runtime()) : ~0ull;
	u64 gen = ++dl_generation;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct rq *rq = cpu_rq(static_cast<unsigned int>(cpu));
		struct root_domain *rd = rq->rd;
		if (rd && rd->visit_gen != gen) {
			rd->visit_gen = gen;
			unsigned long flags = _raw_spin_lock_irqsave(&rd->dl_bw.lock);
			rd->dl_bw.bw = new_bw;
			_raw_spin_unlock_irqrestore(&rd->dl_bw.lock, flags);
		}
		init_dl_rq_bw_ratio(&rq->dl);
	}
}

void init_dl_rq(struct dl_rq *dl_rq)
{
	dl_rq->root = RB_ROOT_CACHED;
	dl_rq->pushable_dl_tasks_root = RB_ROOT_CACHED;
	dl_rq->earliest_dl.curr = dl_rq->earliest_dl.next = 0;
	dl_rq->overloaded = 0;
	dl_rq->running_bw = dl_rq->this_bw = 0;
	init_dl_rq_bw_ratio(dl_rq);
}

// A fresh entity: no parameters, no state, its own parameters apply. The
// deadline class gives the timers their functions.
void init_dl_entity(struct sched_dl_entity *dl_se)
{
	RB_CLEAR_NODE(&dl_se->rb_node);
	hrtimer_init(&dl_se->dl_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL | HRTIMER_MODE_HARD);
	hrtimer_init(&dl_se->inactive_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL | HRTIMER_MODE_HARD);
	dl_se->dl_runtime = dl_se->dl_deadline = dl_se->dl_period = 0;
	dl_se->dl_bw = dl_se->dl_density = 0;
	dl_se->flags = 0;
	dl_se->dl_throttled = dl_se->dl_yielded = dl_se->dl_non_contending = dl_se->dl_overrun = 0;
	dl_se->dl_server = dl_se->dl_defer = dl_se->dl_defer_armed = dl_se->dl_defer_running = 0;
	dl_se->pi_se = dl_se;
}

void dl_timer_put_task(struct sched_dl_entity *dl_se) { put_task_struct(container_of(dl_se, struct task_struct, dl)); }

// The settings.

namespace {
DEFINE_MUTEX(rt_constraints_mutex);
DEFINE_MUTEX(dl_period_mutex);
const int rt_period_min = 1;
const int rt_runtime_min = -1;
int rt_period_bound;

int sched_rt_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	mutex_lock(&rt_constraints_mutex);
	unsigned int old_period = sysctl_sched_rt_period;
	int old_runtime = sysctl_sched_rt_runtime;
	struct ctl_table t = *table;
	if (t.data == &sysctl_sched_rt_runtime) {
		rt_period_bound = static_cast<int>(sysctl_sched_rt_period);
		t.extra1 = const_cast<int *>(&rt_runtime_min);
		t.extra2 = &rt_period_bound;
	} else {
		t.extra1 = const_cast<int *>(&rt_period_min);
		t.extra2 = SYSCTL_INT_MAX;
	}
	int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (!ret && write) {
		if (sysctl_sched_rt_runtime != -1 &&
		    static_cast<s64>(sysctl_sched_rt_runtime) > static_cast<s64>(sysctl_sched_rt_period))
			ret = -EINVAL;
		else if (sched_dl_global_validate())
			ret = -EBUSY;
		if (ret) {
			sysctl_sched_rt_period = old_period;
			sysctl_sched_rt_runtime = old_runtime;
		} else {
			sched_dl_do_global();
		}
	}
	mutex_unlock(&rt_constraints_mutex);
	partition_sched_domains(1, nullptr);
	return ret;
}

// Each end of the period range is bounded by the other.
int sched_dl_period_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	mutex_lock(&dl_period_mutex);
	unsigned int lo = 0, hi = sysctl_sched_dl_period_max;
	struct ctl_table t = *table;
	if (t.data == &sysctl_sched_dl_period_min) {
		lo = 0;
		hi = sysctl_sched_dl_period_max;
	} else {
		lo = sysctl_sched_dl_period_min;
		hi = ~0u;
	}
	t.extra1 = &lo;
	t.extra2 = &hi;
	int ret = proc_douintvec_minmax(&t, write, buffer, lenp, ppos);
	mutex_unlock(&dl_period_mutex);
	return ret;
}

const struct ctl_table sched_dl_sysctls[] = {
	{"sched_rt_period_us", &sysctl_sched_rt_period, sizeof(int), 0644, sched_rt_handler, nullptr, nullptr,
	 nullptr},
	{"sched_rt_runtime_us", &sysctl_sched_rt_runtime, sizeof(int), 0644, sched_rt_handler, nullptr, nullptr,
	 nullptr},
	{"sched_deadline_period_max_us", &sysctl_sched_dl_period_max, sizeof(unsigned int), 0644,
	 sched_dl_period_handler, nullptr, nullptr, nullptr},
	{"sched_deadline_period_min_us", &sysctl_sched_dl_period_min, sizeof(unsigned int), 0644,
	 sched_dl_period_handler, nullptr, nullptr, nullptr},
};

int __init sched_dl_sysctl_init()
{
	__register_sysctl_init("kernel", sched_dl_sysctls, "sched_dl_sysctls", ARRAY_SIZE(sched_dl_sysctls));
	return 0;
}
} // namespace
late_initcall(sched_dl_sysctl_init);
