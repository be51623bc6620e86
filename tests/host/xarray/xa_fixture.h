// Common set-up of the xarray test folder: the node cache exists, and every
// test ends with no node left behind once a grace period has passed.
#pragma once

#include <gtest/gtest.h>

#include <kavro/radix-tree.h>
#include <kavro/slab.h>
#include <kavro/xarray.h>
#include "host_layer.h"

inline void *ptr(unsigned long n) { return reinterpret_cast<void *>(n << 2); }

class NodeCacheTest : public ::testing::Test {
protected:
	long base_nodes = 0;
	long base_allocs = 0;

	void SetUp() override
	{
		static bool made;
		if (!made) {
			radix_tree_init();
			made = true;
		}
		host::rcu_grace_period();
		host::printk_clear();
		host::fail_nth_alloc(0);
		base_nodes = host::kmem_cache_live(radix_tree_node_cachep);
		base_allocs = host::live_allocations();
	}

	void TearDown() override
	{
		host::fail_nth_alloc(0);
		host::rcu_grace_period();
		EXPECT_EQ(host::kmem_cache_live(radix_tree_node_cachep), base_nodes) << "nodes leaked";
		EXPECT_EQ(host::live_allocations(), base_allocs) << "memory leaked";
	}

	long live_nodes() { return host::kmem_cache_live(radix_tree_node_cachep) - base_nodes; }
};
