// Resizable hash tables: initialisation, the slow insert path, removal,
// the resize worker, nested bucket tables, walkers and the hash functions.
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/math.h>
#include <kavro/random.h>
#include <kavro/rhashtable.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <x86/io.h>
#include <x86/page.h>

// Bob Jenkins' lookup3 mixing.
namespace {

constexpr u32 JHASH_INITVAL = 0xdeadbeef;

inline void jhash_mix(u32 &a, u32 &b, u32 &c)
{
	a -= c; a ^= rol32(c, 4); c += b;
	b -= a; b ^= rol32(a, 6); a += c;
	c -= b; c ^= rol32(b, 8); b += a;
	a -= c; a ^= rol32(c, 16); c += b;
	b -= a; b ^= rol32(a, 19); a += c;
	c -= b; c ^= rol32(b, 4); b += a;
}

inline void jhash_final(u32 &a, u32 &b, u32 &c)
{
	c ^= b; c -= rol32(b, 14);
	a ^= c; a -= rol32(c, 11);
	b ^= a; b -= rol32(a, 25);
	c ^= b; c -= rol32(b, 16);
	a ^= c; a -= rol32(c, 4);
	b ^= a; b -= rol32(a, 14);
	c ^= b; c -= rol32(b, 24);
}

inline u32 get_le32(const u8 *k)
{
	return k[0] | static_cast<u32>(k[1]) << 8 | static_cast<u32>(k[2]) << 16 | static_cast<u32>(k[3]) << 24;
}

} // namespace

u32 jhash(const void *key, u32 length, u32 seed)
{
	const u8 *k = static_cast<const u8 *>(key);
	u32 a, b, c;

	a = b = c = JHASH_INITVAL + length + seed;
	while (length > 12) {
		a += get_le32(k);
		b += get_le32(k + 4);
		c += get_le32(k + 8);
		jhash_mix(a, b, c);
		length -= 12;
		k += 12;
	}
	if (!length)
		return c;
	// The last block, added byte by byte.
	u32 *word[3] = {&a, &b, &c};
	for (u32 i = 0; i < length; i++)
		*word[i / 4] += static_cast<u32>(k[i]) << (8 * (i % 4));
	jhash_final(a, b, c);
	return c;
}

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed)
{
	const u32 *k = static_cast<const u32 *>(key);
	u32 a, b, c;

	a = b = c = JHASH_INITVAL + (length << 2) + seed;
	while (length > 3) {
		a += k[0];
		b += k[1];
		c += k[2];
		jhash_mix(a, b, c);
		length -= 3;
		k += 3;
	}
	if (!length)
		return c;
	if (length == 3)
		c += k[2];
	if (length >= 2)
		b += k[1];
	a += k[0];
	jhash_final(a, b, c);
	return c;
}

namespace {

// Nested tables are built from pages of 1024 words: 10 hash bits a level.
constexpr unsigned int NEST_SHIFT = PAGE_SHIFT - 2;
constexpr unsigned int NEST_LEN = 1u << NEST_SHIFT;
// A table needs at least two leaf pages to be worth nesting.
constexpr unsigned int NEST_MIN_SIZE = 1u << (NEST_SHIFT + 1);

// The bucket that readers use for a missing leaf page: always empty.
unsigned long rht_empty_bucket;

// The callback value of a table that has not been queued for freeing.
const rcu_callback_t RCU_NOT_QUEUED = reinterpret_cast<rcu_callback_t>(~0UL);

// The entries of a nested page: a lower page, or a bucket word in a leaf.
union nested_table {
	union nested_table __rcu *table;
	unsigned long bucket;
};

union nested_table *nested_table_top(const struct bucket_table *tbl)
{
	return rcu_dereference(reinterpret_cast<union nested_table *const &>(tbl->buckets[0]));
}

void nested_table_free(union nested_table *ntbl, unsigned int size)
{
	ntbl = ntbl->table;
	if (!ntbl)
		return;
	if (size > NEST_LEN) {
		size >>= NEST_SHIFT;
		for (unsigned int i = 0; i < NEST_LEN; i++)
			nested_table_free(ntbl + i, size);
	}
	kfree(ntbl);
}

void nested_bucket_table_free(const struct bucket_table *tbl)
{
	unsigned int size = tbl->size >> tbl->nest_bits;
	unsigned int len = 1u << tbl->nest_bits;
	union nested_table *ntbl = nested_table_top(tbl);

	for (unsigned int i = 0; i < len; i++)
		nested_table_free(ntbl + i, size);
	kfree(ntbl);
}

void bucket_table_free(const struct bucket_table *tbl)
{
	if (tbl->nest_bits)
		nested_bucket_table_free(tbl);
	kvfree(tbl);
}

void bucket_table_free_rcu(struct rcu_callback *head)
{
	bucket_table_free(container_of(head, struct bucket_table, rcu));
}

// The page below *prev, allocated (zeroed: all buckets empty) when missing.
union nested_table *nested_table_alloc(union nested_table __rcu **prev)
{
	union nested_table *ntbl = rcu_dereference(*prev);

	if (ntbl)
		return ntbl;
	ntbl = static_cast<union nested_table *>(kzalloc(PAGE_SIZE, GFP_ATOMIC));
	if (!ntbl)
		return nullptr;
	union nested_table *expected = nullptr;
	if (__atomic_compare_exchange_n(prev, &expected, ntbl, false, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE))
		return ntbl;
	// Someone else installed the page first.
	kfree(ntbl);
	return expected;
}

struct bucket_table *nested_bucket_table_alloc(size_t nbuckets, gfp_t gfp)
{
	if (nbuckets < NEST_MIN_SIZE)
		return nullptr;
	auto *tbl = static_cast<struct bucket_table *>(
		kzalloc(sizeof(struct bucket_table) + sizeof(unsigned long), gfp));
	if (!tbl)
		return nullptr;
	if (!nested_table_alloc(reinterpret_cast<union nested_table **>(&tbl->buckets[0]))) {
		kfree(tbl);
		return nullptr;
	}
	tbl->nest_bits = (ilog2(nbuckets) - 1) % NEST_SHIFT + 1;
	return tbl;
}

struct bucket_table *bucket_table_alloc(size_t nbuckets, gfp_t gfp)
{
	struct bucket_table *tbl;

	// The byte size must not wrap around on this 32-bit machine.
	if (nbuckets > (~static_cast<size_t>(0) - sizeof(struct bucket_table)) / sizeof(unsigned long))
		return nullptr;
	tbl = static_cast<struct bucket_table *>(
		kvzalloc(sizeof(struct bucket_table) + nbuckets * sizeof(unsigned long), gfp));
	if (!tbl && !gfpflags_allow_blocking(gfp))
		tbl = nested_bucket_table_alloc(nbuckets, gfp);
	if (!tbl)
		return nullptr;
	tbl->size = nbuckets;
	tbl->rcu.func = RCU_NOT_QUEUED;
	INIT_LIST_HEAD(&tbl->walkers);
	tbl->hash_seed = get_random_u32();
	return tbl;
}

struct bucket_table *rhashtable_last_table(struct bucket_table *tbl)
{
	struct bucket_table *next;

	while ((next = rcu_dereference(tbl->next_table)))
		tbl = next;
	return tbl;
}

// Growth and shrink thresholds.
bool rht_grow_above_75(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return static_cast<unsigned int>(atomic_read(&ht->element_count)) > tbl->size / 4 * 3 &&
	       (!ht->p.bucket_limit || tbl->size < ht->p.bucket_limit);
}

bool rht_shrink_below_30(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return static_cast<unsigned int>(atomic_read(&ht->element_count)) < tbl->size * 3 / 10 &&
	       tbl->size > ht->p.bucket_floor;
}

bool rht_grow_above_100(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return static_cast<unsigned int>(atomic_read(&ht->element_count)) > tbl->size &&
	       (!ht->p.bucket_limit || tbl->size < ht->p.bucket_limit);
}

bool rht_grow_above_max(const struct rhashtable *ht)
{
	return static_cast<unsigned int>(atomic_read(&ht->element_count)) >= ht->element_limit;
}

// Bucket locks: bit 0 of the bucket word, taken with interrupts off.
unsigned long rht_lock(unsigned long *bkt)
{
	unsigned long flags = arch_local_irq_save();

	while (__atomic_fetch_or(bkt, 1UL, __ATOMIC_ACQUIRE) & 1)
		cpu_relax();
	return flags;
}

void rht_unlock(unsigned long *bkt, unsigned long flags)
{
	__atomic_fetch_and(bkt, ~1UL, __ATOMIC_RELEASE);
	arch_local_irq_restore(flags);
}

// The first link of a locked bucket, or its end marker.
struct rhash_link *rht_ptr(const unsigned long *bkt)
{
	unsigned long w = *bkt & ~1UL;

	return w ? reinterpret_cast<struct rhash_link *>(w) : rht_nulls_marker(bkt);
}

unsigned long rht_word(struct rhash_link *obj)
{
	return rht_is_a_nulls(obj) ? 0 : reinterpret_cast<unsigned long>(obj);
}

// Replaces the first link of a bucket whose lock we hold, keeping it locked.
void rht_assign_locked(unsigned long *bkt, struct rhash_link *obj)
{
	__atomic_store_n(bkt, rht_word(obj) | 1, __ATOMIC_RELEASE);
}

// Replaces the first link and releases the lock in one store.
void rht_assign_unlock(unsigned long *bkt, struct rhash_link *obj, unsigned long flags)
{
	__atomic_store_n(bkt, rht_word(obj), __ATOMIC_RELEASE);
	arch_local_irq_restore(flags);
}

// The bucket word for writers: NULL for a missing nested page.
unsigned long *rht_bucket_var(struct bucket_table *tbl, unsigned int hash)
{
	return unlikely(tbl->nest_bits) ? __rht_bucket_nested(tbl, hash) : &tbl->buckets[hash];
}

unsigned long *rht_bucket_insert(struct rhashtable *ht, struct bucket_table *tbl, unsigned int hash)
{
	return unlikely(tbl->nest_bits) ? rht_bucket_nested_insert(ht, tbl, hash) : &tbl->buckets[hash];
}

// Moves the last entry of a locked bucket of the current table to the head
// of its bucket in the newest table: 0 when one moved, -ENOENT when the
// bucket is empty, -EAGAIN when the newest table is nested (entries are
// only ever moved into flat tables).
int rhashtable_rehash_one(struct rhashtable *ht, unsigned long *bkt, unsigned int old_hash)
{
	struct bucket_table *old_tbl = ht->table;
	struct bucket_table *new_tbl = rhashtable_last_table(old_tbl);
	struct rhash_link __rcu **pprev = nullptr;
	struct rhash_link *entry = nullptr, *next;
	unsigned long *new_bkt;
	unsigned long flags;
	unsigned int new_hash;

	if (new_tbl->nest_bits)
		return -EAGAIN;
	for (struct rhash_link *p = rht_ptr(bkt); !rht_is_a_nulls(p); p = next) {
		next = p->next;
		if (rht_is_a_nulls(next)) {
			entry = p;
			break;
		}
		pprev = &p->next;
	}
	if (!entry)
		return -ENOENT;

	new_hash = rht_head_hashfn(ht, new_tbl, entry);
	new_bkt = &new_tbl->buckets[new_hash];
	flags = rht_lock(new_bkt);
	RCU_INIT_POINTER(entry->next, rht_ptr(new_bkt));
	rht_assign_unlock(new_bkt, entry, flags);

	if (pprev)
		rcu_assign_pointer(*pprev, next);
	else
		rht_assign_locked(bkt, next);
	return 0;
}

int rhashtable_rehash_chain(struct rhashtable *ht, unsigned int old_hash)
{
	struct bucket_table *old_tbl = ht->table;
	unsigned long *bkt = rht_bucket_var(old_tbl, old_hash);
	unsigned long flags;
	int err;

	if (!bkt)
		return 0;
	flags = rht_lock(bkt);
	while (!(err = rhashtable_rehash_one(ht, bkt, old_hash)))
		;
	if (err == -ENOENT)
		err = 0;
	rht_unlock(bkt, flags);
	return err;
}

int rhashtable_rehash_attach(struct bucket_table *old_tbl, struct bucket_table *new_tbl)
{
	struct bucket_table *expected = nullptr;

	// Only one resize at a time may hang a table on old_tbl.
	if (!__atomic_compare_exchange_n(&old_tbl->next_table, &expected, new_tbl, false, __ATOMIC_RELEASE,
					 __ATOMIC_RELAXED))
		return -EEXIST;
	return 0;
}

// Moves every entry of the current table into the newest one, publishes
// its successor and retires it: 0, or -EAGAIN when another table follows.
int rhashtable_rehash_table(struct rhashtable *ht)
{
	struct bucket_table *old_tbl = ht->table;
	struct bucket_table *new_tbl = old_tbl->next_table;
	struct rhashtable_walker *walker;
	int err;

	if (!new_tbl)
		return 0;
	for (unsigned int old_hash = 0; old_hash < old_tbl->size; old_hash++) {
		err = rhashtable_rehash_chain(ht, old_hash);
		if (err)
			return err;
		cond_resched();
	}

	rcu_assign_pointer(ht->table, new_tbl);

	// Walkers parked on the old table start again on the new one; the
	// table is queued for freeing under the same lock, so that a walker
	// stopping now can tell whether it may still park on it.
	spin_lock(&ht->walker_lock);
	list_for_each_entry(walker, &old_tbl->walkers, list)
		walker->tbl = nullptr;
	call_rcu(&old_tbl->rcu, bucket_table_free_rcu);
	spin_unlock(&ht->walker_lock);

	return rcu_dereference(new_tbl->next_table) ? -EAGAIN : 0;
}

int rhashtable_rehash_alloc(struct rhashtable *ht, struct bucket_table *old_tbl, unsigned int size)
{
	struct bucket_table *new_tbl = bucket_table_alloc(size, GFP_KERNEL);
	int err;

	if (!new_tbl)
		return -ENOMEM;
	err = rhashtable_rehash_attach(old_tbl, new_tbl);
	if (err)
		bucket_table_free(new_tbl);
	return err;
}

// Shrinks to the smallest power of two above 3/2 of the element count.
int rhashtable_shrink(struct rhashtable *ht)
{
	struct bucket_table *old_tbl = ht->table;
	unsigned int nelems = atomic_read(&ht->element_count);
	unsigned int size = 0;

	if (nelems)
		size = roundup_pow_of_two(nelems * 3 / 2);
	if (size < ht->p.bucket_floor)
		size = ht->p.bucket_floor;
	if (old_tbl->size <= size)
		return 0;
	if (rcu_dereference(old_tbl->next_table))
		return -EEXIST;
	return rhashtable_rehash_alloc(ht, old_tbl, size);
}

void rht_deferred_worker(struct work_item *work)
{
	struct rhashtable *ht = container_of(work, struct rhashtable, resize_work);
	struct bucket_table *tbl;
	int err = 0;

	mutex_lock(&ht->resize_mutex);

	tbl = rhashtable_last_table(ht->table);
	if (rht_grow_above_75(ht, tbl))
		err = rhashtable_rehash_alloc(ht, tbl, tbl->size * 2);
	else if (ht->p.shrink_enabled && rht_shrink_below_30(ht, tbl))
		err = rhashtable_shrink(ht);
	else if (tbl->nest_bits)
		err = rhashtable_rehash_alloc(ht, tbl, tbl->size);

	if (!err || err == -EEXIST) {
		int nerr = rhashtable_rehash_table(ht);
		err = err ?: nerr;
	}

	mutex_unlock(&ht->resize_mutex);

	if (err)
		schedule_work(&ht->resize_work);
}

// An insert found the chain too long or the table too full: hang a larger
// (or equal, to spread a long chain with a new seed) table on tbl. 0 when
// a next table exists afterwards.
int rhashtable_insert_rehash(struct rhashtable *ht, struct bucket_table *tbl)
{
	struct bucket_table *old_tbl = rcu_dereference(ht->table);
	struct bucket_table *new_tbl;
	unsigned int size = tbl->size;
	int err = -EBUSY;

	if (rht_grow_above_75(ht, tbl))
		size *= 2;
	else if (old_tbl != tbl)
		goto fail; // a resize of another table is pending: one at a time

	err = -ENOMEM;
	new_tbl = bucket_table_alloc(size, GFP_ATOMIC | __GFP_NOWARN);
	if (!new_tbl)
		goto fail;

	err = rhashtable_rehash_attach(tbl, new_tbl);
	if (err) {
		bucket_table_free(new_tbl);
		if (err == -EEXIST)
			err = 0;
	} else {
		schedule_work(&ht->resize_work);
	}
	return err;

fail:
	// Someone else's resize will take the insert.
	if (rcu_access_pointer(tbl->next_table))
		return 0;
	// Let the worker try again where it may sleep.
	if (err == -ENOMEM)
		schedule_work(&ht->resize_work);
	return err;
}

// Looks for the key in a locked bucket. The object holding it (normal
// mode); NULL after making obj the first object of that key (list mode);
// -ENOENT when absent; -EAGAIN when absent and the chain is too long.
void *rhashtable_lookup_one(struct rhashtable *ht, unsigned long *bkt, const void *key, struct rhash_link *obj)
{
	struct rhash_link __rcu **pprev = nullptr;
	int elasticity = RHT_ELASTICITY;

	for (struct rhash_link *head = rht_ptr(bkt); !rht_is_a_nulls(head); head = head->next) {
		elasticity--;
		if (!key || rht_compare(ht, key, rht_obj(ht, head))) {
			pprev = &head->next;
			continue;
		}
		if (!ht->list_mode)
			return rht_obj(ht, head);

		auto *list = container_of(obj, struct rhash_list_link, rhead);
		auto *plist = container_of(head, struct rhash_list_link, rhead);

		RCU_INIT_POINTER(list->dup_next, plist);
		RCU_INIT_POINTER(list->rhead.next, head->next);
		if (pprev)
			rcu_assign_pointer(*pprev, obj);
		else
			rht_assign_locked(bkt, obj);
		return nullptr;
	}
	return ERR_PTR(elasticity <= 0 ? -EAGAIN : -ENOENT);
}

// Links obj at the head of a locked bucket when lookup_one found no key.
// NULL when linked; the next table to try; or an error pointer (-EEXIST
// passes an existing object through).
struct bucket_table *rhashtable_insert_one(struct rhashtable *ht, unsigned long *bkt, struct bucket_table *tbl,
					   struct rhash_link *obj, void *data)
{
	struct bucket_table *new_tbl;

	if (!IS_ERR_OR_NULL(data))
		return ERR_PTR<struct bucket_table>(-EEXIST);
	if (PTR_ERR(data) != -EAGAIN && PTR_ERR(data) != -ENOENT)
		return static_cast<struct bucket_table *>(data);

	new_tbl = rcu_dereference(tbl->next_table);
	if (new_tbl)
		return new_tbl;
	if (PTR_ERR(data) != -ENOENT)
		return static_cast<struct bucket_table *>(data);
	if (unlikely(rht_grow_above_max(ht)))
		return ERR_PTR<struct bucket_table>(-E2BIG);
	if (unlikely(rht_grow_above_100(ht, tbl)))
		return ERR_PTR<struct bucket_table>(-EAGAIN);

	RCU_INIT_POINTER(obj->next, rht_ptr(bkt));
	if (ht->list_mode)
		RCU_INIT_POINTER(container_of(obj, struct rhash_list_link, rhead)->dup_next, nullptr);
	rht_assign_locked(bkt, obj);
	return nullptr;
}

void *rhashtable_try_insert(struct rhashtable *ht, const void *key, struct rhash_link *obj)
{
	struct bucket_table *new_tbl = rcu_dereference(ht->table);
	struct bucket_table *tbl;
	unsigned long *bkt;
	unsigned long flags;
	unsigned int hash;
	void *data;

	do {
		tbl = new_tbl;
		hash = rht_head_hashfn(ht, tbl, obj);
		if (rcu_access_pointer(tbl->next_table))
			bkt = rht_bucket_var(tbl, hash); // a missing page is fine: go on
		else
			bkt = rht_bucket_insert(ht, tbl, hash);
		if (!bkt) {
			new_tbl = rcu_dereference(tbl->next_table);
			data = ERR_PTR(-EAGAIN);
		} else {
			bool inserted;

			flags = rht_lock(bkt);
			data = rhashtable_lookup_one(ht, bkt, key, obj);
			new_tbl = rhashtable_insert_one(ht, bkt, tbl, obj, data);
			inserted = data && !new_tbl;
			if (inserted)
				atomic_inc(&ht->element_count);
			if (PTR_ERR(new_tbl) != -EEXIST)
				data = new_tbl;
			rht_unlock(bkt, flags);

			if (inserted && rht_grow_above_75(ht, tbl))
				schedule_work(&ht->resize_work);
		}
	} while (!IS_ERR_OR_NULL(new_tbl));

	if (PTR_ERR(data) == -EAGAIN) {
		int err = rhashtable_insert_rehash(ht, tbl);
		data = ERR_PTR(err ?: -EAGAIN);
	}
	return data;
}

// Unlinks obj from one table: 0, -ENOENT when it is not there.
int rhashtable_remove_one(struct rhashtable *ht, struct bucket_table *tbl, struct rhash_link *obj, bool list_mode)
{
	struct rhash_link __rcu **pprev = nullptr;
	unsigned int hash = rht_head_hashfn(ht, tbl, obj);
	unsigned long *bkt = rht_bucket_var(tbl, hash);
	unsigned long flags;
	int err = -ENOENT;

	if (!bkt)
		return -ENOENT;
	flags = rht_lock(bkt);
	for (struct rhash_link *he = rht_ptr(bkt); !rht_is_a_nulls(he); he = he->next) {
		auto *list = container_of(he, struct rhash_list_link, rhead);

		if (he != obj) {
			struct rhash_list_link __rcu **lpprev;

			pprev = &he->next;
			if (!list_mode)
				continue;
			// Further down this key's duplicate list?
			do {
				lpprev = &list->dup_next;
				list = list->dup_next;
			} while (list && obj != &list->rhead);
			if (!list)
				continue;
			// The key keeps its chain entry: nothing to uncount.
			rcu_assign_pointer(*lpprev, list->dup_next);
			err = 0;
			break;
		}

		// obj heads the chain entry: its successor takes its place, or
		// in list mode the next object with the same key does.
		struct rhash_link *repl = he->next;
		err = 1;
		if (list_mode && list->dup_next) {
			struct rhash_list_link *dup = list->dup_next;

			RCU_INIT_POINTER(dup->rhead.next, repl);
			repl = &dup->rhead;
			err = 0;
		}
		if (pprev) {
			rcu_assign_pointer(*pprev, repl);
			rht_unlock(bkt, flags);
		} else {
			rht_assign_unlock(bkt, repl, flags);
		}
		goto unlocked;
	}
	rht_unlock(bkt, flags);
unlocked:
	if (err > 0) {
		atomic_dec(&ht->element_count);
		if (unlikely(ht->p.shrink_enabled && rht_shrink_below_30(ht, tbl)))
			schedule_work(&ht->resize_work);
		err = 0;
	}
	return err;
}

int rhashtable_init_common(struct rhashtable *ht, const struct rhash_params *params, bool list_mode)
{
	struct bucket_table *tbl;
	unsigned int size;

	if ((!params->key_size && !params->object_hash) || (params->object_hash && !params->object_compare))
		return -EINVAL;

	memset(ht, 0, sizeof(*ht));
	mutex_init(&ht->resize_mutex);
	spin_lock_init(&ht->walker_lock);
	ht->p = *params;
	ht->list_mode = list_mode;

	if (params->bucket_floor) {
		unsigned long floor = roundup_pow_of_two(params->bucket_floor);
		// The rounded floor must still fit the 16-bit field.
		ht->p.bucket_floor = floor > 0xffff ? 0x8000 : floor;
	}
	// Cap the element count at 2^31 so that it cannot overflow.
	ht->element_limit = 1u << 31;
	if (params->bucket_limit) {
		ht->p.bucket_limit = rounddown_pow_of_two(params->bucket_limit);
		if (ht->p.bucket_limit < ht->element_limit / 2)
			ht->element_limit = ht->p.bucket_limit * 2;
	}
	ht->p.bucket_floor = max<u16>(ht->p.bucket_floor, RHT_MIN_SIZE);

	if (params->element_hint)
		size = max<unsigned long>(roundup_pow_of_two(params->element_hint * 4 / 3), ht->p.bucket_floor);
	else
		size = max<unsigned long>(RHT_DEFAULT_SIZE, ht->p.bucket_floor);

	ht->hash_key_length = ht->p.key_size;
	if (!params->key_hash) {
		ht->p.key_hash = jhash;
		if (!(ht->hash_key_length & 3)) {
			ht->hash_key_length /= 4;
			ht->p.key_hash = rhashtable_jhash2;
		}
	}

	// The first table must exist: fall back to the smallest one, which
	// the allocator does not refuse.
	tbl = bucket_table_alloc(size, GFP_KERNEL);
	if (unlikely(!tbl))
		tbl = bucket_table_alloc(ht->p.bucket_floor, GFP_KERNEL | __GFP_NOFAIL);

	atomic_set(&ht->element_count, 0);
	RCU_INIT_POINTER(ht->table, tbl);
	INIT_WORK(&ht->resize_work, rht_deferred_worker);
	return 0;
}

} // namespace

unsigned long *__rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash)
{
	unsigned int index = hash & ((1u << tbl->nest_bits) - 1);
	unsigned int size = tbl->size >> tbl->nest_bits;
	unsigned int subhash = hash >> tbl->nest_bits;
	union nested_table *ntbl;

	ntbl = rcu_dereference(nested_table_top(tbl)[index].table);
	while (ntbl && size > NEST_LEN) {
		index = subhash & (NEST_LEN - 1);
		ntbl = rcu_dereference(ntbl[index].table);
		size >>= NEST_SHIFT;
		subhash >>= NEST_SHIFT;
	}
	if (!ntbl)
		return nullptr;
	return &ntbl[subhash].bucket;
}

unsigned long *rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash)
{
	unsigned long *bkt = __rht_bucket_nested(tbl, hash);

	return bkt ? bkt : &rht_empty_bucket;
}

unsigned long *rht_bucket_nested_insert(struct rhashtable *ht, struct bucket_table *tbl, unsigned int hash)
{
	unsigned int index = hash & ((1u << tbl->nest_bits) - 1);
	unsigned int size = tbl->size >> tbl->nest_bits;
	union nested_table *ntbl = nested_table_top(tbl);

	hash >>= tbl->nest_bits;
	ntbl = nested_table_alloc(&ntbl[index].table);
	while (ntbl && size > NEST_LEN) {
		index = hash & (NEST_LEN - 1);
		size >>= NEST_SHIFT;
		hash >>= NEST_SHIFT;
		ntbl = nested_table_alloc(&ntbl[index].table);
	}
	if (!ntbl)
		return nullptr;
	return &ntbl[hash].bucket;
}

int rhashtable_init_noprof(struct rhashtable *ht, const struct rhash_params *params)
{
	return rhashtable_init_common(ht, params, false);
}

int rhltable_init_noprof(struct rhltable *hlt, const struct rhash_params *params)
{
	return rhashtable_init_common(&hlt->ht, params, true);
}

void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_link *obj)
{
	void *data;

	do {
		rcu_read_lock();
		data = rhashtable_try_insert(ht, key, obj);
		rcu_read_unlock();
	} while (PTR_ERR(data) == -EAGAIN);
	return data;
}

int __rhashtable_remove(struct rhashtable *ht, struct rhash_link *obj, bool list_mode)
{
	struct bucket_table *tbl;
	int err;

	rcu_read_lock();
	tbl = rcu_dereference(ht->table);
	// The bucket lock of each table was taken and released on the way, so
	// a next table not yet visible means obj was not moved there.
	while ((err = rhashtable_remove_one(ht, tbl, obj, list_mode)) && (tbl = rcu_dereference(tbl->next_table)))
		;
	rcu_read_unlock();
	return err;
}

void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg)
{
	struct bucket_table *tbl, *next_tbl;

	cancel_work_sync(&ht->resize_work);

	mutex_lock(&ht->resize_mutex);
	tbl = ht->table;
	while (tbl) {
		if (free_fn) {
			for (unsigned int i = 0; i < tbl->size; i++) {
				struct rhash_link *pos, *next;

				cond_resched();
				for (pos = rht_ptr(rht_bucket(tbl, i)); !rht_is_a_nulls(pos); pos = next) {
					next = pos->next;
					if (!ht->list_mode) {
						free_fn(rht_obj(ht, pos), arg);
						continue;
					}
					auto *list = container_of(pos, struct rhash_list_link, rhead);
					while (list) {
						auto *dup = list->dup_next;
						free_fn(rht_obj(ht, &list->rhead), arg);
						list = dup;
					}
				}
			}
		}
		next_tbl = tbl->next_table;
		bucket_table_free(tbl);
		tbl = next_tbl;
	}
	ht->table = nullptr;
	mutex_unlock(&ht->resize_mutex);
}

void rhashtable_destroy(struct rhashtable *ht)
{
	rhashtable_free_and_destroy(ht, nullptr, nullptr);
}

void rhashtable_walk_enter(struct rhashtable *ht, struct rhash_walk_iter *iter)
{
	iter->ht = ht;
	iter->p = nullptr;
	iter->list = nullptr;
	iter->slot = 0;
	iter->skip = 0;
	iter->end_of_table = false;

	spin_lock(&ht->walker_lock);
	iter->walker.tbl = ht->table;
	list_add(&iter->walker.list, &iter->walker.tbl->walkers);
	spin_unlock(&ht->walker_lock);
}

void rhashtable_walk_exit(struct rhash_walk_iter *iter)
{
	spin_lock(&iter->ht->walker_lock);
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
	spin_unlock(&iter->ht->walker_lock);
}

int rhashtable_walk_start_check(struct rhash_walk_iter *iter)
{
	struct rhashtable *ht = iter->ht;
	unsigned int skip = 0;

	rcu_read_lock();

	spin_lock(&ht->walker_lock);
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
	spin_unlock(&ht->walker_lock);

	if (iter->end_of_table)
		return 0;
	if (!iter->walker.tbl) {
		iter->walker.tbl = rcu_dereference(ht->table);
		iter->slot = 0;
		iter->skip = 0;
		return -EAGAIN;
	}
	if (!iter->p)
		return 0;

	// Find the position again: it may have been removed meanwhile.
	for (struct rhash_link *p = rht_ptr_rcu(rht_bucket(iter->walker.tbl, iter->slot)); !rht_is_a_nulls(p);
	     p = rcu_dereference(p->next)) {
		if (!ht->list_mode) {
			skip++;
			if (p == iter->p) {
				iter->skip = skip;
				return 0;
			}
			continue;
		}
		for (auto *list = container_of(p, struct rhash_list_link, rhead); list;
		     list = rcu_dereference(list->dup_next)) {
			skip++;
			if (list == iter->list) {
				iter->p = p;
				iter->skip = skip;
				return 0;
			}
		}
	}
	iter->p = nullptr;
	return 0;
}

namespace {

void *rhashtable_walk_find_next(struct rhash_walk_iter *iter)
{
	struct bucket_table *tbl = iter->walker.tbl;
	struct rhash_list_link *list = iter->list;
	struct rhashtable *ht = iter->ht;
	struct rhash_link *p = nullptr;
	bool list_mode = ht->list_mode;

	if (!tbl)
		return nullptr;

	for (; iter->slot < tbl->size; iter->slot++) {
		unsigned int skip = iter->skip;

		for (p = rht_ptr_rcu(rht_bucket(tbl, iter->slot)); !rht_is_a_nulls(p); p = rcu_dereference(p->next)) {
			if (list_mode) {
				list = container_of(p, struct rhash_list_link, rhead);
				do {
					if (!skip)
						goto found;
					skip--;
					list = rcu_dereference(list->dup_next);
				} while (list);
				continue;
			}
			if (!skip)
				break;
			skip--;
		}
found:
		if (!rht_is_a_nulls(p)) {
			iter->skip++;
			iter->p = p;
			iter->list = list;
			return rht_obj(ht, list_mode ? &list->rhead : p);
		}
		iter->skip = 0;
	}

	iter->p = nullptr;
	smp_rmb();
	iter->walker.tbl = rcu_dereference(tbl->next_table);
	if (iter->walker.tbl) {
		iter->slot = 0;
		iter->skip = 0;
		return ERR_PTR(-EAGAIN);
	}
	iter->end_of_table = true;
	return nullptr;
}

} // namespace

void *rhashtable_walk_next(struct rhash_walk_iter *iter)
{
	struct rhash_list_link *list = iter->list;
	struct rhashtable *ht = iter->ht;
	struct rhash_link *p = iter->p;
	bool list_mode = ht->list_mode;

	if (p) {
		if (!list_mode || !(list = rcu_dereference(list->dup_next))) {
			p = rcu_dereference(p->next);
			list = container_of(p, struct rhash_list_link, rhead);
		}
		if (!rht_is_a_nulls(p)) {
			iter->skip++;
			iter->p = p;
			iter->list = list;
			return rht_obj(ht, list_mode ? &list->rhead : p);
		}
		// The bucket is done: search on from the next one.
		iter->skip = 0;
		iter->slot++;
	}
	return rhashtable_walk_find_next(iter);
}

void *rhashtable_walk_peek(struct rhash_walk_iter *iter)
{
	struct rhash_link *p = iter->p;

	if (p)
		return rht_obj(iter->ht, iter->ht->list_mode ? &iter->list->rhead : p);
	// skip counts the entry last returned: step back onto it.
	if (iter->skip)
		iter->skip--;
	return rhashtable_walk_find_next(iter);
}

void rhashtable_walk_stop(struct rhash_walk_iter *iter)
{
	struct bucket_table *tbl = iter->walker.tbl;

	if (tbl) {
		struct rhashtable *ht = iter->ht;

		spin_lock(&ht->walker_lock);
		if (READ_ONCE(tbl->rcu.func) != RCU_NOT_QUEUED)
			iter->walker.tbl = nullptr; // being freed: do not park on it
		else
			list_add(&iter->walker.list, &tbl->walkers);
		spin_unlock(&ht->walker_lock);
	}
	rcu_read_unlock();
}
