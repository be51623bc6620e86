// Poly1305 with 26-bit limbs: 32x32-bit products summed in 64 bits.
#include <crypto/poly1305.h>
#include <kavro/string.h>
#include <kavro/unaligned.h>

namespace {

constexpr u32 LIMB = 0x3ffffff;

// Adds each 16-byte block, with 2^128 (hibit) for whole message blocks,
// and multiplies by r modulo 2^130 - 5.
void poly1305_blocks(struct poly1305_desc_ctx *d, const u8 *src, size_t nblocks, u32 hibit)
{
	const u32 r0 = d->r[0], r1 = d->r[1], r2 = d->r[2], r3 = d->r[3], r4 = d->r[4];
	const u32 s1 = r1 * 5, s2 = r2 * 5, s3 = r3 * 5, s4 = r4 * 5;
	u32 h0 = d->h[0], h1 = d->h[1], h2 = d->h[2], h3 = d->h[3], h4 = d->h[4];

	for (; nblocks; nblocks--, src += POLY1305_BLOCK_SIZE) {
		h0 += get_unaligned_le32(src) & LIMB;
		h1 += (get_unaligned_le32(src + 3) >> 2) & LIMB;
		h2 += (get_unaligned_le32(src + 6) >> 4) & LIMB;
		h3 += (get_unaligned_le32(src + 9) >> 6) & LIMB;
		h4 += (get_unaligned_le32(src + 12) >> 8) | hibit;

		auto mul = [](u32 a, u32 b) { return static_cast<u64>(a) * b; };
		u64 d0 = mul(h0, r0) + mul(h1, s4) + mul(h2, s3) + mul(h3, s2) + mul(h4, s1);
		u64 d1 = mul(h0, r1) + mul(h1, r0) + mul(h2, s4) + mul(h3, s3) + mul(h4, s2);
		u64 d2 = mul(h0, r2) + mul(h1, r1) + mul(h2, r0) + mul(h3, s4) + mul(h4, s3);
		u64 d3 = mul(h0, r3) + mul(h1, r2) + mul(h2, r1) + mul(h3, r0) + mul(h4, s4);
		u64 d4 = mul(h0, r4) + mul(h1, r3) + mul(h2, r2) + mul(h3, r1) + mul(h4, r0);

		u32 c = static_cast<u32>(d0 >> 26);
		h0 = static_cast<u32>(d0) & LIMB;
		d1 += c;
		c = static_cast<u32>(d1 >> 26);
		h1 = static_cast<u32>(d1) & LIMB;
		d2 += c;
		c = static_cast<u32>(d2 >> 26);
		h2 = static_cast<u32>(d2) & LIMB;
		d3 += c;
		c = static_cast<u32>(d3 >> 26);
		h3 = static_cast<u32>(d3) & LIMB;
		d4 += c;
		c = static_cast<u32>(d4 >> 26);
		h4 = static_cast<u32>(d4) & LIMB;
		h0 += c * 5;
		c = h0 >> 26;
		h0 &= LIMB;
		h1 += c;
	}
	d->h[0] = h0;
	d->h[1] = h1;
	d->h[2] = h2;
	d->h[3] = h3;
	d->h[4] = h4;
}

} // namespace

void poly1305_init(struct poly1305_desc_ctx *desc, const u8 key[POLY1305_KEY_SIZE])
{
	// r with the bits RFC 8439 clears.
	desc->r[0] = get_unaligned_le32(key) & 0x3ffffff;
	desc->r[1] = (get_unaligned_le32(key + 3) >> 2) & 0x3ffff03;
	desc->r[2] = (get_unaligned_le32(key + 6) >> 4) & 0x3ffc0ff;
	desc->r[3] = (get_unaligned_le32(key + 9) >> 6) & 0x3f03fff;
	desc->r[4] = (get_unaligned_le32(key + 12) >> 8) & 0x00fffff;
	for (int i = 0; i < 5; i++)
		desc->h[i] = 0;
	for (int i = 0; i < 4; i++)
		desc->s[i] = get_unaligned_le32(key + 16 + 4 * i);
	desc->buflen = 0;
}

void poly1305_update(struct poly1305_desc_ctx *desc, const u8 *src, size_t nbytes)
{
	if (desc->buflen) {
		size_t fill = POLY1305_BLOCK_SIZE - desc->buflen;

		if (fill > nbytes)
			fill = nbytes;
		memcpy(desc->buf + desc->buflen, src, fill);
		desc->buflen += static_cast<unsigned int>(fill);
		src += fill;
		nbytes -= fill;
		if (desc->buflen < POLY1305_BLOCK_SIZE)
			return;
		poly1305_blocks(desc, desc->buf, 1, 1U << 24);
		desc->buflen = 0;
	}
	poly1305_blocks(desc, src, nbytes / POLY1305_BLOCK_SIZE, 1U << 24);
	src += nbytes / POLY1305_BLOCK_SIZE * POLY1305_BLOCK_SIZE;
	nbytes %= POLY1305_BLOCK_SIZE;
	memcpy(desc->buf, src, nbytes);
	desc->buflen = static_cast<unsigned int>(nbytes);
}

void poly1305_final(struct poly1305_desc_ctx *desc, u8 *digest)
{
	// A partial last block carries its 1 byte itself, not 2^128.
	if (desc->buflen) {
		desc->buf[desc->buflen] = 1;
		memset(desc->buf + desc->buflen + 1, 0, POLY1305_BLOCK_SIZE - desc->buflen - 1);
		poly1305_blocks(desc, desc->buf, 1, 0);
	}

	u32 h0 = desc->h[0], h1 = desc->h[1], h2 = desc->h[2], h3 = desc->h[3], h4 = desc->h[4];
	u32 c;

	// Full carry.
	c = h1 >> 26;
	h1 &= LIMB;
	h2 += c;
	c = h2 >> 26;
	h2 &= LIMB;
	h3 += c;
	c = h3 >> 26;
	h3 &= LIMB;
	h4 += c;
	c = h4 >> 26;
	h4 &= LIMB;
	h0 += c * 5;
	c = h0 >> 26;
	h0 &= LIMB;
	h1 += c;

	// g = h + 5 - 2^130; take g when it is not negative, without a branch.
	u32 g0 = h0 + 5;
	c = g0 >> 26;
	g0 &= LIMB;
	u32 g1 = h1 + c;
	c = g1 >> 26;
	g1 &= LIMB;
	u32 g2 = h2 + c;
	c = g2 >> 26;
	g2 &= LIMB;
	u32 g3 = h3 + c;
	c = g3 >> 26;
	g3 &= LIMB;
	u32 g4 = h4 + c - (1U << 26);

	u32 mask = (g4 >> 31) - 1;
	g0 &= mask;
	g1 &= mask;
	g2 &= mask;
	g3 &= mask;
	g4 &= mask;
	mask = ~mask;
	h0 = (h0 & mask) | g0;
	h1 = (h1 & mask) | g1;
	h2 = (h2 & mask) | g2;
	h3 = (h3 & mask) | g3;
	h4 = (h4 & mask) | g4;

	// To four 32-bit words, then add s modulo 2^128.
	const u32 w0 = h0 | (h1 << 26);
	const u32 w1 = (h1 >> 6) | (h2 << 20);
	const u32 w2 = (h2 >> 12) | (h3 << 14);
	const u32 w3 = (h3 >> 18) | (h4 << 8);

	u64 f = static_cast<u64>(w0) + desc->s[0];
	put_unaligned_le32(static_cast<u32>(f), digest);
	f = static_cast<u64>(w1) + desc->s[1] + (f >> 32);
	put_unaligned_le32(static_cast<u32>(f), digest + 4);
	f = static_cast<u64>(w2) + desc->s[2] + (f >> 32);
	put_unaligned_le32(static_cast<u32>(f), digest + 8);
	f = static_cast<u64>(w3) + desc->s[3] + (f >> 32);
	put_unaligned_le32(static_cast<u32>(f), digest + 12);

	memzero_explicit(desc, sizeof(*desc));
}
