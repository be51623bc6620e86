// The per-CPU chunk maps: area placement, boundaries, the per-page and
// chunk hints (checked against a plain scan of the allocation map after
// every step), the populated-only search and the slot a chunk is filed in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <kavro/bitmap.h>
#include <kavro/percpu_internal.h>

namespace {
constexpr int BLOCK = PCPU_BITMAP_BLOCK_BITS;

// A chunk of a few pages with its maps, filed in its own slot lists.
class ChunkMap : public ::testing::Test {
protected:
	std::vector<struct list_head> slots;
	struct pcpu_chunk *chunk = nullptr;
	std::vector<unsigned long> alloc_map, bound_map;
	std::vector<struct pcpu_block_md> blocks;

	void build(int pages)
	{
		const int n = pcpu_init_slots(static_cast<size_t>(pages) * 4096);
		slots.assign(n, {});
		for (auto &s : slots)
			INIT_LIST_HEAD(&s);
		pcpu::chunk_slots = slots.data();
		pcpu::empty_populated_pages = 0;
		pcpu::populated_pages = 0;
		chunk = static_cast<struct pcpu_chunk *>(calloc(1, sizeof(struct pcpu_chunk) + sizeof(unsigned long)));
		chunk->nr_pages = pages;
		alloc_map.assign(pages * BLOCK / BITS_PER_LONG, 0);
		bound_map.assign(pages * BLOCK / BITS_PER_LONG + 1, 0);
		blocks.assign(pages, {});
		chunk->alloc_map = alloc_map.data();
		chunk->boundary_map = bound_map.data();
		chunk->md_blocks = blocks.data();
		INIT_LIST_HEAD(&chunk->list);
		pcpu_init_md_blocks(chunk);
		pcpu_chunk_relocate(chunk, -1);
		pcpu_chunk_populated(chunk, 0, pages);
	}
	void SetUp() override { build(4); }
	void TearDown() override { free(chunk); }

	// As the allocator does it: find a fit through the hints, then take it.
	int alloc(int bytes, int align = 4, bool pop_only = false)
	{
		const int bits = bytes / 4;
		const int fit = pcpu_find_block_fit(chunk, bits, align / 4, pop_only);
		if (fit < 0)
			return -1;
		return pcpu_alloc_area(chunk, bits, align / 4, fit);
	}

	bool bit(int b) const { return test_bit(b, alloc_map.data()); }
	int map_bits() const { return chunk->nr_pages * BLOCK; }

	// Free runs [start, end) of the map within [lo, hi).
	std::vector<std::pair<int, int>> runs(int lo, int hi) const
	{
		std::vector<std::pair<int, int>> r;
		for (int b = lo; b < hi;) {
			if (bit(b)) {
				b++;
				continue;
			}
			int e = b;
			while (e < hi && !bit(e))
				e++;
			r.emplace_back(b, e);
			b = e;
		}
		return r;
	}
	bool region_free(int s, int len) const
	{
		for (int b = s; b < s + len; b++)
			if (bit(b))
				return false;
		return true;
	}
	// Whether bits fit anywhere at align, by a plain scan.
	bool fits_somewhere(int bits, int align) const
	{
		for (auto [s, e] : runs(0, map_bits())) {
			const int a = (s + align - 1) / align * align;
			if (a + bits <= e)
				return true;
		}
		return false;
	}

	void check_hints() const
	{
		int empty = 0;
		for (int i = 0; i < chunk->nr_pages; i++) {
			SCOPED_TRACE(::testing::Message() << "block " << i);
			const struct pcpu_block_md &b = blocks[i];
			const auto r = runs(i * BLOCK, (i + 1) * BLOCK);
			int largest = 0, first = BLOCK, left = 0, right = 0;
			for (auto [s, e] : r) {
				largest = std::max(largest, e - s);
				first = std::min(first, s - i * BLOCK);
				if (s == i * BLOCK)
					left = e - s;
				if (e == (i + 1) * BLOCK)
					right = e - s;
			}
			EXPECT_EQ(b.contig_hint, largest);
			if (b.contig_hint) {
				EXPECT_TRUE(region_free(i * BLOCK + b.contig_hint_start, b.contig_hint));
			}
			EXPECT_EQ(b.first_free, first);
			EXPECT_EQ(b.left_free, left);
			EXPECT_EQ(b.right_free, right);
			if (b.scan_hint) {
				EXPECT_LT(b.scan_hint_start, b.contig_hint_start);
				EXPECT_TRUE(region_free(i * BLOCK + b.scan_hint_start, b.scan_hint));
				// Nothing before the scan hint is larger than it.
				for (auto [s, e] : r)
					if (s - i * BLOCK < b.scan_hint_start) {
						EXPECT_LE(e - s, b.scan_hint);
					}
			}
			if (largest == BLOCK && test_bit(i, chunk->populated))
				empty++;
		}
		const struct pcpu_block_md &md = chunk->chunk_hint;
		const auto all = runs(0, map_bits());
		int largest = 0, first = map_bits(), free_bits = 0;
		for (auto [s, e] : all) {
			largest = std::max(largest, e - s);
			first = std::min(first, s);
			free_bits += e - s;
		}
		// The chunk hint may undercount (it sees each block through its
		// largest area and its edges), never overcount.
		EXPECT_LE(md.contig_hint, largest);
		if (md.contig_hint) {
			EXPECT_TRUE(region_free(md.contig_hint_start, md.contig_hint));
		}
		if (md.scan_hint) {
			EXPECT_LT(md.scan_hint_start, md.contig_hint_start);
			EXPECT_TRUE(region_free(md.scan_hint_start, md.scan_hint));
			EXPECT_LE(md.scan_hint_start + md.scan_hint, md.contig_hint_start);
		}
		EXPECT_EQ(md.first_free, first);
		EXPECT_EQ(chunk->free_bytes, free_bits * 4);
		EXPECT_EQ(chunk->empty_pop_pages, empty);
		EXPECT_EQ(pcpu::empty_populated_pages, empty);
	}
};

TEST_F(ChunkMap, SmallAreasAreAdjacentAndAFreedGranuleIsReusedFirst)
{
	const int a = alloc(4), b = alloc(4), c = alloc(4);
	EXPECT_EQ(a, 0);
	EXPECT_EQ(b, 4);
	EXPECT_EQ(c, 8);
	EXPECT_EQ(pcpu_free_area(chunk, a), 4);
	EXPECT_EQ(alloc(4), 0);
	EXPECT_EQ(alloc(4), 12);
	check_hints();
}

TEST_F(ChunkMap, FreeingReleasesExactlyTheAreaUpToTheNextBoundary)
{
	const int a = alloc(12), b = alloc(8);
	EXPECT_EQ(pcpu_free_area(chunk, a), 12);
	EXPECT_FALSE(bit(0));
	EXPECT_TRUE(bit(b / 4));
	check_hints();
	// A second free of the same area, or a free inside an area, changes nothing.
	EXPECT_EQ(pcpu_free_area(chunk, a), 0);
	EXPECT_EQ(pcpu_free_area(chunk, b + 4), 0);
	EXPECT_TRUE(bit(b / 4 + 1));
	check_hints();
}

struct AlignCase {
	int first_bytes;  // taken before the aligned request
	int bytes, align;
	int expect;       // byte offset of the aligned area
};

class ChunkMapAlign : public ChunkMap, public ::testing::WithParamInterface<AlignCase> {};

TEST_P(ChunkMapAlign, AreasStartAtTheFirstAlignedFit)
{
	const AlignCase &c = GetParam();
	ASSERT_EQ(alloc(c.first_bytes), 0);
	const int off = alloc(c.bytes, c.align);
	EXPECT_EQ(off, c.expect);
	EXPECT_EQ(off % c.align, 0);
	check_hints();
	// The gap left by alignment is still handed out to small requests.
	if (c.expect > c.first_bytes) {
		EXPECT_EQ(alloc(4), c.first_bytes);
	}
	check_hints();
}

INSTANTIATE_TEST_SUITE_P(Alignments, ChunkMapAlign,
			 ::testing::Values(AlignCase{4, 8, 8, 8}, AlignCase{4, 4, 16, 16}, AlignCase{12, 64, 64, 64},
					   AlignCase{4, 4, 4096, 4096}, AlignCase{4092, 8, 4096, 4096},
					   AlignCase{8, 16, 8, 8}),
			 [](const ::testing::TestParamInfo<AlignCase> &i) {
				 return "after" + std::to_string(i.param.first_bytes) + "_size" +
					std::to_string(i.param.bytes) + "_align" + std::to_string(i.param.align);
			 });

TEST_F(ChunkMap, AnAreaMaySpanBlocks)
{
	// Leave 16 bytes free before the first page's end, then ask for more
	// than that: the area runs into the second page.
	ASSERT_EQ(alloc(4080), 0);
	const int off = alloc(32);
	EXPECT_EQ(off, 4080);
	check_hints();
	// Whole pages in between are taken and given back as whole pages.
	const int big = alloc(8192 + 64);
	EXPECT_GE(big, 4112);
	check_hints();
	EXPECT_EQ(pcpu_free_area(chunk, off), 32);
	check_hints();
	EXPECT_EQ(pcpu_free_area(chunk, big), 8192 + 64);
	check_hints();
	EXPECT_EQ(pcpu_free_area(chunk, 0), 4080);
	check_hints();
	EXPECT_EQ(chunk->free_bytes, 4 * 4096);
	EXPECT_EQ(chunk->chunk_hint.contig_hint, 4 * BLOCK);
	EXPECT_EQ(pcpu_chunk_slot(chunk), pcpu::free_slot);
}

TEST_F(ChunkMap, PopulatedOnlySearchSkipsUnbackedPages)
{
	pcpu_chunk_depopulated(chunk, 1, 3);
	ASSERT_EQ(alloc(4000), 0);
	// 200 bytes do not fit in page 0's rest; pages 1 and 2 are unbacked.
	EXPECT_EQ(alloc(200, 4, true), 3 * 4096);
	// Without the restriction the area goes right after the first one.
	EXPECT_EQ(alloc(200), 4000);
	// No backed room left for a large request.
	EXPECT_EQ(pcpu_find_block_fit(chunk, 4000 / 4, 1, true), -1);
	EXPECT_GE(pcpu_find_block_fit(chunk, 4000 / 4, 1, false), 0);
}

TEST_F(ChunkMap, ChunksAreFiledBySizeOfTheirLargestArea)
{
	EXPECT_EQ(pcpu_chunk_slot(chunk), pcpu::free_slot);
	EXPECT_FALSE(list_empty(&slots[pcpu::free_slot]));
	EXPECT_EQ(pcpu::sidelined_slot + 1, pcpu::free_slot);
	EXPECT_EQ(pcpu::to_depopulate_slot, pcpu::free_slot + 1);
	EXPECT_EQ(pcpu::nr_slots, pcpu::free_slot + 2);
	// A largest area of 12 KiB: fls(12288) - 3 = 11.
	ASSERT_EQ(alloc(4096), 0);
	EXPECT_EQ(pcpu_chunk_slot(chunk), 11);
	EXPECT_FALSE(list_empty(&slots[11]));
	EXPECT_TRUE(list_empty(&slots[pcpu::free_slot]));
	EXPECT_EQ(pcpu_size_to_slot(4), 1);
	EXPECT_EQ(pcpu_size_to_slot(32), 3);
	// Full: slot 0.
	ASSERT_EQ(alloc(3 * 4096), 4096);
	EXPECT_EQ(pcpu_chunk_slot(chunk), 0);
	EXPECT_FALSE(list_empty(&slots[0]));
}

TEST_F(ChunkMap, IsolationTakesEmptyPagesOutOfTheCountUntilReintegrated)
{
	ASSERT_EQ(alloc(4), 0);
	EXPECT_EQ(pcpu::empty_populated_pages, 3);
	pcpu_isolate_chunk(chunk);
	EXPECT_EQ(pcpu::empty_populated_pages, 0);
	EXPECT_FALSE(list_empty(&slots[pcpu::to_depopulate_slot]));
	// Changes while isolated touch the chunk's count only, and the chunk
	// stays where it is.
	EXPECT_EQ(pcpu_free_area(chunk, 0), 4);
	EXPECT_EQ(chunk->empty_pop_pages, 4);
	EXPECT_EQ(pcpu::empty_populated_pages, 0);
	EXPECT_FALSE(list_empty(&slots[pcpu::to_depopulate_slot]));
	pcpu_reintegrate_chunk(chunk);
	EXPECT_EQ(pcpu::empty_populated_pages, 4);
	EXPECT_TRUE(list_empty(&slots[pcpu::to_depopulate_slot]));
	EXPECT_FALSE(list_empty(&slots[pcpu::free_slot]));
}

// Random sequences of allocations and frees of mixed sizes and alignments:
// after every step the hints agree with a plain scan, every area is where
// it was put, and a request that the scan says fits is never refused.
TEST_F(ChunkMap, HintsFollowRandomAllocationsAndFrees)
{
	for (unsigned seed = 1; seed <= 8; seed++) {
		SCOPED_TRACE(::testing::Message() << "seed " << seed);
		TearDown();
		build(4 + static_cast<int>(seed % 3));
		std::mt19937 rng(seed);
		std::map<int, int> live; // offset -> bytes
		const int sizes[] = {4, 4, 8, 12, 16, 64, 100, 256, 1000, 4096, 5000, 9000};
		const int aligns[] = {4, 4, 8, 16, 64, 256, 4096};
		for (int step = 0; step < 1500; step++) {
			if (!live.empty() && rng() % 5 < 2) {
				auto it = live.begin();
				std::advance(it, rng() % live.size());
				ASSERT_EQ(pcpu_free_area(chunk, it->first), it->second);
				live.erase(it);
			} else {
				const int bytes = sizes[rng() % std::size(sizes)];
				const int align = aligns[rng() % std::size(aligns)];
				const int off = alloc(bytes, align);
				if (off < 0) {
					// Whenever the chunk hint shows room, the walk finds it.
					if (bytes / 4 <= chunk->chunk_hint.contig_hint && align == 4) {
						ASSERT_FALSE(fits_somewhere(bytes / 4, 1)) << bytes;
					}
					continue;
				}
				ASSERT_EQ(off % align, 0);
				for (auto [o, b] : live) {
					ASSERT_TRUE(off + bytes <= o || o + b <= off) << off << " overlaps " << o;
				}
				live[off] = bytes;
			}
			check_hints();
			if (::testing::Test::HasFailure())
				return;
		}
		for (auto [o, b] : live) {
			ASSERT_EQ(pcpu_free_area(chunk, o), b);
		}
		check_hints();
		EXPECT_EQ(pcpu_chunk_slot(chunk), pcpu::free_slot);
	}
}
} // namespace
