// Scheduling domains from hand-built topology tables: overlapping
// (distance) levels, unequal processor capacities, relaxed balancing and
// the level flags a table may supply.
#include <string.h>

#include <gtest/gtest.h>

#include "../../../kernel/scheduler/sched.h"
#include "../../../kernel/scheduler/topology.h"
#include "bits_services.h"
#include "host_layer.h"

extern struct cpumask __cpu_active_mask_sched;

namespace {

struct cpumask single[4] = {{{0x1}}, {{0x2}}, {{0x4}}, {{0x8}}};
// A ring of four nodes: each node's neighbours are one hop away.
struct cpumask ring[4] = {{{0xb}}, {{0x7}}, {{0xe}}, {{0xd}}};

const struct cpumask *node_mask(int cpu) { return &single[cpu]; }
const struct cpumask *ring_mask(int cpu) { return &ring[cpu]; }
const struct cpumask *all_mask(int cpu) { return cpu_online_mask; }
const struct cpumask *smt_mask(int cpu) { return topology_smt_mask(cpu); }
int numa_flags(void) { return SD_NUMA; }
int bad_flags(void) { return SD_SHARE_LLC | SD_BALANCE_WAKE; }

struct sched_domain_topology_level numa_topology[] = {
	{node_mask, nullptr, 0, "NODE"},
	{ring_mask, numa_flags, SDTL_OVERLAP, "NUMA"},
	{all_mask, numa_flags, SDTL_OVERLAP, "NUMA"},
	{nullptr, nullptr, 0, nullptr},
};
// The start-up table: SMT siblings, then the package.
struct sched_domain_topology_level smt_topology[] = {
	{smt_mask, cpu_smt_flags, 0, "SMT"},
	{all_mask, nullptr, 0, "PKG"},
	{nullptr, nullptr, 0, nullptr},
};

class Topologies : public ::testing::Test {
protected:
	struct cpumask all = {{0xf}};

	void SetUp() override
	{
		host::set_this_cpu(0);
		sched_init();
		__cpu_active_mask_sched.bits[0] = 0xf;
	}
	void TearDown() override
	{
		for (int cpu = 0; cpu < 4; cpu++) {
			cpu_attach_domain(nullptr, &def_root_domain, cpu);
			topology_set_cpu_scale(cpu, SCHED_CAPACITY_SCALE);
		}
		asym_cpu_capacity_scan();
		set_sched_topology(smt_topology);
		const unsigned long alone[] = {};
		host::set_smt_siblings(alone, 0);
		host::rcu_grace_period();
		__cpu_active_mask_sched.bits[0] = 0x1;
	}
	static int count_groups(struct sched_domain *sd)
	{
		int n = 0;
		struct sched_group *sg = sd->groups;
		do {
			n++;
			sg = sg->next;
		} while (sg != sd->groups && n < 8);
		return n;
	}
};

// Processor 0 sees 1 and 3 at one hop, 2 at two. Its one-hop domain has
// a group per neighbour; its two-hop domain has the one-hop spans of 0 and
// of 2 as groups, which overlap in 1 and 3. A group balances on the
// processor whose own one-hop span it is, and shares its capacity record
// with that processor's view of it.
TEST_F(Topologies, OverlappingLevelsHaveOverlappingGroups)
{
	set_sched_topology(numa_topology);
	ASSERT_EQ(build_sched_domains(&all), 0);

	for (int cpu = 0; cpu < 4; cpu++) {
		struct sched_domain *near = cpu_rq(cpu)->sd;
		ASSERT_NE(near, nullptr);
		// The one-processor node level is dropped.
		EXPECT_EQ(near->child, nullptr);
		EXPECT_EQ(near->span.bits[0], ring[cpu].bits[0]);
		EXPECT_TRUE(near->flags & SD_OVERLAP);
		EXPECT_TRUE(near->flags & SD_NUMA);
		EXPECT_EQ(near->nr_groups, 3u);
		EXPECT_EQ(near->groups->span.bits[0], 1ul << cpu);
		EXPECT_EQ(near->groups->flags, 0);
		EXPECT_EQ(sd_numa_of(cpu), near);

		struct sched_domain *far = near->parent;
		ASSERT_NE(far, nullptr);
		EXPECT_EQ(far->span.bits[0], 0xful);
		EXPECT_EQ(far->child, near);
		ASSERT_EQ(far->nr_groups, 2u);
		ASSERT_EQ(count_groups(far), 2);
		struct sched_group *local = far->groups, *other = local->next;
		int opposite = (cpu + 2) % 4;
		EXPECT_EQ(local->span.bits[0], ring[cpu].bits[0]);
		EXPECT_EQ(other->span.bits[0], ring[opposite].bits[0]);
		EXPECT_EQ(local->flags, near->flags);
		EXPECT_EQ(group_balance_cpu(local), static_cast<unsigned int>(cpu));
		EXPECT_EQ(group_balance_cpu(other), static_cast<unsigned int>(opposite));
		EXPECT_EQ(other->sgc->balance_mask.bits[0], 1ul << opposite);
		EXPECT_EQ(other->group_weight, 3u);
		EXPECT_EQ(other->sgc->capacity, 3 * SCHED_CAPACITY_SCALE);
		EXPECT_EQ(other->sgc->min_capacity, SCHED_CAPACITY_SCALE);
		// Each domain has its own groups, the capacity is shared.
		struct sched_group *theirs = cpu_rq(opposite)->sd->parent->groups;
		EXPECT_NE(other, theirs);
		EXPECT_EQ(other->sgc, theirs->sgc);
	}
	// Groups of a one-hop domain are single processors balanced by
	// themselves.
	struct sched_group *g = cpu_rq(0)->sd->groups->next;
	EXPECT_EQ(g->span.bits[0], 0x2ul);
	EXPECT_EQ(group_balance_cpu(g), 1u);

	// Replacing the domains frees every group once (the sanitizer checks).
	long live = host::live_allocations();
	set_sched_topology(smt_topology);
	ASSERT_EQ(build_sched_domains(&all), 0);
	host::rcu_grace_period();
	EXPECT_LT(host::live_allocations(), live);
	EXPECT_EQ(cpu_rq(0)->sd->flags & SD_OVERLAP, 0);
	EXPECT_EQ(sd_numa_of(0), nullptr);
}

// A build of an overlapping level that runs out of memory fails cleanly.
TEST_F(Topologies, OverlappingBuildFailsWithoutMemory)
{
	set_sched_topology(numa_topology);
	long live = host::live_allocations();
	int failures = 0;
	for (int n = 1; n < 80; n++) {
		host::fail_nth_alloc(n);
		int err = build_sched_domains(&all);
		host::fail_nth_alloc(0);
		if (err) {
			EXPECT_EQ(err, -ENOMEM) << n;
			EXPECT_EQ(host::live_allocations(), live) << n;
			failures++;
			continue;
		}
		for (int cpu = 0; cpu < 4; cpu++)
			cpu_attach_domain(nullptr, &def_root_domain, cpu);
		host::rcu_grace_period();
		break;
	}
	EXPECT_GT(failures, 20);
}

// Capacities 1024, 768, 512, 512 in SMT pairs {0,1} and {2,3}: the first
// pair's domain sees two of the three capacities, the package all three.
TEST_F(Topologies, UnequalCapacitiesAreClassified)
{
	topology_set_cpu_scale(1, 768);
	topology_set_cpu_scale(2, 512);
	topology_set_cpu_scale(3, 512);
	asym_cpu_capacity_scan();
	EXPECT_EQ(asym_cpu_capacity_count(), 3);
	const unsigned long pairs[] = {0x3, 0xc};
	host::set_smt_siblings(pairs, 2);
	int warnings = host::warn_count();
	ASSERT_EQ(build_sched_domains(&all), 0);
	// Unequal capacities under SMT are reported.
	EXPECT_GT(host::warn_count(), warnings);

	struct sched_domain *pair0 = cpu_rq(0)->sd, *pair2 = cpu_rq(2)->sd;
	ASSERT_NE(pair0->parent, nullptr);
	EXPECT_EQ(pair0->flags & (SD_ASYM_CPUCAPACITY | SD_ASYM_CPUCAPACITY_FULL), SD_ASYM_CPUCAPACITY);
	EXPECT_EQ(pair2->flags & (SD_ASYM_CPUCAPACITY | SD_ASYM_CPUCAPACITY_FULL), 0);
	struct sched_domain *pkg = pair0->parent;
	EXPECT_EQ(pkg->flags & (SD_ASYM_CPUCAPACITY | SD_ASYM_CPUCAPACITY_FULL),
		  SD_ASYM_CPUCAPACITY | SD_ASYM_CPUCAPACITY_FULL);
	// Unequal capacities above: the pairs do not prefer siblings.
	EXPECT_EQ(pair0->flags & SD_PREFER_SIBLING, 0);
	EXPECT_EQ(sd_asym_cpucapacity_of(0), pkg);
	EXPECT_EQ(sd_asym_cpucapacity_of(3), cpu_rq(3)->sd->parent);
	EXPECT_EQ(sched_asym_cpucapacity, 4);
	// Group capacities add up their processors.
	EXPECT_EQ(pkg->groups->sgc->capacity, 1024ul + 768);
	EXPECT_EQ(pkg->groups->sgc->min_capacity, 768ul);
	EXPECT_EQ(pkg->groups->sgc->max_capacity, 1024ul);
	EXPECT_EQ(pkg->groups->next->sgc->capacity, 1024ul);

	// Partitions of one capacity each see no asymmetry.
	struct cpumask halves[2] = {{{0x3}}, {{0xc}}};
	partition_sched_domains(2, halves);
	EXPECT_EQ(cpu_rq(2)->sd->flags & SD_ASYM_CPUCAPACITY, 0);

	// Equal capacities again: the list empties and the switch goes off.
	for (int cpu = 0; cpu < 4; cpu++)
		topology_set_cpu_scale(cpu, SCHED_CAPACITY_SCALE);
	asym_cpu_capacity_scan();
	EXPECT_EQ(asym_cpu_capacity_count(), 0);
	ASSERT_EQ(build_sched_domains(&all), 0);
	EXPECT_EQ(sched_asym_cpucapacity, 0);
	EXPECT_TRUE(cpu_rq(0)->sd->flags & SD_PREFER_SIBLING);
}

// The relax level leaves new-idle and wake balancing out from that level
// up; a partition whose attributes change is rebuilt, one whose attributes
// stay is not.
TEST_F(Topologies, RelaxLevelAndPartitionAttributes)
{
	const unsigned long pairs[] = {0x3, 0xc};
	host::set_smt_siblings(pairs, 2);
	const struct {
		int level;
		bool smt_newidle, pkg_newidle;
	} cases[] = {{-1, true, true}, {0, false, false}, {1, true, false}, {2, true, true}};
	for (const auto &c : cases) {
		struct sched_domain_attr attr = {c.level};
		int builds = sched_domain_builds();
		partition_sched_domains(1, &all, &attr);
		EXPECT_EQ(sched_domain_builds(), builds + 1) << c.level;
		struct sched_domain *smt = cpu_rq(1)->sd;
		ASSERT_NE(smt->parent, nullptr);
		EXPECT_EQ(!!(smt->flags & SD_BALANCE_NEWIDLE), c.smt_newidle) << c.level;
		EXPECT_EQ(!!(smt->parent->flags & SD_BALANCE_NEWIDLE), c.pkg_newidle) << c.level;
		EXPECT_EQ(smt->parent->flags & SD_BALANCE_WAKE, 0);
		partition_sched_domains(1, &all, &attr);
		EXPECT_EQ(sched_domain_builds(), builds + 1) << c.level;
	}
	// No attributes equals the default attributes.
	int builds = sched_domain_builds();
	struct sched_domain_attr none = {-1};
	partition_sched_domains(1, &all, &none);
	EXPECT_EQ(sched_domain_builds(), builds + 1);
	partition_sched_domains(1, &all, nullptr);
	EXPECT_EQ(sched_domain_builds(), builds + 1);
	partition_sched_domains(1, nullptr, nullptr); // all active processors
	EXPECT_EQ(sched_domain_builds(), builds + 1);
}

// Flags a level may not supply are reported and dropped.
TEST_F(Topologies, ForeignLevelFlagsAreDropped)
{
	struct sched_domain_topology_level bad[] = {
		{all_mask, bad_flags, 0, "PKG"},
		{nullptr, nullptr, 0, nullptr},
	};
	set_sched_topology(bad);
	int warnings = host::warn_count();
	ASSERT_EQ(build_sched_domains(&all), 0);
	EXPECT_GT(host::warn_count(), warnings);
	struct sched_domain *sd = cpu_rq(0)->sd;
	ASSERT_NE(sd, nullptr);
	EXPECT_TRUE(sd->flags & SD_SHARE_LLC);
	EXPECT_EQ(sd->flags & SD_BALANCE_WAKE, 0);
	EXPECT_EQ(sd_llc_of(0), sd);
	EXPECT_EQ(sd_llc_shared_of(0), sd->shared);

	// A table with too many levels is refused.
	struct sched_domain_topology_level deep[] = {
		{all_mask, nullptr, 0, "A"}, {all_mask, nullptr, 0, "B"}, {all_mask, nullptr, 0, "C"},
		{all_mask, nullptr, 0, "D"}, {all_mask, nullptr, 0, "E"}, {nullptr, nullptr, 0, nullptr},
	};
	warnings = host::warn_count();
	set_sched_topology(deep);
	EXPECT_GT(host::warn_count(), warnings);
	ASSERT_EQ(build_sched_domains(&all), 0);
	EXPECT_EQ(cpu_rq(0)->sd->level, 0);
}

} // namespace
