// The crypto library against the published test vectors (RFC 8439 ChaCha20
// and Poly1305, RFC 7693 BLAKE2s, FIPS 180-4 SHA-1/SHA-224/SHA-256, FIPS 197
// AES, GHASH of GCM's published test cases, the usual RC4 vectors), and
// incremental hashing against one-shot hashing at awkward split points.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_bytes.h"

#include <crypto/aes.h>
#include <crypto/arc4.h>
#include <crypto/blake2s.h>
#include <crypto/chacha.h>
#include <crypto/gf128mul.h>
#include <crypto/poly1305.h>
#include <crypto/sha1.h>
#include <crypto/sha2.h>
#include <crypto/utils.h>
#include <kavro/errno.h>

#include "host_layer.h"

namespace {

using host::bytes;
using host::hex;

bytes iota(size_t n)
{
	bytes b(n);

	for (size_t i = 0; i < n; i++)
		b[i] = static_cast<uint8_t>(i);
	return b;
}

bytes random_bytes(size_t n, unsigned seed)
{
	std::mt19937 gen(seed);
	bytes b(n);

	for (auto &c : b)
		c = static_cast<uint8_t>(gen());
	return b;
}

bytes text(const char *s) { return bytes(s, s + strlen(s)); }

// ---- Comparison and XOR ----

TEST(CryptoUtils, MemneqFindsADifferenceAnywhere)
{
	for (size_t size : {1u, 3u, 4u, 7u, 15u, 16u, 17u, 33u}) {
		bytes a = random_bytes(size, static_cast<unsigned>(size));
		EXPECT_EQ(__crypto_memneq(a.data(), bytes(a).data(), size), 0UL) << size;
		for (size_t pos = 0; pos < size; pos++) {
			bytes b = a;
			b[pos] ^= 0x80;
			EXPECT_NE(__crypto_memneq(a.data(), b.data(), size), 0UL) << size << " at " << pos;
			EXPECT_EQ(crypto_memneq(a.data(), b.data(), size), 1);
		}
	}
	// Unaligned buffers.
	bytes big = random_bytes(40, 9), copy = big;
	EXPECT_EQ(__crypto_memneq(big.data() + 1, copy.data() + 1, 16), 0UL);
	copy[16] ^= 1;
	EXPECT_NE(__crypto_memneq(big.data() + 1, copy.data() + 1, 16), 0UL);
}

TEST(CryptoUtils, XorCoversWordsHalfwordAndByte)
{
	for (unsigned int len = 0; len <= 9; len++) {
		bytes a = random_bytes(len + 2, len), b = random_bytes(len + 2, len + 100);
		bytes dst(len + 2, 0xee);

		__crypto_xor(dst.data() + 1, a.data() + 1, b.data() + 1, len);
		EXPECT_EQ(dst[0], 0xee);
		for (unsigned int i = 0; i < len; i++)
			EXPECT_EQ(dst[i + 1], a[i + 1] ^ b[i + 1]) << len << " " << i;
		EXPECT_EQ(dst[len + 1], 0xee) << "wrote past the end for " << len;

		bytes in_place = a;
		crypto_xor(in_place.data() + 1, b.data() + 1, len);
		EXPECT_TRUE(std::equal(in_place.begin() + 1, in_place.begin() + 1 + len, dst.begin() + 1));
	}
}

// ---- ChaCha ----

void rfc8439_state(uint32_t *state, uint32_t counter, const bytes &nonce)
{
	bytes key = iota(32);
	uint32_t k[8];

	for (int i = 0; i < 8; i++)
		k[i] = key[4 * i] | key[4 * i + 1] << 8 | key[4 * i + 2] << 16 | uint32_t(key[4 * i + 3]) << 24;
	uint8_t iv[16] = {static_cast<uint8_t>(counter), static_cast<uint8_t>(counter >> 8),
			  static_cast<uint8_t>(counter >> 16), static_cast<uint8_t>(counter >> 24)};
	memcpy(iv + 4, nonce.data(), 12);
	chacha_init(state, k, iv);
}

TEST(ChaCha, BlockFunctionVector)
{
	uint32_t state[16];
	uint8_t block[64];

	rfc8439_state(state, 1, hex("000000090000004a00000000"));
	chacha_block_generic(state, block, 20);
	EXPECT_EQ(bytes(block, block + 64),
		  hex("10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
		      "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"));
	EXPECT_EQ(state[12], 2u);
	EXPECT_EQ(state[0], 0x61707865u);
}

TEST(ChaCha, EncryptionVectorBlockByBlock)
{
	const bytes pt = text("Ladies and Gentlemen of the class of '99: If I could offer you only one tip "
			      "for the future, sunscreen would be it.");
	const bytes expect = hex("6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
				 "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
				 "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
				 "5af90bbf74a35be6b40b8eedf2785e42874d");
	uint32_t state[16];
	uint8_t ks[64];
	bytes ct = pt;

	rfc8439_state(state, 1, hex("000000000000004a00000000"));
	for (size_t off = 0; off < ct.size(); off += 64) {
		chacha_block_generic(state, ks, 20);
		crypto_xor(ct.data() + off, ks, static_cast<unsigned>(std::min<size_t>(64, ct.size() - off)));
	}
	EXPECT_EQ(ct, expect);
}

TEST(ChaCha, CounterWrapsWithoutCarry)
{
	uint32_t state[16];
	uint8_t block[64];

	rfc8439_state(state, 0xffffffffu, hex("000000090000004a00000000"));
	const uint32_t word13 = state[13];
	chacha_block_generic(state, block, 20);
	EXPECT_EQ(state[12], 0u);
	EXPECT_EQ(state[13], word13);
}

TEST(ChaCha, HChaChaVector)
{
	uint32_t state[16], out[8];

	rfc8439_state(state, 0x09000000, hex("0000004a0000000031415927"));
	hchacha_block_generic(state, out, 20);
	const uint32_t expect[8] = {0x423b4182, 0xfe7bb227, 0x50420ed3, 0x737d878a,
				    0xd5e4f9a0, 0x53a8748a, 0x13c42ec1, 0xdcecd326};
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(out[i], expect[i]) << i;
}

TEST(ChaCha, OddRoundCountsWarnOnceAndRoundUp)
{
	uint32_t a[16], b[16];
	uint8_t out8[64], out7[64], out12[64];

	rfc8439_state(a, 1, hex("000000090000004a00000000"));
	memcpy(b, a, sizeof(a));
	host::printk_clear();
	const int before = host::warn_count();
	chacha_block_generic(a, out8, 8);
	chacha_block_generic(b, out7, 7); // rounds up to four double rounds
	EXPECT_EQ(host::warn_count() - before, 1);
	EXPECT_EQ(bytes(out8, out8 + 64), bytes(out7, out7 + 64));

	// Twelve rounds are allowed and differ from eight.
	rfc8439_state(a, 1, hex("000000090000004a00000000"));
	chacha_block_generic(a, out12, 12);
	EXPECT_EQ(host::warn_count() - before, 1);
	EXPECT_NE(bytes(out8, out8 + 64), bytes(out12, out12 + 64));
}

// ---- Poly1305 ----

bytes poly1305_tag(const bytes &key, const bytes &msg, std::initializer_list<size_t> splits = {})
{
	struct poly1305_desc_ctx ctx;
	uint8_t tag[16];
	size_t at = 0;

	poly1305_init(&ctx, key.data());
	for (size_t n : splits) {
		poly1305_update(&ctx, msg.data() + at, n);
		at += n;
	}
	poly1305_update(&ctx, msg.data() + at, msg.size() - at);
	poly1305_final(&ctx, tag);
	return bytes(tag, tag + 16);
}

// RFC 8439 2.5.2 and the edge cases of its appendix A.3 (the reductions
// near 2^130 - 5).
TEST(Poly1305, PublishedVectors)
{
	bytes r2 = bytes(32, 0);
	r2[0] = 2;
	bytes r2s = r2;
	for (int i = 16; i < 32; i++)
		r2s[i] = 0xff;
	bytes r1 = bytes(32, 0);
	r1[0] = 1;
	bytes m7 = bytes(16, 0xff);
	m7.push_back(0xf0);
	m7.insert(m7.end(), 15, 0xff);
	m7.push_back(0x11);
	m7.insert(m7.end(), 15, 0);
	bytes m6(16, 0);
	m6[0] = 2;

	struct {
		bytes key, msg;
		const char *tag;
	} cases[] = {
		{hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b"),
		 text("Cryptographic Forum Research Group"), "a8061dc1305136c6c22b8baf0c0127a9"},
		{r2, bytes(16, 0xff), "03000000000000000000000000000000"},
		{r2s, m6, "03000000000000000000000000000000"},
		{r1, m7, "05000000000000000000000000000000"},
	};
	for (auto &c : cases)
		EXPECT_EQ(poly1305_tag(c.key, c.msg), hex(c.tag)) << c.msg.size();
}

TEST(Poly1305, IncrementalMatchesOneShot)
{
	bytes key = iota(32), msg(333);
	for (size_t i = 0; i < msg.size(); i++)
		msg[i] = static_cast<uint8_t>(i * 7 + 3);
	const bytes want = hex("abaf759b722ac270d74c450cc17731fe");

	EXPECT_EQ(poly1305_tag(key, msg), want);
	EXPECT_EQ(poly1305_tag(key, msg, {1, 15, 16, 17}), want);
	EXPECT_EQ(poly1305_tag(key, msg, {0, 5, 0, 100, 3}), want);
	EXPECT_EQ(poly1305_tag(key, msg, {15, 1, 31, 33}), want);
}

// ---- BLAKE2s ----

bytes blake2s_oneshot(const bytes &in, const bytes &key, size_t outlen)
{
	bytes out(outlen);

	blake2s(out.data(), in.data(), key.empty() ? nullptr : key.data(), outlen, in.size(), key.size());
	return out;
}

TEST(Blake2s, PublishedVectors)
{
	struct {
		bytes in, key;
		size_t outlen;
		const char *digest;
	} cases[] = {
		{text("abc"), {}, 32, "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
		{{}, {}, 32, "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
		{text("abc"), {}, 16, "aa4938119b1dc7b87cbad0ffd200d0ae"},
		{iota(64), iota(32), 32, "8975b0577fd35566d750b362b0897a26c399136df07bababbde6203ff2954ed4"},
		{iota(255), iota(32), 32, "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd"},
		// Whole blocks only: the last stays buffered for the final block.
		{iota(192), {}, 32, "58d212ad6f58aef0f80116b441e57f6195bfef26b61463edec1183cdb04fe76d"},
		{iota(128), iota(32), 32, "0c311f38c35a4fb90d651c289d486856cd1413df9b0677f53ece2cd9e477c60a"},
	};
	for (auto &c : cases)
		EXPECT_EQ(blake2s_oneshot(c.in, c.key, c.outlen), hex(c.digest)) << c.in.size() << "/" << c.key.size();
}

TEST(Blake2s, WholeBlockWaitsForFinal)
{
	struct blake2s_state st;
	bytes in = iota(64);
	uint8_t out[32];

	blake2s_init(&st, 32);
	const uint32_t h0 = st.h[0];
	blake2s_update(&st, in.data(), 64);
	EXPECT_EQ(st.buflen, 64u);
	EXPECT_EQ(st.h[0], h0);
	EXPECT_EQ(st.t[0], 0u);
	blake2s_final(&st, out);
	EXPECT_EQ(bytes(out, out + 32), hex("56f34e8b96557e90c1f24b52d0c89d51086acf1b00f634cf1dde9233b8eaaa3e"));
	// The state is wiped.
	EXPECT_EQ(st.h[0], 0u);
	EXPECT_EQ(st.outlen, 0u);
}

TEST(Blake2s, IncrementalMatchesOneShotAtAnySplit)
{
	const bytes in = random_bytes(300, 7);
	const bytes key = random_bytes(32, 8);

	for (const bytes &k : {bytes{}, key}) {
		const bytes want = blake2s_oneshot(in, k, 32);
		for (size_t a : {0u, 1u, 31u, 63u, 64u, 65u, 127u, 128u, 129u, 200u}) {
			for (size_t b : {0u, 1u, 64u, 65u, 70u}) {
				if (a + b > in.size())
					continue;
				struct blake2s_state st;
				uint8_t out[32];

				__blake2s_init(&st, 32, k.data(), k.size());
				blake2s_update(&st, in.data(), a);
				blake2s_update(&st, in.data() + a, b);
				blake2s_update(&st, in.data() + a + b, in.size() - a - b);
				blake2s_final(&st, out);
				EXPECT_EQ(bytes(out, out + 32), want) << a << "+" << b << " key " << k.size();
			}
		}
	}
}

TEST(Blake2s, CompressAdvancesCounterByInc)
{
	struct blake2s_state st;
	bytes blocks = random_bytes(128, 3);

	blake2s_init(&st, 32);
	st.t[0] = 0xffffffc0u;
	blake2s_compress_generic(&st, blocks.data(), 2, 64);
	EXPECT_EQ(st.t[0], 0x40u);
	EXPECT_EQ(st.t[1], 1u);
}

// ---- SHA-1, SHA-224, SHA-256 ----

bytes sha1_of(const bytes &m)
{
	uint32_t digest[5], ws[16];
	bytes padded = m;
	const uint64_t bits = uint64_t(m.size()) * 8;

	padded.push_back(0x80);
	while (padded.size() % 64 != 56)
		padded.push_back(0);
	for (int i = 7; i >= 0; i--)
		padded.push_back(static_cast<uint8_t>(bits >> (8 * i)));
	sha1_init(digest);
	for (size_t off = 0; off < padded.size(); off += 64)
		sha1_transform(digest, padded.data() + off, ws);
	bytes out;
	for (uint32_t w : digest)
		for (int i = 3; i >= 0; i--)
			out.push_back(static_cast<uint8_t>(w >> (8 * i)));
	return out;
}

TEST(Sha1, PublishedVectors)
{
	EXPECT_EQ(sha1_of(text("abc")), hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
	EXPECT_EQ(sha1_of(text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
		  hex("84983e441c3bd26ebaae4aa1f95129e5e54670f1"));
}

bytes sha256_of(const bytes &m)
{
	bytes out(32);

	sha256(m.data(), m.size(), out.data());
	return out;
}

TEST(Sha256, PublishedVectors)
{
	EXPECT_EQ(sha256_of({}), hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
	EXPECT_EQ(sha256_of(text("abc")), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
	EXPECT_EQ(sha256_of(text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
		  hex("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"));

	// One million times 'a', fed in 1000-byte pieces.
	struct sha256_state st;
	bytes piece(1000, 'a');
	uint8_t out[32];
	sha256_init(&st);
	for (int i = 0; i < 1000; i++)
		sha256_update(&st, piece.data(), piece.size());
	sha256_final(&st, out);
	EXPECT_EQ(bytes(out, out + 32), hex("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"));
	EXPECT_EQ(st.count, 0u) << "the state is wiped";

	sha224_init(&st);
	sha256_update(&st, reinterpret_cast<const u8 *>("abc"), 3);
	sha224_final(&st, out);
	EXPECT_EQ(bytes(out, out + 28), hex("23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"));
}

// 55 bytes of message fit one final block with the length; 56 need two.
// An independent padding over sha256_update of whole blocks must agree.
TEST(Sha256, PaddingBoundary)
{
	for (size_t n : {55u, 56u, 63u, 64u, 119u, 120u}) {
		const bytes m = random_bytes(n, static_cast<unsigned>(n));
		bytes padded = m;
		const uint64_t bits = uint64_t(n) * 8;

		padded.push_back(0x80);
		while (padded.size() % 64 != 56)
			padded.push_back(0);
		for (int i = 7; i >= 0; i--)
			padded.push_back(static_cast<uint8_t>(bits >> (8 * i)));
		EXPECT_EQ(padded.size(), n <= 55 ? 64u : n <= 119 ? 128u : 192u);

		// Feed the padded message as whole blocks and read the raw state.
		struct sha256_state st;
		sha256_init(&st);
		sha256_update(&st, padded.data(), padded.size());
		bytes want;
		for (uint32_t w : st.state)
			for (int i = 3; i >= 0; i--)
				want.push_back(static_cast<uint8_t>(w >> (8 * i)));
		EXPECT_EQ(sha256_of(m), want) << n;
	}
}

TEST(Sha256, IncrementalMatchesOneShotAtAnySplit)
{
	const bytes in = random_bytes(333, 11);
	const bytes want = sha256_of(in);

	for (size_t a : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 128u, 200u})
		for (size_t b : {0u, 1u, 7u, 64u, 100u}) {
			struct sha256_state st;
			uint8_t out[32];

			sha256_init(&st);
			sha256_update(&st, in.data(), a);
			sha256_update(&st, in.data() + a, b);
			sha256_update(&st, in.data() + a + b, in.size() - a - b);
			sha256_final(&st, out);
			EXPECT_EQ(bytes(out, out + 32), want) << a << "+" << b;
		}
}

// ---- AES ----

TEST(Aes, Fips197AppendixC)
{
	const bytes pt = hex("00112233445566778899aabbccddeeff");
	struct {
		unsigned int len;
		const char *ct;
	} cases[] = {
		{16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
		{24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
		{32, "8ea2b7ca516745bfeafc49904b496089"},
	};
	for (auto &c : cases) {
		struct crypto_aes_ctx ctx;
		uint8_t out[16], back[16];
		bytes key = iota(c.len);

		ASSERT_EQ(aes_expandkey(&ctx, key.data(), c.len), 0);
		EXPECT_EQ(ctx.key_length, c.len);
		aes_encrypt(&ctx, out, pt.data());
		EXPECT_EQ(bytes(out, out + 16), hex(c.ct)) << c.len;
		aes_decrypt(&ctx, back, out);
		EXPECT_EQ(bytes(back, back + 16), pt) << c.len;
	}
}

TEST(Aes, BadKeyLengthsAndSboxes)
{
	struct crypto_aes_ctx ctx;
	bytes key = iota(33);

	for (unsigned int len : {0u, 15u, 17u, 20u, 33u})
		EXPECT_EQ(aes_expandkey(&ctx, key.data(), len), -EINVAL) << len;
	EXPECT_EQ(crypto_aes_sbox[0x00], 0x63);
	EXPECT_EQ(crypto_aes_sbox[0x53], 0xed);
	for (int i = 0; i < 256; i++)
		ASSERT_EQ(crypto_aes_inv_sbox[crypto_aes_sbox[i]], i);
}

// ---- ARC4 ----

TEST(Arc4, VectorsAndContinuation)
{
	struct {
		const char *key, *pt, *ct;
	} cases[] = {
		{"Key", "Plaintext", "bbf316e8d940af0ad3"},
		{"Wiki", "pedia", "1021bf0420"},
		{"Secret", "Attack at dawn", "45a01f645fc35b383552544b9bf5"},
	};
	for (auto &c : cases) {
		struct arc4_ctx ctx;
		bytes pt = text(c.pt), out(pt.size());

		EXPECT_EQ(arc4_setkey(&ctx, reinterpret_cast<const u8 *>(c.key), strlen(c.key)), 0);
		// Two calls continue one stream.
		arc4_crypt(&ctx, out.data(), pt.data(), 3);
		arc4_crypt(&ctx, out.data() + 3, pt.data() + 3, 0);
		arc4_crypt(&ctx, out.data() + 3, pt.data() + 3, static_cast<unsigned>(pt.size() - 3));
		EXPECT_EQ(out, hex(c.ct)) << c.key;
	}

	// An empty key is never read; it acts as a single zero byte.
	struct arc4_ctx empty, zero;
	const uint8_t zero_byte = 0;
	uint8_t a[8] = {}, b[8] = {};
	EXPECT_EQ(arc4_setkey(&empty, nullptr, 0), 0);
	arc4_setkey(&zero, &zero_byte, 1);
	arc4_crypt(&empty, a, a, 8);
	arc4_crypt(&zero, b, b, 8);
	EXPECT_EQ(bytes(a, a + 8), bytes(b, b + 8));
}

// ---- GF(2^128) ----

be128 to_be128(const bytes &b)
{
	be128 e;
	memcpy(e.b, b.data(), 16);
	return e;
}
bytes of(const be128 &e) { return bytes(e.b, e.b + 16); }

// Reverses all 128 bits: the lle and bbe orders of one element.
be128 bit_reverse(const be128 &e)
{
	be128 r{};

	for (int i = 0; i < 128; i++)
		if (e.b[i / 8] & (0x80 >> (i % 8)))
			r.b[15 - i / 8] |= static_cast<uint8_t>(1 << (i % 8));
	return r;
}

// GHASH of GCM's published test case 2 (one block, no AAD): its tag
// XOR E(K, Y0), which is test case 1's tag.
TEST(Gf128mul, GhashOfGcmTestCase2)
{
	const be128 h = to_be128(hex("66e94bd4ef8a2c3b884cfa59ca342b2e"));
	const bytes c = hex("0388dace60b6a392f328c2b971b2fe78");
	const bytes lens = hex("00000000000000000000000000000080");
	bytes want = hex("ab6e47d42cec13bdf53a67b21257bddf");
	const bytes ey0 = hex("58e2fccefa7e3061367f1d57a4e7455a");
	for (int i = 0; i < 16; i++)
		want[i] ^= ey0[i];

	// Bitwise form.
	be128 x = to_be128(c);
	gf128mul_lle(&x, &h);
	for (int i = 0; i < 16; i++)
		x.b[i] ^= lens[i];
	gf128mul_lle(&x, &h);
	EXPECT_EQ(of(x), want);

	// 4 KiB table form.
	struct gf128mul_4k *t = gf128mul_init_4k_lle(&h);
	ASSERT_NE(t, nullptr);
	x = to_be128(c);
	gf128mul_4k_lle(&x, t);
	for (int i = 0; i < 16; i++)
		x.b[i] ^= lens[i];
	gf128mul_4k_lle(&x, t);
	EXPECT_EQ(of(x), want);
	gf128mul_free_4k(t);
}

TEST(Gf128mul, TableAndBitOrderFormsAgree)
{
	std::mt19937 gen(5);
	for (int round = 0; round < 20; round++) {
		bytes ab = random_bytes(16, gen()), gb = random_bytes(16, gen());
		const be128 a = to_be128(ab), g = to_be128(gb);

		// lle and bbe are the same field with all bits reversed.
		be128 lle = a;
		gf128mul_lle(&lle, &g);
		be128 bbe = bit_reverse(a);
		const be128 g_rev = bit_reverse(g);
		gf128mul_bbe(&bbe, &g_rev);
		EXPECT_EQ(of(bit_reverse(bbe)), of(lle));

		struct gf128mul_4k *t4 = gf128mul_init_4k_bbe(&g_rev);
		struct gf128mul_64k *t64 = gf128mul_init_64k_bbe(&g_rev);
		ASSERT_TRUE(t4 && t64);
		be128 x4 = bit_reverse(a), x64 = bit_reverse(a);
		gf128mul_4k_bbe(&x4, t4);
		gf128mul_64k_bbe(&x64, t64);
		EXPECT_EQ(of(x4), of(bbe));
		EXPECT_EQ(of(x64), of(bbe));
		gf128mul_free_4k(t4);
		gf128mul_free_64k(t64);

		// ble is bbe with the byte order reversed; x8_ble multiplies by x^8.
		le128 l, r;
		for (int i = 0; i < 16; i++)
			l.b[i] = a.b[15 - i];
		gf128mul_x8_ble(&r, &l);
		be128 x8{};
		x8.b[14] = 1;
		be128 want = a;
		gf128mul_bbe(&want, &x8);
		for (int i = 0; i < 16; i++)
			EXPECT_EQ(r.b[i], want.b[15 - i]);
	}
}

TEST(Gf128mul, TableAllocationFailureFreesEverything)
{
	const be128 g = to_be128(iota(16));
	const long live = host::live_allocations();

	for (int n = 1; n <= 17; n++) {
		host::fail_nth_alloc(n);
		EXPECT_EQ(gf128mul_init_64k_bbe(&g), nullptr) << n;
		host::fail_nth_alloc(0);
		EXPECT_EQ(host::live_allocations(), live) << n;
	}
	host::fail_nth_alloc(1);
	EXPECT_EQ(gf128mul_init_4k_lle(&g), nullptr);
	host::fail_nth_alloc(0);
}

} // namespace
