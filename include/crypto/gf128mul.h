// Multiplication in GF(2^128) modulo x^128 + x^7 + x^2 + x + 1.
//
// An element is 16 bytes. The suffix names the bit order:
//  lle: the first byte holds the lowest-degree coefficients, x^0 in its most
//       significant bit (the order of GCM);
//  bbe: the last byte holds the lowest-degree coefficients, x^0 in its least
//       significant bit;
//  ble: a little-endian 128-bit number, x^i in bit i.
// Tables hold key-derived data: free them with gf128mul_free_4k/_64k.
#pragma once

#include <kavro/types.h>

struct be128 {
	u8 b[16];
};
struct le128 {
	u8 b[16];
};

void gf128mul_lle(be128 *r, const be128 *b);
void gf128mul_bbe(be128 *r, const be128 *b);
// r = x * x^8 (ble order).
void gf128mul_x8_ble(le128 *r, const le128 *x);

// 256 multiples of one element g, indexed by a byte of the other operand.
struct gf128mul_4k {
	be128 t[256];
};
// Sixteen 4 KiB tables, one per byte position.
struct gf128mul_64k {
	struct gf128mul_4k *t[16];
};

struct gf128mul_4k *gf128mul_init_4k_lle(const be128 *g);
struct gf128mul_4k *gf128mul_init_4k_bbe(const be128 *g);
void gf128mul_4k_lle(be128 *a, const struct gf128mul_4k *t);
void gf128mul_4k_bbe(be128 *a, const struct gf128mul_4k *t);
void gf128mul_free_4k(struct gf128mul_4k *t);

struct gf128mul_64k *gf128mul_init_64k_bbe(const be128 *g);
void gf128mul_64k_bbe(be128 *a, const struct gf128mul_64k *t);
void gf128mul_free_64k(struct gf128mul_64k *t);
