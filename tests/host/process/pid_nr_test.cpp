#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/pid_namespace.h>
#include <kavro/radix-tree.h>
#include "host_layer.h"

namespace {

struct PidNumbers : ::testing::Test {
	struct pid_namespace ns = {};
	int saved_max = pid_max;
	void SetUp() override
	{
		static bool made;
		if (!made) {
			radix_tree_init();
			made = true;
		}
		idr_init(&ns.idr);
		ns.pids_live = NS_ADMITS_NEW;
	}
	void TearDown() override
	{
		idr_destroy(&ns.idr);
		pid_max = saved_max;
		host::rcu_grace_period();
	}
	int take(int requested = 0)
	{
		const int nr = pid_ns_alloc_number(&ns, requested);
		if (nr > 0)
			pid_ns_publish(&ns, nr, this);
		return nr;
	}
};

TEST_F(PidNumbers, IncreasingThenWrapToTheFloor)
{
	pid_max = 400;
	for (int i = 1; i < 400; i++)
		ASSERT_EQ(take(), i);
	EXPECT_EQ(ns.pids_live, NS_ADMITS_NEW + 399);
	EXPECT_EQ(take(), -EAGAIN);
	// Free some low and some high numbers: after the wrap only those at or
	// above the floor come back, lowest first.
	for (int nr : {5, 299, 300, 350, 301})
		pid_ns_free_number(&ns, nr, true);
	EXPECT_EQ(take(), 300);
	EXPECT_EQ(take(), 301);
	EXPECT_EQ(take(), 350);
	EXPECT_EQ(take(), -EAGAIN);
	EXPECT_EQ(idr_find(&ns.idr, 5), nullptr);
}

TEST_F(PidNumbers, BelowTheFloorTheCursorWrapsToOne)
{
	pid_max = 32768;
	for (int i = 1; i <= 10; i++)
		ASSERT_EQ(take(), i);
	pid_ns_free_number(&ns, 3, true);
	EXPECT_EQ(take(), 11);
	EXPECT_EQ(idr_get_cursor(&ns.idr), 12u);
}

TEST_F(PidNumbers, RequestedNumbers)
{
	EXPECT_EQ(take(1), 1);
	EXPECT_EQ(take(1), -EEXIST);
	EXPECT_EQ(take(500), 500);
	EXPECT_EQ(take(500), -EEXIST);
	// A reserved number is not found until it is published.
	const int nr = pid_ns_alloc_number(&ns, 42);
	EXPECT_EQ(nr, 42);
	EXPECT_EQ(idr_find(&ns.idr, 42), nullptr);
	pid_ns_publish(&ns, 42, this);
	EXPECT_EQ(idr_find(&ns.idr, 42), this);
	pid_ns_free_number(&ns, 42, true);
	EXPECT_EQ(idr_find(&ns.idr, 42), nullptr);
	EXPECT_EQ(take(42), 42);
}

} // namespace
