// Root domains, processor priority vectors, scheduling domains and the
// scheduler's steps of processor hot-plug.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include "sched.h"
#include "topology.h"
#include <x86/smp.h>

const struct cpumask *topology_smt_mask(int cpu) { return topology_sibling_cpumask(cpu); }

// Processor priority vectors.

namespace {
int convert_prio(int prio)
{
	if (prio == CPUPRI_INVALID)
		return CPUPRI_INVALID;
	if (prio >= 0 && prio <= MAX_RT_PRIO - 2)
		return MAX_RT_PRIO - 1 - prio;
	if (prio == MAX_RT_PRIO - 1)
		return CPUPRI_NORMAL;
	return CPUPRI_HIGHER;
}
} // namespace

int cpupri_init(struct cpupri *cp)
{
	for (auto &v : cp->pri_to_cpu) {
		atomic_set(&v.count, 0);
		cpumask_clear(&v.mask);
	}
	cp->cpu_to_pri = static_cast<int *>(kzalloc(nr_cpu_ids * sizeof(int), GFP_KERNEL));
	if (!cp->cpu_to_pri)
		return -ENOMEM;
	unsigned int i;
	for_each_possible_cpu(i)
		cp->cpu_to_pri[i] = CPUPRI_INVALID;
	return 0;
}

void cpupri_cleanup(struct cpupri *cp)
{
	kfree(cp->cpu_to_pri);
	cp->cpu_to_pri = nullptr;
}

void cpupri_set(struct cpupri *cp, int cpu, int newpri)
{
	int *currpri = &cp->cpu_to_pri[cpu];
	int oldpri = *currpri;

	newpri = convert_prio(newpri);
	if (newpri == oldpri)
		return;
	if (likely(newpri != CPUPRI_INVALID)) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[newpri];
		cpumask_set_cpu(cpu, &vec->mask);
		smp_mb__before_atomic();
		atomic_inc(&vec->count);
	}
	if (likely(oldpri != CPUPRI_INVALID)) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[oldpri];
		smp_mb__after_atomic();
		atomic_dec(&vec->count);
		smp_mb__after_atomic();
		cpumask_clear_cpu(cpu, &vec->mask);
	}
	*currpri = newpri;
}

namespace {
bool __cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask, int idx)
{
	struct cpupri_vec *vec = &cp->pri_to_cpu[idx];
	if (!atomic_read(&vec->count))
		return false;
	smp_rmb();
	if (!cpumask_intersects(p->cpus_ptr, &vec->mask))
		return false;
	if (lowest_mask) {
		cpumask_and(lowest_mask, p->cpus_ptr, &vec->mask);
		cpumask_and(lowest_mask, lowest_mask, cpu_active_mask_ptr());
		if (cpumask_empty(lowest_mask))
			return false;
	}
	return true;
}
} // namespace

int cpupri_find_fitness(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask,
			bool (*fitness_fn)(struct task_struct *p, int cpu))
{
	int task_pri = convert_prio(p->prio);
	for (int idx = 0; idx < task_pri; idx++) {
		if (!__cpupri_find(cp, p, lowest_mask, idx))
			continue;
		if (!lowest_mask || !fitness_fn)
			return 1;
		unsigned int cpu;
		for_each_cpu(cpu, lowest_mask)
			if (!fitness_fn(p, cpu))
				cpumask_clear_cpu(cpu, lowest_mask);
		if (!cpumask_empty(lowest_mask))
			return 1;
	}
	// Priority goes before capacity fit: try again without the fitness test.
	if (fitness_fn)
		return cpupri_find_fitness(cp, p, lowest_mask, nullptr);
	return 0;
}

int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask)
{
	return cpupri_find_fitness(cp, p, lowest_mask, nullptr);
}

// Root domains.

struct root_domain def_root_domain;
struct cpumask __cpu_active_mask_sched;
const struct cpumask *cpu_active_mask_ptr() { return &__cpu_active_mask_sched; }

int init_rootdomain(struct root_domain *rd)
{
	cpumask_clear(&rd->span);
	cpumask_clear(&rd->online);
	cpumask_clear(&rd->dlo_mask);
	cpumask_clear(&rd->rto_mask);
	rd->rto_cpu = -1;
	rd->overloaded = 0;
	return cpupri_init(&rd->cpupri);
}

void init_defrootdomain(void)
{
	init_rootdomain(&def_root_domain);
	atomic_set(&def_root_domain.refcount, 1);
}

namespace {
void free_rootdomain(struct rcu_callback *rcu)
{
	struct root_domain *rd = container_of(rcu, struct root_domain, rcu);
	cpupri_cleanup(&rd->cpupri);
	kfree(rd);
}
} // namespace

void set_rq_online(struct rq *rq)
{
	if (!rq->online) {
		cpumask_set_cpu(rq->cpu, &rq->rd->online);
		rq->online = 1;
		for_each_class(c)
			if (c->rq_online)
				c->rq_online(rq);
	}
}

void set_rq_offline(struct rq *rq)
{
	if (rq->online) {
		update_rq_clock(rq);
		for_each_class(c)
			if (c->rq_offline)
				c->rq_offline(rq);
		cpumask_clear_cpu(rq->cpu, &rq->rd->online);
		rq->online = 0;
	}
}

void rq_attach_root(struct rq *rq, struct root_domain *rd)
{
	struct root_domain *old_rd = nullptr;
	unsigned long flags = _raw_spin_lock_irqsave(&rq->__lock);

	if (rq->rd) {
		old_rd = rq->rd;
		if (cpumask_test_cpu(rq->cpu, &old_rd->online))
			set_rq_offline(rq);
		cpumask_clear_cpu(rq->cpu, &old_rd->span);
		if (!atomic_dec_and_test(&old_rd->refcount))
			old_rd = nullptr;
	}
	atomic_inc(&rd->refcount);
	rq->rd = rd;
	cpumask_set_cpu(rq->cpu, &rd->span);
	if (cpumask_test_cpu(rq->cpu, cpu_active_mask_ptr()))
		set_rq_online(rq);
	_raw_spin_unlock_irqrestore(&rq->__lock, flags);

	if (old_rd && old_rd != &def_root_domain)
		call_rcu(&old_rd->rcu, free_rootdomain);
}

void sched_get_rd(struct root_domain *rd) { atomic_inc(&rd->refcount); }

void sched_put_rd(struct root_domain *rd)
{
	if (!atomic_dec_and_test(&rd->refcount))
		return;
	if (rd != &def_root_domain)
		call_rcu(&rd->rcu, free_rootdomain);
}

struct root_domain *alloc_rootdomain(void)
{
	auto *rd = static_cast<struct root_domain *>(kzalloc(sizeof(struct root_domain), GFP_KERNEL));
	if (!rd)
		return nullptr;
	if (init_rootdomain(rd)) {
		kfree(rd);
		return nullptr;
	}
	return rd;
}

// Scheduling domains. Two topology levels: the SMT siblings and the whole
// package. A level that spans one processor, or adds nothing to the level
// below, is dropped.

namespace {
DEFINE_MUTEX(sched_domains_mutex);

const struct cpumask *level_span(int level, int cpu)
{
	return level == 0 ? topology_smt_mask(cpu) : cpu_online_mask;
}
constexpr int level_flags[2] = {SD_SHARE_CPUCAPACITY | SD_SHARE_LLC, 0};

struct sched_domain *alloc_domain(int level, int cpu, const struct cpumask *cpu_map)
{
	auto *sd = static_cast<struct sched_domain *>(kzalloc(sizeof(struct sched_domain), GFP_KERNEL));
	if (!sd)
		return nullptr;
	cpumask_and(&sd->span, cpu_map, level_span(level, cpu));
	sd->span_weight = cpumask_weight(&sd->span);
	sd->min_interval = sd->span_weight;
	sd->max_interval = 2 * sd->span_weight;
	sd->busy_factor = 16;
	sd->imbalance_pct = 117;
	sd->flags = SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK | SD_WAKE_AFFINE | SD_PREFER_SIBLING |
		    level_flags[level];
	if (sd->flags & SD_SHARE_CPUCAPACITY)
		sd->imbalance_pct = 110;
	else
		sd->cache_nice_tries = 1;
	sd->level = level;
	sd->last_balance = jiffies;
	sd->balance_interval = sd->span_weight;
	return sd;
}

// Degenerate: a span of one processor, or no flag that means anything.
bool sd_degenerate(struct sched_domain *sd)
{
	if (sd->span_weight == 1)
		return true;
	if ((sd->flags & SD_DEGENERATE_GROUPS_MASK) && sd->nr_groups > 1)
		return false;
	return !(sd->flags & SD_WAKE_AFFINE);
}

bool sd_parent_degenerate(struct sched_domain *sd, struct sched_domain *parent)
{
	unsigned long cflags = sd->flags, pflags = parent->flags;
	if (sd_degenerate(parent))
		return true;
	if (!cpumask_equal(&sd->span, &parent->span))
		return false;
	if (parent->nr_groups == 1)
		pflags &= ~SD_DEGENERATE_GROUPS_MASK;
	return !(~cflags & pflags);
}

void destroy_sched_domain(struct sched_domain *sd) { kfree(sd); }
} // namespace

void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct sched_domain *tmp;

	for (tmp = sd; tmp;) {
		struct sched_domain *parent = tmp->parent;
		if (!parent)
			break;
		if (sd_parent_degenerate(tmp, parent)) {
			tmp->parent = parent->parent;
			if (parent->parent)
				parent->parent->child = tmp;
			if (parent->flags & SD_PREFER_SIBLING)
				tmp->flags |= SD_PREFER_SIBLING;
			destroy_sched_domain(parent);
		} else {
			tmp = tmp->parent;
		}
	}
	if (sd && sd_degenerate(sd)) {
		tmp = sd;
		sd = sd->parent;
		destroy_sched_domain(tmp);
		if (sd)
			sd->child = nullptr;
	}
	rq_attach_root(rq, rd);
	struct sched_domain *old = rq->sd;
	rcu_assign_pointer(rq->sd, sd);
	while (old) {
		tmp = old->parent;
		destroy_sched_domain(old);
		old = tmp;
	}
}

int build_sched_domains(const struct cpumask *cpu_map)
{
	if (WARN_ON(cpumask_empty(cpu_map)))
		return -EINVAL;
	struct root_domain *rd = alloc_rootdomain();
	if (!rd)
		return -ENOMEM;

	struct sched_domain *bottom[NR_CPUS] = {};
	unsigned int i;
	int err = -ENOMEM;
	for_each_cpu(i, cpu_map) {
		struct sched_domain *child = nullptr;
		for (int level = 0; level < 2; level++) {
			// Spans of one level must be equal or disjoint for all processors.
			unsigned int j;
			for_each_cpu(j, cpu_map) {
				const struct cpumask *a = level_span(level, i), *b = level_span(level, j);
				if (!cpumask_equal(a, b) && cpumask_intersects(a, b)) {
					WARN(1, "sched domain spans of cpu%u and cpu%u overlap\n", i, j);
					err = -EINVAL;
					goto fail;
				}
			}
			struct sched_domain *sd = alloc_domain(level, i, cpu_map);
			if (!sd)
				goto fail;
			if (child) {
				child->parent = sd;
				sd->child = child;
				if (!cpumask_subset(&child->span, &sd->span)) {
					pr_err("BUG: arch topology borken\n");
					cpumask_or(&sd->span, &sd->span, &child->span);
					sd->span_weight = cpumask_weight(&sd->span);
				}
			} else {
				bottom[i] = sd;
			}
			child = sd;
			if (cpumask_equal(&sd->span, cpu_map))
				break;
		}
	}
	// Groups: one per child span (a processor's own at the lowest level).
	for_each_cpu(i, cpu_map) {
		for (struct sched_domain *sd = bottom[i]; sd; sd = sd->parent) {
			if (!sd->child) {
				sd->nr_groups = sd->span_weight;
				continue;
			}
			struct cpumask covered;
			cpumask_clear(&covered);
			unsigned int j, groups = 0;
			for_each_cpu(j, &sd->span) {
				if (cpumask_test_cpu(j, &covered))
					continue;
				cpumask_or(&covered, &covered, level_span(sd->child->level, j));
				groups++;
			}
			sd->nr_groups = groups;
		}
	}
	for_each_cpu(i, cpu_map)
		cpu_attach_domain(bottom[i], rd, i);
	return 0;

fail:
	for_each_cpu(i, cpu_map) {
		struct sched_domain *sd = bottom[i];
		while (sd) {
			struct sched_domain *next = sd->parent;
			kfree(sd);
			sd = next;
		}
	}
	// Nothing was attached to the new root domain yet.
	cpupri_cleanup(&rd->cpupri);
	kfree(rd);
	return err;
}

namespace {
// The partitions currently built.
struct cpumask doms_cur[NR_CPUS];
int ndoms_cur;
int domain_builds;

bool partition_in(const struct cpumask *m, const struct cpumask *set, int n)
{
	for (int i = 0; i < n; i++)
		if (cpumask_equal(m, &set[i]))
			return true;
	return false;
}
} // namespace

// Replaces the current partitions by doms (null: one partition of all
// active processors); partitions present in both are left as they are.
void partition_sched_domains(int ndoms, const struct cpumask *doms)
{
	struct cpumask all;
	mutex_lock(&sched_domains_mutex);
	if (!doms) {
		cpumask_copy(&all, cpu_active_mask_ptr());
		doms = &all;
		ndoms = 1;
	}
	if (ndoms > NR_CPUS)
		ndoms = NR_CPUS;
	for (int i = 0; i < ndoms_cur; i++) {
		if (partition_in(&doms_cur[i], doms, ndoms))
			continue;
		unsigned int cpu;
		for_each_cpu(cpu, &doms_cur[i])
			cpu_attach_domain(nullptr, &def_root_domain, cpu);
	}
	for (int i = 0; i < ndoms; i++) {
		if (partition_in(&doms[i], doms_cur, ndoms_cur))
			continue;
		if (!build_sched_domains(&doms[i]))
			domain_builds++;
	}
	for (int i = 0; i < ndoms; i++)
		cpumask_copy(&doms_cur[i], &doms[i]);
	ndoms_cur = ndoms;
	mutex_unlock(&sched_domains_mutex);
}

int sched_domain_builds(void) { return domain_builds; }

// Start-up and hot-plug.

bool sched_smp_initialized;
int sched_smt_present;

namespace {
void balance_push(struct rq *rq);
struct balance_callback balance_push_callback = {nullptr, balance_push};

// The queue stays in push mode until it is turned off. Moving the tasks of
// a dying processor away needs the stop machinery; until it exists tasks
// leave a dying processor when they next wake up (the allowed-processor
// test no longer chooses it).
void balance_push(struct rq *rq) { rq->balance_callback = &balance_push_callback; }

inline bool smt_pair(int cpu) { return cpumask_weight(topology_smt_mask(cpu)) == 2; }
} // namespace

void balance_push_set(int cpu, bool on)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;
	rq_lock_irqsave(rq, &rf);
	if (on) {
		WARN_ON_ONCE(rq->balance_callback);
		rq->balance_callback = &balance_push_callback;
	} else if (rq->balance_callback == &balance_push_callback) {
		rq->balance_callback = nullptr;
	}
	rq_unlock_irqrestore(rq, &rf);
}

int sched_cpu_starting(unsigned int cpu)
{
	cpu_rq(cpu)->calc_load_update = calc_load_update_global();
	return 0;
}

int sched_cpu_activate(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;

	balance_push_set(cpu, false);
	if (smt_pair(cpu))
		sched_smt_present++;
	cpumask_set_cpu(cpu, &__cpu_active_mask_sched);
	if (sched_smp_initialized)
		partition_sched_domains(1, nullptr);
	rq_lock_irqsave(rq, &rf);
	if (rq->rd) {
		BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
		set_rq_online(rq);
	}
	rq_unlock_irqrestore(rq, &rf);
	return 0;
}

int sched_cpu_deactivate(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;

	cpumask_clear_cpu(cpu, &__cpu_active_mask_sched);
	balance_push_set(cpu, true);
	synchronize_rcu();
	rq_lock_irqsave(rq, &rf);
	if (rq->rd) {
		BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
		set_rq_offline(rq);
	}
	rq_unlock_irqrestore(rq, &rf);
	if (smt_pair(cpu))
		sched_smt_present--;
	if (!sched_smp_initialized)
		return 0;
	partition_sched_domains(1, nullptr);
	return 0;
}

int sched_cpu_wait_empty(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	WRITE_ONCE(rq->hotplug_wait, current);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (rq->nr_running == 1 && !rq->nr_pinned)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	WRITE_ONCE(rq->hotplug_wait, nullptr);
	return 0;
}

int sched_cpu_dying(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;

	rq_lock_irqsave(rq, &rf);
	update_rq_clock(rq);
	if (rq->nr_running != 1 || rq->nr_pinned) {
		WARN(1, "Dying CPU not properly vacated!");
		printk(KERN_WARNING "%sCPU%d enqueued tasks (%u total):\n", "", cpu, rq->nr_running);
	}
	rq_unlock_irqrestore(rq, &rf);
	long delta = calc_load_fold_active(rq, 1);
	if (delta)
		calc_load_add_global(delta);
	return 0;
}

void sched_init_domains_boot(int cpu)
{
	ndoms_cur = 0;
	init_defrootdomain();
	for (int i = 0; i < NR_CPUS; i++) {
		cpu_rq(i)->balance_callback = &balance_push_callback;
		rq_attach_root(cpu_rq(i), &def_root_domain);
	}
	cpumask_set_cpu(cpu, &__cpu_active_mask_sched);
	set_rq_online(cpu_rq(cpu));
	balance_push_set(cpu, false);
}

void sched_init_smp(void)
{
	partition_sched_domains(1, nullptr);
	update_sysctl();
	sched_smp_initialized = true;
}
