// Extended attributes: handler lookup, the namespace rules, the generic
// get/set/list/remove paths with their twelve system calls, and the
// in-memory store of file systems without attribute storage.
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/filelock.h>
#include <kavro/fs.h>
#include <kavro/fsnotify.h>
#include <kavro/mm_util.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/posix_acl.h>
#include <kavro/security.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <kavro/user_namespace.h>
#include <kavro/xattr.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include "internal.h"

namespace {

constexpr const char SECURITY_PREFIX[] = "security.";
constexpr const char SYSTEM_PREFIX[] = "system.";
constexpr const char TRUSTED_PREFIX[] = "trusted.";
constexpr const char USER_PREFIX[] = "user.";

template <size_t N> bool has_prefix(const char *name, const char (&prefix)[N])
{
	return !strncmp(name, prefix, N - 1);
}

const struct xattr_namespace_handler *const *handlers_of(const struct super_block *sb)
{
	return reinterpret_cast<const struct xattr_namespace_handler *const *>(sb->s_xattr);
}

// The handler for name and, in *name, the part it is given.
const struct xattr_namespace_handler *xattr_resolve_name(struct inode *inode, const char **name)
{
	if (!(inode->i_opflags & IOPF_XATTR))
		return ERR_PTR<const struct xattr_namespace_handler>(is_bad_inode(inode) ? -EIO : -EOPNOTSUPP);
	const struct xattr_namespace_handler *const *hs = handlers_of(inode->i_sb);
	for (; hs && *hs; hs++) {
		const struct xattr_namespace_handler *h = *hs;
		const char *key = h->prefix ? h->prefix : h->name;
		const size_t len = strlen(key);
		if (strncmp(*name, key, len))
			continue;
		const char *rest = *name + len;
		if (h->prefix) {
			if (!*rest)
				return ERR_PTR<const struct xattr_namespace_handler>(-EINVAL);
		} else if (*rest) {
			continue;
		}
		*name = rest;
		return h;
	}
	return ERR_PTR<const struct xattr_namespace_handler>(-EOPNOTSUPP);
}

int may_write_xattr(struct mnt_idmap *idmap, struct inode *inode)
{
	if (IS_IMMUTABLE(inode) || IS_APPEND(inode) || !vfsuid_valid(i_uid_into_vfsuid(idmap, inode)) ||
	    !vfsgid_valid(i_gid_into_vfsgid(idmap, inode)))
		return -EPERM;
	return 0;
}

int xattr_permission(struct mnt_idmap *idmap, struct inode *inode, const char *name, int mask)
{
	if (mask & ACC_WRITE) {
		const int err = may_write_xattr(idmap, inode);
		if (err)
			return err;
	}
	if (has_prefix(name, SECURITY_PREFIX) || has_prefix(name, SYSTEM_PREFIX))
		return 0;
	if (has_prefix(name, TRUSTED_PREFIX)) {
		if (!capable(CAP_SYS_ADMIN))
			return (mask & ACC_WRITE) ? -EPERM : -ENODATA;
		return 0;
	}
	if (has_prefix(name, USER_PREFIX)) {
		if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
			return (mask & ACC_WRITE) ? -EPERM : -ENODATA;
		if (S_ISDIR(inode->i_mode) && (inode->i_mode & S_ISVTX) && (mask & ACC_WRITE) &&
		    !inode_owner_or_capable(idmap, inode))
			return -EPERM;
	}
	return inode_permission(idmap, inode, mask);
}

} // namespace

const char *xattr_full_name(const struct xattr_namespace_handler *handler, const char *name)
{
	const char *key = handler->prefix ? handler->prefix : handler->name;
	return name - strlen(key);
}

int xattr_supports_user_prefix(struct inode *inode)
{
	if (!(inode->i_opflags & IOPF_XATTR))
		return is_bad_inode(inode) ? -EIO : -EOPNOTSUPP;
	for (const struct xattr_namespace_handler *const *hs = handlers_of(inode->i_sb); hs && *hs; hs++) {
		const char *key = (*hs)->prefix ? (*hs)->prefix : (*hs)->name;
		if (key && has_prefix(key, USER_PREFIX))
			return 0;
	}
	return -EOPNOTSUPP;
}

ssize_t __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value, size_t size)
{
	if (is_posix_acl_xattr(name))
		return -EOPNOTSUPP;
	const struct xattr_namespace_handler *h = xattr_resolve_name(inode, &name);
	if (IS_ERR(h))
		return PTR_ERR(h);
	if (!h->get)
		return -EOPNOTSUPP;
	return h->get(h, dentry, inode, name, value, size);
}

ssize_t vfs_getxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, void *value, size_t size)
{
	struct inode *inode = dentry->d_inode;
	const int err = xattr_permission(idmap, inode, name, ACC_READ);
	if (err)
		return err;
	return __vfs_getxattr(dentry, inode, name, value, size);
}

ssize_t vfs_getxattr_alloc(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, char **xattr_value,
			   size_t xattr_size, unsigned int flags)
{
	struct inode *inode = dentry->d_inode;
	int err = xattr_permission(idmap, inode, name, ACC_READ);
	if (err)
		return err;
	ssize_t len = __vfs_getxattr(dentry, inode, name, nullptr, 0);
	if (len < 0)
		return len;
	char *value = *xattr_value;
	if (!value || static_cast<size_t>(len) > xattr_size) {
		kfree(value);
		value = static_cast<char *>(kzalloc(static_cast<size_t>(len) + 1, flags));
		if (!value)
			return -ENOMEM;
		*xattr_value = value;
	}
	return __vfs_getxattr(dentry, inode, name, value, static_cast<size_t>(len));
}

int __vfs_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, struct inode *inode, const char *name,
		   const void *value, size_t size, int flags)
{
	if (is_posix_acl_xattr(name))
		return -EOPNOTSUPP;
	const struct xattr_namespace_handler *h = xattr_resolve_name(inode, &name);
	if (IS_ERR(h))
		return static_cast<int>(PTR_ERR(h));
	if (!h->set)
		return -EOPNOTSUPP;
	if (size == 0)
		value = ""; // an empty attribute, not a removal
	return h->set(h, idmap, dentry, inode, name, value, size, flags);
}

int __vfs_setxattr_noperm(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value,
			  size_t size, int flags)
{
	struct inode *inode = dentry->d_inode;
	if (has_prefix(name, SECURITY_PREFIX))
		inode->i_flags &= ~INF_NOSEC;
	if (!(inode->i_opflags & IOPF_XATTR))
		return is_bad_inode(inode) ? -EIO : -EOPNOTSUPP;
	int err = __vfs_setxattr(idmap, dentry, inode, name, value, size, flags);
	if (!err)
		fsnotify_xattr(dentry);
	return err == -EAGAIN ? -EOPNOTSUPP : err;
}

namespace {
// The checks before an attribute is set or removed: write access to the
// name, the capability rules for security names, and no delegation left on
// the inode.
int may_change_xattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, bool removing,
		     struct inode **delegated_inode)
{
	struct inode *inode = dentry->d_inode;
	int err = xattr_permission(idmap, inode, name, ACC_WRITE);
	if (!err)
		err = removing ? cap_inode_removexattr(idmap, dentry, name) : cap_inode_setxattr(dentry, name);
	if (err)
		return err;
	return try_break_deleg(inode, delegated_inode);
}
} // namespace

int __vfs_setxattr_locked(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value,
			  size_t size, int flags, struct inode **delegated_inode)
{
	const int err = may_change_xattr(idmap, dentry, name, false, delegated_inode);
	if (err)
		return err;
	return __vfs_setxattr_noperm(idmap, dentry, name, value, size, flags);
}

int vfs_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value, size_t size,
		 int flags)
{
	// File capabilities are stored as the super block's namespace sees them.
	const void *converted = value;
	if (size && !strcmp(name, "security.capability")) {
		const int ret = cap_convert_nscap(idmap, dentry, &converted, size);
		if (ret < 0)
			return ret;
		size = static_cast<size_t>(ret);
	}
	const int err = change_breaking_delegations(dentry->d_inode, [&](struct inode **delegated) {
		return __vfs_setxattr_locked(idmap, dentry, name, converted, size, flags, delegated);
	});
	if (converted != value)
		kfree(converted);
	return err;
}

int __vfs_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
{
	struct inode *inode = dentry->d_inode;
	if (is_posix_acl_xattr(name))
		return -EOPNOTSUPP;
	const struct xattr_namespace_handler *h = xattr_resolve_name(inode, &name);
	if (IS_ERR(h))
		return static_cast<int>(PTR_ERR(h));
	if (!h->set)
		return -EOPNOTSUPP;
	return h->set(h, idmap, dentry, inode, name, nullptr, 0, XA_REPLACE);
}

int __vfs_removexattr_locked(struct mnt_idmap *idmap, struct dentry *dentry, const char *name,
			     struct inode **delegated_inode)
{
	int err = may_change_xattr(idmap, dentry, name, true, delegated_inode);
	if (err)
		return err;
	err = __vfs_removexattr(idmap, dentry, name);
	if (!err)
		fsnotify_xattr(dentry);
	return err;
}

int vfs_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
{
	return change_breaking_delegations(dentry->d_inode, [&](struct inode **delegated) {
		return __vfs_removexattr_locked(idmap, dentry, name, delegated);
	});
}

ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size)
{
	struct inode *inode = dentry->d_inode;
	if (inode->i_op->listxattr)
		return inode->i_op->listxattr(dentry, list, size);
	return 0;
}

int xattr_list_one(char **buffer, ssize_t *remaining_size, const char *name)
{
	const size_t len = strlen(name) + 1;
	if (*buffer) {
		if (*remaining_size < static_cast<ssize_t>(len))
			return -ERANGE;
		memcpy(*buffer, name, len);
		*buffer += len;
	}
	*remaining_size -= static_cast<ssize_t>(len);
	return 0;
}

ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size)
{
	ssize_t remaining = static_cast<ssize_t>(buffer_size);
	for (const struct xattr_namespace_handler *const *hs = handlers_of(dentry->d_sb); hs && *hs; hs++) {
		const struct xattr_namespace_handler *h = *hs;
		if (!h->name || (h->list && !h->list(dentry)))
			continue;
		const int err = xattr_list_one(&buffer, &remaining, h->name);
		if (err)
			return err;
	}
	return static_cast<ssize_t>(buffer_size) - remaining;
}

// The system calls.

namespace {

// The name from user space: -ERANGE when empty or without a NUL in 256 bytes.
int import_xattr_name(char *kname, const char __user *name)
{
	const long n = strncpy_from_user(kname, name, XA_NAME_MAX + 1);
	if (n < 0)
		return static_cast<int>(n);
	if (n == 0 || n == static_cast<long>(XA_NAME_MAX + 1))
		return -ERANGE;
	return 0;
}

// A set request with its name and value copied in.
struct xattr_request {
	char name[XA_NAME_MAX + 1];
	void *value = nullptr;
	size_t size = 0;
	int flags = 0;
	~xattr_request() { kvfree(value); }
};

int setxattr_copy(const char __user *name, const void __user *value, size_t size, int flags,
		  struct xattr_request *req)
{
	if (flags & ~(XA_CREATE | XA_REPLACE))
		return -EINVAL;
	int err = import_xattr_name(req->name, name);
	if (err)
		return err;
	if (size > XA_SIZE_MAX)
		return -E2BIG;
	if (size) {
		void *v = vmemdup_user(value, size);
		if (IS_ERR(v))
			return static_cast<int>(PTR_ERR(v));
		req->value = v;
	}
	req->size = size;
	req->flags = flags;
	return 0;
}

int do_setxattr(struct mnt_idmap *idmap, struct dentry *d, const struct xattr_request *req)
{
	if (is_posix_acl_xattr(req->name))
		return do_set_acl(idmap, d, req->name, req->value, req->size);
	return vfs_setxattr(idmap, d, req->name, req->value, req->size, req->flags);
}

ssize_t do_getxattr(struct mnt_idmap *idmap, struct dentry *d, const char *name, void __user *value, size_t size)
{
	void *kvalue = nullptr;
	if (size) {
		if (size > XA_SIZE_MAX)
			size = XA_SIZE_MAX;
		kvalue = kvmalloc_node(size, GFP_KERNEL | __GFP_ZERO, -1);
		if (!kvalue)
			return -ENOMEM;
	}
	ssize_t err = is_posix_acl_xattr(name) ? do_get_acl(idmap, d, name, kvalue, size)
					       : vfs_getxattr(idmap, d, name, kvalue, size);
	if (err > 0 && size && copy_to_user(value, kvalue, static_cast<size_t>(err)))
		err = -EFAULT;
	else if (err == -ERANGE && size >= XA_SIZE_MAX)
		err = -E2BIG;
	kvfree(kvalue);
	return err;
}

ssize_t do_listxattr(struct dentry *d, char __user *list, size_t size)
{
	char *klist = nullptr;
	if (size) {
		if (size > XA_LIST_MAX)
			size = XA_LIST_MAX;
		klist = static_cast<char *>(kvmalloc_node(size, GFP_KERNEL, -1));
		if (!klist)
			return -ENOMEM;
	}
	ssize_t err = vfs_listxattr(d, klist, size);
	if (err > 0 && size && copy_to_user(list, klist, static_cast<size_t>(err)))
		err = -EFAULT;
	else if (err == -ERANGE && size >= XA_LIST_MAX)
		err = -E2BIG;
	kvfree(klist);
	return err;
}

int do_removexattr(struct mnt_idmap *idmap, struct dentry *d, const char *name)
{
	if (is_posix_acl_xattr(name))
		return vfs_remove_acl(idmap, d, name);
	return vfs_removexattr(idmap, d, name);
}

// Runs op on the path (retrying once on -ESTALE), with write access to its
// mount when write is set.
template <typename Op> long on_path(const char __user *pathname, unsigned int lookup_flags, bool write, Op op)
{
	return user_path_retry(AT_FDCWD, pathname, lookup_flags, [&](struct path *path) -> int {
		if (!write)
			return static_cast<int>(op(mnt_idmap(path->mnt), path->dentry));
		int err = mnt_want_write(path->mnt);
		if (err)
			return err;
		err = static_cast<int>(op(mnt_idmap(path->mnt), path->dentry));
		mnt_drop_write(path->mnt);
		return err;
	});
}

template <typename Op> long on_fd(unsigned long fd, bool write, Op op)
{
	struct fd f = fdget(static_cast<unsigned int>(fd));
	if (fd_empty(f))
		return -EBADF;
	struct file *file = fd_file(f);
	long err = 0;
	if (write)
		err = mnt_want_write(file->f_path.mnt);
	if (!err) {
		err = op(mnt_idmap(file->f_path.mnt), file->f_path.dentry);
		if (write)
			mnt_drop_write(file->f_path.mnt);
	}
	fdput(f);
	return err;
}

template <typename Target> long setxattr_call(const struct pt_regs *regs, Target target)
{
	auto *req = static_cast<struct xattr_request *>(kzalloc(sizeof(struct xattr_request), GFP_KERNEL));
	if (!req)
		return -ENOMEM;
	long err = setxattr_copy(reinterpret_cast<const char __user *>(regs->cx),
				 reinterpret_cast<const void __user *>(regs->dx), regs->si, static_cast<int>(regs->di), req);
	if (!err)
		err = target([req](struct mnt_idmap *idmap, struct dentry *d) -> long { return do_setxattr(idmap, d, req); });
	req->~xattr_request();
	kfree(req);
	return err;
}

template <typename Target> long getxattr_call(const struct pt_regs *regs, Target target)
{
	char kname[XA_NAME_MAX + 1];
	const int err = import_xattr_name(kname, reinterpret_cast<const char __user *>(regs->cx));
	if (err)
		return err;
	void __user *value = reinterpret_cast<void __user *>(regs->dx);
	const size_t size = regs->si;
	return target([&](struct mnt_idmap *idmap, struct dentry *d) -> long {
		return do_getxattr(idmap, d, kname, value, size);
	});
}

template <typename Target> long listxattr_call(const struct pt_regs *regs, Target target)
{
	char __user *list = reinterpret_cast<char __user *>(regs->cx);
	const size_t size = regs->dx;
	return target([&](struct mnt_idmap *, struct dentry *d) -> long { return do_listxattr(d, list, size); });
}

template <typename Target> long removexattr_call(const struct pt_regs *regs, Target target)
{
	char kname[XA_NAME_MAX + 1];
	const int err = import_xattr_name(kname, reinterpret_cast<const char __user *>(regs->cx));
	if (err)
		return err;
	return target([&](struct mnt_idmap *idmap, struct dentry *d) -> long {
		return do_removexattr(idmap, d, kname);
	});
}

const char __user *path_arg(const struct pt_regs *regs) { return reinterpret_cast<const char __user *>(regs->bx); }

} // namespace

#define XATTR_PATH_CALLS(kind, write)                                                                        \
	long __ia32_sys_##kind(const struct pt_regs *regs)                                                   \
	{                                                                                                    \
		return kind##_call(regs, [regs](auto op) { return on_path(path_arg(regs), WF_FOLLOW, write, op); }); \
	}                                                                                                    \
	long __ia32_sys_l##kind(const struct pt_regs *regs)                                                  \
	{                                                                                                    \
		return kind##_call(regs, [regs](auto op) { return on_path(path_arg(regs), 0, write, op); });         \
	}                                                                                                    \
	long __ia32_sys_f##kind(const struct pt_regs *regs)                                                  \
	{                                                                                                    \
		return kind##_call(regs, [regs](auto op) { return on_fd(regs->bx, write, op); });                    \
	}

XATTR_PATH_CALLS(setxattr, true)
XATTR_PATH_CALLS(getxattr, false)
XATTR_PATH_CALLS(listxattr, false)
XATTR_PATH_CALLS(removexattr, true)

// The in-memory store.

void simple_xattrs_init(struct simple_xattrs *xattrs)
{
	INIT_LIST_HEAD(&xattrs->head);
	rwlock_init(&xattrs->lock);
}

size_t simple_xattr_space(const char *name, size_t size) { return 40 + size + strlen(name); }

struct simple_xattr *simple_xattr_alloc(const void *value, size_t size)
{
	const size_t len = sizeof(struct simple_xattr) + size;
	if (len < size)
		return nullptr;
	auto *x = static_cast<struct simple_xattr *>(kvmalloc_node(len, GFP_KERNEL, -1));
	if (!x)
		return nullptr;
	INIT_LIST_HEAD(&x->node);
	x->name = nullptr;
	x->size = size;
	memcpy(x->value, value, size);
	return x;
}

void simple_xattr_free(struct simple_xattr *xattr)
{
	if (!xattr)
		return;
	kfree(xattr->name);
	kvfree(xattr);
}

namespace {
// The record named name, or the first one after it (*after set) in name order.
struct simple_xattr *find_xattr(struct simple_xattrs *xattrs, const char *name, struct list_head **after)
{
	struct simple_xattr *x;
	*after = &xattrs->head;
	list_for_each_entry(x, &xattrs->head, node) {
		const int c = strcmp(name, x->name);
		if (c == 0)
			return x;
		if (c < 0)
			break;
		*after = &x->node;
	}
	return nullptr;
}
} // namespace

int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size)
{
	int ret = -ENODATA;
	struct list_head *after;
	_raw_read_lock(&xattrs->lock);
	struct simple_xattr *x = find_xattr(xattrs, name, &after);
	if (x) {
		ret = static_cast<int>(x->size);
		if (buffer) {
			if (size < x->size)
				ret = -ERANGE;
			else
				memcpy(buffer, x->value, x->size);
		}
	}
	_raw_read_unlock(&xattrs->lock);
	return ret;
}

struct simple_xattr *simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value,
				      size_t size, int flags)
{
	struct simple_xattr *new_xattr = nullptr;
	if (value) {
		new_xattr = simple_xattr_alloc(value, size);
		if (!new_xattr)
			return ERR_PTR<struct simple_xattr>(-ENOMEM);
		new_xattr->name = kstrdup(name, GFP_KERNEL);
		if (!new_xattr->name) {
			simple_xattr_free(new_xattr);
			return ERR_PTR<struct simple_xattr>(-ENOMEM);
		}
	}
	int err = 0;
	struct list_head *after;
	_raw_write_lock(&xattrs->lock);
	struct simple_xattr *old = find_xattr(xattrs, name, &after);
	if (old) {
		if (flags & XA_CREATE)
			err = -EEXIST;
		else {
			if (new_xattr)
				list_add(&new_xattr->node, &old->node);
			list_del(&old->node);
		}
	} else if (flags & XA_REPLACE) {
		err = -ENODATA;
	} else if (new_xattr) {
		list_add(&new_xattr->node, after);
	}
	_raw_write_unlock(&xattrs->lock);
	if (err) {
		simple_xattr_free(new_xattr);
		return ERR_PTR<struct simple_xattr>(err);
	}
	return old;
}

void simple_xattr_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr)
{
	struct list_head *after;
	_raw_write_lock(&xattrs->lock);
	find_xattr(xattrs, new_xattr->name, &after);
	list_add(&new_xattr->node, after);
	_raw_write_unlock(&xattrs->lock);
}

ssize_t simple_xattr_list(struct inode *inode, struct simple_xattrs *xattrs, char *buffer, size_t size)
{
	ssize_t remaining = static_cast<ssize_t>(size);
	int err = posix_acl_listxattr(inode, &buffer, &remaining);
	if (err)
		return err;
	if (buffer && remaining < 0)
		return -ERANGE;
	const bool trusted = ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN);
	struct simple_xattr *x;
	_raw_read_lock(&xattrs->lock);
	list_for_each_entry(x, &xattrs->head, node) {
		if (!trusted && has_prefix(x->name, TRUSTED_PREFIX))
			continue;
		err = xattr_list_one(&buffer, &remaining, x->name);
		if (err)
			break;
	}
	_raw_read_unlock(&xattrs->lock);
	return err ? err : static_cast<ssize_t>(size) - remaining;
}

void simple_xattrs_free(struct simple_xattrs *xattrs, size_t *freed_space)
{
	if (freed_space)
		*freed_space = 0;
	while (!list_empty(&xattrs->head)) {
		struct simple_xattr *x = list_first_entry(&xattrs->head, struct simple_xattr, node);
		list_del(&x->node);
		if (freed_space)
			*freed_space += simple_xattr_space(x->name, x->size);
		simple_xattr_free(x);
	}
}
