#include <limits.h>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/radix-tree.h>
#include "host_layer.h"
#include "bits_services.h"
#include "xarray_services.h"
#include "xa_check.h"
#include "xa_fixture.h"

namespace {

class RadixTreeTest : public NodeCacheTest {
protected:
	void TearDown() override
	{
		for (unsigned cpu = 0; cpu < 4; cpu++)
			radix_tree_cpu_dead(cpu);
		host::set_this_cpu(0);
		host::set_in_interrupt(false);
		NodeCacheTest::TearDown();
	}
};

// Frees every node of a tree by deleting what it holds.
void empty_tree(radix_tree_root *root)
{
	struct radix_iter iter;
	void __rcu **slot;
	radix_tree_for_each_slot(slot, root, &iter, 0)
		radix_tree_iter_delete(root, &iter, slot);
	EXPECT_TRUE(radix_tree_empty(root));
}

TEST_F(RadixTreeTest, FirstItemsLiveInTheHeadThenALeaf)
{
	RADIX_TREE(root, GFP_KERNEL);

	EXPECT_EQ(radix_tree_insert(&root, 0, ptr(1)), 0);
	EXPECT_EQ(root.head, ptr(1));
	EXPECT_EQ(live_nodes(), 0);
	EXPECT_EQ(radix_tree_insert(&root, 0, ptr(2)), -EEXIST);

	EXPECT_EQ(radix_tree_insert(&root, 1, xa_mk_value(5)), 0);
	ASSERT_TRUE(xa_is_node(root.head));
	struct radix_tree_node *leaf = xa_to_node(root.head);
	EXPECT_EQ(leaf->shift, 0);
	EXPECT_EQ(leaf->count, 2);
	EXPECT_EQ(leaf->value_count, 1);
	EXPECT_EQ(leaf->slots[0], ptr(1));
	EXPECT_EQ(radix_tree_lookup(&root, 1), xa_mk_value(5));
	EXPECT_EQ(radix_tree_insert(&root, 1, ptr(3)), -EEXIST);
	EXPECT_EQ(radix_tree_lookup_slot(&root, 2), nullptr);
	EXPECT_EQ(*radix_tree_lookup_slot(&root, 0), ptr(1));
	EXPECT_EQ(radix_tree_lookup(&root, 64), nullptr);

	// Deleting index 1 moves index 0 back into the head; a lookup still
	// holding the old leaf's slot sees the retry entry.
	void __rcu **old_slot = &leaf->slots[0];
	EXPECT_EQ(radix_tree_delete_item(&root, 1, ptr(99)), nullptr);
	EXPECT_EQ(radix_tree_delete(&root, 1), xa_mk_value(5));
	EXPECT_EQ(root.head, ptr(1));
	EXPECT_EQ(*old_slot, RADIX_TREE_RETRY);
	EXPECT_EQ(live_nodes(), 1);
	host::rcu_grace_period();
	EXPECT_EQ(live_nodes(), 0);
	EXPECT_EQ(radix_tree_delete(&root, 0), ptr(1));
	EXPECT_TRUE(radix_tree_empty(&root));
}

TEST_F(RadixTreeTest, RandomOperationsMatchReference)
{
	RADIX_TREE(root, GFP_KERNEL);
	std::map<unsigned long, void *> ref;
	std::map<unsigned long, unsigned> tags;
	std::mt19937 rng(99);
	xacheck::rules rules;
	rules.marks_of = [&](unsigned long i, void *) { return tags.count(i) ? tags[i] : 0u; };

	// The index range widens as the test goes on, so that the tree grows
	// level by level while tags are already set.
	int step = 0;
	auto pick_index = [&]() -> unsigned long {
		unsigned bits = 4 + step / 40;
		unsigned long mask = bits >= 32 ? ULONG_MAX : (1ul << bits) - 1;
		switch (rng() % 4) {
		case 0: return rng() % 100;
		case 1: return rng() % 20000 & mask;
		case 2: return bits >= 32 ? ULONG_MAX - rng() % 100 : rng() & mask;
		default: return rng() & mask;
		}
	};
	auto pick_existing = [&]() -> unsigned long {
		if (ref.empty())
			return pick_index();
		auto it = ref.begin();
		std::advance(it, rng() % ref.size());
		return it->first;
	};

	for (step = 0; step < 2000; step++) {
		unsigned op = rng() % 10;
		unsigned long index = (rng() % 2) ? pick_existing() : pick_index();
		bool present = ref.count(index);
		if (op < 4) {
			void *item = (rng() % 2) ? ptr(rng() % 100000 + 1) : xa_mk_value(rng() & 0xffff);
			ASSERT_EQ(radix_tree_insert(&root, index, item), present ? -EEXIST : 0);
			if (!present)
				ref[index] = item;
		} else if (op < 6) {
			ASSERT_EQ(radix_tree_delete(&root, index), present ? ref[index] : nullptr);
			ref.erase(index);
			tags.erase(index);
		} else if (op < 8 && present) {
			unsigned tag = rng() % 3;
			if (op == 6) {
				ASSERT_EQ(radix_tree_tag_set(&root, index, tag), ref[index]);
				tags[index] |= 1u << tag;
			} else {
				ASSERT_EQ(radix_tree_tag_clear(&root, index, tag), ref[index]);
				tags[index] &= ~(1u << tag);
			}
		} else if (op == 8) {
			// A replacement keeps the slot's tags. Without the node only
			// a pointer may replace a pointer; with it, anything.
			if (present) {
				void *item = ptr(rng() % 1000 + 1);
				if (!xa_is_value(ref[index])) {
					radix_tree_replace_slot(&root, radix_tree_lookup_slot(&root, index), item);
				} else {
					struct radix_tree_node *node;
					void __rcu **slot;
					ASSERT_EQ(__radix_tree_lookup(&root, index, &node, &slot), ref[index]);
					__radix_tree_replace(&root, node, slot, item);
				}
				ref[index] = item;
			}
		} else {
			// Gang lookups from a random point.
			unsigned long from = pick_index();
			void *results[16];
			unsigned n = radix_tree_gang_lookup(&root, results, from, 16);
			auto it = ref.lower_bound(from);
			for (unsigned i = 0; i < n; i++, ++it) {
				ASSERT_NE(it, ref.end());
				ASSERT_EQ(results[i], it->second);
			}
			ASSERT_TRUE(n == 16 || it == ref.end());

			unsigned tag = rng() % 3;
			n = radix_tree_gang_lookup_tag(&root, results, from, 16, tag);
			auto t = tags.lower_bound(from);
			unsigned i = 0;
			for (; t != tags.end() && i < 16; ++t) {
				if (!(t->second & (1u << tag)))
					continue;
				ASSERT_LT(i, n);
				ASSERT_EQ(results[i], ref[t->first]);
				i++;
			}
			ASSERT_EQ(i, n);
			ASSERT_EQ(radix_tree_tag_get(&root, from, tag),
				  tags.count(from) && (tags[from] & (1u << tag)) ? 1 : 0);
		}

		// Every step at first, then every 5th (the check walks every slot).
		if (step > 300 && step % 5)
			continue;
		xacheck::result res = xacheck::check(&root, rules);
		ASSERT_EQ(res.error, "") << "step " << step;
		ASSERT_EQ(res.entries, ref) << "step " << step;
		for (unsigned tag = 0; tag < 3; tag++) {
			bool any = false;
			for (auto &p : tags)
				any |= (p.second >> tag) & 1;
			ASSERT_EQ(radix_tree_tagged(&root, tag), any ? 1 : 0);
		}
	}

	// Iteration visits every item once, in order.
	struct radix_iter iter;
	void __rcu **slot;
	auto it = ref.begin();
	radix_tree_for_each_slot(slot, &root, &iter, 0) {
		ASSERT_NE(it, ref.end());
		ASSERT_EQ(iter.index, it->first);
		ASSERT_EQ(*slot, it->second);
		++it;
	}
	EXPECT_EQ(it, ref.end());
	empty_tree(&root);
}

TEST_F(RadixTreeTest, ChunksAndTaggedChunks)
{
	RADIX_TREE(root, GFP_KERNEL);
	for (unsigned long i = 0; i < 64; i++)
		radix_tree_insert(&root, i, ptr(i + 1));
	radix_tree_insert(&root, 64, ptr(65));
	for (unsigned long i : { 5ul, 6ul, 9ul, 36ul, 37ul, 40ul })
		radix_tree_tag_set(&root, i, 1);

	// A tagged chunk starting in slot 5 of a leaf covers slots 5 to 36.
	struct radix_iter iter;
	radix_tree_iter_init(&iter, 0);
	void __rcu **slot = radix_tree_next_chunk(&root, &iter, RADIX_TREE_ITER_TAGGED | 1);
	ASSERT_NE(slot, nullptr);
	EXPECT_EQ(iter.index, 5u);
	EXPECT_EQ(iter.next_index, 37u);
	EXPECT_EQ(iter.tags, (1u << 0) | (1u << 1) | (1u << 4) | (1u << 31));
	EXPECT_EQ(*slot, ptr(6));

	std::vector<unsigned long> seen;
	radix_tree_for_each_tagged(slot, &root, &iter, 0, 1)
		seen.push_back(iter.index);
	EXPECT_EQ(seen, (std::vector<unsigned long>{ 5, 6, 9, 36, 37, 40 }));

	// Contiguous iteration stops at the first hole.
	radix_tree_delete(&root, 3);
	seen.clear();
	radix_tree_iter_init(&iter, 0);
	slot = nullptr;
	while (slot || (slot = radix_tree_next_chunk(&root, &iter, RADIX_TREE_ITER_CONTIG))) {
		seen.push_back(iter.index);
		slot = radix_tree_next_slot(slot, &iter, RADIX_TREE_ITER_CONTIG);
	}
	EXPECT_EQ(seen, (std::vector<unsigned long>{ 0, 1, 2 }));

	// Resuming after an item continues just after it.
	seen.clear();
	radix_tree_for_each_slot(slot, &root, &iter, 60) {
		seen.push_back(iter.index);
		slot = radix_tree_iter_resume(slot, &iter);
	}
	EXPECT_EQ(seen, (std::vector<unsigned long>{ 60, 61, 62, 63, 64 }));

	// Tag numbers out of range are refused with a warning.
	host::printk_clear();
	radix_tree_iter_init(&iter, 0);
	EXPECT_EQ(radix_tree_next_chunk(&root, &iter, RADIX_TREE_ITER_TAGGED | 5), nullptr);
	EXPECT_EQ(radix_tree_tag_get(&root, 5, 3), 0);
	EXPECT_EQ(host::warn_count(), 2);
	empty_tree(&root);
}

TEST_F(RadixTreeTest, IterationEndsAfterTheLastIndex)
{
	RADIX_TREE(root, GFP_KERNEL);
	radix_tree_insert(&root, ULONG_MAX, ptr(1));
	radix_tree_insert(&root, ULONG_MAX - 1, ptr(2));

	struct radix_iter iter;
	radix_tree_iter_init(&iter, 100);
	void __rcu **slot = radix_tree_next_chunk(&root, &iter, 0);
	ASSERT_NE(slot, nullptr);
	EXPECT_EQ(iter.index, ULONG_MAX - 1);
	EXPECT_EQ(iter.next_index, 0u);
	EXPECT_EQ(radix_tree_next_chunk(&root, &iter, 0), nullptr);

	void *results[4];
	EXPECT_EQ(radix_tree_gang_lookup(&root, results, 0, 4), 2u);
	EXPECT_EQ(results[1], ptr(1));
	EXPECT_EQ(radix_tree_gang_lookup(&root, results, 0, 0), 0u);
	radix_tree_tag_set(&root, ULONG_MAX, 2);
	void __rcu **slots[4];
	EXPECT_EQ(radix_tree_gang_lookup_tag_slot(&root, slots, 0, 4, 2), 1u);
	EXPECT_EQ(*slots[0], ptr(1));
	empty_tree(&root);
}

TEST_F(RadixTreeTest, TagsClimbAndClearUpward)
{
	RADIX_TREE(root, GFP_KERNEL);
	radix_tree_insert(&root, 0, ptr(1));
	// A tag on the head item is the root's tag.
	radix_tree_tag_set(&root, 0, 0);
	EXPECT_TRUE(radix_tree_tagged(&root, 0));
	EXPECT_EQ(radix_tree_tag_get(&root, 0, 0), 1);
	// Growing carries the root's tags into slot 0 of every new level.
	radix_tree_tag_set(&root, 0, 1);
	radix_tree_tag_set(&root, 0, 2);
	radix_tree_insert(&root, 100000, ptr(2));
	xacheck::rules grown;
	grown.marks_of = [](unsigned long i, void *) { return i == 0 ? 7u : 0u; };
	EXPECT_EQ(xacheck::check(&root, grown).error, "");
	radix_tree_tag_clear(&root, 0, 1);
	radix_tree_tag_clear(&root, 0, 2);
	EXPECT_EQ(radix_tree_tag_get(&root, 0, 0), 1);
	EXPECT_EQ(radix_tree_tag_get(&root, 100000, 0), 0);
	radix_tree_tag_set(&root, 100000, 0);
	EXPECT_EQ(radix_tree_tag_clear(&root, 0, 0), ptr(1));
	EXPECT_TRUE(radix_tree_tagged(&root, 0));
	EXPECT_EQ(radix_tree_tag_clear(&root, 5, 0), nullptr);
	EXPECT_EQ(radix_tree_tag_clear(&root, ULONG_MAX, 0), nullptr);
	EXPECT_EQ(radix_tree_tag_clear(&root, 100000, 0), ptr(2));
	EXPECT_FALSE(radix_tree_tagged(&root, 0));
	xacheck::rules rules;
	rules.marks_of = [](unsigned long, void *) { return 0u; };
	EXPECT_EQ(xacheck::check(&root, rules).error, "");

	// Deleting a tagged item drops its tags all the way up.
	radix_tree_tag_set(&root, 100000, 2);
	EXPECT_EQ(radix_tree_delete(&root, 100000), ptr(2));
	EXPECT_FALSE(radix_tree_tagged(&root, 2));
	EXPECT_EQ(root.head, ptr(1));
	empty_tree(&root);
}

TEST_F(RadixTreeTest, FailedInsertionLeavesTreeUnchanged)
{
	const unsigned long targets[] = { 0x12345678, 1, 0xffffffff, 70 };
	for (unsigned long target : targets) {
		for (int n = 1;; n++) {
			RADIX_TREE(root, GFP_KERNEL);
			radix_tree_insert(&root, 0, ptr(1));
			radix_tree_insert(&root, 5000, ptr(2));
			radix_tree_tag_set(&root, 5000, 1);
			xacheck::rules rules;
			rules.marks_of = [](unsigned long i, void *) { return i == 5000 ? 2u : 0u; };
			auto before = xacheck::check(&root, rules);
			gfp_t flags = root.flags;

			host::fail_nth_alloc(n);
			int err = radix_tree_insert(&root, target, ptr(3));
			host::fail_nth_alloc(0);
			auto after = xacheck::check(&root, rules);
			ASSERT_EQ(after.error, "") << "failing allocation " << n;
			if (err) {
				ASSERT_EQ(err, -ENOMEM);
				EXPECT_EQ(after.entries, before.entries);
				EXPECT_EQ(after.nodes, before.nodes);
				EXPECT_EQ(root.flags, flags);
			} else {
				EXPECT_EQ(radix_tree_lookup(&root, target), ptr(3));
			}
			empty_tree(&root);
			host::rcu_grace_period();
			ASSERT_EQ(live_nodes(), 0);
			if (!err)
				break;
		}
	}
}

TEST_F(RadixTreeTest, PreloadedNodesCarryAnInsertionUnderALock)
{
	RADIX_TREE(root, GFP_ATOMIC);

	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	EXPECT_EQ(radix_tree_preloaded(), RADIX_TREE_PRELOAD_SIZE);
	radix_tree_preload_end();
	// Preloading again tops up nothing.
	long nodes = live_nodes();
	ASSERT_EQ(radix_tree_maybe_preload(GFP_KERNEL), 0);
	EXPECT_EQ(live_nodes(), nodes);

	// The cache refuses the first node: it comes from the pool instead.
	host::fail_nth_alloc(1);
	EXPECT_EQ(radix_tree_insert(&root, 100000, ptr(1)), 0);
	host::fail_nth_alloc(0);
	EXPECT_EQ(radix_tree_preloaded(), RADIX_TREE_PRELOAD_SIZE - 1);
	EXPECT_EQ(radix_tree_lookup(&root, 100000), ptr(1));

	// In interrupt context the pool is not touched.
	host::set_in_interrupt(true);
	host::fail_nth_alloc(1);
	EXPECT_EQ(radix_tree_insert(&root, 0x7000000, ptr(2)), -ENOMEM);
	host::fail_nth_alloc(0);
	host::set_in_interrupt(false);
	EXPECT_EQ(radix_tree_preloaded(), RADIX_TREE_PRELOAD_SIZE - 1);

	// Another processor has a pool of its own, emptied when it dies.
	host::set_this_cpu(2);
	EXPECT_EQ(radix_tree_preloaded(), 0u);
	host::fail_nth_alloc(3);
	EXPECT_EQ(radix_tree_preload(GFP_KERNEL), -ENOMEM);
	EXPECT_EQ(radix_tree_preloaded(), 2u);
	nodes = live_nodes();
	host::cpu_dead(2);
	EXPECT_EQ(radix_tree_preloaded(), 0u);
	EXPECT_EQ(live_nodes(), nodes - 2);
	host::set_this_cpu(0);
	EXPECT_EQ(radix_tree_preloaded(), RADIX_TREE_PRELOAD_SIZE - 1);

	// Preloading with flags that cannot block warns once and still fills.
	host::printk_clear();
	radix_tree_cpu_dead(0);
	EXPECT_EQ(radix_tree_preload(GFP_ATOMIC), 0);
	EXPECT_EQ(radix_tree_preload(GFP_ATOMIC), 0);
	EXPECT_EQ(host::warn_count(), 1);
	EXPECT_EQ(radix_tree_preloaded(), RADIX_TREE_PRELOAD_SIZE);
	// Flags that cannot block: maybe_preload does nothing.
	radix_tree_cpu_dead(0);
	EXPECT_EQ(radix_tree_maybe_preload(GFP_NOWAIT), 0);
	EXPECT_EQ(radix_tree_preloaded(), 0u);
	empty_tree(&root);
}

TEST_F(RadixTreeTest, IteratorDeleteAndReplace)
{
	RADIX_TREE(root, GFP_KERNEL);
	for (unsigned long i = 0; i < 200; i += 2)
		radix_tree_insert(&root, i, ptr(i + 1));

	struct radix_iter iter;
	void __rcu **slot;
	radix_tree_for_each_slot(slot, &root, &iter, 0) {
		if (iter.index % 4 == 0)
			radix_tree_iter_delete(&root, &iter, slot);
		else
			radix_tree_iter_replace(&root, &iter, slot, xa_mk_value(iter.index));
	}
	std::map<unsigned long, void *> want;
	for (unsigned long i = 2; i < 200; i += 4)
		want[i] = xa_mk_value(i);
	auto res = xacheck::check(&root);
	EXPECT_EQ(res.error, "");
	EXPECT_EQ(res.entries, want);

	// Replacing through the iterator with NULL removes the item and its leaf.
	radix_tree_for_each_slot(slot, &root, &iter, 130) {
		if (iter.index >= 192)
			break;
		radix_tree_iter_replace(&root, &iter, slot, nullptr);
	}
	EXPECT_EQ(radix_tree_lookup(&root, 130), nullptr);
	EXPECT_EQ(radix_tree_lookup(&root, 194), xa_mk_value(194));
	EXPECT_EQ(xacheck::check(&root).error, "");

	// A replace outside a node that would change counts warns.
	host::printk_clear();
	void __rcu **s = radix_tree_lookup_slot(&root, 2);
	radix_tree_replace_slot(&root, s, nullptr);
	EXPECT_EQ(host::warn_count(), 1);
	radix_tree_replace_slot(&root, s, xa_mk_value(2));
	EXPECT_EQ(xacheck::check(&root).error, "");
	empty_tree(&root);
}

} // namespace
