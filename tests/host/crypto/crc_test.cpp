// The CRC library: the published check values of "123456789", alignment,
// the zero-extension shift and the combination rule it gives.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/crc16.h>
#include <kavro/crc32.h>
#include <kavro/string.h>

namespace {

const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// Bit-at-a-time references, straight from the polynomials.
uint32_t ref_reflected(uint32_t crc, const uint8_t *p, size_t len, uint32_t poly)
{
	while (len--) {
		crc ^= *p++;
		for (int i = 0; i < 8; i++)
			crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
	}
	return crc;
}

uint32_t ref_msb_first(uint32_t crc, const uint8_t *p, size_t len)
{
	while (len--) {
		crc ^= uint32_t(*p++) << 24;
		for (int i = 0; i < 8; i++)
			crc = (crc << 1) ^ ((crc & 0x80000000u) ? 0x04c11db7u : 0);
	}
	return crc;
}

TEST(Crc, CheckValues)
{
	EXPECT_EQ(crc32_le(0xffffffffu, check, 9) ^ 0xffffffffu, 0xcbf43926u);
	EXPECT_EQ(crc32_le(0, check, 9), 0x2dfd2d88u);
	EXPECT_EQ(__crc32c_le(0xffffffffu, check, 9) ^ 0xffffffffu, 0xe3069283u);
	EXPECT_EQ(crc32_be(0xffffffffu, check, 9) ^ 0xffffffffu, 0xfc891918u);
	EXPECT_EQ(crc32_be(0, check, 9), 0x89a1897fu);
	EXPECT_EQ(crc16(0, check, 9), 0xbb3d);
	EXPECT_EQ(crc16_table[1], 0xc0c1);
}

TEST(Crc, EmptyInputReturnsTheValueIn)
{
	for (uint32_t v : {0u, 0x12345678u, 0xffffffffu}) {
		EXPECT_EQ(crc32_le(v, check, 0), v);
		EXPECT_EQ(__crc32c_le(v, check, 0), v);
		EXPECT_EQ(crc32_be(v, check, 0), v);
		EXPECT_EQ(crc32_le_shift(v, 0), v);
		EXPECT_EQ(__crc32c_le_shift(v, 0), v);
		EXPECT_EQ(crc16(static_cast<uint16_t>(v), check, 0), static_cast<uint16_t>(v));
	}
}

// Every start alignment and length up to 40 bytes runs the byte-wise head,
// the eight-byte body and the tail in all combinations.
TEST(Crc, SliceBy8MatchesBitwiseAtEveryAlignment)
{
	std::mt19937 gen(3);
	std::vector<uint8_t> buf(64);
	for (auto &b : buf)
		b = static_cast<uint8_t>(gen());

	for (size_t start = 0; start < 8; start++)
		for (size_t len = 0; len <= 40; len++) {
			const uint8_t *p = buf.data() + start;
			const uint32_t seed = 0x9e3779b9u * static_cast<uint32_t>(len + 1);

			ASSERT_EQ(crc32_le(seed, p, len), ref_reflected(seed, p, len, 0xedb88320u)) << start << "/" << len;
			ASSERT_EQ(__crc32c_le(seed, p, len), ref_reflected(seed, p, len, 0x82f63b78u)) << start << "/" << len;
			ASSERT_EQ(crc32_be(seed, p, len), ref_msb_first(seed, p, len)) << start << "/" << len;
		}

	// An odd start and 13 bytes give the CRC of an aligned copy.
	alignas(8) uint8_t aligned[16];
	memcpy(aligned, buf.data() + 1, 13);
	EXPECT_EQ(crc32_le(~0u, buf.data() + 1, 13), crc32_le(~0u, aligned, 13));
	EXPECT_EQ(__crc32c_le(~0u, buf.data() + 1, 13), __crc32c_le(~0u, aligned, 13));
	EXPECT_EQ(crc32_be(~0u, buf.data() + 1, 13), crc32_be(~0u, aligned, 13));
}

TEST(Crc, ShiftIsZeroExtension)
{
	const std::vector<uint8_t> zeros(1000, 0);

	for (size_t len : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 17u, 64u, 999u}) {
		EXPECT_EQ(crc32_le_shift(0x12345678u, len), crc32_le(0x12345678u, zeros.data(), len)) << len;
		EXPECT_EQ(__crc32c_le_shift(0x12345678u, len), __crc32c_le(0x12345678u, zeros.data(), len)) << len;
	}
}

TEST(Crc, CombinationOfTwoBuffers)
{
	const uint8_t a[] = {'h', 'e', 'l', 'l', 'o', ' '};
	const uint8_t b[] = {'w', 'o', 'r', 'l', 'd'};
	const uint8_t ab[] = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};

	EXPECT_EQ(crc32_le_shift(crc32_le(0, a, 6), 5) ^ crc32_le(0, b, 5), crc32_le(0, ab, 11));
	EXPECT_EQ(__crc32c_le_shift(__crc32c_le(0, a, 6), 5) ^ __crc32c_le(0, b, 5), __crc32c_le(0, ab, 11));
	// With a seed, the seed's own shift is part of the first CRC.
	EXPECT_EQ(crc32_le_shift(crc32_le(~0u, a, 6), 5) ^ crc32_le(0, b, 5), crc32_le(~0u, ab, 11));
}

} // namespace
