// Tests of the associative array: lookups, inserts and deletes against a
// reference map with the tree's shape checked after every change, shortcuts
// and their splits, collapses, garbage collection, allocation failure at
// every step, and retirement of replaced parts only after a grace period.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/assoc_array.h>
#include <kavro/errno.h>
#include "host_layer.h"

namespace {

constexpr int KEY_WORDS = 4;
constexpr int KEY_BITS = KEY_WORDS * 32;

struct key {
	u32 w[KEY_WORDS];
	bool operator<(const key &o) const { return std::lexicographical_compare(w, w + KEY_WORDS, o.w, o.w + KEY_WORDS); }
	bool operator==(const key &o) const { return std::equal(w, w + KEY_WORDS, o.w); }
};

bool key_bit(const key &k, int bit) { return (k.w[bit / 32] >> (bit % 32)) & 1; }

struct object {
	key k;
	int refs;
	int id;
};

int frees;

unsigned long get_key_chunk(const void *index_key, int level)
{
	const key *k = static_cast<const key *>(index_key);
	return level < KEY_BITS ? k->w[level / 32] : 0;
}

unsigned long get_object_key_chunk(const void *obj, int level)
{
	return get_key_chunk(&static_cast<const object *>(obj)->k, level);
}

bool compare_object(const void *obj, const void *index_key)
{
	return static_cast<const object *>(obj)->k == *static_cast<const key *>(index_key);
}

int diff_objects(const void *obj, const void *index_key)
{
	const key &a = static_cast<const object *>(obj)->k;
	const key &b = *static_cast<const key *>(index_key);
	for (int i = 0; i < KEY_WORDS; i++)
		if (a.w[i] != b.w[i])
			return i * 32 + __builtin_ctz(a.w[i] ^ b.w[i]);
	return KEY_BITS;
}

void free_object(void *obj)
{
	auto *o = static_cast<object *>(obj);
	EXPECT_GT(o->refs, 0);
	frees++;
	if (--o->refs == 0)
		delete o;
}

const assoc_array_key_ops ops = {get_key_chunk, get_object_key_chunk, compare_object, diff_objects, free_object};

object *make(const key &k, int id = 0) { return new object{k, 1, id}; }

// Walks the whole tree and checks its shape: parent pointers and slots that
// agree with the way down, leaf counts, shortcut levels and key words, and
// every node and shortcut where the keys below it say it must be. Returns
// the objects found.
struct checker {
	std::vector<const object *> found;
	int shortcuts = 0, nodes = 0;

	// Checks that every object below shares the key bits [from, to) with k.
	void check_prefix(const std::vector<const object *> &objs, const key &k, int to)
	{
		for (auto *o : objs)
			for (int b = 0; b < to; b++)
				ASSERT_EQ(key_bit(o->k, b), key_bit(k, b)) << "bit " << b;
	}

	unsigned long walk(assoc_array_ptr *ptr, assoc_array_ptr *parent, int slot, int level, std::vector<const object *> &out)
	{
		if (assoc_array_ptr_is_shortcut(ptr)) {
			shortcuts++;
			auto *sc = assoc_array_ptr_to_shortcut(ptr);
			EXPECT_EQ(sc->parent_ptr, parent);
			EXPECT_EQ(sc->slot_in_parent, slot);
			int entry = parent ? level + 4 : 4;
			EXPECT_GE(sc->target_level, entry);
			EXPECT_EQ(sc->target_level % 4, 0);
			EXPECT_TRUE(assoc_array_ptr_is_node(sc->target_node));
			if (sc->target_level % 32) {
				EXPECT_EQ(sc->key_words[sc->target_level / 32] >> (sc->target_level % 32), 0u)
					<< "key bits beyond the target level";
			}
			std::vector<const object *> below;
			unsigned long n = walk(sc->target_node, ptr, 0, sc->target_level, below);
			key k = {};
			for (int w = 0; w * 32 < sc->target_level; w++)
				k.w[w] = sc->key_words[w];
			check_prefix(below, k, sc->target_level);
			out.insert(out.end(), below.begin(), below.end());
			return n;
		}
		EXPECT_TRUE(assoc_array_ptr_is_node(ptr));
		nodes++;
		auto *node = assoc_array_ptr_to_node(ptr);
		EXPECT_EQ(node->parent_ptr, parent);
		EXPECT_EQ(node->slot_in_parent, slot);
		unsigned long count = 0;
		std::set<int> meta_slots;
		std::vector<const object *> mine;
		for (int s = 0; s < ASSOC_ARRAY_FAN_OUT; s++) {
			assoc_array_ptr *p = node->slots[s];
			if (!p)
				continue;
			if (assoc_array_ptr_is_leaf(p)) {
				mine.push_back(static_cast<const object *>(assoc_array_ptr_to_leaf(p)));
				count++;
				continue;
			}
			meta_slots.insert(s);
			std::vector<const object *> below;
			count += walk(p, ptr, s, level + 4, below);
			for (auto *o : below)
				EXPECT_EQ((o->k.w[level / 32] >> (level % 32)) & 15, static_cast<u32>(s))
					<< "object below the wrong slot";
			out.insert(out.end(), below.begin(), below.end());
		}
		for (auto *o : mine)
			EXPECT_EQ(meta_slots.count((o->k.w[level / 32] >> (level % 32)) & 15), 0u)
				<< "object hidden behind a child";
		out.insert(out.end(), mine.begin(), mine.end());
		EXPECT_EQ(node->leaf_count, count);
		return count;
	}

	void run(const assoc_array &a)
	{
		found.clear();
		if (!a.root) {
			EXPECT_EQ(a.leaf_count, 0u);
			return;
		}
		unsigned long n = walk(a.root, nullptr, 0, 0, found);
		EXPECT_EQ(a.leaf_count, n);
		EXPECT_EQ(found.size(), n);
	}
};

// A flat picture of the tree (every word of every node and shortcut), to
// show that a failed edit changed nothing.
void snapshot(assoc_array_ptr *ptr, std::vector<unsigned long> &out)
{
	out.push_back(reinterpret_cast<unsigned long>(ptr));
	if (!ptr || assoc_array_ptr_is_leaf(ptr))
		return;
	if (assoc_array_ptr_is_shortcut(ptr)) {
		auto *sc = assoc_array_ptr_to_shortcut(ptr);
		out.insert(out.end(), {reinterpret_cast<unsigned long>(sc->parent_ptr),
				       static_cast<unsigned long>(sc->slot_in_parent),
				       static_cast<unsigned long>(sc->target_level)});
		for (int w = 0; w * 32 < sc->target_level; w++)
			out.push_back(sc->key_words[w]);
		snapshot(sc->target_node, out);
		return;
	}
	auto *node = assoc_array_ptr_to_node(ptr);
	out.insert(out.end(), {reinterpret_cast<unsigned long>(node->parent_ptr), node->slot_in_parent, node->leaf_count});
	for (auto *p : node->slots)
		snapshot(p, out);
}

std::vector<unsigned long> snapshot(const assoc_array &a)
{
	std::vector<unsigned long> out = {a.leaf_count};
	snapshot(a.root, out);
	return out;
}

class AssocArray : public ::testing::Test {
protected:
	assoc_array array = ASSOC_ARRAY_INIT;
	long live0 = 0;

	void SetUp() override
	{
		host::rcu_grace_period();
		host::fail_nth_alloc(0);
		live0 = host::live_allocations();
		frees = 0;
	}
	void TearDown() override
	{
		assoc_array_destroy(&array, &ops);
		host::rcu_grace_period();
		EXPECT_EQ(host::live_allocations(), live0);
	}

	void insert(object *o)
	{
		assoc_array_edit *e = assoc_array_insert(&array, &ops, &o->k, o);
		ASSERT_FALSE(IS_ERR_OR_NULL(e));
		assoc_array_apply_edit(e);
	}
	bool remove(const key &k)
	{
		assoc_array_edit *e = assoc_array_delete(&array, &ops, &k);
		EXPECT_FALSE(IS_ERR(e));
		if (!e)
			return false;
		assoc_array_apply_edit(e);
		return true;
	}
	const object *find(const key &k) { return static_cast<const object *>(assoc_array_find(&array, &ops, &k)); }
	checker check()
	{
		checker c;
		c.run(array);
		return c;
	}
};

// Keys sharing their first 64 bits, differing in the slot at level 64.
key shared64(u32 low) { return key{{0x12345678, 0x9abcdef0, low, 0}}; }

TEST_F(AssocArray, RandomOperationsMatchAReferenceMap)
{
	// Key sets with long shared runs make shortcuts and splits at every
	// depth; deletes make collapses.
	for (unsigned seed = 1; seed <= 6; seed++) {
		std::mt19937 rng(seed);
		std::map<key, object *> ref;
		auto random_key = [&] {
			key k = {};
			switch (rng() % 3) {
			case 0: // dense low bits
				k.w[0] = rng() % 512;
				break;
			case 1: // a shared prefix, differences far down
				k.w[0] = 0xdeadbeef;
				k.w[1] = 0xfeedf00d;
				k.w[2] = (rng() % 64) << 20;
				k.w[3] = rng() % 8;
				break;
			default:
				for (auto &w : k.w)
					w = rng();
			}
			return k;
		};
		for (int step = 0; step < 1500; step++) {
			key k = random_key();
			// A reader that started before the change keeps walking
			// the old shape; everything it reaches must stay allocated
			// until the grace period.
			assoc_array stale = array;
			auto stale_reader = [&] {
				assoc_array_find(&stale, &ops, &k);
				int n = 0;
				assoc_array_iterate(&stale, [](const void *, void *d) -> int { return ++*static_cast<int *>(d) > 100000; }, &n);
			};
			if (rng() % 3) {
				object *o = make(k, step);
				insert(o);
				if (ref.count(k)) {
					EXPECT_EQ(frees, 0) << "the replaced object went before a grace period";
				}
				ref[k] = o;
			} else {
				bool there = ref.erase(k);
				EXPECT_EQ(remove(k), there);
			}
			stale_reader();
			if (step % 300 == 299) {
				// A collection that drops about a third, rebuilding
				// every shape the random keys made.
				auto keep = [](void *obj, void *) {
					auto *o = static_cast<object *>(obj);
					if ((o->k.w[0] ^ o->k.w[2] ^ o->k.w[3]) % 3 == 0)
						return false;
					o->refs++;
					return true;
				};
				ASSERT_EQ(assoc_array_gc(&array, &ops, keep, nullptr), 0);
				std::erase_if(ref, [](auto &kv) { return (kv.first.w[0] ^ kv.first.w[2] ^ kv.first.w[3]) % 3 == 0; });
				checker c = check();
				ASSERT_EQ(c.found.size(), ref.size());
			}
			if (step % 7 == 0)
				host::rcu_grace_period();
			frees = 0;
			if (step % 50 == 0 || ref.size() < 40) {
				checker c = check();
				ASSERT_EQ(c.found.size(), ref.size());
				for (auto [rk, o] : ref)
					ASSERT_EQ(find(rk), o);
			}
			ASSERT_EQ(array.leaf_count, ref.size());
		}
		checker c = check();
		std::set<const object *> objs(c.found.begin(), c.found.end());
		for (auto [rk, o] : ref) {
			EXPECT_EQ(find(rk), o);
			EXPECT_TRUE(objs.count(o));
		}
		key probe = {{1, 2, 3, 4}};
		EXPECT_EQ(find(probe), ref.count(probe) ? ref[probe] : nullptr);
		assoc_array_destroy(&array, &ops);
		EXPECT_EQ(array.root, nullptr);
		host::rcu_grace_period();
		EXPECT_EQ(host::live_allocations(), live0);
	}
}

TEST_F(AssocArray, SeventeenKeysSharingSixtyFourBitsMakeARootShortcut)
{
	std::vector<object *> objs;
	for (u32 i = 0; i < 16; i++) {
		objs.push_back(make(shared64(i << 4)));
		insert(objs.back());
	}
	ASSERT_TRUE(assoc_array_ptr_is_node(array.root));
	objs.push_back(make(shared64(16 << 4)));
	insert(objs.back());

	ASSERT_TRUE(assoc_array_ptr_is_shortcut(array.root));
	auto *sc = assoc_array_ptr_to_shortcut(array.root);
	EXPECT_GE(sc->target_level, 64);
	EXPECT_EQ(sc->key_words[0], 0x12345678u);
	EXPECT_EQ(sc->key_words[1], 0x9abcdef0u);
	checker c = check();
	EXPECT_EQ(c.shortcuts, 1);
	EXPECT_EQ(c.nodes, 2); // the split pair below the shortcut
	for (auto *o : objs)
		EXPECT_EQ(find(o->k), o);
	EXPECT_EQ(array.leaf_count, 17u);
}

// A key that leaves a shortcut part-way splits it; the first differing bit
// decides whether a leading and a trailing shortcut remain.
TEST_F(AssocArray, KeysLeavingAShortcutSplitIt)
{
	const int diff_bits[] = {0, 3, 4, 5, 8, 31, 32, 40, 60, 64, 67};
	for (int bit : diff_bits) {
		std::vector<object *> objs;
		for (u32 i = 0; i < 17; i++) {
			objs.push_back(make(key{{0x12345678, 0x9abcdef0, i << 8, 0}}));
			insert(objs.back());
		}
		ASSERT_TRUE(assoc_array_ptr_is_shortcut(array.root));
		key k = objs[0]->k;
		k.w[bit / 32] ^= 1u << (bit % 32);
		object *odd = make(k);
		insert(odd);
		objs.push_back(odd);
		checker c = check();
		EXPECT_EQ(c.found.size(), objs.size()) << "bit " << bit;
		for (auto *o : objs)
			EXPECT_EQ(find(o->k), o) << "bit " << bit;
		// And back: each can be deleted again.
		for (auto *o : objs) {
			EXPECT_TRUE(remove(o->k));
			check();
		}
		EXPECT_EQ(array.root, nullptr);
		host::rcu_grace_period();
	}
}

TEST_F(AssocArray, EqualKeyReplacesAndFreesTheOldObjectAfterAGracePeriod)
{
	key k = {{7, 0, 0, 0}};
	object *a = make(k, 1), *b = make(k, 2);
	insert(a);
	host::rcu_grace_period();
	insert(b);
	EXPECT_EQ(find(k), b);
	EXPECT_EQ(a->id, 1); // still readable: a reader may hold it
	EXPECT_EQ(frees, 0);
	host::rcu_grace_period();
	EXPECT_EQ(frees, 1);
	EXPECT_EQ(array.leaf_count, 1u);

	// Storing the same object again keeps it.
	insert(b);
	host::rcu_grace_period();
	EXPECT_EQ(find(k), b);
	EXPECT_EQ(b->id, 2);
}

TEST_F(AssocArray, DeletingTheLastOrAMissingObject)
{
	key k = {{1, 0, 0, 0}};
	EXPECT_EQ(assoc_array_delete(&array, &ops, &k), nullptr);
	insert(make(k));
	long live = host::live_allocations();
	key other = {{2, 0, 0, 0}};
	EXPECT_EQ(assoc_array_delete(&array, &ops, &other), nullptr);
	EXPECT_EQ(host::live_allocations(), live);
	EXPECT_TRUE(remove(k));
	EXPECT_EQ(array.root, nullptr);
	EXPECT_EQ(array.leaf_count, 0u);
	EXPECT_EQ(frees, 0);
	host::rcu_grace_period();
	EXPECT_EQ(frees, 1);
	EXPECT_EQ(assoc_array_clear(&array, &ops), nullptr);
}

TEST_F(AssocArray, DeletionsCollapseSmallSubtreesIntoOneNode)
{
	std::vector<object *> objs;
	for (u32 i = 0; i < 40; i++) {
		objs.push_back(make(key{{i, 0, 0, 0}}));
		insert(objs.back());
	}
	EXPECT_GT(check().nodes, 1);
	while (objs.size() > 17) {
		EXPECT_TRUE(remove(objs.back()->k));
		objs.pop_back();
		check();
	}
	EXPECT_TRUE(remove(objs.back()->k));
	objs.pop_back();
	checker c = check();
	EXPECT_EQ(c.nodes, 1);
	EXPECT_EQ(c.shortcuts, 0);
	for (auto *o : objs)
		EXPECT_EQ(find(o->k), o);
}

TEST_F(AssocArray, ClearDestroyAndIterate)
{
	std::vector<object *> objs;
	for (u32 i = 0; i < 50; i++) {
		objs.push_back(make(key{{i * 0x01010101u, i, 0, 0}}, i));
		insert(objs.back());
	}
	struct visit {
		std::set<int> seen;
		int stop_at;
	} v = {{}, -1};
	auto it = [](const void *o, void *d) {
		auto *vv = static_cast<visit *>(d);
		int id = static_cast<const object *>(o)->id;
		vv->seen.insert(id);
		return id == vv->stop_at ? 1000 + id : 0;
	};
	EXPECT_EQ(assoc_array_iterate(&array, it, &v), 0);
	EXPECT_EQ(v.seen.size(), 50u);
	v = {{}, 23};
	EXPECT_EQ(assoc_array_iterate(&array, it, &v), 1023);
	EXPECT_LT(v.seen.size(), 50u);

	assoc_array_edit *e = assoc_array_clear(&array, &ops);
	ASSERT_FALSE(IS_ERR_OR_NULL(e));
	assoc_array_apply_edit(e);
	EXPECT_EQ(array.root, nullptr);
	EXPECT_EQ(array.leaf_count, 0u);
	EXPECT_EQ(frees, 0);
	EXPECT_EQ(objs[10]->id, 10); // readers may still see the old tree
	host::rcu_grace_period();
	EXPECT_EQ(frees, 50);
}

// A reader that entered a node before a split still reads it safely until
// the grace period, when the replaced node is freed.
TEST_F(AssocArray, ReplacedNodesLiveUntilTheGracePeriod)
{
	for (u32 i = 0; i < 16; i++)
		insert(make(key{{i, 0, 0, 0}}));
	host::rcu_grace_period();
	assoc_array_ptr *old_root = array.root;
	auto *old = assoc_array_ptr_to_node(old_root);
	long before = host::live_allocations();
	insert(make(key{{16, 0, 0, 0}}));
	EXPECT_NE(array.root, old_root);
	int seen = 0;
	for (auto *p : old->slots) // the reader's view, still intact
		seen += p && assoc_array_ptr_is_leaf(p);
	EXPECT_EQ(seen, 16);
	long after = host::live_allocations();
	host::rcu_grace_period();
	// the edit and the old node go; the two new nodes stay
	EXPECT_EQ(host::live_allocations(), after - 2);
	EXPECT_EQ(after - 2, before + 1);
}

TEST_F(AssocArray, PreparedInsertTakesItsObjectLater)
{
	key k = {{5, 0, 0, 0}};
	assoc_array_edit *e = assoc_array_insert(&array, &ops, &k, nullptr);
	ASSERT_FALSE(IS_ERR_OR_NULL(e));
	object *o = make(k);
	assoc_array_insert_set_object(e, o);
	assoc_array_apply_edit(e);
	EXPECT_EQ(find(k), o);

	// Cancelling an edit leaves the array and the object alone.
	key k2 = {{6, 0, 0, 0}};
	object *o2 = make(k2);
	e = assoc_array_insert(&array, &ops, &k2, o2);
	ASSERT_FALSE(IS_ERR_OR_NULL(e));
	assoc_array_cancel_edit(e);
	EXPECT_EQ(find(k2), nullptr);
	EXPECT_EQ(array.leaf_count, 1u);
	free_object(o2);
}

// Every allocation an edit needs can fail; the array must then be exactly
// as before and nothing may leak.
TEST_F(AssocArray, AllocationFailureAtEveryStepLeavesTheArrayUnchanged)
{
	struct shape {
		const char *name;
		std::vector<key> before;
		key insert_key;
	};
	std::vector<shape> shapes;
	shapes.push_back({"empty", {}, {{1, 0, 0, 0}}});
	{
		shape s = {"split", {}, {{16, 0, 0, 0}}};
		for (u32 i = 0; i < 16; i++)
			s.before.push_back({{i, 0, 0, 0}});
		shapes.push_back(s);
	}
	{
		shape s = {"shortcut", {}, shared64(16 << 4)};
		for (u32 i = 0; i < 16; i++)
			s.before.push_back(shared64(i << 4));
		shapes.push_back(s);
	}
	{
		shape s = {"mid-shortcut", {}, {{0x12345678, 0x9abcdef1, 0, 0}}};
		for (u32 i = 0; i < 17; i++)
			s.before.push_back(shared64(i << 4));
		shapes.push_back(s);
	}
	for (auto &s : shapes) {
		std::vector<object *> objs;
		for (auto &k : s.before) {
			objs.push_back(make(k));
			insert(objs.back());
		}
		host::rcu_grace_period();
		auto pic = snapshot(array);
		long live = host::live_allocations();
		object *o = make(s.insert_key);
		int failures = 0;
		for (int n = 1;; n++) {
			host::fail_nth_alloc(n);
			assoc_array_edit *e = assoc_array_insert(&array, &ops, &o->k, o);
			host::fail_nth_alloc(0);
			if (!IS_ERR(e)) {
				assoc_array_apply_edit(e);
				break;
			}
			failures++;
			EXPECT_EQ(PTR_ERR(e), -ENOMEM);
			EXPECT_EQ(snapshot(array), pic) << s.name << " failing allocation " << n;
			EXPECT_EQ(host::live_allocations(), live) << s.name;
		}
		EXPECT_GE(failures, 1) << s.name;
		EXPECT_EQ(find(o->k), o) << s.name;
		check();

		// Deleting with failures: the collapse case needs a node.
		host::rcu_grace_period();
		pic = snapshot(array);
		live = host::live_allocations();
		for (int n = 1;; n++) {
			host::fail_nth_alloc(n);
			assoc_array_edit *e = assoc_array_delete(&array, &ops, &o->k);
			host::fail_nth_alloc(0);
			if (!IS_ERR(e)) {
				ASSERT_NE(e, nullptr);
				assoc_array_apply_edit(e);
				break;
			}
			EXPECT_EQ(snapshot(array), pic) << s.name << " failing allocation " << n;
			EXPECT_EQ(host::live_allocations(), live) << s.name;
		}
		EXPECT_EQ(find(s.insert_key), nullptr);
		check();

		if (array.root) {
			pic = snapshot(array);
			host::fail_nth_alloc(1);
			assoc_array_edit *e = assoc_array_clear(&array, &ops);
			host::fail_nth_alloc(0);
			EXPECT_EQ(PTR_ERR(e), -ENOMEM);
			EXPECT_EQ(snapshot(array), pic) << s.name;
		}
		assoc_array_destroy(&array, &ops);
		host::rcu_grace_period();
	}
}

struct gc_filter {
	u32 modulus; // keep objects whose first key word is a multiple; 0 keeps nothing
};

bool gc_keep(void *obj, void *data)
{
	auto *o = static_cast<object *>(obj);
	u32 m = static_cast<gc_filter *>(data)->modulus;
	if (!m || o->k.w[0] % m)
		return false;
	o->refs++; // the new tree's reference
	return true;
}

TEST_F(AssocArray, GarbageCollectionKeepsWhatThePredicateKeeps)
{
	const u32 moduli[] = {1, 3, 7, 13, 0};
	for (u32 m : moduli) {
		std::vector<object *> objs;
		// Dense keys and a block behind a long shared prefix.
		for (u32 i = 0; i < 120; i++) {
			key k = i < 60 ? key{{i, 0, 0, 0}} : key{{(i - 60) * 3, 0xabcd, 0x1234, 1}};
			objs.push_back(make(k));
			insert(objs.back());
		}
		int before_nodes = check().nodes;
		std::vector<key> kept;
		for (auto *o : objs)
			if (m && o->k.w[0] % m == 0)
				kept.push_back(o->k);
		gc_filter f = {m};
		ASSERT_EQ(assoc_array_gc(&array, &ops, gc_keep, &f), 0);
		host::rcu_grace_period();
		checker c = check();
		EXPECT_EQ(array.leaf_count, kept.size()) << "modulus " << m;
		EXPECT_EQ(c.found.size(), kept.size());
		for (auto &k : kept)
			EXPECT_NE(find(k), nullptr);
		if (m == 0) {
			ASSERT_TRUE(array.root && assoc_array_ptr_is_node(array.root));
			EXPECT_EQ(assoc_array_ptr_to_node(array.root)->leaf_count, 0u);
		}
		if (kept.size() <= 16) {
			// Few enough objects for one node: every child is folded in.
			EXPECT_EQ(c.nodes, 1) << "modulus " << m;
			EXPECT_EQ(c.shortcuts, 0) << "modulus " << m;
		} else {
			EXPECT_LE(c.nodes, before_nodes);
		}
		// The rebuilt tree still takes inserts and deletes.
		insert(make(key{{1000001, 0, 0, 0}}));
		EXPECT_TRUE(remove(key{{1000001, 0, 0, 0}}));
		check();
		assoc_array_destroy(&array, &ops);
		host::rcu_grace_period();
		EXPECT_EQ(host::live_allocations(), live0);
	}
	EXPECT_EQ(assoc_array_gc(&array, &ops, gc_keep, nullptr), 0);
}

TEST_F(AssocArray, GarbageCollectionFailureLeavesTheArrayUnchanged)
{
	std::vector<object *> objs;
	for (u32 i = 0; i < 70; i++) {
		objs.push_back(make(i < 35 ? key{{i, 0, 0, 0}} : key{{i, 0x77, 0x88, 0}}));
		insert(objs.back());
	}
	host::rcu_grace_period();
	auto pic = snapshot(array);
	long live = host::live_allocations();
	gc_filter f = {2};
	int n;
	for (n = 1;; n++) {
		host::fail_nth_alloc(n);
		int ret = assoc_array_gc(&array, &ops, gc_keep, &f);
		host::fail_nth_alloc(0);
		if (ret == 0)
			break;
		EXPECT_EQ(ret, -ENOMEM);
		EXPECT_EQ(snapshot(array), pic) << "failing allocation " << n;
		EXPECT_EQ(host::live_allocations(), live);
		for (auto *o : objs)
			ASSERT_EQ(o->refs, 1) << "a reference taken for the new tree was kept";
	}
	EXPECT_GT(n, 3);
	host::rcu_grace_period();
	EXPECT_EQ(array.leaf_count, 35u);
	check();
}

TEST_F(AssocArray, MisusedObjectsAndBrokenTreesAreFatal)
{
	key k = {{1, 0, 0, 0}};
	auto *odd = reinterpret_cast<void *>(0x1001);
	EXPECT_DEATH(assoc_array_insert(&array, &ops, &k, odd), "kernel BUG at");

	for (u32 i = 0; i < 20; i++)
		insert(make(key{{i, 0, 0, 0}}));
	EXPECT_DEATH(
		{
			// A child whose parent pointer disagrees with the way down.
			for (auto *p : assoc_array_ptr_to_node(array.root)->slots)
				if (p && assoc_array_ptr_is_node(p))
					assoc_array_ptr_to_node(p)->slot_in_parent ^= 1;
			assoc_array_destroy(&array, &ops);
		},
		"kernel BUG at");
}

} // namespace
