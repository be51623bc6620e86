#include <string.h>

#include <vector>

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
constexpr unsigned long BOUNDARY = LOW + 8 * 4096;

template <typename T = char>
T *uptr(unsigned long a) { return reinterpret_cast<T *>(a); }

struct page *pg(unsigned long n) { return host::page_array() + n; }

// Makes pages[first..] a folio of the given order.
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

struct IovIter : ::testing::Test {
	void SetUp() override
	{
		ASSERT_EQ(host::user_arena_map(LOW, LOW_PAGES), LOW);
		memset(uptr(LOW), 0x11, LOW_PAGES * 4096);
		host::reset_pages();
		for (unsigned long n = 0; n < host::HOST_PAGES; n++)
			memset(host::page_memory(n), 0x33, 4096);
		host::printk_clear();
	}
	void TearDown() override
	{
		host::user_arena_unmap_all();
		EXPECT_EQ(host::live_page_maps(), 0);
	}
	static void cut() { host::user_arena_protect(BOUNDARY, LOW + LOW_PAGES * 4096 - BOUNDARY, false); }
};

std::vector<unsigned char> pattern(size_t n, unsigned seed = 1)
{
	std::vector<unsigned char> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = static_cast<unsigned char>(seed + i * 13 + (i >> 8));
	return v;
}

TEST_F(IovIter, ImportOneSegmentGivesAUserBuffer)
{
	cut();
	auto *uvec = uptr<struct iovec>(LOW);
	uvec[0] = {uptr(LOW + 4096), 300};
	struct iovec fast[UIO_FASTIOV];
	struct iovec *iov = fast;
	struct iov_iter it;
	EXPECT_EQ(import_iovec(ITER_DEST, uvec, 1, UIO_FASTIOV, &iov, &it), 300);
	EXPECT_EQ(iov, nullptr);
	EXPECT_EQ(it.kind, ITER_UBUF);
	EXPECT_EQ(it.ubuf, uptr(LOW + 4096));
	EXPECT_EQ(it.segment_count, 1u);

	struct {
		struct iovec elem;
		ssize_t want;
	} cases[] = {
		{{uptr(LOW), 0x80000000u}, -EINVAL},     // negative length
		{{uptr(0xBFFFFF00), 0x200}, -EFAULT},    // outside user space
		{{uptr(0x50000000), 0x7FFFFFFF}, -EFAULT}, // cut to 0x7FFFF000, still past the top
		{{uptr(0x50000000), 0x70000001}, -EFAULT},
		{{uptr(0x1000), 0x7FFFFFFF}, 0x7FFFF000}, // cut to the largest transfer
	};
	for (auto &c : cases) {
		uvec[0] = c.elem;
		iov = fast;
		EXPECT_EQ(import_iovec(ITER_SOURCE, uvec, 1, UIO_FASTIOV, &iov, &it), c.want);
		EXPECT_EQ(iov, nullptr);
	}
	iov = fast;
	EXPECT_EQ(import_iovec(ITER_SOURCE, uptr<struct iovec>(BOUNDARY - 4), 1, UIO_FASTIOV, &iov, &it), -EFAULT);
	EXPECT_EQ(iov, nullptr);
}

TEST_F(IovIter, ImportVectorsChecksAndCapsLengths)
{
	auto *uvec = uptr<struct iovec>(LOW);
	struct iovec fast[UIO_FASTIOV];
	struct iovec *iov = fast;
	struct iov_iter it;
	const long allocs = host::live_allocations();

	uvec[0] = {uptr(0x10000000), 0x70000000};
	uvec[1] = {uptr(0x20000000), 0x70000000};
	uvec[2] = {uptr(0x30000000), 5};
	for (bool compat : {false, true}) {
		iov = fast;
		EXPECT_EQ(__import_iovec(ITER_SOURCE, uvec, 3, UIO_FASTIOV, &iov, &it, compat), 0x7FFFF000);
		EXPECT_EQ(iov, nullptr); // the caller's array was used
		EXPECT_EQ(fast[1].iov_len, 0x0FFFF000u);
		EXPECT_EQ(fast[2].iov_len, 0u);
		EXPECT_EQ(it.kind, ITER_IOVEC);
		EXPECT_TRUE(it.data_source);
		EXPECT_EQ(it.count, 0x7FFFF000u);
		EXPECT_EQ(it.iov, fast);
	}

	// More segments than the fast array: a new array the caller frees.
	for (int n = 0; n < 20; n++)
		uvec[n] = {uptr(LOW + 100 * n), static_cast<size_t>(n)};
	iov = fast;
	EXPECT_EQ(import_iovec(ITER_DEST, uvec, 20, UIO_FASTIOV, &iov, &it), 190);
	ASSERT_NE(iov, nullptr);
	EXPECT_NE(iov, fast);
	EXPECT_EQ(it.iov, iov);
	EXPECT_EQ(iov[19].iov_len, 19u);
	kfree(iov);

	// Errors leave nothing to free and a null vector pointer.
	struct {
		unsigned nr;
		int bad; // element made bad, -1 none
		struct iovec bad_elem;
		int fail_alloc;
		ssize_t want;
	} cases[] = {
		{1025, -1, {}, 0, -EINVAL},
		{20, 7, {uptr(LOW), 0xFFFFFFF0}, 0, -EINVAL},
		{20, 7, {uptr(0xBFFFFFF0), 0x20}, 0, -EFAULT},
		{3, 2, {uptr(0xBFFFFFF0), 0x20}, 0, -EFAULT},
		{20, -1, {}, 1, -ENOMEM},
	};
	for (auto &c : cases) {
		for (int n = 0; n < 20; n++)
			uvec[n] = {uptr(LOW + 100 * n), 1};
		if (c.bad >= 0)
			uvec[c.bad] = c.bad_elem;
		host::fail_nth_alloc(c.fail_alloc);
		iov = fast;
		EXPECT_EQ(import_iovec(ITER_DEST, uvec, c.nr, UIO_FASTIOV, &iov, &it), c.want);
		EXPECT_EQ(iov, nullptr);
		host::fail_nth_alloc(0);
	}
	// The vector itself running into an unmapped page.
	cut();
	iov = fast;
	EXPECT_EQ(import_iovec(ITER_DEST, uptr<struct iovec>(BOUNDARY - 16), 3, UIO_FASTIOV, &iov, &it), -EFAULT);
	EXPECT_EQ(iov, nullptr);
	iov = fast;
	EXPECT_EQ(import_iovec(ITER_DEST, uvec, 0, UIO_FASTIOV, &iov, &it), 0);
	EXPECT_EQ(it.kind, ITER_IOVEC);
	EXPECT_EQ(it.count, 0u);
	EXPECT_EQ(host::live_allocations(), allocs);
}

TEST_F(IovIter, ImportUbufChecksTheRange)
{
	struct iov_iter it;
	EXPECT_EQ(import_ubuf(ITER_DEST, uptr(0x1000), 0xFFFFFFFF, &it), 0);
	EXPECT_EQ(it.count, MAX_RW_COUNT);
	EXPECT_EQ(import_ubuf(ITER_DEST, uptr(0xBFFFFFFF), 2, &it), -EFAULT);
	EXPECT_EQ(import_ubuf(ITER_SOURCE, uptr(0xBFFFFFFF), 1, &it), 0);
	EXPECT_TRUE(it.data_source);
}

TEST_F(IovIter, CopyToIovecStopsAtTheFaultAndStandsAfterIt)
{
	cut();
	struct iovec iov[3] = {{uptr(LOW), 100}, {uptr(BOUNDARY - 10), 50}, {uptr(LOW + 200), 30}};
	struct iov_iter it;
	iov_iter_init(&it, ITER_DEST, iov, 3, 180);
	auto src = pattern(180);
	EXPECT_EQ(_copy_to_iter(src.data(), 180, &it), 110u);
	EXPECT_EQ(memcmp(uptr(LOW), src.data(), 100), 0);
	EXPECT_EQ(memcmp(uptr(BOUNDARY - 10), src.data() + 100, 10), 0);
	EXPECT_EQ(it.iov, iov + 1);
	EXPECT_EQ(it.segment_offset, 10u);
	EXPECT_EQ(it.segment_count, 2u);
	EXPECT_EQ(it.count, 70u);

	// A user buffer: the same exact stop; zeroing stops there too.
	import_ubuf(ITER_DEST, uptr(BOUNDARY - 20), 50, &it);
	EXPECT_EQ(_copy_to_iter(src.data(), 50, &it), 20u);
	EXPECT_EQ(it.segment_offset, 20u);
	EXPECT_EQ(it.count, 30u);
	import_ubuf(ITER_DEST, uptr(BOUNDARY - 20), 50, &it);
	EXPECT_EQ(iov_iter_zero(50, &it), 20u);
	EXPECT_EQ(uptr<u8>(BOUNDARY - 1)[0], 0);

	// From a supplying user iterator; the kernel buffer is not zero-filled.
	std::vector<unsigned char> dst(60, 0xee);
	iov[1] = {uptr(BOUNDARY - 8), 40};
	iov_iter_init(&it, ITER_SOURCE, iov + 1, 1, 40);
	EXPECT_EQ(_copy_from_iter(dst.data(), 40, &it), 8u);
	EXPECT_EQ(memcmp(dst.data(), uptr(BOUNDARY - 8), 8), 0);
	EXPECT_EQ(dst[8], 0xee);
	iov_iter_init(&it, ITER_SOURCE, iov + 1, 1, 40);
	EXPECT_EQ(_copy_from_iter_nocache(dst.data(), 40, &it), 8u);

	// A piece outside user space moves nothing.
	struct iovec bad = {uptr(0xBFFFFFF0), 0x20};
	iov_iter_init(&it, ITER_DEST, &bad, 1, 0x20);
	EXPECT_EQ(_copy_to_iter(src.data(), 0x20, &it), 0u);
	EXPECT_EQ(it.count, 0x20u);
}

TEST_F(IovIter, AdvancePassesExactEndsAndEmptySegments)
{
	struct iovec iov[5] = {{uptr(LOW), 10}, {uptr(LOW + 100), 0}, {uptr(LOW + 200), 20}, {uptr(LOW + 300), 0},
			       {uptr(LOW + 400), 5}};
	struct {
		size_t advance;
		unsigned elem;
		size_t offset;
		size_t count;
	} cases[] = {
		{0, 0, 0, 35}, {9, 0, 9, 26}, {10, 2, 0, 25}, {11, 2, 1, 24}, {30, 4, 0, 5}, {34, 4, 4, 1}, {35, 5, 0, 0},
		{1000, 5, 0, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.advance);
		struct iov_iter it;
		iov_iter_init(&it, ITER_DEST, iov, 5, 35);
		iov_iter_advance(&it, c.advance);
		EXPECT_EQ(it.iov, iov + c.elem);
		EXPECT_EQ(it.segment_count, 5u - c.elem);
		EXPECT_EQ(it.segment_offset, c.offset);
		EXPECT_EQ(it.count, c.count);
	}
	// Copies pass over empty segments the same way.
	struct iov_iter it;
	iov_iter_init(&it, ITER_DEST, iov, 5, 35);
	auto src = pattern(35);
	EXPECT_EQ(_copy_to_iter(src.data(), 30, &it), 30u);
	EXPECT_EQ(it.iov, iov + 3); // the walk ends on the empty element after the last one it filled
	EXPECT_EQ(_copy_to_iter(src.data(), 5, &it), 5u);
	EXPECT_EQ(memcmp(uptr(LOW + 400), src.data(), 5), 0);
	EXPECT_EQ(memcmp(uptr(LOW + 200), src.data() + 10, 20), 0);
	// A discard iterator only counts.
	iov_iter_discard(&it, ITER_DEST, 100);
	iov_iter_advance(&it, 40);
	EXPECT_EQ(it.count, 60u);
	EXPECT_EQ(_copy_to_iter(src.data(), 35, &it), 35u);
	EXPECT_EQ(iov_iter_zero(100, &it), 25u);
	EXPECT_EQ(it.count, 0u);
}

TEST_F(IovIter, WrongDirectionWarnsOnceAndCopiesNothing)
{
	struct kvec kv = {host::page_memory(0), 100};
	struct iov_iter it;
	unsigned char buf[100] = {};
	iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 100);
	const int before = host::warn_count();
	EXPECT_EQ(_copy_to_iter(buf, 10, &it), 0u);
	EXPECT_EQ(_copy_to_iter(buf, 10, &it), 0u);
	EXPECT_EQ(host::warn_count(), before + 1);
	EXPECT_EQ(it.count, 100u);
	iov_iter_kvec(&it, ITER_DEST, &kv, 1, 100);
	EXPECT_EQ(_copy_from_iter(buf, 10, &it), 0u);
	EXPECT_EQ(it.count, 100u);
}

// Iterators of every kernel kind over the host pages, with the byte each
// iterator position maps to.
struct Layout {
	struct bvec bv[4];
	struct kvec kv[3];
	struct folio_queue fq[2];
	struct xarray xa;
	std::vector<unsigned char *> where; // the address of each position, per kind

	void build_bvec(struct iov_iter *it, unsigned dir)
	{
		bv[0] = {pg(0), 100, 4000};       // runs over into page 1
		bv[1] = {pg(5), 0, 0};            // empty
		bv[2] = {pg(3), 10, 5000};        // lies in page 4
		bv[3] = {pg(6), 8192, 0};         // two whole pages
		iov_iter_bvec(it, dir, bv, 4, 100 + 10 + 8192);
		where.clear();
		for (int i = 0; i < 100; i++)
			where.push_back(host::page_memory((4000 + i) / 4096) + (4000 + i) % 4096);
		for (int i = 0; i < 10; i++)
			where.push_back(host::page_memory(4) + 904 + i);
		for (int i = 0; i < 8192; i++)
			where.push_back(host::page_memory(6 + i / 4096) + i % 4096);
	}
	void build_kvec(struct iov_iter *it, unsigned dir)
	{
		kv[0] = {host::page_memory(10) + 7, 50};
		kv[1] = {host::page_memory(11), 0};
		kv[2] = {host::page_memory(12) + 4000, 3000};
		iov_iter_kvec(it, dir, kv, 3, 3050);
		where.clear();
		for (int i = 0; i < 50; i++)
			where.push_back(host::page_memory(10) + 7 + i);
		for (int i = 0; i < 3000; i++)
			where.push_back(host::page_memory(12) + 4000 + i);
	}
	// Segment 0: slot 0 an order-1 folio (pages 14-15), slots 1-30 order-0
	// folios (pages 20-49); segment 1: an order-0 (page 52) and an order-1
	// folio (pages 54-55). Starts in slot 29 at offset 100.
	void build_folioq(struct iov_iter *it, unsigned dir)
	{
		memset(fq, 0, sizeof(fq));
		fq[0].folios[0] = make_folio(14, 1);
		fq[0].orders[0] = 1;
		for (unsigned s = 1; s < FOLIOQ_SLOTS; s++)
			fq[0].folios[s] = make_folio(19 + s, 0);
		fq[1].folios[0] = make_folio(52, 0);
		fq[1].folios[1] = make_folio(54, 1);
		fq[1].orders[1] = 1;
		fq[0].next = &fq[1];
		fq[1].prev = &fq[0];
		const size_t total = (4096 - 100) + 4096 + 4096 + 8192;
		iov_iter_folio_queue(it, dir, &fq[0], 29, 100, total);
		where.clear();
		for (int i = 100; i < 4096; i++)
			where.push_back(host::page_memory(48) + i);
		for (int i = 0; i < 4096; i++)
			where.push_back(host::page_memory(49) + i);
		for (int i = 0; i < 4096; i++)
			where.push_back(host::page_memory(52) + i);
		for (int i = 0; i < 8192; i++)
			where.push_back(host::page_memory(54 + i / 4096) + i % 4096);
	}
	// Index 1: page 56; index 2: an order-1 folio (pages 58-59); index 4: page 60.
	void build_xarray(struct iov_iter *it, unsigned dir)
	{
		static bool nodes_ready;
		if (!nodes_ready) {
			radix_tree_init();
			nodes_ready = true;
		}
		xa_init(&xa);
		xa_store(&xa, 1, make_folio(56, 0), GFP_KERNEL);
		xa_store(&xa, 2, make_folio(58, 1), GFP_KERNEL);
		xa_store(&xa, 4, make_folio(60, 0), GFP_KERNEL);
		iov_iter_xarray(it, dir, &xa, 4096 + 300, 4096 - 300 + 8192 + 4096);
		where.clear();
		for (int i = 300; i < 4096; i++)
			where.push_back(host::page_memory(56) + i);
		for (int i = 0; i < 8192; i++)
			where.push_back(host::page_memory(58 + i / 4096) + i % 4096);
		for (int i = 0; i < 4096; i++)
			where.push_back(host::page_memory(60) + i);
	}
	void build(int kind, struct iov_iter *it, unsigned dir)
	{
		switch (kind) {
		case ITER_BVEC: build_bvec(it, dir); break;
		case ITER_KVEC: build_kvec(it, dir); break;
		case ITER_FOLIOQ: build_folioq(it, dir); break;
		default: build_xarray(it, dir); break;
		}
	}
	void destroy()
	{
		for (unsigned long i = 0; i < 8; i++)
			xa_erase(&xa, i);
	}
};

constexpr int kernel_kinds[] = {ITER_BVEC, ITER_KVEC, ITER_FOLIOQ, ITER_XARRAY};

TEST_F(IovIter, KernelKindsCopyToTheRightBytes)
{
	for (int kind : kernel_kinds) {
		SCOPED_TRACE(kind);
		Layout l;
		struct iov_iter it;
		l.build(kind, &it, ITER_DEST);
		const size_t n = l.where.size();
		ASSERT_EQ(it.count, n);
		auto src = pattern(n, kind);
		// In uneven chunks, so that pieces start and stop everywhere.
		size_t done = 0;
		for (size_t chunk = 1; done < n; chunk = chunk * 3 + 1)
			done += _copy_to_iter(src.data() + done, chunk < n - done ? chunk : n - done, &it);
		EXPECT_EQ(done, n);
		EXPECT_EQ(it.count, 0u);
		for (size_t i = 0; i < n; i++)
			ASSERT_EQ(*l.where[i], src[i]) << i;
		EXPECT_EQ(_copy_to_iter(src.data(), 10, &it), 0u);

		std::vector<unsigned char> back(n + 1, 0);
		l.build(kind, &it, ITER_SOURCE);
		EXPECT_EQ(_copy_from_iter(back.data(), n + 1, &it), n);
		EXPECT_EQ(memcmp(back.data(), src.data(), n), 0);

		l.build(kind, &it, ITER_DEST);
		iov_iter_advance(&it, 7);
		EXPECT_EQ(iov_iter_zero(n, &it), n - 7);
		EXPECT_EQ(*l.where[6], src[6]);
		EXPECT_EQ(*l.where[7], 0);
		EXPECT_EQ(*l.where[n - 1], 0);
		if (kind == ITER_XARRAY)
			l.destroy();
	}
}

struct position {
	const void *segments;
	size_t offset, count;
	unsigned long segs;
	bool operator==(const position &) const = default;
};

// The position, with a stop at the end of an array element (or on an
// empty one) written as the start of the next element: both name the same byte.
position where_is(const struct iov_iter &i)
{
	struct iov_iter it = i;
	if (it.kind == ITER_IOVEC || it.kind == ITER_KVEC)
		while (it.segment_count > 1 && it.segment_offset >= it.iov->iov_len) {
			it.segment_offset = 0;
			it.iov++;
			it.segment_count--;
		}
	if (it.kind == ITER_BVEC)
		while (it.segment_count > 1 && it.segment_offset >= it.bvec->len) {
			it.segment_offset = 0;
			it.bvec++;
			it.segment_count--;
		}
	return {it.segments, it.segment_offset, it.count,
		it.kind == ITER_FOLIOQ ? it.folio_slot : it.kind == ITER_XARRAY ? 0 : it.segment_count};
}

TEST_F(IovIter, RevertReturnsExactlyToEarlierPositions)
{
	struct iovec iov[4] = {{uptr(LOW), 10}, {uptr(LOW + 100), 0}, {uptr(LOW + 200), 4096}, {uptr(LOW + 8192), 300}};
	for (int kind : {ITER_IOVEC, ITER_BVEC, ITER_KVEC, ITER_FOLIOQ}) {
		SCOPED_TRACE(kind);
		Layout l;
		struct iov_iter it;
		if (kind == ITER_IOVEC)
			iov_iter_init(&it, ITER_DEST, iov, 4, 4406);
		else
			l.build(kind, &it, ITER_DEST);
		std::vector<position> before;
		std::vector<size_t> moved;
		auto src = pattern(it.count + 1);
		const size_t steps[] = {3, 7, 1, 4096, 95, 4000, 10, 200};
		size_t done = 0;
		for (size_t step : steps) {
			before.push_back(where_is(it));
			size_t n = _copy_to_iter(src.data() + done, step, &it);
			moved.push_back(n);
			done += n;
		}
		for (size_t k = moved.size(); k-- > 0;) {
			iov_iter_revert(&it, moved[k]);
			ASSERT_EQ(where_is(it), before[k]) << "step " << k;
		}
		// Advance by the same steps and wind back again.
		for (size_t k = 0; k < moved.size(); k++)
			iov_iter_advance(&it, moved[k]);
		iov_iter_revert(&it, done);
		EXPECT_EQ(where_is(it), before[0]);
	}
	const int warns = host::warn_count();
	struct iov_iter it;
	iov_iter_init(&it, ITER_DEST, iov, 4, 4406);
	iov_iter_revert(&it, MAX_RW_COUNT + 1);
	EXPECT_EQ(host::warn_count(), warns + 1);
	EXPECT_EQ(it.count, 4406u);
}

TEST_F(IovIter, RestoreAndDuplicate)
{
	struct iovec iov[3] = {{uptr(LOW), 10}, {uptr(LOW + 100), 20}, {uptr(LOW + 200), 30}};
	struct iov_iter it, copy;
	struct iov_iter_snapshot snap;
	iov_iter_init(&it, ITER_DEST, iov, 3, 60);
	iov_iter_advance(&it, 5);
	iov_iter_save_state(&it, &snap);
	const position saved = where_is(it);
	iov_iter_advance(&it, 40);
	iov_iter_restore(&it, &snap);
	EXPECT_EQ(where_is(it), saved);

	Layout l;
	l.build(ITER_BVEC, &it, ITER_DEST);
	iov_iter_advance(&it, 3);
	iov_iter_save_state(&it, &snap);
	const position bsaved = where_is(it);
	iov_iter_advance(&it, 200);
	iov_iter_restore(&it, &snap);
	EXPECT_EQ(where_is(it), bsaved);

	// A discard iterator cannot be restored: a warning, no change.
	const int warns = host::warn_count();
	iov_iter_discard(&it, ITER_DEST, 50);
	iov_iter_restore(&it, &snap);
	EXPECT_EQ(it.count, 50u);
	EXPECT_EQ(host::warn_count(), warns + 1);

	iov_iter_init(&it, ITER_DEST, iov, 3, 60);
	iov_iter_advance(&it, 15);
	const void *dup = dup_iter(&copy, &it, GFP_KERNEL);
	ASSERT_NE(dup, nullptr);
	EXPECT_EQ(copy.iov, dup);
	EXPECT_EQ(copy.segment_count, 2u);
	EXPECT_EQ(memcmp(dup, iov + 1, 2 * sizeof(struct iovec)), 0);
	kfree(dup);
	host::fail_nth_alloc(1);
	EXPECT_EQ(dup_iter(&copy, &it, GFP_KERNEL), nullptr);
	host::fail_nth_alloc(0);
	iov_iter_discard(&it, ITER_DEST, 5);
	EXPECT_EQ(dup_iter(&copy, &it, GFP_KERNEL), nullptr);
	EXPECT_EQ(copy.count, 5u);
}

TEST_F(IovIter, PageCopiesCheckTheCompoundPage)
{
	struct kvec kv = {host::page_memory(40), 4096};
	struct iov_iter it;
	iov_iter_kvec(&it, ITER_DEST, &kv, 1, 4096);
	const int warns = host::warn_count();
	EXPECT_EQ(copy_page_to_iter(pg(30), 4000, 200, &it), 0u);
	EXPECT_EQ(host::warn_count(), warns + 1);
	EXPECT_EQ(it.count, 4096u);

	make_folio(30, 1);
	memset(host::page_memory(30), 'a', 4096);
	memset(host::page_memory(31), 'b', 4096);
	EXPECT_EQ(copy_page_to_iter(pg(30), 4000, 200, &it), 200u);
	EXPECT_EQ(host::page_memory(40)[95], 'a');
	EXPECT_EQ(host::page_memory(40)[96], 'b');
	// From the tail page, within the folio; past its end is refused.
	EXPECT_EQ(copy_page_to_iter(pg(31), 10, 5, &it), 5u);
	EXPECT_EQ(copy_page_to_iter(pg(31), 4000, 200, &it), 0u);
	EXPECT_EQ(copy_page_to_iter(pg(30), 0xFFFFFFF0, 0x20, &it), 0u);

	iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 4096);
	memset(host::page_memory(40), 'c', 4096);
	EXPECT_EQ(copy_page_from_iter(pg(30), 4090, 10, &it), 10u);
	EXPECT_EQ(host::page_memory(30)[4095], 'c');
	EXPECT_EQ(host::page_memory(31)[3], 'c');
	EXPECT_EQ(host::page_memory(31)[4], 'b');
}

TEST_F(IovIter, AtomicAndNofaultPageCopiesStopAtMissingPages)
{
	cut();
	make_folio(30, 1);
	for (bool high : {false, true}) {
		SCOPED_TRACE(high);
		pg(30)->flags = (pg(30)->flags & ~(3UL << PAGE_ZONE_SHIFT)) | (high ? 2UL << PAGE_ZONE_SHIFT : 0);
		struct iov_iter it;
		auto src = pattern(6000);
		memcpy(uptr(BOUNDARY - 5000), src.data(), 5000);
		import_ubuf(ITER_SOURCE, uptr(BOUNDARY - 5000), 6000, &it);
		memset(host::page_memory(30), 0, 8192);
		EXPECT_EQ(copy_page_from_iter_atomic(pg(30), 100, 6000, &it), 5000u);
		EXPECT_EQ(memcmp(host::page_memory(30) + 100, src.data(), 5000), 0);
		EXPECT_EQ(it.count, 1000u);
		EXPECT_FALSE(pagefault_disabled());
	}
	// Nofault: a user piece that cannot be written counts as not copied.
	struct iov_iter it;
	memset(host::page_memory(30), 'x', 8192);
	import_ubuf(ITER_DEST, uptr(BOUNDARY - 100), 300, &it);
	EXPECT_EQ(copy_page_to_iter_nofault(pg(30), 0, 300, &it), 0u);
	EXPECT_EQ(it.count, 300u);
	import_ubuf(ITER_DEST, uptr(LOW + 10), 6000, &it);
	EXPECT_EQ(copy_page_to_iter_nofault(pg(30), 4000, 4000, &it), 4000u);
	EXPECT_EQ(uptr(LOW + 10)[3999], 'x');
	EXPECT_EQ(uptr(LOW + 10)[4000], 0x11);
	EXPECT_EQ(it.count, 2000u);
	// Past the end of the folio: refused.
	EXPECT_EQ(copy_page_to_iter_nofault(pg(30), 4000, 5000, &it), 0u);
}

TEST_F(IovIter, SingleSegmentCountAndFaultIn)
{
	cut();
	struct iovec iov[3] = {{uptr(LOW), 10}, {uptr(BOUNDARY - 4096), 5000}, {uptr(LOW), 7}};
	struct iov_iter it;
	iov_iter_init(&it, ITER_DEST, iov, 3, 5017);
	EXPECT_EQ(iov_iter_single_seg_count(&it), 10u);
	iov_iter_advance(&it, 4);
	EXPECT_EQ(iov_iter_single_seg_count(&it), 6u);
	iov_iter_advance(&it, 6 + 5000);
	EXPECT_EQ(iov_iter_single_seg_count(&it), 7u);

	iov_iter_init(&it, ITER_DEST, iov, 3, 5017);
	EXPECT_EQ(fault_in_iov_iter_readable(&it, 20), 0u);
	// The second segment's second page is missing: 10 + 4096 bytes are resident.
	EXPECT_EQ(fault_in_iov_iter_writeable(&it, 6000), 6000u - 4106u);
	import_ubuf(ITER_SOURCE, uptr(BOUNDARY - 10), 100, &it);
	EXPECT_EQ(fault_in_iov_iter_readable(&it, 200), 190u);
	struct kvec kv = {host::page_memory(0), 10};
	iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 10);
	EXPECT_EQ(fault_in_iov_iter_readable(&it, 10), 0u);
}

} // namespace
