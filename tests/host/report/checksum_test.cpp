// The Internet checksum: partial sums at every alignment and length against
// a plain word-by-word sum, published examples, reads that stay inside the
// last aligned word, and the copying form with faulting buffers.
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/checksum.h>
#include <kavro/extable.h>
#include "fault_fixup.h"
#include "host_layer.h"

namespace {

// One's-complement sum of the bytes as little-endian 16-bit words counted
// from the first byte, added to a start value, folded to 16 bits.
uint16_t reference_fold(const uint8_t *p, size_t len, uint32_t start)
{
	uint64_t sum = start;
	for (size_t i = 0; i < len; i++)
		sum += (i & 1) ? static_cast<uint64_t>(p[i]) << 8 : p[i];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<uint16_t>(sum);
}

uint16_t folded(uint32_t partial) { return static_cast<uint16_t>(~csum_fold(partial)); }

// Equal as one's-complement numbers (0 and 0xffff are both zero).
bool same_sum(uint16_t a, uint16_t b) { return a == b || (a % 0xffff == 0 && b % 0xffff == 0); }

TEST(Checksum, EveryAlignmentAndLengthMatchesPlainSum)
{
	std::mt19937 rng(5);
	alignas(16) uint8_t buf[16 + 1100];
	for (auto &b : buf)
		b = static_cast<uint8_t>(rng());
	const size_t lengths_extra[] = {255, 256, 257, 511, 512, 513, 1024, 1027, 1083};
	std::vector<size_t> lengths;
	for (size_t n = 0; n <= 140; n++)
		lengths.push_back(n);
	lengths.insert(lengths.end(), std::begin(lengths_extra), std::end(lengths_extra));

	for (size_t offset = 0; offset < 8; offset++) {
		for (size_t n : lengths) {
			const uint32_t start = rng();
			const uint32_t got = csum_partial(buf + offset, static_cast<int>(n), start);
			ASSERT_TRUE(same_sum(folded(got), reference_fold(buf + offset, n, start)))
				<< "offset " << offset << " length " << n;
		}
	}
}

TEST(Checksum, ZeroLengthReturnsTheSumUnchanged)
{
	alignas(8) uint8_t buf[8] = {};
	for (int offset = 0; offset < 8; offset++)
		for (uint32_t start : {0U, 1U, 0x12345678U, 0xffffffffU}) {
			EXPECT_EQ(csum_partial(buf + offset, 0, start), start);
			EXPECT_EQ(csum_partial(buf + offset, -5, start), start);
		}
}

TEST(Checksum, OddAndEvenAddressesAgree)
{
	alignas(8) uint8_t even[72], odd[73];
	std::mt19937 rng(6);
	for (size_t i = 0; i < sizeof(even); i++)
		odd[i + 1] = even[i] = static_cast<uint8_t>(rng());
	for (int n = 1; n <= 72; n++)
		EXPECT_EQ(csum_fold(csum_partial(even, n, 0)), csum_fold(csum_partial(odd + 1, n, 0))) << n;
}

TEST(Checksum, PublishedExamples)
{
	// The worked example of the Internet checksum's definition: the sum is
	// 0xddf2 in network order, 0xf2dd as a little-endian word, and the
	// checksum field 0x220d in network order.
	const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
	EXPECT_EQ(folded(csum_partial(rfc, sizeof(rfc), 0)), 0xf2dd);
	EXPECT_EQ(ip_compute_csum(rfc, sizeof(rfc)), 0x0d22);

	// An IPv4 header with its checksum in place sums to zero.
	const uint8_t iphdr[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
				 0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
	EXPECT_EQ(ip_compute_csum(iphdr, sizeof(iphdr)), 0);
	uint8_t cleared[sizeof(iphdr)];
	std::copy(std::begin(iphdr), std::end(iphdr), cleared);
	cleared[10] = cleared[11] = 0;
	const uint16_t check = ip_compute_csum(cleared, sizeof(cleared));
	EXPECT_EQ(check & 0xff, 0xb8);
	EXPECT_EQ(check >> 8, 0x61);
}

TEST(Checksum, TailReadsStayInsideTheLastWord)
{
	// Buffers that end at the last byte before an inaccessible page.
	test_faults::guarded_page mem;
	std::mt19937 rng(7);
	for (char *p = mem.base; p < mem.end(); p++)
		*p = static_cast<char>(rng());
	for (int n = 0; n <= 67; n++) {
		const uint8_t *start = reinterpret_cast<const uint8_t *>(mem.end()) - n;
		EXPECT_TRUE(same_sum(folded(csum_partial(start, n, 0)), reference_fold(start, n, 0))) << n;
	}
}

TEST(ChecksumCopy, CopiesAndSums)
{
	std::mt19937 rng(8);
	alignas(8) uint8_t src[300], dst[310];
	for (auto &b : src)
		b = static_cast<uint8_t>(rng());
	for (size_t soff = 0; soff < 4; soff++)
		for (size_t doff = 0; doff < 4; doff++)
			for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 63u, 64u, 65u, 66u, 67u, 130u, 255u, 296u}) {
				std::fill(std::begin(dst), std::end(dst), 0xee);
				const uint32_t sum = csum_partial_copy_generic(src + soff, dst + doff, static_cast<int>(n));
				ASSERT_NE(sum, 0u);
				ASSERT_TRUE(std::equal(src + soff, src + soff + n, dst + doff)) << n;
				ASSERT_EQ(dst[doff + n], 0xee) << n;
				if (doff) {
					ASSERT_EQ(dst[doff - 1], 0xee);
				}
				ASSERT_TRUE(same_sum(folded(sum), reference_fold(src + soff, n, 0xffffffff)))
					<< soff << " " << doff << " " << n;
			}
}

TEST(ChecksumCopy, SuccessIsNeverZero)
{
	uint8_t zeros[70] = {}, dst[70];
	for (int n : {0, 1, 2, 4, 64, 70})
		EXPECT_NE(csum_partial_copy_generic(zeros, dst, n), 0u) << n;
	// All-ones data sums to one's-complement zero: still not 0.
	uint8_t ones[64];
	std::fill(std::begin(ones), std::end(ones), 0xff);
	EXPECT_NE(csum_partial_copy_generic(ones, dst, 64), 0u);
	EXPECT_EQ(csum_partial_copy_generic(zeros, dst, -3), 0xffffffffU);
}

TEST(ChecksumCopy, FaultingSourceOrDestinationGivesZero)
{
	test_faults::fixup_scope scope;
	test_faults::guarded_page mem;
	uint8_t buf[256];
	std::fill(mem.base, mem.end(), 0x5a);
	std::fill(std::begin(buf), std::end(buf), 0x11);

	// The source runs into the inaccessible page in the middle of a copy:
	// in a whole round, in the trailing words, the 16-bit word and the byte.
	for (int before_end : {100, 70, 40, 6, 3, 2, 1, 0}) {
		const char *src = mem.end() - before_end;
		EXPECT_EQ(csum_partial_copy_generic(src, buf, 200), 0u) << before_end;
	}
	// The destination does.
	for (int before_end : {100, 6, 1}) {
		char *dst = mem.end() - before_end;
		EXPECT_EQ(csum_partial_copy_generic(buf, dst, 150), 0u) << before_end;
	}
	// A copy that ends exactly at the page end is whole (the faulting
	// copies above wrote part of the page).
	std::fill(mem.base, mem.end(), 0x5a);
	EXPECT_NE(csum_partial_copy_generic(mem.end() - 67, buf, 67), 0u);
	EXPECT_EQ(buf[66], 0x5a);
}

} // namespace
