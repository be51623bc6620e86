// The dentry cache: names looked up, hashed by (parent, name), linked to
// their parents and children, retained on their super block's LRU while
// unused, and moved under the global rename sequence lock.
#include <kavro/cdev.h>
#include <kavro/bug.h>
#include <kavro/dcache.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/jiffies.h>
#include <kavro/large_hash.h>
#include <kavro/namei.h>
#include <kavro/mount.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/wait_bit.h>
#include <kavro/file.h>
#include "internal.h"

struct rename_seqlock rename_lock = {SEQCNT_ZERO(rename_lock.seq), __SPIN_LOCK_UNLOCKED(rename_lock.lock)};

namespace {

struct hlist_head *dentry_hashtable;
unsigned int d_hash_shift; // 32 minus log2 of the bucket count
unsigned long dhash_entries;
struct kmem_cache *dentry_cache;
atomic_long_t nr_dentry, nr_dentry_unused, nr_dentry_negative;
DEFINE_SPINLOCK(dcache_hash_lock);
// Dentries being looked up, invisible to the hash; also guards the
// hashing of such a dentry when its lookup ends.
DEFINE_SPINLOCK(in_lookup_lock);
struct hlist_head in_lookup_list;

int set_dhash_entries(char *str)
{
	if (!str)
		return 0;
	return kstrtoul(str, 0, &dhash_entries) == 0;
}
__setup("dhash_entries=", set_dhash_entries);

// A name too long for the dentry itself; shared by renames and snapshots.
struct external_name {
	atomic_t count;
	struct rcu_callback head;
	unsigned char name[];
};

struct external_name *external_name(const struct dentry *dentry)
{
	return container_of(const_cast<unsigned char *>(dentry->d_name.name), struct external_name, name[0]);
}

bool dname_external(const struct dentry *dentry) { return dentry->d_name.name != dentry->d_iname; }

void free_external_name_rcu(struct rcu_callback *head) { kfree(container_of(head, struct external_name, head)); }

void put_external_name(struct external_name *p)
{
	if (atomic_dec_and_test(&p->count))
		call_rcu(&p->head, free_external_name_rcu);
}

struct hlist_head *d_hash(u32 hash) { return dentry_hashtable + (hash >> d_hash_shift); }

inline void d_lock(struct dentry *d) { spin_lock(&d->d_lockref.lock); }
inline void d_unlock(struct dentry *d) { spin_unlock(&d->d_lockref.lock); }
inline bool d_trylock(struct dentry *d) { return spin_trylock(&d->d_lockref.lock); }

void __d_free(struct rcu_callback *head)
{
	struct dentry *dentry = container_of(head, struct dentry, d_rcu);
	kmem_cache_free(dentry_cache, dentry);
}

void dentry_free(struct dentry *dentry)
{
	WARN_ON(!hlist_unhashed(&dentry->d_alias) && dentry->d_alias.pprev);
	if (dname_external(dentry))
		put_external_name(external_name(dentry));
	if (dentry->d_flags & DCF_NORCU)
		kmem_cache_free(dentry_cache, dentry);
	else
		call_rcu(&dentry->d_rcu, __d_free);
}

unsigned int d_flags_for_inode(struct inode *inode)
{
	unsigned int add_flags = DCF_REGULAR_TYPE;
	if (!inode)
		return DCF_MISS_TYPE;
	if (S_ISDIR(inode->i_mode)) {
		add_flags = DCF_DIRECTORY_TYPE;
		if (!(inode->i_opflags & IOPF_LOOKUP)) {
			if (!inode->i_op->lookup)
				add_flags = DCF_AUTODIR_TYPE;
			else
				inode->i_opflags |= IOPF_LOOKUP;
		}
		goto type_determined;
	}
	if (!(inode->i_opflags & IOPF_NOFOLLOW)) {
		if (inode->i_op->get_link) {
			add_flags = DCF_SYMLINK_TYPE;
			goto type_determined;
		}
		inode->i_opflags |= IOPF_NOFOLLOW;
	}
	if (!S_ISREG(inode->i_mode))
		add_flags = DCF_SPECIAL_TYPE;
type_determined:
	if (inode->i_flags & INF_AUTOMOUNT)
		add_flags |= DCF_NEED_AUTOMOUNT;
	return add_flags;
}

void d_lru_add(struct dentry *dentry)
{
	struct super_block *sb = dentry->d_sb;
	dentry->d_flags |= DCF_LRU_LIST;
	spin_lock(&sb->s_lru_lock);
	list_add_tail(&dentry->d_lru, &sb->s_dentry_lru);
	sb->s_nr_dentry_unused++;
	spin_unlock(&sb->s_lru_lock);
	atomic_long_inc(&nr_dentry_unused);
	if (d_is_negative(dentry))
		atomic_long_inc(&nr_dentry_negative);
}

void d_lru_del(struct dentry *dentry)
{
	struct super_block *sb = dentry->d_sb;
	dentry->d_flags &= ~DCF_LRU_LIST;
	spin_lock(&sb->s_lru_lock);
	list_del_init(&dentry->d_lru);
	sb->s_nr_dentry_unused--;
	spin_unlock(&sb->s_lru_lock);
	atomic_long_dec(&nr_dentry_unused);
	if (d_is_negative(dentry))
		atomic_long_dec(&nr_dentry_negative);
}

// Moves an unused dentry from the LRU (if there) on to a private shrink list.
void d_shrink_add(struct dentry *dentry, struct list_head *list)
{
	if (dentry->d_flags & DCF_LRU_LIST)
		d_lru_del(dentry);
	atomic_long_inc(&nr_dentry_unused);
	dentry->d_flags |= DCF_LRU_LIST | DCF_SHRINK_LIST;
	list_add(&dentry->d_lru, list);
}

void d_shrink_del(struct dentry *dentry)
{
	list_del_init(&dentry->d_lru);
	dentry->d_flags &= ~(DCF_LRU_LIST | DCF_SHRINK_LIST);
	atomic_long_dec(&nr_dentry_unused);
}

void ___d_drop(struct dentry *dentry)
{
	if (d_unhashed(dentry))
		return;
	spin_lock(&dcache_hash_lock);
	__hlist_del(&dentry->d_hash);
	dentry->d_hash.pprev = nullptr; // next stays for lock-free walkers
	spin_unlock(&dcache_hash_lock);
}

void __d_rehash(struct dentry *entry)
{
	spin_lock(&dcache_hash_lock);
	hlist_add_head(&entry->d_hash, d_hash(entry->d_name.hash));
	spin_unlock(&dcache_hash_lock);
}

// Detaches the inode of a positive dentry; both locks held on entry,
// dropped on return.
void dentry_unlink_inode(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	write_seqcount_begin(&dentry->d_seq);
	dentry->d_flags &= ~(DCF_TYPE_MASK | DCF_NEED_AUTOMOUNT);
	dentry->d_inode = nullptr;
	if (dentry->d_flags & DCF_LRU_LIST)
		atomic_long_inc(&nr_dentry_negative);
	__hlist_del(&dentry->d_alias);
	INIT_HLIST_NODE(&dentry->d_alias);
	write_seqcount_end(&dentry->d_seq);
	d_unlock(dentry);
	spin_unlock(&inode->i_lock);
	if (dentry->d_op && dentry->d_op->d_iput)
		dentry->d_op->d_iput(dentry, inode);
	else
		iput(inode);
}

// Kills a dentry whose count is 0, with its lock (and its inode's lock) held;
// returns its parent, locked, when this was the parent's last reference.
struct dentry *__dentry_kill(struct dentry *dentry)
{
	struct dentry *parent = nullptr;
	bool can_free = true;

	lockref_mark_dead(&dentry->d_lockref);
	if (dentry->d_flags & DCF_OP_PRUNE)
		dentry->d_op->d_prune(dentry);
	if ((dentry->d_flags & (DCF_LRU_LIST | DCF_SHRINK_LIST)) == DCF_LRU_LIST)
		d_lru_del(dentry);
	__d_drop(dentry);
	if (dentry->d_inode)
		dentry_unlink_inode(dentry);
	else
		d_unlock(dentry);
	atomic_long_dec(&nr_dentry);
	if (dentry->d_op && dentry->d_op->d_release)
		dentry->d_op->d_release(dentry);
	cond_resched();

	if (!IS_ROOT(dentry)) {
		parent = dentry->d_parent;
		d_lock(parent);
	}
	d_lock(dentry);
	dentry->d_flags |= DCF_KILLED;
	if (parent)
		list_del_init(&dentry->d_child);
	if (dentry->d_flags & DCF_SHRINK_LIST)
		can_free = false;
	d_unlock(dentry);
	if (can_free)
		dentry_free(dentry);
	if (parent && --parent->d_lockref.count) {
		d_unlock(parent);
		return nullptr;
	}
	return parent;
}

// With the dentry locked and its count 0, takes its inode's lock too; false
// (dentry still locked) when the dentry got used meanwhile.
bool lock_for_kill(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	if (dentry->d_lockref.count)
		return false;
	if (!inode || spin_trylock(&inode->i_lock))
		return true;
	do {
		d_unlock(dentry);
		spin_lock(&inode->i_lock);
		d_lock(dentry);
		if (inode == dentry->d_inode)
			break;
		spin_unlock(&inode->i_lock);
		inode = dentry->d_inode;
	} while (inode);
	if (!dentry->d_lockref.count)
		return true;
	if (inode)
		spin_unlock(&inode->i_lock);
	return false;
}

// The retention test of an unused dentry (locked): true when it is kept.
bool retain_dentry(struct dentry *dentry)
{
	if (d_unhashed(dentry))
		return false;
	if (dentry->d_flags & (DCF_DISCONNECTED | DCF_DONTCACHE))
		return false;
	if ((dentry->d_flags & DCF_OP_DELETE) && dentry->d_op->d_delete(dentry))
		return false;
	if (!(dentry->d_flags & DCF_LRU_LIST))
		d_lru_add(dentry);
	else if (!(dentry->d_flags & DCF_REFERENCED))
		dentry->d_flags |= DCF_REFERENCED;
	return true;
}

// Finishes a put whose count reached 0 with the dentry locked: retains it or
// kills it and every parent whose last reference that was.
void finish_dput(struct dentry *dentry)
{
	while (dentry) {
		if (dentry->d_lockref.count || retain_dentry(dentry)) {
			d_unlock(dentry);
			return;
		}
		if (!lock_for_kill(dentry)) {
			d_unlock(dentry);
			return;
		}
		dentry = __dentry_kill(dentry);
	}
}

void __d_instantiate(struct dentry *dentry, struct inode *inode)
{
	unsigned int add_flags = d_flags_for_inode(inode);
	WARN_ON(d_in_lookup(dentry));
	d_lock(dentry);
	if ((dentry->d_flags & (DCF_LRU_LIST | DCF_SHRINK_LIST)) == DCF_LRU_LIST)
		atomic_long_dec(&nr_dentry_negative);
	hlist_add_head(&dentry->d_alias, &inode->i_dentry);
	write_seqcount_begin(&dentry->d_seq);
	dentry->d_inode = inode;
	dentry->d_flags = (dentry->d_flags & ~DCF_TYPE_MASK) | add_flags;
	write_seqcount_end(&dentry->d_seq);
	d_unlock(dentry);
}

// Hashes the dentry, ending its lookup and attaching inode (whose lock the
// caller holds, dropped here) if given.
void __d_add(struct dentry *dentry, struct inode *inode)
{
	const bool in_lookup = d_in_lookup(dentry);
	if (in_lookup)
		spin_lock(&in_lookup_lock);
	d_lock(dentry);
	if (in_lookup) {
		__hlist_del(&dentry->d_alias);
		INIT_HLIST_NODE(&dentry->d_alias);
		dentry->d_flags &= ~DCF_PAR_LOOKUP;
	}
	if (inode) {
		unsigned int add_flags = d_flags_for_inode(inode);
		hlist_add_head(&dentry->d_alias, &inode->i_dentry);
		write_seqcount_begin(&dentry->d_seq);
		dentry->d_inode = inode;
		dentry->d_flags = (dentry->d_flags & ~DCF_TYPE_MASK) | add_flags;
		write_seqcount_end(&dentry->d_seq);
	}
	__d_rehash(dentry);
	d_unlock(dentry);
	if (in_lookup) {
		spin_unlock(&in_lookup_lock);
		wake_up_var(&dentry->d_flags);
	}
	if (inode)
		spin_unlock(&inode->i_lock);
}

void copy_name(struct dentry *dentry, struct dentry *target)
{
	struct external_name *old_name = dname_external(dentry) ? external_name(dentry) : nullptr;
	if (dname_external(target)) {
		atomic_inc(&external_name(target)->count);
		dentry->d_name = target->d_name;
	} else {
		memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
		dentry->d_name.name = dentry->d_iname;
		dentry->d_name.hash = target->d_name.hash;
		dentry->d_name.len = target->d_name.len;
	}
	if (old_name)
		put_external_name(old_name);
}

void swap_names(struct dentry *dentry, struct dentry *target)
{
	if (dname_external(target)) {
		if (dname_external(dentry)) {
			const unsigned char *t = target->d_name.name;
			target->d_name.name = dentry->d_name.name;
			dentry->d_name.name = t;
		} else {
			memcpy(target->d_iname, dentry->d_name.name, dentry->d_name.len + 1);
			dentry->d_name.name = target->d_name.name;
			target->d_name.name = target->d_iname;
		}
	} else if (dname_external(dentry)) {
		memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
		target->d_name.name = dentry->d_name.name;
		dentry->d_name.name = dentry->d_iname;
	} else {
		unsigned char tmp[DNAME_INLINE_LEN];
		memcpy(tmp, dentry->d_iname, DNAME_INLINE_LEN);
		memcpy(dentry->d_iname, target->d_iname, DNAME_INLINE_LEN);
		memcpy(target->d_iname, tmp, DNAME_INLINE_LEN);
	}
	u32 h = dentry->d_name.hash, l = dentry->d_name.len;
	dentry->d_name.hash = target->d_name.hash;
	dentry->d_name.len = target->d_name.len;
	target->d_name.hash = h;
	target->d_name.len = l;
}

// Moves dentry to target's name and parent (swapping them for exchange);
// rename_lock held for writing.
void __d_move(struct dentry *dentry, struct dentry *target, bool exchange)
{
	struct dentry *old_parent = dentry->d_parent, *p, *lock_a, *lock_b = nullptr;
	WARN_ON(!dentry->d_inode);
	if (WARN_ON(dentry == target))
		return;
	BUG_ON(d_ancestor(dentry, target));
	p = d_ancestor(old_parent, target);
	if (IS_ROOT(dentry)) {
		lock_a = target->d_parent;
	} else if (!p) {
		lock_a = target->d_parent;
		lock_b = old_parent;
	} else {
		lock_a = old_parent;
		if (p != target)
			lock_b = target->d_parent;
	}
	d_lock(lock_a);
	if (lock_b)
		d_lock(lock_b);
	d_lock(dentry);
	d_lock(target);
	const bool target_in_lookup = d_in_lookup(target);
	if (target_in_lookup) {
		spin_lock(&in_lookup_lock);
		__hlist_del(&target->d_alias);
		INIT_HLIST_NODE(&target->d_alias);
		target->d_flags &= ~DCF_PAR_LOOKUP;
		spin_unlock(&in_lookup_lock);
	}
	write_seqcount_begin(&dentry->d_seq);
	write_seqcount_begin(&target->d_seq);
	___d_drop(dentry);
	___d_drop(target);
	dentry->d_parent = target->d_parent;
	if (!exchange) {
		copy_name(dentry, target); // the target stays unhashed
		dentry->d_parent->d_lockref.count++;
		if (dentry != old_parent)
			WARN_ON(!--old_parent->d_lockref.count);
	} else {
		target->d_parent = old_parent;
		swap_names(dentry, target);
		list_move(&target->d_child, &target->d_parent->d_subdirs);
		__d_rehash(target);
	}
	list_move(&dentry->d_child, &dentry->d_parent->d_subdirs);
	__d_rehash(dentry);
	write_seqcount_end(&target->d_seq);
	write_seqcount_end(&dentry->d_seq);
	if (target_in_lookup)
		wake_up_var(&target->d_flags);
	d_unlock(target);
	d_unlock(dentry);
	if (lock_b)
		d_unlock(lock_b);
	d_unlock(lock_a);
}

void write_rename_lock(void)
{
	spin_lock(&rename_lock.lock);
	write_seqcount_begin(&rename_lock.seq);
}

void write_rename_unlock(void)
{
	write_seqcount_end(&rename_lock.seq);
	spin_unlock(&rename_lock.lock);
}

// The generic walk of a subtree; the callback sees each dentry locked.
enum d_walk_ret { D_WALK_CONTINUE, D_WALK_QUIT, D_WALK_NORETRY, D_WALK_SKIP };

// Walks the subtree holding rename_lock and the locks of every dentry on
// the path from the start, so that nothing on the path moves or dies.
void d_walk(struct dentry *parent, void *data, enum d_walk_ret (*enter)(void *, struct dentry *))
{
	spin_lock(&rename_lock.lock);
	struct dentry *this_parent = parent;
	d_lock(this_parent);
	enum d_walk_ret ret = enter(data, this_parent);
	if (ret == D_WALK_QUIT || ret == D_WALK_SKIP) {
		d_unlock(this_parent);
		spin_unlock(&rename_lock.lock);
		return;
	}
	struct list_head *next = this_parent->d_subdirs.next;
	for (;;) {
		while (next != &this_parent->d_subdirs) {
			struct dentry *dentry = list_entry(next, struct dentry, d_child);
			next = next->next;
			if (dentry->d_flags & DCF_CURSOR)
				continue;
			d_lock(dentry);
			ret = enter(data, dentry);
			if (ret == D_WALK_QUIT) {
				d_unlock(dentry);
				goto out;
			}
			if (ret == D_WALK_SKIP || list_empty(&dentry->d_subdirs)) {
				d_unlock(dentry);
				continue;
			}
			this_parent = dentry; // descend, keeping its lock
			next = dentry->d_subdirs.next;
		}
		if (this_parent == parent)
			break;
		struct dentry *child = this_parent;
		this_parent = child->d_parent;
		next = child->d_child.next;
		d_unlock(child);
	}
out:
	// Unlock the path back up to the start.
	while (this_parent != parent) {
		struct dentry *up = this_parent->d_parent;
		d_unlock(this_parent);
		this_parent = up;
	}
	d_unlock(parent);
	spin_unlock(&rename_lock.lock);
}

struct select_data {
	struct dentry *start;
	struct list_head dispose;
	long found;
};

enum d_walk_ret select_collect(void *_data, struct dentry *dentry)
{
	struct select_data *data = static_cast<struct select_data *>(_data);
	if (data->start == dentry)
		return D_WALK_CONTINUE;
	if (dentry->d_flags & DCF_SHRINK_LIST) {
		data->found++;
	} else if (!dentry->d_lockref.count) {
		d_shrink_add(dentry, &data->dispose);
		data->found++;
	}
	if (!list_empty(&data->dispose) && need_resched())
		return D_WALK_QUIT;
	return D_WALK_CONTINUE;
}

void shrink_kill(struct dentry *victim)
{
	struct dentry *parent = __dentry_kill(victim);
	if (parent)
		finish_dput(parent);
}

} // namespace

void shrink_dentry_list(struct list_head *list)
{
	while (!list_empty(list)) {
		struct dentry *dentry = list_entry(list->prev, struct dentry, d_lru);
		d_lock(dentry);
		if (!lock_for_kill(dentry)) {
			const bool can_free = dentry->d_flags & DCF_KILLED;
			d_shrink_del(dentry);
			d_unlock(dentry);
			if (can_free)
				dentry_free(dentry);
			continue;
		}
		d_shrink_del(dentry);
		shrink_kill(dentry);
	}
}

u32 full_name_hash(const void *salt, const char *name, unsigned int len)
{
	u32 x = 0, y = static_cast<u32>(reinterpret_cast<unsigned long>(salt));
	const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
	while (len >= 4) {
		u32 w = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24);
		x ^= w;
		y ^= x;
		x = (x << 7) | (x >> 25);
		x += y;
		y = (y << 20) | (y >> 12);
		y *= 9;
		p += 4;
		len -= 4;
	}
	if (len) {
		u32 w = 0;
		for (unsigned int i = 0; i < len; i++)
			w |= static_cast<u32>(p[i]) << (8 * i);
		x ^= w;
	}
	return (y ^ (x * 0x61C88647U)) * 0x61C88647U;
}

u64 hashlen_string(const void *salt, const char *name)
{
	const u32 len = static_cast<u32>(strlen(name));
	return (static_cast<u64>(len) << 32) | full_name_hash(salt, name, len);
}

void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op)
{
	WARN_ON_ONCE(dentry->d_op);
	WARN_ON_ONCE(dentry->d_flags & (DCF_OP_HASH | DCF_OP_COMPARE | DCF_OP_REVALIDATE | DCF_OP_WEAK_REVALIDATE |
					DCF_OP_DELETE | DCF_OP_REAL));
	dentry->d_op = op;
	if (!op)
		return;
	if (op->d_hash)
		dentry->d_flags |= DCF_OP_HASH;
	if (op->d_compare)
		dentry->d_flags |= DCF_OP_COMPARE;
	if (op->d_revalidate)
		dentry->d_flags |= DCF_OP_REVALIDATE;
	if (op->d_weak_revalidate)
		dentry->d_flags |= DCF_OP_WEAK_REVALIDATE;
	if (op->d_delete)
		dentry->d_flags |= DCF_OP_DELETE;
	if (op->d_prune)
		dentry->d_flags |= DCF_OP_PRUNE;
	if (op->d_real)
		dentry->d_flags |= DCF_OP_REAL;
}

static struct dentry *__d_alloc(struct super_block *sb, const struct qstr *name)
{
	struct dentry *dentry = static_cast<struct dentry *>(kmem_cache_alloc(dentry_cache, GFP_KERNEL));
	if (!dentry)
		return nullptr;
	dentry->d_iname[DNAME_INLINE_LEN - 1] = 0;
	static const struct qstr slash = QSTR_INIT("/", 1);
	if (!name)
		name = &slash;
	unsigned char *dname;
	if (name->len > DNAME_INLINE_LEN - 1) {
		struct external_name *p = static_cast<struct external_name *>(
			kmalloc(sizeof(struct external_name) + name->len + 1, GFP_KERNEL));
		if (!p) {
			kmem_cache_free(dentry_cache, dentry);
			return nullptr;
		}
		atomic_set(&p->count, 1);
		dname = p->name;
	} else {
		dname = dentry->d_iname;
	}
	dentry->d_name.len = name->len;
	dentry->d_name.hash = name->hash;
	memcpy(dname, name->name, name->len);
	dname[name->len] = 0;
	dentry->d_name.name = dname;
	dentry->d_lockref.lock_count = 0;
	dentry->d_lockref.count = 1;
	dentry->d_flags = 0;
	seqcount_init(&dentry->d_seq);
	dentry->d_inode = nullptr;
	dentry->d_parent = dentry;
	dentry->d_sb = sb;
	dentry->d_op = nullptr;
	dentry->d_fsdata = nullptr;
	INIT_HLIST_NODE(&dentry->d_hash);
	INIT_LIST_HEAD(&dentry->d_lru);
	INIT_LIST_HEAD(&dentry->d_subdirs);
	INIT_HLIST_NODE(&dentry->d_alias);
	INIT_LIST_HEAD(&dentry->d_child);
	d_set_d_op(dentry, sb->s_d_op);
	if (dentry->d_op && dentry->d_op->d_init && dentry->d_op->d_init(dentry)) {
		if (dname_external(dentry))
			kfree(external_name(dentry));
		kmem_cache_free(dentry_cache, dentry);
		return nullptr;
	}
	atomic_long_inc(&nr_dentry);
	return dentry;
}

struct dentry *d_alloc(struct dentry *parent, const struct qstr *name)
{
	struct dentry *dentry = __d_alloc(parent->d_sb, name);
	if (!dentry)
		return nullptr;
	d_lock(parent);
	parent->d_lockref.count++; // the child's reference
	dentry->d_parent = parent;
	list_add(&dentry->d_child, &parent->d_subdirs);
	d_unlock(parent);
	return dentry;
}

struct dentry *d_alloc_name(struct dentry *parent, const char *name)
{
	struct qstr q;
	q.name = reinterpret_cast<const unsigned char *>(name);
	const u64 hl = hashlen_string(parent, name);
	q.hash = static_cast<u32>(hl);
	q.len = static_cast<u32>(hl >> 32);
	return d_alloc(parent, &q);
}

struct dentry *d_alloc_anon(struct super_block *sb) { return __d_alloc(sb, nullptr); }

struct dentry *d_alloc_cursor(struct dentry *parent)
{
	struct dentry *dentry = d_alloc_anon(parent->d_sb);
	if (dentry) {
		dentry->d_flags |= DCF_CURSOR;
		dentry->d_parent = dget(parent);
	}
	return dentry;
}

static const struct dentry_operations anon_ops = {.d_dname = simple_dname};

struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name)
{
	struct dentry *dentry = __d_alloc(sb, name);
	if (dentry) {
		dentry->d_flags |= DCF_NORCU;
		if (!sb->s_d_op)
			d_set_d_op(dentry, &anon_ops);
	}
	return dentry;
}

struct dentry *d_make_root(struct inode *root_inode)
{
	struct dentry *res = nullptr;
	if (root_inode) {
		res = d_alloc_anon(root_inode->i_sb);
		if (res)
			d_instantiate(res, root_inode);
		else
			iput(root_inode);
	}
	return res;
}

struct dentry *d_obtain_alias(struct inode *inode)
{
	if (!inode)
		return ERR_PTR<struct dentry>(-ESTALE);
	if (IS_ERR(inode))
		return reinterpret_cast<struct dentry *>(inode);
	struct dentry *res = d_find_any_alias(inode);
	if (res) {
		iput(inode);
		return res;
	}
	struct dentry *tmp = d_alloc_anon(inode->i_sb);
	if (!tmp) {
		iput(inode);
		return ERR_PTR<struct dentry>(-ENOMEM);
	}
	spin_lock(&inode->i_lock);
	if (inode->i_dentry.first) {
		res = hlist_entry(inode->i_dentry.first, struct dentry, d_alias);
		dget(res);
		spin_unlock(&inode->i_lock);
		dput(tmp);
		iput(inode);
		return res;
	}
	tmp->d_flags |= DCF_DISCONNECTED;
	__d_instantiate(tmp, inode);
	spin_unlock(&inode->i_lock);
	return tmp;
}

void d_instantiate(struct dentry *entry, struct inode *inode)
{
	BUG_ON(entry->d_alias.pprev);
	if (inode) {
		spin_lock(&inode->i_lock);
		__d_instantiate(entry, inode);
		spin_unlock(&inode->i_lock);
	}
}

void d_instantiate_new(struct dentry *entry, struct inode *inode)
{
	BUG_ON(entry->d_alias.pprev);
	BUG_ON(!inode);
	spin_lock(&inode->i_lock);
	__d_instantiate(entry, inode);
	WARN_ON(!(inode->i_state & INS_NEW));
	inode->i_state &= ~(INS_NEW | INS_CREATING);
	spin_unlock(&inode->i_lock);
	smp_mb();
	wake_up_var(&inode->i_state);
}

void d_add(struct dentry *entry, struct inode *inode)
{
	if (inode)
		spin_lock(&inode->i_lock);
	__d_add(entry, inode);
}

void d_lookup_done(struct dentry *dentry)
{
	if (!d_in_lookup(dentry))
		return;
	spin_lock(&in_lookup_lock);
	d_lock(dentry);
	__hlist_del(&dentry->d_alias);
	INIT_HLIST_NODE(&dentry->d_alias);
	dentry->d_flags &= ~DCF_PAR_LOOKUP;
	d_unlock(dentry);
	spin_unlock(&in_lookup_lock);
	wake_up_var(&dentry->d_flags);
}

struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry)
{
	if (IS_ERR(inode))
		return reinterpret_cast<struct dentry *>(inode);
	BUG_ON(!d_unhashed(dentry));
	if (!inode)
		goto out;
	spin_lock(&inode->i_lock);
	if (S_ISDIR(inode->i_mode) && inode->i_dentry.first) {
		struct dentry *alias = hlist_entry(inode->i_dentry.first, struct dentry, d_alias);
		dget(alias);
		spin_unlock(&inode->i_lock);
		write_rename_lock();
		if (d_ancestor(alias, dentry)) {
			write_rename_unlock();
			static DEFINE_RATELIMIT_STATE(loop_rs, 5 * HZ, 10);
			if (__ratelimit(&loop_rs))
				pr_warn("VFS: Lookup of '%s' in %s %s would have caused loop\n",
					dentry->d_name.name, inode->i_sb->s_type->name, inode->i_sb->s_id);
			dput(alias);
			iput(inode);
			return ERR_PTR<struct dentry>(-ELOOP);
		}
		__d_move(alias, dentry, false);
		write_rename_unlock();
		iput(inode);
		return alias;
	}
	__d_add(dentry, inode);
	return nullptr;
out:
	__d_add(dentry, nullptr);
	return nullptr;
}

void __d_drop(struct dentry *dentry)
{
	if (!d_unhashed(dentry)) {
		___d_drop(dentry);
		write_seqcount_begin(&dentry->d_seq);
		write_seqcount_end(&dentry->d_seq);
	}
}

void d_drop(struct dentry *dentry)
{
	d_lock(dentry);
	__d_drop(dentry);
	d_unlock(dentry);
}

void d_rehash(struct dentry *entry)
{
	d_lock(entry);
	__d_rehash(entry);
	d_unlock(entry);
}

void d_delete(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	spin_lock(&inode->i_lock);
	d_lock(dentry);
	if (dentry->d_lockref.count == 1) {
		dentry->d_flags &= ~DCF_CANT_MOUNT;
		dentry_unlink_inode(dentry);
	} else {
		__d_drop(dentry);
		d_unlock(dentry);
		spin_unlock(&inode->i_lock);
	}
}

bool d_same_name(const struct dentry *dentry, const struct dentry *parent, const struct qstr *name)
{
	if (parent->d_flags & DCF_OP_COMPARE)
		return parent->d_op->d_compare(dentry, dentry->d_name.len,
					       reinterpret_cast<const char *>(dentry->d_name.name), name) == 0;
	return dentry->d_name.len == name->len && !memcmp(dentry->d_name.name, name->name, name->len);
}

struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name)
{
	struct hlist_head *b = d_hash(name->hash);
	struct dentry *found = nullptr;
	rcu_read_lock();
	for (struct hlist_node *n = READ_ONCE(b->first); n; n = READ_ONCE(n->next)) {
		struct dentry *dentry = hlist_entry(n, struct dentry, d_hash);
		if (dentry->d_name.hash != name->hash)
			continue;
		d_lock(dentry);
		if (dentry->d_parent != parent || d_unhashed(dentry) || !d_same_name(dentry, parent, name)) {
			d_unlock(dentry);
			continue;
		}
		dentry->d_lockref.count++;
		found = dentry;
		d_unlock(dentry);
		break;
	}
	rcu_read_unlock();
	return found;
}

struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name, unsigned int *seqp)
{
	struct hlist_head *b = d_hash(name->hash);
	for (struct hlist_node *n = READ_ONCE(b->first); n; n = READ_ONCE(n->next)) {
		struct dentry *dentry = hlist_entry(n, struct dentry, d_hash);
		if (READ_ONCE(dentry->d_name.hash) != name->hash)
			continue;
		unsigned int seq = read_seqcount_begin(&dentry->d_seq);
		if (READ_ONCE(dentry->d_parent) != parent || d_unhashed(dentry))
			continue;
		const u32 len = READ_ONCE(dentry->d_name.len);
		const unsigned char *str = READ_ONCE(dentry->d_name.name);
		if (parent->d_flags & DCF_OP_COMPARE) {
			if (read_seqcount_retry(&dentry->d_seq, seq))
				continue;
			if (parent->d_op->d_compare(dentry, len, reinterpret_cast<const char *>(str), name))
				continue;
		} else if (len != name->len || memcmp(str, name->name, len)) {
			continue;
		}
		*seqp = seq;
		return dentry;
	}
	return nullptr;
}

struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name)
{
	struct dentry *dentry;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&rename_lock.seq);
		dentry = __d_lookup(parent, name);
		if (dentry)
			break;
	} while (read_seqcount_retry(&rename_lock.seq, seq));
	return dentry;
}

struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name)
{
	name->hash = full_name_hash(dir, reinterpret_cast<const char *>(name->name), name->len);
	if (dir->d_flags & DCF_OP_HASH) {
		int err = dir->d_op->d_hash(dir, name);
		if (err < 0)
			return ERR_PTR<struct dentry>(err);
	}
	return d_lookup(dir, name);
}

struct dentry *d_alloc_parallel(struct dentry *parent, const struct qstr *name, struct wait_queue_head *wq)
{
	struct dentry *new_dentry = d_alloc(parent, name);
	if (!new_dentry)
		return ERR_PTR<struct dentry>(-ENOMEM);
	new_dentry->d_flags |= DCF_PAR_LOOKUP | (parent->d_flags & DCF_DISCONNECTED);
	new_dentry->d_wait = wq;
retry:
	struct dentry *dentry = d_lookup(parent, name);
	if (dentry) {
		dput(new_dentry);
		return dentry;
	}
	spin_lock(&in_lookup_lock);
	// A lookup that ended since is hashed under this lock.
	dentry = __d_lookup(parent, name);
	if (dentry) {
		spin_unlock(&in_lookup_lock);
		dput(new_dentry);
		return dentry;
	}
	for (struct hlist_node *n = in_lookup_list.first; n; n = n->next) {
		dentry = hlist_entry(n, struct dentry, d_alias);
		if (dentry->d_name.hash != name->hash || dentry->d_parent != parent)
			continue;
		if (!d_same_name(dentry, parent, name))
			continue;
		d_lock(dentry);
		if (__lockref_is_dead(&dentry->d_lockref)) {
			d_unlock(dentry);
			continue;
		}
		dentry->d_lockref.count++;
		d_unlock(dentry);
		spin_unlock(&in_lookup_lock);
		wait_var_event(&dentry->d_flags, !(READ_ONCE(dentry->d_flags) & DCF_PAR_LOOKUP));
		d_lock(dentry);
		const bool same = dentry->d_name.hash == name->hash && dentry->d_parent == parent &&
				  !d_unhashed(dentry) && d_same_name(dentry, parent, name);
		d_unlock(dentry);
		if (!same) {
			dput(dentry);
			goto retry;
		}
		dput(new_dentry);
		return dentry;
	}
	hlist_add_head(&new_dentry->d_alias, &in_lookup_list);
	spin_unlock(&in_lookup_lock);
	return new_dentry;
}

struct dentry *dget(struct dentry *dentry)
{
	if (dentry)
		lockref_get(&dentry->d_lockref);
	return dentry;
}

struct dentry *dget_parent(struct dentry *dentry)
{
	for (;;) {
		struct dentry *ret = READ_ONCE(dentry->d_parent);
		d_lock(ret);
		if (ret != dentry->d_parent) {
			d_unlock(ret);
			continue;
		}
		BUG_ON(!ret->d_lockref.count);
		ret->d_lockref.count++;
		d_unlock(ret);
		return ret;
	}
}

void dput(struct dentry *dentry)
{
	if (!dentry)
		return;
	if (lockref_put_or_lock(&dentry->d_lockref))
		return;
	// The count is 1 and the lock held.
	if (WARN_ON(dentry->d_lockref.count <= 0)) {
		d_unlock(dentry);
		return;
	}
	dentry->d_lockref.count--;
	finish_dput(dentry);
}

struct dentry *d_find_any_alias(struct inode *inode)
{
	struct dentry *de = nullptr;
	spin_lock(&inode->i_lock);
	if (inode->i_dentry.first)
		de = dget(hlist_entry(inode->i_dentry.first, struct dentry, d_alias));
	spin_unlock(&inode->i_lock);
	return de;
}

struct dentry *d_find_alias(struct inode *inode)
{
	struct dentry *de = nullptr;
	spin_lock(&inode->i_lock);
	if (S_ISDIR(inode->i_mode)) {
		if (inode->i_dentry.first)
			de = dget(hlist_entry(inode->i_dentry.first, struct dentry, d_alias));
	} else {
		for (struct hlist_node *n = inode->i_dentry.first; n; n = n->next) {
			struct dentry *alias = hlist_entry(n, struct dentry, d_alias);
			if (!d_unhashed(alias)) {
				de = dget(alias);
				break;
			}
		}
	}
	spin_unlock(&inode->i_lock);
	return de;
}

void d_prune_aliases(struct inode *inode)
{
	LIST_HEAD(dispose);
	spin_lock(&inode->i_lock);
	for (struct hlist_node *n = inode->i_dentry.first; n; n = n->next) {
		struct dentry *dentry = hlist_entry(n, struct dentry, d_alias);
		d_lock(dentry);
		if (!dentry->d_lockref.count && !(dentry->d_flags & DCF_SHRINK_LIST))
			d_shrink_add(dentry, &dispose);
		d_unlock(dentry);
	}
	spin_unlock(&inode->i_lock);
	shrink_dentry_list(&dispose);
}

void d_move(struct dentry *dentry, struct dentry *target)
{
	write_rename_lock();
	__d_move(dentry, target, false);
	write_rename_unlock();
}

void d_exchange(struct dentry *dentry1, struct dentry *dentry2)
{
	write_rename_lock();
	WARN_ON(!dentry1->d_inode || !dentry2->d_inode);
	WARN_ON(IS_ROOT(dentry1) || IS_ROOT(dentry2));
	__d_move(dentry1, dentry2, true);
	write_rename_unlock();
}

struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2)
{
	for (struct dentry *p = p2; !IS_ROOT(p); p = p->d_parent) {
		if (p->d_parent == p1)
			return p;
	}
	return nullptr;
}

bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry)
{
	if (new_dentry == old_dentry)
		return true;
	unsigned int seq = read_seqcount_begin(&rename_lock.seq);
	rcu_read_lock();
	bool res = d_ancestor(old_dentry, new_dentry) != nullptr;
	rcu_read_unlock();
	if (!read_seqcount_retry(&rename_lock.seq, seq))
		return res;
	spin_lock(&rename_lock.lock);
	res = d_ancestor(old_dentry, new_dentry) != nullptr;
	spin_unlock(&rename_lock.lock);
	return res;
}

unsigned long d_parent_ino(struct dentry *dentry)
{
	d_lock(dentry);
	unsigned long ino = dentry->d_parent->d_inode ? dentry->d_parent->d_inode->i_ino : 0;
	d_unlock(dentry);
	return ino;
}

// Moves up to nr dentries from the super block's LRU on to dispose. With
// aging, used ones leave the LRU and referenced ones get one more pass.
static long isolate_lru_dentries(struct super_block *sb, long nr, struct list_head *dispose, bool aging)
{
	long isolated = 0;
	spin_lock(&sb->s_lru_lock);
	for (long n = 0; n < nr && !list_empty(&sb->s_dentry_lru); n++) {
		struct dentry *dentry = list_first_entry(&sb->s_dentry_lru, struct dentry, d_lru);
		if (!d_trylock(dentry)) {
			list_move_tail(&dentry->d_lru, &sb->s_dentry_lru);
			continue;
		}
		if (aging && dentry->d_lockref.count) {
			list_del_init(&dentry->d_lru);
			dentry->d_flags &= ~DCF_LRU_LIST;
			sb->s_nr_dentry_unused--;
			atomic_long_dec(&nr_dentry_unused);
			if (d_is_negative(dentry))
				atomic_long_dec(&nr_dentry_negative);
		} else if (aging && (dentry->d_flags & DCF_REFERENCED)) {
			dentry->d_flags &= ~DCF_REFERENCED;
			list_move_tail(&dentry->d_lru, &sb->s_dentry_lru);
		} else {
			list_move(&dentry->d_lru, dispose);
			sb->s_nr_dentry_unused--;
			dentry->d_flags |= DCF_SHRINK_LIST;
			if (d_is_negative(dentry))
				atomic_long_dec(&nr_dentry_negative);
			isolated++;
		}
		d_unlock(dentry);
	}
	spin_unlock(&sb->s_lru_lock);
	return isolated;
}

long prune_dcache_sb(struct super_block *sb, long nr)
{
	LIST_HEAD(dispose);
	long freed = isolate_lru_dentries(sb, nr, &dispose, true);
	shrink_dentry_list(&dispose);
	return freed;
}

void shrink_dcache_sb(struct super_block *sb)
{
	for (;;) {
		LIST_HEAD(dispose);
		isolate_lru_dentries(sb, 1024, &dispose, false);
		spin_lock(&sb->s_lru_lock);
		const bool more = !list_empty(&sb->s_dentry_lru);
		spin_unlock(&sb->s_lru_lock);
		shrink_dentry_list(&dispose);
		if (!more)
			return;
		cond_resched();
	}
}

void shrink_dcache_parent(struct dentry *parent)
{
	for (;;) {
		struct select_data data;
		data.start = parent;
		INIT_LIST_HEAD(&data.dispose);
		data.found = 0;
		d_walk(parent, &data, select_collect);
		if (!list_empty(&data.dispose)) {
			shrink_dentry_list(&data.dispose);
			continue;
		}
		cond_resched();
		if (!data.found)
			break;
	}
}

static enum d_walk_ret umount_check(void *_data, struct dentry *dentry)
{
	if (dentry == _data && dentry->d_lockref.count == 1)
		return D_WALK_CONTINUE;
	if (!list_empty(&dentry->d_subdirs))
		return D_WALK_CONTINUE;
	if (dentry == _data)
		return D_WALK_CONTINUE;
	struct inode *inode = dentry->d_inode;
	pr_err("BUG: Dentry %p{i=%lx,n=%s}  still in use (%d) [unmount of %s %s]\n", dentry,
	       inode ? inode->i_ino : 0UL, dentry->d_name.name, dentry->d_lockref.count, dentry->d_sb->s_type->name,
	       dentry->d_sb->s_id);
	return D_WALK_CONTINUE;
}

void shrink_dcache_for_umount(struct super_block *sb)
{
	struct dentry *dentry = sb->s_root;
	if (!dentry)
		return;
	sb->s_root = nullptr;
	shrink_dcache_parent(dentry);
	d_walk(dentry, dentry, umount_check);
	d_drop(dentry);
	dput(dentry);
}

static enum d_walk_ret find_submount(void *_data, struct dentry *dentry)
{
	struct dentry **victim = static_cast<struct dentry **>(_data);
	if (d_mountpoint(dentry)) {
		dentry->d_lockref.count++;
		*victim = dentry;
		return D_WALK_QUIT;
	}
	return D_WALK_CONTINUE;
}

void d_invalidate(struct dentry *dentry)
{
	bool had_submounts = false;
	d_lock(dentry);
	if (d_unhashed(dentry)) {
		d_unlock(dentry);
		return;
	}
	__d_drop(dentry);
	d_unlock(dentry);
	if (!dentry->d_inode)
		return;
	shrink_dcache_parent(dentry);
	for (;;) {
		struct dentry *victim = nullptr;
		d_walk(dentry, &victim, find_submount);
		if (!victim) {
			if (had_submounts)
				shrink_dcache_parent(dentry);
			return;
		}
		had_submounts = true;
		__detach_mounts(victim);
		dput(victim);
	}
}

static enum d_walk_ret d_genocide_kill(void *data, struct dentry *dentry)
{
	if (dentry != data) {
		if (d_unhashed(dentry) || !dentry->d_inode)
			return D_WALK_SKIP;
		if (!(dentry->d_flags & DCF_GENOCIDE)) {
			dentry->d_flags |= DCF_GENOCIDE;
			dentry->d_lockref.count--;
		}
	}
	return D_WALK_CONTINUE;
}

void d_genocide(struct dentry *parent) { d_walk(parent, parent, d_genocide_kill); }

int d_set_mounted(struct dentry *dentry)
{
	int ret = -ENOENT;
	write_rename_lock();
	for (struct dentry *p = dentry->d_parent; !IS_ROOT(p); p = p->d_parent) {
		d_lock(p);
		const bool dead = d_unhashed(p);
		d_unlock(p);
		if (dead)
			goto out;
	}
	d_lock(dentry);
	if (!d_unlinked(dentry)) {
		ret = -EBUSY;
		if (!d_mountpoint(dentry) && !(dentry->d_flags & DCF_CANT_MOUNT)) {
			dentry->d_flags |= DCF_MOUNTED;
			ret = 0;
		} else if (dentry->d_flags & DCF_CANT_MOUNT) {
			ret = -ENOENT;
		}
	}
	d_unlock(dentry);
out:
	write_rename_unlock();
	return ret;
}

void take_dentry_name_snapshot(struct name_snapshot *name, struct dentry *dentry)
{
	d_lock(dentry);
	name->name = dentry->d_name;
	if (dname_external(dentry)) {
		atomic_inc(&external_name(dentry)->count);
	} else {
		memcpy(name->inline_name, dentry->d_iname, dentry->d_name.len + 1);
		name->name.name = name->inline_name;
	}
	d_unlock(dentry);
}

void release_dentry_name_snapshot(struct name_snapshot *name)
{
	if (name->name.name != name->inline_name)
		put_external_name(container_of(const_cast<unsigned char *>(name->name.name), struct external_name,
					       name[0]));
}

long dcache_nr_dentry(void) { return atomic_long_read(&nr_dentry); }
long dcache_nr_unused(void) { return atomic_long_read(&nr_dentry_unused); }
long dcache_nr_negative(void) { return atomic_long_read(&nr_dentry_negative); }

void __init vfs_caches_init_early(void)
{
	INIT_HLIST_HEAD(&in_lookup_list);
	unsigned int shift;
	dentry_hashtable = static_cast<struct hlist_head *>(
		alloc_large_system_hash("Dentry cache", sizeof(struct hlist_head), dhash_entries, 13,
					LARGE_HASH_EARLY | LARGE_HASH_ZERO, &shift, nullptr, 2, 0));
	d_hash_shift = 32 - shift;
	inode_init_early();
}

void __init vfs_caches_init(void)
{
	names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	dentry_cache = kmem_cache_create("dentry", sizeof(struct dentry), 0, SLAB_RECLAIM_ACCOUNT | SLAB_PANIC,
					 nullptr);
	inode_init();
	files_init();
	files_maxfiles_init();
	mnt_init();
	chrdev_init();
}

void d_mark_tmpfile(struct file *file, struct inode *inode)
{
	struct dentry *dentry = file->f_path.dentry;
	BUG_ON(dname_external(dentry) || !hlist_unhashed(&dentry->d_alias) || !d_unlinked(dentry));
	d_lock(dentry->d_parent);
	d_lock(dentry);
	dentry->d_name.len = static_cast<u32>(sprintf(reinterpret_cast<char *>(dentry->d_iname), "#%llu",
						      static_cast<unsigned long long>(inode->i_ino)));
	d_unlock(dentry);
	d_unlock(dentry->d_parent);
}

void d_tmpfile(struct file *file, struct inode *inode)
{
	drop_nlink(inode);
	__mark_inode_dirty(inode, INS_DIRTY_ALL);
	d_mark_tmpfile(file, inode);
	d_instantiate(file->f_path.dentry, inode);
}
