// Per-user records: one uid_record per user id, and one ucounts per (user
// namespace, user id) whose counts are charged at every level of the
// namespace hierarchy against that level's limits.
#include <kavro/bug.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/user_namespace.h>

struct user_namespace init_user_ns = {
	nullptr, 0, GLOBAL_ROOT_UID, {}, {}, nullptr, {ATOMIC_INIT(1)},
	// Every id but -1 maps to itself.
	{{{{0, 0, 4294967295u}}}, 1},
	{{{{0, 0, 4294967295u}}}, 1},
	{{{{0, 0, 4294967295u}}}, 1},
	GLOBAL_ROOT_GID, USERNS_SETGROUPS_ALLOWED, false, {},
	{nullptr, &userns_operations, PROC_USER_INIT_INO},
};

struct uid_record root_user = {{ATOMIC_INIT(1)}, {nullptr, nullptr}, GLOBAL_ROOT_UID};

namespace {
constexpr unsigned int UIDHASH_SZ = 128;
constexpr unsigned int UCOUNTS_HASH_BITS = 10;
struct hlist_head uidhash_table[UIDHASH_SZ];
struct hlist_head ucounts_hashtable[1u << UCOUNTS_HASH_BITS];
DEFINE_SPINLOCK(uid_table_lock);
DEFINE_SPINLOCK(ucounts_table_lock);

struct hlist_head *uidhashentry(kuid_t uid) { return &uidhash_table[((uid.val >> 7) + uid.val) & (UIDHASH_SZ - 1)]; }

struct hlist_head *ucounts_hashentry(struct user_namespace *ns, kuid_t uid)
{
	const u32 key = static_cast<u32>(reinterpret_cast<unsigned long>(ns) + uid.val);
	return &ucounts_hashtable[(key * 0x61c88647u) >> (32 - UCOUNTS_HASH_BITS)];
}

struct uid_record *uid_hash_find(kuid_t uid, struct hlist_head *head)
{
	for (struct hlist_node *n = head->first; n; n = n->next) {
		auto *up = container_of(n, struct uid_record, hash_link);
		if (uid_eq(up->uid, uid)) {
			refcount_inc(&up->refs);
			return up;
		}
	}
	return nullptr;
}

struct ucounts *find_ucounts(struct user_namespace *ns, kuid_t uid, struct hlist_head *head)
{
	for (struct hlist_node *n = head->first; n; n = n->next) {
		auto *uc = container_of(n, struct ucounts, hash_link);
		if (uc->ns == ns && uid_eq(uc->uid, uid))
			return uc;
	}
	return nullptr;
}

// An increment of a count that must stay within max; false when it would not.
bool inc_ucount_below(atomic_long_t *v, long max)
{
	long c = atomic_long_read(v);
	for (;;) {
		if (c >= max)
			return false;
		if (atomic_long_try_cmpxchg(v, &c, c + 1))
			return true;
	}
}

// The limit that applies one level above ucounts (the namespace's own).
long level_limit(const struct ucounts *iter, enum rlimit_type type) { return iter->ns->rlimit_limits[type]; }
} // namespace

void init_user_ns_limits(int thread_limit)
{
	for (auto &l : init_user_ns.ucount_limits)
		l = thread_limit / 2;
	for (auto &l : init_user_ns.rlimit_limits)
		l = UCOUNT_TOO_BIG;
	const unsigned long flags = _raw_spin_lock_irqsave(&uid_table_lock);
	if (hlist_unhashed(&root_user.hash_link))
		hlist_add_head(&root_user.hash_link, uidhashentry(GLOBAL_ROOT_UID));
	_raw_spin_unlock_irqrestore(&uid_table_lock, flags);
}

struct uid_record *find_user(kuid_t uid)
{
	const unsigned long flags = _raw_spin_lock_irqsave(&uid_table_lock);
	struct uid_record *up = uid_hash_find(uid, uidhashentry(uid));
	_raw_spin_unlock_irqrestore(&uid_table_lock, flags);
	return up;
}

void free_uid(struct uid_record *up)
{
	if (!up)
		return;
	unsigned long flags = _raw_spin_lock_irqsave(&uid_table_lock);
	if (!refcount_dec_and_test(&up->refs)) {
		_raw_spin_unlock_irqrestore(&uid_table_lock, flags);
		return;
	}
	__hlist_del(&up->hash_link);
	INIT_HLIST_NODE(&up->hash_link);
	_raw_spin_unlock_irqrestore(&uid_table_lock, flags);
	if (WARN_ON_ONCE(up == &root_user))
		return;
	kfree(up);
}

struct uid_record *alloc_uid(kuid_t uid)
{
	struct hlist_head *head = uidhashentry(uid);
	if (struct uid_record *up = find_user(uid))
		return up;
	auto *fresh = static_cast<struct uid_record *>(kzalloc(sizeof(struct uid_record), GFP_KERNEL));
	if (!fresh)
		return nullptr;
	fresh->uid = uid;
	refcount_set(&fresh->refs, 1);
	const unsigned long flags = _raw_spin_lock_irqsave(&uid_table_lock);
	struct uid_record *up = uid_hash_find(uid, head);
	if (!up) {
		hlist_add_head(&fresh->hash_link, head);
		up = fresh;
		fresh = nullptr;
	}
	_raw_spin_unlock_irqrestore(&uid_table_lock, flags);
	kfree(fresh);
	return up;
}

struct ucounts *get_ucounts(struct ucounts *ucounts)
{
	if (ucounts && atomic_add_negative(1, &ucounts->refs)) {
		put_ucounts(ucounts);
		return nullptr;
	}
	return ucounts;
}

struct ucounts *alloc_ucounts(struct user_namespace *ns, kuid_t uid)
{
	struct hlist_head *head = ucounts_hashentry(ns, uid);
	unsigned long flags = _raw_spin_lock_irqsave(&ucounts_table_lock);
	struct ucounts *uc = find_ucounts(ns, uid, head);
	_raw_spin_unlock_irqrestore(&ucounts_table_lock, flags);
	if (!uc) {
		auto *fresh = static_cast<struct ucounts *>(kzalloc(sizeof(struct ucounts), GFP_KERNEL));
		if (!fresh)
			return nullptr;
		fresh->ns = ns;
		fresh->uid = uid;
		atomic_set(&fresh->refs, 1);
		flags = _raw_spin_lock_irqsave(&ucounts_table_lock);
		uc = find_ucounts(ns, uid, head);
		if (!uc) {
			hlist_add_head(&fresh->hash_link, head);
			get_user_ns(ns);
			_raw_spin_unlock_irqrestore(&ucounts_table_lock, flags);
			return fresh;
		}
		// Another task made it meanwhile.
		kfree(fresh);
	} else {
		flags = _raw_spin_lock_irqsave(&ucounts_table_lock);
	}
	// A record found in the hash may be on its way out (refs 0): it is
	// unhashed under this lock, so holding the lock keeps it.
	const int refs = atomic_inc_return(&uc->refs);
	_raw_spin_unlock_irqrestore(&ucounts_table_lock, flags);
	if (refs <= 0) {
		put_ucounts(uc);
		return nullptr;
	}
	return uc;
}

void put_ucounts(struct ucounts *ucounts)
{
	unsigned long flags;
	int old = atomic_read(&ucounts->refs);
	// Drops above 1 need no lock; the last one unhashes under it.
	while (old > 1) {
		if (atomic_try_cmpxchg(&ucounts->refs, &old, old - 1))
			return;
	}
	flags = _raw_spin_lock_irqsave(&ucounts_table_lock);
	if (!atomic_dec_and_test(&ucounts->refs)) {
		_raw_spin_unlock_irqrestore(&ucounts_table_lock, flags);
		return;
	}
	__hlist_del(&ucounts->hash_link);
	INIT_HLIST_NODE(&ucounts->hash_link);
	_raw_spin_unlock_irqrestore(&ucounts_table_lock, flags);
	put_user_ns(ucounts->ns);
	kfree(ucounts);
}

struct ucounts *inc_ucount(struct user_namespace *ns, kuid_t uid, enum ucount_type type)
{
	struct ucounts *ucounts = alloc_ucounts(ns, uid);
	if (!ucounts)
		return nullptr;
	struct ucounts *iter;
	for (iter = ucounts; iter; iter = iter->ns->creator_ucounts)
		if (!inc_ucount_below(&iter->counts[type], iter->ns->ucount_limits[type]))
			break;
	if (!iter)
		return ucounts;
	// Undo the levels below the one that refused.
	for (struct ucounts *bad = iter, *u = ucounts; u != bad; u = u->ns->creator_ucounts)
		atomic_long_dec(&u->counts[type]);
	put_ucounts(ucounts);
	return nullptr;
}

void dec_ucount(struct ucounts *ucounts, enum ucount_type type)
{
	for (struct ucounts *iter = ucounts; iter; iter = iter->ns->creator_ucounts) {
		long c = atomic_long_read(&iter->counts[type]);
		for (;;) {
			if (WARN_ON_ONCE(c <= 0))
				break;
			if (atomic_long_try_cmpxchg(&iter->counts[type], &c, c - 1))
				break;
		}
	}
	put_ucounts(ucounts);
}

long inc_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v)
{
	long ret = 0, max = UCOUNT_TOO_BIG;
	for (struct ucounts *iter = ucounts; iter; iter = iter->ns->creator_ucounts) {
		const long nr = atomic_long_add_return(v, &iter->rlimit_counts[type]);
		if (nr < 0 || nr > max)
			ret = UCOUNT_TOO_BIG;
		else if (iter == ucounts)
			ret = nr;
		max = level_limit(iter, type);
	}
	return ret;
}

bool dec_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v)
{
	long first = -1;
	for (struct ucounts *iter = ucounts; iter; iter = iter->ns->creator_ucounts) {
		const long dec = atomic_long_sub_return(v, &iter->rlimit_counts[type]);
		WARN_ON_ONCE(dec < 0);
		if (iter == ucounts)
			first = dec;
	}
	return first == 0;
}

namespace {
void do_dec_rlimit_put_ucounts(struct ucounts *ucounts, struct ucounts *last, enum rlimit_type type)
{
	struct ucounts *iter, *next;
	for (iter = ucounts; iter != last; iter = next) {
		const long dec = atomic_long_sub_return(1, &iter->rlimit_counts[type]);
		WARN_ON_ONCE(dec < 0);
		next = iter->ns->creator_ucounts;
		if (dec == 0)
			put_ucounts(iter);
	}
}
} // namespace

void dec_rlimit_put_ucounts(struct ucounts *ucounts, enum rlimit_type type)
{
	do_dec_rlimit_put_ucounts(ucounts, nullptr, type);
}

long inc_rlimit_get_ucounts(struct ucounts *ucounts, enum rlimit_type type, bool override_rlimit)
{
	long max = UCOUNT_TOO_BIG, ret = 0;
	struct ucounts *iter;
	for (iter = ucounts; iter; iter = iter->ns->creator_ucounts) {
		const long nr = atomic_long_add_return(1, &iter->rlimit_counts[type]);
		if (nr < 0 || nr > max)
			goto dec_unwind;
		if (iter == ucounts)
			ret = nr;
		if (nr == 1 && !get_ucounts(iter))
			goto dec_unwind;
		if (!override_rlimit)
			max = level_limit(iter, type);
	}
	return ret;
dec_unwind:
	{
		const long dec = atomic_long_sub_return(1, &iter->rlimit_counts[type]);
		WARN_ON_ONCE(dec < 0);
	}
	do_dec_rlimit_put_ucounts(ucounts, iter, type);
	return 0;
}

bool is_rlimit_overlimit(struct ucounts *ucounts, enum rlimit_type type, unsigned long rlimit)
{
	long max = rlimit > static_cast<unsigned long>(UCOUNT_TOO_BIG) ? UCOUNT_TOO_BIG : static_cast<long>(rlimit);
	for (struct ucounts *iter = ucounts; iter; iter = iter->ns->creator_ucounts) {
		const long val = get_rlimit_value(iter, type);
		if (val < 0 || val > max)
			return true;
		max = level_limit(iter, type);
	}
	return false;
}
