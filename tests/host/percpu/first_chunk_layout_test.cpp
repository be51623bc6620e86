// The per-CPU first chunk's layout for static areas of any size: the unit
// holds static data plus at least 20 KiB of dynamic space in whole pages,
// never less than 32 KiB, and the maps cover exactly the usable region.
#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/percpu_layout.h>

namespace {
constexpr unsigned long ALL_POSSIBLE = (1UL << NR_CPUS) - 1;

struct LayoutCase {
	size_t static_size, dyn_size;
	size_t unit_size, dyn_out;       // expected unit and dynamic size
	size_t start_offset;             // first dynamic byte
	unsigned int map_pages;
};

class FirstChunkLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FirstChunkLayout, UnitAndMapsFollowTheStaticSize)
{
	const LayoutCase &c = GetParam();
	struct pcpu_alloc_info ai;
	ASSERT_EQ(pcpu_build_alloc_info(c.static_size, 0, c.dyn_size, 4096, ALL_POSSIBLE, NR_CPUS, &ai), 0);
	EXPECT_EQ(ai.unit_size, c.unit_size);
	EXPECT_EQ(ai.dyn_size, c.dyn_out);
	EXPECT_EQ(ai.static_size, c.static_size);
	EXPECT_EQ(ai.unit_size % 4096, 0u);
	EXPECT_GE(ai.unit_size, ai.static_size + ai.dyn_size);
	EXPECT_EQ(ai.alloc_size, ai.unit_size);
	EXPECT_EQ(pcpu_check_alloc_info(&ai, 0xc1000000, ALL_POSSIBLE, NR_CPUS), nullptr);

	struct pcpu_first_chunk_geometry g;
	pcpu_first_chunk_geometry(&ai, &g);
	EXPECT_EQ(g.start_offset, c.start_offset);
	EXPECT_EQ(g.nr_pages, c.map_pages);
	EXPECT_EQ(g.nr_bits, c.map_pages * 1024u);
	EXPECT_EQ(g.end_offset, c.map_pages * 4096u - c.static_size - c.dyn_out);
	// One bit per 4-byte granule; the boundary map has one bit more.
	EXPECT_EQ(g.alloc_map_bytes, c.map_pages * 128u);
	EXPECT_EQ(g.bound_map_bytes, c.map_pages * 128u + 4);
	// The region the maps cover lies inside the unit.
	EXPECT_LE(g.nr_pages * 4096u, ai.unit_size);
}

INSTANTIATE_TEST_SUITE_P(
	StaticSizes, FirstChunkLayout,
	::testing::Values(
		// 4 KiB static + 28 KiB dynamic: exactly the 32 KiB minimum.
		LayoutCase{4096, 28672, 32768, 28672, 4096, 8},
		// 20 KiB static (a page-aligned task-state segment) needs 48 KiB.
		LayoutCase{20480, 28672, 49152, 28672, 20480, 12},
		// 30 KiB static: 58 KiB rounds up to 60 KiB, the dynamic part takes the rest.
		LayoutCase{30720, 28672, 61440, 30720, 30720, 15},
		// An odd static size: the dynamic part starts at the next 4-byte granule.
		LayoutCase{20483, 28672, 53248, 32765, 20484, 13},
		// Less dynamic space than the floor asks for gets 20 KiB, and the
		// unit still is 32 KiB; the maps stop at the end of the region.
		LayoutCase{4096, 8192, 32768, 20480, 4096, 6},
		// A static area above the old 32 KiB limit.
		LayoutCase{40960, 28672, 69632, 28672, 40960, 17}));

TEST(FirstChunkLayoutInfo, EveryPossibleCpuHasOneUnit)
{
	struct pcpu_alloc_info ai;
	// Two possible CPUs of four: the other units stay spare.
	ASSERT_EQ(pcpu_build_alloc_info(20480, 0, 28672, 4096, 0x3, 2, &ai), 0);
	ASSERT_EQ(ai.nr_groups, 1);
	EXPECT_EQ(ai.groups[0].nr_units, static_cast<unsigned int>(NR_CPUS));
	EXPECT_EQ(ai.groups[0].cpu_map[0], 0u);
	EXPECT_EQ(ai.groups[0].cpu_map[1], 1u);
	EXPECT_EQ(ai.groups[0].cpu_map[2], PCPU_UNIT_NO_CPU);
	EXPECT_EQ(ai.groups[0].cpu_map[3], PCPU_UNIT_NO_CPU);
	EXPECT_EQ(pcpu_check_alloc_info(&ai, 0xc1000000, 0x3, 2), nullptr);
}

TEST(FirstChunkLayoutInfo, BadRequestsAreRefused)
{
	struct pcpu_alloc_info ai;
	EXPECT_EQ(pcpu_build_alloc_info(4096, 0, 28672, 0, ALL_POSSIBLE, NR_CPUS, &ai), -EINVAL);
	EXPECT_EQ(pcpu_build_alloc_info(4096, 0, 28672, 6144, ALL_POSSIBLE, NR_CPUS, &ai), -EINVAL);
	EXPECT_EQ(pcpu_build_alloc_info(4096, 0, 28672, 2048, ALL_POSSIBLE, NR_CPUS, &ai), -EINVAL);
	// Sizes whose sum would wrap around are refused, not truncated.
	EXPECT_EQ(pcpu_build_alloc_info(~size_t{0} - 4096, 0, 28672, 4096, ALL_POSSIBLE, NR_CPUS, &ai), -EINVAL);
}

// Each broken condition is named; a sound layout passes.
TEST(FirstChunkLayoutInfo, BrokenLayoutsNameTheirFault)
{
	struct pcpu_alloc_info good;
	ASSERT_EQ(pcpu_build_alloc_info(20480, 0, 28672, 4096, ALL_POSSIBLE, NR_CPUS, &good), 0);
	struct Case {
		void (*spoil)(struct pcpu_alloc_info *);
		unsigned long static_start;
		unsigned long possible;
		const char *fault;
	};
	const Case cases[] = {
		{[](pcpu_alloc_info *) {}, 0xc1000000, ALL_POSSIBLE, nullptr},
		{[](pcpu_alloc_info *a) { a->nr_groups = 0; }, 0xc1000000, ALL_POSSIBLE, "no unit group"},
		{[](pcpu_alloc_info *a) { a->nr_groups = 2; }, 0xc1000000, ALL_POSSIBLE,
		 "more unit groups than the layout holds"},
		{[](pcpu_alloc_info *a) { a->static_size = 0; }, 0xc1000000, ALL_POSSIBLE, "empty static area"},
		{[](pcpu_alloc_info *) {}, 0xc1000800, ALL_POSSIBLE, "static area not page-aligned"},
		{[](pcpu_alloc_info *a) { a->reserved_size = 2; }, 0xc1000000, ALL_POSSIBLE, "reserved size not aligned"},
		{[](pcpu_alloc_info *a) { a->unit_size += 512; }, 0xc1000000, ALL_POSSIBLE, "unit size not page-aligned"},
		{[](pcpu_alloc_info *a) {
			 a->static_size = 4096;
			 a->dyn_size = 20480;
			 a->unit_size = 28672;
		 },
		 0xc1000000, ALL_POSSIBLE, "unit size below the minimum"},
		{[](pcpu_alloc_info *a) { a->dyn_size += 4096; }, 0xc1000000, ALL_POSSIBLE, "unit smaller than its parts"},
		{[](pcpu_alloc_info *a) { a->dyn_size = 16384; }, 0xc1000000, ALL_POSSIBLE, "dynamic size below the minimum"},
		{[](pcpu_alloc_info *a) { a->groups[0].cpu_map[2] = 1; }, 0xc1000000, ALL_POSSIBLE,
		 "CPU in more than one unit"},
		{[](pcpu_alloc_info *a) { a->groups[0].cpu_map[3] = PCPU_UNIT_NO_CPU; }, 0xc1000000, ALL_POSSIBLE,
		 "possible CPU without a unit"},
		// A unit for a CPU number beyond nr_cpu_ids (here 3).
		{[](pcpu_alloc_info *) {}, 0xc1000000, 0x7, "unit for a CPU beyond nr_cpu_ids"},
	};
	for (const Case &c : cases) {
		struct pcpu_alloc_info ai = good;
		c.spoil(&ai);
		const unsigned int ids = c.possible == ALL_POSSIBLE ? NR_CPUS : 3;
		const char *fault = pcpu_check_alloc_info(&ai, c.static_start, c.possible, ids);
		if (!c.fault)
			EXPECT_EQ(fault, nullptr);
		else
			EXPECT_STREQ(fault, c.fault);
	}
}
} // namespace
