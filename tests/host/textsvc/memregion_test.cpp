#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/memregion.h>
#include <kavro/xarray.h>
#include "host_layer.h"

namespace {

TEST(Memregion, LowestFreeNumberFirstAndReuse)
{
	static bool nodes_ready;
	if (!nodes_ready) {
		radix_tree_init();
		nodes_ready = true;
	}
	host::printk_clear();

	int ids[5];
	for (int i = 0; i < 5; i++) {
		ids[i] = memregion_alloc(GFP_KERNEL);
		EXPECT_EQ(ids[i], i);
	}
	memregion_free(ids[1]);
	memregion_free(ids[3]);
	EXPECT_EQ(memregion_alloc(GFP_KERNEL), 1);
	EXPECT_EQ(memregion_alloc(GFP_KERNEL), 3);
	EXPECT_EQ(memregion_alloc(GFP_KERNEL), 5);

	// Freeing a number that is not taken warns and changes nothing;
	// negative numbers are ignored.
	memregion_free(42);
	EXPECT_EQ(host::warn_count(), 1);
	memregion_free(-1);
	EXPECT_EQ(host::warn_count(), 1);
	EXPECT_EQ(memregion_alloc(GFP_KERNEL), 6);

	for (int i = 0; i <= 6; i++)
		memregion_free(i);
	EXPECT_EQ(host::warn_count(), 1);
	EXPECT_EQ(memregion_alloc(GFP_KERNEL), 0);
	memregion_free(0);
}

} // namespace
