// Resolving path names, and the operations that change the name space.
#pragma once

#include <kavro/dcache.h>
#include <kavro/fs.h>

// Lookup flags.
constexpr unsigned int WF_FOLLOW = 0x1;
constexpr unsigned int WF_DIRECTORY = 0x2;
constexpr unsigned int WF_AUTOMOUNT = 0x4;
constexpr unsigned int WF_PARENT = 0x10;
constexpr unsigned int WF_REVAL = 0x20;
constexpr unsigned int WF_RCU = 0x40;
constexpr unsigned int WF_MOUNTPOINT = 0x80;
constexpr unsigned int WF_OPEN = 0x100;
constexpr unsigned int WF_CREATE = 0x200;
constexpr unsigned int WF_EXCL = 0x400;
constexpr unsigned int WF_RENAME_TARGET = 0x800;
constexpr unsigned int WF_EMPTY = 0x4000;
constexpr unsigned int WF_DOWN = 0x8000;
constexpr unsigned int WF_NO_SYMLINKS = 0x10000;
constexpr unsigned int WF_NO_MAGICLINKS = 0x20000;
constexpr unsigned int WF_NO_XDEV = 0x40000;
constexpr unsigned int WF_BENEATH = 0x80000;
constexpr unsigned int WF_IN_ROOT = 0x100000;
constexpr unsigned int WF_CACHED = 0x200000;
constexpr unsigned int WF_LINKAT_EMPTY = 0x400000;
constexpr unsigned int WF_SCOPED = WF_BENEATH | WF_IN_ROOT;

// Types of the last component.
enum { COMP_NORMAL, COMP_ROOT, COMP_DOT, COMP_DOTDOT };

#ifdef KAVRO_HOST_TEST // the C library's <fcntl.h> names, in host test programs
#undef AT_FDCWD
#undef AT_SYMLINK_NOFOLLOW
#undef AT_REMOVEDIR
#undef AT_SYMLINK_FOLLOW
#undef AT_EACCESS
#endif
constexpr int AT_FDCWD = -100;
constexpr int AT_SYMLINK_NOFOLLOW = 0x100;
constexpr int AT_REMOVEDIR = 0x200;
constexpr int AT_SYMLINK_FOLLOW = 0x400;
constexpr int AT_EACCESS = 0x200; // access checks: by the effective ids
constexpr int AT_FD_ITSELF = 0x1000;

// Longest path name, with its NUL.
#undef PATH_MAX // the C library's limits.h, in some translation units
constexpr int PATH_MAX = 4096;
// Symlinks (and automounts) one walk may follow.
constexpr int MAXSYMLINKS = 40;

// A path name copied into the kernel.
struct pathname_buffer {
	const char *name;
	const char __user *uptr;
	atomic_t refcnt;
	char iname[1];
};
extern struct kmem_cache *names_cachep;

struct pathname_buffer *getname_flags(const char __user *filename, int flags);
struct pathname_buffer *getname(const char __user *filename);
struct pathname_buffer *getname_uflags(const char __user *filename, int uflags);
struct pathname_buffer *getname_kernel(const char *filename);
void putname(struct pathname_buffer *name);

void path_get(const struct path *path);
void path_put(const struct path *path);
// Makes the walk in progress continue at path (consumed): what the /proc
// links that name an open file or a directory do. -ELOOP when the walk
// refuses such links, -EXDEV when it may not leave its mount or scope.
int nd_jump_link(struct path *path);
inline bool path_equal(const struct path *a, const struct path *b)
{
	return a->mnt == b->mnt && a->dentry == b->dentry;
}

// Whole-path lookups.
int filename_lookup(int dfd, struct pathname_buffer *name, unsigned flags, struct path *path, const struct path *root);
int kern_path(const char *name, unsigned int flags, struct path *path);
int user_path_at(int dfd, const char __user *name, unsigned flags, struct path *path);
int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned int flags,
		    struct path *path);
int __filename_parentat(int dfd, struct pathname_buffer *name, unsigned int flags, struct path *parent,
			struct qstr *last, int *type, const struct path *root);
struct dentry *kern_path_locked(const char *name, struct path *path);
// The parent of a name and its last component (which must be normal, else -EINVAL).
int vfs_path_parent_lookup(struct pathname_buffer *filename, unsigned int flags, struct path *parent,
			   struct qstr *last, const struct path *root);
// The parent (referenced) and the child looked up without holding the lock.
struct dentry *kern_path_parent(const char *name, struct path *path);
struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path, unsigned int lookup_flags);
struct dentry *user_path_create(int dfd, const char __user *pathname, struct path *path, unsigned int lookup_flags);
void done_path_create(struct path *path, struct dentry *dentry);
struct dentry *lookup_one_qstr_excl(const struct qstr *name, struct dentry *base, unsigned int flags);
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);
struct dentry *try_lookup_one_len(const char *name, struct dentry *base, int len);
struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base, int len);
struct dentry *lookup_positive_unlocked(const char *name, struct dentry *base, int len);
int follow_up(struct path *path);
int follow_down_one(struct path *path);
int follow_down(struct path *path, unsigned int flags);
const char *vfs_get_link(struct dentry *dentry, struct delayed_call *done);
int vfs_readlink(struct dentry *dentry, char __user *buffer, int buflen);
int readlink_copy(char __user *buffer, int buflen, const char *link);

// The protections of links in shared directories (sysctls fs.protected_*).
extern int sysctl_protected_symlinks, sysctl_protected_hardlinks, sysctl_protected_fifos, sysctl_protected_regular;
int may_linkat(struct mnt_idmap *idmap, const struct path *link);

// Name-space operations on looked-up parents and children.
int vfs_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl);
int vfs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode);
int vfs_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, kdev_t dev);
int vfs_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *oldname);
int vfs_link(struct dentry *old_dentry, struct mnt_idmap *idmap, struct inode *dir, struct dentry *new_dentry,
	     struct inode **delegated_inode);
int vfs_unlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, struct inode **delegated_inode);
int vfs_rmdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry);

struct rename_request {
	struct mnt_idmap *old_mnt_idmap;
	struct inode *old_dir;
	struct dentry *old_dentry;
	struct mnt_idmap *new_mnt_idmap;
	struct inode *new_dir;
	struct dentry *new_dentry;
	struct inode **delegated_inode;
	unsigned int flags;
};
int vfs_rename(struct rename_request *rd);
struct dentry *lock_rename(struct dentry *p1, struct dentry *p2);
void unlock_rename(struct dentry *p1, struct dentry *p2);

// The system-call layer, on kernel or user names.
int do_mkdirat(int dfd, struct pathname_buffer *name, umode_t mode);
int do_mknodat(int dfd, struct pathname_buffer *name, umode_t mode, unsigned int dev);
int do_rmdir(int dfd, struct pathname_buffer *name);
int do_unlinkat(int dfd, struct pathname_buffer *name);
int do_symlinkat(struct pathname_buffer *from, int newdfd, struct pathname_buffer *to);
int do_linkat(int olddfd, struct pathname_buffer *old, int newdfd, struct pathname_buffer *newname, int flags);
int do_renameat2(int olddfd, struct pathname_buffer *from, int newdfd, struct pathname_buffer *to,
		 unsigned int flags);

// The system-call wrappers of the name space are declared with all others
// in <x86/syscall_wrappers.h>.

// An open request, validated by the open calls and read by the open-time lookup.
struct open_request {
	unsigned int open_flag;   // the flags stored in the file
	umode_t mode;             // creation mode with the regular-file type bits
	int acc_mode;             // ACC_* bits the open needs
	unsigned int intent;      // WF_OPEN, WF_CREATE, WF_EXCL
	unsigned int lookup_flags;
};
// Resolves the name and opens what it names (creating it if asked).
struct file *do_filp_open(int dfd, struct pathname_buffer *pathname, const struct open_request *op);
// The same for a kernel name resolved below root, which the walk cannot leave.
struct file *do_file_open_root(const struct path *root, const char *name, const struct open_request *op);
