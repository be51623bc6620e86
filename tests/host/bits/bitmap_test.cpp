// Bitmaps and bit searches: the word-at-a-time code is checked against a
// bit-at-a-time model over random bitmaps whose last word carries garbage
// beyond nbits; the text parsers are checked with tables of good and bad
// input.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/bitmap.h>
#include <kavro/errno.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include "bits_services.h"
#include "host_layer.h"

namespace {

struct lcg {
	u64 s = 0x9e3779b97f4a7c15ULL;
	u32 next()
	{
		s = s * 6364136223846793005ULL + 1442695040888963407ULL;
		return static_cast<u32>(s >> 32);
	}
	// Sparse, dense or plain random words.
	unsigned long word()
	{
		switch (next() % 4) {
		case 0: return next() & next() & next();
		case 1: return next() | next() | next();
		case 2: return next() % 3 ? 0 : ~0UL;
		default: return next();
		}
	}
};

// Exactly as many words as the bitmap needs, so that AddressSanitizer sees
// any access past the end.
using words = std::vector<unsigned long>;

words random_bitmap(lcg &r, unsigned int nbits)
{
	words w(BITS_TO_LONGS(nbits) ? BITS_TO_LONGS(nbits) : 1);
	for (auto &x : w)
		x = r.word();
	return w;
}

bool bit(const words &w, unsigned long i) { return (w[i / 32] >> (i % 32)) & 1; }
bool bit(const unsigned long *w, unsigned long i) { return (w[i / 32] >> (i % 32)) & 1; }

std::string bits_of(const unsigned long *w, unsigned int nbits)
{
	std::string s;
	for (unsigned int i = 0; i < nbits; i++)
		if (bit(w, i))
			s += (s.empty() ? "" : ",") + std::to_string(i);
	return s;
}

// The model searches: a bit at a time.
template <typename Pred>
unsigned long model_next(unsigned long size, unsigned long start, Pred p)
{
	for (unsigned long i = start; i < size; i++)
		if (p(i))
			return i;
	return size;
}

TEST(FindBit, MatchesModel)
{
	lcg r;
	for (unsigned int size = 0; size <= 200; size += (size < 70 ? 1 : 13)) {
		for (int round = 0; round < 8; round++) {
			words a = random_bitmap(r, size), b = random_bitmap(r, size), c = random_bitmap(r, size);
			auto A = [&](unsigned long i) { return bit(a, i); };
			auto AND = [&](unsigned long i) { return bit(a, i) && bit(b, i); };

			ASSERT_EQ(_find_first_bit(a.data(), size), model_next(size, 0, A)) << size;
			ASSERT_EQ(_find_first_zero_bit(a.data(), size), model_next(size, 0, [&](unsigned long i) { return !bit(a, i); }));
			ASSERT_EQ(_find_first_and_bit(a.data(), b.data(), size), model_next(size, 0, AND));
			ASSERT_EQ(_find_first_and_and_bit(a.data(), b.data(), c.data(), size),
				  model_next(size, 0, [&](unsigned long i) { return AND(i) && bit(c, i); }));

			unsigned long last = size;
			for (unsigned long i = 0; i < size; i++)
				if (bit(a, i))
					last = i;
			ASSERT_EQ(_find_last_bit(a.data(), size), last) << size;

			for (unsigned long off = 0; off <= size + 33; off += 1 + r.next() % 5) {
				ASSERT_EQ(_find_next_bit(a.data(), size, off), model_next(size, off, A)) << size << " " << off;
				ASSERT_EQ(_find_next_zero_bit(a.data(), size, off),
					  model_next(size, off, [&](unsigned long i) { return !bit(a, i); }));
				ASSERT_EQ(_find_next_and_bit(a.data(), b.data(), size, off), model_next(size, off, AND));
				ASSERT_EQ(_find_next_andnot_bit(a.data(), b.data(), size, off),
					  model_next(size, off, [&](unsigned long i) { return bit(a, i) && !bit(b, i); }));
				ASSERT_EQ(_find_next_or_bit(a.data(), b.data(), size, off),
					  model_next(size, off, [&](unsigned long i) { return bit(a, i) || bit(b, i); }));
			}

			// n-th searches: every n up to one past the count.
			std::vector<unsigned long> set, set_and, set_andnot, set_aan;
			for (unsigned long i = 0; i < size; i++) {
				if (bit(a, i))
					set.push_back(i);
				if (AND(i))
					set_and.push_back(i);
				if (bit(a, i) && !bit(b, i))
					set_andnot.push_back(i);
				if (AND(i) && !bit(c, i))
					set_aan.push_back(i);
			}
			auto check_nth = [&](const std::vector<unsigned long> &v, auto fn) {
				for (unsigned long n = 0; n <= v.size() + 1; n++) {
					unsigned long got = fn(n);
					if (n < v.size()) {
						ASSERT_EQ(got, v[n]) << size << " n=" << n;
					} else {
						ASSERT_GE(got, size) << size << " n=" << n;
					}
				}
			};
			check_nth(set, [&](unsigned long n) { return __find_nth_bit(a.data(), size, n); });
			check_nth(set_and, [&](unsigned long n) { return __find_nth_and_bit(a.data(), b.data(), size, n); });
			check_nth(set_andnot, [&](unsigned long n) { return __find_nth_andnot_bit(a.data(), b.data(), size, n); });
			check_nth(set_aan, [&](unsigned long n) {
				return __find_nth_and_andnot_bit(a.data(), b.data(), c.data(), size, n);
			});
		}
	}
}

TEST(FindBit, EmptyAndClump)
{
	unsigned long zero[2] = {0, 0};
	EXPECT_EQ(_find_last_bit(zero, 64), 64u);
	EXPECT_EQ(_find_first_bit(zero, 0), 0u);
	EXPECT_EQ(_find_next_bit(zero, 64, 1000), 64u);

	unsigned long map[2] = {0x00f00000, 0x81};
	unsigned long clump = 0, start, seen[4], n = 0;
	for_each_set_clump8(start, clump, map, 64) {
		ASSERT_LT(n, 4u);
		seen[n++] = start;
		if (start == 16) {
			EXPECT_EQ(clump, 0xf0u);
		}
		if (start == 32) {
			EXPECT_EQ(clump, 0x81u);
		}
	}
	ASSERT_EQ(n, 2u);
	EXPECT_EQ(seen[0], 16u);
	EXPECT_EQ(seen[1], 32u);
}

TEST(BitmapOps, LogicMatchesModelAndIgnoresTailBits)
{
	lcg r;
	for (unsigned int nbits = 1; nbits <= 130; nbits++) {
		words a = random_bitmap(r, nbits), b = random_bitmap(r, nbits), c = random_bitmap(r, nbits);
		if (r.next() % 2)
			b = a; // equal below nbits, maybe not above
		if (nbits % 32)
			b.back() ^= ~BITMAP_LAST_WORD_MASK(nbits) & r.next();
		words d(a.size());

		bool any_and = false, any_andnot = false, eq = true, inter = false, sub = true, oreq = true;
		unsigned int w = 0, w_and = 0, w_andnot = 0;
		for (unsigned int i = 0; i < nbits; i++) {
			any_and |= bit(a, i) && bit(b, i);
			any_andnot |= bit(a, i) && !bit(b, i);
			eq &= bit(a, i) == bit(b, i);
			inter |= bit(a, i) && bit(b, i);
			sub &= !bit(a, i) || bit(b, i);
			oreq &= (bit(a, i) || bit(b, i)) == bit(c, i);
			w += bit(a, i);
			w_and += bit(a, i) && bit(b, i);
			w_andnot += bit(a, i) && !bit(b, i);
		}
		ASSERT_EQ(__bitmap_equal(a.data(), b.data(), nbits), eq) << nbits;
		ASSERT_EQ(__bitmap_intersects(a.data(), b.data(), nbits), inter);
		ASSERT_EQ(__bitmap_subset(a.data(), b.data(), nbits), sub);
		ASSERT_EQ(__bitmap_or_equal(a.data(), b.data(), c.data(), nbits), oreq);
		ASSERT_EQ(__bitmap_weight(a.data(), nbits), w);
		ASSERT_EQ(__bitmap_weight_and(a.data(), b.data(), nbits), w_and);
		ASSERT_EQ(__bitmap_weight_andnot(a.data(), b.data(), nbits), w_andnot);

		ASSERT_EQ(__bitmap_and(d.data(), a.data(), b.data(), nbits), any_and);
		for (unsigned int i = 0; i < nbits; i++)
			ASSERT_EQ(bit(d, i), bit(a, i) && bit(b, i));
		ASSERT_EQ(__bitmap_andnot(d.data(), a.data(), b.data(), nbits), any_andnot);
		for (unsigned int i = 0; i < nbits; i++)
			ASSERT_EQ(bit(d, i), bit(a, i) && !bit(b, i));
		__bitmap_replace(d.data(), a.data(), b.data(), c.data(), nbits);
		for (unsigned int i = 0; i < nbits; i++)
			ASSERT_EQ(bit(d, i), bit(c, i) ? bit(b, i) : bit(a, i));
		__bitmap_xor(d.data(), a.data(), b.data(), nbits);
		for (unsigned int i = 0; i < nbits; i++)
			ASSERT_EQ(bit(d, i), bit(a, i) != bit(b, i));
		__bitmap_complement(d.data(), a.data(), nbits);
		for (unsigned int i = 0; i < nbits; i++)
			ASSERT_EQ(bit(d, i), !bit(a, i));
	}
}

TEST(BitmapOps, SetAndClearRanges)
{
	lcg r;
	for (int round = 0; round < 2000; round++) {
		unsigned int nbits = 1 + r.next() % 160;
		words a = random_bitmap(r, nbits), orig = a;
		unsigned int start = r.next() % nbits, len = r.next() % (nbits - start + 1);
		bool set = r.next() % 2;
		if (set)
			bitmap_set(a.data(), start, len);
		else
			bitmap_clear(a.data(), start, len);
		for (unsigned int i = 0; i < a.size() * 32; i++) {
			bool in = i >= start && i < start + len;
			ASSERT_EQ(bit(a, i), in ? set : bit(orig, i)) << start << "+" << len << " bit " << i;
		}
	}
}

TEST(BitmapOps, ShiftsAndCut)
{
	lcg r;
	for (int round = 0; round < 1500; round++) {
		unsigned int nbits = 1 + r.next() % 130;
		unsigned int shift = r.next() % (nbits + 70); // also far past the end
		words src = random_bitmap(r, nbits), dst(src.size());

		bitmap_shift_right(dst.data(), src.data(), shift, nbits);
		for (unsigned int i = 0; i < nbits; i++)
			ASSERT_EQ(bit(dst, i), i + shift < nbits && bit(src, i + shift)) << nbits << ">>" << shift << " " << i;
		bitmap_shift_left(dst.data(), src.data(), shift, nbits);
		for (unsigned int i = 0; i < nbits; i++)
			ASSERT_EQ(bit(dst, i), i >= shift && bit(src, i - shift)) << nbits << "<<" << shift << " " << i;

		unsigned int first = r.next() % nbits, count = r.next() % (nbits - first + 3);
		bitmap_cut(dst.data(), src.data(), first, count, nbits);
		for (unsigned int i = 0; i < nbits; i++) {
			bool want = i < first ? bit(src, i) : (i + count < nbits && bit(src, i + count));
			ASSERT_EQ(bit(dst, i), want) << "cut " << first << "+" << count << " of " << nbits << " bit " << i;
		}
	}
}

TEST(BitmapOps, ZeroAreaSearch)
{
	unsigned long map[2] = {0x0000f0f3, 0};
	// Bits 0,1,4-7,12-15 are taken.
	EXPECT_EQ(bitmap_find_next_zero_area(map, 64, 0, 2, 0), 2u);
	EXPECT_EQ(bitmap_find_next_zero_area(map, 64, 0, 3, 0), 8u);
	EXPECT_EQ(bitmap_find_next_zero_area(map, 64, 0, 4, 7), 8u);
	EXPECT_EQ(bitmap_find_next_zero_area(map, 64, 0, 5, 7), 16u);
	// The start plus the offset is aligned: 3 and 11 (or 3 for odd starts)
	// would do but for bits 4 and 12.
	EXPECT_EQ(bitmap_find_next_zero_area_off(map, 64, 0, 2, 3, 1), 19u);
	EXPECT_EQ(bitmap_find_next_zero_area_off(map, 64, 0, 2, 1, 1), 9u);
	EXPECT_EQ(bitmap_find_next_zero_area(map, 64, 0, 48, 0), 16u);
	EXPECT_GT(bitmap_find_next_zero_area(map, 64, 0, 49, 0), 64u);
	EXPECT_GT(bitmap_find_next_zero_area(map, 64, 0, 100, 0), 64u);
	// A run length that would wrap the address space still does not fit.
	EXPECT_GT(bitmap_find_next_zero_area(map, 64, 0, 0xffffffffu, 0), 64u);
}

TEST(BitmapOps, OrdinalsAndRemap)
{
	unsigned long old_set = 0x0000f0f0, new_set = 0x00000111, src = 0x0000a0a1, dst = 0;
	EXPECT_EQ(bitmap_pos_to_ord(&old_set, 4, 32), 0);
	EXPECT_EQ(bitmap_pos_to_ord(&old_set, 13, 32), 5);
	EXPECT_EQ(bitmap_pos_to_ord(&old_set, 3, 32), -1);
	EXPECT_EQ(bitmap_pos_to_ord(&old_set, 40, 32), -1);

	// The n-th bit of old goes to the (n mod 3)-th bit of new.
	EXPECT_EQ(bitmap_bitremap(5, &old_set, &new_set, 32), 4);
	EXPECT_EQ(bitmap_bitremap(12, &old_set, &new_set, 32), 4);
	EXPECT_EQ(bitmap_bitremap(13, &old_set, &new_set, 32), 8);
	EXPECT_EQ(bitmap_bitremap(3, &old_set, &new_set, 32), 3);
	unsigned long empty = 0;
	EXPECT_EQ(bitmap_bitremap(5, &old_set, &empty, 32), 5);

	// Bits 0 (not in old: stays), 5 (ord 1 -> bit 4), 7 (ord 3 -> bit 0),
	// 13 (ord 5 -> bit 8), 15 (ord 7 -> bit 4).
	bitmap_remap(&dst, &src, &old_set, &new_set, 32);
	EXPECT_EQ(dst, 0x111u);
	unsigned long same = src;
	bitmap_remap(&same, &same, &old_set, &new_set, 32);
	EXPECT_EQ(same, src);
}

TEST(BitmapOps, Arr64RoundTripClearsTail)
{
	const u64 in[2] = {0x8000000180000001ULL, 0xffffffffffffffffULL};
	for (unsigned int nbits : {1u, 31u, 32u, 33u, 64u, 65u, 96u, 100u, 128u}) {
		words w(BITS_TO_LONGS(nbits));
		bitmap_from_arr64(w.data(), in, nbits);
		for (unsigned int i = 0; i < w.size() * 32; i++)
			ASSERT_EQ(bit(w, i), i < nbits && ((in[i / 64] >> (i % 64)) & 1)) << nbits << " " << i;
		std::vector<u64> out(BITS_TO_U64(nbits), 0x5555555555555555ULL);
		bitmap_to_arr64(out.data(), w.data(), nbits);
		for (unsigned int i = 0; i < out.size() * 64; i++)
			ASSERT_EQ((out[i / 64] >> (i % 64)) & 1, i < nbits ? (in[i / 64] >> (i % 64)) & 1 : 0) << nbits << " " << i;
	}
}

TEST(BitmapOps, MemweightAnyAlignment)
{
	lcg r;
	unsigned char buf[64];
	for (auto &b : buf)
		b = r.next();
	for (size_t start = 0; start < 8; start++) {
		for (size_t len = 0; start + len <= sizeof(buf); len++) {
			unsigned long want = 0;
			for (size_t i = start; i < start + len; i++)
				want += __builtin_popcount(buf[i]);
			ASSERT_EQ(memweight(buf + start, len), want) << start << "+" << len;
		}
	}
}

TEST(BitmapAlloc, PlainZeroedAndManaged)
{
	long live = host::live_allocations();
	unsigned long *z = bitmap_zalloc(100, GFP_KERNEL);
	ASSERT_NE(z, nullptr);
	EXPECT_TRUE(bitmap_empty(z, 100));
	bitmap_fill(z, 100);
	EXPECT_TRUE(bitmap_full(z, 100));
	bitmap_free(z);
	host::fail_nth_alloc(1);
	EXPECT_EQ(bitmap_alloc(10, GFP_KERNEL), nullptr);
	EXPECT_EQ(host::live_allocations(), live);

	auto *dev = reinterpret_cast<struct device *>(0x1000);
	unsigned long *m = devm_bitmap_zalloc(dev, 64, GFP_KERNEL);
	ASSERT_NE(m, nullptr);
	EXPECT_TRUE(bitmap_empty(m, 64));
	EXPECT_EQ(host::devm_action_count(dev), 1);
	// Registration failure: nothing kept, nothing registered.
	host::fail_next_devm_action();
	EXPECT_EQ(devm_bitmap_alloc(dev, 64, GFP_KERNEL), nullptr);
	host::fail_nth_alloc(1);
	EXPECT_EQ(devm_bitmap_alloc(dev, 64, GFP_KERNEL), nullptr);
	EXPECT_EQ(host::devm_action_count(dev), 1);
	// Unbinding frees the bitmap.
	EXPECT_EQ(host::release_devm_actions(dev), 1);
	EXPECT_EQ(host::live_allocations(), live);
}

struct parse_case {
	const char *text;
	int nbits;
	int ret;
	const char *bits; // set bits below nbits after a successful parse
};

void run_parse_cases(const parse_case *cases, size_t n, bool list)
{
	for (size_t i = 0; i < n; i++) {
		const parse_case &c = cases[i];
		words w(BITS_TO_LONGS(c.nbits) ? BITS_TO_LONGS(c.nbits) : 1, ~0UL);
		int ret = list ? bitmap_parselist(c.text, w.data(), c.nbits)
			       : bitmap_parse(c.text, strlen(c.text), w.data(), c.nbits);
		EXPECT_EQ(ret, c.ret) << '"' << c.text << "\" on " << c.nbits;
		if (ret == 0 && c.ret == 0) {
			EXPECT_EQ(bits_of(w.data(), c.nbits), c.bits) << '"' << c.text << "\" on " << c.nbits;
		}
	}
}

TEST(BitmapParse, RangeLists)
{
	static const parse_case cases[] = {
		{"0-3,8", 16, 0, "0,1,2,3,8"},
		{"0-9:2/5", 16, 0, "0,1,5,6"},
		{"N", 16, 0, "15"},
		{"2-N", 8, 0, "2,3,4,5,6,7"},
		{"ALL", 4, 0, "0,1,2,3"},
		{"all:1/2", 8, 0, "0,2,4,6"},
		{"", 16, 0, ""},
		{" , ,\t", 16, 0, ""},
		{"1 3,,5\n7", 16, 0, "1,3,5"},
		{"0-15:1/4294967295", 16, 0, "0"},
		{"3-1", 16, -EINVAL, nullptr},
		{"0-16", 16, -ERANGE, nullptr},
		{"16", 16, -ERANGE, nullptr},
		{"N", 0, -EINVAL, nullptr}, // no last bit: the range is empty
		{"0-3x", 16, -EINVAL, nullptr},
		{"0-7:2/3x", 16, -EINVAL, nullptr},
		{"5-", 16, -EINVAL, nullptr},
		{"-1", 16, -EINVAL, nullptr},
		{"0-15:1/0", 16, -EINVAL, nullptr},
		{"0-15:5/4", 16, -EINVAL, nullptr},
		{"0-15:1", 16, -EINVAL, nullptr},
		{"allx", 16, -EINVAL, nullptr},
		{"4294967296", 16, -EOVERFLOW, nullptr},
		{"99999999999999999999999", 16, -EOVERFLOW, nullptr},
	};
	run_parse_cases(cases, ARRAY_SIZE(cases), true);
}

TEST(BitmapParse, HexMasks)
{
	static const parse_case cases[] = {
		{"1,00000000", 64, 0, "32"},
		{"f", 64, 0, "0,1,2,3"},
		{"  ff ,  ", 32, 0, "0,1,2,3,4,5,6,7"},
		{"1,,2", 64, 0, "1,32"},
		{"ff\nff", 32, 0, "0,1,2,3,4,5,6,7"},
		{"f,ffffffff", 36, 0, "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35"},
		{"", 32, 0, ""},
		{"00000000f", 64, -EOVERFLOW, nullptr},
		{"123456789", 64, -EOVERFLOW, nullptr},
		{"ff", 4, -EOVERFLOW, nullptr},
		{"1f,ffffffff", 36, -EOVERFLOW, nullptr},
		{"1,2,3", 64, -EOVERFLOW, nullptr},
		{"1", 0, -EOVERFLOW, nullptr},
		{"g", 32, -EINVAL, nullptr},
		{"1-2", 32, -EINVAL, nullptr},
		{"x12345678", 32, -EINVAL, nullptr},
	};
	run_parse_cases(cases, ARRAY_SIZE(cases), false);

	// The length limits the text.
	unsigned long w = 0;
	EXPECT_EQ(bitmap_parse("ffff", 2, &w, 32), 0);
	EXPECT_EQ(w, 0xffu);
}

TEST(BitmapParse, FromUserMemory)
{
	unsigned long w[2] = {};
	const char text[] = "3,5-6xyz";
	EXPECT_EQ(bitmap_parselist_user(text, 5, w, 64), 0);
	EXPECT_EQ(w[0], 0x68u);
	EXPECT_EQ(bitmap_parselist_user(text, sizeof(text) - 1, w, 64), -EINVAL);
	EXPECT_EQ(bitmap_parse_user("a,00000001", 10, w, 64), 0);
	EXPECT_EQ(w[0], 1u);
	EXPECT_EQ(w[1], 0xau);

	long live = host::live_allocations();
	// A user address that faults, and a failed allocation.
	EXPECT_EQ(bitmap_parse_user(reinterpret_cast<const char *>(16), 4, w, 64), -EFAULT);
	EXPECT_EQ(bitmap_parselist_user(reinterpret_cast<const char *>(16), 4, w, 64), -EFAULT);
	host::fail_nth_alloc(1);
	EXPECT_EQ(bitmap_parselist_user(text, 4, w, 64), -ENOMEM);
	EXPECT_EQ(host::live_allocations(), live);
}

TEST(BitmapPrint, WindowOfTheText)
{
	unsigned long map[2] = {0x0000f00f, 0x1};
	char full[128];
	int full_len = snprintf(full, sizeof(full), "%*pbl\n", 33, map);
	ASSERT_GT(full_len, 0);

	char buf[128];
	// The whole text with its terminator, then windows of it.
	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(bitmap_print_list_to_buf(buf, map, 33, 0, sizeof(buf)), full_len + 1);
	EXPECT_STREQ(buf, full);
	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(bitmap_print_list_to_buf(buf, map, 33, 2, 3), 3);
	EXPECT_EQ(memcmp(buf, full + 2, 3), 0);
	EXPECT_EQ(buf[3], 'x');
	EXPECT_EQ(bitmap_print_list_to_buf(buf, map, 33, full_len, 10), 1);
	EXPECT_EQ(buf[0], '\0');
	EXPECT_EQ(bitmap_print_list_to_buf(buf, map, 33, full_len + 1, 10), 0);
	EXPECT_EQ(bitmap_print_list_to_buf(buf, map, 33, 1LL << 40, 10), 0);
	EXPECT_EQ(bitmap_print_list_to_buf(buf, map, 33, -1, 10), -EINVAL);

	char mask[128];
	int mask_len = snprintf(mask, sizeof(mask), "%*pb\n", 33, map);
	EXPECT_EQ(bitmap_print_bitmask_to_buf(buf, map, 33, 0, sizeof(buf)), mask_len + 1);
	EXPECT_STREQ(buf, mask);

	long live = host::live_allocations();
	host::fail_nth_alloc(1);
	EXPECT_EQ(bitmap_print_to_buf(true, buf, map, 33, 0, sizeof(buf)), -ENOMEM);
	EXPECT_EQ(host::live_allocations(), live);
}

TEST(BitmapPrint, PagebufStopsAtThePageEnd)
{
	unsigned long map = 0xf;
	char *page = static_cast<char *>(aligned_alloc(4096, 8192));
	char want[64];
	int n = snprintf(want, sizeof(want), "%*pb\n", 32, &map);

	EXPECT_EQ(bitmap_print_to_pagebuf(false, page, &map, 32), n);
	EXPECT_STREQ(page, want);
	// Three bytes before the page end: two characters and the terminator.
	char *tail = page + 4096 - 3;
	memset(page + 4096, 'x', 16);
	EXPECT_EQ(bitmap_print_to_pagebuf(false, tail, &map, 32), 2);
	EXPECT_EQ(memcmp(tail, want, 2), 0);
	EXPECT_EQ(tail[2], '\0');
	EXPECT_EQ(page[4096], 'x');
	free(page);
}

} // namespace
