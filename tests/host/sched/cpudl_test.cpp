// The earliest-deadline heap of a root domain: heap order with wrap-around
// deadlines, position bookkeeping, the free mask, and what a search offers.
#include <string.h>

#include <random>

#include <gtest/gtest.h>

#include "../../../kernel/scheduler/sched.h"
#include "../../../kernel/scheduler/topology.h"
#include "bits_services.h"
#include "host_layer.h"
#include "sched_services.h"

namespace {

bool before(u64 a, u64 b) { return static_cast<s64>(a - b) < 0; }

class Cpudl : public ::testing::Test {
protected:
	struct cpudl cp;
	struct task_struct task;

	void SetUp() override
	{
		host::set_cpus(0xf, 0xf, 0xf);
		ASSERT_EQ(cpudl_init(&cp), 0);
		memset(&task, 0, sizeof(task));
		task.cpus_ptr = &task.cpus_mask;
	}
	void TearDown() override { cpudl_cleanup(&cp); }

	// Heap order, and every position and processor pointing at each other.
	void expect_consistent()
	{
		for (int i = 1; i < cp.size; i++)
			EXPECT_FALSE(before(cp.elements[(i - 1) / 2].dl, cp.elements[i].dl)) << "position " << i;
		int in_heap = 0;
		for (int c = 0; c < 4; c++) {
			int idx = cp.elements[c].idx;
			if (idx == IDX_INVALID)
				continue;
			in_heap++;
			ASSERT_LT(idx, cp.size);
			EXPECT_EQ(cp.elements[idx].cpu, c);
		}
		EXPECT_EQ(in_heap, cp.size);
	}

	void allow(unsigned long mask)
	{
		cpumask_clear(&task.cpus_mask);
		for (int c = 0; c < 4; c++)
			if (mask & (1ul << c))
				cpumask_set_cpu(c, &task.cpus_mask);
	}
};

TEST_F(Cpudl, LatestDeadlineIsOnTopAndUpdatesMoveBothWays)
{
	cpudl_set(&cp, 0, 100);
	cpudl_set(&cp, 1, 400);
	cpudl_set(&cp, 2, 300);
	cpudl_set(&cp, 3, 200);
	expect_consistent();
	EXPECT_EQ(cp.elements[0].cpu, 1);
	EXPECT_TRUE(cpumask_empty(&cp.free_cpus));

	// Later on the top: stays. Earlier: sinks below the later children.
	cpudl_set(&cp, 1, 500);
	EXPECT_EQ(cp.elements[0].cpu, 1);
	cpudl_set(&cp, 1, 50);
	expect_consistent();
	EXPECT_EQ(cp.elements[0].cpu, 2);
	EXPECT_NE(cp.elements[1].idx, 0);
	// A low one raised to the latest climbs to the top.
	cpudl_set(&cp, 0, 1000);
	expect_consistent();
	EXPECT_EQ(cp.elements[0].cpu, 0);
}

TEST_F(Cpudl, ClearRemovesFromTheHeapAndSetsTheFreeMask)
{
	cpudl_set(&cp, 0, 100);
	cpudl_set(&cp, 1, 400);
	cpudl_set(&cp, 2, 300);
	cpudl_clear(&cp, 1, true);
	expect_consistent();
	EXPECT_EQ(cp.size, 2);
	EXPECT_EQ(cp.elements[1].idx, IDX_INVALID);
	EXPECT_EQ(cp.elements[0].cpu, 2);
	EXPECT_TRUE(cpumask_test_cpu(1, &cp.free_cpus));

	// Not in the heap: only the free mask changes, both ways.
	cpudl_clear(&cp, 3, true);
	EXPECT_EQ(cp.size, 2);
	EXPECT_TRUE(cpumask_test_cpu(3, &cp.free_cpus));
	cpudl_clear(&cp, 3, false);
	EXPECT_FALSE(cpumask_test_cpu(3, &cp.free_cpus));
	expect_consistent();
	// Entering the heap leaves the free mask.
	cpudl_set(&cp, 1, 10);
	EXPECT_FALSE(cpumask_test_cpu(1, &cp.free_cpus));
	expect_consistent();
}

TEST_F(Cpudl, DeadlinesCompareAcrossTheWrapPoint)
{
	cpudl_set(&cp, 0, 0xfffffffffffffff0ull);
	cpudl_set(&cp, 1, 0x10);                  // 32 ns after cpu 0's
	cpudl_set(&cp, 2, 0xffffffffffffff00ull); // before both
	expect_consistent();
	EXPECT_EQ(cp.elements[0].cpu, 1);
	cpudl_clear(&cp, 1, false);
	EXPECT_EQ(cp.elements[0].cpu, 0);
}

TEST_F(Cpudl, RandomSetsAndClearsKeepTheHeap)
{
	std::mt19937 rng(7);
	for (int step = 0; step < 2000; step++) {
		int cpu = static_cast<int>(rng() % 4);
		if (rng() % 3 == 0)
			cpudl_clear(&cp, cpu, true);
		else
			cpudl_set(&cp, cpu, 0xffffffffff000000ull + rng() % 0x2000000);
		expect_consistent();
		if (HasFailure())
			break;
		// The top is the latest of all entries.
		for (int i = 0; i < cp.size; i++)
			ASSERT_FALSE(before(cp.elements[0].dl, cp.elements[i].dl));
	}
}

TEST_F(Cpudl, FindOffersFreeAllowedProcessorsFirst)
{
	struct cpumask later;
	cpudl_set(&cp, 0, 500);
	cpudl_set(&cp, 1, 900);
	cpudl_clear(&cp, 2, true);
	cpudl_clear(&cp, 3, true);

	// Free and allowed: exactly those, whatever the heap holds.
	allow(0xb);
	task.dl.deadline = 10000;
	EXPECT_EQ(cpudl_find(&cp, &task, &later), 1);
	EXPECT_EQ(later.bits[0], 0x8ul);

	// No free processor allowed: the top one, if the task is more urgent.
	static const struct {
		unsigned long allowed;
		u64 deadline;
		int found;
	} cases[] = {{0x3, 800, 1}, {0x3, 900, 0}, {0x3, 1000, 0}, {0x1, 100, 0}};
	for (const auto &c : cases) {
		allow(c.allowed);
		task.dl.deadline = c.deadline;
		cpumask_clear(&later);
		EXPECT_EQ(cpudl_find(&cp, &task, &later), c.found) << c.allowed << " " << c.deadline;
		EXPECT_EQ(later.bits[0], c.found ? 0x2ul : 0ul) << c.allowed << " " << c.deadline;
		EXPECT_EQ(cpudl_find(&cp, &task, nullptr), c.found);
	}
}

} // namespace
