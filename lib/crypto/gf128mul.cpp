// GF(2^128) multiplication: bitwise, and with 4 KiB and 64 KiB tables.
//
// Elements are worked on as a pair of 64-bit halves (hi, lo) of the 128-bit
// number their bytes spell: big-endian for lle and bbe, little-endian for ble.
#include <crypto/gf128mul.h>
#include <kavro/slab.h>
#include <kavro/string.h>

namespace {

struct u128 {
	u64 hi, lo;
};

inline u64 load_be64(const u8 *p)
{
	u64 v = 0;

	for (int i = 0; i < 8; i++)
		v = v << 8 | p[i];
	return v;
}
inline void store_be64(u64 v, u8 *p)
{
	for (int i = 7; i >= 0; i--, v >>= 8)
		p[i] = static_cast<u8>(v);
}
inline u64 load_le64(const u8 *p)
{
	u64 v = 0;

	for (int i = 7; i >= 0; i--)
		v = v << 8 | p[i];
	return v;
}
inline void store_le64(u64 v, u8 *p)
{
	for (int i = 0; i < 8; i++, v >>= 8)
		p[i] = static_cast<u8>(v);
}

inline u128 load(const be128 *e) { return {load_be64(e->b), load_be64(e->b + 8)}; }
inline void store(be128 *e, u128 v)
{
	store_be64(v.hi, e->b);
	store_be64(v.lo, e->b + 8);
}
inline u128 operator^(u128 a, u128 b) { return {a.hi ^ b.hi, a.lo ^ b.lo}; }

// Multiplication by x, without branches on the value.
constexpr u128 mul_x_lle(u128 v)
{
	const u64 carry = -(v.lo & 1) & (0xe1ULL << 56);

	return {(v.hi >> 1) ^ carry, (v.lo >> 1) | (v.hi << 63)};
}
constexpr u128 mul_x_bbe(u128 v)
{
	const u64 carry = -(v.hi >> 63) & 0x87;

	return {(v.hi << 1) | (v.lo >> 63), (v.lo << 1) ^ carry};
}

// The reduction values of the byte a multiplication by x^8 shifts out.
struct reduction_tables {
	u16 lle[256];
	u16 bbe[256];
};

constexpr reduction_tables make_reduction_tables()
{
	reduction_tables r{};

	for (unsigned int v = 0; v < 256; v++) {
		u128 l{0, v}, b{static_cast<u64>(v) << 56, 0};

		for (int i = 0; i < 8; i++) {
			l = mul_x_lle(l);
			b = mul_x_bbe(b);
		}
		r.lle[v] = static_cast<u16>(l.hi >> 48);
		r.bbe[v] = static_cast<u16>(b.lo);
	}
	return r;
}

constexpr reduction_tables gf128mul_reduction = make_reduction_tables();
static_assert(gf128mul_reduction.bbe[1] == 0x87 && gf128mul_reduction.lle[0x80] == 0xe100);

inline u128 mul_x8_lle(u128 v)
{
	const u16 r = gf128mul_reduction.lle[v.lo & 0xff];

	return {(v.hi >> 8) ^ static_cast<u64>(r) << 48, (v.lo >> 8) | (v.hi << 56)};
}
inline u128 mul_x8_bbe(u128 v)
{
	const u16 r = gf128mul_reduction.bbe[v.hi >> 56];

	return {(v.hi << 8) | (v.lo >> 56), (v.lo << 8) ^ r};
}

// XOR of the p[j] whose bit of ch is set; bit_for(j) names that bit.
template <typename BitFor>
inline u128 byte_product(const u128 *p, u8 ch, BitFor bit_for)
{
	u128 r{0, 0};

	for (int j = 0; j < 8; j++) {
		const u64 mask = -static_cast<u64>((ch >> bit_for(j)) & 1);

		r.hi ^= p[j].hi & mask;
		r.lo ^= p[j].lo & mask;
	}
	return r;
}

} // namespace

namespace {

// Horner's rule over the bytes of r, from the highest-degree byte down:
// acc = acc * x^8 + (byte's bits) * b, with b * x^j precomputed.
template <typename MulX, typename BitFor>
u128 bitwise_multiply(const be128 *r, const be128 *b, MulX mul_x, BitFor bit_for, bool first_byte_lowest)
{
	u128 p[8];
	u128 acc{0, 0};

	p[0] = load(b);
	for (int i = 1; i < 8; i++)
		p[i] = mul_x(p[i - 1]);
	for (int n = 0; n < 16; n++) {
		const int k = first_byte_lowest ? 15 - n : n;

		for (int i = 0; i < 8 && n; i++)
			acc = mul_x(acc);
		acc = acc ^ byte_product(p, r->b[k], bit_for);
	}
	return acc;
}

} // namespace

// Byte 15 holds the highest degrees; bit 7 of a byte is its lowest.
void gf128mul_lle(be128 *r, const be128 *b)
{
	store(r, bitwise_multiply(r, b, mul_x_lle, [](int j) { return 7 - j; }, true));
}

// Byte 0 holds the highest degrees; bit 0 of a byte is its lowest.
void gf128mul_bbe(be128 *r, const be128 *b)
{
	store(r, bitwise_multiply(r, b, mul_x_bbe, [](int j) { return j; }, false));
}

void gf128mul_x8_ble(le128 *r, const le128 *x)
{
	const u64 lo = load_le64(x->b), hi = load_le64(x->b + 8);
	const u16 red = gf128mul_reduction.bbe[hi >> 56];

	store_le64((lo << 8) ^ red, r->b);
	store_le64((hi << 8) | (lo >> 56), r->b + 8);
}

namespace {

struct gf128mul_4k *alloc_4k(void)
{
	return static_cast<struct gf128mul_4k *>(kzalloc(sizeof(struct gf128mul_4k), GFP_KERNEL));
}

// Entries at powers of two are set; the rest are their XOR combinations.
void fill_4k(struct gf128mul_4k *t)
{
	for (int j = 2; j < 256; j <<= 1)
		for (int i = 1; i < j; i++)
			store(&t->t[j + i], load(&t->t[j]) ^ load(&t->t[i]));
}

void build_4k_bbe(struct gf128mul_4k *t, const be128 *g)
{
	t->t[1] = *g;
	for (int j = 1; j < 128; j <<= 1)
		store(&t->t[j + j], mul_x_bbe(load(&t->t[j])));
	fill_4k(t);
}

} // namespace

struct gf128mul_4k *gf128mul_init_4k_lle(const be128 *g)
{
	struct gf128mul_4k *t = alloc_4k();

	if (!t)
		return nullptr;
	t->t[128] = *g;
	for (int j = 64; j > 0; j >>= 1)
		store(&t->t[j], mul_x_lle(load(&t->t[j + j])));
	fill_4k(t);
	return t;
}

struct gf128mul_4k *gf128mul_init_4k_bbe(const be128 *g)
{
	struct gf128mul_4k *t = alloc_4k();

	if (t)
		build_4k_bbe(t, g);
	return t;
}

void gf128mul_4k_lle(be128 *a, const struct gf128mul_4k *t)
{
	u128 r = load(&t->t[a->b[15]]);

	for (int i = 14; i >= 0; i--)
		r = mul_x8_lle(r) ^ load(&t->t[a->b[i]]);
	store(a, r);
}

void gf128mul_4k_bbe(be128 *a, const struct gf128mul_4k *t)
{
	u128 r = load(&t->t[a->b[0]]);

	for (int i = 1; i < 16; i++)
		r = mul_x8_bbe(r) ^ load(&t->t[a->b[i]]);
	store(a, r);
}

void gf128mul_free_4k(struct gf128mul_4k *t)
{
	kfree_sensitive(t);
}

struct gf128mul_64k *gf128mul_init_64k_bbe(const be128 *g)
{
	auto *t = static_cast<struct gf128mul_64k *>(kzalloc(sizeof(struct gf128mul_64k), GFP_KERNEL));

	if (!t)
		return nullptr;
	for (int i = 0; i < 16; i++) {
		t->t[i] = alloc_4k();
		if (!t->t[i]) {
			gf128mul_free_64k(t);
			return nullptr;
		}
	}

	build_4k_bbe(t->t[0], g);
	for (int i = 1; i < 16; i++)
		for (int j = 0; j < 256; j++)
			store(&t->t[i]->t[j], mul_x8_bbe(load(&t->t[i - 1]->t[j])));
	return t;
}

void gf128mul_64k_bbe(be128 *a, const struct gf128mul_64k *t)
{
	u128 r = load(&t->t[0]->t[a->b[15]]);

	for (int i = 1; i < 16; i++)
		r = r ^ load(&t->t[i]->t[a->b[15 - i]]);
	store(a, r);
}

void gf128mul_free_64k(struct gf128mul_64k *t)
{
	for (int i = 0; i < 16; i++)
		kfree_sensitive(t->t[i]);
	kfree_sensitive(t);
}
