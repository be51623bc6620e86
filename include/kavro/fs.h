// Open files as the rest of the kernel sees them.
#pragma once

#include <kavro/atomic.h>
#include <kavro/bug.h>
#include <kavro/dcache.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/rwsem.h>
#include <kavro/time64.h>
#include <kavro/uaccess.h>
#include <kavro/cred.h>
#include <kavro/llist.h>
#include <kavro/task_work.h>
#include <kavro/pagemap.h>

struct inode;
struct file;
struct fown_struct;
struct file_lease;
struct super_block;
struct file_system_type;
struct fs_context;
struct kstatfs;
struct mnt_idmap;
struct seq_file;
struct shrinker;
struct poll_table_struct;

// A device number as the kernel keeps it.
using kdev_t = u32;

// Device numbers: major in bits 20-31, minor in bits 0-19.
constexpr unsigned int MINORBITS = 20;
constexpr u32 MINORMASK = (1U << MINORBITS) - 1;
inline constexpr unsigned int MAJOR(kdev_t dev) { return dev >> MINORBITS; }
inline constexpr unsigned int MINOR(kdev_t dev) { return dev & MINORMASK; }
inline constexpr kdev_t MKDEV(unsigned int ma, unsigned int mi) { return (ma << MINORBITS) | mi; }
// The user encoding of mknod and stat: minor bits 0-7, major 8-19, minor bits 8-19 at 20.
inline constexpr u32 new_encode_dev(kdev_t dev)
{
	return (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffU) << 12);
}

// File types and permission bits of a mode.
#ifdef KAVRO_HOST_TEST // the C library's <sys/stat.h> names, in host test programs
#undef S_IFMT
#undef S_IFSOCK
#undef S_IFLNK
#undef S_IFREG
#undef S_IFBLK
#undef S_IFDIR
#undef S_IFCHR
#undef S_IFIFO
#undef S_ISUID
#undef S_ISGID
#undef S_ISVTX
#undef S_IRWXUGO
#undef S_IALLUGO
#undef S_IXUGO
#undef S_IXGRP
#undef S_IWOTH
#undef S_IWGRP
#undef S_ISLNK
#undef S_ISREG
#undef S_ISDIR
#undef S_ISCHR
#undef S_ISBLK
#undef S_ISFIFO
#undef S_ISSOCK
#endif
constexpr umode_t S_IFMT = 0170000;
constexpr umode_t S_IFSOCK = 0140000;
constexpr umode_t S_IFLNK = 0120000;
constexpr umode_t S_IFREG = 0100000;
constexpr umode_t S_IFBLK = 0060000;
constexpr umode_t S_IFDIR = 0040000;
constexpr umode_t S_IFCHR = 0020000;
constexpr umode_t S_IFIFO = 0010000;
constexpr umode_t S_ISUID = 04000;
constexpr umode_t S_ISGID = 02000;
constexpr umode_t S_ISVTX = 01000;
constexpr umode_t S_IRWXUGO = 0777;
constexpr umode_t S_IALLUGO = 07777;
constexpr umode_t S_IXUGO = 0111;
constexpr umode_t S_IXGRP = 0010;
constexpr umode_t S_IWOTH = 0002;
constexpr umode_t S_IWGRP = 0020;
inline constexpr bool S_ISLNK(umode_t m) { return (m & S_IFMT) == S_IFLNK; }
inline constexpr bool S_ISREG(umode_t m) { return (m & S_IFMT) == S_IFREG; }
inline constexpr bool S_ISDIR(umode_t m) { return (m & S_IFMT) == S_IFDIR; }
inline constexpr bool S_ISCHR(umode_t m) { return (m & S_IFMT) == S_IFCHR; }
inline constexpr bool S_ISBLK(umode_t m) { return (m & S_IFMT) == S_IFBLK; }
inline constexpr bool S_ISFIFO(umode_t m) { return (m & S_IFMT) == S_IFIFO; }
inline constexpr bool S_ISSOCK(umode_t m) { return (m & S_IFMT) == S_IFSOCK; }

// Inode state bits.
constexpr unsigned long INS_NEW = 0x1;
constexpr unsigned long INS_SYNC = 0x2;
constexpr unsigned long INS_LRU_ISOLATING = 0x4;
constexpr unsigned long INS_DIRTY_SYNC = 0x8;
constexpr unsigned long INS_DIRTY_DATASYNC = 0x10;
constexpr unsigned long INS_DIRTY_PAGES = 0x20;
constexpr unsigned long INS_WILL_FREE = 0x40;
constexpr unsigned long INS_FREEING = 0x80;
constexpr unsigned long INS_CLEAR = 0x100;
constexpr unsigned long INS_REFERENCED = 0x200;
constexpr unsigned long INS_LINKABLE = 0x400;
constexpr unsigned long INS_DIRTY_TIME = 0x800;
constexpr unsigned long INS_CREATING = 0x4000;
constexpr unsigned long INS_DONTCACHE = 0x8000;
constexpr unsigned long INS_DIRTY_ALL = 0x38;
constexpr unsigned long INS_BUSY_MASK = 0x8FA;

// Per-inode flags.
constexpr unsigned int INF_SYNC = 0x1;
constexpr unsigned int INF_NOATIME = 0x2;
constexpr unsigned int INF_APPEND_ONLY = 0x4;
constexpr unsigned int INF_IMMUTABLE = 0x8;
constexpr unsigned int INF_DEAD_DIR = 0x10;
constexpr unsigned int INF_DIRSYNC = 0x40;
constexpr unsigned int INF_NOCMTIME = 0x80;
constexpr unsigned int INF_PRIVATE = 0x200;
constexpr unsigned int INF_AUTOMOUNT = 0x800;
constexpr unsigned int INF_NOSEC = 0x1000;
constexpr unsigned int INF_VERITY = 0x10000;
constexpr unsigned int INF_KERNEL_INTERNAL = 0x20000;

// Operation capability bits, set lazily.
constexpr unsigned short IOPF_GENERIC_PERMISSION = 0x1;
constexpr unsigned short IOPF_LOOKUP = 0x2;
constexpr unsigned short IOPF_NOFOLLOW = 0x4;
constexpr unsigned short IOPF_XATTR = 0x8;
constexpr unsigned short IOPF_GENERIC_READLINK = 0x10;

// Access masks for permission checks.
constexpr int ACC_EXEC = 0x1;
constexpr int ACC_WRITE = 0x2;
constexpr int ACC_READ = 0x4;
constexpr int ACC_APPEND = 0x8;
constexpr int ACC_ACCESS = 0x10;
constexpr int ACC_OPEN = 0x20;
constexpr int ACC_CHDIR = 0x40;
constexpr int ACC_NOT_BLOCK = 0x80;

// Rename flags.
constexpr unsigned int RN_NOREPLACE = 0x1;
constexpr unsigned int RN_EXCHANGE = 0x2;
constexpr unsigned int RN_WHITEOUT = 0x4;

// An owner as seen through a mount's id mapping; 0xFFFFFFFF is invalid.
struct vfsuid_t {
	u32 val;
};
struct vfsgid_t {
	u32 val;
};
constexpr u32 INVALID_VFSID = 0xFFFFFFFF;
inline bool vfsuid_valid(vfsuid_t u) { return u.val != INVALID_VFSID; }
inline bool vfsgid_valid(vfsgid_t g) { return g.val != INVALID_VFSID; }
inline bool vfsuid_eq_kuid(vfsuid_t u, kuid_t k) { return vfsuid_valid(u) && u.val == k.val; }
inline bool vfsgid_eq_kgid(vfsgid_t g, kgid_t k) { return vfsgid_valid(g) && g.val == k.val; }
inline bool vfsuid_eq(vfsuid_t a, vfsuid_t b) { return vfsuid_valid(a) && a.val == b.val; }

// An id mapping of a mount; ordinary mounts use the identity.
struct mnt_idmap {
	int kind; // 0 identity, 1 invalid
};
extern struct mnt_idmap nop_mnt_idmap;
extern struct mnt_idmap invalid_mnt_idmap;
vfsuid_t make_vfsuid(struct mnt_idmap *idmap, kuid_t kuid);
vfsgid_t make_vfsgid(struct mnt_idmap *idmap, kgid_t kgid);
kuid_t from_vfsuid(struct mnt_idmap *idmap, vfsuid_t vfsuid);
kgid_t from_vfsgid(struct mnt_idmap *idmap, vfsgid_t vfsgid);
inline vfsuid_t i_uid_into_vfsuid(struct mnt_idmap *idmap, const struct inode *inode);
inline vfsgid_t i_gid_into_vfsgid(struct mnt_idmap *idmap, const struct inode *inode);
bool vfsgid_in_group_p(vfsgid_t vfsgid);
// Whether the caller's fs ids map through the mount and into the file system.
bool fsuidgid_has_mapping(struct super_block *sb, struct mnt_idmap *idmap);

// An attribute-change request.
constexpr unsigned int AC_MODE = 0x1;
constexpr unsigned int AC_UID = 0x2;
constexpr unsigned int AC_GID = 0x4;
constexpr unsigned int AC_SIZE = 0x8;
constexpr unsigned int AC_ATIME = 0x10;
constexpr unsigned int AC_MTIME = 0x20;
constexpr unsigned int AC_CTIME = 0x40;
constexpr unsigned int AC_ATIME_SET = 0x80;
constexpr unsigned int AC_MTIME_SET = 0x100;
constexpr unsigned int AC_FORCE = 0x200;
constexpr unsigned int AC_KILL_SUID = 0x800;
constexpr unsigned int AC_KILL_SGID = 0x1000;
constexpr unsigned int AC_FILE = 0x2000;
constexpr unsigned int AC_KILL_PRIV = 0x4000;
constexpr unsigned int AC_OPEN = 0x8000;
constexpr unsigned int AC_TIMES_SET = 0x10000;
constexpr unsigned int AC_TOUCH = 0x20000;
constexpr unsigned int AC_DELEG = 0x40000;

struct attr_change {
	unsigned int ia_valid;
	umode_t ia_mode;
	vfsuid_t ia_vfsuid;
	vfsgid_t ia_vfsgid;
	s64 ia_size;
	struct timespec64 ia_atime, ia_mtime, ia_ctime;
	struct file *ia_file;
};

struct kstat;
struct delayed_call {
	void (*fn)(void *arg);
	void *arg;
};
inline void do_delayed_call(struct delayed_call *call)
{
	if (call->fn)
		call->fn(call->arg);
}
inline void set_delayed_call(struct delayed_call *call, void (*fn)(void *), void *arg)
{
	call->fn = fn;
	call->arg = arg;
}

// What a file system does to its inodes; every slot optional.
struct inode_operations {
	struct dentry *(*lookup)(struct inode *dir, struct dentry *dentry, unsigned int flags);
	const char *(*get_link)(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
	int (*permission)(struct mnt_idmap *idmap, struct inode *inode, int mask);
	void *(*get_inode_acl)(struct inode *inode, int type, bool rcu);
	int (*readlink)(struct dentry *dentry, char __user *buf, int buflen);
	int (*create)(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool excl);
	int (*link)(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
	int (*unlink)(struct inode *dir, struct dentry *dentry);
	int (*symlink)(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *symname);
	int (*mkdir)(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode);
	int (*rmdir)(struct inode *dir, struct dentry *dentry);
	int (*mknod)(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, kdev_t dev);
	int (*rename)(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry,
		      struct inode *new_dir, struct dentry *new_dentry, unsigned int flags);
	int (*setattr)(struct mnt_idmap *idmap, struct dentry *dentry, struct attr_change *attr);
	int (*getattr)(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		       unsigned int flags);
	ssize_t (*listxattr)(struct dentry *dentry, char *list, size_t size);
	int (*fiemap)(struct inode *inode, void *fieinfo, u64 start, u64 len);
	int (*update_time)(struct inode *inode, int flags);
	int (*atomic_open)(struct inode *dir, struct dentry *dentry, struct file *file, unsigned open_flag,
			   umode_t create_mode);
	int (*tmpfile)(struct mnt_idmap *idmap, struct inode *dir, struct file *file, umode_t mode);
	void *(*get_acl)(struct mnt_idmap *idmap, struct dentry *dentry, int type);
	int (*set_acl)(struct mnt_idmap *idmap, struct dentry *dentry, void *acl, int type);
	int (*fileattr_set)(struct mnt_idmap *idmap, struct dentry *dentry, void *fa);
	int (*fileattr_get)(struct dentry *dentry, void *fa);
	void *(*get_offset_ctx)(struct inode *inode);
};

// The in-memory object standing for one file of a mounted file system.
struct inode {
	umode_t i_mode;
	unsigned short i_opflags;
	kuid_t i_uid;
	kgid_t i_gid;
	unsigned int i_flags;
	void *i_acl;
	void *i_default_acl;
	const struct inode_operations *i_op;
	struct super_block *i_sb;
	unsigned long i_ino;
	u64 i_sequence; // futex key identity, given on first use
	unsigned int __i_nlink; // written only through the link-count helpers
	kdev_t i_rdev;
	s64 i_size;
	struct timespec64 i_atime, i_mtime, i_ctime;
	u32 i_generation;
	spinlock_word i_lock;
	unsigned short i_bytes;
	u8 i_blkbits;
	u8 i_write_hint;
	u64 i_blocks;
	unsigned long i_state;
	struct rw_semaphore i_rwsem;
	struct hlist_node i_hash;
	struct list_head i_lru;
	struct list_head i_sb_list;
	union {
		struct hlist_head i_dentry;
		struct rcu_callback i_rcu;
	};
	u64 i_version; // change version << 1; bit 0: read since the last increment
	atomic_t i_count;
	atomic_t i_writecount;
	atomic_t i_readcount; // read-only opens, which a write lease must be alone among
	union {
		const struct file_operations *i_fop;
		void (*free_inode)(struct inode *inode);
	};
	union {
		const char *i_link; // a cached symlink body
		unsigned int i_dir_seq;
	};
	void *i_private;
	struct address_space *i_mapping; // the cache of its data: normally i_data
	struct address_space i_data;
	struct cdev *i_cdev;         // the character device bound at open
	struct list_head i_devices;  // in that cdev's list of inodes
	struct file_lock_context *i_flctx; // its locks and leases, made on first need
	struct fsnotify_mark_connector *i_fsnotify_marks; // its notification marks
	u32 i_fsnotify_mask;               // what those marks want
};

inline unsigned int inode_nlink(const struct inode *inode) { return READ_ONCE(inode->__i_nlink); }
inline vfsuid_t i_uid_into_vfsuid(struct mnt_idmap *idmap, const struct inode *inode)
{
	return make_vfsuid(idmap, inode->i_uid);
}
inline vfsgid_t i_gid_into_vfsgid(struct mnt_idmap *idmap, const struct inode *inode)
{
	return make_vfsgid(idmap, inode->i_gid);
}
inline bool IS_DEADDIR(const struct inode *inode) { return inode->i_flags & INF_DEAD_DIR; }
inline bool IS_APPEND(const struct inode *inode) { return inode->i_flags & INF_APPEND_ONLY; }
inline bool IS_IMMUTABLE(const struct inode *inode) { return inode->i_flags & INF_IMMUTABLE; }
inline void inode_lock(struct inode *inode) { down_write(&inode->i_rwsem); }
inline void inode_unlock(struct inode *inode) { up_write(&inode->i_rwsem); }
inline void inode_lock_shared(struct inode *inode) { down_read(&inode->i_rwsem); }
inline void inode_unlock_shared(struct inode *inode) { up_read(&inode->i_rwsem); }
inline void inode_lock_nested(struct inode *inode, unsigned int) { down_write(&inode->i_rwsem); }
inline bool inode_is_locked(struct inode *inode) { return rwsem_is_locked(&inode->i_rwsem); }

// Super-block flags.
constexpr unsigned long SBF_RDONLY = 0x1;
constexpr unsigned long SBF_SYNCHRONOUS = 0x10;
constexpr unsigned long SBF_MANDLOCK = 0x40;
constexpr unsigned long SBF_DIRSYNC = 0x80;
constexpr unsigned long SBF_NOATIME = 0x400;
constexpr unsigned long SBF_NODIRATIME = 0x800;
constexpr unsigned long SBF_SILENT = 0x8000;
constexpr unsigned long SBF_POSIXACL = 0x10000;
constexpr unsigned long SBF_KERNMOUNT = 0x400000;
constexpr unsigned long SBF_DEAD = 0x200000;
constexpr unsigned long SBF_I_VERSION = 0x800000;
constexpr unsigned long SBF_DYING = 0x1000000;
constexpr unsigned long SBF_LAZYTIME = 0x2000000;
constexpr unsigned long SBF_SUBMOUNT = 0x4000000;
constexpr unsigned long SBF_FORCE = 0x8000000;
constexpr unsigned long SBF_NOSEC = 0x10000000;
constexpr unsigned long SBF_BORN = 0x20000000;
constexpr unsigned long SBF_ACTIVE = 0x40000000;
constexpr unsigned long SBF_NOUSER = 0x80000000;
constexpr unsigned long SBIF_NOEXEC = 0x2;
constexpr unsigned long SBIF_NODEV = 0x4;
constexpr unsigned long SBIF_STABLE_WRITES = 0x8;
constexpr unsigned long SBIF_NOUMASK = 0x20;

// What a file system does to its super block; every slot optional.
struct super_block_operations {
	struct inode *(*alloc_inode)(struct super_block *sb);
	void (*destroy_inode)(struct inode *inode);
	void (*free_inode)(struct inode *inode);
	void (*dirty_inode)(struct inode *inode, int flags);
	int (*write_inode)(struct inode *inode, void *wbc);
	int (*drop_inode)(struct inode *inode);
	void (*evict_inode)(struct inode *inode);
	void (*put_super)(struct super_block *sb);
	int (*sync_fs)(struct super_block *sb, int wait);
	int (*freeze_super)(struct super_block *sb, int who);
	int (*freeze_fs)(struct super_block *sb);
	int (*thaw_super)(struct super_block *sb, int who);
	int (*unfreeze_fs)(struct super_block *sb);
	int (*statfs)(struct dentry *dentry, struct kstatfs *buf);
	int (*remount_fs)(struct super_block *sb, int *flags, char *data);
	void (*umount_begin)(struct super_block *sb);
	int (*show_options)(struct seq_file *m, struct dentry *root);
	int (*show_devname)(struct seq_file *m, struct dentry *root);
	int (*show_path)(struct seq_file *m, struct dentry *root);
	int (*show_stats)(struct seq_file *m, struct dentry *root);
	long (*nr_cached_objects)(struct super_block *sb, void *sc);
	long (*free_cached_objects)(struct super_block *sb, void *sc);
	void (*shutdown)(struct super_block *sb);
};

// One instance of a mounted file system.
struct super_block {
	struct list_head s_list;
	kdev_t s_dev;
	u8 s_blocksize_bits;
	unsigned long s_blocksize;
	s64 s_maxbytes;
	struct file_system_type *s_type;
	const struct super_block_operations *s_op;
	unsigned long s_flags;
	unsigned long s_iflags;
	unsigned long s_magic;
	struct dentry *s_root;
	struct rw_semaphore s_umount;
	int s_count;
	atomic_t s_active;
	const void *const *s_xattr;
	struct hlist_node s_instances;
	struct list_head s_mounts;
	void *s_fs_info;
	u32 s_time_gran;
	s64 s_time_min, s_time_max;
	char s_id[32];
	unsigned int s_max_links;
	struct mutex s_vfs_rename_mutex;
	const struct dentry_operations *s_d_op;
	atomic_long_t s_remove_count;
	int s_readonly_remount;
	// Unused dentries and inodes kept for reuse, oldest first.
	spinlock_word s_lru_lock;
	struct list_head s_dentry_lru;
	long s_nr_dentry_unused;
	struct list_head s_inode_lru;
	long s_nr_inodes_unused;
	spinlock_word s_inode_list_lock;
	struct list_head s_inodes;
	struct shrinker *s_shrink;
	struct rcu_callback s_rcu;
};

// File-system type flags.
constexpr int FSTF_REQUIRES_DEV = 0x1;
constexpr int FSTF_HAS_SUBTYPE = 0x4;
constexpr int FSTF_USERNS_MOUNT = 0x8;
constexpr int FSTF_RENAME_DOES_D_MOVE = 0x8000;

struct file_system_type {
	const char *name;
	int fs_flags;
	int (*init_fs_context)(struct fs_context *fc);
	const void *parameters;
	struct dentry *(*mount)(struct file_system_type *type, int flags, const char *dev_name, void *data);
	void (*kill_sb)(struct super_block *sb);
	void *owner;
	struct file_system_type *next;
	struct hlist_head fs_supers;
};

// File-system statistics as the statfs slot fills them.
struct kstatfs {
	u32 f_type;
	u32 f_bsize;
	u64 f_blocks, f_bfree, f_bavail, f_files, f_ffree;
	u32 f_fsid[2];
	u32 f_namelen;
	u32 f_frsize;
	u32 f_flags;
	u32 f_spare[4];
};

// Inodes: allocation, the inode cache and references.
struct inode *alloc_inode(struct super_block *sb);
struct inode *new_inode(struct super_block *sb);
struct inode *new_inode_pseudo(struct super_block *sb);
int inode_init_always_gfp(struct super_block *sb, struct inode *inode, gfp_t gfp);
void inode_init_once(struct inode *inode);
void inode_sb_list_add(struct inode *inode);
void inode_init_owner(struct mnt_idmap *idmap, struct inode *inode, const struct inode *dir, umode_t mode);
void init_special_inode(struct inode *inode, umode_t mode, kdev_t rdev);
void __insert_inode_hash(struct inode *inode, unsigned long hashval);
inline void insert_inode_hash(struct inode *inode) { __insert_inode_hash(inode, inode->i_ino); }
void __remove_inode_hash(struct inode *inode);
inline void remove_inode_hash(struct inode *inode) { __remove_inode_hash(inode); }
struct inode *iget_locked(struct super_block *sb, unsigned long ino);
struct inode *ilookup(struct super_block *sb, unsigned long ino);
// The same with a file system's match (non-zero: the inode) and set (non-zero: failure) callbacks.
struct inode *iget5_locked(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
			   int (*set)(struct inode *, void *), void *data);
struct inode *ilookup5(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *), void *data);
struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
			      void *data);
struct inode *inode_insert5(struct inode *inode, unsigned long hashval, int (*test)(struct inode *, void *),
			    int (*set)(struct inode *, void *), void *data);
int insert_inode_locked4(struct inode *inode, unsigned long hashval, int (*test)(struct inode *, void *), void *data);
// Under the hash lock, match answers 0 (go on), 1 (this one) or else (stop); no reference taken.
struct inode *find_inode_nowait(struct super_block *sb, unsigned long hashval,
				int (*match)(struct inode *, unsigned long, void *), void *data);
// Under RCU: the first live match, without a reference.
struct inode *find_inode_rcu(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
			     void *data);
struct inode *find_inode_by_ino_rcu(struct super_block *sb, unsigned long ino);
// Puts an unused, clean inode of an active super block on its LRU; the
// caller holds the inode's lock.
void inode_add_lru(struct inode *inode);
// The writer count: positive, open writers; negative, writes denied (a
// program runs from the file). Each refuses with -ETXTBSY against the other.
int get_write_access(struct inode *inode);
void put_write_access(struct inode *inode);
int deny_write_access(struct inode *inode);
void allow_write_access(struct inode *inode);
// The count of read-only opens; it never goes below zero.
inline void i_readcount_inc(struct inode *inode) { atomic_inc(&inode->i_readcount); }
inline void i_readcount_dec(struct inode *inode)
{
	int c = atomic_read(&inode->i_readcount);
	while (c > 0 && !atomic_try_cmpxchg(&inode->i_readcount, &c, c - 1)) {
	}
}
// Denies / allows writes to the file a program is executed from.
int exe_file_deny_write(struct file *exe_file);
void exe_file_allow_write(struct file *exe_file);
bool inode_needs_sync(struct inode *inode);
long get_nr_dirty_inodes(void);
int insert_inode_locked(struct inode *inode);
void unlock_new_inode(struct inode *inode);
void discard_new_inode(struct inode *inode);
void iget_failed(struct inode *inode);
unsigned int get_next_ino(void);
unsigned long iunique(struct super_block *sb, unsigned long max_reserved);
void ihold(struct inode *inode);
struct inode *igrab(struct inode *inode);
void iput(struct inode *inode);
void clear_inode(struct inode *inode);
void evict_inodes(struct super_block *sb);
void invalidate_inodes(struct super_block *sb);
long prune_icache_sb(struct super_block *sb, unsigned long nr);
int generic_delete_inode(struct inode *inode);
void lock_two_nondirectories(struct inode *a, struct inode *b);
void unlock_two_nondirectories(struct inode *a, struct inode *b);
void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask);
inline bool inode_unhashed(const struct inode *inode) { return hlist_unhashed(&inode->i_hash); }
// Inodes in existence and unused (on an LRU).
long get_nr_inodes(void);
long get_nr_inodes_unused(void);

// Times and link counts.
struct timespec64 current_time(struct inode *inode);
struct timespec64 timestamp_truncate(struct timespec64 t, struct inode *inode);
struct timespec64 inode_set_ctime_current(struct inode *inode);
struct timespec64 simple_inode_init_ts(struct inode *inode);
bool inode_owner_or_capable(struct mnt_idmap *idmap, const struct inode *inode);
bool in_group_or_capable(struct mnt_idmap *idmap, const struct inode *inode, vfsgid_t vfsgid);
umode_t mode_strip_sgid(struct mnt_idmap *idmap, const struct inode *dir, umode_t mode);
void set_nlink(struct inode *inode, unsigned int nlink);
void clear_nlink(struct inode *inode);
void drop_nlink(struct inode *inode);
void inc_nlink(struct inode *inode);
// Which time stamps an update changes.
constexpr int S_ATIME = 1, S_MTIME = 2, S_CTIME = 4, S_VERSION = 8;
int inode_needs_update_time(struct inode *inode);
int inode_update_timestamps(struct inode *inode, int flags);
int generic_update_time(struct inode *inode, int flags);
int inode_update_time(struct inode *inode, int flags);
bool atime_needs_update(const struct path *path, struct inode *inode);
void touch_atime(const struct path *path);
// Marks the inode dirty with the given state bits.
void __mark_inode_dirty(struct inode *inode, int flags);
// Throttles a task dirtying pages of mapping when writeback lags behind.
void balance_dirty_pages_ratelimited(struct address_space *mapping);
inline void mark_inode_dirty(struct inode *inode) { __mark_inode_dirty(inode, INS_DIRTY_ALL); }

// Permissions and attributes.
int inode_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);
int generic_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);
int may_setattr(struct mnt_idmap *idmap, struct inode *inode, unsigned int ia_valid);
int setattr_prepare(struct mnt_idmap *idmap, struct dentry *dentry, struct attr_change *attr);
int inode_newsize_ok(const struct inode *inode, s64 offset);
int notify_change(struct mnt_idmap *idmap, struct dentry *dentry, struct attr_change *attr,
		  struct inode **delegated_inode);
void setattr_copy(struct mnt_idmap *idmap, struct inode *inode, const struct attr_change *attr);
// The set-id bits a write, truncation or owner change must clear: AC_KILL_SGID
// or 0; AC_KILL_SUID and AC_KILL_SGID for regular files; and for a dentry
// those plus AC_KILL_PRIV.
unsigned int setattr_should_drop_sgid(struct mnt_idmap *idmap, const struct inode *inode);
unsigned int setattr_should_drop_suidgid(struct mnt_idmap *idmap, struct inode *inode);
int dentry_needs_remove_privs(struct mnt_idmap *idmap, struct dentry *dentry);
void make_bad_inode(struct inode *inode);
bool is_bad_inode(struct inode *inode);

// Super blocks and file-system types.
int register_filesystem(struct file_system_type *fs);
int unregister_filesystem(struct file_system_type *fs);
// The names of the registered types that need a block device, each ended by
// a zero byte, in at most size bytes; how many were written.
int list_bdev_fs_names(char *buf, size_t size);
struct file_system_type *get_fs_type(const char *name);
void put_filesystem(struct file_system_type *fs);
struct super_block *sget_fc(struct fs_context *fc, int (*test)(struct super_block *, struct fs_context *),
			    int (*set)(struct super_block *, struct fs_context *));
int set_anon_super_fc(struct super_block *sb, struct fs_context *fc);
int get_anon_bdev(kdev_t *p);
void free_anon_bdev(kdev_t dev);
int get_tree_nodev(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc));
int get_tree_single(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc));
int vfs_get_tree(struct fs_context *fc);
void deactivate_super(struct super_block *sb);
void deactivate_locked_super(struct super_block *sb);
void generic_shutdown_super(struct super_block *sb);
void kill_anon_super(struct super_block *sb);
void kill_litter_super(struct super_block *sb);
void put_super(struct super_block *sb);
void iterate_supers(void (*f)(struct super_block *, void *), void *arg);
// The first live super block of a device number, its umount lock held
// (shared or exclusive), with a passive reference; drop_super releases it.
struct super_block *user_get_super(kdev_t dev, bool excl);
void drop_super(struct super_block *sb);
void drop_super_exclusive(struct super_block *sb);
int vfs_statfs(const struct path *path, struct kstatfs *buf);
// The super block's shrinker callbacks (reclaim calls them through s_shrink).
struct shrink_request;
unsigned long super_cache_count(struct shrinker *shrink, struct shrink_request *sc);
unsigned long super_cache_scan(struct shrinker *shrink, struct shrink_request *sc);
// Writes /proc/filesystems' text into buf; the length.
int filesystems_text(char *buf, int size);
// The library of simple file systems.
extern const struct file_operations simple_dir_operations;
// The read slot of directories: -EISDIR.
ssize_t generic_read_dir(struct file *file, char __user *buf, size_t count, s64 *pos);
extern const struct inode_operations simple_dir_inode_operations;
extern const struct inode_operations simple_symlink_inode_operations;
extern const struct dentry_operations simple_dentry_operations;
extern const struct super_block_operations simple_super_block_operations;
extern const struct inode_operations empty_iops;
extern const struct file_operations no_open_fops;
struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
int simple_unlink(struct inode *dir, struct dentry *dentry);
int simple_empty(struct dentry *dentry);
int simple_rmdir(struct inode *dir, struct dentry *dentry);
int simple_rename(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry,
		  struct inode *new_dir, struct dentry *new_dentry, unsigned int flags);
int simple_rename_exchange(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			   struct dentry *new_dentry);
void simple_rename_timestamp(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			     struct dentry *new_dentry);
int simple_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct attr_change *attr);
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
int always_delete_dentry(const struct dentry *dentry);
const char *simple_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
int noop_fsync(struct file *file, s64 start, s64 end, int datasync);
// Writes the bytes [start, end] of the file back and waits for them (data
// only when datasync is set).
int vfs_fsync_range(struct file *file, s64 start, s64 end, int datasync);
// Advice on how bytes [offset, offset + len) of the file will be read.
int vfs_fadvise(struct file *file, s64 offset, s64 len, int advice);
// Allocates or (by mode) punches out bytes [offset, offset + len).
int vfs_fallocate(struct file *file, int mode, s64 offset, s64 len);
void simple_recursive_removal(struct dentry *dentry, void (*callback)(struct dentry *));
struct inode *alloc_anon_inode(struct super_block *sb);
void make_empty_dir_inode(struct inode *inode);
bool is_empty_dir_inode(struct inode *inode);

// The sysctls of the name space under "fs" (registered at start-up).
struct ctl_table;
extern const struct ctl_table fs_vfs_sysctls[];
extern const size_t nr_fs_vfs_sysctls;

// One file of a fixed tree: its index is its inode number; an empty name
// ends the array, a null one is skipped.
struct simple_file_entry {
	const char *name;
	const struct file_operations *ops;
	int mode;
};
int simple_fill_super(struct super_block *s, unsigned long magic, const struct simple_file_entry *files);
// The private data of an internally mounted pseudo file system's context.
struct pseudo_mount_context {
	const struct super_block_operations *ops;
	const void *const *xattr;
	const struct dentry_operations *dops;
	unsigned long magic;
};
struct pseudo_mount_context *init_pseudo(struct fs_context *fc, unsigned long magic);

// Dentries shared by every opener of one kernel object (a pid, a
// namespace): the file system's super block keeps these operations as its
// private data, and the object keeps the dentry in one word (its stash).
struct stash_operations {
	// Drops the reference on the object the caller passed in.
	void (*put_data)(void *data);
	// Fills a fresh inode for the object (a regular, immutable file whose
	// private pointer is data): 0 or an error.
	int (*init_inode)(struct inode *inode, void *data);
};
// The object's path on mnt, making its dentry and inode on first use: 0 or
// an error. The reference on data passes to the inode or is dropped.
int path_from_stashed(struct dentry **stashed, struct vfsmount *mnt, void *data, struct path *path);
// The prune operation of such file systems: the stash forgets the dentry.
void stashed_dentry_prune(struct dentry *dentry);
int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count);
void simple_release_fs(struct vfsmount **mount, int *count);

// ramfs.
int ramfs_init_fs_context(struct fs_context *fc);
struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, kdev_t dev);
extern struct file_system_type ramfs_fs_type;

// Where a seek counts from.
#ifndef SEEK_SET
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#endif

struct dir_context;
struct poll_table_struct;
struct vm_area_struct;
struct iov_iter;
struct kiocb;
struct file_lock;
struct file_lock_context;
struct pipe_info;
struct address_space;

// What a file does. Every slot is optional: an empty one means "not
// supported". Reads and writes move bytes at *pos and advance it (the count,
// or a negative error); the iterator slots do the same through a kiocb.
struct file_operations {
	void *owner;
	unsigned int fop_flags;
	s64 (*llseek)(struct file *file, s64 offset, int whence);
	ssize_t (*read)(struct file *file, char __user *buf, size_t count, s64 *pos);
	ssize_t (*write)(struct file *file, const char __user *buf, size_t count, s64 *pos);
	ssize_t (*read_iter)(struct kiocb *iocb, struct iov_iter *to);
	ssize_t (*write_iter)(struct kiocb *iocb, struct iov_iter *from);
	int (*iopoll)(struct kiocb *iocb, void *iob, unsigned int flags);
	int (*iterate_shared)(struct file *file, struct dir_context *ctx);
	unsigned int (*poll)(struct file *file, struct poll_table_struct *pt);
	long (*unlocked_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
	int (*mmap)(struct file *file, struct vm_area_struct *vma);
	int (*open)(struct inode *inode, struct file *file);
	int (*flush)(struct file *file, void *owner);
	int (*release)(struct inode *inode, struct file *file);
	int (*fsync)(struct file *file, s64 start, s64 end, int datasync);
	int (*fasync)(int fd, struct file *file, int on);
	int (*lock)(struct file *file, int cmd, struct file_lock *fl);
	unsigned long (*get_unmapped_area)(struct file *file, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags);
	int (*check_flags)(int flags);
	int (*flock)(struct file *file, int cmd, struct file_lock *fl);
	ssize_t (*splice_write)(struct pipe_info *pipe, struct file *out, s64 *ppos, size_t len, unsigned int flags);
	ssize_t (*splice_read)(struct file *in, s64 *ppos, struct pipe_info *pipe, size_t len, unsigned int flags);
	void (*splice_eof)(struct file *file);
	int (*setlease)(struct file *file, int arg, struct file_lease **lease, void **priv);
	long (*fallocate)(struct file *file, int mode, s64 offset, s64 len);
	void (*show_fdinfo)(struct seq_file *m, struct file *f);
	ssize_t (*copy_file_range)(struct file *in, s64 pos_in, struct file *out, s64 pos_out, size_t len,
				   unsigned int flags);
	s64 (*remap_file_range)(struct file *in, s64 pos_in, struct file *out, s64 pos_out, s64 len,
				unsigned int remap_flags);
	int (*fadvise)(struct file *file, s64 offset, s64 len, int advice);
	int (*uring_cmd)(void *ioucmd, unsigned int issue_flags);
	int (*uring_cmd_iopoll)(void *ioucmd, void *iob, unsigned int poll_flags);
};

// Bits of fop_flags.
constexpr unsigned int FOPF_NOWAIT_BUFFERED_WRITE = 0x2;
constexpr unsigned int FOPF_SYNC_MAPPINGS = 0x4;
constexpr unsigned int FOPF_NEGATIVE_POS = 0x20;

// The mode word of an open file.
constexpr unsigned int FM_READ = 0x1;
constexpr unsigned int FM_WRITE = 0x2;
constexpr unsigned int FM_SEEK = 0x4;
constexpr unsigned int FM_PREAD = 0x8;
constexpr unsigned int FM_PWRITE = 0x10;
constexpr unsigned int FM_ATOMIC_WRITE = 0x80;
constexpr unsigned int FM_NO_CMTIME = 0x800;
constexpr unsigned int FM_RANDOM = 0x1000;
constexpr unsigned int FM_PATH = 0x4000;
constexpr unsigned int FM_POS_LOCKED = 0x8000;
constexpr unsigned int FM_WRITER = 0x10000;
constexpr unsigned int FM_CAN_READ = 0x20000;
constexpr unsigned int FM_CAN_WRITE = 0x40000;
constexpr unsigned int FM_OPENED = 0x80000;
constexpr unsigned int FM_CREATED = 0x100000;
constexpr unsigned int FM_STREAM = 0x200000;
constexpr unsigned int FM_DIRECT_OK = 0x400000;
constexpr unsigned int FM_NOREUSE = 0x800000;
constexpr unsigned int FM_BACKING = 0x1000000;
constexpr unsigned int FM_NO_NOTIFY = 0x2000000;
constexpr unsigned int FM_NO_PERM_NOTIFY = 0x4000000;
constexpr unsigned int FM_NOWAIT = 0x8000000;
constexpr unsigned int FM_NEED_UNMOUNT = 0x10000000;
constexpr unsigned int FM_NO_ACCOUNT = 0x20000000;

// One opening of an inode through a path.
struct file {
	atomic_long_t f_count;            // references; the last fput releases it
	spinlock_word f_lock;             // guards f_flags changes and the owner record
	unsigned int f_mode;              // FM_* bits
	const struct file_operations *f_op;
	struct address_space *f_mapping;
	void *private_data;               // the opener's state, e.g. its seq_file
	struct inode *f_inode;
	unsigned int f_flags;             // the open flags, O_NONBLOCK among them
	unsigned int f_iocb_flags;        // KIO_* bits derived from f_flags
	const struct cred *f_cred;
	struct path f_path;
	struct mutex f_pos_lock;          // position updates of shared files
	s64 f_pos;
	struct fown_struct *f_owner;      // the signal owner, made on first need
	u32 f_wb_err;
	u32 f_sb_err;
	void *f_ep;                       // epoll watches of this file
	union {                           // the final release's node, or readahead state while live
		struct callback_head f_task_work;
		struct llist_node f_llist;
		u8 f_ra[28];
	};
};

inline struct inode *file_inode(const struct file *f) { return f->f_inode; }

#ifdef KAVRO_HOST_TEST
#undef O_NONBLOCK // the C library's macro, in host test programs
#endif
constexpr unsigned int O_NONBLOCK = 04000;
#ifdef KAVRO_HOST_TEST
#undef O_NOCTTY
#endif
constexpr unsigned int O_NOCTTY = 0400; // an open that never makes a controlling terminal

// One I/O request on an open file: the file, the position, IOCB_* flags.
struct kiocb {
	struct file *ki_filp;
	s64 ki_pos;
	int ki_flags;
};
constexpr int IOCB_NOWAIT = 0x8;      // must not block
constexpr int IOCB_NOIO = 0x100000;   // must not start I/O
constexpr int IOCB_WAITQ = 0x80000;   // may queue a folio-lock wait and be re-driven

// The per-open-file readahead state, kept in f_ra while the file is open.
struct file_ra_state {
	unsigned long start;      // first page of the current window
	unsigned int size;        // pages in it
	unsigned int async_size;  // start the next window this many pages before its end
	unsigned int ra_pages;    // the largest window
	unsigned int mmap_miss;   // faults that missed the cache, less fault-around hits
	s64 prev_pos;             // where the last read ended
};
static_assert(sizeof(struct file_ra_state) <= sizeof(static_cast<struct file *>(nullptr)->f_ra));
inline struct file_ra_state *file_ra(struct file *f) { return reinterpret_cast<struct file_ra_state *>(f->f_ra); }
// Starts a file's readahead state at open.
void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping);
// Size of the file in bytes.
inline s64 i_size_read(const struct inode *inode) { return READ_ONCE(inode->i_size); }
inline void i_size_write(struct inode *inode, s64 size) { WRITE_ONCE(inode->i_size, size); }
// Sets the file's change and modification times to now (unless the file
// asks not to): 0 or an error.
int file_update_time(struct file *file);
// Drops set-user-id and set-group-id bits (and file capabilities) before
// a write by someone who may not keep them: 0 or an error.
int file_remove_privs(struct file *file);

// Asynchronous notification (SIGIO) of the files that asked for it.
struct fasync_struct;
#ifndef KAVRO_HOST_TEST // host test programs have the C library's, of the same value
constexpr int POLL_IN = 1; // the signal's code: data to read
#endif
// Adds (on) or removes the file on the list: 0 or 1 when the list changed, or an error.
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
// Sends sig with band to every file on the list.
void kill_fasync(struct fasync_struct **fp, int sig, int band);

// Copies the bytes of from[0, available) that lie at *pos on to the user
// buffer, at most count; advances *pos. The bytes copied, 0 at the end, or
// -EFAULT when none could be written (-EINVAL for a negative position).
ssize_t simple_read_from_buffer(void __user *to, size_t count, s64 *pos, const void *from, size_t available);
// The reverse: copies user bytes into to[*pos, available); the bytes copied,
// 0 past the end, -EFAULT when none could be read.
ssize_t simple_write_to_buffer(void *to, size_t available, s64 *pos, const void __user *from, size_t count);

// Takes a reference on an open file; one taken on a file nobody holds any
// more is a use after free, reported once.
inline struct file *get_file(struct file *f)
{
	const long prev = atomic_long_fetch_add(1, &f->f_count);
	WARN_ONCE(!prev, "struct file::f_count incremented from zero; use-after-free condition present!\n");
	return f;
}
// Drops a reference on an open file.
void fput(struct file *file);
