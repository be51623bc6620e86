#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/page_alloc.h>
#include <kavro/scatterlist.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uio.h>
#include <kavro/xarray.h>

#include "formats_services.h"
#include "host_layer.h"
#include "uaccess_services.h"

namespace {

struct page *pg(unsigned long n) { return host::page_array() + n; }
unsigned char *mem(unsigned long n) { return host::page_memory(n); }

// Every test starts with clean page descriptors and ends without leaks.
struct Sg : ::testing::Test {
	void SetUp() override
	{
		host::reset_pages();
		allocs = host::live_allocations();
		blocks = host::free_page_blocks_live();
	}
	void TearDown() override
	{
		host::fail_nth_alloc(0);
		EXPECT_EQ(host::live_allocations(), allocs);
		EXPECT_EQ(host::free_page_blocks_live(), blocks);
		EXPECT_EQ(host::pages_in_use(), 0);
		EXPECT_EQ(host::live_page_maps(), 0);
		EXPECT_EQ(host::kmap_high_live(), 0);
	}
	long allocs = 0, blocks = 0;
};

std::vector<struct scatterlist *> walk(struct scatterlist *sg)
{
	std::vector<struct scatterlist *> v;
	for (; sg; sg = sg_next(sg))
		v.push_back(sg);
	return v;
}

TEST_F(Sg, AllocTableShapes)
{
	for (unsigned n : {1u, 2u, 169u, 170u, 171u, 339u, 340u, 341u, 1000u}) {
		SCOPED_TRACE(n);
		struct sg_table t;
		ASSERT_EQ(sg_alloc_table(&t, n, GFP_KERNEL), 0);
		EXPECT_EQ(t.alloc_count, n);
		EXPECT_EQ(t.used_count, n);
		const auto v = walk(t.first_entry);
		ASSERT_EQ(v.size(), n);
		EXPECT_EQ(std::set<struct scatterlist *>(v.begin(), v.end()).size(), n);
		for (auto *e : v)
			EXPECT_FALSE(sg_is_chain(e));
		EXPECT_TRUE(sg_is_last(v.back()));
		EXPECT_EQ(sg_nents(t.first_entry), static_cast<int>(n));
		EXPECT_EQ(sg_last(t.first_entry, n), v.back());
		// Full blocks are whole pages: one per 169 entries before the last block.
		long full = 0;
		unsigned left = n;
		for (; left > 170; left -= 169)
			full++;
		EXPECT_EQ(host::free_page_blocks_live() - blocks, full + (left == 170 ? 1 : 0));
		sg_free_table(&t);
		EXPECT_EQ(t.first_entry, nullptr);
	}

	// 171: a full block with its 170th slot linking to a block of 2.
	struct sg_table t;
	ASSERT_EQ(sg_alloc_table(&t, 171, GFP_KERNEL), 0);
	struct scatterlist *b0 = t.first_entry;
	ASSERT_TRUE(sg_is_chain(&b0[169]));
	struct scatterlist *b1 = sg_chain_ptr(&b0[169]);
	EXPECT_EQ(b0[169].length, 0u);
	EXPECT_EQ(sg_next(&b0[168]), b1);
	EXPECT_TRUE(sg_is_last(&b1[1]));
	sg_free_table(&t);

	EXPECT_EQ(sg_alloc_table(&t, 0, GFP_KERNEL), -EINVAL);
}

TEST_F(Sg, AllocTableFailureReleasesThePartialTable)
{
	for (int n = 1; n <= 3; n++) {
		struct sg_table t;
		host::fail_nth_alloc(n);
		EXPECT_EQ(sg_alloc_table(&t, 400, GFP_KERNEL), -ENOMEM) << n;
		host::fail_nth_alloc(0);
		EXPECT_EQ(t.first_entry, nullptr);
	}
}

// A block allocator that records what it hands out, to see the generic
// chained allocator release exactly that after a failure.
std::vector<std::pair<struct scatterlist *, unsigned>> handed;
int fail_after = -1;
struct scatterlist *rec_alloc(unsigned n, gfp_t)
{
	if (fail_after == 0)
		return nullptr;
	fail_after--;
	auto *p = static_cast<struct scatterlist *>(malloc(n * sizeof(struct scatterlist)));
	handed.push_back({p, n});
	return p;
}
void rec_free(struct scatterlist *p, unsigned n)
{
	for (auto it = handed.begin(); it != handed.end(); ++it)
		if (it->first == p) {
			EXPECT_EQ(it->second, n);
			handed.erase(it);
			free(p);
			return;
		}
	ADD_FAILURE() << "released a block never handed out";
}

TEST_F(Sg, GenericChainedAllocatorWithFirstBlock)
{
	struct scatterlist first[4];
	for (int fail : {-1, 0, 1, 2}) {
		SCOPED_TRACE(fail);
		struct sg_table t;
		fail_after = fail;
		// Capacity 10, caller's first block of 4: 3 + 9 + 9 + 2 entries.
		const int ret = __sg_alloc_table(&t, 23, 10, first, 4, GFP_KERNEL, rec_alloc);
		if (fail < 0) {
			ASSERT_EQ(ret, 0);
			EXPECT_EQ(t.first_entry, first);
			EXPECT_EQ(walk(t.first_entry).size(), 23u);
			EXPECT_EQ(handed.size(), 3u);
		} else {
			EXPECT_EQ(ret, -ENOMEM);
		}
		__sg_free_table(&t, 10, 4, rec_free, t.alloc_count);
		EXPECT_TRUE(handed.empty());
	}
}

TEST_F(Sg, NentsForLenAndInitOne)
{
	struct scatterlist sg[4];
	sg_init_table(sg, 4);
	const unsigned lens[] = {100, 200, 300, 400};
	for (int i = 0; i < 4; i++)
		sg_set_page(&sg[i], pg(i), lens[i], 0);
	const struct {
		u64 len;
		int n;
	} cases[] = {{0, 0}, {1, 1}, {100, 1}, {101, 2}, {600, 3}, {1000, 4}, {1001, -EINVAL}, {1ull << 40, -EINVAL}};
	for (const auto &c : cases)
		EXPECT_EQ(sg_nents_for_len(sg, c.len), c.n) << c.len;

	struct scatterlist one;
	sg_init_one(&one, mem(3) + 100, 50);
	EXPECT_TRUE(sg_is_last(&one));
	EXPECT_EQ(one.offset, 100u);
	EXPECT_EQ(one.length, 50u);
	EXPECT_EQ(sg_page(&one), virt_to_page(mem(3)));
	EXPECT_EQ(sg_nents(nullptr), 0);

	// A page pointer with a marker bit set is refused.
	sg_set_page(&sg[0], pg(1), 1, 0);
	EXPECT_TRUE(sg_is_last(&sg[3]));
	sg_set_page(&sg[3], pg(2), 1, 0);
	EXPECT_TRUE(sg_is_last(&sg[3])); // markers survive a new page
}

// Page arrays with chosen frame numbers: pages 0..31 of the host array.
std::vector<struct page *> pages_of(std::initializer_list<int> idx)
{
	std::vector<struct page *> v;
	for (int i : idx)
		v.push_back(pg(i));
	return v;
}

struct entry_shape {
	int first_page;
	unsigned offset, length;
};

// The entries of a list, or its first count entries (an open table has
// no end marker yet).
std::vector<entry_shape> shape(struct scatterlist *sg, unsigned count = ~0u)
{
	std::vector<entry_shape> v;
	for (; sg && count--; sg = sg_next(sg))
		v.push_back({static_cast<int>(sg_page(sg) - pg(0)), sg->offset, sg->length});
	return v;
}

bool operator==(const entry_shape &a, const entry_shape &b)
{
	return a.first_page == b.first_page && a.offset == b.offset && a.length == b.length;
}

std::ostream &operator<<(std::ostream &o, const entry_shape &e)
{
	return o << "{" << e.first_page << "," << e.offset << "," << e.length << "}";
}

TEST_F(Sg, TablesFromPages)
{
	const struct {
		const char *what;
		std::vector<struct page *> pages;
		unsigned offset;
		unsigned long size;
		unsigned max_segment;
		std::vector<entry_shape> want;
	} cases[] = {
		{"contiguous run", pages_of({0, 1, 2, 3}), 0, 4 * 4096, 1u << 20, {{0, 0, 4 * 4096}}},
		{"one entry per page", pages_of({0, 1, 2}), 0, 3 * 4096, 4096, {{0, 0, 4096}, {1, 0, 4096}, {2, 0, 4096}}},
		{"unaligned segment acts as 8192", pages_of({0, 1, 2, 3, 4}), 0, 5 * 4096, 10000,
		 {{0, 0, 8192}, {2, 0, 8192}, {4, 0, 4096}}},
		{"gaps split", pages_of({0, 1, 5, 6, 9}), 0, 5 * 4096, 1u << 20,
		 {{0, 0, 8192}, {5, 0, 8192}, {9, 0, 4096}}},
		{"offset and short size", pages_of({3, 4, 5}), 100, 3 * 4096 - 300, 1u << 20, {{3, 100, 3 * 4096 - 300}}},
		{"offset with splits", pages_of({3, 8}), 100, 5000, 1u << 20, {{3, 100, 3996}, {8, 0, 1004}}},
		{"descending frames", pages_of({2, 1}), 0, 8192, 1u << 20, {{2, 0, 4096}, {1, 0, 4096}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct sg_table t;
		auto pages = c.pages;
		ASSERT_EQ(sg_alloc_table_from_pages_segment(&t, pages.data(), pages.size(), c.offset, c.size,
							    c.max_segment, GFP_KERNEL),
			  0);
		EXPECT_EQ(shape(t.first_entry), c.want);
		EXPECT_EQ(t.used_count, c.want.size());
		EXPECT_EQ(t.alloc_count, c.want.size());
		sg_free_table(&t);
	}

	struct sg_table t;
	auto p = pages_of({0});
	const int warns = host::warn_count();
	EXPECT_EQ(sg_alloc_table_from_pages_segment(&t, p.data(), 1, 0, 4096, 4095, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(host::warn_count(), warns + 1);
}

TEST_F(Sg, AppendMergesIntoTheLastEntry)
{
	struct sg_append_table a = {};
	auto p1 = pages_of({0, 1});
	ASSERT_EQ(sg_alloc_append_table_from_pages(&a, p1.data(), 2, 0, 8192, 16384, 10, GFP_KERNEL), 0);
	EXPECT_FALSE(sg_is_last(a.last_written));
	// Pages 2 and 3 continue the entry up to the 16 KiB segment; 4 starts anew; 9 is apart.
	auto p2 = pages_of({2, 3, 4, 9});
	ASSERT_EQ(sg_alloc_append_table_from_pages(&a, p2.data(), 4, 0, 4 * 4096, 16384, 5, GFP_KERNEL), 0);
	EXPECT_EQ(shape(a.sgt.first_entry, a.sgt.used_count),
		  (std::vector<entry_shape>{{0, 0, 16384}, {4, 0, 4096}, {9, 0, 4096}}));
	// Appending needs a zero offset.
	auto p3 = pages_of({10});
	const int warns = host::warn_count();
	EXPECT_EQ(sg_alloc_append_table_from_pages(&a, p3.data(), 1, 8, 4096, 16384, 0, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(host::warn_count(), warns + 1);
	// A page that only merges closes the table without new entries.
	ASSERT_EQ(sg_alloc_append_table_from_pages(&a, p3.data(), 1, 0, 4096, 16384, 0, GFP_KERNEL), 0);
	EXPECT_EQ(shape(a.sgt.first_entry), (std::vector<entry_shape>{{0, 0, 16384}, {4, 0, 4096}, {9, 0, 8192}}));
	EXPECT_TRUE(sg_is_last(a.last_written));
	EXPECT_EQ(a.sgt.used_count, 3u);
	// Nothing may follow the closing call.
	EXPECT_EQ(sg_alloc_append_table_from_pages(&a, p3.data(), 1, 0, 4096, 16384, 0, GFP_KERNEL), -EINVAL);
	sg_free_append_table(&a);
}

TEST_F(Sg, AppendManyChunksChainsBlocks)
{
	// 400 pages, none adjacent to the previous one: 400 entries in 3 blocks.
	std::vector<struct page *> pages;
	for (int i = 0; i < 400; i++)
		pages.push_back(pg(i % 2 ? 0 : 2));
	struct sg_append_table a = {};
	ASSERT_EQ(sg_alloc_append_table_from_pages(&a, pages.data(), 200, 0, 200 * 4096, 4096, 200, GFP_KERNEL), 0);
	ASSERT_EQ(sg_alloc_append_table_from_pages(&a, pages.data() + 200, 200, 0, 200 * 4096, 4096, 0, GFP_KERNEL), 0);
	const auto s = shape(a.sgt.first_entry);
	ASSERT_EQ(s.size(), 400u);
	for (int i = 0; i < 400; i++)
		ASSERT_EQ(s[i].first_page, i % 2 ? 0 : 2) << i;
	EXPECT_EQ(a.sgt.used_count, 400u);
	EXPECT_EQ(a.sgt.alloc_count, 400u);
	sg_free_append_table(&a);

	// A failed block allocation restores the merged entry and keeps the
	// table releasable.
	struct sg_append_table b = {};
	auto first = pages_of({0});
	ASSERT_EQ(sg_alloc_append_table_from_pages(&b, first.data(), 1, 0, 4096, 1u << 20, 1000, GFP_KERNEL), 0);
	std::vector<struct page *> more = {pg(1)};
	for (int i = 0; i < 300; i++)
		more.push_back(pg(i % 2 ? 5 : 7));
	host::fail_nth_alloc(1);
	EXPECT_EQ(sg_alloc_append_table_from_pages(&b, more.data(), more.size(), 0, more.size() * 4096, 4096, 0,
						   GFP_KERNEL),
		  -ENOMEM);
	host::fail_nth_alloc(0);
	EXPECT_EQ(b.last_written->length, 4096u);
	sg_free_append_table(&b);
}

TEST_F(Sg, SglAllocOrder)
{
	unsigned nent = 0;
	struct scatterlist *sgl = sgl_alloc(3 * 4096 + 5, GFP_KERNEL, &nent);
	ASSERT_NE(sgl, nullptr);
	EXPECT_EQ(nent, 4u);
	EXPECT_EQ(host::pages_in_use(), 4);
	const auto v = walk(sgl);
	ASSERT_EQ(v.size(), 4u);
	EXPECT_EQ(v[3]->length, 5u);
	EXPECT_EQ(v[0]->length, 4096u);
	sgl_free(sgl);

	// Order 1 and chainable: two elements of 8 KiB plus a spare slot.
	sgl = sgl_alloc_order(8192 + 1, 1, true, GFP_KERNEL, &nent);
	ASSERT_NE(sgl, nullptr);
	EXPECT_EQ(nent, 2u);
	EXPECT_EQ(sg_nents(sgl), 3);
	EXPECT_EQ(sgl[1].length, 1u);
	EXPECT_EQ(host::pages_in_use(), 4);
	sgl_free_order(sgl, 1);

	EXPECT_EQ(sgl_alloc(1ull << 32, GFP_KERNEL, nullptr), nullptr);
	EXPECT_EQ(sgl_alloc((1ull << 32) + 1, GFP_KERNEL, nullptr), nullptr);
	EXPECT_EQ(sgl_alloc(0, GFP_KERNEL, nullptr), nullptr);
	// More pages than the host has: everything taken so far is given back.
	EXPECT_EQ(sgl_alloc(40 * 4096, GFP_KERNEL, nullptr), nullptr);
	host::fail_nth_alloc(3);
	EXPECT_EQ(sgl_alloc(4 * 4096, GFP_KERNEL, nullptr), nullptr);
}

TEST_F(Sg, PageIterators)
{
	struct scatterlist sg[3];
	sg_init_table(sg, 3);
	sg_set_page(&sg[0], pg(0), 5000, 100); // pages 0, 1
	sg_set_page(&sg[1], pg(10), 0, 0);     // no page at all
	sg_set_page(&sg[2], pg(20), 10, 8190); // pages 20 (index 0), 21, 22
	std::vector<long> seen;
	struct sg_page_iter it;
	__sg_page_iter_start(&it, sg, 3, 0);
	while (__sg_page_iter_next(&it))
		seen.push_back(sg_page_iter_page(&it) - pg(0));
	EXPECT_EQ(seen, (std::vector<long>{0, 1, 20, 21, 22}));

	// Starting at a page index and limiting the entry count.
	seen.clear();
	__sg_page_iter_start(&it, sg, 1, 1);
	while (__sg_page_iter_next(&it))
		seen.push_back(sg_page_iter_page(&it) - pg(0));
	EXPECT_EQ(seen, (std::vector<long>{1}));

	// The DMA form counts by bus length.
	sg[0].bus_address = 0x100000;
	sg[0].bus_length = 9000;
	sg[1].bus_length = 0;
	sg[2].bus_length = 0;
	struct sg_dma_page_iter d;
	__sg_page_iter_start(&d.base, sg, 3, 0);
	std::vector<u64> addrs;
	while (__sg_page_iter_dma_next(&d))
		addrs.push_back(sg_page_iter_dma_address(&d));
	// The third entry has no bus address but its offset still spans two pages.
	EXPECT_EQ(addrs, (std::vector<u64>{0x100000, 0x101000, 0x102000, 0x0, 0x1000}));
}

// Fills host pages 0..31 with a pattern and builds a chained list over
// odd fragments of them, through a table with a block capacity of 4.
struct pattern_list {
	struct sg_table t;
	std::vector<uint8_t> expect; // the list's bytes in order
	static struct scatterlist *alloc(unsigned n, gfp_t g)
	{
		return static_cast<struct scatterlist *>(kmalloc(n * sizeof(struct scatterlist), g));
	}
	static void release(struct scatterlist *s, unsigned) { kfree(s); }

	pattern_list()
	{
		for (int p = 0; p < 32; p++)
			for (int i = 0; i < 4096; i++)
				mem(p)[i] = static_cast<uint8_t>(p * 7 + i * 13);
		const entry_shape frags[] = {
			{0, 10, 100}, {1, 4000, 300}, {3, 0, 4096 * 2}, {6, 5000, 50}, {8, 1, 0}, {9, 3000, 9000}, {20, 7, 1},
		};
		EXPECT_EQ(__sg_alloc_table(&t, 7, 4, nullptr, 0, GFP_KERNEL, alloc), 0);
		struct scatterlist *s = t.first_entry;
		for (const auto &f : frags) {
			sg_set_page(s, pg(f.first_page), f.length, f.offset);
			const uint8_t *base = mem(f.first_page);
			// Host pages are contiguous in memory, as their frames are.
			expect.insert(expect.end(), base + f.offset, base + f.offset + f.length);
			s = sg_next(s);
		}
	}
	~pattern_list() { __sg_free_table(&t, 4, 0, release, t.alloc_count); }
};

TEST_F(Sg, CopiesThroughTheMappingIterator)
{
	pattern_list l;
	const size_t total = l.expect.size();
	std::vector<uint8_t> out(total + 10, 0xee);
	EXPECT_EQ(sg_copy_to_buffer(l.t.first_entry, l.t.used_count, out.data(), out.size()), total);
	EXPECT_TRUE(std::equal(l.expect.begin(), l.expect.end(), out.begin()));

	const struct {
		u64 skip;
		size_t len;
	} cases[] = {{0, 1}, {99, 3}, {100, 300}, {250, 5000}, {4096 * 2 + 399, 60}, {total - 1, 10}, {total, 10},
		     {total + 1, 10}, {1ull << 33, 4}};
	for (const auto &c : cases) {
		std::vector<uint8_t> buf(c.len, 0xee);
		const size_t want = c.skip >= total ? 0 : std::min<u64>(c.len, total - c.skip);
		EXPECT_EQ(sg_pcopy_to_buffer(l.t.first_entry, l.t.used_count, buf.data(), c.len, c.skip), want) << c.skip;
		EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + want, l.expect.begin() + c.skip)) << c.skip;
	}

	// Writing into the list lands in the pages and nowhere else.
	const uint8_t before = mem(0)[9], after = mem(0)[110];
	std::vector<uint8_t> in(total);
	for (size_t i = 0; i < total; i++)
		in[i] = static_cast<uint8_t>(i * 31 + 5);
	EXPECT_EQ(sg_pcopy_from_buffer(l.t.first_entry, l.t.used_count, in.data() + 50, total - 50, 50), total - 50);
	EXPECT_EQ(sg_copy_from_buffer(l.t.first_entry, l.t.used_count, in.data(), 50), 50u);
	std::vector<uint8_t> back(total);
	sg_copy_to_buffer(l.t.first_entry, l.t.used_count, back.data(), total);
	EXPECT_EQ(back, in);
	EXPECT_EQ(mem(0)[9], before);
	EXPECT_EQ(mem(0)[110], after);

	EXPECT_EQ(sg_zero_buffer(l.t.first_entry, l.t.used_count, 200, 20), 200u);
	sg_copy_to_buffer(l.t.first_entry, l.t.used_count, back.data(), total);
	for (size_t i = 0; i < total; i++)
		ASSERT_EQ(back[i], i >= 20 && i < 220 ? 0 : in[i]) << i;
	// Only the first entries count.
	EXPECT_EQ(sg_copy_to_buffer(l.t.first_entry, 2, back.data(), total), 400u);
}

TEST_F(Sg, MappingIteratorPieces)
{
	pattern_list l;
	struct sg_miter m;
	// Non-atomic mapping of high-memory pages goes through the sleeping map.
	for (int p = 0; p < 32; p++)
		pg(p)->flags = static_cast<unsigned long>(ZONE_HIGHMEM) << PAGE_ZONE_SHIFT;
	sg_miter_start(&m, l.t.first_entry, l.t.used_count, SG_MITER_FROM_LIST);
	size_t total = 0, pieces = 0;
	while (sg_miter_next(&m)) {
		EXPECT_EQ(host::kmap_high_live(), 1);
		EXPECT_LE(m.length, 4096u);
		// A piece never crosses a page.
		EXPECT_LE((reinterpret_cast<unsigned long>(m.addr) & 4095) + m.length, 4096u);
		EXPECT_EQ(memcmp(m.addr, l.expect.data() + total, m.length), 0);
		total += m.length;
		pieces++;
	}
	sg_miter_stop(&m);
	EXPECT_EQ(total, l.expect.size());
	EXPECT_EQ(pieces, 1 + 2 + 2 + 1 + 1 + 3 + 1u); // a zero-length fragment is one empty piece

	// Consuming less returns the rest in the next piece; claiming more
	// than the piece is reported and never steps past it.
	sg_miter_start(&m, l.t.first_entry, l.t.used_count, SG_MITER_FROM_LIST | SG_MITER_ATOMIC_MAP);
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(m.length, 100u);
	m.consumed = 40;
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(m.length, 60u);
	EXPECT_EQ(memcmp(m.addr, l.expect.data() + 40, 60), 0);
	const int warns = host::warn_count();
	m.consumed = 1000;
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(host::warn_count(), warns + 1);
	EXPECT_EQ(m.length, 96u); // the second fragment's first page
	EXPECT_EQ(memcmp(m.addr, l.expect.data() + 100, 96), 0);
	sg_miter_stop(&m);

	EXPECT_TRUE(sg_miter_skip(&m, 0));
	sg_miter_start(&m, l.t.first_entry, l.t.used_count, SG_MITER_FROM_LIST);
	EXPECT_FALSE(sg_miter_skip(&m, l.expect.size() + 1));
	sg_miter_start(&m, l.t.first_entry, l.t.used_count, SG_MITER_FROM_LIST);
	EXPECT_TRUE(sg_miter_skip(&m, l.expect.size() - 1));
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(m.length, 1u);
	sg_miter_stop(&m);

	// A mapping iterator without a direction is reported.
	sg_miter_start(&m, l.t.first_entry, l.t.used_count, 0);
	EXPECT_EQ(host::warn_count(), warns + 2);
}

TEST_F(Sg, PooledTables)
{
	static bool pools_ready;
	if (!pools_ready) {
		ASSERT_EQ(sg_pool_init(), 0);
		pools_ready = true;
	}
	// The pools live on; only what the tables take is checked.
	allocs = host::live_allocations();
	struct scatterlist first[4];
	struct sg_table t = {};

	// Fits the caller's block: that block alone.
	ASSERT_EQ(sg_alloc_table_chained(&t, 3, first, 4), 0);
	EXPECT_EQ(t.first_entry, first);
	EXPECT_EQ(t.alloc_count, 3u);
	EXPECT_TRUE(sg_is_last(&first[2]));
	sg_free_table_chained(&t, 4);

	// Does not fit: the caller's block first, then pool blocks.
	ASSERT_EQ(sg_alloc_table_chained(&t, 200, first, 4), 0);
	EXPECT_EQ(t.first_entry, first);
	EXPECT_EQ(walk(t.first_entry).size(), 200u);
	EXPECT_TRUE(sg_is_chain(&first[3]));
	sg_free_table_chained(&t, 4);

	// A first block of one entry is ignored.
	ASSERT_EQ(sg_alloc_table_chained(&t, 2, first, 1), 0);
	EXPECT_NE(t.first_entry, first);
	EXPECT_EQ(walk(t.first_entry).size(), 2u);
	sg_free_table_chained(&t, 1);

	// Blocks of 128 entries and a tail sized to its pool.
	ASSERT_EQ(sg_alloc_table_chained(&t, 300, nullptr, 0), 0);
	EXPECT_EQ(walk(t.first_entry).size(), 300u);
	EXPECT_TRUE(sg_is_chain(&t.first_entry[127]));
	sg_free_table_chained(&t, 0);

	// When the slab fails, the pools' reserves keep I/O going.
	host::fail_nth_alloc(1);
	ASSERT_EQ(sg_alloc_table_chained(&t, 20, nullptr, 0), 0);
	host::fail_nth_alloc(0);
	sg_free_table_chained(&t, 0);
}

TEST(SgPool, InitFailureIsReported)
{
	host::printk_clear();
	host::fail_nth_alloc(1);
	EXPECT_EQ(sg_pool_init(), -ENOMEM);
	host::fail_nth_alloc(0);
	EXPECT_NE(strstr(host::printk_log(), "\0013SG_POOL: can't init sg mempool sgpool-8\n"), nullptr);
}

struct folio *make_folio(unsigned long first, unsigned order)
{
	struct page *head = pg(first);
	if (order) {
		head->flags |= 1UL << PG_head;
		folio_set_order(head, order);
		for (unsigned long i = 1; i < (1UL << order); i++)
			head[i].compound_head = reinterpret_cast<unsigned long>(head) + 1;
	}
	return reinterpret_cast<struct folio *>(head);
}

// A table with room for n entries after the used ones.
struct ext_table {
	struct scatterlist ents[16];
	struct sg_table t;
	unsigned start;
	explicit ext_table(unsigned used = 0) : start(used)
	{
		sg_init_table(ents, 16);
		t = {ents, used, used};
	}
	std::vector<entry_shape> added() const
	{
		std::vector<entry_shape> v;
		for (unsigned i = start; i < t.used_count; i++)
			v.push_back({static_cast<int>(sg_page(&ents[i]) - pg(0)), ents[i].offset, ents[i].length});
		return v;
	}
};

TEST_F(Sg, ExtractBvecKvecFolioqXarray)
{
	{
		struct bvec bv[3] = {{pg(1), 100, 10}, {pg(4), 9000, 0}, {pg(9), 50, 5}};
		struct iov_iter it;
		iov_iter_bvec(&it, ITER_SOURCE, bv, 3, 9150);
		iov_iter_advance(&it, 60);
		ext_table x(1);
		EXPECT_EQ(extract_iter_to_sg(&it, 9000, &x.t, 5, 0), 9000);
		// Segments are not split at page boundaries.
		EXPECT_EQ(x.added(), (std::vector<entry_shape>{{1, 70, 40}, {4, 0, 8960}}));
		EXPECT_EQ(iov_iter_count(&it), 90u);
		// Never more than the iterator holds, and the entry limit holds.
		ext_table y;
		EXPECT_EQ(extract_iter_to_sg(&it, 1000, &y.t, 1, 0), 40);
		EXPECT_EQ(y.t.used_count, 1u);
		EXPECT_EQ(extract_iter_to_sg(&it, 1000, &y.t, 0, 0), 0);
	}
	{
		// A kernel vector is cut at page boundaries.
		struct kvec kv[2] = {{mem(2) + 4000, 200}, {mem(5) + 8, 8}};
		struct iov_iter it;
		iov_iter_kvec(&it, ITER_SOURCE, kv, 2, 208);
		ext_table x;
		EXPECT_EQ(extract_iter_to_sg(&it, 1000, &x.t, 8, 0), 208);
		ASSERT_EQ(x.t.used_count, 3u);
		EXPECT_EQ(sg_page(&x.ents[0]), virt_to_page(mem(2)));
		EXPECT_EQ(x.ents[0].offset, 4000u);
		EXPECT_EQ(x.ents[0].length, 96u);
		EXPECT_EQ(sg_page(&x.ents[1]), virt_to_page(mem(3)));
		EXPECT_EQ(x.ents[1].length, 104u);
		EXPECT_EQ(x.ents[2].length, 8u);
		EXPECT_EQ(iov_iter_count(&it), 0u);
		// Out of entries in the middle of a segment: only what was described counts.
		struct iov_iter it2;
		iov_iter_kvec(&it2, ITER_SOURCE, kv, 2, 208);
		ext_table y;
		EXPECT_EQ(extract_iter_to_sg(&it2, 1000, &y.t, 1, 0), 96);
		EXPECT_EQ(iov_iter_count(&it2), 112u);
	}
	{
		struct folio_queue fq[2] = {};
		for (unsigned s = 0; s < FOLIOQ_SLOTS; s++)
			fq[0].folios[s] = make_folio(0, 0);
		fq[0].folios[30] = make_folio(10, 0);
		fq[0].next = &fq[1];
		fq[1].prev = &fq[0];
		fq[1].folios[0] = make_folio(12, 1);
		fq[1].orders[0] = 1;
		struct iov_iter it;
		iov_iter_folio_queue(&it, ITER_SOURCE, &fq[0], 30, 4000, 96 + 8192);
		ext_table x;
		EXPECT_EQ(extract_iter_to_sg(&it, 10000, &x.t, 4, 0), 96 + 8192);
		EXPECT_EQ(x.added(), (std::vector<entry_shape>{{10, 4000, 96}, {12, 0, 8192}}));
		EXPECT_EQ(iov_iter_count(&it), 0u);
	}
	{
		static bool nodes_ready;
		if (!nodes_ready) {
			radix_tree_init();
			nodes_ready = true;
		}
		struct xarray xa;
		xa_init(&xa);
		xa_store(&xa, 1, make_folio(14, 0), GFP_KERNEL);
		xa_store(&xa, 2, make_folio(16, 1), GFP_KERNEL);
		struct iov_iter it;
		iov_iter_xarray(&it, ITER_SOURCE, &xa, 4096 + 1000, 3096 + 8192);
		ext_table x;
		EXPECT_EQ(extract_iter_to_sg(&it, 3096 + 5000, &x.t, 4, 0), 3096 + 5000);
		EXPECT_EQ(x.added(), (std::vector<entry_shape>{{14, 1000, 3096}, {16, 0, 5000}}));
		EXPECT_EQ(iov_iter_count(&it), 3192u);
		xa_destroy(&xa);
	}
	{
		struct iov_iter it;
		iov_iter_discard(&it, ITER_DEST, 100);
		ext_table x;
		host::printk_clear();
		EXPECT_EQ(extract_iter_to_sg(&it, 100, &x.t, 4, 0), -EIO);
		EXPECT_NE(strstr(host::printk_log(), "\0013extract_iter_to_sg(6) unsupported\n"), nullptr);
	}
}

TEST_F(Sg, ExtractUserBuffer)
{
	constexpr unsigned long LOW = 0x10000000;
	ASSERT_EQ(host::user_arena_map(LOW, 8), LOW);
	host::set_user_page_window(LOW, 16);
	struct iov_iter it;
	ASSERT_EQ(import_ubuf(ITER_SOURCE, reinterpret_cast<void __user *>(LOW + 4000), 5000, &it), 0);
	ext_table x(2);
	EXPECT_EQ(extract_iter_to_sg(&it, 100000, &x.t, 6, 0), 5000);
	EXPECT_EQ(x.added(), (std::vector<entry_shape>{{16, 4000, 96}, {17, 0, 4096}, {18, 0, 808}}));
	// The entries before the used ones are untouched.
	EXPECT_EQ(x.ents[0].length, 0u);
	EXPECT_EQ(iov_iter_count(&it), 0u);

	// A page that cannot be had: the error, and nothing added.
	host::user_arena_protect(LOW, 4096, false);
	ASSERT_EQ(import_ubuf(ITER_SOURCE, reinterpret_cast<void __user *>(LOW), 100, &it), 0);
	ext_table y(1);
	EXPECT_EQ(extract_iter_to_sg(&it, 100, &y.t, 4, 0), -EFAULT);
	EXPECT_EQ(y.t.used_count, 1u);
	host::user_arena_unmap_all();
}

} // namespace
