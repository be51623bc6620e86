// Sorting arrays in place and binary search of sorted arrays.
#pragma once

#include <kavro/types.h>

using cmp_func_t = int (*)(const void *a, const void *b);
using swap_func_t = void (*)(void *a, void *b, int size);
using cmp_r_func_t = int (*)(const void *a, const void *b, const void *priv);
using swap_r_func_t = void (*)(void *a, void *b, int size, const void *priv);

// Heapsort, ascending, not stable, no extra memory. Without a swap function
// elements are exchanged as 64-bit words, 32-bit words or bytes, as the
// element size allows.
void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp_func, swap_r_func_t swap_func,
	    const void *priv);
void sort(void *base, size_t num, size_t size, cmp_func_t cmp_func, swap_func_t swap_func);

// An element of the sorted array that compares equal to key, or null.
// cmp is called as cmp(key, element).
void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp);
