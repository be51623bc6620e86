// Mount objects and the mount tree: what is mounted where, references,
// write access, and the in-kernel mounting routines.
#include <kavro/cmdline.h>
#include <kavro/shmem_fs.h>
#include <kavro/bug.h>
#include <kavro/anon_inodes.h>
#include <kavro/atomic.h>
#include <kavro/uaccess.h>
#include <kavro/mm_util.h>
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fs_context.h>
#include <kavro/fs_struct.h>
#include <kavro/idr.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/large_hash.h>
#include <kavro/kernfs.h>
#include <kavro/mount.h>
#include <kavro/mnt_namespace.h>
#include <kavro/nsproxy.h>
#include <kavro/fork.h>
#include <kavro/proc_fs.h>
#include <kavro/security.h>
#include <kavro/sysctl.h>
#include <kavro/task_struct.h>
#include <kavro/user_namespace.h>
#include <kavro/sysfs.h>
#include <kavro/namei.h>
#include <kavro/panic.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <x86/page.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include "internal.h"
#include "mount.h"

namespace {

// Marks internal mounts, which belong to no namespace.
struct mnt_namespace *const MNT_NS_INTERNAL = reinterpret_cast<struct mnt_namespace *>(-EINVAL);

struct hlist_head *mount_hashtable, *mountpoint_hashtable;
unsigned int m_hash_mask, m_hash_shift, mp_hash_mask, mp_hash_shift;
unsigned long mhash_entries, mphash_entries;
struct kmem_cache *mnt_cache;
DEFINE_IDA(mnt_id_ida);
u64 mnt_id_ctr = 0x80000000ULL;
DEFINE_SPINLOCK(mnt_id_ctr_lock);
DECLARE_RWSEM(mount_topology_rwsem);
struct mount_seqlock_t {
	seqcount_t seq;
	spinlock_word lock;
} mount_lock = {SEQCNT_ZERO(mount_lock.seq), __SPIN_LOCK_UNLOCKED(mount_lock.lock)};
struct mnt_namespace init_mnt_ns_storage;

// Every named namespace in the order of its sequence number.
LIST_HEAD(mnt_ns_list);
DEFINE_RWLOCK(mnt_ns_list_lock);
u64 mnt_ns_seq = 1; // the last sequence number handed out; the initial namespace takes 2
DEFINE_SPINLOCK(mnt_ns_seq_lock);

int sysctl_mount_max = 100000;

const struct ctl_table fs_namespace_sysctls[] = {
	{"mount-max", &sysctl_mount_max, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ONE, nullptr},
};

int __init init_fs_namespace_sysctls(void)
{
	__register_sysctl_init("fs", fs_namespace_sysctls, "fs_namespace_sysctls", ARRAY_SIZE(fs_namespace_sysctls));
	return 0;
}
fs_initcall(init_fs_namespace_sysctls);

void mnt_ns_tree_add(struct mnt_namespace *ns)
{
	_raw_write_lock(&mnt_ns_list_lock);
	struct list_head *pos = mnt_ns_list.prev;
	while (pos != &mnt_ns_list && list_entry(pos, struct mnt_namespace, ns_list)->seq > ns->seq)
		pos = pos->prev;
	list_add(&ns->ns_list, pos);
	_raw_write_unlock(&mnt_ns_list_lock);
}

int set_mhash_entries(char *str) { return str && kstrtoul(str, 0, &mhash_entries) == 0; }
__setup("mhash_entries=", set_mhash_entries);
int set_mphash_entries(char *str) { return str && kstrtoul(str, 0, &mphash_entries) == 0; }
__setup("mphash_entries=", set_mphash_entries);
char *initramfs_options;
int initramfs_options_setup(char *str)
{
	initramfs_options = str;
	return 1;
}
__setup("initramfs_options=", initramfs_options_setup);

void lock_mount_hash(void)
{
	spin_lock(&mount_lock.lock);
	write_seqcount_begin(&mount_lock.seq);
}
void unlock_mount_hash(void)
{
	write_seqcount_end(&mount_lock.seq);
	spin_unlock(&mount_lock.lock);
}

struct hlist_head *m_hash(struct vfsmount *mnt, struct dentry *dentry)
{
	unsigned long tmp = (reinterpret_cast<unsigned long>(mnt) >> 7) + (reinterpret_cast<unsigned long>(dentry) >> 7);
	tmp = tmp + (tmp >> m_hash_shift);
	return &mount_hashtable[tmp & m_hash_mask];
}

struct hlist_head *mp_hash(struct dentry *dentry)
{
	unsigned long tmp = reinterpret_cast<unsigned long>(dentry) >> 7;
	tmp = tmp + (tmp >> mp_hash_shift);
	return &mountpoint_hashtable[tmp & mp_hash_mask];
}

struct mount *alloc_vfsmnt(const char *name)
{
	struct mount *mnt = static_cast<struct mount *>(kmem_cache_zalloc(mnt_cache, GFP_KERNEL));
	if (!mnt)
		return nullptr;
	int id = ida_alloc(&mnt_id_ida, GFP_KERNEL);
	if (id < 0) {
		kmem_cache_free(mnt_cache, mnt);
		return nullptr;
	}
	mnt->mnt_id = id;
	spin_lock(&mnt_id_ctr_lock);
	mnt->mnt_id_unique = ++mnt_id_ctr;
	spin_unlock(&mnt_id_ctr_lock);
	mnt->mnt_devname = kstrdup_const(name ? name : "none", GFP_KERNEL);
	if (!mnt->mnt_devname) {
		ida_free(&mnt_id_ida, id);
		kmem_cache_free(mnt_cache, mnt);
		return nullptr;
	}
	atomic_set(&mnt->mnt_count, 1);
	INIT_HLIST_NODE(&mnt->mnt_hash);
	INIT_LIST_HEAD(&mnt->mnt_mounts);
	INIT_LIST_HEAD(&mnt->mnt_child);
	INIT_LIST_HEAD(&mnt->mnt_instance);
	INIT_LIST_HEAD(&mnt->mnt_list);
	INIT_HLIST_NODE(&mnt->mnt_mp_list);
	INIT_LIST_HEAD(&mnt->mnt_share);
	INIT_LIST_HEAD(&mnt->mnt_slave_list);
	INIT_LIST_HEAD(&mnt->mnt_slave);
	INIT_LIST_HEAD(&mnt->mnt_prop);
	mnt->mnt.mnt_idmap = &nop_mnt_idmap;
	return mnt;
}

void delayed_free_vfsmnt(struct rcu_callback *head)
{
	struct mount *mnt = container_of(head, struct mount, mnt_rcu);
	kfree_const(mnt->mnt_devname);
	kmem_cache_free(mnt_cache, mnt);
}

void change_mnt_propagation(struct mount *mnt, unsigned long type);

void cleanup_mnt(struct mount *mnt)
{
	WARN_ON(atomic_read(&mnt->mnt_writers));
	// A mount released without being unmounted may still be in a peer group.
	if (!list_empty(&mnt->mnt_share) || !list_empty(&mnt->mnt_slave) || !list_empty(&mnt->mnt_slave_list)) {
		lock_mount_hash();
		change_mnt_propagation(mnt, MR_PRIVATE);
		unlock_mount_hash();
	}
	dput(mnt->mnt.mnt_root);
	deactivate_super(mnt->mnt.mnt_sb);
	ida_free(&mnt_id_ida, mnt->mnt_id);
	call_rcu(&mnt->mnt_rcu, delayed_free_vfsmnt);
}

struct mountpoint_record *lookup_mountpoint(struct dentry *dentry)
{
	for (struct hlist_node *n = mp_hash(dentry)->first; n; n = n->next) {
		struct mountpoint_record *mp = hlist_entry(n, struct mountpoint_record, m_hash);
		if (mp->m_dentry == dentry) {
			mp->m_count++;
			return mp;
		}
	}
	return nullptr;
}

// A record for the dentry, counted; topology lock held for writing.
struct mountpoint_record *get_mountpoint(struct dentry *dentry)
{
	struct mountpoint_record *mp, *new_mp = nullptr;
	for (;;) {
		if (d_mountpoint(dentry)) {
			if (d_unlinked(dentry)) {
				kfree(new_mp);
				return ERR_PTR<struct mountpoint_record>(-ENOENT);
			}
			spin_lock(&mount_lock.lock);
			mp = lookup_mountpoint(dentry);
			spin_unlock(&mount_lock.lock);
			if (mp) {
				kfree(new_mp);
				return mp;
			}
		}
		if (!new_mp) {
			new_mp = static_cast<struct mountpoint_record *>(kmalloc(sizeof(*new_mp), GFP_KERNEL));
			if (!new_mp)
				return ERR_PTR<struct mountpoint_record>(-ENOMEM);
		}
		int ret = d_set_mounted(dentry);
		if (ret == -EBUSY)
			continue;
		if (ret) {
			kfree(new_mp);
			return ERR_PTR<struct mountpoint_record>(ret);
		}
		new_mp->m_dentry = dget(dentry);
		new_mp->m_count = 1;
		INIT_HLIST_HEAD(&new_mp->m_list);
		spin_lock(&mount_lock.lock);
		hlist_add_head(&new_mp->m_hash, mp_hash(dentry));
		spin_unlock(&mount_lock.lock);
		return new_mp;
	}
}

// Counts a record down; mount_lock held. The dentry is put by the caller.
struct dentry *put_mountpoint(struct mountpoint_record *mp)
{
	if (--mp->m_count)
		return nullptr;
	struct dentry *dentry = mp->m_dentry;
	BUG_ON(mp->m_list.first);
	spin_lock(&dentry->d_lockref.lock);
	dentry->d_flags &= ~DCF_MOUNTED;
	spin_unlock(&dentry->d_lockref.lock);
	__hlist_del(&mp->m_hash);
	kfree(mp);
	return dentry;
}

void mnt_set_mountpoint(struct mount *mnt, struct mountpoint_record *mp, struct mount *child_mnt)
{
	mp->m_count++;
	atomic_inc(&mnt->mnt_count);
	child_mnt->mnt_mountpoint = mp->m_dentry;
	child_mnt->mnt_parent = mnt;
	child_mnt->mnt_mp = mp;
	hlist_add_head(&child_mnt->mnt_mp_list, &mp->m_list);
}

// Detaches mnt from its parent; mount_lock held. Returns the old record's
// dentry when the record went away.
struct dentry *unhash_mnt(struct mount *mnt, struct mount **old_parent)
{
	*old_parent = mnt->mnt_parent;
	mnt->mnt_parent = mnt;
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	list_del_init(&mnt->mnt_child);
	__hlist_del(&mnt->mnt_hash);
	INIT_HLIST_NODE(&mnt->mnt_hash);
	__hlist_del(&mnt->mnt_mp_list);
	INIT_HLIST_NODE(&mnt->mnt_mp_list);
	struct dentry *d = put_mountpoint(mnt->mnt_mp);
	mnt->mnt_mp = nullptr;
	return d;
}

void attach_mnt(struct mount *mnt, struct mount *parent, struct mountpoint_record *mp)
{
	mnt_set_mountpoint(parent, mp, mnt);
	hlist_add_head(&mnt->mnt_hash, m_hash(&parent->mnt, mp->m_dentry));
	list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
}

void mnt_add_to_ns(struct mnt_namespace *ns, struct mount *mnt)
{
	mnt->mnt_ns = ns;
	list_add_tail(&mnt->mnt_list, &ns->list);
	ns->nr_mounts++;
}

// Every mount of the tree under mnt (mnt first, parents before children).
template <typename Fn> void for_each_in_tree(struct mount *mnt, Fn fn)
{
	fn(mnt);
	struct mount *child;
	list_for_each_entry(child, &mnt->mnt_mounts, mnt_child)
		for_each_in_tree(child, fn);
}

// Clone flags of clone_mnt and copy_tree.
constexpr int CL_EXPIRE = 0x1, CL_SLAVE = 0x2, CL_COPY_UNBINDABLE = 0x4, CL_MAKE_SHARED = 0x8, CL_PRIVATE = 0x10,
	      CL_SHARED_TO_SLAVE = 0x20, CL_COPY_MNT_NS_FILE = 0x40;

// Propagation: peer groups (mounts whose events reach each other), slaves
// (which receive their master group's events) and the walks over them.
// Everything here runs with the topology lock held for writing.

DEFINE_IDA(mnt_group_ida);

inline bool mnt_shared(const struct mount *m) { return m->mnt.mnt_flags & MNTF_SHARED; }
inline bool mnt_slave(const struct mount *m) { return m->mnt_master != nullptr; }
// A mount outside any real namespace neither receives propagation nor passes it to slaves.
inline bool mnt_new(const struct mount *m)
{
	return !m->mnt_ns || m->mnt_ns == MNT_NS_INTERNAL || m->mnt_ns->seq == 0;
}
inline struct mount *next_peer(struct mount *p) { return list_entry(p->mnt_share.next, struct mount, mnt_share); }
inline struct mount *first_slave(struct mount *p)
{
	return list_entry(p->mnt_slave_list.next, struct mount, mnt_slave);
}
inline struct mount *last_slave(struct mount *p)
{
	return list_entry(p->mnt_slave_list.prev, struct mount, mnt_slave);
}
inline struct mount *next_slave(struct mount *p) { return list_entry(p->mnt_slave.next, struct mount, mnt_slave); }
inline bool peers(const struct mount *a, const struct mount *b)
{
	return a->mnt_group_id && a->mnt_group_id == b->mnt_group_id;
}

void mnt_release_group_id(struct mount *mnt)
{
	ida_free(&mnt_group_ida, mnt->mnt_group_id);
	mnt->mnt_group_id = 0;
}

void set_mnt_shared(struct mount *mnt)
{
	mnt->mnt.mnt_flags &= ~MNTF_UNBINDABLE;
	mnt->mnt.mnt_flags |= MNTF_SHARED;
}

// Frees the ids invented for the mounts visited before end (all with end null).
void cleanup_group_ids(struct mount *mnt, struct mount *end)
{
	bool stop = false;
	for_each_in_tree(mnt, [&](struct mount *p) {
		if (p == end)
			stop = true;
		if (!stop && p->mnt_group_id && !mnt_shared(p))
			mnt_release_group_id(p);
	});
}

int invent_group_ids(struct mount *mnt, bool recurse)
{
	int err = 0;
	struct mount *failed = nullptr;
	auto invent = [&](struct mount *p) {
		if (err || p->mnt_group_id || mnt_shared(p))
			return;
		const int id = ida_alloc_min(&mnt_group_ida, 1, GFP_KERNEL);
		if (id < 0) {
			err = id;
			failed = p;
			return;
		}
		p->mnt_group_id = id;
	};
	if (recurse)
		for_each_in_tree(mnt, invent);
	else
		invent(mnt);
	if (err)
		cleanup_group_ids(mnt, failed);
	return err;
}

// Inserts list's entries after head.
void list_splice_after(struct list_head *list, struct list_head *head)
{
	if (list_empty(list))
		return;
	struct list_head *first = list->next, *last = list->prev, *at = head->next;
	first->prev = head;
	head->next = first;
	last->next = at;
	at->prev = last;
}

void do_make_slave(struct mount *mnt)
{
	struct mount *master;
	if (list_empty(&mnt->mnt_share)) {
		if (mnt_shared(mnt)) {
			mnt_release_group_id(mnt);
			mnt->mnt.mnt_flags &= ~MNTF_SHARED;
		}
		master = mnt->mnt_master;
		if (!master) {
			while (!list_empty(&mnt->mnt_slave_list)) {
				struct mount *s = first_slave(mnt);
				list_del_init(&s->mnt_slave);
				s->mnt_master = nullptr;
			}
			return;
		}
	} else {
		// The new master is a peer with the same root, or else the next peer.
		master = next_peer(mnt);
		for (struct mount *m = master; m != mnt; m = next_peer(m)) {
			if (m->mnt.mnt_root == mnt->mnt.mnt_root) {
				master = m;
				break;
			}
		}
		list_del_init(&mnt->mnt_share);
		mnt->mnt_group_id = 0;
		mnt->mnt.mnt_flags &= ~MNTF_SHARED;
	}
	struct mount *s;
	list_for_each_entry(s, &mnt->mnt_slave_list, mnt_slave)
		s->mnt_master = master;
	list_move(&mnt->mnt_slave, &master->mnt_slave_list);
	// Its slaves follow it, right after it: groups stay contiguous.
	struct list_head slaves = mnt->mnt_slave_list;
	if (!list_empty(&mnt->mnt_slave_list)) {
		slaves.next->prev = &slaves;
		slaves.prev->next = &slaves;
		list_splice_after(&slaves, &mnt->mnt_slave);
	}
	INIT_LIST_HEAD(&mnt->mnt_slave_list);
	mnt->mnt_master = master;
}

// The four mount(2) types: shared, slave, private, unbindable.
void change_mnt_propagation(struct mount *mnt, unsigned long type)
{
	if (type == MR_SHARED) {
		set_mnt_shared(mnt);
		return;
	}
	do_make_slave(mnt);
	if (type != MR_SLAVE) {
		list_del_init(&mnt->mnt_slave);
		mnt->mnt_master = nullptr;
		if (type == MR_UNBINDABLE)
			mnt->mnt.mnt_flags |= MNTF_UNBINDABLE;
		else
			mnt->mnt.mnt_flags &= ~MNTF_UNBINDABLE;
	}
}

// The next mount after m that receives what origin sends.
struct mount *propagation_next(struct mount *m, struct mount *origin)
{
	if (!mnt_new(m) && !list_empty(&m->mnt_slave_list))
		return first_slave(m);
	for (;;) {
		struct mount *master = m->mnt_master;
		if (master == origin->mnt_master) {
			struct mount *next = next_peer(m);
			return next == origin ? nullptr : next;
		}
		if (m->mnt_slave.next != &master->mnt_slave_list)
			return next_slave(m);
		m = master;
	}
}

// One member of each peer group below origin, in turn.
struct mount *next_group(struct mount *m, struct mount *origin)
{
	for (;;) {
		for (;;) {
			if (!mnt_new(m) && !list_empty(&m->mnt_slave_list))
				return first_slave(m);
			struct mount *next = next_peer(m);
			if (m->mnt_group_id == origin->mnt_group_id) {
				if (next == origin)
					return nullptr;
			} else if (m->mnt_slave.next != &next->mnt_slave) {
				break;
			}
			m = next;
		}
		// m is the last peer of its group.
		for (;;) {
			struct mount *master = m->mnt_master;
			if (m->mnt_slave.next != &master->mnt_slave_list)
				return next_slave(m);
			m = next_peer(master);
			if (master->mnt_group_id == origin->mnt_group_id)
				break;
			if (master->mnt_slave.next == &m->mnt_slave)
				break;
			m = master;
		}
		if (m == origin)
			return nullptr;
	}
}

// The state of one propagate_mnt walk.
struct propagation_walk {
	struct mount *last_dest, *first_source, *last_source, *dest_master;
	struct list_head *list;
};

struct mount *copy_tree(struct mount *src, struct dentry *dentry, int flag);

int propagate_one(struct propagation_walk *w, struct mount *m, struct mountpoint_record *dest_mp)
{
	if (mnt_new(m))
		return 0;
	// A place its root does not show gets nothing.
	if (!is_subdir(dest_mp->m_dentry, m->mnt.mnt_root))
		return 0;
	int type;
	if (peers(m, w->last_dest)) {
		type = CL_MAKE_SHARED;
	} else {
		struct mount *n, *p;
		for (n = m;; n = p) {
			p = n->mnt_master;
			if (p == w->dest_master || (p->mnt.mnt_flags & MNTF_MARKED))
				break;
		}
		bool done;
		do {
			struct mount *parent = w->last_source->mnt_parent;
			if (peers(w->last_source, w->first_source))
				break;
			done = parent->mnt_master == p;
			if (done && peers(n, parent))
				break;
			w->last_source = w->last_source->mnt_master;
		} while (!done);
		type = CL_SLAVE;
		if (mnt_shared(m))
			type |= CL_MAKE_SHARED;
	}
	struct mount *child = copy_tree(w->last_source, w->last_source->mnt.mnt_root, type);
	if (IS_ERR(child))
		return static_cast<int>(PTR_ERR(child));
	lock_mount_hash();
	mnt_set_mountpoint(m, dest_mp, child);
	if (m->mnt_master != w->dest_master)
		m->mnt_master->mnt.mnt_flags |= MNTF_MARKED;
	unlock_mount_hash();
	w->last_dest = m;
	w->last_source = child;
	list_add(&child->mnt_prop, w->list);
	return count_mounts(m->mnt_ns, child);
}

// Copies source onto every mount that receives what dest sends; the
// copies collect on list (through mnt_prop), pointing at their places but
// not yet attached.
int propagate_mnt(struct mount *dest_mnt, struct mountpoint_record *dest_mp, struct mount *source_mnt,
		  struct list_head *list)
{
	struct propagation_walk w = {dest_mnt, source_mnt, source_mnt, dest_mnt->mnt_master, list};
	int ret = 0;
	for (struct mount *n = next_peer(dest_mnt); n != dest_mnt && !ret; n = next_peer(n))
		ret = propagate_one(&w, n, dest_mp);
	for (struct mount *m = ret ? nullptr : next_group(dest_mnt, dest_mnt); m && !ret; m = next_group(m, dest_mnt)) {
		struct mount *n = m;
		do {
			ret = propagate_one(&w, n, dest_mp);
			n = next_peer(n);
		} while (n != m && !ret);
	}
	lock_mount_hash();
	struct mount *c;
	list_for_each_entry(c, list, mnt_prop) {
		struct mount *parent = c->mnt_parent;
		if (parent->mnt_master != dest_mnt->mnt_master)
			parent->mnt_master->mnt.mnt_flags &= ~MNTF_MARKED;
	}
	unlock_mount_hash();
	return ret;
}

// Whether mnt, or a copy of it propagated to another mount, is in use
// beyond refcnt references (or has mounts below it).
bool propagate_mount_busy(struct mount *mnt, int refcnt)
{
	if (!list_empty(&mnt->mnt_mounts) || atomic_read(&mnt->mnt_count) > refcnt)
		return true;
	if (!mnt_has_parent(mnt))
		return false;
	struct mount *parent = mnt->mnt_parent;
	for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		struct vfsmount *cv = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
		if (!cv)
			continue;
		struct mount *c = real_mount(cv);
		int count = 1;
		if (!list_empty(&c->mnt_mounts)) {
			struct mount *only = list_first_entry(&c->mnt_mounts, struct mount, mnt_child);
			const bool topper = c->mnt_mounts.next->next == &c->mnt_mounts &&
					    only->mnt_mountpoint == c->mnt.mnt_root;
			if (!topper)
				continue;
			count = 2;
		}
		if (atomic_read(&c->mnt_count) > count)
			return true;
	}
	return false;
}

// Detaches a mount and its children from the tree and namespace; the
// topology lock is held for writing. The references go at the end.
void umount_tree(struct mount *mnt, struct list_head *dispose_mounts, struct list_head *dispose_dentries)
{
	while (!list_empty(&mnt->mnt_mounts))
		umount_tree(list_first_entry(&mnt->mnt_mounts, struct mount, mnt_child), dispose_mounts,
			    dispose_dentries);
	lock_mount_hash();
	if (mnt->mnt_ns && mnt->mnt_ns != MNT_NS_INTERNAL) {
		list_del_init(&mnt->mnt_list);
		mnt->mnt_ns->nr_mounts--;
	}
	mnt->mnt_ns = nullptr;
	// An unmounted mount is private: it leaves its peer group and its master.
	change_mnt_propagation(mnt, MR_PRIVATE);
	struct mount *parent = nullptr;
	struct dentry *d = nullptr;
	if (mnt_has_parent(mnt))
		d = unhash_mnt(mnt, &parent);
	unlock_mount_hash();
	(void)dispose_dentries;
	dput(d);
	if (parent)
		mntput(&parent->mnt);
	list_add_tail(&mnt->mnt_list, dispose_mounts);
}


// Drops the tree's references on mounts umount_tree took out.
void put_unmounted(struct list_head *dispose)
{
	while (!list_empty(dispose)) {
		struct mount *m = list_first_entry(dispose, struct mount, mnt_list);
		list_del_init(&m->mnt_list);
		mntput(&m->mnt);
	}
}

void drop_tree_locked(struct mount *tree);

// Undoes propagate_one's half-attachment of a copy and drops it.
void drop_propagated_copy(struct mount *c)
{
	lock_mount_hash();
	struct mount *parent = c->mnt_parent;
	__hlist_del(&c->mnt_mp_list);
	INIT_HLIST_NODE(&c->mnt_mp_list);
	struct dentry *d = put_mountpoint(c->mnt_mp);
	c->mnt_mp = nullptr;
	c->mnt_parent = c;
	c->mnt_mountpoint = c->mnt.mnt_root;
	unlock_mount_hash();
	dput(d);
	mntput(&parent->mnt);
	drop_tree_locked(c);
}

// Attaches source at (dest, mp), with copies on every mount that receives
// what dest sends; add_to_ns puts source's tree into dest's namespace (a
// move inside the namespace leaves it there). Topology lock held for writing.
void lock_mnt_tree(struct mount *mnt);

int attach_recursive_mnt(struct mount *source, struct mount *dest, struct mountpoint_record *mp, bool add_to_ns,
			 struct mount **old_parent = nullptr, struct dentry **old_place = nullptr)
{
	LIST_HEAD(copies);
	struct mnt_namespace *ns = dest->mnt_ns;
	if (add_to_ns) {
		const int err = count_mounts(ns, source);
		if (err)
			return err;
	}
	if (mnt_shared(dest)) {
		int err = invent_group_ids(source, true);
		if (!err)
			err = propagate_mnt(dest, mp, source, &copies);
		if (err) {
			while (!list_empty(&copies)) {
				struct mount *c = list_first_entry(&copies, struct mount, mnt_prop);
				list_del_init(&c->mnt_prop);
				c->mnt_parent->mnt_ns->pending_mounts = 0;
				drop_propagated_copy(c);
			}
			cleanup_group_ids(source, nullptr);
			ns->pending_mounts = 0;
			return err;
		}
	}
	lock_mount_hash();
	if (mnt_shared(dest))
		for_each_in_tree(source, [](struct mount *m) { set_mnt_shared(m); });
	// A moved mount leaves its old place (its parent's reference and the
	// place's dentry go to the caller), a tree from an anonymous namespace
	// leaves that namespace.
	if (mnt_has_parent(source))
		*old_place = unhash_mnt(source, old_parent);
	if (add_to_ns) {
		for_each_in_tree(source, [](struct mount *m) {
			if (m->mnt_ns && m->mnt_ns != MNT_NS_INTERNAL) {
				list_del_init(&m->mnt_list);
				m->mnt_ns->nr_mounts--;
			}
			m->mnt_ns = nullptr;
		});
	}
	attach_mnt(source, dest, mp);
	if (add_to_ns)
		for_each_in_tree(source, [dest](struct mount *m) { mnt_add_to_ns(dest->mnt_ns, m); });
	ns->pending_mounts = 0;
	touch_mnt_namespace(dest->mnt_ns);
	while (!list_empty(&copies)) {
		struct mount *c = list_first_entry(&copies, struct mount, mnt_prop);
		list_del_init(&c->mnt_prop);
		struct mount *parent = c->mnt_parent;
		// A copy reaching a namespace of another owner cannot be undone there.
		if (parent->mnt_ns->user_ns != current_mnt_ns()->user_ns)
			lock_mnt_tree(c);
		c->mnt.mnt_flags &= ~MNTF_LOCKED;
		hlist_add_head(&c->mnt_hash, m_hash(&parent->mnt, c->mnt_mountpoint));
		list_add_tail(&c->mnt_child, &parent->mnt_mounts);
		for_each_in_tree(c, [parent](struct mount *m) { mnt_add_to_ns(parent->mnt_ns, m); });
		parent->mnt_ns->pending_mounts = 0;
		touch_mnt_namespace(parent->mnt_ns);
	}
	unlock_mount_hash();
	return 0;
}

// The copies an umount of mnt takes along: what mnt's parent propagated to
// other mounts at the same place, where nothing is mounted on the copy.
void collect_umount_copies(struct mount *mnt, struct list_head *victims)
{
	if (!mnt_has_parent(mnt))
		return;
	struct mount *parent = mnt->mnt_parent;
	for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		struct vfsmount *cv = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
		if (!cv)
			continue;
		struct mount *c = real_mount(cv);
		if (c == mnt || !list_empty(&c->mnt_mounts) || (c->mnt.mnt_flags & MNTF_LOCKED) ||
		    !list_empty(&c->mnt_prop))
			continue;
		list_add_tail(&c->mnt_prop, victims);
	}
}


} // namespace

struct mnt_namespace *current_mnt_ns(void)
{
	const struct nsproxy *nsp = current->nsproxy;
	return nsp && nsp->mnt_ns ? nsp->mnt_ns : &init_mnt_ns_storage;
}

void touch_mnt_namespace(struct mnt_namespace *ns)
{
	WRITE_ONCE(ns->event, ns->event + 1);
	wake_up_interruptible(&ns->poll);
}

int sb_prepare_remount_readonly(struct super_block *sb)
{
	int err = 0;
	lock_mount_hash();
	struct mount *m;
	list_for_each_entry(m, &sb->s_mounts, mnt_instance) {
		if (atomic_read(&m->mnt_writers) > 0) {
			err = -EBUSY;
			break;
		}
	}
	unlock_mount_hash();
	return err;
}

void namespace_read_lock(void) { down_read(&mount_topology_rwsem); }
void namespace_read_unlock(void) { up_read(&mount_topology_rwsem); }

struct vfsmount *mntget(struct vfsmount *mnt)
{
	if (mnt)
		atomic_inc(&real_mount(mnt)->mnt_count);
	return mnt;
}

namespace {
void mntput_no_expire(struct mount *mnt);
} // namespace

void mntput(struct vfsmount *m)
{
	if (!m)
		return;
	struct mount *mnt = real_mount(m);
	if (READ_ONCE(mnt->mnt_expiry_mark))
		WRITE_ONCE(mnt->mnt_expiry_mark, 0);
	mntput_no_expire(mnt);
}

namespace {
void mntput_no_expire(struct mount *mnt)
{
	// A mount in a namespace is never released here: its last reference
	// goes only after it left the tree, which bumps the sequence.
	spin_lock(&mount_lock.lock);
	if (READ_ONCE(mnt->mnt_ns)) {
		atomic_dec(&mnt->mnt_count);
		spin_unlock(&mount_lock.lock);
		return;
	}
	spin_unlock(&mount_lock.lock);
	lock_mount_hash();
	if (!atomic_dec_and_test(&mnt->mnt_count) || mnt->mnt_ns || (mnt->mnt.mnt_flags & MNTF_DOOMED)) {
		unlock_mount_hash();
		return;
	}
	mnt->mnt.mnt_flags |= MNTF_DOOMED;
	list_del_init(&mnt->mnt_instance);
	unlock_mount_hash();
	cleanup_mnt(mnt);
}
} // namespace

void mnt_make_shortterm(struct vfsmount *mnt) { real_mount(mnt)->mnt_ns = nullptr; }

void kern_unmount(struct vfsmount *mnt)
{
	if (IS_ERR_OR_NULL(mnt))
		return;
	mnt_make_shortterm(mnt);
	synchronize_rcu();
	mntput(mnt);
}

bool __mnt_is_readonly(struct vfsmount *mnt)
{
	return (mnt->mnt_flags & MNTF_READONLY) || (mnt->mnt_sb->s_flags & SBF_RDONLY);
}

int mnt_get_write_access(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);
	atomic_inc(&mnt->mnt_writers);
	smp_mb();
	while (READ_ONCE(m->mnt_flags) & MNTF_WRITE_HOLD)
		cpu_relax();
	smp_rmb();
	if (READ_ONCE(m->mnt_sb->s_readonly_remount) || __mnt_is_readonly(m)) {
		atomic_dec(&mnt->mnt_writers);
		return -EROFS;
	}
	return 0;
}

void mnt_put_write_access(struct vfsmount *mnt) { atomic_dec(&real_mount(mnt)->mnt_writers); }

// Freezing does not exist yet, so the write section of the super block is
// always open.
int mnt_want_write(struct vfsmount *m) { return mnt_get_write_access(m); }
void mnt_drop_write(struct vfsmount *mnt) { mnt_put_write_access(mnt); }

struct vfsmount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry)
{
	for (struct hlist_node *n = READ_ONCE(m_hash(mnt, dentry)->first); n; n = READ_ONCE(n->next)) {
		struct mount *p = hlist_entry(n, struct mount, mnt_hash);
		if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == dentry)
			return &p->mnt;
	}
	return nullptr;
}

struct vfsmount *lookup_mnt(const struct path *path)
{
	spin_lock(&mount_lock.lock);
	struct vfsmount *child = mntget(__lookup_mnt(path->mnt, path->dentry));
	spin_unlock(&mount_lock.lock);
	return child;
}

bool path_is_mountpoint(const struct path *path)
{
	if (!d_mountpoint(path->dentry))
		return false;
	spin_lock(&mount_lock.lock);
	struct vfsmount *m = __lookup_mnt(path->mnt, path->dentry);
	const bool res = m && !(m->mnt_flags & MNTF_SYNC_UMOUNT);
	spin_unlock(&mount_lock.lock);
	return res;
}

bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root)
{
	while (&mnt->mnt != root->mnt && mnt_has_parent(mnt)) {
		dentry = mnt->mnt_mountpoint;
		mnt = mnt->mnt_parent;
	}
	return &mnt->mnt == root->mnt && is_subdir(dentry, root->dentry);
}

bool path_is_under(const struct path *path1, const struct path *path2)
{
	spin_lock(&mount_lock.lock);
	bool res = is_path_reachable(real_mount(path1->mnt), path1->dentry, path2);
	spin_unlock(&mount_lock.lock);
	return res;
}

bool __is_local_mountpoint(struct dentry *dentry)
{
	struct mnt_namespace *ns = current_mnt_ns();
	bool is_covered = false;
	down_read(&mount_topology_rwsem);
	struct mount *mnt;
	list_for_each_entry(mnt, &ns->list, mnt_list) {
		if (mnt->mnt_mountpoint == dentry && mnt_has_parent(mnt)) {
			is_covered = true;
			break;
		}
	}
	up_read(&mount_topology_rwsem);
	return is_covered;
}

void __detach_mounts(struct dentry *dentry)
{
	LIST_HEAD(dispose);
	down_write(&mount_topology_rwsem);
	spin_lock(&mount_lock.lock);
	struct mountpoint_record *mp = lookup_mountpoint(dentry);
	spin_unlock(&mount_lock.lock);
	if (!mp) {
		up_write(&mount_topology_rwsem);
		return;
	}
	while (mp->m_list.first) {
		struct mount *mnt = hlist_entry(mp->m_list.first, struct mount, mnt_mp_list);
		if (mnt->mnt_ns && mnt->mnt_ns != MNT_NS_INTERNAL)
			touch_mnt_namespace(mnt->mnt_ns);
		umount_tree(mnt, &dispose, nullptr);
	}
	spin_lock(&mount_lock.lock);
	struct dentry *d = put_mountpoint(mp);
	spin_unlock(&mount_lock.lock);
	up_write(&mount_topology_rwsem);
	dput(d);
	put_unmounted(&dispose);
}

struct vfsmount *vfs_create_mount(struct fs_context *fc)
{
	if (!fc->root)
		return ERR_PTR<struct vfsmount>(-EINVAL);
	struct mount *mnt = alloc_vfsmnt(fc->source);
	if (!mnt)
		return ERR_PTR<struct vfsmount>(-ENOMEM);
	if (fc->sb_flags & SBF_KERNMOUNT)
		mnt->mnt.mnt_flags = MNTF_INTERNAL;
	atomic_inc(&fc->root->d_sb->s_active);
	mnt->mnt.mnt_sb = fc->root->d_sb;
	mnt->mnt.mnt_root = dget(fc->root);
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	mnt->mnt_parent = mnt;
	spin_lock(&mount_lock.lock);
	list_add_tail(&mnt->mnt_instance, &mnt->mnt.mnt_sb->s_mounts);
	spin_unlock(&mount_lock.lock);
	return &mnt->mnt;
}

struct vfsmount *fc_mount(struct fs_context *fc)
{
	int err = vfs_get_tree(fc);
	if (!err) {
		up_write(&fc->root->d_sb->s_umount);
		return vfs_create_mount(fc);
	}
	return ERR_PTR<struct vfsmount>(err);
}

struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data)
{
	if (!type)
		return ERR_PTR<struct vfsmount>(-EINVAL);
	struct fs_context *fc = fs_context_for_mount(type, static_cast<unsigned int>(flags));
	if (IS_ERR(fc))
		return reinterpret_cast<struct vfsmount *>(fc);
	int ret = 0;
	if (name)
		ret = vfs_parse_fs_string(fc, "source", name, strlen(name));
	if (!ret && data && fc->ops->parse_monolithic)
		ret = fc->ops->parse_monolithic(fc, data);
	struct vfsmount *mnt = ret ? ERR_PTR<struct vfsmount>(ret) : fc_mount(fc);
	put_fs_context(fc);
	return mnt;
}

struct vfsmount *kern_mount(struct file_system_type *type)
{
	struct vfsmount *mnt = vfs_kern_mount(type, SBF_KERNMOUNT, type->name, nullptr);
	if (!IS_ERR(mnt))
		real_mount(mnt)->mnt_ns = MNT_NS_INTERNAL;
	return mnt;
}

int do_add_mount_path(struct vfsmount *newm, const struct path *path)
{
	struct mount *newmnt = real_mount(newm);
	struct mount *parent = real_mount(path->mnt);
	int err;
	if (newm->mnt_sb->s_flags & SBF_NOUSER) {
		mntput(newm);
		return -EINVAL;
	}
	inode_lock(path->dentry->d_inode);
	down_write(&mount_topology_rwsem);
	struct mountpoint_record *mp = get_mountpoint(path->dentry);
	if (IS_ERR(mp)) {
		err = static_cast<int>(PTR_ERR(mp));
		goto out;
	}
	if (!parent->mnt_ns || parent->mnt_ns == MNT_NS_INTERNAL) {
		err = -EINVAL;
		goto out_mp;
	}
	// Refuse the same super block mounted on its own root twice.
	if (path->mnt->mnt_sb == newm->mnt_sb && path->mnt->mnt_root == path->dentry) {
		err = -EBUSY;
		goto out_mp;
	}
	if (d_is_symlink(newm->mnt_root)) {
		err = -EINVAL;
		goto out_mp;
	}
	err = attach_recursive_mnt(newmnt, parent, mp, true);
	if (!err)
		newm = nullptr;
out_mp: {
	spin_lock(&mount_lock.lock);
	struct dentry *d = put_mountpoint(mp);
	spin_unlock(&mount_lock.lock);
	dput(d);
}
out:
	up_write(&mount_topology_rwsem);
	inode_unlock(path->dentry->d_inode);
	if (newm)
		mntput(newm);
	return err;
}

// rootfs: the first tree. It is a tmpfs unless the boot names a root
// device ("root=") or a list of root types ("rootfstype=") without tmpfs
// in it; a ramfs then.
static bool is_tmpfs_rootfs;

static void __init init_rootfs(void)
{
	char root[64], types[128];
	const bool root_named = cmdline_find_option(boot_command_line, "root", root, sizeof(root)) > 0;
	const bool types_named = cmdline_find_option(boot_command_line, "rootfstype", types, sizeof(types)) > 0;
	if ((!root_named && !types_named) || (types_named && parse_option_str(types, "tmpfs")))
		is_tmpfs_rootfs = !IS_ERR_OR_NULL(shm_mnt);
}

static int rootfs_init_fs_context(struct fs_context *fc)
{
	if (is_tmpfs_rootfs)
		return shmem_init_fs_context(fc);
	return ramfs_init_fs_context(fc);
}

static struct file_system_type rootfs_fs_type = {
	.name = "rootfs",
	.init_fs_context = rootfs_init_fs_context,
	.kill_sb = kill_litter_super,
};

static void __init init_mount_tree_now(void)
{
	struct vfsmount *mnt = vfs_kern_mount(&rootfs_fs_type, 0, "rootfs", initramfs_options);
	if (IS_ERR(mnt))
		panic("Can't create rootfs");
	struct mnt_namespace *ns = &init_mnt_ns_storage;
	INIT_LIST_HEAD(&ns->list);
	INIT_LIST_HEAD(&ns->ns_list);
	init_waitqueue_head(&ns->poll);
	refcount_set(&ns->count, 1); // init_nsproxy's
	refcount_set(&ns->passive, 1);
	ns->user_ns = &init_user_ns;
	if (ns_alloc_inum(&ns->ns, &mntns_operations))
		panic("Can't allocate the initial mount namespace's inode number");
	ns->seq = ++mnt_ns_seq;
	mnt_ns_tree_add(ns);
	init_nsproxy.mnt_ns = ns;
	struct mount *m = real_mount(mnt);
	m->mnt.mnt_flags |= MNTF_LOCKED;
	ns->root = m;
	mnt_add_to_ns(ns, m);
	struct path root = {mnt, mnt->mnt_root};
	set_fs_pwd(&init_fs, &root);
	set_fs_root(&init_fs, &root);
}

void __init mnt_init(void)
{
	mnt_cache = kmem_cache_create("mnt_cache", sizeof(struct mount), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	mount_hashtable = static_cast<struct hlist_head *>(alloc_large_system_hash(
		"Mount-cache", sizeof(struct hlist_head), mhash_entries, 19, LARGE_HASH_ZERO, &m_hash_shift,
		&m_hash_mask, 0, 0));
	mountpoint_hashtable = static_cast<struct hlist_head *>(alloc_large_system_hash(
		"Mountpoint-cache", sizeof(struct hlist_head), mphash_entries, 19, LARGE_HASH_ZERO, &mp_hash_shift,
		&mp_hash_mask, 0, 0));
	if (!mount_hashtable || !mountpoint_hashtable)
		panic("Failed to allocate mount hash table\n");
	shmem_init();
	init_rootfs();
	kernfs_init();
	if (sysfs_init())
		panic("sysfs_init failed\n");
	init_mount_tree_now();
}

// The root of the initial tree and the initial namespace's mount count, for
// tests and the mount listings.
struct vfsmount *init_root_mount(void) { return &init_mnt_ns_storage.root->mnt; }

struct dentry *mount_parent_of(struct vfsmount *m, struct vfsmount **parent)
{
	struct mount *mnt = real_mount(m);
	struct dentry *mountpoint = nullptr;
	spin_lock(&mount_lock.lock);
	if (mnt_has_parent(mnt)) {
		*parent = mntget(&mnt->mnt_parent->mnt);
		mountpoint = dget(mnt->mnt_mountpoint);
	}
	spin_unlock(&mount_lock.lock);
	return mountpoint;
}

void mount_tree_lock(void) { spin_lock(&mount_lock.lock); }
void mount_tree_unlock(void) { spin_unlock(&mount_lock.lock); }

int mount_step_up(struct vfsmount **m, struct dentry **d)
{
	struct mount *mnt = real_mount(*m);
	if (mnt_has_parent(mnt)) {
		*d = mnt->mnt_mountpoint;
		*m = &mnt->mnt_parent->mnt;
		return 0;
	}
	return (mnt->mnt_ns && mnt->mnt_ns != MNT_NS_INTERNAL) ? 1 : 2;
}

unsigned int mount_seq_begin(void) { return read_seqcount_begin(&mount_lock.seq); }

int __legitimize_mnt(struct vfsmount *bastard, unsigned int seq)
{
	if (read_seqcount_retry(&mount_lock.seq, seq))
		return 1;
	if (!bastard)
		return 0;
	struct mount *mnt = real_mount(bastard);
	atomic_inc(&mnt->mnt_count);
	smp_mb();
	if (!read_seqcount_retry(&mount_lock.seq, seq))
		return 0;
	lock_mount_hash();
	if (bastard->mnt_flags & (MNTF_DOOMED | MNTF_SYNC_UMOUNT)) {
		atomic_dec(&mnt->mnt_count);
		unlock_mount_hash();
		return 1;
	}
	unlock_mount_hash();
	return -1;
}

void mnt_ids(const struct vfsmount *m, int *id, u64 *unique)
{
	const struct mount *mnt = real_mount(const_cast<struct vfsmount *>(m));
	*id = mnt->mnt_id;
	*unique = mnt->mnt_id_unique;
}

// Mount operations: mount(2) in its modes, umount, and their system calls.

namespace {

constexpr unsigned long SB_FLAGS_PASSED = 0x28180D1; // read-only ... lazytime
constexpr unsigned long SB_FLAGS_REMOUNT = 0x2800051;
constexpr int MNTF_USER_FLAGS = 0xff;
constexpr int MNTF_ATIME_MASK = MNTF_NOATIME | MNTF_NODIRATIME | MNTF_RELATIME;
constexpr int FS_HAS_SUBTYPE = 0x4;

bool cant_mount(const struct dentry *dentry) { return dentry->d_flags & DCF_CANT_MOUNT; }

bool check_mnt(const struct mount *mnt) { return mnt->mnt_ns == current_mnt_ns(); }

// Hands the data page to the file system's parser (or the generic one).
int parse_monolithic_mount_data(struct fs_context *fc, void *data)
{
	if (!data)
		return 0;
	if (fc->ops->parse_monolithic)
		return fc->ops->parse_monolithic(fc, data);
	return generic_parse_monolithic(fc, data);
}

// A copy of old rooted at root, not attached anywhere; flag (CL_*) says
// how it joins old's propagation.
struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag)
{
	struct mount *mnt = alloc_vfsmnt(old->mnt_devname);
	if (!mnt)
		return ERR_PTR<struct mount>(-ENOMEM);
	if (flag & (CL_SLAVE | CL_PRIVATE | CL_SHARED_TO_SLAVE))
		mnt->mnt_group_id = 0;
	else
		mnt->mnt_group_id = old->mnt_group_id;
	if ((flag & CL_MAKE_SHARED) && !mnt->mnt_group_id) {
		const int id = ida_alloc_min(&mnt_group_ida, 1, GFP_KERNEL);
		if (id < 0) {
			ida_free(&mnt_id_ida, mnt->mnt_id);
			kfree_const(mnt->mnt_devname);
			kmem_cache_free(mnt_cache, mnt);
			return ERR_PTR<struct mount>(id);
		}
		mnt->mnt_group_id = id;
	}
	mnt->mnt.mnt_flags = old->mnt.mnt_flags & ~(MNTF_WRITE_HOLD | MNTF_INTERNAL | MNTF_MARKED | MNTF_DOOMED |
						      MNTF_UMOUNT | MNTF_SYNC_UMOUNT | MNTF_LOCKED);
	struct super_block *sb = old->mnt.mnt_sb;
	atomic_inc(&sb->s_active);
	mnt->mnt.mnt_idmap = old->mnt.mnt_idmap;
	mnt->mnt.mnt_sb = sb;
	mnt->mnt.mnt_root = dget(root);
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	mnt->mnt_parent = mnt;
	lock_mount_hash();
	list_add_tail(&mnt->mnt_instance, &sb->s_mounts);
	if ((flag & CL_SLAVE) || ((flag & CL_SHARED_TO_SLAVE) && mnt_shared(old))) {
		list_add(&mnt->mnt_slave, &old->mnt_slave_list);
		mnt->mnt_master = old;
		mnt->mnt.mnt_flags &= ~MNTF_SHARED;
	} else if (!(flag & CL_PRIVATE)) {
		if ((flag & CL_MAKE_SHARED) || mnt_shared(old))
			list_add(&mnt->mnt_share, &old->mnt_share);
		if (mnt_slave(old))
			list_add(&mnt->mnt_slave, &old->mnt_slave);
		mnt->mnt_master = old->mnt_master;
	} else {
		mnt->mnt.mnt_flags &= ~MNTF_SHARED;
	}
	if (flag & CL_MAKE_SHARED)
		set_mnt_shared(mnt);
	unlock_mount_hash();
	return mnt;
}

// Unmounts a detached tree made by copy_tree or clone_mnt, dropping it;
// the topology lock is held for writing.
void drop_tree_locked(struct mount *tree)
{
	LIST_HEAD(dispose);
	umount_tree(tree, &dispose, nullptr);
	put_unmounted(&dispose);
}

// The same without the lock held.
void drop_detached_tree(struct mount *tree)
{
	down_write(&mount_topology_rwsem);
	drop_tree_locked(tree);
	up_write(&mount_topology_rwsem);
}

// The mount namespace whose file dentry is, or null.
struct mnt_namespace *mnt_ns_of_file(const struct dentry *dentry)
{
	if (!is_nsfs_dentry(dentry) || !dentry->d_inode)
		return nullptr;
	struct ns_header *ns = get_proc_ns(dentry->d_inode);
	return ns->ops == &mntns_operations ? to_mnt_ns(ns) : nullptr;
}

// Whether placing dentry (a mount namespace's file) in the caller's
// namespace could close a loop of references: only files of younger
// namespaces may be mounted.
bool mnt_ns_loop(const struct dentry *dentry)
{
	const struct mnt_namespace *ns = mnt_ns_of_file(dentry);
	return ns && current_mnt_ns()->seq >= ns->seq;
}

// Copies the tree of mounts under src visible from dentry; topology lock
// held for writing. Mounts of mount-namespace files are left out unless
// flag asks for them.
struct mount *copy_tree(struct mount *src, struct dentry *dentry, int flag)
{
	if (!(flag & CL_COPY_UNBINDABLE) && (src->mnt.mnt_flags & MNTF_UNBINDABLE))
		return ERR_PTR<struct mount>(-EINVAL);
	if (!(flag & CL_COPY_MNT_NS_FILE) && mnt_ns_of_file(dentry))
		return ERR_PTR<struct mount>(-EINVAL);
	struct mount *res = clone_mnt(src, dentry, flag);
	if (IS_ERR(res))
		return res;
	struct mount *child;
	list_for_each_entry(child, &src->mnt_mounts, mnt_child) {
		if (!is_subdir(child->mnt_mountpoint, dentry))
			continue;
		if (!(flag & CL_COPY_UNBINDABLE) && (child->mnt.mnt_flags & MNTF_UNBINDABLE)) {
			if (child->mnt.mnt_flags & MNTF_LOCKED)
				goto fail_perm;
			continue;
		}
		if (!(flag & CL_COPY_MNT_NS_FILE) && mnt_ns_of_file(child->mnt.mnt_root))
			continue;
		struct mount *copy = copy_tree(child, child->mnt.mnt_root, flag);
		if (IS_ERR(copy)) {
			drop_tree_locked(res);
			return copy;
		}
		copy->mnt.mnt_flags |= child->mnt.mnt_flags & MNTF_LOCKED;
		struct mountpoint_record *mp = get_mountpoint(child->mnt_mountpoint);
		if (IS_ERR(mp)) {
			drop_tree_locked(copy);
			drop_tree_locked(res);
			return ERR_PTR<struct mount>(PTR_ERR(mp));
		}
		lock_mount_hash();
		attach_mnt(copy, res, mp);
		unlock_mount_hash();
		spin_lock(&mount_lock.lock);
		struct dentry *d = put_mountpoint(mp);
		spin_unlock(&mount_lock.lock);
		dput(d);
	}
	return res;
fail_perm:
	drop_tree_locked(res);
	return ERR_PTR<struct mount>(-EPERM);
}

// The lock of a mount point: its directory's inode lock, then the topology
// lock; the path steps onto whatever is mounted there already.
struct locked_mountpoint {
	struct path path;
	struct mountpoint_record *mp;
};

int lock_mount(const struct path *where, struct locked_mountpoint *lm)
{
	struct path path = *where;
	path_get(&path);
	for (;;) {
		inode_lock(path.dentry->d_inode);
		down_write(&mount_topology_rwsem);
		struct mount *m = real_mount(path.mnt);
		if (cant_mount(path.dentry) || !m->mnt_ns || m->mnt_ns == MNT_NS_INTERNAL) {
			up_write(&mount_topology_rwsem);
			inode_unlock(path.dentry->d_inode);
			path_put(&path);
			return -ENOENT;
		}
		struct vfsmount *top = lookup_mnt(&path);
		if (!top)
			break;
		up_write(&mount_topology_rwsem);
		inode_unlock(path.dentry->d_inode);
		path_put(&path);
		path.mnt = top;
		path.dentry = dget(top->mnt_root);
	}
	struct mountpoint_record *mp = get_mountpoint(path.dentry);
	if (IS_ERR(mp)) {
		up_write(&mount_topology_rwsem);
		inode_unlock(path.dentry->d_inode);
		path_put(&path);
		return static_cast<int>(PTR_ERR(mp));
	}
	lm->path = path;
	lm->mp = mp;
	return 0;
}

void unlock_mount(struct locked_mountpoint *lm)
{
	spin_lock(&mount_lock.lock);
	struct dentry *d = put_mountpoint(lm->mp);
	spin_unlock(&mount_lock.lock);
	up_write(&mount_topology_rwsem);
	inode_unlock(lm->path.dentry->d_inode);
	dput(d);
	path_put(&lm->path);
}

// Attaches a detached tree at the locked place and adds its mounts to the
// parent's namespace.
int graft_tree(struct mount *tree, struct locked_mountpoint *lm)
{
	if (tree->mnt.mnt_sb->s_flags & SBF_NOUSER)
		return -EINVAL;
	if (d_is_dir(lm->mp->m_dentry) != d_is_dir(tree->mnt.mnt_root))
		return -ENOTDIR;
	return attach_recursive_mnt(tree, real_mount(lm->path.mnt), lm->mp, true);
}

int mnt_flags_from_request(unsigned long flags)
{
	int mnt_flags = 0;
	if (!(flags & MR_NOATIME))
		mnt_flags |= MNTF_RELATIME;
	if (flags & MR_NOSUID)
		mnt_flags |= MNTF_NOSUID;
	if (flags & MR_NODEV)
		mnt_flags |= MNTF_NODEV;
	if (flags & MR_NOEXEC)
		mnt_flags |= MNTF_NOEXEC;
	if (flags & MR_NOATIME)
		mnt_flags |= MNTF_NOATIME;
	if (flags & MR_NODIRATIME)
		mnt_flags |= MNTF_NODIRATIME;
	if (flags & MR_STRICTATIME)
		mnt_flags &= ~(MNTF_RELATIME | MNTF_NOATIME);
	if (flags & MR_RDONLY)
		mnt_flags |= MNTF_READONLY;
	if (flags & MR_NOSYMFOLLOW)
		mnt_flags |= MNTF_NOSYMFOLLOW;
	return mnt_flags;
}

// Whether the caller administers its mount namespace.
bool may_mount() { return ns_capable(current_mnt_ns()->user_ns, CAP_SYS_ADMIN); }

int do_new_mount(const struct path *path, const char *fstype, unsigned long sb_flags, int mnt_flags,
		 const char *name, void *data)
{
	if (!fstype)
		return -EINVAL;
	struct file_system_type *type = get_fs_type(fstype);
	if (!type)
		return -ENODEV;
	const char *dot = strchr(fstype, '.');
	struct fs_context *fc = fs_context_for_mount(type, static_cast<unsigned int>(sb_flags));
	put_filesystem(type);
	if (IS_ERR(fc))
		return static_cast<int>(PTR_ERR(fc));
	int err = 0;
	if (dot && (type->fs_flags & FS_HAS_SUBTYPE))
		err = dot[1] ? vfs_parse_fs_string(fc, "subtype", dot + 1, strlen(dot + 1)) : -EINVAL;
	if (!err && name)
		err = vfs_parse_fs_string(fc, "source", name, strlen(name));
	if (!err)
		err = parse_monolithic_mount_data(fc, data);
	// New super blocks are made for the initial administrator only.
	if (!err && !capable(CAP_SYS_ADMIN))
		err = -EPERM;
	if (!err)
		err = vfs_get_tree(fc);
	if (!err) {
		up_write(&fc->root->d_sb->s_umount);
		struct vfsmount *mnt = vfs_create_mount(fc);
		if (IS_ERR(mnt)) {
			err = static_cast<int>(PTR_ERR(mnt));
		} else {
			mnt->mnt_flags = mnt_flags;
			err = do_add_mount_path(mnt, path);
		}
	}
	put_fs_context(fc);
	return err;
}

// Whether a bind may copy dentry on old: bindable, in the caller's
// namespace unless it is a namespace file, not a pseudo dentry, without a
// locked mount on or below dentry when only the top is copied, and in some
// namespace when the whole tree is.
bool loopback_source_ok(struct mount *old, struct dentry *dentry, bool recurse)
{
	if ((old->mnt.mnt_flags & MNTF_UNBINDABLE) || (!check_mnt(old) && !is_nsfs_dentry(dentry)) ||
	    (dentry->d_flags & DCF_NORCU))
		return false;
	if (recurse)
		return old->mnt_ns != nullptr;
	struct mount *child;
	list_for_each_entry(child, &old->mnt_mounts, mnt_child) {
		if ((child->mnt.mnt_flags & MNTF_LOCKED) && is_subdir(child->mnt_mountpoint, dentry))
			return false;
	}
	return true;
}

int do_loopback(const struct path *path, const char *old_name, bool recurse)
{
	if (!old_name || !*old_name)
		return -EINVAL;
	struct path old_path;
	int err = kern_path(old_name, WF_FOLLOW | WF_AUTOMOUNT, &old_path);
	if (err)
		return err;
	struct locked_mountpoint lm;
	err = lock_mount(path, &lm);
	if (err) {
		path_put(&old_path);
		return err;
	}
	struct mount *old = real_mount(old_path.mnt);
	struct mount *mnt = nullptr;
	if (mnt_ns_loop(old_path.dentry) || !check_mnt(real_mount(lm.path.mnt)) ||
	    !loopback_source_ok(old, old_path.dentry, recurse)) {
		err = -EINVAL;
	} else {
		mnt = recurse ? copy_tree(old, old_path.dentry, CL_COPY_MNT_NS_FILE) : clone_mnt(old, old_path.dentry, 0);
		if (IS_ERR(mnt)) {
			err = static_cast<int>(PTR_ERR(mnt));
			mnt = nullptr;
		}
	}
	if (mnt) {
		mnt->mnt.mnt_flags &= ~MNTF_LOCKED;
		err = graft_tree(mnt, &lm);
	}
	unlock_mount(&lm);
	if (err && mnt)
		drop_detached_tree(mnt);
	path_put(&old_path);
	return err;
}

bool path_is_mnt_root(const struct path *path) { return path->mnt->mnt_root == path->dentry; }

// Whether mnt may take the user flags mnt_flags: what its tree was locked
// with stays.
bool can_change_locked_flags(const struct mount *mnt, int mnt_flags)
{
	const int locked = mnt->mnt.mnt_flags;
	if ((locked & MNTF_LOCK_READONLY) && !(mnt_flags & MNTF_READONLY))
		return false;
	if ((locked & MNTF_LOCK_NODEV) && !(mnt_flags & MNTF_NODEV))
		return false;
	if ((locked & MNTF_LOCK_NOSUID) && !(mnt_flags & MNTF_NOSUID))
		return false;
	if ((locked & MNTF_LOCK_NOEXEC) && !(mnt_flags & MNTF_NOEXEC))
		return false;
	if ((locked & MNTF_LOCK_ATIME) && ((locked & MNTF_ATIME_MASK) != (mnt_flags & MNTF_ATIME_MASK)))
		return false;
	return true;
}

// Remount (sb_flags and the mount's flags) or, with bind, the mount's flags only.
int do_remount(const struct path *path, unsigned long flags, unsigned long sb_flags, int mnt_flags)
{
	struct mount *mnt = real_mount(path->mnt);
	if (!check_mnt(mnt) || !path_is_mnt_root(path))
		return -EINVAL;
	// A remount that names no atime choice keeps the mount's own.
	if (!(flags & (MR_NOATIME | MR_NODIRATIME | MR_RELATIME | MR_STRICTATIME)))
		mnt_flags = (mnt_flags & ~MNTF_ATIME_MASK) | (mnt->mnt.mnt_flags & MNTF_ATIME_MASK);
	if (!can_change_locked_flags(mnt, mnt_flags))
		return -EPERM;
	if (!(flags & MR_BIND)) {
		struct super_block *sb = mnt->mnt.mnt_sb;
		// Super blocks belong to the initial user namespace.
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		down_write(&sb->s_umount);
		// The file systems here have no options to change again: only the flags change.
		sb->s_flags = (sb->s_flags & ~SB_FLAGS_REMOUNT) | (sb_flags & SB_FLAGS_REMOUNT);
		up_write(&sb->s_umount);
	} else if ((mnt_flags & MNTF_READONLY) && !(mnt->mnt.mnt_flags & MNTF_READONLY)) {
		lock_mount_hash();
		const bool busy = atomic_read(&mnt->mnt_writers) > 0;
		unlock_mount_hash();
		if (busy)
			return -EBUSY;
	}
	lock_mount_hash();
	mnt->mnt.mnt_flags = mnt_flags | (mnt->mnt.mnt_flags & ~MNTF_USER_FLAGS);
	touch_mnt_namespace(mnt->mnt_ns);
	unlock_mount_hash();
	return 0;
}

int do_change_type(const struct path *path, unsigned long flags)
{
	if (!path_is_mnt_root(path))
		return -EINVAL;
	const bool recurse = flags & MR_REC;
	const unsigned long type = flags & ~(MR_REC | MR_SILENT);
	if (type != MR_UNBINDABLE && type != MR_PRIVATE && type != MR_SLAVE && type != MR_SHARED)
		return -EINVAL;
	struct mount *mnt = real_mount(path->mnt);
	down_write(&mount_topology_rwsem);
	int err = 0;
	if (!mnt->mnt_ns || mnt->mnt_ns == MNT_NS_INTERNAL)
		err = -EINVAL;
	else if (type == MR_SHARED)
		err = invent_group_ids(mnt, recurse);
	if (!err) {
		lock_mount_hash();
		auto change = [type](struct mount *m) { change_mnt_propagation(m, type); };
		if (recurse)
			for_each_in_tree(mnt, change);
		else
			change(mnt);
		unlock_mount_hash();
	}
	up_write(&mount_topology_rwsem);
	return err;
}

int do_move_mount(const struct path *old_path, const struct path *path);

int do_move_mount_old(const struct path *path, const char *old_name)
{
	if (!old_name || !*old_name)
		return -EINVAL;
	struct path old_path;
	int err = kern_path(old_name, WF_FOLLOW, &old_path);
	if (err)
		return err;
	err = do_move_mount(&old_path, path);
	path_put(&old_path);
	return err;
}

bool mandlock_warned;

} // namespace

int path_mount(const char *dev_name, const struct path *path, const char *type_page, unsigned long flags,
	       void *data_page)
{
	if ((flags & 0xffff0000UL) == 0xC0ED0000UL)
		flags &= ~0xffff0000UL;
	if (data_page)
		static_cast<char *>(data_page)[PAGE_SIZE - 1] = 0;
	if (flags & MR_NOUSER)
		return -EINVAL;
	if (!may_mount())
		return -EPERM;
	if ((flags & MR_MANDLOCK) && !mandlock_warned) {
		mandlock_warned = true;
		pr_warn("=======================================================\n"
			"WARNING: The mand mount option has been deprecated and\n"
			"         and is ignored by this kernel. Remove the mand\n"
			"         option from the mount to silence this warning.\n"
			"=======================================================\n");
	}
	const int mnt_flags = mnt_flags_from_request(flags);
	const unsigned long sb_flags = flags & SB_FLAGS_PASSED;
	if ((flags & (MR_REMOUNT | MR_BIND)) == (MR_REMOUNT | MR_BIND))
		return do_remount(path, flags, sb_flags, mnt_flags);
	if (flags & MR_REMOUNT)
		return do_remount(path, flags, sb_flags, mnt_flags);
	if (flags & MR_BIND)
		return do_loopback(path, dev_name, flags & MR_REC);
	if (flags & (MR_SHARED | MR_PRIVATE | MR_SLAVE | MR_UNBINDABLE))
		return do_change_type(path, flags);
	if (flags & MR_MOVE)
		return do_move_mount_old(path, dev_name);
	return do_new_mount(path, type_page, sb_flags, mnt_flags, dev_name, data_page);
}

int do_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags, void *data_page)
{
	struct path path;
	int ret = kern_path(dir_name, WF_FOLLOW, &path);
	if (ret)
		return ret;
	ret = path_mount(dev_name, &path, type_page, flags, data_page);
	path_put(&path);
	return ret;
}

int path_umount(struct path *path, int flags)
{
	struct mount *mnt = real_mount(path->mnt);
	int err;
	if (!capable(CAP_SYS_ADMIN))
		err = -EPERM;
	else if (!path_is_mnt_root(path) || !check_mnt(mnt) || (mnt->mnt.mnt_flags & MNTF_LOCKED))
		err = -EINVAL;
	else if ((flags & UMOUNT_FORCE) && (flags & UMOUNT_EXPIRE))
		err = -EINVAL;
	else
		err = 0;
	if (!err && (flags & UMOUNT_FORCE) && mnt->mnt.mnt_sb->s_op->umount_begin)
		mnt->mnt.mnt_sb->s_op->umount_begin(mnt->mnt.mnt_sb);
	const bool caller_root = &mnt->mnt == READ_ONCE(current_fs()->root.mnt);
	if (!err && (flags & UMOUNT_EXPIRE)) {
		if (caller_root || (flags & UMOUNT_DETACH))
			err = -EINVAL;
		else if (atomic_read(&mnt->mnt_count) != 2)
			err = -EBUSY;
		else if (!xchg(&mnt->mnt_expiry_mark, 1))
			err = -EAGAIN;
	}
	if (!err && caller_root && !(flags & UMOUNT_DETACH)) {
		// The root stays; its file system becomes read-only instead.
		struct super_block *sb = mnt->mnt.mnt_sb;
		down_write(&sb->s_umount);
		sb->s_flags |= SBF_RDONLY;
		up_write(&sb->s_umount);
		path_put(path);
		return 0;
	}
	LIST_HEAD(dispose);
	if (!err) {
		down_write(&mount_topology_rwsem);
		if (mnt->mnt.mnt_flags & MNTF_LOCKED) {
			err = -EINVAL;
		} else if (!(flags & UMOUNT_DETACH) && propagate_mount_busy(mnt, 2)) {
			// Open files, working directories or mounts below hold it or a copy of it.
			err = -EBUSY;
		} else {
			LIST_HEAD(copies);
			collect_umount_copies(mnt, &copies);
			touch_mnt_namespace(mnt->mnt_ns);
			umount_tree(mnt, &dispose, nullptr);
			while (!list_empty(&copies)) {
				struct mount *c = list_first_entry(&copies, struct mount, mnt_prop);
				list_del_init(&c->mnt_prop);
				if (c->mnt_ns)
					touch_mnt_namespace(c->mnt_ns);
				umount_tree(c, &dispose, nullptr);
			}
		}
		up_write(&mount_topology_rwsem);
	}
	// The reference of the lookup goes without clearing the expiry mark.
	dput(path->dentry);
	mntput_no_expire(mnt);
	put_unmounted(&dispose);
	return err;
}

long __ia32_sys_mount(const struct pt_regs *regs)
{
	const char __user *dev_name = reinterpret_cast<const char __user *>(regs->bx);
	const char __user *dir_name = reinterpret_cast<const char __user *>(regs->cx);
	const char __user *type = reinterpret_cast<const char __user *>(regs->dx);
	const unsigned long flags = regs->si;
	const void __user *data = reinterpret_cast<const void __user *>(regs->di);
	char *kernel_type = nullptr, *kernel_dev = nullptr;
	char *options = nullptr;
	long ret = 0;
	if (type) {
		kernel_type = strndup_user(type, PAGE_SIZE);
		if (IS_ERR(kernel_type)) {
			ret = PTR_ERR(kernel_type);
			kernel_type = nullptr;
		}
	}
	if (!ret && dev_name) {
		kernel_dev = strndup_user(dev_name, PAGE_SIZE);
		if (IS_ERR(kernel_dev)) {
			ret = PTR_ERR(kernel_dev);
			kernel_dev = nullptr;
		}
	}
	if (!ret && data) {
		options = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
		if (!options) {
			ret = -ENOMEM;
		} else if (copy_from_user(options, data, PAGE_SIZE)) {
			// The page may end early: take the bytes up to the first fault.
			size_t i = 0;
			for (; i < PAGE_SIZE; i++)
				if (copy_from_user(options + i, static_cast<const char __user *>(data) + i, 1))
					break;
			if (!i)
				ret = -EFAULT;
			else
				memset(options + i, 0, PAGE_SIZE - i);
		}
	}
	if (!ret) {
		struct path path;
		ret = user_path_at(AT_FDCWD, dir_name, WF_FOLLOW, &path);
		if (!ret) {
			ret = path_mount(kernel_dev, &path, kernel_type, flags, options);
			path_put(&path);
		}
	}
	kfree(options);
	kfree(kernel_dev);
	kfree(kernel_type);
	return ret;
}

namespace {

long ksys_umount(const char __user *name, int flags)
{
	if (flags & ~(UMOUNT_FORCE | UMOUNT_DETACH | UMOUNT_EXPIRE | UMOUNT_NOFOLLOW))
		return -EINVAL;
	unsigned int lookup_flags = WF_MOUNTPOINT;
	if (!(flags & UMOUNT_NOFOLLOW))
		lookup_flags |= WF_FOLLOW;
	struct path path;
	const int ret = user_path_at(AT_FDCWD, name, lookup_flags, &path);
	if (ret)
		return ret;
	return path_umount(&path, flags);
}

} // namespace

long __ia32_sys_umount(const struct pt_regs *regs)
{
	return ksys_umount(reinterpret_cast<const char __user *>(regs->bx), static_cast<int>(regs->cx));
}

long __ia32_sys_oldumount(const struct pt_regs *regs)
{
	return ksys_umount(reinterpret_cast<const char __user *>(regs->bx), 0);
}

long __ia32_sys_pivot_root(const struct pt_regs *regs)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct path new_path, old_path, root;
	int error = user_path_at(AT_FDCWD, reinterpret_cast<const char __user *>(regs->bx), WF_FOLLOW | WF_DIRECTORY,
				 &new_path);
	if (error)
		return error;
	error = user_path_at(AT_FDCWD, reinterpret_cast<const char __user *>(regs->cx), WF_FOLLOW | WF_DIRECTORY,
			     &old_path);
	if (error) {
		path_put(&new_path);
		return error;
	}
	get_fs_root(current_fs(), &root);
	struct locked_mountpoint lm;
	error = lock_mount(&old_path, &lm);
	const bool locked = !error;
	if (!error) {
		struct mount *new_mnt = real_mount(new_path.mnt);
		struct mount *root_mnt = real_mount(root.mnt);
		struct mount *old_mnt = real_mount(lm.path.mnt);
		struct mount *ex_parent = new_mnt->mnt_parent;
		struct mount *root_parent = root_mnt->mnt_parent;
		if ((old_mnt->mnt.mnt_flags & MNTF_SHARED) || (ex_parent->mnt.mnt_flags & MNTF_SHARED) ||
		    (root_parent->mnt.mnt_flags & MNTF_SHARED) || !check_mnt(root_mnt) || !check_mnt(new_mnt) ||
		    (new_mnt->mnt.mnt_flags & MNTF_LOCKED))
			error = -EINVAL;
		else if (d_unlinked(new_path.dentry))
			error = -ENOENT;
		else if (new_mnt == root_mnt || old_mnt == root_mnt)
			error = -EBUSY;
		else if (!path_is_mnt_root(&root) || !mnt_has_parent(root_mnt) || !path_is_mnt_root(&new_path) ||
			 !mnt_has_parent(new_mnt) || !is_path_reachable(old_mnt, lm.path.dentry, &new_path) ||
			 !is_path_reachable(new_mnt, new_path.dentry, &root))
			error = -EINVAL;
	}
	if (!error) {
		struct mount *new_mnt = real_mount(new_path.mnt);
		struct mount *root_mnt = real_mount(root.mnt);
		struct mount *old_mnt = real_mount(lm.path.mnt);
		lock_mount_hash();
		struct mount *ex_parent, *root_parent;
		struct dentry *d1 = unhash_mnt(new_mnt, &ex_parent);
		// The old root's place is kept for the new root.
		struct mountpoint_record *root_mp = root_mnt->mnt_mp;
		root_mp->m_count++;
		unhash_mnt(root_mnt, &root_parent);
		if (root_mnt->mnt.mnt_flags & MNTF_LOCKED) {
			new_mnt->mnt.mnt_flags |= MNTF_LOCKED;
			root_mnt->mnt.mnt_flags &= ~MNTF_LOCKED;
		}
		attach_mnt(root_mnt, old_mnt, lm.mp);
		attach_mnt(new_mnt, root_parent, root_mp);
		touch_mnt_namespace(current_mnt_ns());
		struct dentry *d2 = put_mountpoint(root_mp);
		unlock_mount_hash();
		// attach_mnt took its own reference on the old root's parent.
		mntput(&root_parent->mnt);
		dput(d1);
		dput(d2);
		mntput(&ex_parent->mnt);
	}
	if (locked)
		unlock_mount(&lm);
	if (!error)
		chroot_fs_refs(&root, &new_path);
	path_put(&root);
	path_put(&old_path);
	path_put(&new_path);
	return error;
}

// The calls on existing mounts through descriptors: open_tree, move_mount
// and mount_setattr.

namespace {

constexpr unsigned int OPEN_TREE_CLONE = 0x1;
constexpr unsigned int AT_NO_AUTOMOUNT_FLAG = 0x800;
constexpr unsigned int AT_RECURSIVE = 0x8000;
constexpr unsigned int OPEN_TREE_VALID = 0x89901;

// A namespace that holds one detached tree (sequence 0: anonymous).
struct mnt_namespace *alloc_anon_ns()
{
	struct mnt_namespace *ns = static_cast<struct mnt_namespace *>(kzalloc(sizeof(*ns), GFP_KERNEL));
	if (!ns)
		return nullptr;
	ns->ns.ops = &mntns_operations;
	refcount_set(&ns->count, 1);
	refcount_set(&ns->passive, 1);
	INIT_LIST_HEAD(&ns->list);
	INIT_LIST_HEAD(&ns->ns_list);
	init_waitqueue_head(&ns->poll);
	return ns;
}

bool is_anon_ns(const struct mnt_namespace *ns) { return ns && ns != MNT_NS_INTERNAL && ns->seq == 0; }

// The lookup flags of the *at mount calls.
unsigned int at_lookup_flags(unsigned int flags)
{
	unsigned int lookup_flags = 0;
	if (!(flags & AT_NO_AUTOMOUNT_FLAG))
		lookup_flags |= WF_AUTOMOUNT;
	if (!(flags & AT_SYMLINK_NOFOLLOW))
		lookup_flags |= WF_FOLLOW;
	if (flags & AT_FD_ITSELF)
		lookup_flags |= WF_EMPTY;
	return lookup_flags;
}

// A copy of the tree at path for open_tree, in an anonymous namespace.
struct mount *clone_into_anon_ns(const struct path *path, bool recurse)
{
	struct mnt_namespace *ns = alloc_anon_ns();
	if (!ns)
		return ERR_PTR<struct mount>(-ENOMEM);
	down_write(&mount_topology_rwsem);
	struct mount *old = real_mount(path->mnt);
	struct mount *mnt;
	if (!loopback_source_ok(old, path->dentry, recurse))
		mnt = ERR_PTR<struct mount>(-EINVAL);
	else
		mnt = recurse ? copy_tree(old, path->dentry, CL_COPY_MNT_NS_FILE) : clone_mnt(old, path->dentry, 0);
	if (IS_ERR(mnt)) {
		up_write(&mount_topology_rwsem);
		kfree(ns);
		return mnt;
	}
	mnt->mnt.mnt_flags &= ~MNTF_LOCKED;
	lock_mount_hash();
	for_each_in_tree(mnt, [ns](struct mount *m) { mnt_add_to_ns(ns, m); });
	ns->root = mnt;
	unlock_mount_hash();
	up_write(&mount_topology_rwsem);
	return mnt;
}

} // namespace

void dissolve_on_fput(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);
	LIST_HEAD(dispose);
	struct mnt_namespace *ns = nullptr;
	down_write(&mount_topology_rwsem);
	if (is_anon_ns(mnt->mnt_ns) && mnt->mnt_ns->root == mnt) {
		ns = mnt->mnt_ns;
		umount_tree(mnt, &dispose, nullptr);
	}
	up_write(&mount_topology_rwsem);
	put_unmounted(&dispose);
	kfree(ns);
}

long __ia32_sys_open_tree(const struct pt_regs *regs)
{
	const int dfd = static_cast<int>(regs->bx);
	const char __user *filename = reinterpret_cast<const char __user *>(regs->cx);
	const unsigned int flags = static_cast<unsigned int>(regs->dx);
	if (flags & ~OPEN_TREE_VALID)
		return -EINVAL;
	if ((flags & (AT_RECURSIVE | OPEN_TREE_CLONE)) == AT_RECURSIVE)
		return -EINVAL;
	const bool clone = flags & OPEN_TREE_CLONE;
	if (clone && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	const int fd = get_unused_fd_flags(flags & O_CLOEXEC);
	if (fd < 0)
		return fd;
	struct path path;
	int error = user_path_at(dfd, filename, at_lookup_flags(flags), &path);
	struct file *file = nullptr;
	if (!error && !clone) {
		file = dentry_open(&path, O_LOCATION, current_cred());
	} else if (!error) {
		struct mount *mnt = clone_into_anon_ns(&path, flags & AT_RECURSIVE);
		if (IS_ERR(mnt)) {
			file = reinterpret_cast<struct file *>(mnt);
		} else {
			const struct path root = {&mnt->mnt, mnt->mnt.mnt_root};
			file = dentry_open(&root, O_LOCATION, current_cred());
			// The copy keeps its namespace's reference until it is dissolved or attached.
			if (IS_ERR(file))
				dissolve_on_fput(&mnt->mnt);
			else
				file->f_mode |= FM_NEED_UNMOUNT;
		}
	}
	if (!error) {
		path_put(&path);
		if (IS_ERR(file))
			error = static_cast<int>(PTR_ERR(file));
	}
	if (error) {
		put_unused_fd(static_cast<unsigned int>(fd));
		return error;
	}
	fd_install(static_cast<unsigned int>(fd), file);
	return fd;
}

namespace {

// Moves (or attaches, for a tree from open_tree) the mount at old_path onto path.
int do_move_mount(const struct path *old_path, const struct path *path)
{
	struct locked_mountpoint lm;
	int err = lock_mount(path, &lm);
	if (err)
		return err;
	struct mount *old = real_mount(old_path->mnt);
	struct mount *p = real_mount(lm.path.mnt);
	const bool attached = mnt_has_parent(old);
	struct mnt_namespace *anon = attached ? nullptr : old->mnt_ns;
	err = -EINVAL;
	if (!check_mnt(p) || !old->mnt_ns || old->mnt_ns == MNT_NS_INTERNAL)
		goto out;
	if (attached ? !check_mnt(old) : !is_anon_ns(old->mnt_ns))
		goto out;
	if ((old->mnt.mnt_flags & MNTF_LOCKED) || !path_is_mnt_root(old_path) ||
	    d_is_dir(lm.path.dentry) != d_is_dir(old_path->dentry) ||
	    (attached && (old->mnt_parent->mnt.mnt_flags & MNTF_SHARED)))
		goto out;
	// The destination may not lie inside the moved tree, and the tree may
	// not carry the file of a namespace as old as the caller's.
	err = -ELOOP;
	{
		bool loop = false;
		for_each_in_tree(old, [&loop](struct mount *m) { loop |= mnt_ns_loop(m->mnt.mnt_root); });
		if (loop)
			goto out;
	}
	for (struct mount *q = p;; q = q->mnt_parent) {
		if (q == old)
			goto out;
		if (!mnt_has_parent(q))
			break;
	}
	// A shared destination may not receive a tree with an unbindable mount.
	err = -EINVAL;
	if (mnt_shared(p)) {
		bool unbindable = false;
		for_each_in_tree(old, [&unbindable](struct mount *m) { unbindable |= m->mnt.mnt_flags & MNTF_UNBINDABLE; });
		if (unbindable)
			goto out;
	}
	{
		struct mount *old_parent = nullptr;
		struct dentry *d = nullptr;
		err = attach_recursive_mnt(old, p, lm.mp, anon != nullptr, &old_parent, &d);
		dput(d);
		if (old_parent)
			mntput(&old_parent->mnt);
		if (!err)
			kfree(anon);
	}
out:
	unlock_mount(&lm);
	return err;
}

} // namespace

long __ia32_sys_move_mount(const struct pt_regs *regs)
{
	constexpr unsigned int F_SYMLINKS = 0x1, F_AUTOMOUNTS = 0x2, F_EMPTY_PATH = 0x4, T_SYMLINKS = 0x10,
			       T_AUTOMOUNTS = 0x20, T_EMPTY_PATH = 0x40, SET_GROUP = 0x100, BENEATH = 0x200;
	const unsigned int flags = static_cast<unsigned int>(regs->di);
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (flags & ~0x377u)
		return -EINVAL;
	if ((flags & (BENEATH | SET_GROUP)) == (BENEATH | SET_GROUP))
		return -EINVAL;
	unsigned int from_flags = 0, to_flags = 0;
	from_flags |= (flags & F_SYMLINKS) ? WF_FOLLOW : 0;
	from_flags |= (flags & F_AUTOMOUNTS) ? WF_AUTOMOUNT : 0;
	from_flags |= (flags & F_EMPTY_PATH) ? WF_EMPTY : 0;
	to_flags |= (flags & T_SYMLINKS) ? WF_FOLLOW : 0;
	to_flags |= (flags & T_AUTOMOUNTS) ? WF_AUTOMOUNT : 0;
	to_flags |= (flags & T_EMPTY_PATH) ? WF_EMPTY : 0;
	struct path from, to;
	int err = user_path_at(static_cast<int>(regs->bx), reinterpret_cast<const char __user *>(regs->cx), from_flags,
			       &from);
	if (err)
		return err;
	err = user_path_at(static_cast<int>(regs->dx), reinterpret_cast<const char __user *>(regs->si), to_flags, &to);
	if (err) {
		path_put(&from);
		return err;
	}
	// No mount is shared or a slave, so there is no group to copy; and
	// sliding a mount beneath another is not built.
	if (flags & (SET_GROUP | BENEATH))
		err = -EINVAL;
	else
		err = do_move_mount(&from, &to);
	path_put(&to);
	path_put(&from);
	return err;
}

namespace {

constexpr u64 MOUNT_ATTR_RDONLY = 0x1, MOUNT_ATTR_NOSUID = 0x2, MOUNT_ATTR_NODEV = 0x4, MOUNT_ATTR_NOEXEC = 0x8,
		    MOUNT_ATTR__ATIME = 0x70, MOUNT_ATTR_NOATIME = 0x10, MOUNT_ATTR_STRICTATIME = 0x20,
		    MOUNT_ATTR_NODIRATIME = 0x80, MOUNT_ATTR_IDMAP = 0x100000, MOUNT_ATTR_NOSYMFOLLOW = 0x200000,
		    MOUNT_ATTR_VALID = 0x3000FF;

struct mount_attr_record {
	u64 attr_set;
	u64 attr_clr;
	u64 propagation;
	u64 userns_fd;
};

int attr_flags_to_mnt_flags(u64 attr)
{
	int f = 0;
	f |= (attr & MOUNT_ATTR_RDONLY) ? MNTF_READONLY : 0;
	f |= (attr & MOUNT_ATTR_NOSUID) ? MNTF_NOSUID : 0;
	f |= (attr & MOUNT_ATTR_NODEV) ? MNTF_NODEV : 0;
	f |= (attr & MOUNT_ATTR_NOEXEC) ? MNTF_NOEXEC : 0;
	f |= (attr & MOUNT_ATTR_NODIRATIME) ? MNTF_NODIRATIME : 0;
	f |= (attr & MOUNT_ATTR_NOSYMFOLLOW) ? MNTF_NOSYMFOLLOW : 0;
	return f;
}

// The request: mount flags to set and to clear, and the propagation type.
struct setattr_request {
	int set, clear;
	u64 propagation;
};

int build_mount_kattr(const struct mount_attr_record *attr, struct setattr_request *kattr)
{
	const u64 prop = attr->propagation;
	if (prop & ~(MR_UNBINDABLE | MR_PRIVATE | MR_SLAVE | MR_SHARED))
		return -EINVAL;
	if (prop & (prop - 1))
		return -EINVAL;
	if ((attr->attr_set | attr->attr_clr) & ~MOUNT_ATTR_VALID)
		return -EINVAL;
	kattr->propagation = prop;
	kattr->set = attr_flags_to_mnt_flags(attr->attr_set);
	kattr->clear = attr_flags_to_mnt_flags(attr->attr_clr);
	if (attr->attr_clr & MOUNT_ATTR__ATIME) {
		if ((attr->attr_clr & MOUNT_ATTR__ATIME) != MOUNT_ATTR__ATIME)
			return -EINVAL;
		kattr->clear |= MNTF_RELATIME | MNTF_NOATIME;
		switch (attr->attr_set & MOUNT_ATTR__ATIME) {
		case 0:
			kattr->set |= MNTF_RELATIME;
			break;
		case MOUNT_ATTR_NOATIME:
			kattr->set |= MNTF_NOATIME;
			break;
		case MOUNT_ATTR_STRICTATIME:
			break;
		default:
			return -EINVAL;
		}
	} else if (attr->attr_set & MOUNT_ATTR__ATIME) {
		return -EINVAL;
	}
	// Id-mapped mounts need user namespaces, which do not exist yet: the
	// descriptor can never name one.
	if (attr->attr_clr & MOUNT_ATTR_IDMAP)
		return -EINVAL;
	if (attr->attr_set & MOUNT_ATTR_IDMAP) {
		if (attr->userns_fd > 0x7fffffffULL)
			return -EINVAL;
		struct fd f = fdget(static_cast<unsigned int>(attr->userns_fd));
		if (fd_empty(f))
			return -EBADF;
		fdput(f);
		return -EINVAL;
	}
	return 0;
}

int do_mount_setattr(const struct path *path, const struct setattr_request *kattr, bool recurse)
{
	if (!path_is_mnt_root(path))
		return -EINVAL;
	struct mount *mnt = real_mount(path->mnt);
	int err = 0;
	down_write(&mount_topology_rwsem);
	if (kattr->propagation == MR_SHARED) {
		err = invent_group_ids(mnt, recurse);
		if (err) {
			up_write(&mount_topology_rwsem);
			return err;
		}
	}
	lock_mount_hash();
	if (!mnt->mnt_ns || mnt->mnt_ns == MNT_NS_INTERNAL ||
	    ((mnt_has_parent(mnt) || !is_anon_ns(mnt->mnt_ns)) && !check_mnt(mnt))) {
		err = -EINVAL;
	} else {
		// First every mount that would turn read-only must have no writers.
		auto prepare = [&err, kattr](struct mount *m) {
			const int flags = (m->mnt.mnt_flags & ~kattr->clear) | kattr->set;
			if (!err && !can_change_locked_flags(m, flags))
				err = -EPERM;
			if (!err && (flags & MNTF_READONLY) && !(m->mnt.mnt_flags & MNTF_READONLY) &&
			    atomic_read(&m->mnt_writers) > 0)
				err = -EBUSY;
		};
		auto commit = [kattr](struct mount *m) {
			m->mnt.mnt_flags = (m->mnt.mnt_flags & ~kattr->clear) | kattr->set;
			if (kattr->propagation)
				change_mnt_propagation(m, kattr->propagation);
		};
		if (recurse)
			for_each_in_tree(mnt, prepare);
		else
			prepare(mnt);
		if (!err) {
			if (recurse)
				for_each_in_tree(mnt, commit);
			else
				commit(mnt);
			touch_mnt_namespace(mnt->mnt_ns);
		}
	}
	unlock_mount_hash();
	if (err && kattr->propagation == MR_SHARED)
		cleanup_group_ids(mnt, nullptr);
	up_write(&mount_topology_rwsem);
	return err;
}

} // namespace

long __ia32_sys_mount_setattr(const struct pt_regs *regs)
{
	const int dfd = static_cast<int>(regs->bx);
	const char __user *name = reinterpret_cast<const char __user *>(regs->cx);
	const unsigned int flags = static_cast<unsigned int>(regs->dx);
	const char __user *uattr = reinterpret_cast<const char __user *>(regs->si);
	const size_t usize = regs->di;
	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT_FLAG | AT_FD_ITSELF | AT_RECURSIVE))
		return -EINVAL;
	if (usize > 4096)
		return -E2BIG;
	if (usize < sizeof(struct mount_attr_record))
		return -EINVAL;
	if (!may_mount())
		return -EPERM;
	if (usize > sizeof(struct mount_attr_record)) {
		const int zeroed =
			check_zeroed_user(uattr + sizeof(struct mount_attr_record), usize - sizeof(struct mount_attr_record));
		if (zeroed < 0)
			return zeroed;
		if (!zeroed)
			return -E2BIG;
	}
	struct mount_attr_record attr;
	if (copy_from_user(&attr, uattr, sizeof(attr)))
		return -EFAULT;
	if (!attr.attr_set && !attr.attr_clr && !attr.propagation)
		return 0;
	struct setattr_request kattr = {};
	int err = build_mount_kattr(&attr, &kattr);
	if (err)
		return err;
	struct path target;
	err = user_path_at(dfd, name, at_lookup_flags(flags), &target);
	if (err)
		return err;
	err = do_mount_setattr(&target, &kattr, flags & AT_RECURSIVE);
	path_put(&target);
	return err;
}

// Building a mount through a descriptor: fsopen, fsconfig and fsmount.

namespace {

// Reading the context's messages, oldest first, one per read.
ssize_t fscontext_read(struct file *file, char __user *buf, size_t len, s64 *)
{
	struct fs_context *fc = static_cast<struct fs_context *>(file->private_data);
	const int err = mutex_lock_interruptible(&fc->uapi_mutex);
	if (err)
		return err;
	bool must_free = false;
	const char *message = fc->log.log ? fc_log_take(fc->log.log, len, &must_free) : ERR_PTR<const char>(-ENODATA);
	mutex_unlock(&fc->uapi_mutex);
	if (IS_ERR(message))
		return PTR_ERR(message);
	const size_t n = strlen(message);
	const ssize_t ret = copy_to_user(buf, message, n) ? -EFAULT : static_cast<ssize_t>(n);
	if (must_free)
		kfree(message);
	return ret;
}

int fscontext_release(struct inode *, struct file *file)
{
	struct fs_context *fc = static_cast<struct fs_context *>(file->private_data);
	if (fc)
		put_fs_context(fc);
	file->private_data = nullptr;
	return 0;
}

const struct file_operations fscontext_fops = {
	.read = fscontext_read,
	.release = fscontext_release,
};

// The context's descriptor, with a message log of its own; a failure
// releases the context.
long fscontext_create_fd(struct fs_context *fc, unsigned int flags)
{
	int fd = fc_log_alloc(fc);
	if (!fd)
		fd = anon_inode_getfd("[fscontext]", &fscontext_fops, fc, O_RDWR | ((flags & 0x1) ? O_CLOEXEC : 0));
	if (fd < 0)
		put_fs_context(fc);
	return fd;
}

// The context behind a context descriptor: -EBADF, -EINVAL for another file.
struct fs_context *fscontext_of(struct fd f)
{
	if (fd_empty(f))
		return ERR_PTR<struct fs_context>(-EBADF);
	if (fd_file(f)->f_op != &fscontext_fops)
		return ERR_PTR<struct fs_context>(-EINVAL);
	return static_cast<struct fs_context *>(fd_file(f)->private_data);
}

enum fsconfig_command : unsigned int {
	FSCONFIG_SET_FLAG = 0,
	FSCONFIG_SET_STRING = 1,
	FSCONFIG_SET_BINARY = 2,
	FSCONFIG_SET_PATH = 3,
	FSCONFIG_SET_PATH_EMPTY = 4,
	FSCONFIG_SET_FD = 5,
	FSCONFIG_CMD_CREATE = 6,
	FSCONFIG_CMD_RECONFIGURE = 7,
	FSCONFIG_CMD_CREATE_EXCL = 8,
};

int vfs_cmd_create(struct fs_context *fc, bool exclusive)
{
	if (fc->phase != FS_CONTEXT_CREATE_PARAMS)
		return -EBUSY;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	fc->phase = FS_CONTEXT_CREATING;
	fc->exclusive = exclusive;
	const int ret = vfs_get_tree(fc);
	if (ret) {
		fc->phase = FS_CONTEXT_FAILED;
		return ret;
	}
	up_write(&fc->root->d_sb->s_umount);
	fc->phase = FS_CONTEXT_AWAITING_MOUNT;
	return 0;
}

} // namespace

// A context cleaned after a mount or reconfiguration starts collecting
// reconfiguration parameters afresh.
int finish_clean_context(struct fs_context *fc)
{
	if (fc->phase != FS_CONTEXT_AWAITING_RECONF)
		return 0;
	if (fc->ops && fc->ops->free)
		fc->ops->free(fc);
	fc->ops = nullptr;
	fc->fs_private = nullptr;
	fc->sb_flags = fc->sb_flags_mask = 0;
	fc->purpose = FS_CONTEXT_FOR_RECONFIGURE;
	const int err = fc->fs_type->init_fs_context ? fc->fs_type->init_fs_context(fc) : 0;
	if (err) {
		fc->phase = FS_CONTEXT_FAILED;
		return err;
	}
	fc->phase = FS_CONTEXT_RECONF_PARAMS;
	return 0;
}

// Applies the parameters collected by a context from fspick (or by one
// whose mount is made).
int vfs_cmd_reconfigure(struct fs_context *fc)
{
	if (fc->phase != FS_CONTEXT_RECONF_PARAMS)
		return -EBUSY;
	fc->phase = FS_CONTEXT_RECONFIGURING;
	if (!capable(CAP_SYS_ADMIN)) {
		fc->phase = FS_CONTEXT_FAILED;
		return -EPERM;
	}
	struct super_block *sb = fc->root->d_sb;
	down_write(&sb->s_umount);
	const int err = reconfigure_super(fc);
	up_write(&sb->s_umount);
	if (err) {
		fc->phase = FS_CONTEXT_FAILED;
		return err;
	}
	fc->phase = FS_CONTEXT_AWAITING_RECONF;
	return 0;
}

long __ia32_sys_fsopen(const struct pt_regs *regs)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	const unsigned int flags = static_cast<unsigned int>(regs->cx);
	if (flags & ~0x1u)
		return -EINVAL;
	char *name = strndup_user(reinterpret_cast<const char __user *>(regs->bx), PAGE_SIZE);
	if (IS_ERR(name))
		return PTR_ERR(name);
	struct file_system_type *type = get_fs_type(name);
	kfree(name);
	if (!type)
		return -ENODEV;
	struct fs_context *fc = fs_context_for_mount(type, 0);
	put_filesystem(type);
	if (IS_ERR(fc))
		return PTR_ERR(fc);
	fc->phase = FS_CONTEXT_CREATE_PARAMS;
	return fscontext_create_fd(fc, flags);
}

long __ia32_sys_fspick(const struct pt_regs *regs)
{
	if (!ns_capable(current_mnt_ns()->user_ns ? current_mnt_ns()->user_ns : &init_user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	const unsigned int flags = static_cast<unsigned int>(regs->dx);
	if (flags & ~0xFu)
		return -EINVAL;
	unsigned int lookup_flags = 0;
	if (!(flags & 0x2))
		lookup_flags |= WF_FOLLOW;
	if (!(flags & 0x4))
		lookup_flags |= WF_AUTOMOUNT;
	if (flags & 0x8)
		lookup_flags |= WF_EMPTY;
	struct path path;
	int err = user_path_at(static_cast<int>(regs->bx), reinterpret_cast<const char __user *>(regs->cx),
			       lookup_flags, &path);
	if (err)
		return err;
	struct fs_context *fc = nullptr;
	if (path.mnt->mnt_root != path.dentry || (path.mnt->mnt_sb->s_flags & SBF_NOUSER)) {
		err = -EINVAL;
	} else {
		fc = fs_context_for_reconfigure(path.dentry, 0, 0);
		if (IS_ERR(fc)) {
			err = static_cast<int>(PTR_ERR(fc));
			fc = nullptr;
		}
	}
	path_put(&path);
	if (!fc)
		return err;
	fc->phase = FS_CONTEXT_RECONF_PARAMS;
	return fscontext_create_fd(fc, flags);
}

long __ia32_sys_fsconfig(const struct pt_regs *regs)
{
	const int fd = static_cast<int>(regs->bx);
	const unsigned int cmd = static_cast<unsigned int>(regs->cx);
	const char __user *ukey = reinterpret_cast<const char __user *>(regs->dx);
	const char __user *uvalue = reinterpret_cast<const char __user *>(regs->si);
	const int aux = static_cast<int>(regs->di);
	if (fd < 0)
		return -EINVAL;
	switch (cmd) {
	case FSCONFIG_SET_FLAG:
		if (!ukey || uvalue || aux)
			return -EINVAL;
		break;
	case FSCONFIG_SET_STRING:
		if (!ukey || !uvalue || aux)
			return -EINVAL;
		break;
	case FSCONFIG_SET_BINARY:
		if (!ukey || !uvalue || aux <= 0 || aux > 1024 * 1024)
			return -EINVAL;
		break;
	case FSCONFIG_SET_PATH:
	case FSCONFIG_SET_PATH_EMPTY:
		if (!ukey || !uvalue || (aux != AT_FDCWD && aux < 0))
			return -EINVAL;
		break;
	case FSCONFIG_SET_FD:
		if (!ukey || uvalue || aux < 0)
			return -EINVAL;
		break;
	case FSCONFIG_CMD_CREATE:
	case FSCONFIG_CMD_RECONFIGURE:
	case FSCONFIG_CMD_CREATE_EXCL:
		if (ukey || uvalue || aux)
			return -EINVAL;
		break;
	default:
		return -EOPNOTSUPP;
	}
	struct fd f = fdget(static_cast<unsigned int>(fd));
	struct fs_context *fc = fscontext_of(f);
	if (IS_ERR(fc)) {
		if (!fd_empty(f))
			fdput(f);
		return PTR_ERR(fc);
	}
	long ret = 0;
	// The file systems here take their parameters as text through the
	// monolithic adapter: blobs, paths, descriptors and exclusive creation
	// are not offered.
	if (cmd == FSCONFIG_SET_BINARY || cmd == FSCONFIG_SET_PATH || cmd == FSCONFIG_SET_PATH_EMPTY ||
	    cmd == FSCONFIG_SET_FD || cmd == FSCONFIG_CMD_CREATE_EXCL) {
		fdput(f);
		return -EOPNOTSUPP;
	}
	char *key = nullptr, *value = nullptr;
	if (ukey) {
		key = strndup_user(ukey, 256);
		if (IS_ERR(key)) {
			ret = PTR_ERR(key);
			key = nullptr;
		}
	}
	if (!ret && cmd == FSCONFIG_SET_STRING) {
		value = strndup_user(uvalue, 256);
		if (IS_ERR(value)) {
			ret = PTR_ERR(value);
			value = nullptr;
		}
	}
	if (!ret)
		ret = mutex_lock_interruptible(&fc->uapi_mutex);
	if (!ret) {
		ret = finish_clean_context(fc);
		if (ret)
			mutex_unlock(&fc->uapi_mutex);
	}
	if (!ret) {
		switch (cmd) {
		case FSCONFIG_CMD_CREATE:
			ret = vfs_cmd_create(fc, false);
			break;
		case FSCONFIG_CMD_RECONFIGURE:
			ret = vfs_cmd_reconfigure(fc);
			break;
		default:
			if (fc->phase != FS_CONTEXT_CREATE_PARAMS && fc->phase != FS_CONTEXT_RECONF_PARAMS) {
				ret = -EBUSY;
				break;
			}
			ret = vfs_parse_fs_string(fc, key, value, value ? strlen(value) : 0);
			break;
		}
		mutex_unlock(&fc->uapi_mutex);
	}
	kfree(value);
	kfree(key);
	fdput(f);
	return ret;
}

long __ia32_sys_fsmount(const struct pt_regs *regs)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	const unsigned int flags = static_cast<unsigned int>(regs->cx);
	const u64 attr = regs->dx;
	if ((flags & ~0x1u) || (attr & ~0x2000FFULL))
		return -EINVAL;
	int mnt_flags = attr_flags_to_mnt_flags(attr);
	switch (attr & MOUNT_ATTR__ATIME) {
	case 0:
		mnt_flags |= MNTF_RELATIME;
		break;
	case MOUNT_ATTR_NOATIME:
		mnt_flags |= MNTF_NOATIME;
		break;
	case MOUNT_ATTR_STRICTATIME:
		break;
	default:
		return -EINVAL;
	}
	struct fd f = fdget(static_cast<unsigned int>(regs->bx));
	struct fs_context *fc = fscontext_of(f);
	if (IS_ERR(fc)) {
		if (!fd_empty(f))
			fdput(f);
		return PTR_ERR(fc);
	}
	long ret = mutex_lock_interruptible(&fc->uapi_mutex);
	if (ret) {
		fdput(f);
		return ret;
	}
	struct file *file = nullptr;
	if (!fc->root) {
		ret = -EINVAL;
	} else if (fc->phase != FS_CONTEXT_AWAITING_MOUNT) {
		ret = -EBUSY;
	} else {
		struct vfsmount *newmount = vfs_create_mount(fc);
		struct mnt_namespace *ns = IS_ERR(newmount) ? nullptr : alloc_anon_ns();
		if (IS_ERR(newmount)) {
			ret = PTR_ERR(newmount);
		} else if (!ns) {
			mntput(newmount);
			ret = -ENOMEM;
		} else {
			newmount->mnt_flags = mnt_flags;
			// The super block is mounted now: the context is spent.
			fc->phase = FS_CONTEXT_AWAITING_RECONF;
			struct mount *mnt = real_mount(newmount);
			lock_mount_hash();
			mnt_add_to_ns(ns, mnt);
			ns->root = mnt;
			unlock_mount_hash();
			const struct path root = {newmount, newmount->mnt_root};
			file = dentry_open(&root, O_LOCATION, current_cred());
			if (IS_ERR(file)) {
				ret = PTR_ERR(file);
				file = nullptr;
				dissolve_on_fput(newmount);
			} else {
				file->f_mode |= FM_NEED_UNMOUNT;
			}
		}
	}
	mutex_unlock(&fc->uapi_mutex);
	fdput(f);
	if (file) {
		const int fd = get_unused_fd_flags((flags & 0x1) ? O_CLOEXEC : 0);
		if (fd < 0) {
			fput(file);
			return fd;
		}
		fd_install(static_cast<unsigned int>(fd), file);
		return fd;
	}
	return ret;
}

int get_dominating_id(struct mount *mnt, const struct path *root)
{
	for (struct mount *m = mnt->mnt_master; m; m = m->mnt_master) {
		struct mount *d = m;
		do {
			if (d->mnt_ns == mnt->mnt_ns && is_path_reachable(d, d->mnt.mnt_root, root))
				return d->mnt_group_id;
			d = next_peer(d);
		} while (d != m);
	}
	return 0;
}

// Mount namespaces: made by copying the caller's tree at clone and unshare,
// entered with setns, released with their last bundle.

namespace {

struct mnt_namespace *alloc_mnt_ns(struct user_namespace *user_ns, bool anon)
{
	struct ucounts *ucounts = inc_ucount(user_ns, current_cred()->euid, UCOUNT_MNT_NAMESPACES);
	if (!ucounts)
		return ERR_PTR<struct mnt_namespace>(-ENOSPC);
	auto *ns = static_cast<struct mnt_namespace *>(kzalloc(sizeof(struct mnt_namespace), GFP_KERNEL));
	if (!ns) {
		dec_ucount(ucounts, UCOUNT_MNT_NAMESPACES);
		return ERR_PTR<struct mnt_namespace>(-ENOMEM);
	}
	ns->ns.ops = &mntns_operations;
	if (!anon) {
		const int err = ns_alloc_inum(&ns->ns, &mntns_operations);
		if (err) {
			kfree(ns);
			dec_ucount(ucounts, UCOUNT_MNT_NAMESPACES);
			return ERR_PTR<struct mnt_namespace>(err);
		}
		spin_lock(&mnt_ns_seq_lock);
		ns->seq = ++mnt_ns_seq;
		spin_unlock(&mnt_ns_seq_lock);
	}
	refcount_set(&ns->count, 1);
	refcount_set(&ns->passive, 1);
	INIT_LIST_HEAD(&ns->list);
	INIT_LIST_HEAD(&ns->ns_list);
	init_waitqueue_head(&ns->poll);
	ns->event = 0;
	ns->user_ns = get_user_ns(user_ns);
	ns->ucounts = ucounts;
	return ns;
}

void mnt_ns_release_passive(struct mnt_namespace *ns)
{
	if (refcount_dec_and_test(&ns->passive)) {
		put_user_ns(ns->user_ns);
		kfree(ns);
	}
}

void free_mnt_ns(struct mnt_namespace *ns)
{
	if (ns->seq)
		ns_free_inum(&ns->ns);
	if (ns->ucounts)
		dec_ucount(ns->ucounts, UCOUNT_MNT_NAMESPACES);
	if (ns->seq) {
		_raw_write_lock(&mnt_ns_list_lock);
		list_del_init(&ns->ns_list);
		_raw_write_unlock(&mnt_ns_list_lock);
	}
	mnt_ns_release_passive(ns);
}

// Makes every mount of a tree handed to a less privileged owner locked: it
// can neither be unmounted alone nor have what it covers uncovered.
void lock_mnt_tree(struct mount *mnt)
{
	for_each_in_tree(mnt, [](struct mount *m) {
		int flags = m->mnt.mnt_flags | MNTF_LOCK_ATIME | MNTF_LOCKED;
		if (flags & MNTF_READONLY)
			flags |= MNTF_LOCK_READONLY;
		if (flags & MNTF_NODEV)
			flags |= MNTF_LOCK_NODEV;
		if (flags & MNTF_NOSUID)
			flags |= MNTF_LOCK_NOSUID;
		if (flags & MNTF_NOEXEC)
			flags |= MNTF_LOCK_NOEXEC;
		m->mnt.mnt_flags = flags;
	});
}

// Walks the original tree and its copy in step: copy_tree attaches the
// copies of old's children in old's order, leaving some out, so a child of
// old whose place and root do not match the next copied child was skipped.
void adopt_copied_tree(struct mnt_namespace *ns, struct mount *old, struct mount *copy, struct fs_struct *fs,
		       struct vfsmount **old_root, struct vfsmount **old_pwd)
{
	mnt_add_to_ns(ns, copy);
	if (fs) {
		if (fs->root.mnt == &old->mnt) {
			fs->root.mnt = mntget(&copy->mnt);
			*old_root = &old->mnt;
		}
		if (fs->pwd.mnt == &old->mnt) {
			fs->pwd.mnt = mntget(&copy->mnt);
			*old_pwd = &old->mnt;
		}
	}
	struct list_head *next = copy->mnt_mounts.next;
	struct mount *child;
	list_for_each_entry(child, &old->mnt_mounts, mnt_child) {
		if (next == &copy->mnt_mounts)
			break;
		struct mount *c = list_entry(next, struct mount, mnt_child);
		if (c->mnt_mountpoint != child->mnt_mountpoint || c->mnt.mnt_root != child->mnt.mnt_root)
			continue;
		adopt_copied_tree(ns, child, c, fs, old_root, old_pwd);
		next = next->next;
	}
}

int count_tree(struct mount *mnt)
{
	int n = 0;
	for_each_in_tree(mnt, [&n](struct mount *) { n++; });
	return n;
}

} // namespace

// Reserves room for the tree under mnt in ns within "mount-max".
int count_mounts(struct mnt_namespace *ns, struct mount *mnt)
{
	unsigned int max = static_cast<unsigned int>(READ_ONCE(sysctl_mount_max));
	if (ns->nr_mounts >= max)
		return -ENOSPC;
	max -= ns->nr_mounts;
	if (ns->pending_mounts >= max)
		return -ENOSPC;
	max -= ns->pending_mounts;
	const unsigned int mounts = static_cast<unsigned int>(count_tree(mnt));
	if (mounts > max)
		return -ENOSPC;
	ns->pending_mounts += mounts;
	return 0;
}

struct mnt_namespace *get_mnt_ns(struct mnt_namespace *ns)
{
	refcount_inc(&ns->count);
	return ns;
}

void put_mnt_ns(struct mnt_namespace *ns)
{
	if (!ns || !refcount_dec_and_test(&ns->count))
		return;
	LIST_HEAD(dispose);
	down_write(&mount_topology_rwsem);
	if (ns->root)
		umount_tree(ns->root, &dispose, nullptr);
	up_write(&mount_topology_rwsem);
	put_unmounted(&dispose);
	free_mnt_ns(ns);
}

struct mnt_namespace *copy_mnt_ns(u64 flags, struct mnt_namespace *ns, struct user_namespace *user_ns,
				  struct fs_struct *new_fs)
{
	if (!ns)
		return nullptr;
	if (!(flags & 0x20000))
		return get_mnt_ns(ns);
	if (is_anon_ns(ns))
		return ERR_PTR<struct mnt_namespace>(-EINVAL);
	struct mnt_namespace *new_ns = alloc_mnt_ns(user_ns, false);
	if (IS_ERR(new_ns))
		return new_ns;
	down_write(&mount_topology_rwsem);
	int copy_flags = CL_COPY_UNBINDABLE | CL_EXPIRE;
	if (user_ns != ns->user_ns)
		copy_flags |= CL_SHARED_TO_SLAVE;
	struct mount *old = ns->root;
	struct mount *copy = copy_tree(old, old->mnt.mnt_root, copy_flags);
	if (IS_ERR(copy)) {
		up_write(&mount_topology_rwsem);
		free_mnt_ns(new_ns);
		return ERR_PTR<struct mnt_namespace>(PTR_ERR(copy));
	}
	lock_mount_hash();
	if (user_ns != ns->user_ns)
		lock_mnt_tree(copy);
	new_ns->root = copy;
	struct vfsmount *old_root = nullptr, *old_pwd = nullptr;
	adopt_copied_tree(new_ns, old, copy, new_fs, &old_root, &old_pwd);
	unlock_mount_hash();
	mnt_ns_tree_add(new_ns);
	up_write(&mount_topology_rwsem);
	mntput(old_root);
	mntput(old_pwd);
	return new_ns;
}

struct mnt_namespace *mntns_get(struct task_struct *task)
{
	struct mnt_namespace *ns = nullptr;
	const unsigned long flags = _raw_spin_lock_irqsave(&task->attach_lock);
	if (task->nsproxy && task->nsproxy->mnt_ns)
		ns = get_mnt_ns(task->nsproxy->mnt_ns);
	_raw_spin_unlock_irqrestore(&task->attach_lock, flags);
	return ns;
}

struct user_namespace *mntns_owner(struct mnt_namespace *ns) { return ns->user_ns; }

u64 mnt_ns_id(const struct mnt_namespace *ns) { return ns->seq; }

int mntns_install(struct nsproxy *nsproxy, const struct cred *cred, struct mnt_namespace *ns)
{
	struct fs_struct *fs = current->fs;
	if (cap_capable(cred, ns->user_ns, CAP_SYS_ADMIN, CAP_OPT_NONE) ||
	    cap_capable(cred, cred->user_ns, CAP_SYS_CHROOT, CAP_OPT_NONE) ||
	    cap_capable(cred, cred->user_ns, CAP_SYS_ADMIN, CAP_OPT_NONE))
		return -EPERM;
	if (is_anon_ns(ns) || !fs)
		return -EINVAL;
	spin_lock(&fs->lock);
	const bool shared = fs->users > 1;
	spin_unlock(&fs->lock);
	if (shared)
		return -EINVAL;
	// The namespace's root, with whatever is stacked on it.
	down_read(&mount_topology_rwsem);
	struct path root = {mntget(&ns->root->mnt), dget(ns->root->mnt.mnt_root)};
	up_read(&mount_topology_rwsem);
	const int err = follow_down(&root, 0);
	if (err) {
		path_put(&root);
		return err;
	}
	struct mnt_namespace *old = nsproxy->mnt_ns;
	nsproxy->mnt_ns = get_mnt_ns(ns);
	put_mnt_ns(old);
	set_fs_pwd(fs, &root);
	set_fs_root(fs, &root);
	path_put(&root);
	return 0;
}

struct mnt_namespace *lookup_mnt_ns(u64 id)
{
	struct mnt_namespace *found = nullptr, *ns;
	_raw_read_lock(&mnt_ns_list_lock);
	list_for_each_entry(ns, &mnt_ns_list, ns_list) {
		if (ns->seq == id) {
			if (refcount_inc_not_zero(&ns->count))
				found = ns;
			break;
		}
	}
	_raw_read_unlock(&mnt_ns_list_lock);
	return found;
}

struct mnt_namespace *__lookup_next_mnt_ns(struct mnt_namespace *ns, bool previous)
{
	struct mnt_namespace *found = ERR_PTR<struct mnt_namespace>(-ENOENT);
	_raw_read_lock(&mnt_ns_list_lock);
	// ns may be anonymous, or already out of the list: start from its place
	// in sequence order.
	struct mnt_namespace *cur;
	if (previous) {
		list_for_each_entry_reverse(cur, &mnt_ns_list, ns_list) {
			if (cur->seq >= ns->seq)
				continue;
			if (ns_capable_noaudit(cur->user_ns, CAP_SYS_ADMIN) && refcount_inc_not_zero(&cur->count)) {
				found = cur;
				break;
			}
		}
	} else {
		list_for_each_entry(cur, &mnt_ns_list, ns_list) {
			if (cur->seq <= ns->seq)
				continue;
			if (ns_capable_noaudit(cur->user_ns, CAP_SYS_ADMIN) && refcount_inc_not_zero(&cur->count)) {
				found = cur;
				break;
			}
		}
	}
	_raw_read_unlock(&mnt_ns_list_lock);
	return found;
}

namespace {
struct ns_header *mntns_get_ns(struct task_struct *task)
{
	struct mnt_namespace *ns = mntns_get(task);
	return ns ? &ns->ns : nullptr;
}

void mntns_put_ns(struct ns_header *ns) { put_mnt_ns(to_mnt_ns(ns)); }

int mntns_install_ns(struct ns_switch *nsset, struct ns_header *ns)
{
	return mntns_install(nsset->nsproxy, nsset->cred ? nsset->cred : current_cred(), to_mnt_ns(ns));
}

struct user_namespace *mntns_owner_ns(struct ns_header *ns) { return to_mnt_ns(ns)->user_ns; }
} // namespace

const struct ns_operations mntns_operations = {
	"mnt", nullptr, static_cast<int>(CL_NEW_MNT_NS), mntns_get_ns, mntns_put_ns, mntns_install_ns, mntns_owner_ns,
	nullptr,
};

bool current_chrooted(void)
{
	struct path fs_root;
	get_fs_root(current_fs(), &fs_root);
	down_read(&mount_topology_rwsem);
	struct mount *root = current_mnt_ns()->root;
	struct path ns_root = {&root->mnt, root->mnt.mnt_root};
	// The topmost mount stacked on the namespace's root.
	for (;;) {
		struct vfsmount *top = __lookup_mnt(ns_root.mnt, ns_root.dentry);
		if (!top)
			break;
		ns_root = {top, top->mnt_root};
	}
	up_read(&mount_topology_rwsem);
	const bool chrooted = !path_equal(&fs_root, &ns_root);
	path_put(&fs_root);
	return chrooted;
}
