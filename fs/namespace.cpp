// Mount objects and the mount tree: what is mounted where, references,
// write access, and the in-kernel mounting routines.
#include <kavro/bug.h>
#include <kavro/atomic.h>
#include <kavro/uaccess.h>
#include <kavro/mm_util.h>
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/fs_context.h>
#include <kavro/fs_struct.h>
#include <kavro/idr.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/large_hash.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/panic.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include "internal.h"

// A mount point: a dentry with mounts on it.
struct mountpoint_record {
	struct hlist_node m_hash;
	struct dentry *m_dentry;
	struct hlist_head m_list;
	int m_count;
};

struct mnt_namespace {
	struct mount *root;
	struct list_head list; // every mount of the namespace
	unsigned int nr_mounts;
	u64 seq;
};

struct mount {
	struct hlist_node mnt_hash;
	struct mount *mnt_parent;
	struct dentry *mnt_mountpoint;
	struct vfsmount mnt;
	atomic_t mnt_count;
	atomic_t mnt_writers;
	struct list_head mnt_mounts; // children
	struct list_head mnt_child;
	struct list_head mnt_instance; // in the super block's list
	const char *mnt_devname;
	struct list_head mnt_list; // in the namespace
	struct mnt_namespace *mnt_ns;
	struct mountpoint_record *mnt_mp;
	struct hlist_node mnt_mp_list;
	int mnt_id;
	u64 mnt_id_unique;
	int mnt_expiry_mark; // set by an expiry pass, cleared by every mntput
	struct rcu_callback mnt_rcu;
};

namespace {

inline struct mount *real_mount(struct vfsmount *mnt) { return container_of(mnt, struct mount, mnt); }
inline bool mnt_has_parent(const struct mount *mnt) { return mnt != mnt->mnt_parent; }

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
	mnt->mnt.mnt_idmap = &nop_mnt_idmap;
	return mnt;
}

void delayed_free_vfsmnt(struct rcu_callback *head)
{
	struct mount *mnt = container_of(head, struct mount, mnt_rcu);
	kfree_const(mnt->mnt_devname);
	kmem_cache_free(mnt_cache, mnt);
}

void cleanup_mnt(struct mount *mnt)
{
	WARN_ON(atomic_read(&mnt->mnt_writers));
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

struct mnt_namespace *current_mnt_ns(void) { return &init_mnt_ns_storage; }

// Drops the tree's references on mounts umount_tree took out.
void put_unmounted(struct list_head *dispose)
{
	while (!list_empty(dispose)) {
		struct mount *m = list_first_entry(dispose, struct mount, mnt_list);
		list_del_init(&m->mnt_list);
		mntput(&m->mnt);
	}
}

} // namespace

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

static bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root)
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
	lock_mount_hash();
	attach_mnt(newmnt, parent, mp);
	mnt_add_to_ns(parent->mnt_ns, newmnt);
	unlock_mount_hash();
	err = 0;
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

// rootfs: the first tree, a ramfs until tmpfs exists.
static int rootfs_init_fs_context(struct fs_context *fc) { return ramfs_init_fs_context(fc); }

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
	ns->seq = 1;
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

// A copy of old rooted at root, not attached anywhere.
struct mount *clone_mnt(struct mount *old, struct dentry *root)
{
	struct mount *mnt = alloc_vfsmnt(old->mnt_devname);
	if (!mnt)
		return ERR_PTR<struct mount>(-ENOMEM);
	mnt->mnt.mnt_flags = old->mnt.mnt_flags & ~(MNTF_WRITE_HOLD | MNTF_INTERNAL | MNTF_MARKED | MNTF_SHARED |
						      MNTF_DOOMED | MNTF_UMOUNT | MNTF_SYNC_UMOUNT);
	struct super_block *sb = old->mnt.mnt_sb;
	atomic_inc(&sb->s_active);
	mnt->mnt.mnt_idmap = old->mnt.mnt_idmap;
	mnt->mnt.mnt_sb = sb;
	mnt->mnt.mnt_root = dget(root);
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	mnt->mnt_parent = mnt;
	spin_lock(&mount_lock.lock);
	list_add_tail(&mnt->mnt_instance, &sb->s_mounts);
	spin_unlock(&mount_lock.lock);
	return mnt;
}

// Every mount of the tree under mnt (mnt first, parents before children).
template <typename Fn> void for_each_in_tree(struct mount *mnt, Fn fn)
{
	fn(mnt);
	struct mount *child;
	list_for_each_entry(child, &mnt->mnt_mounts, mnt_child)
		for_each_in_tree(child, fn);
}

// Unmounts a detached tree made by copy_tree or clone_mnt, dropping it.
void drop_detached_tree(struct mount *tree)
{
	LIST_HEAD(dispose);
	down_write(&mount_topology_rwsem);
	umount_tree(tree, &dispose, nullptr);
	up_write(&mount_topology_rwsem);
	put_unmounted(&dispose);
}

// Copies the tree of mounts under src visible from dentry; topology lock
// held for writing.
struct mount *copy_tree(struct mount *src, struct dentry *dentry)
{
	if (src->mnt.mnt_flags & MNTF_UNBINDABLE)
		return ERR_PTR<struct mount>(-EINVAL);
	struct mount *res = clone_mnt(src, dentry);
	if (IS_ERR(res))
		return res;
	struct mount *child;
	list_for_each_entry(child, &src->mnt_mounts, mnt_child) {
		if (!is_subdir(child->mnt_mountpoint, dentry))
			continue;
		if (child->mnt.mnt_flags & MNTF_UNBINDABLE) {
			if (child->mnt.mnt_flags & MNTF_LOCKED)
				goto fail_perm;
			continue;
		}
		struct mount *copy = copy_tree(child, child->mnt.mnt_root);
		if (IS_ERR(copy)) {
			drop_detached_tree(res);
			return copy;
		}
		copy->mnt.mnt_flags |= child->mnt.mnt_flags & MNTF_LOCKED;
		struct mountpoint_record *mp = get_mountpoint(child->mnt_mountpoint);
		if (IS_ERR(mp)) {
			drop_detached_tree(copy);
			drop_detached_tree(res);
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
	drop_detached_tree(res);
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
	struct mount *parent = real_mount(lm->path.mnt);
	lock_mount_hash();
	attach_mnt(tree, parent, lm->mp);
	for_each_in_tree(tree, [parent](struct mount *m) { mnt_add_to_ns(parent->mnt_ns, m); });
	parent->mnt_ns->seq++;
	unlock_mount_hash();
	return 0;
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
	if (!check_mnt(real_mount(lm.path.mnt)) || (old->mnt.mnt_flags & MNTF_UNBINDABLE) || !check_mnt(old) ||
	    (old_path.dentry->d_flags & DCF_NORCU)) {
		err = -EINVAL;
	} else {
		mnt = recurse ? copy_tree(old, old_path.dentry) : clone_mnt(old, old_path.dentry);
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

// Remount (sb_flags and the mount's flags) or, with bind, the mount's flags only.
int do_remount(const struct path *path, unsigned long flags, unsigned long sb_flags, int mnt_flags)
{
	struct mount *mnt = real_mount(path->mnt);
	if (!check_mnt(mnt) || !path_is_mnt_root(path))
		return -EINVAL;
	// A remount that names no atime choice keeps the mount's own.
	if (!(flags & (MR_NOATIME | MR_NODIRATIME | MR_RELATIME | MR_STRICTATIME)))
		mnt_flags = (mnt_flags & ~MNTF_ATIME_MASK) | (mnt->mnt.mnt_flags & MNTF_ATIME_MASK);
	if (!(flags & MR_BIND)) {
		struct super_block *sb = mnt->mnt.mnt_sb;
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
	mnt->mnt_ns->seq++;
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
	// Mounts never propagate to each other yet: a shared or slave mount
	// would promise events nobody delivers.
	if (type == MR_SLAVE || type == MR_SHARED)
		return -EINVAL;
	struct mount *mnt = real_mount(path->mnt);
	down_write(&mount_topology_rwsem);
	int err = 0;
	if (!mnt->mnt_ns || mnt->mnt_ns == MNT_NS_INTERNAL) {
		err = -EINVAL;
	} else {
		lock_mount_hash();
		auto change = [type](struct mount *m) {
			if (type == MR_UNBINDABLE)
				m->mnt.mnt_flags |= MNTF_UNBINDABLE;
			else
				m->mnt.mnt_flags &= ~(MNTF_UNBINDABLE | MNTF_SHARED);
		};
		if (recurse)
			for_each_in_tree(mnt, change);
		else
			change(mnt);
		unlock_mount_hash();
	}
	up_write(&mount_topology_rwsem);
	return err;
}

int do_move_mount_old(const struct path *path, const char *old_name)
{
	if (!old_name || !*old_name)
		return -EINVAL;
	struct path old_path;
	int err = kern_path(old_name, WF_FOLLOW, &old_path);
	if (err)
		return err;
	struct locked_mountpoint lm;
	err = lock_mount(path, &lm);
	if (err) {
		path_put(&old_path);
		return err;
	}
	struct mount *old = real_mount(old_path.mnt);
	struct mount *p = real_mount(lm.path.mnt);
	err = -EINVAL;
	if (!check_mnt(p) || !check_mnt(old) || !mnt_has_parent(old) || (old->mnt.mnt_flags & MNTF_LOCKED) ||
	    !path_is_mnt_root(&old_path) || d_is_dir(lm.path.dentry) != d_is_dir(old_path.dentry) ||
	    (old->mnt_parent->mnt.mnt_flags & MNTF_SHARED))
		goto out;
	// The destination may not lie inside the moved tree.
	err = -ELOOP;
	for (struct mount *q = p; mnt_has_parent(q); q = q->mnt_parent)
		if (q == old)
			goto out;
	if (p == old)
		goto out;
	{
		lock_mount_hash();
		struct mount *old_parent;
		struct dentry *d = unhash_mnt(old, &old_parent);
		attach_mnt(old, p, lm.mp);
		p->mnt_ns->seq++;
		unlock_mount_hash();
		dput(d);
		mntput(&old_parent->mnt);
		err = 0;
	}
out:
	unlock_mount(&lm);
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
	if (!capable(CAP_SYS_ADMIN))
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
	if (!err && (flags & UMOUNT_EXPIRE)) {
		if (mnt == current_mnt_ns()->root || (flags & UMOUNT_DETACH))
			err = -EINVAL;
		else if (atomic_read(&mnt->mnt_count) != 2)
			err = -EBUSY;
		else if (!xchg(&mnt->mnt_expiry_mark, 1))
			err = -EAGAIN;
	}
	if (!err && mnt == current_mnt_ns()->root && !(flags & UMOUNT_DETACH)) {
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
		} else if (!(flags & UMOUNT_DETACH) && atomic_read(&mnt->mnt_count) > 2) {
			// Open files, working directories or mounts below hold it.
			err = -EBUSY;
		} else {
			mnt->mnt_ns->seq++;
			umount_tree(mnt, &dispose, nullptr);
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
