// SHA-224 and SHA-256: buffering, padding and the block transform.
#include <crypto/sha2.h>
#include <kavro/bitops.h>
#include <kavro/string.h>
#include <kavro/unaligned.h>

namespace {

constexpr u32 sha256_k[64] = {
	0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
	0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
	0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
	0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
	0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
	0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
	0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
	0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

void sha256_transform_blocks(u32 *state, const u8 *data, size_t nblocks)
{
	u32 w[64];

	while (nblocks--) {
		for (int i = 0; i < 16; i++)
			w[i] = get_unaligned_be32(data + 4 * i);
		for (int i = 16; i < 64; i++) {
			const u32 s0 = ror32(w[i - 15], 7) ^ ror32(w[i - 15], 18) ^ (w[i - 15] >> 3);
			const u32 s1 = ror32(w[i - 2], 17) ^ ror32(w[i - 2], 19) ^ (w[i - 2] >> 10);
			w[i] = w[i - 16] + s0 + w[i - 7] + s1;
		}

		u32 a = state[0], b = state[1], c = state[2], d = state[3];
		u32 e = state[4], f = state[5], g = state[6], h = state[7];

		for (int i = 0; i < 64; i++) {
			const u32 t1 = h + (ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25)) + ((e & f) ^ (~e & g)) +
				       sha256_k[i] + w[i];
			const u32 t2 = (ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
			h = g;
			g = f;
			f = e;
			e = d + t1;
			d = c;
			c = b;
			b = a;
			a = t1 + t2;
		}
		state[0] += a;
		state[1] += b;
		state[2] += c;
		state[3] += d;
		state[4] += e;
		state[5] += f;
		state[6] += g;
		state[7] += h;
		data += SHA256_BLOCK_SIZE;
	}
	memzero_explicit(w, sizeof(w));
}

void sha256_pad(struct sha256_state *sctx)
{
	const unsigned int partial = sctx->count % SHA256_BLOCK_SIZE;
	const u64 bits = sctx->count << 3;

	sctx->buf[partial] = 0x80;
	if (partial + 1 > SHA256_BLOCK_SIZE - 8) {
		memset(sctx->buf + partial + 1, 0, SHA256_BLOCK_SIZE - partial - 1);
		sha256_transform_blocks(sctx->state, sctx->buf, 1);
		memset(sctx->buf, 0, SHA256_BLOCK_SIZE - 8);
	} else {
		memset(sctx->buf + partial + 1, 0, SHA256_BLOCK_SIZE - 8 - partial - 1);
	}
	put_unaligned_be64(bits, sctx->buf + SHA256_BLOCK_SIZE - 8);
	sha256_transform_blocks(sctx->state, sctx->buf, 1);
}

void sha2_final(struct sha256_state *sctx, u8 *out, unsigned int words)
{
	sha256_pad(sctx);
	for (unsigned int i = 0; i < words; i++)
		put_unaligned_be32(sctx->state[i], out + 4 * i);
	memzero_explicit(sctx, sizeof(*sctx));
}

} // namespace

void sha256_update(struct sha256_state *sctx, const u8 *data, size_t len)
{
	size_t partial = sctx->count % SHA256_BLOCK_SIZE;

	sctx->count += len;
	if (partial + len >= SHA256_BLOCK_SIZE) {
		if (partial) {
			const size_t fill = SHA256_BLOCK_SIZE - partial;

			memcpy(sctx->buf + partial, data, fill);
			data += fill;
			len -= fill;
			sha256_transform_blocks(sctx->state, sctx->buf, 1);
		}
		sha256_transform_blocks(sctx->state, data, len / SHA256_BLOCK_SIZE);
		data += len / SHA256_BLOCK_SIZE * SHA256_BLOCK_SIZE;
		len %= SHA256_BLOCK_SIZE;
		partial = 0;
	}
	if (len)
		memcpy(sctx->buf + partial, data, len);
}

void sha256_final(struct sha256_state *sctx, u8 *out)
{
	sha2_final(sctx, out, SHA256_DIGEST_SIZE / 4);
}

void sha224_final(struct sha256_state *sctx, u8 *out)
{
	sha2_final(sctx, out, SHA224_DIGEST_SIZE / 4);
}

void sha256(const u8 *data, size_t len, u8 *out)
{
	struct sha256_state sctx;

	sha256_init(&sctx);
	sha256_update(&sctx, data, len);
	sha256_final(&sctx, out);
}
