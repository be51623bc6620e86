// Processor priority vectors, root domains and scheduling domains.
#include <string.h>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include "../../../kernel/scheduler/sched.h"
#include "../../../kernel/scheduler/topology.h"
#include "bits_services.h"
#include "host_layer.h"

extern struct cpumask __cpu_active_mask_sched;

namespace {

struct task_struct task_at(int prio, unsigned long allowed)
{
	struct task_struct p;
	memset(&p, 0, sizeof(p));
	p.prio = prio;
	p.cpus_mask.bits[0] = allowed;
	p.cpus_ptr = &p.cpus_mask;
	return p;
}

bool reject_all(struct task_struct *, int) { return false; }

TEST(Cpupri, FindsTheLowestLevelBelowTheTask)
{
	static struct cpupri cp;
	ASSERT_EQ(cpupri_init(&cp), 0);
	__cpu_active_mask_sched.bits[0] = 0xf;
	cpupri_set(&cp, 0, MAX_RT_PRIO - 1); // only normal tasks: level 0
	cpupri_set(&cp, 1, 10);              // a real-time task: level 89
	cpupri_set(&cp, 2, MAX_RT_PRIO);     // a deadline or stop task: level 100
	EXPECT_EQ(cp.cpu_levels[0], 0);
	EXPECT_EQ(cp.cpu_levels[1], 89);
	EXPECT_EQ(cp.cpu_levels[2], 100);
	EXPECT_EQ(cp.cpu_levels[3], CPUPRI_INVALID);

	struct cpumask lowest;
	struct task_struct rt = task_at(10, 0xf);
	EXPECT_EQ(cpupri_find(&cp, &rt, &lowest), 1);
	EXPECT_EQ(lowest.bits[0], 0x1ul);
	// A task at level 0 has no level below it.
	struct task_struct normal = task_at(MAX_RT_PRIO - 1, 0xf);
	EXPECT_EQ(cpupri_find(&cp, &normal, &lowest), 0);
	// Not allowed where the low levels are.
	struct task_struct pinned = task_at(10, 0x2);
	EXPECT_EQ(cpupri_find(&cp, &pinned, &lowest), 0);
	// Priority goes before fitness: a second pass without it.
	struct task_struct high = task_at(0, 0xf);
	EXPECT_EQ(cpupri_find_fitness(&cp, &high, &lowest, reject_all), 1);
	EXPECT_EQ(lowest.bits[0], 0x1ul);

	// Moving a processor between levels leaves it at exactly one.
	cpupri_set(&cp, 0, 50);
	EXPECT_EQ(atomic_read(&cp.level_vectors[0].count), 0);
	EXPECT_EQ(cp.level_vectors[0].mask.bits[0], 0ul);
	EXPECT_EQ(atomic_read(&cp.level_vectors[49].count), 1);
	cpupri_cleanup(&cp);
	__cpu_active_mask_sched.bits[0] = 0x1;
}

class Domains : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::set_this_cpu(0);
		sched_init();
	}
	void TearDown() override
	{
		const unsigned long alone[] = {};
		host::set_smt_siblings(alone, 0);
		host::set_cpus(0xf, 0xf, 0xf);
	}
	static int depth(int cpu)
	{
		int n = 0;
		for (struct sched_domain *sd = cpu_rq(cpu)->sd; sd; sd = sd->parent)
			n++;
		return n;
	}
};

TEST_F(Domains, WithoutSmtOnlyThePackageLevelRemains)
{
	__cpu_active_mask_sched.bits[0] = 0xf;
	struct cpumask all = {{0xf}};
	ASSERT_EQ(build_sched_domains(&all), 0);
	for (int cpu = 0; cpu < 4; cpu++) {
		ASSERT_EQ(depth(cpu), 1) << cpu;
		struct sched_domain *sd = cpu_rq(cpu)->sd;
		EXPECT_EQ(sd->span.bits[0], 0xful);
		EXPECT_EQ(sd->nr_groups, 4u);
		EXPECT_EQ(sd->imbalance_pct, 117u);
		EXPECT_EQ(cpu_rq(cpu)->rd, cpu_rq(0)->rd);
		EXPECT_TRUE(cpumask_test_cpu(cpu, &cpu_rq(cpu)->rd->online));
	}
	EXPECT_NE(cpu_rq(0)->rd, &def_root_domain);
	__cpu_active_mask_sched.bits[0] = 0x1;
}

TEST_F(Domains, SmtPairsGiveTwoLevels)
{
	const unsigned long pairs[] = {0x3, 0xc};
	host::set_smt_siblings(pairs, 2);
	__cpu_active_mask_sched.bits[0] = 0xf;
	struct cpumask all = {{0xf}};
	ASSERT_EQ(build_sched_domains(&all), 0);
	struct sched_domain *smt = cpu_rq(2)->sd;
	ASSERT_NE(smt, nullptr);
	EXPECT_EQ(smt->span.bits[0], 0xcul);
	EXPECT_EQ(smt->imbalance_pct, 110u);
	ASSERT_NE(smt->parent, nullptr);
	EXPECT_EQ(smt->parent->span.bits[0], 0xful);
	EXPECT_EQ(smt->parent->nr_groups, 2u);
	EXPECT_EQ(smt->parent->child, smt);
	__cpu_active_mask_sched.bits[0] = 0x1;
}

// Two SMT pairs {0,1} and {2,3}: each domain's groups form a circle that
// starts with the processor's own; package-level groups are the pairs,
// shared between the processors' domains, with the pair's capacity and the
// SMT level's flags; the pairs share the last-level cache.
TEST_F(Domains, GroupsOfAFourProcessorTopology)
{
	const unsigned long pairs[] = {0x3, 0xc};
	host::set_smt_siblings(pairs, 2);
	__cpu_active_mask_sched.bits[0] = 0xf;
	struct cpumask all = {{0xf}};
	ASSERT_EQ(build_sched_domains(&all), 0);

	for (int cpu = 0; cpu < 4; cpu++) {
		struct sched_domain *smt = cpu_rq(cpu)->sd, *pkg = smt->parent;
		ASSERT_NE(pkg, nullptr);
		struct sched_group *sg = smt->groups;
		ASSERT_NE(sg, nullptr);
		EXPECT_EQ(sg->span.bits[0], 1ul << cpu);
		EXPECT_EQ(sg->next->span.bits[0], 1ul << (cpu ^ 1));
		EXPECT_EQ(sg->next->next, sg);
		EXPECT_EQ(sg->sgc->capacity, SCHED_CAPACITY_SCALE);

		struct sched_group *local = pkg->groups, *remote = local->next;
		unsigned long pair = cpu < 2 ? 0x3 : 0xc;
		EXPECT_EQ(local->span.bits[0], pair);
		EXPECT_EQ(remote->span.bits[0], 0xful & ~pair);
		EXPECT_EQ(remote->next, local);
		EXPECT_EQ(local->group_weight, 2u);
		EXPECT_EQ(local->sgc->capacity, 2 * SCHED_CAPACITY_SCALE);
		EXPECT_EQ(local->sgc->min_capacity, SCHED_CAPACITY_SCALE);
		EXPECT_EQ(group_balance_cpu(local), cpu < 2 ? 0u : 2u);
		EXPECT_EQ(local->flags, smt->flags);
		EXPECT_TRUE(local->flags & SD_SHARE_CPUCAPACITY);

		EXPECT_EQ(sd_llc_of(cpu), smt);
		EXPECT_EQ(sd_llc_id_of(cpu), cpu < 2 ? 0 : 2);
		EXPECT_EQ(sd_llc_size_of(cpu), 2);
		ASSERT_NE(smt->shared, nullptr);
		EXPECT_EQ(atomic_read(&smt->shared->nr_busy_cpus), 2);
	}
	// One record per group, whichever processor's domain reaches it.
	EXPECT_EQ(cpu_rq(0)->sd->parent->groups, cpu_rq(1)->sd->parent->groups);
	EXPECT_EQ(cpu_rq(0)->sd->parent->groups->next, cpu_rq(2)->sd->parent->groups);
	EXPECT_EQ(cpu_rq(0)->sd->shared, cpu_rq(1)->sd->shared);
	EXPECT_NE(cpu_rq(0)->sd->shared, cpu_rq(2)->sd->shared);

	// Rebuilding without SMT frees the old domains and their shared groups
	// (the sanitizer checks each is freed once); the SMT level is dropped,
	// the package level's groups are single processors and its local group
	// carries no child flags; nothing shares a cache.
	const unsigned long alone[] = {};
	host::set_smt_siblings(alone, 0);
	ASSERT_EQ(build_sched_domains(&all), 0);
	for (int cpu = 0; cpu < 4; cpu++) {
		struct sched_domain *pkg = cpu_rq(cpu)->sd;
		ASSERT_EQ(pkg->child, nullptr);
		struct sched_group *sg = pkg->groups;
		EXPECT_EQ(sg->span.bits[0], 1ul << cpu);
		EXPECT_EQ(sg->flags, 0);
		int n = 0;
		do {
			n++;
			sg = sg->next;
		} while (sg != pkg->groups && n < 8);
		EXPECT_EQ(n, 4);
		EXPECT_EQ(sd_llc_of(cpu), nullptr);
		EXPECT_EQ(sd_llc_id_of(cpu), cpu);
	}
	// The replaced chains (one per processor) and the replaced root domain
	// go after a grace period.
	EXPECT_EQ(host::rcu_grace_period(), 5);
	// Detaching gives each processor its own cache identity back.
	for (int cpu = 0; cpu < 4; cpu++)
		cpu_attach_domain(nullptr, &def_root_domain, cpu);
	EXPECT_EQ(sd_llc_size_of(3), 1);
	__cpu_active_mask_sched.bits[0] = 0x1;
}

TEST_F(Domains, OneProcessorHasNoDomain)
{
	struct cpumask one = {{0x1}};
	ASSERT_EQ(build_sched_domains(&one), 0);
	EXPECT_EQ(cpu_rq(0)->sd, nullptr);
}

} // namespace

namespace {

TEST(Partitions, IdenticalSetBuildsNothingNew)
{
	host::set_this_cpu(0);
	sched_init();
	__cpu_active_mask_sched.bits[0] = 0xf;
	int before = sched_domain_builds();
	partition_sched_domains(1, nullptr);
	EXPECT_EQ(sched_domain_builds(), before + 1);
	struct sched_domain *sd = cpu_rq(1)->sd;
	ASSERT_NE(sd, nullptr);
	partition_sched_domains(1, nullptr);
	EXPECT_EQ(sched_domain_builds(), before + 1);
	EXPECT_EQ(cpu_rq(1)->sd, sd);

	// Two partitions: each gets its own root domain.
	struct cpumask two[2] = {{{0x3}}, {{0xc}}};
	partition_sched_domains(2, two);
	EXPECT_EQ(sched_domain_builds(), before + 3);
	EXPECT_NE(cpu_rq(0)->rd, cpu_rq(2)->rd);
	EXPECT_EQ(cpu_rq(0)->rd, cpu_rq(1)->rd);
	EXPECT_EQ(cpu_rq(0)->sd->span.bits[0], 0x3ul);
	__cpu_active_mask_sched.bits[0] = 0x1;
}

} // namespace

namespace {

TEST(Partitions, InconsistentSpansFailTheBuild)
{
	host::set_this_cpu(0);
	sched_init();
	const unsigned long groups[] = {0x3, 0x6};
	host::set_smt_siblings(groups, 2); // cpu0 {0,1}, cpu1 and cpu2 {1,2}
	struct cpumask all = {{0xf}};
	EXPECT_EQ(build_sched_domains(&all), -EINVAL);
	EXPECT_EQ(cpu_rq(0)->sd, nullptr);
	EXPECT_EQ(cpu_rq(0)->rd, &def_root_domain);
	const unsigned long alone[] = {};
	host::set_smt_siblings(alone, 0);
}

} // namespace
