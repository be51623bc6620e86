// Root domains, processor priority vectors, scheduling domains and the
// scheduler's steps of processor hot-plug.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/kthread.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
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
	for (auto &v : cp->level_vectors) {
		atomic_set(&v.count, 0);
		cpumask_clear(&v.mask);
	}
	cp->cpu_levels = static_cast<int *>(kzalloc(nr_cpu_ids * sizeof(int), GFP_KERNEL));
	if (!cp->cpu_levels)
		return -ENOMEM;
	unsigned int i;
	for_each_possible_cpu(i)
		cp->cpu_levels[i] = CPUPRI_INVALID;
	return 0;
}

void cpupri_cleanup(struct cpupri *cp)
{
	kfree(cp->cpu_levels);
	cp->cpu_levels = nullptr;
}

void cpupri_set(struct cpupri *cp, int cpu, int newpri)
{
	int *currpri = &cp->cpu_levels[cpu];
	int oldpri = *currpri;

	newpri = convert_prio(newpri);
	if (newpri == oldpri)
		return;
	if (likely(newpri != CPUPRI_INVALID)) {
		struct cpupri_vec *vec = &cp->level_vectors[newpri];
		cpumask_set_cpu(cpu, &vec->mask);
		smp_mb__before_atomic();
		atomic_inc(&vec->count);
	}
	if (likely(oldpri != CPUPRI_INVALID)) {
		struct cpupri_vec *vec = &cp->level_vectors[oldpri];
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
	struct cpupri_vec *vec = &cp->level_vectors[idx];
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
	atomic_set(&rd->rto_count, 0);
	rd->overloaded = 0;
	init_dl_bw(&rd->dl_bw);
	int ret = cpudl_init(&rd->cpudl);
	if (ret)
		return ret;
	ret = cpupri_init(&rd->cpupri);
	if (ret)
		cpudl_cleanup(&rd->cpudl);
	return ret;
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
	cpudl_cleanup(&rd->cpudl);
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

// Scheduling domains, built from the topology table: by default two
// levels, the SMT siblings and the whole package. A level that spans one
// processor, or adds nothing to the level below, is dropped.

namespace {
DEFINE_MUTEX(sched_domains_mutex);

const struct cpumask *default_smt_mask(int cpu) { return topology_smt_mask(cpu); }
const struct cpumask *default_package_mask(int cpu) { return cpu_online_mask; }

struct sched_domain_topology_level default_topology[] = {
	{default_smt_mask, cpu_smt_flags, 0, "SMT"},
	{default_package_mask, nullptr, 0, "PKG"},
	{nullptr, nullptr, 0, nullptr},
};
struct sched_domain_topology_level *sched_domain_topology = default_topology;

int topology_levels(void)
{
	int n = 0;
	while (sched_domain_topology[n].mask)
		n++;
	return n;
}

// Flags a topology level may supply.
constexpr int SD_TOPOLOGY_FLAGS = SD_SHARE_CPUCAPACITY | SD_CLUSTER | SD_SHARE_LLC | SD_ASYM_PACKING | SD_NUMA;

// Capacities: 1024 for every processor unless the processor layer says
// otherwise.
unsigned long cpu_scale[NR_CPUS] = {SCHED_CAPACITY_SCALE, SCHED_CAPACITY_SCALE, SCHED_CAPACITY_SCALE,
				    SCHED_CAPACITY_SCALE};
static_assert(NR_CPUS == 4, "one capacity per processor");

// The distinct capacities of the possible processors, largest first;
// empty on a symmetric system. Changed under the domains mutex.
struct asym_cap_data {
	struct list_head link;
	struct rcu_callback rcu;
	unsigned long capacity;
	struct cpumask cpus;
};
LIST_HEAD(capacity_list);

void free_asym_cap_entry(struct rcu_callback *rcu) { kfree(container_of(rcu, struct asym_cap_data, rcu)); }

void asym_cpu_capacity_update_data(int cpu)
{
	static bool warned;
	unsigned long capacity = arch_scale_cpu_capacity(cpu);
	struct asym_cap_data *entry, *insert_before = nullptr;

	list_for_each_entry(entry, &capacity_list, link) {
		if (entry->capacity == capacity) {
			cpumask_set_cpu(cpu, &entry->cpus);
			return;
		}
		if (!insert_before && entry->capacity < capacity)
			insert_before = entry;
	}
	entry = static_cast<struct asym_cap_data *>(kzalloc(sizeof(*entry), GFP_KERNEL));
	if (!entry) {
		if (!warned) {
			warned = true;
			WARN(1, "Failed to allocate memory for asymmetry data\n");
		}
		return;
	}
	entry->capacity = capacity;
	cpumask_set_cpu(cpu, &entry->cpus);
	list_add_tail(&entry->link, insert_before ? &insert_before->link : &capacity_list);
}

// 0, SD_ASYM_CPUCAPACITY when the span misses capacities present in the
// partition, or both asymmetry flags when it sees them all.
int asym_cpu_capacity_classify(const struct cpumask *sd_span, const struct cpumask *cpu_map)
{
	struct asym_cap_data *entry;
	int count = 0, miss = 0;

	list_for_each_entry(entry, &capacity_list, link) {
		if (cpumask_intersects(sd_span, &entry->cpus))
			++count;
		else if (cpumask_intersects(cpu_map, &entry->cpus))
			++miss;
	}
	if (count < 2)
		return 0;
	if (miss)
		return SD_ASYM_CPUCAPACITY;
	return SD_ASYM_CPUCAPACITY | SD_ASYM_CPUCAPACITY_FULL;
}

// Boot parameter "relax_domain_level=": domains at that level and above
// do not balance on wake-up or when a processor goes idle.
int default_relax_domain_level = -1;

int setup_relax_domain_level(char *str)
{
	if (!str || kstrtoint(str, 0, &default_relax_domain_level)) {
		pr_warn("Unable to set relax_domain_level\n");
		default_relax_domain_level = -1;
	}
	return 1;
}
__setup("relax_domain_level=", setup_relax_domain_level);

void set_domain_attribute(struct sched_domain *sd, const struct sched_domain_attr *attr)
{
	int request;
	if (attr && attr->relax_domain_level >= 0)
		request = attr->relax_domain_level;
	else
		request = default_relax_domain_level;
	if (request >= 0 && sd->level >= request)
		sd->flags &= ~(SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
}

struct sched_domain *alloc_domain(const struct sched_domain_topology_level *tl, int level, int cpu,
				  const struct cpumask *cpu_map)
{
	auto *sd = static_cast<struct sched_domain *>(kzalloc(sizeof(struct sched_domain), GFP_KERNEL));
	if (!sd)
		return nullptr;
	int sd_flags = tl->sd_flags ? tl->sd_flags() : 0;
	if (sd_flags & ~SD_TOPOLOGY_FLAGS) {
		WARN(1, "wrong sd_flags in topology description\n");
		sd_flags &= SD_TOPOLOGY_FLAGS;
	}
	cpumask_and(&sd->span, cpu_map, tl->mask(cpu));
	sd->span_weight = cpumask_weight(&sd->span);
	sd->min_interval = sd->span_weight;
	sd->max_interval = 2 * sd->span_weight;
	sd->busy_factor = 16;
	sd->imbalance_pct = 117;
	sd->flags = SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK | SD_WAKE_AFFINE | SD_PREFER_SIBLING |
		    sd_flags;
	if (tl->flags & SDTL_OVERLAP)
		sd->flags |= SD_OVERLAP;
	sd->flags |= asym_cpu_capacity_classify(&sd->span, cpu_map);
	WARN_ONCE((sd->flags & (SD_SHARE_CPUCAPACITY | SD_ASYM_CPUCAPACITY)) ==
			  (SD_SHARE_CPUCAPACITY | SD_ASYM_CPUCAPACITY),
		  "CPU capacity asymmetry not supported on SMT\n");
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

// Drops the domain's references on its groups, their capacity records and
// its shared record, freeing each with its last reference.
void free_sched_groups(struct sched_group *sg)
{
	if (!sg)
		return;
	struct sched_group *first = sg;
	do {
		struct sched_group *next = sg->next;
		if (atomic_dec_and_test(&sg->sgc->ref))
			kfree(sg->sgc);
		if (atomic_dec_and_test(&sg->ref))
			kfree(sg);
		sg = next;
	} while (sg != first);
}

void destroy_sched_domain(struct sched_domain *sd)
{
	free_sched_groups(sd->groups);
	if (sd->shared && atomic_dec_and_test(&sd->shared->ref))
		kfree(sd->shared);
	kfree(sd);
}

void destroy_sched_domains_rcu(struct rcu_callback *rcu)
{
	struct sched_domain *sd = container_of(rcu, struct sched_domain, rcu);
	while (sd) {
		struct sched_domain *parent = sd->parent;
		destroy_sched_domain(sd);
		sd = parent;
	}
}

// Per-processor shortcuts into the attached domains.
struct sched_domain *sd_llc[NR_CPUS];
struct sched_domain_shared *sd_llc_shared[NR_CPUS];
int sd_llc_size[NR_CPUS];
int sd_llc_id[NR_CPUS];
int sd_share_id[NR_CPUS];
struct sched_domain *sd_numa[NR_CPUS];
struct sched_domain *sd_asym_packing[NR_CPUS];
struct sched_domain *sd_asym_cpucapacity[NR_CPUS];
// Processors whose domains see unequal capacities, and those in a cluster
// domain: the counting switches are on while any is.
bool cpu_has_asym[NR_CPUS];
bool cpu_has_cluster[NR_CPUS];

// The highest domain reached from the bottom through domains that all have
// the flag.
struct sched_domain *highest_flag_domain(struct sched_domain *sd, int flag)
{
	struct sched_domain *hsd = nullptr;
	for (; sd; sd = sd->parent) {
		if (!(sd->flags & flag))
			break;
		hsd = sd;
	}
	return hsd;
}

struct sched_domain *lowest_flag_domain(struct sched_domain *sd, int flag)
{
	for (; sd; sd = sd->parent)
		if (sd->flags & flag)
			return sd;
	return nullptr;
}

void update_top_cache_domain(int cpu, struct sched_domain *bottom)
{
	struct sched_domain *sd = highest_flag_domain(bottom, SD_SHARE_LLC);
	int id = cpu, size = 1;
	if (sd) {
		id = cpumask_first(&sd->span);
		size = sd->span_weight;
	}
	WRITE_ONCE(sd_llc[cpu], sd);
	WRITE_ONCE(sd_llc_shared[cpu], sd ? sd->shared : nullptr);
	WRITE_ONCE(sd_llc_size[cpu], size);
	WRITE_ONCE(sd_llc_id[cpu], id);
	struct sched_domain *cluster = lowest_flag_domain(bottom, SD_CLUSTER);
	WRITE_ONCE(sd_share_id[cpu], cluster ? static_cast<int>(cpumask_first(&cluster->span)) : id);
	WRITE_ONCE(sd_numa[cpu], lowest_flag_domain(bottom, SD_NUMA));
	WRITE_ONCE(sd_asym_packing[cpu], highest_flag_domain(bottom, SD_ASYM_PACKING));
	WRITE_ONCE(sd_asym_cpucapacity[cpu], lowest_flag_domain(bottom, SD_ASYM_CPUCAPACITY_FULL));

	bool asym = lowest_flag_domain(bottom, SD_ASYM_CPUCAPACITY), clustered = cluster;
	if (asym != cpu_has_asym[cpu]) {
		cpu_has_asym[cpu] = asym;
		sched_asym_cpucapacity += asym ? 1 : -1;
	}
	if (clustered != cpu_has_cluster[cpu]) {
		cpu_has_cluster[cpu] = clustered;
		sched_cluster_active += clustered ? 1 : -1;
	}
}
} // namespace

int sched_asym_cpucapacity;
int sched_cluster_active;

struct sched_domain *sd_llc_of(int cpu) { return READ_ONCE(sd_llc[cpu]); }
struct sched_domain_shared *sd_llc_shared_of(int cpu) { return READ_ONCE(sd_llc_shared[cpu]); }
int sd_llc_size_of(int cpu) { return READ_ONCE(sd_llc_size[cpu]); }
int sd_llc_id_of(int cpu) { return READ_ONCE(sd_llc_id[cpu]); }
int sd_share_id_of(int cpu) { return READ_ONCE(sd_share_id[cpu]); }
struct sched_domain *sd_numa_of(int cpu) { return READ_ONCE(sd_numa[cpu]); }
struct sched_domain *sd_asym_packing_of(int cpu) { return READ_ONCE(sd_asym_packing[cpu]); }
struct sched_domain *sd_asym_cpucapacity_of(int cpu) { return READ_ONCE(sd_asym_cpucapacity[cpu]); }

int cpu_smt_flags(void) { return SD_SHARE_CPUCAPACITY | SD_SHARE_LLC; }
unsigned long arch_scale_cpu_capacity(int cpu) { return READ_ONCE(cpu_scale[cpu]); }
void topology_set_cpu_scale(int cpu, unsigned long capacity) { WRITE_ONCE(cpu_scale[cpu], capacity); }

void set_sched_topology(struct sched_domain_topology_level *tl)
{
	int n = 0;
	while (tl[n].mask)
		n++;
	if (WARN_ON(!n || n > SCHED_MAX_TOPOLOGY_LEVELS))
		return;
	sched_domain_topology = tl;
}

void asym_cpu_capacity_scan(void)
{
	struct asym_cap_data *entry, *next;
	unsigned int cpu;

	list_for_each_entry(entry, &capacity_list, link)
		cpumask_clear(&entry->cpus);
	for_each_possible_cpu(cpu)
		asym_cpu_capacity_update_data(cpu);
	list_for_each_entry_safe(entry, next, &capacity_list, link) {
		if (cpumask_empty(&entry->cpus)) {
			list_del(&entry->link);
			call_rcu(&entry->rcu, free_asym_cap_entry);
		}
	}
	// One capacity only: a symmetric system keeps no list.
	if (!list_empty(&capacity_list) && capacity_list.next->next == &capacity_list) {
		entry = list_first_entry(&capacity_list, struct asym_cap_data, link);
		list_del(&entry->link);
		call_rcu(&entry->rcu, free_asym_cap_entry);
	}
}

int asym_cpu_capacity_count(void)
{
	int n = 0;
	struct asym_cap_data *entry;
	list_for_each_entry(entry, &capacity_list, link)
		n++;
	return n;
}

unsigned int group_balance_cpu(struct sched_group *sg) { return cpumask_first(&sg->sgc->balance_mask); }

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
			if (parent->parent) {
				parent->parent->child = tmp;
				// Its local group is now tmp's span.
				parent->parent->groups->flags = tmp->flags;
			}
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
		if (sd) {
			sd->groups->flags = 0;
			sd->child = nullptr;
		}
	}
	rq_attach_root(rq, rd);
	struct sched_domain *old = rq->sd;
	rcu_assign_pointer(rq->sd, sd);
	update_top_cache_domain(cpu, sd);
	// Load balancing and wake-up placement walk the chain under RCU.
	if (old)
		call_rcu(&old->rcu, destroy_sched_domains_rcu);
}

namespace {
constexpr int NR_LEVELS = SCHED_MAX_TOPOLOGY_LEVELS;

// A domain's groups form a circle, in the order they are found.
struct group_ring {
	struct sched_group *first = nullptr, *last = nullptr;
	unsigned int count = 0;

	void add(struct sched_group *sg)
	{
		if (!first)
			first = sg;
		else
			last->next = sg;
		last = sg;
		count++;
	}
	void close()
	{
		if (first)
			last->next = first;
	}
	void install(struct sched_domain *sd)
	{
		close();
		sd->groups = first;
		sd->nr_groups = count;
	}
};

// Everything one build may use, per level and processor; what the build
// does not link into a domain is freed at its end. Groups of overlapping
// levels are allocated per domain as they are built.
struct build_objects {
	struct sched_domain *sd[NR_LEVELS][NR_CPUS];
	struct sched_group *sg[NR_LEVELS][NR_CPUS];
	struct sched_group_capacity *sgc[NR_LEVELS][NR_CPUS];
	struct sched_domain_shared *sds[NR_LEVELS][NR_CPUS];
};

// Frees the objects no domain took; those taken belong to the domains now.
void free_build_objects(struct build_objects *b)
{
	for (int l = 0; l < NR_LEVELS; l++) {
		for (int c = 0; c < NR_CPUS; c++) {
			if (b->sg[l][c] && !atomic_read(&b->sg[l][c]->ref))
				kfree(b->sg[l][c]);
			if (b->sgc[l][c] && !atomic_read(&b->sgc[l][c]->ref))
				kfree(b->sgc[l][c]);
			if (b->sds[l][c] && !atomic_read(&b->sds[l][c]->ref))
				kfree(b->sds[l][c]);
			b->sg[l][c] = nullptr;
			b->sgc[l][c] = nullptr;
			b->sds[l][c] = nullptr;
		}
	}
}

// The group of the domain at sd's level that holds cpu: the span of cpu's
// child domain, or cpu alone at the lowest level. Each call adds the
// calling domain's reference.
struct sched_group *get_group(struct build_objects *b, int level, unsigned int cpu)
{
	struct sched_domain *child = b->sd[level][cpu]->child;
	if (child)
		cpu = cpumask_first(&child->span);
	struct sched_group *sg = b->sg[level][cpu];
	sg->sgc = b->sgc[level][cpu];
	bool visited = atomic_inc_return(&sg->ref) > 1;
	atomic_inc(&sg->sgc->ref);
	if (visited)
		return sg;
	if (child) {
		cpumask_copy(&sg->span, &child->span);
		sg->flags = child->flags;
	} else {
		cpumask_clear(&sg->span);
		cpumask_set_cpu(cpu, &sg->span);
	}
	cpumask_copy(&sg->sgc->balance_mask, &sg->span);
	return sg;
}

// One group per child span, starting with cpu's own.
bool build_sched_groups(struct build_objects *b, struct sched_domain *sd, unsigned int cpu)
{
	group_ring ring;
	struct cpumask covered;

	cpumask_clear(&covered);
	for (unsigned int k = 0; k < nr_cpu_ids; k++) {
		unsigned int j = (cpu + k) % nr_cpu_ids;
		if (!cpumask_test_cpu(j, &sd->span) || cpumask_test_cpu(j, &covered))
			continue;
		struct sched_group *sg = get_group(b, sd->level, j);
		cpumask_or(&covered, &covered, &sg->span);
		ring.add(sg);
	}
	ring.install(sd);
	return true;
}

// A failed build drops its references on the build objects, which are
// freed with the others, and frees the groups it allocated itself
// (those of overlapping levels).
void release_failed_groups(struct sched_group *first, bool owned)
{
	struct sched_group *sg = first;
	if (!sg)
		return;
	do {
		struct sched_group *next = sg->next;
		atomic_dec(&sg->sgc->ref);
		if (owned)
			kfree(sg);
		else
			atomic_dec(&sg->ref);
		sg = next;
	} while (sg != first);
}

// The processors of an overlapping group that balance on its behalf: those
// whose own domain at this level has this group's span as its child span,
// so that every processor of the group agrees on one balancing processor.
void build_balance_mask(struct build_objects *b, struct sched_domain *sd, struct sched_group *sg,
			struct cpumask *mask)
{
	unsigned int i;
	cpumask_clear(mask);
	for_each_cpu(i, &sg->span) {
		struct sched_domain *sibling = b->sd[sd->level][i];
		if (!sibling || !sibling->child)
			continue;
		if (!cpumask_equal(&sg->span, &sibling->child->span))
			continue;
		cpumask_set_cpu(i, mask);
	}
	// Without children every processor of the (one-processor) group balances.
	if (cpumask_empty(mask))
		cpumask_copy(mask, &sg->span);
}

// Overlapping levels: from cpu's point of view one group per child span of
// the domains of the processors in its span, which may overlap one
// another. Each domain owns its groups; groups with the same balancing
// processor share one capacity record.
bool build_overlap_sched_groups(struct build_objects *b, struct sched_domain *sd, unsigned int cpu)
{
	group_ring ring;
	struct cpumask covered, mask;

	cpumask_clear(&covered);
	for (unsigned int k = 0; k < nr_cpu_ids; k++) {
		unsigned int i = (cpu + k) % nr_cpu_ids;
		if (!cpumask_test_cpu(i, &sd->span) || cpumask_test_cpu(i, &covered))
			continue;
		struct sched_domain *sibling = b->sd[sd->level][i];
		// The level did not reach this processor's partition.
		if (!sibling || !cpumask_test_cpu(i, &sibling->span))
			continue;
		auto *sg = static_cast<struct sched_group *>(kzalloc(sizeof(struct sched_group), GFP_KERNEL));
		if (!sg)
			goto fail;
		atomic_set(&sg->ref, 1);
		if (sibling->child) {
			cpumask_copy(&sg->span, &sibling->child->span);
			sg->flags = sibling->child->flags;
		} else {
			cpumask_copy(&sg->span, &sibling->span);
		}
		build_balance_mask(b, sd, sg, &mask);
		sg->sgc = b->sgc[sd->level][cpumask_first(&mask)];
		if (atomic_inc_return(&sg->sgc->ref) == 1)
			cpumask_copy(&sg->sgc->balance_mask, &mask);
		cpumask_or(&covered, &covered, &sg->span);
		ring.add(sg);
	}
	ring.install(sd);
	return true;

fail:
	if (ring.first) {
		ring.close();
		release_failed_groups(ring.first, true);
	}
	sd->groups = nullptr;
	return false;
}

// Weight, preferred processor and capacity of a domain's groups; the
// capacity record is filled by the group's balancing processor.
void init_sched_groups_capacity(int cpu, struct sched_domain *sd)
{
	struct sched_group *sg = sd->groups;
	do {
		sg->group_weight = cpumask_weight(&sg->span);
		sg->asym_prefer_cpu = cpumask_first(&sg->span);
		if (static_cast<unsigned int>(cpu) == group_balance_cpu(sg)) {
			unsigned long sum = 0, min = ~0ul, max = 0;
			unsigned int i;
			for_each_cpu(i, &sg->span) {
				unsigned long c = arch_scale_cpu_capacity(i);
				sum += c;
				min = c < min ? c : min;
				max = c > max ? c : max;
			}
			sg->sgc->capacity = sum;
			sg->sgc->min_capacity = min;
			sg->sgc->max_capacity = max;
		}
		sg = sg->next;
	} while (sg != sd->groups);
}

// Frees the domains of a failed build, with the groups already built.
void free_unattached(struct sched_domain **bottom, const struct cpumask *cpu_map)
{
	unsigned int i;
	for_each_cpu(i, cpu_map) {
		struct sched_domain *sd = bottom[i];
		while (sd) {
			struct sched_domain *next = sd->parent;
			release_failed_groups(sd->groups, sd->flags & SD_OVERLAP);
			if (sd->shared)
				atomic_dec(&sd->shared->ref);
			kfree(sd);
			sd = next;
		}
	}
}
} // namespace

int build_sched_domains(const struct cpumask *cpu_map, const struct sched_domain_attr *attr)
{
	if (WARN_ON(cpumask_empty(cpu_map)))
		return -EINVAL;
	auto *b = static_cast<struct build_objects *>(kzalloc(sizeof(struct build_objects), GFP_KERNEL));
	if (!b)
		return -ENOMEM;
	struct sched_domain_topology_level *topology = sched_domain_topology;
	int nr_levels = topology_levels();
	struct root_domain *rd = alloc_rootdomain();
	struct sched_domain *bottom[NR_CPUS] = {};
	unsigned int i;
	int err = -ENOMEM;
	if (!rd)
		goto out_free;
	for_each_cpu(i, cpu_map) {
		for (int l = 0; l < nr_levels; l++) {
			b->sg[l][i] = static_cast<struct sched_group *>(kzalloc(sizeof(struct sched_group), GFP_KERNEL));
			b->sgc[l][i] = static_cast<struct sched_group_capacity *>(
				kzalloc(sizeof(struct sched_group_capacity), GFP_KERNEL));
			b->sds[l][i] = static_cast<struct sched_domain_shared *>(
				kzalloc(sizeof(struct sched_domain_shared), GFP_KERNEL));
			if (!b->sg[l][i] || !b->sgc[l][i] || !b->sds[l][i])
				goto fail;
		}
	}
	for_each_cpu(i, cpu_map) {
		struct sched_domain *child = nullptr;
		for (int level = 0; level < nr_levels; level++) {
			struct sched_domain_topology_level *tl = &topology[level];
			// Spans of one level must be equal or disjoint for all
			// processors, unless the level says they overlap.
			unsigned int j;
			for_each_cpu(j, cpu_map) {
				if (tl->flags & SDTL_OVERLAP)
					break;
				const struct cpumask *a = tl->mask(i), *c = tl->mask(j);
				if (!cpumask_equal(a, c) && cpumask_intersects(a, c)) {
					WARN(1, "sched domain spans of cpu%u and cpu%u overlap\n", i, j);
					err = -EINVAL;
					goto fail;
				}
			}
			struct sched_domain *sd = alloc_domain(tl, level, i, cpu_map);
			if (!sd)
				goto fail;
			b->sd[level][i] = sd;
			if (child) {
				child->parent = sd;
				sd->child = child;
				if (!cpumask_subset(&child->span, &sd->span)) {
					pr_err("BUG: arch topology borken\n");
					cpumask_or(&sd->span, &sd->span, &child->span);
					sd->span_weight = cpumask_weight(&sd->span);
				}
				// Unequal capacities: balancing must not prefer
				// filling siblings below.
				if (sd->flags & SD_ASYM_CPUCAPACITY)
					child->flags &= ~SD_PREFER_SIBLING;
			} else {
				bottom[i] = sd;
			}
			set_domain_attribute(sd, attr);
			if (sd->flags & SD_SHARE_LLC) {
				sd->shared = b->sds[level][cpumask_first(&sd->span)];
				atomic_inc(&sd->shared->ref);
				atomic_set(&sd->shared->nr_busy_cpus, sd->span_weight);
				// Until balancing measures the load, the idle
				// search may examine the whole domain.
				WRITE_ONCE(sd->shared->nr_idle_scan, sd->span_weight);
			}
			child = sd;
			if (cpumask_equal(&sd->span, cpu_map))
				break;
		}
	}
	for_each_cpu(i, cpu_map) {
		for (struct sched_domain *sd = bottom[i]; sd; sd = sd->parent) {
			bool built = (sd->flags & SD_OVERLAP) ? build_overlap_sched_groups(b, sd, i)
							      : build_sched_groups(b, sd, i);
			if (!built)
				goto fail;
		}
	}
	for (int cpu = nr_cpu_ids - 1; cpu >= 0; cpu--) {
		if (!cpumask_test_cpu(cpu, cpu_map))
			continue;
		for (struct sched_domain *sd = bottom[cpu]; sd; sd = sd->parent)
			init_sched_groups_capacity(cpu, sd);
	}
	free_build_objects(b);
	kfree(b);
	for_each_cpu(i, cpu_map)
		cpu_attach_domain(bottom[i], rd, i);
	return 0;

fail:
	free_unattached(bottom, cpu_map);
	// Nothing was attached to the new root domain yet.
	cpupri_cleanup(&rd->cpupri);
	cpudl_cleanup(&rd->cpudl);
	kfree(rd);
out_free:
	free_build_objects(b);
	kfree(b);
	return err;
}

namespace {
// The partitions currently built, with their attributes (has_attr false:
// none given).
struct cpumask doms_cur[NR_CPUS];
struct sched_domain_attr dattr_cur[NR_CPUS];
bool has_attr_cur[NR_CPUS];
int ndoms_cur;
int domain_builds;

// Equal attributes: both absent, or both equal to the default (no relax
// level) when one is absent, or equal.
bool dattrs_equal(const struct sched_domain_attr *a, const struct sched_domain_attr *b)
{
	if (!a && !b)
		return true;
	int la = a ? a->relax_domain_level : -1, lb = b ? b->relax_domain_level : -1;
	return la == lb;
}

bool partition_in(const struct cpumask *m, const struct sched_domain_attr *attr, const struct cpumask *set,
		  const struct sched_domain_attr *attrs, const bool *has_attrs, int n)
{
	for (int i = 0; i < n; i++) {
		const struct sched_domain_attr *other = attrs && (!has_attrs || has_attrs[i]) ? &attrs[i] : nullptr;
		if (cpumask_equal(m, &set[i]) && dattrs_equal(attr, other))
			return true;
	}
	return false;
}
} // namespace

struct cpumask *alloc_sched_domains(unsigned int ndoms)
{
	if (ndoms > ~0u / sizeof(struct cpumask))
		return nullptr;
	return static_cast<struct cpumask *>(kmalloc(ndoms * sizeof(struct cpumask), GFP_KERNEL));
}

void free_sched_domains(struct cpumask *doms, unsigned int ndoms) { kfree(doms); }

// Replaces the current partitions by doms (null: one partition of all
// active processors) with their attributes (null: none); partitions present
// in both with equal attributes keep their domains. The arrays stay the
// caller's. Called with the domains mutex held.
void partition_sched_domains_locked(int ndoms, const struct cpumask *doms, const struct sched_domain_attr *dattr)
{
	struct cpumask all;
	// A changed processor topology leaves nothing as it was.
	bool topology_changed = arch_update_cpu_topology();
	if (topology_changed)
		asym_cpu_capacity_scan();
	if (!doms) {
		cpumask_copy(&all, cpu_active_mask_ptr());
		doms = &all;
		ndoms = 1;
		dattr = nullptr;
	}
	if (ndoms > NR_CPUS)
		ndoms = NR_CPUS;
	for (int i = 0; i < ndoms_cur; i++) {
		const struct sched_domain_attr *cur = has_attr_cur[i] ? &dattr_cur[i] : nullptr;
		if (!topology_changed && partition_in(&doms_cur[i], cur, doms, dattr, nullptr, ndoms))
			continue;
		unsigned int cpu;
		for_each_cpu(cpu, &doms_cur[i])
			cpu_attach_domain(nullptr, &def_root_domain, cpu);
	}
	for (int i = 0; i < ndoms; i++) {
		const struct sched_domain_attr *attr = dattr ? &dattr[i] : nullptr;
		if (!topology_changed && partition_in(&doms[i], attr, doms_cur, dattr_cur, has_attr_cur, ndoms_cur))
			continue;
		if (!build_sched_domains(&doms[i], attr))
			domain_builds++;
	}
	for (int i = 0; i < ndoms; i++) {
		cpumask_copy(&doms_cur[i], &doms[i]);
		has_attr_cur[i] = dattr;
		if (dattr)
			dattr_cur[i] = dattr[i];
	}
	ndoms_cur = ndoms;
}

void partition_sched_domains(int ndoms, const struct cpumask *doms, const struct sched_domain_attr *dattr)
{
	mutex_lock(&sched_domains_mutex);
	partition_sched_domains_locked(ndoms, doms, dattr);
	mutex_unlock(&sched_domains_mutex);
}

// Start-up: the first partition, of the given processors.
int sched_init_domains(const struct cpumask *cpu_map)
{
	mutex_lock(&sched_domains_mutex);
	arch_update_cpu_topology();
	asym_cpu_capacity_scan();
	cpumask_copy(&doms_cur[0], cpu_map);
	has_attr_cur[0] = false;
	ndoms_cur = 1;
	int err = build_sched_domains(cpu_map, nullptr);
	if (!err)
		domain_builds++;
	mutex_unlock(&sched_domains_mutex);
	return err;
}

int sched_domain_builds(void) { return domain_builds; }

// Start-up and hot-plug.

bool sched_smp_initialized;
int sched_smt_present;
int num_cpus_frozen;

namespace {
void balance_push(struct rq *rq);
// Per processor: the stop work that push mode queues.
struct cpu_stop_work push_mode_work[NR_CPUS];

// Stop work on the outgoing processor: move p to a fallback processor.
int __balance_push_cpu_stop(void *arg)
{
	auto *p = static_cast<struct task_struct *>(arg);
	struct rq *rq = this_rq();
	struct rq_flags rf;

	rf.flags = _raw_spin_lock_irqsave(&p->pi_lock);
	raw_spin_rq_lock(rq);
	update_rq_clock(rq);
	if (task_rq(p) == rq && task_on_rq_queued(p)) {
		int cpu = select_fallback_rq(rq->cpu, p);
		if (is_cpu_allowed(p, cpu))
			rq = move_queued_task(rq, &rf, p, cpu);
	}
	raw_spin_rq_unlock(rq);
	_raw_spin_unlock_irqrestore(&p->pi_lock, rf.flags);
	put_task_struct(p);
	return 0;
}
} // namespace

// While this record heads a queue's callback list the queue is in push mode.
struct balance_callback balance_push_callback = {nullptr, balance_push};

namespace {
// Push mode, after every pick on a processor going down: hand the running
// task to the stop task, which moves it away; per-processor kernel threads
// and tasks with migration disabled stay, and once only they remain the
// hot-plug thread waiting for the queue to empty is woken.
void balance_push(struct rq *rq)
{
	struct task_struct *push_task = rq->curr;

	rq->balance_callback = &balance_push_callback;
	if (!cpumask_test_cpu(rq->cpu, cpu_dying_mask) || rq != this_rq())
		return;
	if (kthread_is_per_cpu(push_task) || is_idle_task(push_task) || push_task == rq->stop ||
	    push_task->migration_disabled) {
		if (!rq->nr_running && !rq->nr_pinned && rq->hotplug_wait) {
			raw_spin_rq_unlock(rq);
			wake_up_process(READ_ONCE(rq->hotplug_wait));
			raw_spin_rq_lock(rq);
		}
		return;
	}
	get_task_struct(push_task);
	raw_spin_rq_unlock(rq);
	stop_one_cpu_nowait(rq->cpu, __balance_push_cpu_stop, push_task, &push_mode_work[rq->cpu]);
	raw_spin_rq_lock(rq);
}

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
	if (sched_smp_initialized) {
		// Coming back from a suspend: the domains are rebuilt for each
		// processor, and once more when the last one is back.
		bool rebuild = true;
		if (cpuhp_tasks_frozen) {
			partition_sched_domains(1, nullptr);
			if (--num_cpus_frozen)
				rebuild = false;
		}
		if (rebuild)
			partition_sched_domains(1, nullptr);
	}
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
	bool smt = smt_pair(cpu);
	if (smt)
		sched_smt_present--;
	if (!sched_smp_initialized)
		return 0;
	if (cpuhp_tasks_frozen) {
		num_cpus_frozen++;
		partition_sched_domains(1, nullptr);
		return 0;
	}
	int ret = dl_bw_check_overflow(cpu);
	if (ret) {
		// The reserved deadline bandwidth needs this processor: undo.
		if (smt)
			sched_smt_present++;
		rq_lock_irqsave(rq, &rf);
		if (rq->rd)
			set_rq_online(rq);
		rq_unlock_irqrestore(rq, &rf);
		balance_push_set(cpu, false);
		cpumask_set_cpu(cpu, &__cpu_active_mask_sched);
		return ret;
	}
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

namespace {
// Every thread queued on the dying processor's queue, at warning level.
void dump_rq_tasks(struct rq *rq)
{
	struct task_struct *init = init_task_ptr(), *g = init;
	rcu_read_lock();
	do {
		struct task_struct *t = g;
		do {
			if (task_cpu(t) == static_cast<unsigned int>(cpu_of(rq)) && task_on_rq_queued(t))
				printk(KERN_WARNING "%s\tpid: %d, name: %s\n", "", t->pid, t->comm);
			t = next_thread(t);
		} while (t && t != g);
		g = next_task(g);
	} while (g && g != init);
	rcu_read_unlock();
}
} // namespace

int sched_cpu_dying(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;

	rq_lock_irqsave(rq, &rf);
	update_rq_clock(rq);
	if (rq->nr_running != 1 || rq->nr_pinned) {
		WARN(1, "Dying CPU not properly vacated!");
		printk(KERN_WARNING "%sCPU%d enqueued tasks (%u total):\n", "", cpu, rq->nr_running);
		dump_rq_tasks(rq);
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
		// No domains yet: each processor is its own cache.
		update_top_cache_domain(i, nullptr);
	}
	cpumask_set_cpu(cpu, &__cpu_active_mask_sched);
	set_rq_online(cpu_rq(cpu));
	balance_push_set(cpu, false);
}

// Early start-up: the boot processor's first hot-plug step.
int migration_init(void)
{
	sched_cpu_starting(smp_processor_id());
	return 0;
}
early_initcall(migration_init);

namespace {
int setup_sched_thermal_decay_shift(char *str)
{
	pr_warn("Ignoring the deprecated sched_thermal_decay_shift= option\n");
	return 1;
}
__setup("sched_thermal_decay_shift=", setup_sched_thermal_decay_shift);
} // namespace

void sched_init_smp(void)
{
	sched_init_domains(cpu_active_mask_ptr());
	// The task that becomes the first program may run anywhere.
	if (set_cpus_allowed_ptr(current, cpu_possible_mask) < 0)
		BUG();
	current->flags &= ~PF_NO_SETAFFINITY;
	update_sysctl();
	sched_smp_initialized = true;
}
