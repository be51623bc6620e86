// Root domains, processor priority vectors and scheduling domains.
#pragma once

#include <kavro/cpumask.h>
#include <kavro/rcupdate.h>
#include <kavro/sched_topology.h>
#include "sched.h"
#include <kavro/cpu.h>

constexpr int CPUPRI_NR_PRIORITIES = MAX_RT_PRIO + 1;
constexpr int CPUPRI_INVALID = -1;
constexpr int CPUPRI_NORMAL = 0;
constexpr int CPUPRI_HIGHER = MAX_RT_PRIO;

struct cpupri_vec {
	atomic_t count;
	struct cpumask mask;
};

struct cpupri {
	struct cpupri_vec level_vectors[CPUPRI_NR_PRIORITIES];
	int *cpu_levels;
};

// The earliest-deadline heap: item i's dl and cpu describe heap position
// i; item c's idx is processor c's heap position (IDX_INVALID: not in it).
constexpr int IDX_INVALID = -1;
struct cpudl_item {
	u64 dl;
	int cpu;
	int idx;
};
struct cpudl {
	spinlock_word lock;
	int size;
	struct cpumask free_cpus;
	struct cpudl_item *elements;
};
int cpudl_init(struct cpudl *cp);
void cpudl_cleanup(struct cpudl *cp);
void cpudl_set(struct cpudl *cp, int cpu, u64 dl);
void cpudl_clear(struct cpudl *cp, int cpu, bool online);
// 1 if p could run earlier somewhere: later_mask (optional) gets the
// candidates.
int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask);

// The deadline bandwidth admitted in a root domain.
struct dl_bw {
	spinlock_word lock;
	u64 bw;
	u64 total_bw;
};

struct root_domain {
	atomic_t refcount;
	int overloaded;
	struct cpumask span;
	struct cpumask online;
	struct cpumask dlo_mask;
	struct cpumask rto_mask;
	atomic_t rto_count;
	int rto_cpu;
	struct cpudl cpudl;
	struct cpupri cpupri;
	struct dl_bw dl_bw;
	u64 visit_gen;
	struct rcu_callback rcu;
};

// Domain flags.
constexpr int SD_BALANCE_NEWIDLE = 0x0001;
constexpr int SD_BALANCE_EXEC = 0x0002;
constexpr int SD_BALANCE_FORK = 0x0004;
constexpr int SD_BALANCE_WAKE = 0x0008;
constexpr int SD_WAKE_AFFINE = 0x0010;
constexpr int SD_SHARE_CPUCAPACITY = 0x0080;
constexpr int SD_SHARE_LLC = 0x0200;
constexpr int SD_PREFER_SIBLING = 0x1000;
constexpr int SD_DEGENERATE_GROUPS_MASK = 0x7fef;

constexpr int SD_ASYM_CPUCAPACITY = 0x0020;
constexpr int SD_ASYM_CPUCAPACITY_FULL = 0x0040;
constexpr int SD_CLUSTER = 0x0100;
constexpr int SD_ASYM_PACKING = 0x0800;
constexpr int SD_SERIALIZE = 0x0400;
constexpr int SD_OVERLAP = 0x2000;
constexpr int SD_NUMA = 0x4000;

// Attributes of a partition: the domain level from which wake-up and
// new-idle balancing are left out (-1: the boot default).
struct sched_domain_attr {
	int relax_domain_level;
};

// The capacity record a group shares with the same group seen from other
// processors' domains.
struct sched_group_capacity {
	atomic_t ref;
	unsigned long capacity;
	unsigned long min_capacity;
	unsigned long max_capacity;
	unsigned long next_update;
	int imbalance;
	// The processors that balance on behalf of the group.
	struct cpumask balance_mask;
};

// One group of a domain: the span of a child domain (a single processor at
// the lowest level). A domain's groups form a circle whose first group holds
// the processor the domain belongs to; groups are shared between the
// processors they hold.
struct sched_group {
	struct sched_group *next;
	atomic_t ref;
	unsigned int group_weight;
	struct sched_group_capacity *sgc;
	int asym_prefer_cpu;
	int flags; // the child domain's flags
	struct cpumask span;
};

// Shared by the processors of a cache-sharing domain.
struct sched_domain_shared {
	atomic_t ref;
	atomic_t nr_busy_cpus;
	// Some core of the domain is wholly idle (SMT machines).
	int has_idle_cores;
	// How many processors an idle search may examine.
	int nr_idle_scan;
};

struct sched_domain {
	struct sched_domain *parent;
	struct sched_domain *child;
	struct sched_group *groups;
	struct sched_domain_shared *shared;
	unsigned int nr_groups;
	unsigned long min_interval;
	unsigned long max_interval;
	unsigned int busy_factor;
	unsigned int imbalance_pct;
	unsigned int cache_nice_tries;
	int flags;
	int level;
	unsigned long last_balance;
	unsigned int balance_interval;
	unsigned int span_weight;
	struct cpumask span;
	// Frees a replaced chain once no reader can still walk it.
	struct rcu_callback rcu;
};

extern struct root_domain def_root_domain;
const struct cpumask *cpu_active_mask_ptr();
int cpupri_init(struct cpupri *cp);
void cpupri_cleanup(struct cpupri *cp);
void cpupri_set(struct cpupri *cp, int cpu, int pri);
int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask);
int cpupri_find_fitness(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask,
			bool (*fitness_fn)(struct task_struct *p, int cpu));
int init_rootdomain(struct root_domain *rd);
void init_defrootdomain(void);
void rq_attach_root(struct rq *rq, struct root_domain *rd);
void sched_get_rd(struct root_domain *rd);
void sched_put_rd(struct root_domain *rd);
void set_rq_online(struct rq *rq);
void set_rq_offline(struct rq *rq);
int build_sched_domains(const struct cpumask *cpu_map, const struct sched_domain_attr *attr = nullptr);
void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu);
void partition_sched_domains(int ndoms, const struct cpumask *doms, const struct sched_domain_attr *dattr = nullptr);
void partition_sched_domains_locked(int ndoms, const struct cpumask *doms, const struct sched_domain_attr *dattr);
struct cpumask *alloc_sched_domains(unsigned int ndoms);
void free_sched_domains(struct cpumask *doms, unsigned int ndoms);
int sched_init_domains(const struct cpumask *cpu_map);
// Non-zero once after the processor topology changed (the processor layer).
int arch_update_cpu_topology(void);
unsigned int group_balance_cpu(struct sched_group *sg);
// Per processor, updated when domains are attached: the highest domain that
// shares the last-level cache, its size and first processor, and the
// shared-resource identifier.
struct sched_domain *sd_llc_of(int cpu);
struct sched_domain_shared *sd_llc_shared_of(int cpu);
// The lowest NUMA domain, the highest asymmetric-packing domain and the
// lowest domain that sees every capacity of its partition.
struct sched_domain *sd_numa_of(int cpu);
struct sched_domain *sd_asym_packing_of(int cpu);
struct sched_domain *sd_asym_cpucapacity_of(int cpu);
// Counting switches: processors whose domains see unequal capacities, and
// processors in a cluster domain.
extern int sched_asym_cpucapacity;
extern int sched_cluster_active;
// Rebuilds the list of distinct processor capacities (under the domains
// mutex); asym_cpu_capacity_count gives its length, 0 when symmetric.
void asym_cpu_capacity_scan(void);
int asym_cpu_capacity_count(void);
int sd_llc_size_of(int cpu);
int sd_llc_id_of(int cpu);
int sd_share_id_of(int cpu);
// How many partitions have been built so far.
int sched_domain_builds(void);
void balance_push_set(int cpu, bool on);
// Processors taken down by a suspend that are not back yet.
extern int num_cpus_frozen;
extern bool sched_smp_initialized;
// 0, or the error that refuses taking cpu down because the reserved
// deadline bandwidth would no longer fit.
int dl_bw_check_overflow(int cpu);
void sched_init_domains_boot(int cpu);
void sched_init_smp(void);
// The processor's SMT siblings (itself alone without SMT).
const struct cpumask *topology_smt_mask(int cpu);
