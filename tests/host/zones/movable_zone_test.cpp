// The Movable zone's size and place from kernelcore= and movablecore=.
#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/zone_movable.h>

namespace {
TEST(MovableZone, ParsesSizesAndPercentages)
{
	static const struct {
		const char *text;
		bool allow_mirror;
		int ret;
		unsigned long pages, percent;
		bool mirror;
	} cases[] = {
		{"64M", false, 0, 16384, 0, false},      {"0x1000000", false, 0, 4096, 0, false},
		{"1G", true, 0, 262144, 0, false},       {"25%", false, 0, 0, 25, false},
		{"100%", true, 0, 0, 100, false},        {"mirror", true, 0, 0, 0, true},
		{"mirror", false, -EINVAL, 0, 0, false}, {"101%", false, -EINVAL, 0, 0, false},
		{"abc", false, -EINVAL, 0, 0, false},    {"", false, -EINVAL, 0, 0, false},
		{"64Mx", false, -EINVAL, 0, 0, false},   {"5%x", false, -EINVAL, 0, 0, false},
	};
	for (const auto &c : cases) {
		struct core_setting s = {7, 7, false};
		EXPECT_EQ(parse_core_setting(c.text, c.allow_mirror, &s), c.ret) << c.text;
		if (c.ret)
			continue;
		EXPECT_EQ(s.pages, c.pages) << c.text;
		EXPECT_EQ(s.percent, c.percent) << c.text;
		EXPECT_EQ(s.mirror, c.mirror) << c.text;
	}
	EXPECT_EQ(parse_core_setting(nullptr, true, nullptr), -EINVAL);

	struct core_setting quarter = {0, 25, false}, size = {5000, 0, false};
	EXPECT_EQ(core_setting_pages(&quarter, 131040), 32760UL);
	EXPECT_EQ(core_setting_pages(&size, 131040), 5000UL);
}

// 512 MiB as a PC reports it: the first 640 KiB less the BIOS data, then
// from 1 MiB to just below 512 MiB; everything is low memory, so the zone
// is carved from Normal (frames 4096 up).
const struct pfn_span pc512[] = {{0x1, 0x9f}, {0x100, 0x1ffe0}};
constexpr unsigned long pc512_total = (0x9f - 0x1) + (0x1ffe0 - 0x100);

TEST(MovableZone, StartsAtTheTopWithTheRequestedSize)
{
	static const struct {
		const char *what;
		unsigned long usable_start, usable_end, kernelcore, movablecore, start;
	} cases[] = {
		// 64 MiB movable: the kernel keeps the rest, rounded up to a
		// 4 MiB boundary (frame 0x1c000, 448 MiB).
		{"movablecore=64M", 4096, 0x1ffe0, 0, 16384, 0x1c000},
		// 64 MiB for the kernel, counting the pages below 1 MiB.
		{"kernelcore=64M", 4096, 0x1ffe0, 16384, 0, 0x4400},
		// Both: the larger kernel share wins.
		{"kernelcore=400M movablecore=64M", 4096, 0x1ffe0, 102400, 16384, 0x1c000},
		{"kernelcore=480M movablecore=64M", 4096, 0x1ffe0, 122880, 16384, 0x1e400},
		// A kernel share met below the carved zone: the zone starts
		// where the parent zone does (here high memory at 0x37800).
		{"kernelcore=64M with high memory", 0x37800, 0x40000, 16384, 0, 0x37800},
		// The boundary rounds up to the next 1024 frames.
		{"unaligned parent", 0x37801, 0x40000, 16384, 0, 0x37c00},
		// Nothing to carve.
		{"no parameters", 4096, 0x1ffe0, 0, 0, 0},
		{"kernelcore above memory", 4096, 0x1ffe0, pc512_total, 0, 0},
		{"movablecore of all memory", 4096, 0x1ffe0, 0, pc512_total + 5, 0},
		// Rounding up would leave nothing of the parent zone.
		{"boundary past the end", 4096, 0x1fc10, 0x1fc05, 0, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(movable_zone_start_pfn(pc512, 2, c.usable_start, c.usable_end, c.kernelcore, c.movablecore),
			  c.start)
			<< c.what;
}

TEST(MovableZone, PercentagesCountAllPresentMemory)
{
	struct core_setting movable = {0, 50, false};
	const unsigned long pages = core_setting_pages(&movable, pc512_total);
	const unsigned long start = movable_zone_start_pfn(pc512, 2, 4096, 0x1ffe0, 0, pages);
	// Half of the present frames lie above the boundary, give or take the
	// rounding to 1024 frames.
	const unsigned long above = 0x1ffe0 - start;
	EXPECT_EQ(start % 1024, 0UL);
	EXPECT_LE(above, pc512_total / 2 + 1024);
	EXPECT_GE(above + 1024, pc512_total / 2);
	// Ranges with a hole: present pages, not frame numbers, are counted.
	const struct pfn_span holes[] = {{0x100, 0x8000}, {0x10000, 0x18000}};
	EXPECT_EQ(movable_zone_start_pfn(holes, 2, 0x1000, 0x18000, 0x8000, 0), 0x10400UL);
}
} // namespace
