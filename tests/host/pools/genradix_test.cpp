// Tests of the generic radix tree: growth from an empty tree, lookups and
// allocations against a reference at every depth, iteration both ways over
// sparse trees, preallocation, allocation failure and concurrent growth.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/generic-radix-tree.h>
#include <kavro/slab.h>
#include "host_layer.h"

namespace {

struct rec {
	u32 a, b, c; // 12 bytes: 42 to a page, 8 bytes left over
};

genradix_node *top(__genradix *t) { return reinterpret_cast<genradix_node *>(reinterpret_cast<unsigned long>(t->root) & ~7ul); }
unsigned depth(__genradix *t) { return reinterpret_cast<unsigned long>(t->root) & 7; }

class GenRadix : public ::testing::Test {
protected:
	long live0 = 0;
	void SetUp() override
	{
		host::fail_nth_alloc(0);
		live0 = host::live_allocations();
	}
	void TearDown() override { EXPECT_EQ(host::live_allocations(), live0); }
};

TEST_F(GenRadix, GrowingFromAnEmptyTree)
{
	__genradix t = {nullptr};
	EXPECT_EQ(__genradix_ptr(&t, 0), nullptr);
	EXPECT_EQ(__genradix_ptr(&t, 600), nullptr);

	auto *p = static_cast<u8 *>(__genradix_ptr_alloc(&t, 600, nullptr, GFP_KERNEL));
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(depth(&t), 1u);
	genradix_node *root = top(&t);
	ASSERT_NE(root->children[0], nullptr);
	ASSERT_NE(root->children[1], nullptr);
	for (unsigned i = 2; i < GENRADIX_ARY; i++)
		EXPECT_EQ(root->children[i], nullptr);
	EXPECT_EQ(p, root->children[1]->data + 88);
	EXPECT_EQ(__genradix_ptr(&t, 600), p);
	EXPECT_EQ(__genradix_ptr(&t, 0), root->children[0]->data);
	EXPECT_EQ(__genradix_ptr(&t, 1024), nullptr);
	EXPECT_EQ(__genradix_ptr(&t, 65535), nullptr);
	EXPECT_EQ(__genradix_ptr(&t, 65536), nullptr); // beyond a depth-1 tree
	EXPECT_EQ(*p, 0);

	// The first page made is leaf 0: a tree started at offset 0 keeps its page.
	__genradix u = {nullptr};
	auto *first = static_cast<u8 *>(__genradix_ptr_alloc(&u, 5, nullptr, GFP_KERNEL));
	*first = 42;
	EXPECT_EQ(depth(&u), 0u);
	__genradix_ptr_alloc(&u, 600, nullptr, GFP_KERNEL);
	EXPECT_EQ(static_cast<u8 *>(__genradix_ptr(&u, 5)), first);
	EXPECT_EQ(*first, 42);

	// A preallocated page is taken over and used.
	__genradix w = {nullptr};
	auto *pre = static_cast<genradix_node *>(kzalloc(sizeof(genradix_node), GFP_KERNEL));
	genradix_node *hand = pre;
	EXPECT_EQ(__genradix_ptr_alloc(&w, 7, &hand, GFP_KERNEL), pre->data + 7);
	EXPECT_EQ(hand, nullptr);

	__genradix_free(&t);
	__genradix_free(&u);
	__genradix_free(&w);
	EXPECT_EQ(t.root, nullptr);
	__genradix_free(&t); // an empty tree
}

TEST_F(GenRadix, RandomObjectsAtEveryDepth)
{
	genradix<rec> t = {{nullptr}};
	std::map<size_t, rec> ref;
	std::mt19937 rng(7);
	for (int i = 0; i < 3000; i++) {
		// Indices spread from the first page to beyond 2^26 objects.
		size_t idx = rng() % (i < 1500 ? 2000 : (1u << 26));
		rec *r = genradix_ptr_alloc(&t, idx, GFP_KERNEL);
		ASSERT_NE(r, nullptr);
		*r = {static_cast<u32>(idx), static_cast<u32>(i), 0xabcdef};
		ref[idx] = *r;
		if (i % 100 == 0) {
			for (auto &[k, v] : ref) {
				rec *got = genradix_ptr(&t, k);
				ASSERT_NE(got, nullptr);
				ASSERT_EQ(got->a, v.a);
				ASSERT_EQ(got->b, v.b);
			}
		}
	}
	EXPECT_EQ(depth(&t.tree), 3u);
	// Distinct objects never overlap.
	std::vector<unsigned long> addrs;
	for (auto &[k, v] : ref)
		addrs.push_back(reinterpret_cast<unsigned long>(genradix_ptr(&t, k)));
	std::sort(addrs.begin(), addrs.end());
	for (size_t i = 1; i < addrs.size(); i++)
		EXPECT_GE(addrs[i] - addrs[i - 1], sizeof(rec));
	genradix_free(&t);
}

TEST_F(GenRadix, OffsetsAtTheTopOfTheAddressSpace)
{
	__genradix t = {nullptr};
	const size_t top_off = ~static_cast<size_t>(0) - 3;
	auto *p = static_cast<u32 *>(__genradix_ptr_alloc(&t, top_off, nullptr, GFP_KERNEL));
	ASSERT_NE(p, nullptr);
	*p = 0xfeedf00d;
	EXPECT_EQ(depth(&t), 4u);
	EXPECT_EQ(__genradix_ptr(&t, top_off), p);
	// The page made for the empty tree stays as leaf 0 under the new tops.
	EXPECT_NE(__genradix_ptr(&t, 0), nullptr);
	EXPECT_EQ(__genradix_ptr(&t, GENRADIX_NODE_SIZE), nullptr);

	// The iterator finds that last page, then reports the end.
	genradix_iter it = {1u << 20, 0};
	EXPECT_EQ(__genradix_iter_peek(&it, &t, 128), reinterpret_cast<u8 *>(p) - (GENRADIX_NODE_SIZE - 4));
	it.offset = top_off + 1;
	EXPECT_EQ(__genradix_iter_peek(&it, &t, 128), reinterpret_cast<u8 *>(p) + 1);
	genradix_iter_advance(&it, 4);
	EXPECT_EQ(it.offset, ~static_cast<size_t>(0));
	EXPECT_EQ(__genradix_iter_peek(&it, &t, 128), nullptr);

	__genradix_free(&t);
}

// Objects of the allocated pages, in order, for a sparse tree.
TEST_F(GenRadix, IterationSkipsMissingPagesBothWays)
{
	genradix<rec> t = {{nullptr}};
	const size_t per_page = __genradix_objs_per_page(sizeof(rec));
	// Pages 0, 3, 130 (past a missing first-level child) and 20000.
	const size_t pages[] = {0, 3, 130, 20000};
	for (size_t pg : pages)
		ASSERT_NE(genradix_ptr_alloc(&t, pg * per_page + 5, GFP_KERNEL), nullptr);

	std::vector<size_t> expected;
	for (size_t pg : pages)
		for (size_t i = 0; i < per_page; i++)
			expected.push_back(pg * per_page + i);

	std::vector<size_t> seen;
	genradix_iter it = genradix_iter_init(sizeof(rec), 0);
	while (rec *r = genradix_iter_peek(&it, &t)) {
		EXPECT_EQ(r, genradix_ptr(&t, it.pos));
		seen.push_back(it.pos);
		genradix_iter_advance(&it, sizeof(rec));
		ASSERT_LE(seen.size(), expected.size());
	}
	EXPECT_EQ(seen, expected);

	// Backwards from beyond the end.
	seen.clear();
	it = genradix_iter_init(sizeof(rec), 1u << 27);
	while (rec *r = genradix_iter_peek_prev(&it, &t)) {
		EXPECT_EQ(r, genradix_ptr(&t, it.pos));
		seen.push_back(it.pos);
		genradix_iter_rewind(&it, sizeof(rec));
		ASSERT_LE(seen.size(), expected.size());
	}
	std::reverse(expected.begin(), expected.end());
	EXPECT_EQ(seen, expected);

	// An empty tree has nothing either way.
	genradix<rec> empty = {{nullptr}};
	it = genradix_iter_init(sizeof(rec), 0);
	EXPECT_EQ(genradix_iter_peek(&it, &empty), nullptr);
	EXPECT_EQ(genradix_iter_peek_prev(&it, &empty), nullptr);
	genradix_free(&t);
}

TEST_F(GenRadix, PreallocationAndAllocationFailure)
{
	__genradix t = {nullptr};
	ASSERT_EQ(__genradix_prealloc(&t, 3 * GENRADIX_NODE_SIZE + 1, GFP_KERNEL), 0);
	for (size_t off = 0; off < 4 * GENRADIX_NODE_SIZE; off += 100)
		EXPECT_NE(__genradix_ptr(&t, off), nullptr) << off;
	EXPECT_EQ(__genradix_ptr(&t, 4 * GENRADIX_NODE_SIZE), nullptr);
	EXPECT_EQ(__genradix_prealloc(&t, 0, GFP_KERNEL), 0);
	__genradix_free(&t);

	// Failing at each page of a deep allocation: nothing half-made leaks and
	// the tree stays usable.
	for (int n = 1; n <= 5; n++) {
		__genradix u = {nullptr};
		host::fail_nth_alloc(n);
		void *p = __genradix_ptr_alloc(&u, 1u << 24, nullptr, GFP_KERNEL);
		host::fail_nth_alloc(0);
		if (n <= 4) {
			EXPECT_EQ(p, nullptr) << n;
		}
		EXPECT_NE(__genradix_ptr_alloc(&u, 1u << 24, nullptr, GFP_KERNEL), nullptr);
		__genradix_free(&u);
		EXPECT_EQ(host::live_allocations(), live0);
	}
	__genradix v = {nullptr};
	host::fail_nth_alloc(3);
	EXPECT_EQ(__genradix_prealloc(&v, 10 * GENRADIX_NODE_SIZE, GFP_KERNEL), -ENOMEM);
	host::fail_nth_alloc(0);
	__genradix_free(&v);
}

// Threads growing one tree at once agree on every object's address.
TEST_F(GenRadix, ConcurrentGrowth)
{
	__genradix t = {nullptr};
	std::vector<std::vector<void *>> got(4);
	std::vector<std::thread> threads;
	for (int id = 0; id < 4; id++) {
		threads.emplace_back([&, id] {
			for (size_t i = 0; i < 400; i++)
				got[id].push_back(__genradix_ptr_alloc(&t, (i * 7919) % 400 * 4096, nullptr, GFP_KERNEL));
		});
	}
	for (auto &th : threads)
		th.join();
	for (size_t i = 0; i < 400; i++) {
		void *p = __genradix_ptr(&t, (i * 7919) % 400 * 4096);
		ASSERT_NE(p, nullptr);
		for (int id = 0; id < 4; id++)
			EXPECT_EQ(got[id][i], p);
	}
	__genradix_free(&t);
}

} // namespace
