// Path names built back from dentries and mounts.
#include <kavro/dcache.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/fs_struct.h>
#include <kavro/maccess.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/string_helpers.h>
#include <kavro/slab.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include "internal.h"

namespace {

struct prepend_buffer {
	char *buf;
	int len; // -1: overflowed
};

bool prepend(struct prepend_buffer *p, const char *str, int namelen)
{
	if (p->len < 0)
		return false;
	if (namelen > p->len) {
		// Keep the tail of the name at the buffer's start; overflow.
		memcpy(p->buf - p->len, str + namelen - p->len, p->len);
		p->buf -= p->len;
		p->len = -1;
		return false;
	}
	p->len -= namelen;
	p->buf -= namelen;
	memcpy(p->buf, str, namelen);
	return true;
}

bool prepend_char(struct prepend_buffer *p, char c)
{
	if (p->len < 1) {
		p->len = -1;
		return false;
	}
	p->len--;
	*--p->buf = c;
	return true;
}

bool prepend_name(struct prepend_buffer *p, const struct qstr *name)
{
	const char *dname = reinterpret_cast<const char *>(READ_ONCE(name->name));
	u32 dlen = READ_ONCE(name->len);
	return prepend(p, dname, static_cast<int>(dlen)) && prepend_char(p, '/');
}

// Walks up from path to root; 0 reached root, 1 a namespace root, 2 a root
// of no namespace, 3 escaped.
int prepend_path(const struct path *path, const struct path *root, struct prepend_buffer *p)
{
	struct dentry *dentry = path->dentry;
	struct vfsmount *vfsmnt = path->mnt;
	struct prepend_buffer b = *p;
	int error = 0;
	mount_tree_lock();
	spin_lock(&rename_lock.lock);
	while (dentry != root->dentry || vfsmnt != root->mnt) {
		if (dentry == vfsmnt->mnt_root) {
			int r = mount_step_up(&vfsmnt, &dentry);
			if (r) {
				error = r;
				break;
			}
			continue;
		}
		struct dentry *parent = dentry->d_parent;
		if (dentry == parent) {
			error = 3;
			break;
		}
		if (!prepend_name(&b, &dentry->d_name))
			break;
		dentry = parent;
	}
	spin_unlock(&rename_lock.lock);
	mount_tree_unlock();
	if (error == 3)
		b = *p;
	if (b.len == p->len)
		prepend_char(&b, '/');
	*p = b;
	return error;
}

char *extract_string(struct prepend_buffer *p)
{
	if (p->len >= 0)
		return p->buf;
	return ERR_PTR<char>(-ENAMETOOLONG);
}

char *__dentry_path(const struct dentry *d, struct prepend_buffer *p)
{
	struct prepend_buffer b = *p;
	spin_lock(&rename_lock.lock);
	while (!IS_ROOT(d)) {
		const struct dentry *parent = d->d_parent;
		if (!prepend_name(&b, &d->d_name))
			break;
		d = parent;
	}
	spin_unlock(&rename_lock.lock);
	if (b.len == p->len)
		prepend_char(&b, '/');
	*p = b;
	return extract_string(p);
}

} // namespace

char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen)
{
	struct prepend_buffer b = {buf + buflen, buflen};
	prepend_char(&b, 0);
	if (prepend_path(path, root, &b) > 0)
		return nullptr;
	return extract_string(&b);
}

char *d_absolute_path(const struct path *path, char *buf, int buflen)
{
	struct path root = {};
	struct prepend_buffer b = {buf + buflen, buflen};
	prepend_char(&b, 0);
	if (prepend_path(path, &root, &b) > 1)
		return ERR_PTR<char>(-EINVAL);
	return extract_string(&b);
}

char *d_path(const struct path *path, char *buf, int buflen)
{
	struct prepend_buffer b = {buf + buflen, buflen};
	if (path->dentry->d_op && path->dentry->d_op->d_dname &&
	    (!IS_ROOT(path->dentry) || path->dentry != path->mnt->mnt_root))
		return path->dentry->d_op->d_dname(path->dentry, buf, buflen);
	struct path root;
	get_fs_root(current_fs(), &root);
	if (d_unlinked(path->dentry))
		prepend(&b, " (deleted)", 11);
	else
		prepend_char(&b, 0);
	prepend_path(path, &root, &b);
	path_put(&root);
	return extract_string(&b);
}

char *dentry_path_raw(const struct dentry *dentry, char *buf, int buflen)
{
	struct prepend_buffer b = {buf + buflen, buflen};
	prepend_char(&b, 0);
	return __dentry_path(dentry, &b);
}

char *dentry_path(const struct dentry *dentry, char *buf, int buflen)
{
	struct prepend_buffer b = {buf + buflen, buflen};
	if (d_unlinked(dentry)) {
		if (!prepend(&b, "//deleted", 10))
			return ERR_PTR<char>(-ENAMETOOLONG);
	} else {
		prepend_char(&b, 0);
	}
	return __dentry_path(dentry, &b);
}

char *dynamic_dname(char *buffer, int buflen, const char *fmt, ...)
{
	char temp[64];
	va_list args;
	va_start(args, fmt);
	int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
	va_end(args);
	if (sz > static_cast<int>(sizeof(temp)) || sz > buflen)
		return ERR_PTR<char>(-ENAMETOOLONG);
	buffer += buflen - sz;
	return static_cast<char *>(memcpy(buffer, temp, sz));
}

char *simple_dname(struct dentry *dentry, char *buffer, int buflen)
{
	struct prepend_buffer b = {buffer + buflen, buflen};
	if (!prepend(&b, " (deleted)", 11) || !prepend(&b, reinterpret_cast<const char *>(dentry->d_name.name),
						       static_cast<int>(dentry->d_name.len)) ||
	    !prepend_char(&b, '/'))
		return ERR_PTR<char>(-ENAMETOOLONG);
	return b.buf;
}

char *file_path(struct file *file, char *buf, int buflen) { return d_path(&file->f_path, buf, buflen); }

long __ia32_sys_getcwd(const struct pt_regs *regs)
{
	char __user *buf = reinterpret_cast<char __user *>(regs->bx);
	const unsigned long size = regs->cx;
	char *page = static_cast<char *>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	struct path root, pwd;
	get_fs_root(current_fs(), &root);
	get_fs_pwd(current_fs(), &pwd);
	long error = -ENOENT;
	if (!d_unlinked(pwd.dentry)) {
		struct prepend_buffer b = {page + PATH_MAX, PATH_MAX};
		prepend_char(&b, 0);
		if (prepend_path(&pwd, &root, &b) > 0)
			prepend(&b, "(unreachable)", 13);
		if (b.len < 0) {
			error = -ENAMETOOLONG;
		} else {
			const unsigned long len = PATH_MAX - b.len;
			if (len > size)
				error = -ERANGE;
			else if (copy_to_user(buf, b.buf, len))
				error = -EFAULT;
			else
				error = static_cast<long>(len);
		}
	}
	path_put(&pwd);
	path_put(&root);
	kmem_cache_free(names_cachep, page);
	return error;
}
