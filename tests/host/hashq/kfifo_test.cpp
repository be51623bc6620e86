// Element and record FIFOs: sizing, wrap-around of positions and counters,
// user copies with faults and scatter-gather lists over the buffer.
#include <array>
#include <deque>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/kfifo.h>
#include <kavro/scatterlist.h>
#include <kavro/string.h>
#include "host_layer.h"
#include "textsvc_services.h"

namespace {

// A user address the host user-copy layer treats as unmapped.
const void __user *const bad_user = reinterpret_cast<const void __user *>(16);

struct FifoGuard {
	struct kfifo fifo = {};
	~FifoGuard() { __kfifo_free(&fifo); }
};

TEST(Kfifo, AllocRoundsUpAndRejectsBadSizes)
{
	struct Case {
		unsigned int size;
		size_t esize;
		int ret;
		unsigned int mask;
	} cases[] = {
		{5, 1, 0, 7}, {2, 1, 0, 1}, {8, 4, 0, 7}, {1000, 2, 0, 1023},
		{1, 1, -EINVAL, 0}, {0, 1, -EINVAL, 0}, {4, 0, -EINVAL, 0},
		// 2^30 elements of 8 bytes do not fit a 32-bit size; nor does a
		// capacity above 2^31.
		{0x40000000u, 8, -ENOMEM, 0}, {0x80000001u, 1, -ENOMEM, 0},
	};
	long before = host::live_allocations();
	for (const Case &c : cases) {
		struct kfifo f;
		memset(&f, 0xa5, sizeof(f));
		EXPECT_EQ(__kfifo_alloc(&f, c.size, c.esize, GFP_KERNEL), c.ret) << c.size;
		EXPECT_EQ(f.mask, c.mask) << c.size;
		EXPECT_EQ(f.in_count, 0u);
		EXPECT_EQ(f.out_count, 0u);
		EXPECT_EQ(f.data != nullptr, c.ret == 0) << c.size;
		__kfifo_free(&f);
		EXPECT_EQ(f.data, nullptr);
		EXPECT_EQ(f.mask, 0u);
		EXPECT_EQ(f.element_size, 0u);
	}
	EXPECT_EQ(host::live_allocations(), before);
}

TEST(Kfifo, FailedAllocLeavesAFifoWithNoRoom)
{
	struct kfifo f;
	host::fail_nth_alloc(1);
	EXPECT_EQ(__kfifo_alloc(&f, 16, 4, GFP_KERNEL), -ENOMEM);
	host::fail_nth_alloc(0);
	EXPECT_EQ(f.mask, 0u);
	EXPECT_EQ(f.data, nullptr);
	// The mask of 0 must not read as room for one element.
	u32 v = 7;
	EXPECT_EQ(__kfifo_in(&f, &v, 1), 0u);
	EXPECT_EQ(__kfifo_in_r(&f, &v, 1, 1), 0u);
	EXPECT_EQ(__kfifo_out(&f, &v, 1), 0u);
	struct scatterlist sg[2] = {};
	EXPECT_EQ(__kfifo_dma_in_prepare(&f, sg, 2, 4, DMA_MAPPING_ERROR), 0u);
	EXPECT_EQ(f.in_count, 0u);
}

TEST(Kfifo, InitUsesTheLargestPowerOfTwoThatFits)
{
	alignas(4) unsigned char buf[100];
	struct kfifo f;
	EXPECT_EQ(__kfifo_init(&f, buf, sizeof(buf), 4), 0);
	EXPECT_EQ(f.mask, 15u) << "25 elements round down to 16";
	EXPECT_EQ(f.data, buf);
	EXPECT_EQ(__kfifo_init(&f, buf, 7, 4), -EINVAL) << "one element is too few";
	EXPECT_EQ(f.mask, 0u);
	EXPECT_EQ(__kfifo_init(&f, buf, 8, 0), -EINVAL);
}

// Random interleaving of in, peek, out and linear reads of 3-byte elements
// against a reference queue; the counters start just below the wrap so
// they pass 2^32 on the way.
TEST(Kfifo, ElementsWrapAroundBufferAndCounters)
{
	FifoGuard g;
	struct kfifo *f = &g.fifo;
	ASSERT_EQ(__kfifo_alloc(f, 16, 3, GFP_KERNEL), 0);
	f->in_count = f->out_count = 0xfffffff0u;

	std::deque<std::array<u8, 3>> ref;
	std::mt19937 rng(42);
	u8 next = 0;
	for (int step = 0; step < 2000; step++) {
		unsigned int n = rng() % 20;
		std::vector<u8> buf(3 * 40);
		if (rng() % 2) {
			for (unsigned int i = 0; i < 3 * n; i++)
				buf[i] = next + i;
			unsigned int want = std::min<unsigned int>(n, 16 - ref.size());
			ASSERT_EQ(__kfifo_in(f, buf.data(), n), want);
			for (unsigned int i = 0; i < want; i++)
				ref.push_back({buf[3 * i], buf[3 * i + 1], buf[3 * i + 2]});
			next += 3 * want;
		} else {
			unsigned int want = std::min<unsigned int>(n, ref.size());
			unsigned int tail;
			unsigned int lin = __kfifo_out_linear(f, &tail, n);
			EXPECT_EQ(tail, f->out_count & f->mask);
			EXPECT_EQ(lin, std::min(want, 16 - tail));
			ASSERT_EQ(__kfifo_out_peek(f, buf.data(), n), want);
			ASSERT_EQ(__kfifo_out(f, buf.data() + 3 * want, n), want);
			for (unsigned int i = 0; i < want; i++) {
				ASSERT_EQ(0, memcmp(&buf[3 * i], ref.front().data(), 3)) << step;
				ASSERT_EQ(0, memcmp(&buf[3 * (want + i)], ref.front().data(), 3)) << step;
				ref.pop_front();
			}
		}
		ASSERT_EQ(kfifo_stored(f), ref.size());
		ASSERT_LE(kfifo_stored(f), 16u);
	}
	EXPECT_LT(f->in_count, 0xfffffff0u) << "the counters wrapped past 0";
}

// Writes a byte pattern as one record and returns it.
std::vector<u8> pattern(unsigned int len, u8 seed)
{
	std::vector<u8> v(len);
	for (unsigned int i = 0; i < len; i++)
		v[i] = seed + i * 7;
	return v;
}

TEST(Kfifo, RecordsWithBothHeaderSizes)
{
	for (size_t h : {1, 2}) {
		FifoGuard g;
		struct kfifo *f = &g.fifo;
		ASSERT_EQ(__kfifo_alloc(f, 32, 1, GFP_KERNEL), 0);
		// Start so that the header straddles the end of the buffer.
		f->in_count = f->out_count = 31;

		auto a = pattern(10, 1), b = pattern(5, 100);
		EXPECT_EQ(__kfifo_in_r(f, a.data(), 10, h), 10u);
		EXPECT_EQ(__kfifo_in_r(f, b.data(), 5, h), 5u);
		EXPECT_EQ(kfifo_stored(f), 15 + 2 * h);
		auto big = pattern(32 - 15 - 2 * h, 0);
		EXPECT_EQ(__kfifo_in_r(f, big.data(), big.size(), h), 0u) << "header plus data must fit";
		EXPECT_EQ(kfifo_stored(f), 15 + 2 * h);
		EXPECT_EQ(__kfifo_in_r(f, big.data(), 0xffffffffu, h), 0u) << "a length that wraps";

		EXPECT_EQ(__kfifo_len_r(f, h), 10u);
		unsigned int tail;
		EXPECT_EQ(__kfifo_out_linear_r(f, &tail, 100, h), 10u);
		EXPECT_EQ(tail, 31 + h);
		EXPECT_EQ(__kfifo_out_linear_r(f, &tail, 4, h), 4u);

		u8 out[16] = {};
		EXPECT_EQ(__kfifo_out_peek_r(f, out, 16, h), 10u);
		EXPECT_EQ(0, memcmp(out, a.data(), 10));
		// A short destination takes the start and drops the rest.
		EXPECT_EQ(__kfifo_out_r(f, out, 2, h), 2u);
		EXPECT_EQ(0, memcmp(out, a.data(), 2));
		EXPECT_EQ(__kfifo_len_r(f, h), 5u);
		EXPECT_EQ(__kfifo_out_r(f, out, 16, h), 5u);
		EXPECT_EQ(0, memcmp(out, b.data(), 5));
		EXPECT_EQ(kfifo_stored(f), 0u);
		EXPECT_EQ(__kfifo_out_r(f, out, 16, h), 0u);
		EXPECT_EQ(__kfifo_out_peek_r(f, out, 16, h), 0u);
		EXPECT_EQ(__kfifo_out_linear_r(f, &tail, 16, h), 0u);
		__kfifo_skip_r(f, h);
		EXPECT_EQ(kfifo_stored(f), 0u) << "skipping in an empty FIFO does nothing";

		EXPECT_EQ(__kfifo_in_r(f, b.data(), 5, h), 5u);
		__kfifo_skip_r(f, h);
		EXPECT_EQ(kfifo_stored(f), 0u);
	}
}

TEST(Kfifo, TwoByteHeaderCarriesLongRecords)
{
	FifoGuard g;
	ASSERT_EQ(__kfifo_alloc(&g.fifo, 1024, 1, GFP_KERNEL), 0);
	auto rec = pattern(300, 3);
	EXPECT_EQ(__kfifo_in_r(&g.fifo, rec.data(), 300, 2), 300u);
	EXPECT_EQ(__kfifo_len_r(&g.fifo, 2), 300u);
	std::vector<u8> out(300);
	EXPECT_EQ(__kfifo_out_r(&g.fifo, out.data(), 300, 2), 300u);
	EXPECT_EQ(out, rec);

	// A record longer than a one-byte header can describe is refused whole,
	// and the records around it keep their framing.
	auto small = pattern(7, 9);
	EXPECT_EQ(__kfifo_in_r(&g.fifo, rec.data(), 256, 1), 0u);
	EXPECT_EQ(__kfifo_in_r(&g.fifo, rec.data(), 300, 1), 0u);
	EXPECT_EQ(__kfifo_in_r(&g.fifo, rec.data(), 255, 1), 255u);
	EXPECT_EQ(__kfifo_in_r(&g.fifo, small.data(), 7, 1), 7u);
	std::vector<u8> first(255), second(7);
	EXPECT_EQ(__kfifo_out_r(&g.fifo, first.data(), 255, 1), 255u);
	EXPECT_EQ(__kfifo_out_r(&g.fifo, second.data(), 7, 1), 7u);
	EXPECT_EQ(first, std::vector<u8>(rec.begin(), rec.begin() + 255));
	EXPECT_EQ(second, small);
	EXPECT_EQ(__kfifo_out_r(&g.fifo, second.data(), 7, 1), 0u) << "nothing else was stored";

	EXPECT_EQ(__kfifo_max_r(300, 1), 255u);
	EXPECT_EQ(__kfifo_max_r(70000, 2), 65535u);
	EXPECT_EQ(__kfifo_max_r(12, 2), 12u);
}

TEST(Kfifo, UserCopiesCountWholeElements)
{
	FifoGuard g;
	struct kfifo *f = &g.fifo;
	ASSERT_EQ(__kfifo_alloc(f, 8, 4, GFP_KERNEL), 0);
	f->in_count = f->out_count = 6;

	u32 src[10];
	for (u32 i = 0; i < 10; i++)
		src[i] = 0x1000 + i;
	unsigned int copied = 99;
	// 10 elements and a stray byte: 8 fit, across the buffer's end.
	EXPECT_EQ(__kfifo_from_user(f, src, sizeof(src) + 1, &copied), 0);
	EXPECT_EQ(copied, 32u);
	EXPECT_EQ(kfifo_stored(f), 8u);

	// A source that faults stores nothing.
	u32 one = 5;
	EXPECT_EQ(__kfifo_out(f, &one, 1), 1u);
	EXPECT_EQ(one, 0x1000u);
	EXPECT_EQ(__kfifo_from_user(f, bad_user, 4, &copied), -EFAULT);
	EXPECT_EQ(copied, 0u);
	EXPECT_EQ(kfifo_stored(f), 7u);

	// Each user copy call takes at most the limit. Faulting inside the
	// first stretch (the one element up to the buffer's end) counts the
	// second stretch as not copied too.
	u32 dst[8] = {};
	host::set_user_copy_limit(2);
	EXPECT_EQ(__kfifo_to_user(f, dst, sizeof(dst), &copied), -EFAULT);
	EXPECT_EQ(copied, 0u);
	EXPECT_EQ(kfifo_stored(f), 7u) << "nothing consumed";
	// Faulting 6 bytes into the second stretch: 10 bytes moved, 2 whole
	// elements, consumed.
	host::set_user_copy_limit(6);
	EXPECT_EQ(__kfifo_to_user(f, dst, sizeof(dst), &copied), -EFAULT);
	host::set_user_copy_limit(-1);
	EXPECT_EQ(copied, 8u);
	EXPECT_EQ(dst[0], 0x1001u);
	EXPECT_EQ(dst[1], 0x1002u);
	EXPECT_EQ(kfifo_stored(f), 5u);

	EXPECT_EQ(__kfifo_to_user(f, dst, sizeof(dst), &copied), 0);
	EXPECT_EQ(copied, 20u);
	for (u32 i = 0; i < 5; i++)
		EXPECT_EQ(dst[i], 0x1003 + i);
	EXPECT_EQ(kfifo_stored(f), 0u);
}

// A user copy into the FIFO that faults inside its first stretch (up to the
// buffer's end) stores only the whole elements before the fault: the second
// stretch was never copied, whatever its length.
TEST(Kfifo, FaultInFirstStretchOfUserCopyStoresOnlyWhatArrived)
{
	FifoGuard g;
	struct kfifo *f = &g.fifo;
	ASSERT_EQ(__kfifo_alloc(f, 8, 4, GFP_KERNEL), 0);
	f->in_count = f->out_count = 6;
	u32 src[4] = {0x2000, 0x2001, 0x2002, 0x2003};
	unsigned int copied = 99;
	// Two elements to the end, two after the wrap; 6 bytes arrive.
	host::set_user_copy_limit(6);
	EXPECT_EQ(__kfifo_from_user(f, src, sizeof(src), &copied), -EFAULT);
	host::set_user_copy_limit(-1);
	EXPECT_EQ(copied, 4u);
	EXPECT_EQ(kfifo_stored(f), 1u);
	u32 out[4] = {};
	EXPECT_EQ(__kfifo_out(f, out, 4), 1u);
	EXPECT_EQ(out[0], 0x2000u);
}

// A record whose header and data exactly fill the free space is taken.
TEST(Kfifo, RecordExactlyFillingTheFreeSpace)
{
	for (size_t h : {1, 2}) {
		FifoGuard g;
		struct kfifo *f = &g.fifo;
		ASSERT_EQ(__kfifo_alloc(f, 32, 1, GFP_KERNEL), 0);
		f->in_count = f->out_count = 29;
		auto a = pattern(5, 1);
		EXPECT_EQ(__kfifo_in_r(f, a.data(), 5, h), 5u);
		auto rest = pattern(32 - 5 - 2 * h, 50);
		EXPECT_EQ(__kfifo_in_r(f, rest.data(), static_cast<unsigned int>(rest.size()), h), rest.size());
		EXPECT_EQ(kfifo_stored(f), 32u);
		u8 out[32] = {};
		EXPECT_EQ(__kfifo_out_r(f, out, 32, h), 5u);
		EXPECT_EQ(__kfifo_out_r(f, out, 32, h), rest.size());
		EXPECT_EQ(0, memcmp(out, rest.data(), rest.size()));
		// An empty record is a header alone, and fills the last h bytes.
		auto most = pattern(32 - 2 * h, 7);
		EXPECT_EQ(__kfifo_in_r(f, most.data(), static_cast<unsigned int>(most.size()), h), most.size());
		EXPECT_EQ(__kfifo_in_r(f, most.data(), 0, h), 0u);
		EXPECT_EQ(kfifo_stored(f), 32u);
	}
}

TEST(Kfifo, RecordUserCopies)
{
	FifoGuard g;
	struct kfifo *f = &g.fifo;
	ASSERT_EQ(__kfifo_alloc(f, 512, 1, GFP_KERNEL), 0);
	auto rec = pattern(300, 9);
	unsigned int copied = 99;

	// A 300-byte record is cut to what a 1-byte header can describe.
	EXPECT_EQ(__kfifo_from_user_r(f, rec.data(), 300, &copied, 1), 0);
	EXPECT_EQ(copied, 255u);
	EXPECT_EQ(__kfifo_len_r(f, 1), 255u);
	EXPECT_EQ(kfifo_stored(f), 256u);

	// Does not fit: nothing stored, no error.
	EXPECT_EQ(__kfifo_from_user_r(f, rec.data(), 300, &copied, 2), 0);
	EXPECT_EQ(copied, 0u);
	EXPECT_EQ(kfifo_stored(f), 256u);

	// A fault stores nothing.
	EXPECT_EQ(__kfifo_from_user_r(f, bad_user, 10, &copied, 1), -EFAULT);
	EXPECT_EQ(copied, 0u);
	EXPECT_EQ(kfifo_stored(f), 256u);

	// A fault on the way out consumes nothing.
	std::vector<u8> out(300);
	host::set_user_copy_limit(100);
	EXPECT_EQ(__kfifo_to_user_r(f, out.data(), 300, &copied, 1), -EFAULT);
	host::set_user_copy_limit(-1);
	EXPECT_EQ(copied, 0u);
	EXPECT_EQ(kfifo_stored(f), 256u);

	EXPECT_EQ(__kfifo_to_user_r(f, out.data(), 300, &copied, 1), 0);
	EXPECT_EQ(copied, 255u);
	EXPECT_EQ(0, memcmp(out.data(), rec.data(), 255));
	EXPECT_EQ(kfifo_stored(f), 0u);

	EXPECT_EQ(__kfifo_to_user_r(f, out.data(), 300, &copied, 1), 0) << "empty";
	EXPECT_EQ(copied, 0u);
}

// Whether the entry describes len bytes at the given buffer address.
void expect_entry(const struct scatterlist &sg, const void *addr, unsigned int len)
{
	EXPECT_EQ(sg_page(&sg), virt_to_page(addr));
	EXPECT_EQ(sg.offset, offset_in_page(addr));
	EXPECT_EQ(sg.length, len);
}

TEST(Kfifo, DmaListsCutAtTheBufferEnd)
{
	FifoGuard g;
	struct kfifo *f = &g.fifo;
	ASSERT_EQ(__kfifo_alloc(f, 16, 2, GFP_KERNEL), 0);
	char *data = static_cast<char *>(f->data);
	f->in_count = f->out_count = 12;

	// Free space wraps: 4 elements to the end, then 12 from the start.
	struct scatterlist sg[3] = {};
	const dma_addr_t bus = 0x10000000;
	EXPECT_EQ(__kfifo_dma_in_prepare(f, sg, 3, 100, bus), 2u);
	expect_entry(sg[0], data + 24, 8);
	expect_entry(sg[1], data, 24);
	EXPECT_EQ(sg_dma_address(&sg[0]), bus + 24);
	EXPECT_EQ(sg_dma_len(&sg[0]), 8u);
	EXPECT_EQ(sg_dma_address(&sg[1]), bus);
	EXPECT_EQ(sg_dma_len(&sg[1]), 24u);
	EXPECT_EQ(sg[2].length, 0u);

	// One entry: only the first stretch.
	struct scatterlist one[2] = {};
	EXPECT_EQ(__kfifo_dma_in_prepare(f, one, 1, 100, DMA_MAPPING_ERROR), 1u);
	expect_entry(one[0], data + 24, 8);
	EXPECT_EQ(sg_dma_len(&one[0]), 0u) << "no bus address to fill in";
	EXPECT_EQ(one[1].length, 0u);

	// Nothing stored: no entries for reading.
	EXPECT_EQ(__kfifo_dma_out_prepare(f, sg, 2, 100, bus), 0u);
	u16 v[6] = {1, 2, 3, 4, 5, 6};
	EXPECT_EQ(__kfifo_in(f, v, 6), 6u);
	memset(sg, 0, sizeof(sg));
	EXPECT_EQ(__kfifo_dma_out_prepare(f, sg, 2, 5, bus), 2u);
	expect_entry(sg[0], data + 24, 8);
	expect_entry(sg[1], data, 2);
}

TEST(Kfifo, RecordDmaPlacesDataAfterTheHeader)
{
	FifoGuard g;
	struct kfifo *f = &g.fifo;
	ASSERT_EQ(__kfifo_alloc(f, 512, 1, GFP_KERNEL), 0);
	char *data = static_cast<char *>(f->data);
	f->in_count = f->out_count = 500;

	struct scatterlist sg[2] = {};
	// 300 bytes are cut to 255; the record starts after its header at 501.
	EXPECT_EQ(__kfifo_dma_in_prepare_r(f, sg, 2, 300, 1, DMA_MAPPING_ERROR), 2u);
	expect_entry(sg[0], data + 501, 11);
	expect_entry(sg[1], data, 244);
	for (int i = 0; i < 255; i++)
		data[(501 + i) & 511] = static_cast<char>(i);
	__kfifo_dma_in_finish_r(f, 300, 1);
	EXPECT_EQ(kfifo_stored(f), 256u);
	EXPECT_EQ(__kfifo_len_r(f, 1), 255u);

	memset(sg, 0, sizeof(sg));
	EXPECT_EQ(__kfifo_dma_out_prepare_r(f, sg, 2, 255, 1, DMA_MAPPING_ERROR), 2u);
	expect_entry(sg[0], data + 501, 11);
	EXPECT_EQ(__kfifo_dma_out_prepare_r(f, sg, 2, 256, 1, DMA_MAPPING_ERROR), 2u)
		<< "the length is cut to 255 first";
	EXPECT_EQ(__kfifo_dma_out_prepare_r(f, sg, 2, 255, 2, DMA_MAPPING_ERROR), 0u)
		<< "fewer than header + length bytes stored";

	u8 out[255];
	EXPECT_EQ(__kfifo_out_r(f, out, 255, 1), 255u);
	for (int i = 0; i < 255; i++)
		ASSERT_EQ(out[i], i);

	// No room for header + length: no entries, and finishing such a record
	// is refused rather than pushing in_count past the capacity.
	EXPECT_EQ(__kfifo_dma_in_prepare_r(f, sg, 2, 600, 2, DMA_MAPPING_ERROR), 0u);
	host::printk_clear();
	__kfifo_dma_in_finish_r(f, 600, 2);
	EXPECT_EQ(host::warn_count(), 1);
	EXPECT_EQ(kfifo_stored(f), 0u);
}

} // namespace
