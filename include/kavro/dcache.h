// The name cache: one dentry per name looked up, positive when it names an
// inode, negative when the name is known not to exist.
#pragma once

#include <kavro/list.h>
#include <kavro/lockref.h>
#include <kavro/rcupdate.h>
#include <kavro/seqlock.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct vfsmount;
struct inode;
struct super_block;
struct dentry;
struct path;

// A name as the name cache keeps it: hash (salted with the parent), length
// and the bytes, not terminated at the length.
struct qstr {
	u32 hash;
	u32 len;
	const unsigned char *name;
};
using hashed_name = struct qstr;

#define QSTR_INIT(n, l) {0, (l), reinterpret_cast<const unsigned char *>(n)}

// Names up to this many bytes live in the dentry itself.
constexpr unsigned int DNAME_INLINE_LEN = 36;

// Dentry flags.
constexpr unsigned int DCF_OP_HASH = 0x1;
constexpr unsigned int DCF_OP_COMPARE = 0x2;
constexpr unsigned int DCF_OP_REVALIDATE = 0x4;
constexpr unsigned int DCF_OP_DELETE = 0x8;
constexpr unsigned int DCF_OP_PRUNE = 0x10;
constexpr unsigned int DCF_DISCONNECTED = 0x20;
constexpr unsigned int DCF_REFERENCED = 0x40;
constexpr unsigned int DCF_DONTCACHE = 0x80;
constexpr unsigned int DCF_CANT_MOUNT = 0x100;
constexpr unsigned int DCF_GENOCIDE = 0x200;
constexpr unsigned int DCF_SHRINK_LIST = 0x400;
constexpr unsigned int DCF_OP_WEAK_REVALIDATE = 0x800;
constexpr unsigned int DCF_HIDDEN_OPEN = 0x1000;
constexpr unsigned int DCF_PARENT_WATCHED = 0x4000;
constexpr unsigned int DCF_KILLED = 0x8000;
constexpr unsigned int DCF_MOUNTED = 0x10000;
constexpr unsigned int DCF_NEED_AUTOMOUNT = 0x20000;
constexpr unsigned int DCF_MANAGE_TRANSIT = 0x40000;
constexpr unsigned int DCF_MANAGED = 0x70000;
constexpr unsigned int DCF_LRU_LIST = 0x80000;
constexpr unsigned int DCF_TYPE_MASK = 0x700000;
constexpr unsigned int DCF_MISS_TYPE = 0;
constexpr unsigned int DCF_DIRECTORY_TYPE = 0x200000;
constexpr unsigned int DCF_AUTODIR_TYPE = 0x300000;
constexpr unsigned int DCF_REGULAR_TYPE = 0x400000;
constexpr unsigned int DCF_SPECIAL_TYPE = 0x500000;
constexpr unsigned int DCF_SYMLINK_TYPE = 0x600000;
constexpr unsigned int DCF_OP_REAL = 0x4000000;
constexpr unsigned int DCF_PAR_LOOKUP = 0x10000000;
constexpr unsigned int DCF_CURSOR = 0x20000000;
constexpr unsigned int DCF_NORCU = 0x40000000;

// A name-cache entry. The root of a tree is its own parent. d_parent and
// d_name may change under a rename; readers without locks take each with
// one load and check d_seq.
struct dentry {
	unsigned int d_flags;
	seqcount_t d_seq;
	struct hlist_node d_hash;
	struct dentry *d_parent;
	struct qstr d_name;
	struct inode *d_inode;
	unsigned char d_iname[DNAME_INLINE_LEN];
	const struct dentry_operations *d_op;
	struct super_block *d_sb;
	unsigned long d_time;
	void *d_fsdata;
	struct lockref d_lockref;
	union {
		struct list_head d_lru;
		struct wait_queue_head *d_wait;
	};
	struct list_head d_child;
	struct list_head d_subdirs;
	union {
		struct hlist_node d_alias;
		struct rcu_callback d_rcu;
	};
};

// What a file system may do to its dentries; every slot optional.
struct dentry_operations {
	int (*d_revalidate)(struct dentry *dentry, unsigned int flags);
	int (*d_weak_revalidate)(struct dentry *dentry, unsigned int flags);
	int (*d_hash)(const struct dentry *dentry, struct qstr *name);
	int (*d_compare)(const struct dentry *dentry, unsigned int len, const char *str, const struct qstr *name);
	int (*d_delete)(const struct dentry *dentry);
	int (*d_init)(struct dentry *dentry);
	void (*d_release)(struct dentry *dentry);
	void (*d_prune)(struct dentry *dentry);
	void (*d_iput)(struct dentry *dentry, struct inode *inode);
	char *(*d_dname)(struct dentry *dentry, char *buf, int buflen);
	struct vfsmount *(*d_automount)(struct path *path);
	int (*d_manage)(const struct path *path, bool rcu);
	struct dentry *(*d_real)(struct dentry *dentry, int type);
};

// A place in the tree: a mount and a dentry below it.
struct path {
	struct vfsmount *mnt;
	struct dentry *dentry;
};

// The global rename sequence lock: writers hold lock; readers retry when
// seq moved.
struct rename_seqlock {
	seqcount_t seq;
	spinlock_word lock;
};
extern struct rename_seqlock rename_lock;

// Builds the absolute name of path at the end of buf; its start, or an error
// pointer when it does not fit.
char *d_path(const struct path *path, char *buf, int buflen);
char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen);
char *d_absolute_path(const struct path *path, char *buf, int buflen);
char *dentry_path_raw(const struct dentry *dentry, char *buf, int buflen);
char *dentry_path(const struct dentry *dentry, char *buf, int buflen);
char *dynamic_dname(char *buffer, int buflen, const char *fmt, ...) __printf(3, 4);
char *simple_dname(struct dentry *dentry, char *buffer, int buflen);

// Hashing of names (the hash in the low half, the length in the high half).
u32 full_name_hash(const void *salt, const char *name, unsigned int len);
u64 hashlen_string(const void *salt, const char *name);

// Allocation.
struct dentry *d_alloc(struct dentry *parent, const struct qstr *name);
struct dentry *d_alloc_name(struct dentry *parent, const char *name);
struct dentry *d_alloc_anon(struct super_block *sb);
struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name);
struct dentry *d_alloc_cursor(struct dentry *parent);
struct dentry *d_alloc_parallel(struct dentry *parent, const struct qstr *name, struct wait_queue_head *wq);
struct dentry *d_make_root(struct inode *root_inode);
struct dentry *d_obtain_alias(struct inode *inode);
void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op);

// Instantiation and removal.
void d_instantiate(struct dentry *dentry, struct inode *inode);
void d_instantiate_new(struct dentry *dentry, struct inode *inode);
void d_add(struct dentry *dentry, struct inode *inode);
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry);
void d_delete(struct dentry *dentry);
void d_drop(struct dentry *dentry);
void __d_drop(struct dentry *dentry);
void d_rehash(struct dentry *dentry);
void d_lookup_done(struct dentry *dentry);
// An unnamed file: one link less, and its unhashed dentry named "#" and
// the inode number.
struct file;
void d_tmpfile(struct file *file, struct inode *inode);
void d_mark_tmpfile(struct file *file, struct inode *inode);

// Lookup.
struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name);
bool d_same_name(const struct dentry *dentry, const struct dentry *parent, const struct qstr *name);

// References.
struct dentry *dget(struct dentry *dentry);
struct dentry *dget_parent(struct dentry *dentry);
void dput(struct dentry *dentry);
struct dentry *d_find_alias(struct inode *inode);
struct dentry *d_find_any_alias(struct inode *inode);
void d_prune_aliases(struct inode *inode);

// Moving.
void d_move(struct dentry *dentry, struct dentry *target);
void d_exchange(struct dentry *dentry1, struct dentry *dentry2);
struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2);
bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry);
unsigned long d_parent_ino(struct dentry *dentry);

// Tree walks and shrinking.
void shrink_dcache_sb(struct super_block *sb);
// Frees up to nr unused dentries of the super block's LRU; the number isolated.
long prune_dcache_sb(struct super_block *sb, long nr);
void shrink_dcache_parent(struct dentry *parent);
void shrink_dcache_for_umount(struct super_block *sb);
void d_invalidate(struct dentry *dentry);
void d_genocide(struct dentry *dentry);
int d_set_mounted(struct dentry *dentry);
bool path_has_submounts(const struct path *parent);

// Name snapshots.
struct name_snapshot {
	struct qstr name;
	unsigned char inline_name[DNAME_INLINE_LEN];
};
void take_dentry_name_snapshot(struct name_snapshot *name, struct dentry *dentry);
void release_dentry_name_snapshot(struct name_snapshot *name);

// Start-up.
void vfs_caches_init_early(void);
void vfs_caches_init(void);

inline bool d_unhashed(const struct dentry *dentry) { return hlist_unhashed(&dentry->d_hash); }
inline bool d_unlinked(const struct dentry *dentry) { return d_unhashed(dentry) && dentry->d_parent != dentry; }
inline bool IS_ROOT(const struct dentry *dentry) { return dentry == dentry->d_parent; }
inline bool d_mountpoint(const struct dentry *dentry) { return dentry->d_flags & DCF_MOUNTED; }
inline bool d_in_lookup(const struct dentry *dentry) { return dentry->d_flags & DCF_PAR_LOOKUP; }
inline unsigned int __d_entry_type(const struct dentry *dentry) { return READ_ONCE(dentry->d_flags) & DCF_TYPE_MASK; }
inline bool d_is_miss(const struct dentry *d) { return __d_entry_type(d) == DCF_MISS_TYPE; }
inline bool d_can_lookup(const struct dentry *d) { return __d_entry_type(d) == DCF_DIRECTORY_TYPE; }
inline bool d_is_autodir(const struct dentry *d) { return __d_entry_type(d) == DCF_AUTODIR_TYPE; }
inline bool d_is_dir(const struct dentry *d) { return d_can_lookup(d) || d_is_autodir(d); }
inline bool d_is_symlink(const struct dentry *d) { return __d_entry_type(d) == DCF_SYMLINK_TYPE; }
inline bool d_is_reg(const struct dentry *d) { return __d_entry_type(d) == DCF_REGULAR_TYPE; }
inline bool d_is_negative(const struct dentry *d) { return d_is_miss(d); }
inline bool d_is_positive(const struct dentry *d) { return !d_is_negative(d); }
inline bool d_really_is_negative(const struct dentry *d) { return d->d_inode == nullptr; }
inline bool d_really_is_positive(const struct dentry *d) { return d->d_inode != nullptr; }
inline struct inode *d_inode(const struct dentry *dentry) { return dentry->d_inode; }
inline struct inode *d_backing_inode(const struct dentry *dentry) { return dentry->d_inode; }
inline bool d_managed(const struct dentry *dentry) { return dentry->d_flags & DCF_MANAGED; }
inline unsigned d_count(const struct dentry *dentry) { return dentry->d_lockref.count; }
inline bool simple_positive(const struct dentry *dentry) { return d_really_is_positive(dentry) && !d_unhashed(dentry); }
