// CPU grouping and the processor-mask walks.
#include <vector>

#include <gtest/gtest.h>

#include <kavro/cpumask.h>
#include <kavro/group_cpus.h>
#include <kavro/slab.h>
#include "bits_services.h"
#include "host_layer.h"

namespace {

class Cpus : public ::testing::Test {
protected:
	void TearDown() override
	{
		host::set_cpus(0xf, 0xf, 0xf);
		host::set_smt_siblings(nullptr, 0);
		host::set_this_cpu(0);
	}
};

std::vector<unsigned long> groups(unsigned int n)
{
	struct cpumask *masks = group_cpus_evenly(n);
	std::vector<unsigned long> v;
	if (!masks)
		return v;
	for (unsigned int i = 0; i < n; i++)
		v.push_back(cpumask_bits(&masks[i])[0]);
	kfree(masks);
	return v;
}

using masks = std::vector<unsigned long>;

TEST_F(Cpus, GroupsKeepSmtSiblingsTogether)
{
	const unsigned long pairs[] = {0x3, 0xc};
	host::set_smt_siblings(pairs, 2);
	EXPECT_EQ(groups(3), (masks{0x3, 0x4, 0x8}));
	EXPECT_EQ(groups(2), (masks{0x3, 0xc}));
	EXPECT_EQ(groups(1), (masks{0xf}));

	const unsigned long crossed[] = {0x5, 0xa};
	host::set_smt_siblings(crossed, 2);
	EXPECT_EQ(groups(3), (masks{0x5, 0x2, 0x8}));
	EXPECT_EQ(groups(4), (masks{0x1, 0x2, 0x4, 0x8}));
}

TEST_F(Cpus, PresentProcessorsFirstThenTheOthers)
{
	host::printk_clear();
	// More groups than processors: four get one each, the rest stay empty,
	// with a one-time warning.
	EXPECT_EQ(groups(8), (masks{0x1, 0x2, 0x4, 0x8, 0, 0, 0, 0}));
	EXPECT_EQ(host::warn_count(), 1);
	groups(8);
	EXPECT_EQ(host::warn_count(), 1);

	// Two present: they take groups 0 and 1, the absent ones 2 and 3.
	host::set_cpus(0xf, 0x3, 0x3);
	EXPECT_EQ(groups(8), (masks{0x1, 0x2, 0x4, 0x8, 0, 0, 0, 0}));
	// One present in group 0; the three others continue at group 1 and
	// wrap round to group 0.
	host::set_cpus(0xf, 0x1, 0x1);
	EXPECT_EQ(groups(2), (masks{0x9, 0x6}));
	// The present ones used every group: the others start over at 0.
	host::set_cpus(0xf, 0x5, 0x5);
	EXPECT_EQ(groups(2), (masks{0x3, 0xc}));
}

TEST_F(Cpus, EveryPossibleProcessorExactlyOnce)
{
	u32 seed = 1;
	auto next = [&] { return seed = seed * 1103515245 + 12345, seed >> 16; };
	for (int round = 0; round < 200; round++) {
		unsigned long possible = next() & 0xf;
		if (!possible)
			possible = 1;
		unsigned long present = possible & next();
		host::set_cpus(possible, present, present ? present : 1);
		unsigned long sib = next() & 0xf;
		host::set_smt_siblings(&sib, sib ? 1 : 0);
		for (unsigned int n = 1; n <= 6; n++) {
			masks g = groups(n);
			ASSERT_EQ(g.size(), n);
			unsigned long all = 0;
			unsigned int filled = 0;
			for (unsigned long m : g) {
				ASSERT_EQ(all & m, 0u) << "a processor in two groups";
				all |= m;
				filled += m != 0;
			}
			ASSERT_EQ(all, possible);
			unsigned int want = n < hweight32(possible) ? n : hweight32(possible);
			ASSERT_EQ(filled, want);
		}
	}
}

TEST_F(Cpus, NoGroupsOrNoMemory)
{
	long live = host::live_allocations();
	EXPECT_EQ(group_cpus_evenly(0), nullptr);
	EXPECT_EQ(group_cpus_evenly(1U << 30), nullptr);
	host::fail_nth_alloc(1);
	EXPECT_EQ(group_cpus_evenly(2), nullptr);
	host::fail_nth_alloc(2);
	EXPECT_EQ(group_cpus_evenly(2), nullptr);
	EXPECT_EQ(host::live_allocations(), live);
}

TEST_F(Cpus, LocalSpreadCountsOnlineProcessors)
{
	host::set_cpus(0xf, 0xf, 0xb);
	unsigned int want[] = {0, 1, 3, 0, 1, 3};
	for (unsigned int i = 0; i < 6; i++)
		EXPECT_EQ(cpumask_local_spread(i, -1), want[i]) << i;
}

TEST_F(Cpus, WrappingWalkVisitsEachOnce)
{
	struct cpumask m = {{0xf}};
	auto walk = [](const struct cpumask *mask, int start) {
		std::vector<unsigned int> v;
		for (unsigned int cpu = cpumask_next_wrap(start - 1, mask, start, false); cpu < nr_cpu_ids;
		     cpu = cpumask_next_wrap(cpu, mask, start, true)) {
			v.push_back(cpu);
			if (v.size() > 8)
				break;
		}
		return v;
	};
	EXPECT_EQ(walk(&m, 2), (std::vector<unsigned int>{2, 3, 0, 1}));
	EXPECT_EQ(walk(&m, 0), (std::vector<unsigned int>{0, 1, 2, 3}));
	m.bits[0] = 0x5;
	EXPECT_EQ(walk(&m, 1), (std::vector<unsigned int>{2, 0}));
	EXPECT_EQ(walk(&m, 3), (std::vector<unsigned int>{0, 2}));
	m.bits[0] = 0;
	EXPECT_EQ(walk(&m, 1), (std::vector<unsigned int>{}));
	// A start beyond the processors ends the walk after one round rather
	// than going round forever.
	m.bits[0] = 0x3;
	EXPECT_EQ(walk(&m, 9), (std::vector<unsigned int>{0, 1}));
}

TEST_F(Cpus, DistributionIsRoundRobinPerCallingProcessor)
{
	struct cpumask only0 = {{0x1}}, all = {{0xf}}, odd = {{0xa}}, low = {{0x6}};
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(cpumask_any_distribute(&only0), 0u);

	host::set_this_cpu(1);
	unsigned int want[] = {1, 2, 3, 0, 1};
	for (unsigned int w : want)
		EXPECT_EQ(cpumask_any_distribute(&all), w);
	// Another processor keeps its own place.
	host::set_this_cpu(2);
	EXPECT_EQ(cpumask_any_distribute(&all), 1u);
	EXPECT_EQ(cpumask_any_and_distribute(&odd, &low), 1u);
	EXPECT_EQ(cpumask_any_and_distribute(&odd, &low), 1u);
	struct cpumask none = {{0}};
	EXPECT_GE(cpumask_any_distribute(&none), nr_cpu_ids);
}

} // namespace
