// Extended attributes: named values kept beside an inode's data, reached
// through per-namespace handlers that a super block lists.
#pragma once

#include <kavro/filelock.h>
#include <kavro/fs.h>
#include <kavro/list.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct dentry;
struct inode;
struct mnt_idmap;

// Set flags.
constexpr int XA_CREATE = 0x1;  // fail with -EEXIST when the attribute exists
constexpr int XA_REPLACE = 0x2; // fail with -ENODATA when it does not

constexpr size_t XA_NAME_MAX = 255;
constexpr size_t XA_SIZE_MAX = 65536;
constexpr size_t XA_LIST_MAX = 65536;

// The handler of one namespace (prefix) or of one full name.
struct xattr_namespace_handler {
	const char *name;
	const char *prefix;
	int flags;
	bool (*list)(struct dentry *dentry);
	int (*get)(const struct xattr_namespace_handler *handler, struct dentry *dentry, struct inode *inode,
		   const char *name, void *buffer, size_t size);
	int (*set)(const struct xattr_namespace_handler *handler, struct mnt_idmap *idmap, struct dentry *dentry,
		   struct inode *inode, const char *name, const void *value, size_t size, int flags);
};

// Runs change(&delegated) under the inode lock; when it met a delegation
// (stored in delegated), waits for the delegation to go and runs it again.
template <typename Change> int change_breaking_delegations(struct inode *inode, Change change)
{
	struct inode *delegated_inode = nullptr;
	for (;;) {
		inode_lock(inode);
		int err = change(&delegated_inode);
		inode_unlock(inode);
		if (!delegated_inode)
			return err;
		err = break_deleg_wait(&delegated_inode);
		if (err)
			return err;
	}
}

// The full name a handler was called for.
const char *xattr_full_name(const struct xattr_namespace_handler *handler, const char *name);
int xattr_supports_user_prefix(struct inode *inode);

ssize_t __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value, size_t size);
ssize_t vfs_getxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, void *value, size_t size);
ssize_t vfs_getxattr_alloc(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, char **xattr_value,
			   size_t xattr_size, unsigned int flags);
int __vfs_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, struct inode *inode, const char *name,
		   const void *value, size_t size, int flags);
int __vfs_setxattr_noperm(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value,
			  size_t size, int flags);
int __vfs_setxattr_locked(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value,
			  size_t size, int flags, struct inode **delegated_inode);
int vfs_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value, size_t size,
		 int flags);
int __vfs_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name);
int __vfs_removexattr_locked(struct mnt_idmap *idmap, struct dentry *dentry, const char *name,
			     struct inode **delegated_inode);
int vfs_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name);
ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size);
ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size);
// Appends name and its NUL at *buffer; -ERANGE when a buffer is given and
// too small. Without one only *remaining_size goes down (maybe below 0).
int xattr_list_one(char **buffer, ssize_t *remaining_size, const char *name);

// The in-memory store of file systems without attribute storage.
struct simple_xattr {
	struct list_head node; // in the store, by name
	char *name;
	size_t size;
	char value[];
};

struct simple_xattrs {
	struct list_head head;
	rwlock_t lock;
};

void simple_xattrs_init(struct simple_xattrs *xattrs);
// Frees every attribute; *freed_space (if given) receives their space.
void simple_xattrs_free(struct simple_xattrs *xattrs, size_t *freed_space);
size_t simple_xattr_space(const char *name, size_t size);
struct simple_xattr *simple_xattr_alloc(const void *value, size_t size);
void simple_xattr_free(struct simple_xattr *xattr);
int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size);
// The replaced or removed record (the caller frees it), null, or an error pointer.
struct simple_xattr *simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value,
				      size_t size, int flags);
ssize_t simple_xattr_list(struct inode *inode, struct simple_xattrs *xattrs, char *buffer, size_t size);
void simple_xattr_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr);
