#include <string.h>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uio.h>
#include <kavro/xarray.h>
#include "host_layer.h"
#include "uaccess_services.h"

namespace {

constexpr unsigned long LOW = 0x10000000, LOW_PAGES = 16;

template <typename T = char>
T *uptr(unsigned long a) { return reinterpret_cast<T *>(a); }

struct page *pg(unsigned long n) { return host::page_array() + n; }
int refs(unsigned long n) { return atomic_read(&pg(n)->_refcount); }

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

struct IovExtract : ::testing::Test {
	void SetUp() override
	{
		ASSERT_EQ(host::user_arena_map(LOW, LOW_PAGES), LOW);
		host::reset_pages();
		// Arena page n is host page 16 + n for the user-page lookup.
		host::set_user_page_window(LOW, 16);
		allocs = host::live_allocations();
	}
	void TearDown() override
	{
		host::user_arena_unmap_all();
		EXPECT_EQ(host::live_allocations(), allocs);
	}
	long allocs = 0;
};

TEST_F(IovExtract, PageCounts)
{
	struct iov_iter it;
	struct {
		unsigned long addr;
		size_t len;
		int maxpages;
		int want;
	} ubufs[] = {
		{LOW + 4095, 4098, 16, 3}, {LOW + 4095, 4097, 16, 2}, {LOW + 4095, 4098, 2, 2},
		{LOW, 4096, 16, 1},        {LOW, 0, 16, 0},           {LOW + 1, 1, 0, 0},
	};
	for (auto &c : ubufs) {
		ASSERT_EQ(import_ubuf(ITER_DEST, uptr(c.addr), c.len, &it), 0);
		EXPECT_EQ(iov_iter_npages(&it, c.maxpages), c.want) << c.len;
	}
	struct iovec iov[3] = {{uptr(LOW + 4095), 2}, {uptr(LOW + 100), 0}, {uptr(LOW + 8192), 4096}};
	iov_iter_init(&it, ITER_DEST, iov, 3, 4098);
	EXPECT_EQ(iov_iter_npages(&it, 16), 3);
	EXPECT_EQ(iov_iter_npages(&it, 2), 2);
	iov_iter_advance(&it, 1);
	EXPECT_EQ(iov_iter_npages(&it, 16), 2);

	struct bvec bv[2] = {{pg(0), 100, 4000}, {pg(3), 10, 5000}};
	iov_iter_bvec(&it, ITER_DEST, bv, 2, 110);
	EXPECT_EQ(iov_iter_npages(&it, 16), 3);
	struct folio_queue fq = {};
	iov_iter_folio_queue(&it, ITER_DEST, &fq, 0, 100, 8000);
	EXPECT_EQ(iov_iter_npages(&it, 16), 2);
	struct xarray xa;
	xa_init(&xa);
	iov_iter_xarray(&it, ITER_DEST, &xa, 4096 + 4000, 200);
	EXPECT_EQ(iov_iter_npages(&it, 16), 2);
	iov_iter_discard(&it, ITER_DEST, 5000);
	EXPECT_EQ(iov_iter_npages(&it, 16), 0);
}

TEST_F(IovExtract, AlignmentQueries)
{
	alignas(512) static char kbuf[2048];
	struct kvec kv[2] = {{kbuf, 512}, {kbuf + 512, 100}};
	struct iov_iter it;
	iov_iter_kvec(&it, ITER_SOURCE, kv, 2, 612);
	EXPECT_FALSE(iov_iter_is_aligned(&it, 511, 511));
	EXPECT_TRUE(iov_iter_is_aligned(&it, 511, 3));
	EXPECT_EQ(iov_iter_alignment(&it), reinterpret_cast<unsigned long>(kbuf) | 512 | (reinterpret_cast<unsigned long>(kbuf) + 512) | 100);
	kv[1].iov_len = 512;
	iov_iter_kvec(&it, ITER_SOURCE, kv, 2, 1024);
	EXPECT_TRUE(iov_iter_is_aligned(&it, 511, 511));
	// Only what is left counts: from 256 bytes in, the first piece starts misaligned.
	iov_iter_advance(&it, 256);
	EXPECT_FALSE(iov_iter_is_aligned(&it, 511, 255));
	EXPECT_TRUE(iov_iter_is_aligned(&it, 255, 255));
	// count cuts the last piece.
	iov_iter_kvec(&it, ITER_SOURCE, kv, 2, 600);
	EXPECT_FALSE(iov_iter_is_aligned(&it, 511, 511));

	ASSERT_EQ(import_ubuf(ITER_DEST, uptr(LOW + 1024), 2048, &it), 0);
	EXPECT_TRUE(iov_iter_is_aligned(&it, 1023, 1023));
	EXPECT_EQ(iov_iter_alignment(&it), (LOW + 1024) | 2048);
	iov_iter_advance(&it, 2048);
	EXPECT_EQ(iov_iter_alignment(&it), 0u);

	struct bvec bv[2] = {{pg(0), 512, 512}, {pg(1), 100, 0}};
	iov_iter_bvec(&it, ITER_DEST, bv, 2, 612);
	EXPECT_EQ(iov_iter_alignment(&it), 512u | 100u);
	EXPECT_FALSE(iov_iter_is_aligned(&it, 511, 511));

	iov_iter_discard(&it, ITER_DEST, 3);
	EXPECT_TRUE(iov_iter_is_aligned(&it, 511, 511));
	EXPECT_EQ(iov_iter_alignment(&it), 0u);

	// Gaps: the start of each segment with the end of the one before.
	struct iovec iov[4] = {{uptr(LOW + 512), 512}, {uptr(LOW + 8192), 0}, {uptr(LOW + 4096), 1024},
			       {uptr(LOW + 65536), 8}};
	iov_iter_init(&it, ITER_DEST, iov, 4, 1536);
	EXPECT_EQ(iov_iter_gap_alignment(&it), (LOW + 4096) | (LOW + 1024));
	iov_iter_init(&it, ITER_DEST, iov, 4, 1544);
	EXPECT_EQ(iov_iter_gap_alignment(&it), (LOW + 4096) | (LOW + 1024) | (LOW + 65536) | (LOW + 5120));
	ASSERT_EQ(import_ubuf(ITER_DEST, uptr(LOW + 3), 5, &it), 0);
	EXPECT_EQ(iov_iter_gap_alignment(&it), 0u);
	const int warns = host::warn_count();
	iov_iter_kvec(&it, ITER_SOURCE, kv, 2, 1024);
	EXPECT_EQ(iov_iter_gap_alignment(&it), ~0UL);
	EXPECT_EQ(host::warn_count(), warns + 1);
}

TEST_F(IovExtract, GetUserPagesTakesReferencesAndAdvances)
{
	struct iov_iter it;
	struct page *pages[8];
	size_t start = 99;
	ASSERT_EQ(import_ubuf(ITER_DEST, uptr(LOW + 4092), 10, &it), 0);
	EXPECT_EQ(iov_iter_get_pages2(&it, nullptr, 100, 0, &start), 0);
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 100, 8, &start), 10);
	EXPECT_EQ(start, 4092u);
	EXPECT_EQ(pages[0], pg(16));
	EXPECT_EQ(pages[1], pg(17));
	EXPECT_EQ(refs(16), 1);
	EXPECT_EQ(refs(17), 1);
	EXPECT_EQ(it.count, 0u);
	EXPECT_EQ(host::last_gup_flags(), FOLL_WRITE);
	EXPECT_FALSE(host::last_gup_was_pin());

	// An iovec: the first non-empty piece only, capped by maxpages.
	struct iovec iov[3] = {{uptr(LOW + 100), 0}, {uptr(LOW + 8192 + 50), 10000}, {uptr(LOW), 5}};
	iov_iter_init(&it, ITER_SOURCE, iov, 3, 10005);
	it.no_fault = true;
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 100000, 2, &start), 8192 - 50);
	EXPECT_EQ(start, 50u);
	EXPECT_EQ(pages[0], pg(18));
	EXPECT_EQ(host::last_gup_flags(), FOLL_NOFAULT);
	EXPECT_EQ(it.iov, iov + 1);
	EXPECT_EQ(it.segment_offset, 8192u - 50);

	// The allocating form sizes its own array; the caller frees it.
	struct page **arr = nullptr;
	EXPECT_EQ(iov_iter_get_pages_alloc2(&it, &arr, 100000, &start), 10000 - (8192 - 50));
	ASSERT_NE(arr, nullptr);
	EXPECT_EQ(arr[0], pg(20));
	kvfree(arr);
	host::fail_nth_alloc(1);
	EXPECT_EQ(iov_iter_get_pages_alloc2(&it, &arr, 100000, &start), -ENOMEM);
	EXPECT_EQ(arr, nullptr);
	host::fail_nth_alloc(0);

	// A lookup that finds nothing passes its error on; nothing moves.
	host::user_arena_protect(LOW + 4096 * 10, 4096, false);
	ASSERT_EQ(import_ubuf(ITER_DEST, uptr(LOW + 4096 * 10), 100, &it), 0);
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 100, 8, &start), -EFAULT);
	EXPECT_EQ(it.count, 100u);
	// A lookup that finds fewer pages covers what they hold.
	ASSERT_EQ(import_ubuf(ITER_DEST, uptr(LOW + 4096 * 9 + 96), 8000, &it), 0);
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 8000, 8, &start), 4000);
	EXPECT_EQ(it.count, 4000u);
}

TEST_F(IovExtract, KernelVectors)
{
	alignas(4096) static char kbuf[3 * 4096];
	struct kvec kv[2] = {{kbuf, 0}, {kbuf + 4000, 5000}};
	struct iov_iter it;
	iov_iter_kvec(&it, ITER_SOURCE, kv, 2, 5000);
	struct page **arr = reinterpret_cast<struct page **>(1);
	size_t start;
	EXPECT_EQ(iov_iter_get_pages_alloc2(&it, &arr, 5000, &start), -EFAULT);
	EXPECT_EQ(arr, nullptr);

	struct page *pages[4];
	struct page **p = pages;
	EXPECT_EQ(iov_iter_extract_pages(&it, &p, 5000, 4, 0, &start), 5000);
	EXPECT_EQ(start, 4000u);
	EXPECT_EQ(pages[0], virt_to_page(kbuf));
	EXPECT_EQ(pages[1], virt_to_page(kbuf + 4096));
	EXPECT_EQ(pages[2], virt_to_page(kbuf + 8192));
	EXPECT_EQ(it.count, 0u);
	iov_iter_kvec(&it, ITER_SOURCE, kv, 2, 5000);
	EXPECT_EQ(iov_iter_extract_pages(&it, &p, 5000, 1, 0, &start), 96);
	EXPECT_EQ(it.segment_offset, 96u);

	iov_iter_discard(&it, ITER_DEST, 10);
	EXPECT_EQ(iov_iter_extract_pages(&it, &p, 10, 4, 0, &start), -EFAULT);
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 10, 4, &start), -EFAULT);
}

TEST_F(IovExtract, PageVectors)
{
	make_folio(4, 1);
	struct bvec bv[4] = {{pg(0), 0, 0}, {pg(1), 0, 10}, {pg(4), 6000, 100}, {pg(8), 10, 0}};
	struct iov_iter it;
	struct page *pages[4];
	struct page **p = pages;
	size_t start;

	// Extraction skips the empty elements and takes no references.
	iov_iter_bvec(&it, ITER_DEST, bv, 4, 6010);
	EXPECT_EQ(iov_iter_extract_pages(&it, &p, 10000, 4, 0, &start), 6000);
	EXPECT_EQ(start, 100u);
	EXPECT_EQ(pages[0], pg(4));
	EXPECT_EQ(pages[1], pg(5));
	EXPECT_EQ(refs(4), 0);
	EXPECT_EQ(it.bvec, bv + 3);
	EXPECT_EQ(it.segment_offset, 0u);
	EXPECT_EQ(it.count, 10u);
	iov_iter_bvec(&it, ITER_DEST, bv, 2, 0);
	it.count = 5; // nothing but empty elements left
	EXPECT_EQ(iov_iter_extract_pages(&it, &p, 10, 4, 0, &start), 0);
	EXPECT_EQ(it.segment_count, 0u);

	// Getting references raises the head page's count, one per page.
	iov_iter_bvec(&it, ITER_DEST, bv + 2, 2, 6010);
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 10000, 1, &start), 3996);
	EXPECT_EQ(refs(4), 1);
	EXPECT_EQ(it.segment_offset, 3996u);
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 10000, 4, &start), 2004);
	EXPECT_EQ(pages[0], pg(5));
	EXPECT_EQ(refs(4), 2);
	EXPECT_EQ(refs(5), 0);
	EXPECT_EQ(it.bvec, bv + 3);
}

TEST_F(IovExtract, FolioQueues)
{
	struct folio_queue fq[2] = {};
	for (unsigned s = 0; s < FOLIOQ_SLOTS; s++)
		fq[0].folios[s] = make_folio(20 + s, 0);
	fq[1].folios[0] = make_folio(54, 1);
	fq[1].orders[0] = 1;
	fq[0].next = &fq[1];
	fq[1].prev = &fq[0];
	struct iov_iter it;
	struct page *pages[4];
	size_t start;

	iov_iter_folio_queue(&it, ITER_DEST, &fq[0], 29, 4000, 96 + 4096 + 8192);
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 100000, 4, &start), 96 + 4096 + 8192);
	EXPECT_EQ(start, 4000u);
	EXPECT_EQ(pages[0], pg(49));
	EXPECT_EQ(pages[1], pg(50));
	EXPECT_EQ(pages[2], pg(54));
	EXPECT_EQ(pages[3], pg(55));
	EXPECT_EQ(refs(49), 1);
	EXPECT_EQ(refs(54), 2); // both pages of the folio count on its head
	EXPECT_EQ(it.count, 0u);

	// At the end of a segment with an offset: refused.
	iov_iter_folio_queue(&it, ITER_DEST, &fq[0], FOLIOQ_SLOTS, 5, 100);
	const int warns = host::warn_count();
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 100, 4, &start), -EIO);
	EXPECT_EQ(host::warn_count(), warns + 1);
	iov_iter_folio_queue(&it, ITER_DEST, &fq[0], FOLIOQ_SLOTS, 0, 100);
	struct page **p = pages;
	EXPECT_EQ(iov_iter_extract_pages(&it, &p, 100, 4, 0, &start), 100);
	EXPECT_EQ(pages[0], pg(54));
	EXPECT_EQ(refs(54), 2);
}

TEST_F(IovExtract, XarrayPages)
{
	static bool nodes_ready;
	if (!nodes_ready) {
		radix_tree_init();
		nodes_ready = true;
	}
	struct xarray xa;
	xa_init(&xa);
	struct folio *big = make_folio(58, 1);
	xa_store(&xa, 1, make_folio(56, 0), GFP_KERNEL);
	xa_store(&xa, 2, big, GFP_KERNEL);
	xa_store(&xa, 3, big, GFP_KERNEL);
	struct iov_iter it;
	struct page *pages[8];
	size_t start;
	iov_iter_xarray(&it, ITER_DEST, &xa, 4096 + 10, 5 * 4096);
	// Index 4 is a hole: three pages, the third the large folio's tail.
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 100000, 8, &start), 3 * 4096 - 10);
	EXPECT_EQ(start, 10u);
	EXPECT_EQ(pages[0], pg(56));
	EXPECT_EQ(pages[1], pg(58));
	EXPECT_EQ(pages[2], pg(59));
	EXPECT_EQ(refs(58), 2);
	EXPECT_EQ(it.segment_offset, 3u * 4096 - 10);
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 100000, 8, &start), 0);
	xa_erase(&xa, 1);
	xa_erase(&xa, 2);
	xa_erase(&xa, 3);
	host::rcu_grace_period();
}

TEST_F(IovExtract, UserExtractionPins)
{
	struct iov_iter it;
	struct page *pages[4];
	struct page **p = pages;
	size_t start;
	ASSERT_EQ(import_ubuf(ITER_SOURCE, uptr(LOW + 4096 + 7), 5000, &it), 0);
	EXPECT_EQ(iov_iter_extract_pages(&it, &p, 100000, 4, ITER_ALLOW_P2PDMA, &start), 5000);
	EXPECT_EQ(start, 7u);
	EXPECT_EQ(pages[0], pg(17));
	EXPECT_EQ(pages[1], pg(18));
	EXPECT_TRUE(host::last_gup_was_pin());
	EXPECT_EQ(host::last_gup_flags(), FOLL_PCI_P2PDMA);
	EXPECT_EQ(refs(17), 0);
	ASSERT_EQ(import_ubuf(ITER_DEST, uptr(LOW), 100, &it), 0);
	it.no_fault = true;
	EXPECT_EQ(iov_iter_extract_pages(&it, &p, 100, 4, 0, &start), 100);
	EXPECT_EQ(host::last_gup_flags(), FOLL_WRITE | FOLL_NOFAULT);

	// Nothing to cover: a warning and no array.
	const int warns = host::warn_count();
	struct page **none = nullptr;
	EXPECT_EQ(want_pages_array(&none, 0, 0, 4), 0u);
	EXPECT_EQ(none, nullptr);
	EXPECT_EQ(host::warn_count(), warns + 1);
	EXPECT_EQ(want_pages_array(&none, 1, 4095, 4), 1u);
	kvfree(none);
	none = nullptr;
	EXPECT_EQ(want_pages_array(&none, 2, 4095, 4), 2u);
	kvfree(none);
}

} // namespace
