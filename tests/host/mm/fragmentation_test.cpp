// The fragmentation indexes of a zone, from its free blocks per order.
#include <gtest/gtest.h>

#include <kavro/mmzone.h>
#include "host_layer.h"

namespace {
struct zone zone_with(std::initializer_list<std::pair<unsigned, unsigned long>> blocks)
{
	struct zone z = {};
	for (auto [order, n] : blocks)
		z.free_area[order].nr_free = n;
	return z;
}

TEST(Fragmentation, IndexesFollowTheFreeBlocks)
{
	static const struct {
		std::initializer_list<std::pair<unsigned, unsigned long>> blocks;
		unsigned order;
		int frag, unusable;
		unsigned extfrag;
	} cases[] = {
		// No free memory at all: not fragmentation; everything unusable.
		{{}, 3, 0, 1000, 0},
		// A block of the order or larger exists: the request succeeds.
		{{{4, 1}}, 3, -1000, 0, 0},
		{{{0, 8}, {5, 1}}, 3, -1000, 200, 20},
		// 64 single pages and nothing larger: plenty of memory, all
		// fragmented. 1000 - (1000 + 64000 / 8) / 64 = 860.
		{{{0, 64}}, 3, 860, 1000, 100},
		// Two order-2 blocks, an order-3 request: 1000 - (1000 + 1000) / 2 = 0.
		{{{2, 2}}, 3, 0, 1000, 100},
		// Order 0 always succeeds while anything is free.
		{{{1, 3}}, 0, -1000, 0, 0},
	};
	for (const auto &c : cases) {
		struct zone z = zone_with(c.blocks);
		struct contig_page_info info;
		fill_contig_page_info(&z, c.order, &info);
		EXPECT_EQ(fragmentation_index(&z, c.order), c.frag) << c.order;
		EXPECT_EQ(unusable_free_index(c.order, &info), c.unusable) << c.order;
		EXPECT_EQ(extfrag_for_order(&z, c.order), c.extfrag) << c.order;
	}
	struct zone z = zone_with({{0, 4}});
	const int warns = host::warn_count();
	EXPECT_EQ(fragmentation_index(&z, NR_PAGE_ORDERS), 0); // beyond the largest order
	EXPECT_EQ(host::warn_count(), warns + 1);
}
} // namespace
