// AES with a cache-resident footprint: byte lookups in the S-box for
// SubBytes and ShiftRows, MixColumns in arithmetic. Before any lookup that
// depends on the data, the whole S-box is pulled into the cache by XORing
// sums of its bytes that are zero by construction into the state.
#include <crypto/aes.h>
#include <kavro/bitops.h>
#include <kavro/errno.h>
#include <kavro/unaligned.h>

namespace {

constexpr u8 gf_mul2(u8 x) { return static_cast<u8>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

struct sboxes {
	u8 fwd[256];
	u8 inv[256];
};

// S[x] = affine(x^-1), with 0 mapped through the affine step alone; the
// inverses come from powers of the generator 3.
constexpr sboxes make_sboxes()
{
	sboxes s{};
	u8 exp[255]{}, log[256]{};
	u8 p = 1;

	for (int i = 0; i < 255; i++) {
		exp[i] = p;
		log[p] = static_cast<u8>(i);
		p ^= gf_mul2(p);
	}
	for (int x = 0; x < 256; x++) {
		const u8 inv = x ? exp[(255 - log[x]) % 255] : 0;
		u8 r = inv;

		for (int k = 1; k < 5; k++)
			r ^= static_cast<u8>((inv << k) | (inv >> (8 - k)));
		r ^= 0x63;
		s.fwd[x] = r;
		s.inv[r] = static_cast<u8>(x);
	}
	return s;
}

constexpr sboxes aes_boxes = make_sboxes();
static_assert(aes_boxes.fwd[0] == 0x63 && aes_boxes.fwd[0x53] == 0xed && aes_boxes.inv[0x63] == 0);

// MixColumns of one little-endian column word.
constexpr u32 mul_by_x(u32 w)
{
	const u32 x = w & 0x7f7f7f7f;
	const u32 y = w & 0x80808080;

	return (x << 1) ^ (y >> 7) * 0x1b;
}

constexpr u32 mul_by_x2(u32 w)
{
	const u32 x = w & 0x3f3f3f3f;
	const u32 y = w & 0x80808080;
	const u32 z = w & 0x40404040;

	return (x << 2) ^ (y >> 7) * 0x36 ^ (z >> 6) * 0x1b;
}

constexpr u32 mix_columns(u32 x)
{
	// (2, 3, 1, 1) in each column.
	const u32 y = mul_by_x(x) ^ ror32(x, 16);

	return y ^ ror32(x ^ y, 8);
}

constexpr u32 inv_mix_columns(u32 x)
{
	// (14, 11, 13, 9) = (2, 3, 1, 1) x (5, 0, 4, 0).
	const u32 y = mul_by_x2(x);

	return mix_columns(x ^ y ^ ror32(y, 16));
}

// Byte i of the result is the box entry of byte i of word wi.
inline u32 sbox_word(const u8 *box, u32 w0, u32 w1, u32 w2, u32 w3)
{
	return static_cast<u32>(box[w0 & 0xff]) | static_cast<u32>(box[(w1 >> 8) & 0xff]) << 8 |
	       static_cast<u32>(box[(w2 >> 16) & 0xff]) << 16 | static_cast<u32>(box[w3 >> 24]) << 24;
}

inline u32 subshift(const u32 *in, int pos)
{
	return sbox_word(crypto_aes_sbox, in[pos], in[(pos + 1) % 4], in[(pos + 2) % 4], in[(pos + 3) % 4]);
}

inline u32 inv_subshift(const u32 *in, int pos)
{
	return sbox_word(crypto_aes_inv_sbox, in[pos], in[(pos + 3) % 4], in[(pos + 2) % 4], in[(pos + 1) % 4]);
}

inline u32 subw(u32 in)
{
	return sbox_word(crypto_aes_sbox, in, in, in, in);
}

} // namespace

// Aligned to a cache line so that the preload touches every line once.
__attribute__((aligned(64))) const u8 crypto_aes_sbox[256] = {
#define S(i) aes_boxes.fwd[i]
#define ROW(i) S(i), S(i + 1), S(i + 2), S(i + 3), S(i + 4), S(i + 5), S(i + 6), S(i + 7)
	ROW(0), ROW(8), ROW(16), ROW(24), ROW(32), ROW(40), ROW(48), ROW(56),
	ROW(64), ROW(72), ROW(80), ROW(88), ROW(96), ROW(104), ROW(112), ROW(120),
	ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
	ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef S
};
__attribute__((aligned(64))) const u8 crypto_aes_inv_sbox[256] = {
#define S(i) aes_boxes.inv[i]
	ROW(0), ROW(8), ROW(16), ROW(24), ROW(32), ROW(40), ROW(48), ROW(56),
	ROW(64), ROW(72), ROW(80), ROW(88), ROW(96), ROW(104), ROW(112), ROW(120),
	ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
	ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef S
#undef ROW
};

int aes_expandkey(struct crypto_aes_ctx *ctx, const u8 *in_key, unsigned int key_len)
{
	if (key_len != AES_KEYSIZE_128 && key_len != AES_KEYSIZE_192 && key_len != AES_KEYSIZE_256)
		return -EINVAL;

	const unsigned int kwords = key_len / 4;
	const unsigned int total = 4 * (kwords + 7); // 44, 52 or 60 words
	u32 rc = 1;

	ctx->key_length = key_len;
	for (unsigned int i = 0; i < kwords; i++)
		ctx->key_enc[i] = get_unaligned_le32(in_key + 4 * i);

	for (unsigned int i = kwords; i < total; i++) {
		u32 t = ctx->key_enc[i - 1];

		if (i % kwords == 0) {
			t = ror32(subw(t), 8) ^ rc;
			rc = gf_mul2(static_cast<u8>(rc));
		} else if (kwords == 8 && i % kwords == 4) {
			t = subw(t);
		}
		ctx->key_enc[i] = ctx->key_enc[i - kwords] ^ t;
	}

	// The equivalent inverse cipher: round keys in reverse order, the
	// inner ones through InvMixColumns.
	ctx->key_dec[0] = ctx->key_enc[total - 4];
	ctx->key_dec[1] = ctx->key_enc[total - 3];
	ctx->key_dec[2] = ctx->key_enc[total - 2];
	ctx->key_dec[3] = ctx->key_enc[total - 1];
	unsigned int i = 4, j = total - 8;
	for (; j >= 4; i += 4, j -= 4) {
		ctx->key_dec[i] = inv_mix_columns(ctx->key_enc[j]);
		ctx->key_dec[i + 1] = inv_mix_columns(ctx->key_enc[j + 1]);
		ctx->key_dec[i + 2] = inv_mix_columns(ctx->key_enc[j + 2]);
		ctx->key_dec[i + 3] = inv_mix_columns(ctx->key_enc[j + 3]);
	}
	ctx->key_dec[i] = ctx->key_enc[0];
	ctx->key_dec[i + 1] = ctx->key_enc[1];
	ctx->key_dec[i + 2] = ctx->key_enc[2];
	ctx->key_dec[i + 3] = ctx->key_enc[3];
	return 0;
}

namespace {

// The rounds of either direction: rk the schedule, box the S-box, preload
// four index quadruples whose box bytes XOR to zero, sub the byte
// substitution with its row shift, mix the column mixing.
template <typename Sub, typename Mix>
inline void aes_rounds(const u32 *rk, unsigned int key_length, u8 *out, const u8 *in, const u8 *box,
		       const u8 (&preload)[4][4], Sub sub, Mix mix)
{
	const int rounds = 6 + key_length / 4;
	u32 st0[4], st1[4];

	for (int i = 0; i < 4; i++) {
		// Each sum is zero; reading it loads the whole S-box into the
		// cache before any lookup that depends on the data.
		const volatile u8 *b = box;

		st0[i] = rk[i] ^ get_unaligned_le32(in + 4 * i);
		st0[i] ^= b[preload[i][0]] ^ b[preload[i][1]] ^ b[preload[i][2]] ^ b[preload[i][3]];
	}
	rk += 4;
	for (int round = 0;; round += 2, rk += 8) {
		for (int i = 0; i < 4; i++)
			st1[i] = mix(sub(st0, i)) ^ rk[i];
		if (round == rounds - 2)
			break;
		for (int i = 0; i < 4; i++)
			st0[i] = mix(sub(st1, i)) ^ rk[4 + i];
	}
	// The last round has no column mixing.
	for (int i = 0; i < 4; i++)
		put_unaligned_le32(sub(st1, i) ^ rk[4 + i], out + 4 * i);
}

constexpr u8 enc_preload[4][4] = {{0, 64, 134, 195}, {16, 82, 158, 221}, {32, 96, 160, 234}, {48, 112, 186, 241}};
constexpr u8 dec_preload[4][4] = {{0, 64, 129, 200}, {16, 83, 150, 212}, {32, 96, 160, 236}, {48, 112, 187, 247}};

} // namespace

void aes_encrypt(const struct crypto_aes_ctx *ctx, u8 *out, const u8 *in)
{
	aes_rounds(ctx->key_enc, ctx->key_length, out, in, crypto_aes_sbox, enc_preload, subshift,
		   [](u32 x) { return mix_columns(x); });
}

void aes_decrypt(const struct crypto_aes_ctx *ctx, u8 *out, const u8 *in)
{
	aes_rounds(ctx->key_dec, ctx->key_length, out, in, crypto_aes_inv_sbox, dec_preload, inv_subshift,
		   [](u32 x) { return inv_mix_columns(x); });
}
