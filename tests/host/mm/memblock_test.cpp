// The boot memory block allocator: adding, reserving, removing and
// trimming ranges, and allocation from what is free.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kavro/memblock.h>
#include <kavro/errno.h>
#include <kavro/slab_internal.h>
#include <kavro/zone_movable.h>
#include "host_layer.h"

namespace {
struct Range {
	u64 base, size;
	u32 flags;
};

class Memblock : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_slab_state = slab_state;
		slab_state = 0; // the slab allocator is not up during start-up
		for (struct memblock_list *l : {&memblock.memory, &memblock.reserved}) {
			l->count = 0;
			l->total = 0;
			l->entries[0] = {0, 0, 0};
		}
		memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
		memblock_allow_resize();
	}
	void TearDown() override { slab_state = saved_slab_state; }

	static void expect_list(const struct memblock_list &l, std::initializer_list<Range> want)
	{
		ASSERT_EQ(l.count, want.size());
		u64 total = 0;
		unsigned i = 0;
		for (const Range &r : want) {
			EXPECT_EQ(l.entries[i].base, r.base) << "entry " << i;
			EXPECT_EQ(l.entries[i].size, r.size) << "entry " << i;
			EXPECT_EQ(l.entries[i].flags, r.flags) << "entry " << i;
			total += r.size;
			i++;
		}
		EXPECT_EQ(l.total, total);
	}
	int saved_slab_state = 0;
};

TEST_F(Memblock, TouchingRangesMergeOnlyWithEqualFlags)
{
	EXPECT_EQ(memblock_add(0x1000, 0x1000), 0);
	EXPECT_EQ(memblock_add(0x2000, 0x1000), 0);
	expect_list(memblock.memory, {{0x1000, 0x2000, 0}});

	EXPECT_EQ(memblock_add_node(0x3000, 0x1000, 0, MEMBLOCK_HOTPLUG), 0);
	expect_list(memblock.memory, {{0x1000, 0x2000, 0}, {0x3000, 0x1000, MEMBLOCK_HOTPLUG}});
}

TEST_F(Memblock, CoveringAddFillsOnlyTheGapsAndKeepsFlags)
{
	memblock_add(0x2000, 0x1000);
	memblock_add(0x5000, 0x1000);
	memblock_mark_nomap(0x5000, 0x1000);
	memblock_add(0x1000, 0x6000);
	expect_list(memblock.memory, {{0x1000, 0x4000, 0}, {0x5000, 0x1000, MEMBLOCK_NOMAP}, {0x6000, 0x1000, 0}});
	memblock_clear_nomap(0x5000, 0x1000);
	expect_list(memblock.memory, {{0x1000, 0x6000, 0}});
}

TEST_F(Memblock, EmptyAndOverflowingRanges)
{
	EXPECT_EQ(memblock_add(0x1000, 0), 0);
	EXPECT_EQ(memblock.memory.count, 0UL);
	EXPECT_EQ(memblock_add(~0ULL - 0xfff, 0x10000), 0);
	expect_list(memblock.memory, {{~0ULL - 0xfff, 0xfff, 0}});
}

TEST_F(Memblock, RemovingSplitsAndEmptiesToThePlaceholder)
{
	memblock_add(0x10000, 0x10000);
	EXPECT_EQ(memblock_remove(0x14000, 0x1000), 0);
	expect_list(memblock.memory, {{0x10000, 0x4000, 0}, {0x15000, 0xb000, 0}});
	memblock_remove(0, 0x100000);
	EXPECT_EQ(memblock.memory.count, 0UL);
	EXPECT_EQ(memblock.memory.entries[0].size, 0ULL);
	EXPECT_EQ(memblock.memory.total, 0ULL);
}

TEST_F(Memblock, ListsDoubleOnceResizeIsAllowed)
{
	// The new array comes from kmalloc here: the host cannot reach
	// physical memory.
	slab_state = 2;
	for (u64 i = 0; i < 129; i++)
		ASSERT_EQ(memblock_reserve(0x100000 + i * 0x2000, 0x1000), 0);
	EXPECT_EQ(memblock.reserved.count, 129UL);
	EXPECT_EQ(memblock.reserved.capacity, 256UL);
	EXPECT_TRUE(memblock_is_reserved(0x100000 + 128 * 0x2000));
	EXPECT_FALSE(memblock_is_reserved(0x101000));
}

TEST_F(Memblock, AllocationTakesTheHighestFitAndReservesIt)
{
	memblock_add(0x0, 0x10000);
	memblock_add(0x40000, 0x10000);
	memblock_reserve(0x4f000, 0x1000);
	const phys_addr_t a = memblock_phys_alloc_range(0x2000, 0x2000, 0, MEMBLOCK_ALLOC_ANYWHERE);
	EXPECT_EQ(a, 0x4c000ULL);
	EXPECT_TRUE(memblock_is_region_reserved(a, 0x2000));
	// Nothing below 4096 is ever handed out, and what does not fit fails.
	EXPECT_EQ(memblock_phys_alloc_range(0x10000, 0x1000, 0, 0x10000), 0ULL);
	EXPECT_EQ(memblock_phys_alloc_range(0xf000, 0x1000, 0, 0x10000), 0x1000ULL);
	// Giving it back makes the same range free again.
	EXPECT_EQ(memblock_phys_free(a, 0x2000), 0);
	EXPECT_FALSE(memblock_is_region_reserved(a, 0x2000));
}

TEST_F(Memblock, ZeroAlignmentBecomesCacheLine)
{
	memblock_add(0x10000, 0x10000);
	host::printk_clear();
	const phys_addr_t a = memblock_phys_alloc_range(100, 0, 0, MEMBLOCK_ALLOC_ANYWHERE);
	EXPECT_EQ(a % 128, 0ULL);
	EXPECT_EQ(a, (0x20000ULL - 100) & ~127ULL);
}

TEST_F(Memblock, TrimDropsPartialPages)
{
	memblock_add(0x1800, 0x800);   // less than a page once rounded
	memblock_add(0x3100, 0x2000);  // becomes [0x4000, 0x5000)
	memblock_add(0x8000, 0x1000);
	memblock_trim_memory(0x1000);
	expect_list(memblock.memory, {{0x4000, 0x1000, 0}, {0x8000, 0x1000, 0}});
	EXPECT_EQ(memblock_phys_mem_size(), 0x2000ULL);
}

TEST_F(Memblock, FreeRangesSkipReservations)
{
	memblock_add(0x1000, 0x9000);
	memblock_reserve(0x3000, 0x2000);
	u64 i;
	phys_addr_t s, e;
	std::vector<std::pair<u64, u64>> got;
	for_each_free_mem_range(i, -1, MEMBLOCK_NONE, &s, &e, nullptr)
		got.emplace_back(s, e);
	ASSERT_EQ(got.size(), 2U);
	EXPECT_EQ(got[0], std::make_pair(0x1000ULL, 0x3000ULL));
	EXPECT_EQ(got[1], std::make_pair(0x5000ULL, 0xa000ULL));
}
TEST_F(Memblock, CapKeepsOneRangeAndUnmappedEntries)
{
	memblock_add(0x1000, 0x3000);
	memblock_add_node(0x10000, 0x1000, 0, MEMBLOCK_NOMAP);
	memblock_add(0x20000, 0x10000);
	memblock_reserve(0x2000, 0x1000);
	memblock_reserve(0x24000, 0x1000);
	memblock_reserve(0x40000, 0x1000);
	memblock_cap_memory_range(0x22000, 0x4000);
	expect_list(memblock.memory, {{0x10000, 0x1000, MEMBLOCK_NOMAP}, {0x22000, 0x4000, 0}});
	expect_list(memblock.reserved, {{0x24000, 0x1000, 0}});

	// A size of 0 changes nothing; an empty memory list is reported.
	memblock_cap_memory_range(0, 0);
	EXPECT_EQ(memblock.memory.count, 2UL);
	memblock_remove(0, MEMBLOCK_ALLOC_ANYWHERE);
	host::printk_clear();
	memblock_cap_memory_range(0x1000, 0x1000);
	EXPECT_NE(std::string(host::printk_log()).find("memblock_cap_memory_range: No memory registered yet\n"), std::string::npos);
}

TEST_F(Memblock, MemoryLimitCutsAtTheBytesCounted)
{
	memblock_add(0x1000, 0x2000);
	memblock_add(0x10000, 0x4000);
	memblock_reserve(0x12000, 0x2000);
	// 0x2000 in the first entry, 0x1000 of the second.
	memblock_mem_limit_remove_map(0x3000);
	expect_list(memblock.memory, {{0x1000, 0x2000, 0}, {0x10000, 0x1000, 0}});
	expect_list(memblock.reserved, {});
	// More than all memory, or 0: nothing happens.
	memblock_mem_limit_remove_map(0x100000);
	memblock_mem_limit_remove_map(0);
	EXPECT_EQ(memblock.memory.count, 2UL);
}

TEST_F(Memblock, MirrorMarksOnlyWhenAskedFor)
{
	memblock_add(0x10000, 0x10000);
	const bool saved = kernelcore_setting.mirror;
	kernelcore_setting.mirror = false;
	EXPECT_EQ(memblock_mark_mirror(0x10000, 0x4000), 0);
	expect_list(memblock.memory, {{0x10000, 0x10000, 0}});
	kernelcore_setting.mirror = true;
	EXPECT_EQ(memblock_mark_mirror(0x10000, 0x4000), 0);
	EXPECT_TRUE(memblock_has_mirror());
	expect_list(memblock.memory, {{0x10000, 0x4000, MEMBLOCK_MIRROR}, {0x14000, 0xc000, 0}});
	// Mirrored memory first; without room there the rest is searched.
	EXPECT_EQ(memblock_find_in_range(0, MEMBLOCK_ALLOC_ANYWHERE, 0x1000), 0x13000ULL);
	host::printk_clear();
	EXPECT_EQ(memblock_find_in_range(0, MEMBLOCK_ALLOC_ANYWHERE, 0x8000), 0x18000ULL);
	EXPECT_NE(std::string(host::printk_log()).find("Could not allocate"), std::string::npos);
	kernelcore_setting.mirror = saved;
}

TEST_F(Memblock, OverlapAndExactNodeQueries)
{
	EXPECT_TRUE(memblock_addrs_overlap(0x1000, 0x1000, 0x1fff, 1));
	EXPECT_FALSE(memblock_addrs_overlap(0x1000, 0x1000, 0x2000, 1));
	EXPECT_TRUE(memblock_validate_numa_coverage(0));
}

TEST_F(Memblock, ReserveMemParameter)
{
	memblock_add(0x100000, 0x400000);
	const int saved = reserve_mem_count;
	reserve_mem_count = 0;
	struct Case {
		const char *text;
		int result;
	} cases[] = {
		{"1M:4096:trace", 1},
		{"1M:4096:trace", -EBUSY},     // the name is taken
		{"64K:0:small", 1},            // alignment below 128 becomes 128
		{"0:4096:zero", -EINVAL},
		{"1M4096:x", -EINVAL},
		{"1M:4096", -EINVAL},
		{"1M:4096:", -EINVAL},
		{"1M:4096:   ", -EINVAL},
		{"1M:4096:sixteen_chars_xx", -EINVAL},
		{"1M:3000:odd", -EINVAL},      // not a power of two
		{"8M:4096:huge", -ENOMEM},
	};
	for (const Case &c : cases) {
		std::string text = c.text;
		EXPECT_EQ(reserve_mem(text.data()), c.result) << c.text;
	}
	EXPECT_EQ(reserve_mem(nullptr), -EINVAL);
	ASSERT_EQ(reserve_mem_count, 2);
	EXPECT_STREQ(reserve_mem_table[0].name, "trace");
	EXPECT_EQ(reserve_mem_table[0].size, 0x100000ULL);
	EXPECT_EQ(reserve_mem_table[0].start % 4096, 0ULL);
	EXPECT_TRUE(memblock_is_region_reserved(reserve_mem_table[0].start, 0x100000));
	EXPECT_EQ(reserve_mem_table[1].start % 128, 0ULL);
	// Eight at most.
	for (int i = 2; i < 8; i++) {
		std::string text = "4K:4K:n" + std::to_string(i);
		EXPECT_EQ(reserve_mem(text.data()), 1);
	}
	std::string ninth = "4K:4K:ninth";
	EXPECT_EQ(reserve_mem(ninth.data()), -EBUSY);
	// Later users find the blocks by name.
	phys_addr_t start = 0, size = 0;
	EXPECT_EQ(reserve_mem_find_by_name("small", &start, &size), 1);
	EXPECT_EQ(start, reserve_mem_table[1].start);
	EXPECT_EQ(size, 0x10000ULL);
	EXPECT_EQ(reserve_mem_find_by_name("n7", &start, &size), 1);
	EXPECT_EQ(start, reserve_mem_table[7].start);
	EXPECT_EQ(reserve_mem_find_by_name("trac", &start, &size), 0);
	EXPECT_EQ(reserve_mem_find_by_name("ninth", &start, &size), 0);
	EXPECT_EQ(start, reserve_mem_table[7].start); // untouched when not found
	reserve_mem_count = saved;
}
} // namespace
