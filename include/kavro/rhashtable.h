// Resizable hash tables read under RCU without locks.
//
// Objects embed a link (rhash_link; in list mode, an rhash_list_link, whose
// dup_next chains further objects with the same key). Each bucket is one
// word: bit 0 is the bucket's lock bit, the rest points to the first link,
// or is 0 when the bucket is empty. A chain ends with a marker: the
// bucket's own address with bit 0 set, so that a reader that ends on
// another bucket's marker knows its object moved under it and looks again.
//
// The table grows when it is over 75 % full and (when asked to) shrinks
// below 30 %, in a work item: the resize builds a second bucket table,
// moves entries one at a time from the ends of the chains so that readers
// always find them in one table or the other, then publishes the new table
// and retires the old one after a grace period.
#pragma once

#include <kavro/atomic.h>
#include <kavro/errno.h>
#include <kavro/jhash.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/rcupdate.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/types.h>
#include <kavro/workqueue.h>

struct rhash_link {
	struct rhash_link __rcu *next;
};

struct rhash_list_link {
	struct rhash_link rhead;
	struct rhash_list_link __rcu *dup_next;
};

struct rhashtable;

struct rhashtable_compare_arg {
	struct rhashtable *ht;
	const void *key;
};

using rht_hashfn_t = u32 (*)(const void *data, u32 len, u32 seed);
using rht_obj_hashfn_t = u32 (*)(const void *data, u32 len, u32 seed);
using rht_obj_cmpfn_t = int (*)(struct rhashtable_compare_arg *arg, const void *obj);

struct rhash_params {
	u16 element_hint;
	u16 key_size;
	u16 key_position;
	u16 link_position;
	u32 bucket_limit;
	u16 bucket_floor;
	bool shrink_enabled;
	rht_hashfn_t key_hash;
	rht_obj_hashfn_t object_hash;
	rht_obj_cmpfn_t object_compare;
};

// The bucket words start on their own cache line.
constexpr unsigned int RHT_BUCKETS_OFFSET = 64;

struct bucket_table {
	unsigned int size;
	unsigned int nest_bits;
	u32 hash_seed;
	struct list_head walkers;
	// The callback slot holds all ones until the table is queued for freeing.
	struct rcu_callback rcu;
	struct bucket_table __rcu *next_table;
	unsigned long pad[(RHT_BUCKETS_OFFSET - 32) / sizeof(unsigned long)];
	unsigned long buckets[];
};
static_assert(__builtin_offsetof(struct bucket_table, buckets) == RHT_BUCKETS_OFFSET);

struct rhashtable {
	struct bucket_table __rcu *table;
	unsigned int hash_key_length;
	unsigned int element_limit;
	struct rhash_params p;
	bool list_mode;
	struct work_item resize_work;
	struct mutex resize_mutex;
	spinlock_word walker_lock;
	atomic_t element_count;
};

struct rhltable {
	struct rhashtable ht;
};

struct rhashtable_walker {
	struct list_head list;
	struct bucket_table *tbl;
};

struct rhash_walk_iter {
	struct rhashtable *ht;
	struct rhash_link *p;
	struct rhash_list_link *list;
	struct rhashtable_walker walker;
	unsigned int slot;
	unsigned int skip;
	bool end_of_table;
};

// Sizes: the smallest table, the default first table, and the chain length
// that makes an insert ask for a resize.
constexpr unsigned int RHT_MIN_SIZE = 4;
constexpr unsigned int RHT_DEFAULT_SIZE = 64;
constexpr int RHT_ELASTICITY = 16;

int rhashtable_init_noprof(struct rhashtable *ht, const struct rhash_params *params);
int rhltable_init_noprof(struct rhltable *hlt, const struct rhash_params *params);
inline int rhashtable_init(struct rhashtable *ht, const struct rhash_params *params)
{
	return rhashtable_init_noprof(ht, params);
}
inline int rhltable_init(struct rhltable *hlt, const struct rhash_params *params)
{
	return rhltable_init_noprof(hlt, params);
}

// NULL when inserted; the object holding the key when it is present (not in
// list mode); or an error pointer: -E2BIG, -ENOMEM, -EBUSY. A null key
// inserts without looking for the key.
void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_link *obj);
// Unlinks obj from whichever table holds it: 0, or -ENOENT.
int __rhashtable_remove(struct rhashtable *ht, struct rhash_link *obj, bool list_mode);

void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);
void rhashtable_destroy(struct rhashtable *ht);
inline void rhltable_free_and_destroy(struct rhltable *hlt, void (*free_fn)(void *ptr, void *arg), void *arg)
{
	rhashtable_free_and_destroy(&hlt->ht, free_fn, arg);
}
inline void rhltable_destroy(struct rhltable *hlt) { rhashtable_destroy(&hlt->ht); }

void rhashtable_walk_enter(struct rhashtable *ht, struct rhash_walk_iter *iter);
void rhashtable_walk_exit(struct rhash_walk_iter *iter);
int rhashtable_walk_start_check(struct rhash_walk_iter *iter);
inline void rhashtable_walk_start(struct rhash_walk_iter *iter) { (void)rhashtable_walk_start_check(iter); }
void *rhashtable_walk_next(struct rhash_walk_iter *iter);
void *rhashtable_walk_peek(struct rhash_walk_iter *iter);
void rhashtable_walk_stop(struct rhash_walk_iter *iter);
inline void rhltable_walk_enter(struct rhltable *hlt, struct rhash_walk_iter *iter)
{
	rhashtable_walk_enter(&hlt->ht, iter);
}

unsigned long *__rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash);
unsigned long *rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash);
unsigned long *rht_bucket_nested_insert(struct rhashtable *ht, struct bucket_table *tbl, unsigned int hash);

// Chain ends and bucket words.
inline struct rhash_link *rht_nulls_marker(const unsigned long *bkt)
{
	return reinterpret_cast<struct rhash_link *>(reinterpret_cast<unsigned long>(bkt) | 1);
}
inline bool rht_is_a_nulls(const struct rhash_link *p) { return reinterpret_cast<unsigned long>(p) & 1; }

// The first link of a bucket, or its end marker when it is empty (words 0
// and 1).
inline struct rhash_link *rht_ptr_rcu(const unsigned long *bkt)
{
	unsigned long w = READ_ONCE(*bkt) & ~1UL;

	return w ? reinterpret_cast<struct rhash_link *>(w) : rht_nulls_marker(bkt);
}

inline unsigned long *rht_bucket(const struct bucket_table *tbl, unsigned int hash)
{
	return unlikely(tbl->nest_bits) ? rht_bucket_nested(tbl, hash)
					 : const_cast<unsigned long *>(&tbl->buckets[hash]);
}

inline void *rht_obj(const struct rhashtable *ht, const struct rhash_link *he)
{
	return const_cast<char *>(reinterpret_cast<const char *>(he)) - ht->p.link_position;
}

inline unsigned int rht_bucket_index(const struct bucket_table *tbl, unsigned int hash)
{
	return hash & (tbl->size - 1);
}

inline unsigned int rht_key_hashfn(const struct rhashtable *ht, const struct bucket_table *tbl, const void *key)
{
	return rht_bucket_index(tbl, ht->p.key_hash(key, ht->hash_key_length, tbl->hash_seed));
}

inline unsigned int rht_head_hashfn(const struct rhashtable *ht, const struct bucket_table *tbl,
				    const struct rhash_link *he)
{
	const char *obj = static_cast<const char *>(rht_obj(ht, he));

	if (ht->p.object_hash)
		return rht_bucket_index(tbl, ht->p.object_hash(obj, ht->p.key_size, tbl->hash_seed));
	return rht_key_hashfn(ht, tbl, obj + ht->p.key_position);
}

// 0 when obj carries the key.
inline int rht_compare(const struct rhashtable *ht, const void *key, const void *obj)
{
	if (ht->p.object_compare) {
		struct rhashtable_compare_arg arg = {const_cast<struct rhashtable *>(ht), key};
		return ht->p.object_compare(&arg, obj);
	}
	return memcmp(static_cast<const char *>(obj) + ht->p.key_position, key, ht->p.key_size);
}

// The link of the first object with the key, or NULL; the caller is an RCU
// reader. A chain that ends on another bucket's marker had an object moved
// away under the reader: it is walked again. Nothing found while a resize
// is under way means looking in the next table too.
inline struct rhash_link *__rhashtable_lookup(struct rhashtable *ht, const void *key)
{
	struct bucket_table *tbl = rcu_dereference(ht->table);
	struct rhash_link *he;
	unsigned long *bkt;

	do {
		bkt = rht_bucket(tbl, rht_key_hashfn(ht, tbl, key));
		do {
			for (he = rht_ptr_rcu(bkt); !rht_is_a_nulls(he); he = rcu_dereference(he->next)) {
				if (!rht_compare(ht, key, rht_obj(ht, he)))
					return he;
			}
		} while (he != rht_nulls_marker(bkt));
		smp_rmb();
		tbl = rcu_dereference(tbl->next_table);
	} while (tbl);
	return nullptr;
}

// The object with the key, or NULL; the caller is an RCU reader.
inline void *rhashtable_lookup(struct rhashtable *ht, const void *key)
{
	struct rhash_link *he = __rhashtable_lookup(ht, key);

	return he ? rht_obj(ht, he) : nullptr;
}

inline void *rhashtable_lookup_fast(struct rhashtable *ht, const void *key)
{
	rcu_read_lock();
	void *obj = rhashtable_lookup(ht, key);
	rcu_read_unlock();
	return obj;
}

// The first of the objects with the key (follow dup_next for the others),
// or NULL; the caller is an RCU reader.
inline struct rhash_list_link *rhltable_lookup(struct rhltable *hlt, const void *key)
{
	return reinterpret_cast<struct rhash_list_link *>(__rhashtable_lookup(&hlt->ht, key));
}

inline int rht_insert_result(void *ret)
{
	return IS_ERR(ret) ? PTR_ERR(ret) : ret ? -EEXIST : 0;
}

// Inserts without looking for the key: 0 or a negative error.
inline int rhashtable_insert_fast(struct rhashtable *ht, struct rhash_link *obj)
{
	return rht_insert_result(rhashtable_insert_slow(ht, nullptr, obj));
}

// Inserts unless the key is present (-EEXIST). Tables with an object hash
// pass the key itself through the _key form.
inline int rhashtable_lookup_insert_key(struct rhashtable *ht, const void *key, struct rhash_link *obj)
{
	return rht_insert_result(rhashtable_insert_slow(ht, key, obj));
}
inline int rhashtable_lookup_insert_fast(struct rhashtable *ht, struct rhash_link *obj)
{
	const char *key = static_cast<const char *>(rht_obj(ht, obj)) + ht->p.key_position;
	return rhashtable_lookup_insert_key(ht, key, obj);
}
// NULL when inserted, the object already holding the key, or an error pointer.
inline void *rhashtable_lookup_get_insert_fast(struct rhashtable *ht, struct rhash_link *obj)
{
	const char *key = static_cast<const char *>(rht_obj(ht, obj)) + ht->p.key_position;
	return rhashtable_insert_slow(ht, key, obj);
}

inline int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_link *obj)
{
	return __rhashtable_remove(ht, obj, false);
}

// List mode: an object with a key already present becomes the first of
// that key's objects.
inline int rhltable_insert_key(struct rhltable *hlt, const void *key, struct rhash_list_link *list)
{
	return PTR_ERR(rhashtable_insert_slow(&hlt->ht, key, &list->rhead));
}
inline int rhltable_insert(struct rhltable *hlt, struct rhash_list_link *list)
{
	const char *key = static_cast<const char *>(rht_obj(&hlt->ht, &list->rhead)) + hlt->ht.p.key_position;
	return rhltable_insert_key(hlt, key, list);
}
inline int rhltable_remove(struct rhltable *hlt, struct rhash_list_link *list)
{
	return __rhashtable_remove(&hlt->ht, &list->rhead, true);
}
