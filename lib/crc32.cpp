// The 32-bit CRCs, slice-by-8: eight tables of 256 entries per polynomial,
// eight bytes per step. The non-reflected CRC uses byte-swapped tables so
// that the same little-endian body computes it.
#include <kavro/crc32.h>
#include <kavro/unaligned.h>

namespace {

constexpr u32 CRC32_POLY_LE = 0xedb88320;
constexpr u32 CRC32C_POLY_LE = 0x82f63b78;
constexpr u32 CRC32_POLY_BE = 0x04c11db7;

struct crc_tables {
	u32 t[8][256];
};

constexpr crc_tables make_le_tables(u32 poly)
{
	crc_tables s{};

	for (u32 i = 0; i < 256; i++) {
		u32 crc = i;

		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
		s.t[0][i] = crc;
	}
	for (int k = 1; k < 8; k++)
		for (u32 i = 0; i < 256; i++)
			s.t[k][i] = (s.t[k - 1][i] >> 8) ^ s.t[0][s.t[k - 1][i] & 0xff];
	return s;
}

constexpr u32 swab32(u32 x) { return x << 24 | (x & 0xff00) << 8 | (x >> 8 & 0xff00) | x >> 24; }

constexpr crc_tables make_be_tables(u32 poly)
{
	crc_tables s{};

	for (u32 i = 0; i < 256; i++) {
		u32 crc = i << 24;

		for (int k = 0; k < 8; k++)
			crc = (crc << 1) ^ ((crc & 0x80000000) ? poly : 0);
		s.t[0][i] = crc;
	}
	for (int k = 1; k < 8; k++)
		for (u32 i = 0; i < 256; i++)
			s.t[k][i] = (s.t[k - 1][i] << 8) ^ s.t[0][s.t[k - 1][i] >> 24];
	for (int k = 0; k < 8; k++)
		for (u32 i = 0; i < 256; i++)
			s.t[k][i] = swab32(s.t[k][i]);
	return s;
}

constexpr crc_tables crc32_tables = make_le_tables(CRC32_POLY_LE);
constexpr crc_tables crc32c_tables = make_le_tables(CRC32C_POLY_LE);
constexpr crc_tables crc32_be_tables = make_be_tables(CRC32_POLY_BE);

inline u32 crc_byte(const crc_tables &s, u32 crc, u8 b) { return (crc >> 8) ^ s.t[0][(crc ^ b) & 0xff]; }

u32 crc32_body(u32 crc, const u8 *p, size_t len, const crc_tables &s)
{
	const auto &t = s.t;

	for (; len && (reinterpret_cast<unsigned long>(p) & 3); len--)
		crc = crc_byte(s, crc, *p++);
	for (; len >= 8; len -= 8, p += 8) {
		const u32 q = crc ^ get_unaligned_le32(p);
		const u32 w1 = get_unaligned_le32(p + 4);

		crc = t[7][q & 0xff] ^ t[6][(q >> 8) & 0xff] ^ t[5][(q >> 16) & 0xff] ^ t[4][q >> 24] ^
		      t[3][w1 & 0xff] ^ t[2][(w1 >> 8) & 0xff] ^ t[1][(w1 >> 16) & 0xff] ^ t[0][w1 >> 24];
	}
	for (; len; len--)
		crc = crc_byte(s, crc, *p++);
	return crc;
}

// x * y modulo the polynomial, in the reflected representation.
u32 gf2_multiply(u32 x, u32 y, u32 poly)
{
	u32 product = (x & 1) ? y : 0;

	for (int i = 0; i < 31; i++) {
		product = (product >> 1) ^ ((product & 1) ? poly : 0);
		x >>= 1;
		product ^= (x & 1) ? y : 0;
	}
	return product;
}

// The CRC after len zero bytes: single bits for len mod 4, then the
// remaining whole words by squaring the power of x^32.
u32 crc32_generic_shift(u32 crc, size_t len, u32 poly)
{
	u32 power = poly; // x^32 modulo the polynomial, reflected

	for (size_t i = 0; i < 8 * (len & 3); i++)
		crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
	len >>= 2;
	while (len) {
		if (len & 1)
			crc = gf2_multiply(crc, power, poly);
		len >>= 1;
		if (len)
			power = gf2_multiply(power, power, poly);
	}
	return crc;
}

} // namespace

u32 crc32_le_base(u32 crc, const void *p, size_t len)
{
	return crc32_body(crc, static_cast<const u8 *>(p), len, crc32_tables);
}

u32 __crc32c_le_base(u32 crc, const void *p, size_t len)
{
	return crc32_body(crc, static_cast<const u8 *>(p), len, crc32c_tables);
}

u32 crc32_be_base(u32 crc, const void *p, size_t len)
{
	return swab32(crc32_body(swab32(crc), static_cast<const u8 *>(p), len, crc32_be_tables));
}

u32 crc32_le_shift(u32 crc, size_t len)
{
	return crc32_generic_shift(crc, len, CRC32_POLY_LE);
}

u32 __crc32c_le_shift(u32 crc, size_t len)
{
	return crc32_generic_shift(crc, len, CRC32C_POLY_LE);
}
