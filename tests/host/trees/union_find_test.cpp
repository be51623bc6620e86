// Tests of the union-find forest.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/union_find.h>
#include "host_layer.h"

namespace {

std::vector<uf_element> make_set(size_t n)
{
	std::vector<uf_element> v(n);
	for (auto &e : v)
		uf_element_init(&e);
	return v;
}

TEST(UnionFind, UnionBasics)
{
	auto e = make_set(4);

	// With itself: nothing changes.
	uf_union(&e[0], &e[0]);
	EXPECT_EQ(e[0].parent, &e[0]);
	EXPECT_EQ(e[0].rank, 0u);

	// Equal-rank singletons: the first becomes the root, rank 1.
	uf_union(&e[0], &e[1]);
	EXPECT_EQ(uf_find(&e[1]), &e[0]);
	EXPECT_EQ(e[0].rank, 1u);
	EXPECT_EQ(e[1].rank, 0u);

	// The lower rank goes under the higher, whichever argument it is.
	uf_union(&e[2], &e[1]);
	EXPECT_EQ(e[2].parent, &e[0]);
	EXPECT_EQ(e[0].rank, 1u);

	// Already one set: nothing changes.
	uf_union(&e[1], &e[2]);
	EXPECT_EQ(e[0].rank, 1u);
	EXPECT_EQ(e[3].parent, &e[3]);
}

TEST(UnionFind, FindSplitsLongPaths)
{
	// A chain 0 <- 1 <- ... <- 15 built by hand.
	auto e = make_set(16);
	for (size_t i = 1; i < e.size(); i++)
		e[i].parent = &e[i - 1];

	EXPECT_EQ(uf_find(&e[15]), &e[0]);
	// Every element passed now points to its old grandparent.
	for (size_t i = 2; i < e.size(); i++)
		EXPECT_EQ(e[i].parent, &e[i - 2]) << i;
	EXPECT_EQ(e[1].parent, &e[0]);

	auto depth = [&](uf_element *x) {
		int d = 0;
		for (; x->parent != x; x = x->parent)
			d++;
		return d;
	};
	EXPECT_EQ(depth(&e[15]), 8);
	uf_find(&e[15]);
	EXPECT_EQ(depth(&e[15]), 4);
}

TEST(UnionFind, RandomAgainstLabels)
{
	constexpr size_t N = 200;
	std::mt19937 rng(5);
	auto e = make_set(N);
	std::vector<int> label(N);
	for (size_t i = 0; i < N; i++)
		label[i] = i;

	for (int step = 0; step < 2000; step++) {
		size_t a = rng() % N, b = rng() % N;
		if (rng() % 2) {
			uf_union(&e[a], &e[b]);
			int from = label[b], to = label[a];
			for (auto &l : label) {
				if (l == from)
					l = to;
			}
		}
		ASSERT_EQ(uf_find(&e[a]) == uf_find(&e[b]), label[a] == label[b]);
	}
	// Ranks bound the height below every root.
	for (auto &x : e) {
		unsigned d = 0;
		uf_element *p = &x;
		for (; p->parent != p; p = p->parent)
			d++;
		EXPECT_LE(d, p->rank);
	}
}

} // namespace
