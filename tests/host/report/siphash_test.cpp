// SipHash-2-4 against the published test vectors; HalfSipHash-1-3 against
// a plain byte-at-a-time rendering of the published algorithm; the
// fixed-argument forms against hashing the same bytes.
#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/siphash.h>
#include "host_layer.h"

namespace {

// The published vectors: key 00 01 .. 0f, message 00 01 .. (n-1), n = 0..63.
const uint64_t sip24_vectors[64] = {
	0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
	0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
	0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
	0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
	0x3f2acc7f57c29bdbULL, 0x699ae9f52cbe4794ULL, 0x4bc1b3f0968dd39cULL, 0xbb6dc91da77961bdULL,
	0xbed65cf21aa2ee98ULL, 0xd0f2cbb02e3b67c7ULL, 0x93536795e3a33e88ULL, 0xa80c038ccd5ccec8ULL,
	0xb8ad50c6f649af94ULL, 0xbce192de8a85b8eaULL, 0x17d835b85bbb15f3ULL, 0x2f2e6163076bcfadULL,
	0xde4daaaca71dc9a5ULL, 0xa6a2506687956571ULL, 0xad87a3535c49ef28ULL, 0x32d892fad841c342ULL,
	0x7127512f72f27cceULL, 0xa7f32346f95978e3ULL, 0x12e0b01abb051238ULL, 0x15e034d40fa197aeULL,
	0x314dffbe0815a3b4ULL, 0x027990f029623981ULL, 0xcadcd4e59ef40c4dULL, 0x9abfd8766a33735cULL,
	0x0e3ea96b5304a7d0ULL, 0xad0c42d6fc585992ULL, 0x187306c89bc215a9ULL, 0xd4a60abcf3792b95ULL,
	0xf935451de4f21df2ULL, 0xa9538f0419755787ULL, 0xdb9acddff56ca510ULL, 0xd06c98cd5c0975ebULL,
	0xe612a3cb9ecba951ULL, 0xc766e62cfcadaf96ULL, 0xee64435a9752fe72ULL, 0xa192d576b245165aULL,
	0x0a8787bf8ecb74b2ULL, 0x81b3e73d20b49b6fULL, 0x7fa8220ba3b2eceaULL, 0x245731c13ca42499ULL,
	0xb78dbfaf3a8d83bdULL, 0xea1ad565322a1a0bULL, 0x60e61c23a3795013ULL, 0x6606d7e446282b93ULL,
	0x6ca4ecb15c5f91e1ULL, 0x9f626da15c9625f3ULL, 0xe51b38608ef25f57ULL, 0x958a324ceb064572ULL,
};

const struct sip_key test_key = {{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}};

TEST(SipHash, PublishedVectorsAtEveryAlignment)
{
	uint8_t msg[64 + 8];
	for (int shift = 0; shift < 8; shift++) {
		for (int i = 0; i < 64; i++)
			msg[shift + i] = i;
		for (int n = 0; n < 64; n++)
			EXPECT_EQ(__siphash_unaligned(msg + shift, n, &test_key), sip24_vectors[n])
				<< "length " << n << " offset " << shift;
	}
	EXPECT_EQ(siphash(nullptr, 0, &test_key), sip24_vectors[0]);
}

void put_le(std::vector<uint8_t> &out, uint64_t v, int bytes)
{
	for (int i = 0; i < bytes; i++)
		out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

TEST(SipHash, FixedFormsHashTheirBytes)
{
	std::mt19937 rng(1);
	auto r64 = [&] { return (static_cast<uint64_t>(rng()) << 32) | rng(); };
	for (int round = 0; round < 20; round++) {
		const struct sip_key key = {{r64(), r64()}};
		const uint64_t a = r64(), b = r64(), c = r64(), d = r64();
		const uint32_t x = rng(), y = rng(), z = rng(), w = rng();
		std::vector<uint8_t> m;
		auto hash = [&] { return __siphash_unaligned(m.data(), m.size(), &key); };

		m.clear(); put_le(m, a, 8);
		EXPECT_EQ(siphash_1u64(a, &key), hash());
		m.clear(); put_le(m, a, 8); put_le(m, b, 8);
		EXPECT_EQ(siphash_2u64(a, b, &key), hash());
		m.clear(); put_le(m, a, 8); put_le(m, b, 8); put_le(m, c, 8);
		EXPECT_EQ(siphash_3u64(a, b, c, &key), hash());
		m.clear(); put_le(m, a, 8); put_le(m, b, 8); put_le(m, c, 8); put_le(m, d, 8);
		EXPECT_EQ(siphash_4u64(a, b, c, d, &key), hash());
		m.clear(); put_le(m, x, 4);
		EXPECT_EQ(siphash_1u32(x, &key), hash());
		m.clear(); put_le(m, x, 4); put_le(m, y, 4);
		EXPECT_EQ(siphash_2u32(x, y, &key), hash());
		m.clear(); put_le(m, x, 4); put_le(m, y, 4); put_le(m, z, 4);
		EXPECT_EQ(siphash_3u32(x, y, z, &key), hash());
		m.clear(); put_le(m, x, 4); put_le(m, y, 4); put_le(m, z, 4); put_le(m, w, 4);
		EXPECT_EQ(siphash_4u32(x, y, z, w, &key), hash());
	}
}

// HalfSipHash-c-d written from the published description, one message
// byte at a time: 32-bit state, rotations 5, 16, 8, 7, 13, 16.
uint32_t rotl(uint32_t x, int b) { return (x << b) | (x >> (32 - b)); }
uint32_t half_siphash_reference(const uint8_t *in, size_t len, uint32_t k0, uint32_t k1, int c, int d)
{
	uint32_t v[4] = {k0, k1, 0x6c796765U ^ k0, 0x74656462U ^ k1};
	auto round = [&] {
		v[0] += v[1]; v[1] = rotl(v[1], 5); v[1] ^= v[0]; v[0] = rotl(v[0], 16);
		v[2] += v[3]; v[3] = rotl(v[3], 8); v[3] ^= v[2];
		v[0] += v[3]; v[3] = rotl(v[3], 7); v[3] ^= v[0];
		v[2] += v[1]; v[1] = rotl(v[1], 13); v[1] ^= v[2]; v[2] = rotl(v[2], 16);
	};
	auto compress = [&](uint32_t m) {
		v[3] ^= m;
		for (int i = 0; i < c; i++)
			round();
		v[0] ^= m;
	};
	std::vector<uint8_t> padded(in, in + len);
	while (padded.size() % 4 != 3)
		padded.push_back(0);
	padded.push_back(static_cast<uint8_t>(len));
	for (size_t i = 0; i < padded.size(); i += 4)
		compress(padded[i] | padded[i + 1] << 8 | padded[i + 2] << 16 | static_cast<uint32_t>(padded[i + 3]) << 24);
	v[2] ^= 0xff;
	for (int i = 0; i < d; i++)
		round();
	return v[1] ^ v[3];
}

TEST(HalfSipHash, MatchesThePublishedAlgorithm)
{
	std::mt19937 rng(2);
	uint8_t msg[80];
	for (int round = 0; round < 8; round++) {
		const struct half_sip_key key = {{static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())}};
		for (auto &b : msg)
			b = static_cast<uint8_t>(rng());
		for (int shift = 0; shift < 4; shift++)
			for (size_t n = 0; n + shift <= sizeof(msg); n++)
				ASSERT_EQ(__hsiphash_unaligned(msg + shift, n, &key),
					  half_siphash_reference(msg + shift, n, key.key[0], key.key[1], 1, 3))
					<< "length " << n << " offset " << shift;
	}
}

TEST(HalfSipHash, FixedFormsHashTheirBytes)
{
	std::mt19937 rng(3);
	for (int round = 0; round < 20; round++) {
		const struct half_sip_key key = {{static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())}};
		const uint32_t a = rng(), b = rng(), c = rng(), d = rng();
		std::vector<uint8_t> m;
		auto hash = [&] { return hsiphash(m.data(), m.size(), &key); };

		m.clear(); put_le(m, a, 4);
		EXPECT_EQ(hsiphash_1u32(a, &key), hash());
		put_le(m, b, 4);
		EXPECT_EQ(hsiphash_2u32(a, b, &key), hash());
		put_le(m, c, 4);
		EXPECT_EQ(hsiphash_3u32(a, b, c, &key), hash());
		put_le(m, d, 4);
		EXPECT_EQ(hsiphash_4u32(a, b, c, d, &key), hash());
	}
}

TEST(HalfSipHash, LengthIsPartOfTheHash)
{
	const struct half_sip_key key = {{0x03020100U, 0x07060504U}};
	const uint8_t zeros[8] = {};
	// Trailing zero bytes change the length byte, hence the hash.
	for (size_t n = 0; n < 8; n++)
		EXPECT_NE(hsiphash(zeros, n, &key), hsiphash(zeros, n + 1, &key)) << n;
	const struct sip_key skey = {{1, 2}};
	for (size_t n = 0; n < 8; n++)
		EXPECT_NE(siphash(zeros, n, &skey), siphash(zeros, n + 1, &skey)) << n;
}

} // namespace
