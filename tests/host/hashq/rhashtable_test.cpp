// Resizable hash tables: parameters, hashing, inserts, lookups and removals
// against a reference through deferred growth and shrink, readers between
// the steps of a rehash, list mode, walkers and allocation failures.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/jhash.h>
#include <kavro/rhashtable.h>
#include <kavro/string.h>
#include "hashq_services.h"
#include "host_layer.h"

namespace {

struct Obj {
	u32 key;
	u32 value;
	struct rhash_link link;
};

struct ListObj {
	u32 key;
	int id;
	struct rhash_list_link link;
};

rhash_params obj_params(u16 hint = 0, bool shrink = false)
{
	rhash_params p = {};
	p.element_hint = hint;
	p.key_size = sizeof(u32);
	p.key_position = offsetof(Obj, key);
	p.link_position = offsetof(Obj, link);
	p.shrink_enabled = shrink;
	return p;
}

void free_obj(void *ptr, void *arg)
{
	delete static_cast<Obj *>(ptr);
	++*static_cast<int *>(arg);
}

// A table of heap objects; everything is checked for leaks on the way out.
class Table : public ::testing::Test {
protected:
	struct rhashtable ht;
	long live_before = 0;
	int freed = 0;

	void SetUp() override
	{
		host::run_pending_work();
		host::rcu_grace_period();
		live_before = host::live_allocations();
	}
	void TearDown() override
	{
		if (ht.table)
			rhashtable_free_and_destroy(&ht, free_obj, &freed);
		host::rcu_grace_period();
		EXPECT_EQ(host::pending_work(), 0);
		EXPECT_EQ(host::live_allocations(), live_before);
	}

	Obj *add(u32 key, int expect = 0)
	{
		Obj *o = new Obj{key, key * 3, {}};
		int ret = rhashtable_lookup_insert_fast(&ht, &o->link);
		EXPECT_EQ(ret, expect) << key;
		if (ret) {
			delete o;
			return nullptr;
		}
		return o;
	}
	Obj *find(u32 key) { return static_cast<Obj *>(rhashtable_lookup_fast(&ht, &key)); }
	unsigned int size() { return ht.table->size; }
	unsigned int count() { return atomic_read(&ht.element_count); }
};

TEST(RhashtableParams, InitialSizesAndLimits)
{
	struct Case {
		u16 hint, floor;
		u32 limit;
		unsigned int size, floor_out, limit_out, elements;
	} cases[] = {
		{100, 0, 0, 256, 4, 0, 1u << 31},	// 133 rounds up to 256
		{0, 0, 0, 64, 4, 0, 1u << 31},
		{0, 3, 0, 64, 4, 0, 1u << 31},
		{0, 100, 0, 128, 128, 0, 1u << 31},
		{2, 0, 0, 4, 4, 0, 1u << 31},
		{0, 0, 1000, 64, 4, 512, 1024},
	};
	for (const Case &c : cases) {
		struct rhashtable ht;
		rhash_params p = obj_params(c.hint);
		p.bucket_floor = c.floor;
		p.bucket_limit = c.limit;
		ASSERT_EQ(rhashtable_init(&ht, &p), 0);
		EXPECT_EQ(ht.table->size, c.size) << c.hint << " " << c.floor;
		EXPECT_EQ(ht.p.bucket_floor, c.floor_out);
		EXPECT_EQ(ht.p.bucket_limit, c.limit_out);
		EXPECT_EQ(ht.element_limit, c.elements);
		EXPECT_EQ(ht.table->nest_bits, 0u);
		rhashtable_destroy(&ht);
	}
}

u32 my_hash(const void *data, u32 len, u32 seed) { return jhash(data, len, seed); }

TEST(RhashtableParams, RejectsInconsistentParametersAndPicksTheHash)
{
	struct rhashtable ht;
	rhash_params p = {};
	EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL) << "no key and no object hash";
	p.object_hash = my_hash;
	EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL) << "object hash without compare";

	rhash_params words = obj_params();
	words.key_size = 8;
	ASSERT_EQ(rhashtable_init(&ht, &words), 0);
	EXPECT_EQ(ht.p.key_hash, rhashtable_jhash2);
	EXPECT_EQ(ht.hash_key_length, 2u);
	rhashtable_destroy(&ht);

	rhash_params bytes = obj_params();
	bytes.key_size = 6;
	ASSERT_EQ(rhashtable_init(&ht, &bytes), 0);
	EXPECT_EQ(ht.p.key_hash, jhash);
	EXPECT_EQ(ht.hash_key_length, 6u);
	rhashtable_destroy(&ht);

	rhash_params own = obj_params();
	own.key_hash = my_hash;
	ASSERT_EQ(rhashtable_init(&ht, &own), 0);
	EXPECT_EQ(ht.hash_key_length, 4u) << "a caller's hash gets the length in bytes";
	rhashtable_destroy(&ht);
}

TEST(Jhash, KnownValuesAndWordForm)
{
	EXPECT_EQ(jhash("", 0, 0), 0xdeadbeefu);
	const char *text = "Four score and seven years ago";
	EXPECT_EQ(jhash(text, 30, 0), 0x17770551u);
	EXPECT_EQ(jhash(text, 30, 1), 0xcd628161u);
	EXPECT_EQ(rhashtable_jhash2(text, 0, 7), 0xdeadbeefu + 7);
	// On this little-endian machine whole words hash as their bytes do.
	u32 words[7];
	memcpy(words, text, sizeof(words));
	for (u32 n = 1; n <= 7; n++)
		EXPECT_EQ(rhashtable_jhash2(words, n, 99), jhash(words, 4 * n, 99)) << n;
}

TEST_F(Table, GrowsAtThreeQuartersInTheWorker)
{
	rhash_params p = obj_params();
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	ASSERT_EQ(size(), 64u);
	for (u32 k = 0; k < 48; k++)
		add(k);
	EXPECT_EQ(host::pending_work(), 0) << "48 of 64 is not over 75 %";
	add(48);
	EXPECT_EQ(host::pending_work(), 1);
	EXPECT_EQ(host::last_work_cpu(), WORK_CPU_UNBOUND);
	EXPECT_EQ(size(), 64u) << "the insert itself does not resize";
	struct bucket_table *old = ht.table;
	EXPECT_EQ(host::run_pending_work(), 1);
	EXPECT_EQ(size(), 128u);
	EXPECT_NE(ht.table, old);
	EXPECT_EQ(host::rcu_pending(), 1) << "the old table waits for a grace period";
	for (u32 k = 0; k < 49; k++)
		ASSERT_NE(find(k), nullptr) << k;
	EXPECT_EQ(count(), 49u);
}

TEST_F(Table, ShrinksToThreeHalvesOfTheCount)
{
	struct Case {
		u16 floor;
		u32 keep;
		unsigned int size;
	} cases[] = {
		{0, 10, 16},	// 15 rounds up to 16
		{0, 0, 4},	// empty: the floor
		{32, 10, 32},	// not below the floor
		{0, 60, 128},	// 60 is under 30 % of 256; 90 rounds up to 128
		{0, 22, 64},	// 33 rounds up to 64
	};
	for (const Case &c : cases) {
		rhash_params p = obj_params(192, true); // 256 buckets
		p.bucket_floor = c.floor;
		ASSERT_EQ(rhashtable_init(&ht, &p), 0);
		ASSERT_EQ(size(), 256u);
		std::vector<Obj *> objs;
		for (u32 k = 0; k < 100; k++)
			objs.push_back(add(k));
		for (u32 k = c.keep; k < 100; k++) {
			ASSERT_EQ(rhashtable_remove_fast(&ht, &objs[k]->link), 0);
		}
		host::rcu_grace_period();
		for (u32 k = c.keep; k < 100; k++)
			delete objs[k];
		host::run_pending_work();
		EXPECT_EQ(size(), c.size) << c.keep;
		for (u32 k = 0; k < c.keep; k++)
			ASSERT_EQ(find(k), objs[k]);
		freed = 0;
		rhashtable_free_and_destroy(&ht, free_obj, &freed);
		EXPECT_EQ(freed, static_cast<int>(c.keep));
		host::rcu_grace_period();
	}
}

// Random inserts and removals checked against a reference, with the
// deferred work run at random moments, through growth and shrink.
TEST_F(Table, MatchesReferenceThroughGrowthAndShrink)
{
	rhash_params p = obj_params(0, true);
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	std::map<u32, Obj *> ref;
	std::mt19937 rng(7);
	unsigned int largest = 0;

	auto check_all = [&] {
		for (auto &[k, o] : ref)
			ASSERT_EQ(find(k), o) << k;
		ASSERT_EQ(count(), ref.size());
	};
	for (int round = 0; round < 3; round++) {
		for (int i = 0; i < 1500; i++) {
			u32 k = rng() % 4000;
			if (ref.count(k)) {
				EXPECT_EQ(add(k, -EEXIST), nullptr);
				continue;
			}
			ref[k] = add(k);
			if (rng() % 50 == 0)
				host::run_pending_work();
		}
		host::run_pending_work();
		host::rcu_grace_period();
		check_all();
		largest = std::max(largest, size());
		EXPECT_LE(count(), size()) << "never left over 100 % full";

		// Remove all but a few; shrinking follows.
		for (auto it = ref.begin(); it != ref.end();) {
			if (rng() % 20 == 0) {
				++it;
				continue;
			}
			EXPECT_EQ(rhashtable_remove_fast(&ht, &it->second->link), 0);
			EXPECT_EQ(rhashtable_remove_fast(&ht, &it->second->link), -ENOENT);
			host::rcu_grace_period();
			delete it->second;
			EXPECT_EQ(find(it->first), nullptr);
			it = ref.erase(it);
			if (rng() % 50 == 0)
				host::run_pending_work();
		}
		host::run_pending_work();
		host::rcu_grace_period();
		check_all();
		EXPECT_LT(size(), largest) << "shrunk after the removals";
	}
	rhashtable_free_and_destroy(&ht, free_obj, &freed);
	EXPECT_EQ(freed, static_cast<int>(ref.size())) << "every object freed once";
}

// Walks every table of ht (the current one and any it is being moved to)
// and checks each bucket: unlocked, every object in the bucket its hash
// names, the chain closed by that bucket's own end marker, and no key twice.
// The objects found must be exactly those of ref. seen_at (indexed by key)
// and stamp let it run after every step without allocating.
void check_table(struct rhashtable *ht, const std::map<u32, Obj *> &ref, std::vector<unsigned> &seen_at,
		 unsigned stamp)
{
	size_t found = 0;
	int tables = 0;
	for (struct bucket_table *tbl = ht->table; tbl; tbl = tbl->next_table) {
		ASSERT_LT(++tables, 16) << "tables chained in a loop";
		ASSERT_GE(tbl->size, RHT_MIN_SIZE);
		ASSERT_EQ(tbl->size & (tbl->size - 1), 0u) << "size not a power of two";
		for (unsigned int b = 0; b < tbl->size; b++) {
			unsigned long *bkt = rht_bucket(tbl, b);
			if (*bkt & 1)
				FAIL() << "bucket " << b << " left locked";
			struct rhash_link *he = rht_ptr_rcu(bkt);
			size_t length = 0;
			for (; !rht_is_a_nulls(he); he = he->next) {
				if (++length > ref.size())
					FAIL() << "chain of bucket " << b << " longer than the table's contents";
				Obj *o = static_cast<Obj *>(rht_obj(ht, he));
				if (rht_head_hashfn(ht, tbl, he) != b)
					FAIL() << "key " << o->key << " in bucket " << b << " of a " << tbl->size
					       << "-bucket table, hashes elsewhere";
				if (o->key >= seen_at.size() || seen_at[o->key] == stamp)
					FAIL() << "key " << o->key << " unknown or found twice";
				seen_at[o->key] = stamp;
				auto it = ref.find(o->key);
				if (it == ref.end() || it->second != o)
					FAIL() << "key " << o->key << " should not be in the table";
				found++;
			}
			if (he != rht_nulls_marker(bkt))
				FAIL() << "chain of bucket " << b << " ends in another bucket's marker";
		}
	}
	ASSERT_EQ(found, ref.size()) << "objects missing from the table";
	ASSERT_EQ(atomic_read(&ht->element_count), static_cast<int>(ref.size()));
}

// A long run of inserts, duplicate inserts, removals and lookups over a
// bounded key range, in phases that favour growth and then shrinking. The
// deferred resize runs at random moments, sometimes with its table
// allocation failing, and the whole table is checked after every step.
TEST_F(Table, LongRandomRunMatchesReference)
{
	constexpr int STEPS = 100000;
	constexpr u32 KEYS = 200;
	rhash_params p = obj_params(0, true);
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	std::map<u32, Obj *> ref;
	std::vector<Obj *> retired;
	std::vector<unsigned> seen_at(KEYS, 0);
	std::mt19937 rng(97531);
	unsigned int smallest = size(), largest = size();
	int resizes_run = 0, failed_resizes = 0;

	for (int step = 0; step < STEPS; step++) {
		bool growing = (step / 5000) % 2 == 0;
		unsigned op = rng() % 100;
		u32 k = rng() % KEYS;
		if (op < (growing ? 55u : 30u)) {
			Obj *o = new Obj{k, k * 3, {}};
			int ret = rhashtable_lookup_insert_fast(&ht, &o->link);
			if (ref.count(k)) {
				ASSERT_EQ(ret, -EEXIST) << "step " << step;
				delete o;
			} else {
				ASSERT_EQ(ret, 0) << "step " << step;
				ref[k] = o;
			}
		} else if (op < 80) {
			auto it = ref.lower_bound(k);
			if (it == ref.end()) {
				ASSERT_EQ(find(k), nullptr) << "step " << step;
			} else {
				Obj *o = it->second;
				ASSERT_EQ(rhashtable_remove_fast(&ht, &o->link), 0) << "step " << step;
				ASSERT_EQ(rhashtable_remove_fast(&ht, &o->link), -ENOENT) << "step " << step;
				ASSERT_EQ(find(o->key), nullptr) << "step " << step;
				retired.push_back(o);
				ref.erase(it);
			}
		} else if (op < 97) {
			auto it = ref.find(k);
			ASSERT_EQ(find(k), it == ref.end() ? nullptr : it->second) << "step " << step;
		} else {
			// The deferred work, now and then without memory for a new table.
			bool fail = rng() % 4 == 0;
			if (fail)
				host::fail_nth_alloc(1);
			long ran = host::run_pending_work(fail ? 1 : 0);
			host::fail_nth_alloc(0);
			resizes_run += ran;
			if (fail && ran && host::pending_work())
				failed_resizes++;
			if (!fail) {
				ASSERT_EQ(host::pending_work(), 0) << "step " << step;
				ASSERT_EQ(ht.table->next_table, nullptr) << "a rehash left unfinished, step " << step;
			}
			host::rcu_grace_period();
			for (Obj *o : retired)
				delete o;
			retired.clear();
		}
		ASSERT_NO_FATAL_FAILURE(check_table(&ht, ref, seen_at, step + 1)) << "after step " << step;
		smallest = std::min(smallest, size());
		largest = std::max(largest, size());
	}
	EXPECT_GT(resizes_run, 20);
	EXPECT_GT(failed_resizes, 0) << "no injected failure hit a resize";
	EXPECT_GE(largest, 128u) << "never grew";
	EXPECT_LE(smallest, 16u) << "never shrank";

	host::run_pending_work();
	host::rcu_grace_period();
	for (Obj *o : retired)
		delete o;
	ASSERT_NO_FATAL_FAILURE(check_table(&ht, ref, seen_at, STEPS + 1));
	rhashtable_free_and_destroy(&ht, free_obj, &freed);
	EXPECT_EQ(freed, static_cast<int>(ref.size())) << "every object freed once";
}

// Lookups, inserts and removals at every yield point of the resize worker,
// i.e. with some buckets moved to the new table and others not.
struct MidRehash {
	Table *t;
	struct rhashtable *ht;
	std::map<u32, Obj *> *ref;
	u32 next_key;
	int calls;
	std::vector<Obj *> removed;
};

void check_mid_rehash(void *arg)
{
	auto *m = static_cast<MidRehash *>(arg);
	m->calls++;
	ASSERT_NE(m->ht->table->next_table, nullptr) << "a rehash is under way";
	for (auto &[k, o] : *m->ref) {
		u32 key = k;
		ASSERT_EQ(rhashtable_lookup_fast(m->ht, &key), o) << k << " at step " << m->calls;
	}
	// A writer in the middle: one new key, one removal.
	Obj *o = new Obj{m->next_key, 0, {}};
	ASSERT_EQ(rhashtable_lookup_insert_fast(m->ht, &o->link), 0);
	(*m->ref)[m->next_key++] = o;
	auto victim = m->ref->begin();
	ASSERT_EQ(rhashtable_remove_fast(m->ht, &victim->second->link), 0);
	m->removed.push_back(victim->second);
	m->ref->erase(victim);
}

TEST_F(Table, ReadersAndWritersBetweenRehashSteps)
{
	rhash_params p = obj_params();
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	std::map<u32, Obj *> ref;
	for (u32 k = 0; k < 49; k++)
		ref[k] = add(k);
	ASSERT_EQ(host::pending_work(), 1);

	MidRehash m = {this, &ht, &ref, 1000, 0, {}};
	host::set_cond_resched_hook(check_mid_rehash, &m);
	host::run_pending_work(1);
	host::set_cond_resched_hook(nullptr, nullptr);
	EXPECT_EQ(m.calls, 64) << "one yield per old bucket";
	EXPECT_EQ(size(), 128u);
	EXPECT_EQ(ht.table->next_table, nullptr);
	host::rcu_grace_period();
	for (Obj *o : m.removed)
		delete o;
	for (auto &[k, o] : ref)
		ASSERT_EQ(find(k), o) << k;
	EXPECT_EQ(count(), ref.size());
	host::run_pending_work();
}

TEST_F(Table, DuplicateKeysAndInsertVariants)
{
	rhash_params p = obj_params();
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	Obj *a = add(5);
	Obj b = {5, 1, {}};
	EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &b.link), -EEXIST);
	EXPECT_EQ(rhashtable_lookup_get_insert_fast(&ht, &b.link), a);
	EXPECT_EQ(count(), 1u);
	EXPECT_EQ(find(5), a);
	// The plain insert does not look for the key.
	EXPECT_EQ(rhashtable_insert_fast(&ht, &b.link), 0);
	EXPECT_EQ(count(), 2u);
	EXPECT_EQ(find(5), &b) << "the newest is at the head of the chain";
	EXPECT_EQ(rhashtable_remove_fast(&ht, &b.link), 0);
	EXPECT_EQ(find(5), a);
	Obj stranger = {9, 0, {}};
	EXPECT_EQ(rhashtable_remove_fast(&ht, &stranger.link), -ENOENT);
	EXPECT_EQ(count(), 1u);
}

// Objects keyed by a string they point to: an object hash and compare.
struct Named {
	const char *name;
	struct rhash_link link;
};

u32 name_hash(const void *data, u32 len, u32 seed)
{
	const char *s = static_cast<const char *>(data);
	return jhash(s, strlen(s), seed);
}
u32 named_obj_hash(const void *obj, u32 len, u32 seed)
{
	return name_hash(static_cast<const Named *>(obj)->name, 0, seed);
}
int named_compare(struct rhashtable_compare_arg *arg, const void *obj)
{
	return strcmp(static_cast<const Named *>(obj)->name, static_cast<const char *>(arg->key));
}

TEST_F(Table, ObjectHashAndCompare)
{
	rhash_params p = {};
	p.link_position = offsetof(Named, link);
	p.key_hash = name_hash;
	p.object_hash = named_obj_hash;
	p.object_compare = named_compare;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);

	static const char *const names[] = {"alpha", "beta", "gamma", "delta", "epsilon"};
	std::vector<Named> objs;
	for (const char *n : names)
		objs.push_back({n, {}});
	for (Named &o : objs)
		ASSERT_EQ(rhashtable_lookup_insert_key(&ht, o.name, &o.link), 0);
	char key[16];
	strcpy(key, "gamma"); // a different pointer with the same text
	EXPECT_EQ(rhashtable_lookup_fast(&ht, key), &objs[2]);
	Named dup = {"beta", {}};
	EXPECT_EQ(rhashtable_lookup_insert_key(&ht, "beta", &dup.link), -EEXIST);
	EXPECT_EQ(rhashtable_lookup_fast(&ht, "zeta"), nullptr);
	for (Named &o : objs)
		ASSERT_EQ(rhashtable_remove_fast(&ht, &o.link), 0);
	rhashtable_destroy(&ht);
}

TEST_F(Table, ElementLimitAndFullTableWithoutMemory)
{
	rhash_params p = obj_params();
	p.bucket_limit = 4; // at most 8 elements
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	ASSERT_EQ(size(), 64u) << "the limit caps growth, not the first table";
	for (u32 k = 0; k < 8; k++)
		add(k);
	add(8, -E2BIG);
	EXPECT_EQ(count(), 8u);
	EXPECT_EQ(host::pending_work(), 0) << "a table at its bucket limit does not grow";
	rhashtable_free_and_destroy(&ht, free_obj, &freed);
	EXPECT_EQ(freed, 8);

	// A full 64-bucket table whose emergency allocation fails: the insert
	// fails with -ENOMEM, the worker grows the table later.
	rhash_params q = obj_params();
	ASSERT_EQ(rhashtable_init(&ht, &q), 0);
	for (u32 k = 0; k < 65; k++)
		add(k);
	// The worker queued at 75 % has not run yet.
	EXPECT_TRUE(cancel_work_sync(&ht.resize_work));
	// Over 100 %: the insert itself needs a larger table.
	host::fail_nth_alloc(1);
	add(65, -ENOMEM);
	host::fail_nth_alloc(0);
	EXPECT_EQ(count(), 65u);
	EXPECT_EQ(host::pending_work(), 1) << "the worker is asked to allocate where it may sleep";
	host::run_pending_work();
	EXPECT_EQ(size(), 128u);
	add(65);
	for (u32 k = 0; k <= 65; k++)
		ASSERT_NE(find(k), nullptr);
}

TEST_F(Table, WorkerRetriesAfterAllocationFailure)
{
	rhash_params p = obj_params();
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	for (u32 k = 0; k < 49; k++)
		add(k);
	host::fail_nth_alloc(1);
	EXPECT_EQ(host::run_pending_work(1), 1);
	host::fail_nth_alloc(0);
	EXPECT_EQ(size(), 64u);
	EXPECT_EQ(host::pending_work(), 1) << "the worker queued itself again";
	// The table stays fully usable meanwhile.
	add(100);
	Obj *three = find(3);
	EXPECT_EQ(rhashtable_remove_fast(&ht, &three->link), 0);
	host::rcu_grace_period();
	delete three;
	host::run_pending_work();
	EXPECT_EQ(size(), 128u);
	for (u32 k = 0; k < 49; k++)
		ASSERT_EQ(find(k) != nullptr, k != 3) << k;
	EXPECT_NE(find(100), nullptr);
}

// A 2048-bucket table overfilled before the worker runs: the emergency
// table cannot be allocated in one block, so it is nested; lookups and
// inserts go on through it and the worker replaces it with a flat one.
TEST_F(Table, NestedTableInAtomicContext)
{
	rhash_params p = obj_params(1536);
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	ASSERT_EQ(size(), 2048u);
	for (u32 k = 0; k < 2049; k++)
		add(k);
	host::fail_nth_alloc(1); // the flat 4096-bucket table
	add(5000);
	struct bucket_table *nested = ht.table->next_table;
	ASSERT_NE(nested, nullptr);
	EXPECT_EQ(nested->size, 4096u);
	EXPECT_EQ(nested->nest_bits, 2u) << "12 hash bits: 2 at the top, 10 in the leaves";
	unsigned int missing = 0;
	for (unsigned int h = 0; h < 4096; h++)
		missing += __rht_bucket_nested(nested, h) == nullptr;
	EXPECT_EQ(missing, 3072u) << "only the leaf page for the new object exists";
	unsigned long *empty = rht_bucket_nested(nested, 0);
	EXPECT_EQ(*empty, 0u);

	for (u32 k = 5001; k < 5100; k++)
		add(k);
	for (u32 k = 0; k < 2049; k++)
		ASSERT_NE(find(k), nullptr) << k;
	for (u32 k = 5000; k < 5100; k++)
		ASSERT_NE(find(k), nullptr) << k;
	Obj *gone = find(5050);
	ASSERT_EQ(rhashtable_remove_fast(&ht, &gone->link), 0);
	host::rcu_grace_period();
	delete gone;

	while (host::run_pending_work())
		host::rcu_grace_period();
	EXPECT_EQ(ht.table->nest_bits, 0u);
	EXPECT_EQ(ht.table->next_table, nullptr);
	EXPECT_GE(size(), 4096u);
	for (u32 k = 0; k < 2049; k++)
		ASSERT_NE(find(k), nullptr) << k;
	EXPECT_EQ(find(5050), nullptr);
	EXPECT_EQ(count(), 2049u + 99);
}

TEST_F(Table, WalkSeesEverythingAndRestartsAfterResize)
{
	rhash_params p = obj_params();
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	for (u32 k = 0; k < 49; k++)
		add(k);
	ASSERT_EQ(host::pending_work(), 1);

	struct rhash_walk_iter iter;
	std::multiset<u32> seen;
	rhashtable_walk_enter(&ht, &iter);
	EXPECT_EQ(rhashtable_walk_start_check(&iter), 0);
	for (int i = 0; i < 10; i++) {
		auto *o = static_cast<Obj *>(rhashtable_walk_next(&iter));
		ASSERT_FALSE(IS_ERR_OR_NULL(o));
		EXPECT_EQ(rhashtable_walk_peek(&iter), o);
		seen.insert(o->key);
	}
	rhashtable_walk_stop(&iter);

	// The resize retires the table the walker is parked on.
	host::run_pending_work();
	host::rcu_grace_period();
	EXPECT_EQ(rhashtable_walk_start_check(&iter), -EAGAIN);
	void *o;
	int restarts = 0;
	while ((o = rhashtable_walk_next(&iter))) {
		if (IS_ERR(o)) {
			restarts++;
			continue;
		}
		seen.insert(static_cast<Obj *>(o)->key);
	}
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	EXPECT_EQ(restarts, 0);
	for (u32 k = 0; k < 49; k++)
		EXPECT_GE(seen.count(k), 1u) << k;
	EXPECT_EQ(seen.size(), 59u) << "the first 10 seen twice after the restart";
}

// Every key in one bucket: a chain of 16 is the longest an insert accepts
// before hanging a fresh table; a chain too long in a table that is itself
// still waiting to replace the current one is refused with -EBUSY.
TEST_F(Table, ChainLimitAndBusyRehash)
{
	rhash_params p = obj_params(192); // 256 buckets
	p.key_hash = [](const void *, u32, u32) -> u32 { return 7; };
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	for (u32 k = 0; k < 16; k++)
		add(k);
	EXPECT_EQ(ht.table->next_table, nullptr);
	EXPECT_EQ(host::pending_work(), 0);
	add(16); // the chain holds 16: a new table takes this one
	struct bucket_table *next = ht.table->next_table;
	ASSERT_NE(next, nullptr);
	EXPECT_EQ(next->size, 256u);
	for (u32 k = 17; k < 32; k++)
		add(k);
	add(32, -EBUSY);
	EXPECT_EQ(count(), 32u);
	host::run_pending_work();
	host::rcu_grace_period();
	for (u32 k = 0; k < 32; k++)
		ASSERT_NE(find(k), nullptr) << k;
}

// A walker stopped while its table is already queued for freeing does not
// park on it: the next start begins again.
TEST_F(Table, WalkStoppedOnARetiredTableDoesNotParkThere)
{
	rhash_params p = obj_params();
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	for (u32 k = 0; k < 49; k++)
		add(k);
	struct rhash_walk_iter iter;
	rhashtable_walk_enter(&ht, &iter);
	rhashtable_walk_start(&iter);
	ASSERT_FALSE(IS_ERR_OR_NULL(rhashtable_walk_next(&iter)));
	// The resize finishes while the walk is running.
	host::run_pending_work();
	rhashtable_walk_stop(&iter);
	EXPECT_EQ(iter.walker.tbl, nullptr);
	host::rcu_grace_period();
	EXPECT_EQ(rhashtable_walk_start_check(&iter), -EAGAIN);
	int seen = 0;
	void *o;
	while ((o = rhashtable_walk_next(&iter)))
		if (!IS_ERR(o))
			seen++;
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	EXPECT_EQ(seen, 49);
}

TEST_F(Table, WalkMovesOnToTheNextTable)
{
	rhash_params p = obj_params();
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	for (u32 k = 0; k < 65; k++)
		add(k);
	EXPECT_TRUE(cancel_work_sync(&ht.resize_work)) << "the worker has not run yet";
	struct rhash_walk_iter iter;
	rhashtable_walk_enter(&ht, &iter);
	rhashtable_walk_start(&iter);
	std::set<u32> seen;
	// A full table hangs a next table on the current one; the new object
	// goes there and is met after the walk's -EAGAIN.
	add(65);
	ASSERT_NE(ht.table->next_table, nullptr);
	void *o;
	int restarts = 0;
	while ((o = rhashtable_walk_next(&iter))) {
		if (IS_ERR(o)) {
			EXPECT_EQ(PTR_ERR(o), -EAGAIN);
			restarts++;
			continue;
		}
		seen.insert(static_cast<Obj *>(o)->key);
	}
	EXPECT_EQ(restarts, 1);
	EXPECT_EQ(seen.size(), 66u);
	EXPECT_EQ(rhashtable_walk_next(&iter), nullptr) << "stays at the end";
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	host::run_pending_work();
}

void free_list_obj(void *ptr, void *arg)
{
	static_cast<std::vector<int> *>(arg)->push_back(static_cast<ListObj *>(ptr)->id);
}

TEST(Rhltable, DuplicateListsInsertRemoveWalk)
{
	struct rhltable hlt;
	rhash_params p = {};
	p.key_size = sizeof(u32);
	p.key_position = offsetof(ListObj, key);
	p.link_position = offsetof(ListObj, link);
	ASSERT_EQ(rhltable_init(&hlt, &p), 0);

	ListObj objs[6] = {{1, 0, {}}, {1, 1, {}}, {1, 2, {}}, {2, 3, {}}, {3, 4, {}}, {2, 5, {}}};
	for (ListObj &o : objs)
		ASSERT_EQ(rhltable_insert(&hlt, &o.link), 0);
	EXPECT_EQ(atomic_read(&hlt.ht.element_count), 3) << "one per key";

	auto ids = [&](u32 key) {
		std::vector<int> v;
		for (auto *l = rhltable_lookup(&hlt, &key); l; l = l->dup_next)
			v.push_back(container_of(l, ListObj, link)->id);
		return v;
	};
	EXPECT_EQ(ids(1), (std::vector<int>{2, 1, 0})) << "the newest first";
	EXPECT_EQ(ids(2), (std::vector<int>{5, 3}));

	struct rhash_walk_iter iter;
	std::multiset<int> walked;
	rhltable_walk_enter(&hlt, &iter);
	rhashtable_walk_start(&iter);
	for (void *o; (o = rhashtable_walk_next(&iter));)
		walked.insert(static_cast<ListObj *>(o)->id);
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	EXPECT_EQ(walked, (std::multiset<int>{0, 1, 2, 3, 4, 5}));

	EXPECT_EQ(rhltable_remove(&hlt, &objs[1].link), 0) << "from the middle";
	EXPECT_EQ(ids(1), (std::vector<int>{2, 0}));
	EXPECT_EQ(rhltable_remove(&hlt, &objs[2].link), 0) << "the head";
	EXPECT_EQ(ids(1), (std::vector<int>{0}));
	EXPECT_EQ(atomic_read(&hlt.ht.element_count), 3);
	EXPECT_EQ(rhltable_remove(&hlt, &objs[0].link), 0) << "the last of the key";
	EXPECT_TRUE(ids(1).empty());
	EXPECT_EQ(atomic_read(&hlt.ht.element_count), 2);
	EXPECT_EQ(rhltable_remove(&hlt, &objs[0].link), -ENOENT);

	std::vector<int> freed;
	rhltable_free_and_destroy(&hlt, free_list_obj, &freed);
	std::sort(freed.begin(), freed.end());
	EXPECT_EQ(freed, (std::vector<int>{3, 4, 5}));
	host::run_pending_work();
	host::rcu_grace_period();
}

} // namespace
