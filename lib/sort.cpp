// In-place heapsort of arrays and binary search.
//
// The heap is sifted bottom-up: the path of larger children is followed to
// a leaf with one comparison per level, then walked back up to where the
// sifted element belongs. Once the heap is built, each round takes the two
// largest elements out (the root and the larger of its children).
#include <kavro/sort.h>

namespace {
enum class swap_kind { words64, words32, bytes, func_r, func };

// Element words may sit at any alignment: access them through types that
// say so.
using u32_any = u32 __attribute__((aligned(1), may_alias));
using u64_any = u64 __attribute__((aligned(1), may_alias));

struct sorter {
	swap_kind kind;
	cmp_r_func_t cmp_r;
	cmp_func_t cmp;
	swap_r_func_t swap_r;
	swap_func_t swap;
	const void *priv;
	size_t size;

	int compare(const char *a, const char *b) const { return cmp_r ? cmp_r(a, b, priv) : cmp(a, b); }

	void exchange(char *a, char *b) const
	{
		size_t n = size;

		switch (kind) {
		case swap_kind::words64:
			do {
				n -= 8;
				u64 t = *reinterpret_cast<u64_any *>(a + n);
				*reinterpret_cast<u64_any *>(a + n) = *reinterpret_cast<u64_any *>(b + n);
				*reinterpret_cast<u64_any *>(b + n) = t;
			} while (n);
			break;
		case swap_kind::words32:
			do {
				n -= 4;
				u32 t = *reinterpret_cast<u32_any *>(a + n);
				*reinterpret_cast<u32_any *>(a + n) = *reinterpret_cast<u32_any *>(b + n);
				*reinterpret_cast<u32_any *>(b + n) = t;
			} while (n);
			break;
		case swap_kind::bytes:
			do {
				char t = a[--n];
				a[n] = b[n];
				b[n] = t;
			} while (n);
			break;
		case swap_kind::func_r:
			swap_r(a, b, static_cast<int>(size), priv);
			break;
		case swap_kind::func:
			swap(a, b, static_cast<int>(size));
			break;
		}
	}
};

swap_kind swap_kind_for(size_t size)
{
	if (size % 8 == 0)
		return swap_kind::words64;
	if (size % 4 == 0)
		return swap_kind::words32;
	return swap_kind::bytes;
}

// Byte offset of the parent of the element at byte offset i: with 0-based
// element indices the parent of k is (k - 1) / 2; lsbit, the lowest set bit
// of size, tells whether (i - size) / size is odd.
inline size_t parent(size_t i, size_t lsbit, size_t size)
{
	i -= size;
	i -= size & -(i & lsbit);
	return i / 2;
}

void heapsort(char *base, size_t num, const sorter &s)
{
	const size_t size = s.size;
	const size_t lsbit = size & -size;
	size_t n = num * size, a = (num / 2) * size;
	unsigned int shift = 0;

	// Fewer than two elements, or elements of size 0.
	if (!a)
		return;

	// Elements [a, n) form a heap; [n, num * size) are sorted.
	for (;;) {
		size_t b, c, d;

		if (a) {
			// Building the heap, or the root after taking two out.
			a -= size << shift;
		} else if (n > 3 * size) {
			// The root is the largest; the larger of its children is next.
			n -= size;
			s.exchange(base, base + n);
			shift = s.compare(base + size, base + 2 * size) <= 0;
			a = size << shift;
			n -= size;
			s.exchange(base + a, base + n);
		} else {
			break;
		}

		// Sift down the element at a: follow the larger child to a leaf...
		for (b = a; c = 2 * b + size, (d = c + size) < n;)
			b = s.compare(base + c, base + d) > 0 ? c : d;
		if (d == n) // a last leaf without a sibling
			b = c;
		// ...back up to where the element at a belongs...
		while (b != a && s.compare(base + a, base + b) >= 0)
			b = parent(b, lsbit, size);
		// ...and rotate the path into place.
		c = b;
		while (b != a) {
			b = parent(b, lsbit, size);
			s.exchange(base + b, base + c);
		}
	}

	n -= size;
	s.exchange(base, base + n);
	if (n == size * 2 && s.compare(base, base + size) > 0)
		s.exchange(base, base + size);
}
} // namespace

void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp_func, swap_r_func_t swap_func,
	    const void *priv)
{
	sorter s = {swap_func ? swap_kind::func_r : swap_kind_for(size), cmp_func, nullptr, swap_func, nullptr,
		    priv, size};

	heapsort(static_cast<char *>(base), num, s);
}

void sort(void *base, size_t num, size_t size, cmp_func_t cmp_func, swap_func_t swap_func)
{
	sorter s = {swap_func ? swap_kind::func : swap_kind_for(size), nullptr, cmp_func, nullptr, swap_func,
		    nullptr, size};

	heapsort(static_cast<char *>(base), num, s);
}

void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp)
{
	const char *lo = static_cast<const char *>(base);

	while (num > 0) {
		const char *pivot = lo + (num >> 1) * size;
		int result = cmp(key, pivot);

		if (result == 0)
			return const_cast<char *>(pivot);
		if (result > 0) {
			lo = pivot + size;
			num--;
		}
		num >>= 1;
	}
	return nullptr;
}
