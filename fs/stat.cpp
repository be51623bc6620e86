// stat and statx: attributes gathered into a kernel record, then written in
// the user formats of the old, new, 64-bit and extended calls.
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/stat.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include "internal.h"

namespace {

constexpr u32 OVERFLOW_ID = 65534;
constexpr unsigned int VALID_STAT_FLAGS = 0x7900;

u16 old_encode_dev(kdev_t dev) { return static_cast<u16>((MAJOR(dev) << 8) | MINOR(dev)); }
u16 high2lowid(u32 id) { return static_cast<u16>(id > 65535 ? OVERFLOW_ID : id); }

int old_stat_warnings = 5;

int cp_old_stat(const struct kstat *stat, void __user *ubuf)
{
	if (old_stat_warnings > 0) {
		old_stat_warnings--;
		pr_warn("VFS: Warning: %s using old stat() call. Recompile your binary.\n", current->comm);
	}
	u8 rec[32] = {};
	if (stat->ino > 65535 || stat->nlink > 65535 || stat->size > 2147483647)
		return -EOVERFLOW;
	const u16 w[7] = {old_encode_dev(stat->dev), static_cast<u16>(stat->ino), stat->mode,
			  static_cast<u16>(stat->nlink), high2lowid(stat->uid.val), high2lowid(stat->gid.val),
			  old_encode_dev(stat->rdev)};
	memcpy(rec, w, sizeof(w));
	const u32 d[4] = {static_cast<u32>(stat->size), static_cast<u32>(stat->atime.tv_sec),
			  static_cast<u32>(stat->mtime.tv_sec), static_cast<u32>(stat->ctime.tv_sec)};
	memcpy(rec + 16, d, sizeof(d));
	return copy_to_user(ubuf, rec, sizeof(rec)) ? -EFAULT : 0;
}

int cp_new_stat(const struct kstat *stat, void __user *ubuf)
{
	if (stat->size > 2147483647 || stat->ino > 0xffffffffULL || stat->nlink > 65535)
		return -EOVERFLOW;
	u8 rec[64] = {};
	const u32 a[2] = {new_encode_dev(stat->dev), static_cast<u32>(stat->ino)};
	memcpy(rec, a, 8);
	const u16 b[4] = {stat->mode, static_cast<u16>(stat->nlink), high2lowid(stat->uid.val), high2lowid(stat->gid.val)};
	memcpy(rec + 8, b, 8);
	const u32 c[10] = {new_encode_dev(stat->rdev),
			   static_cast<u32>(stat->size),
			   stat->blksize,
			   static_cast<u32>(stat->blocks),
			   static_cast<u32>(stat->atime.tv_sec),
			   static_cast<u32>(stat->atime.tv_nsec),
			   static_cast<u32>(stat->mtime.tv_sec),
			   static_cast<u32>(stat->mtime.tv_nsec),
			   static_cast<u32>(stat->ctime.tv_sec),
			   static_cast<u32>(stat->ctime.tv_nsec)};
	memcpy(rec + 16, c, sizeof(c));
	return copy_to_user(ubuf, rec, sizeof(rec)) ? -EFAULT : 0;
}

template <typename T> void put(u8 *rec, unsigned int off, T v) { memcpy(rec + off, &v, sizeof(v)); }

int cp_new_stat64(const struct kstat *stat, void __user *ubuf)
{
	u8 rec[96] = {};
	put<u64>(rec, 0, new_encode_dev(stat->dev));
	put<u32>(rec, 12, static_cast<u32>(stat->ino));
	put<u32>(rec, 16, stat->mode);
	put<u32>(rec, 20, stat->nlink);
	put<u32>(rec, 24, stat->uid.val);
	put<u32>(rec, 28, stat->gid.val);
	put<u64>(rec, 32, new_encode_dev(stat->rdev));
	put<s64>(rec, 44, stat->size);
	put<u32>(rec, 52, stat->blksize);
	put<u64>(rec, 56, stat->blocks);
	put<u32>(rec, 64, static_cast<u32>(stat->atime.tv_sec));
	put<u32>(rec, 68, static_cast<u32>(stat->atime.tv_nsec));
	put<u32>(rec, 72, static_cast<u32>(stat->mtime.tv_sec));
	put<u32>(rec, 76, static_cast<u32>(stat->mtime.tv_nsec));
	put<u32>(rec, 80, static_cast<u32>(stat->ctime.tv_sec));
	put<u32>(rec, 84, static_cast<u32>(stat->ctime.tv_nsec));
	put<u64>(rec, 88, stat->ino);
	return copy_to_user(ubuf, rec, sizeof(rec)) ? -EFAULT : 0;
}

void put_time(u8 *rec, unsigned int off, const struct timespec64 &t)
{
	put<s64>(rec, off, t.tv_sec);
	put<u32>(rec, off + 8, static_cast<u32>(t.tv_nsec));
}

int cp_statx(const struct kstat *stat, void __user *ubuf)
{
	u8 rec[256] = {};
	put<u32>(rec, 0, stat->result_mask & ~SXM_CHANGE_COOKIE);
	put<u32>(rec, 4, stat->blksize);
	put<u64>(rec, 8, stat->attributes & ~SXA_CHANGE_MONOTONIC);
	put<u32>(rec, 16, stat->nlink);
	put<u32>(rec, 20, stat->uid.val);
	put<u32>(rec, 24, stat->gid.val);
	put<u16>(rec, 28, stat->mode);
	put<u64>(rec, 32, stat->ino);
	put<s64>(rec, 40, stat->size);
	put<u64>(rec, 48, stat->blocks);
	put<u64>(rec, 56, stat->attributes_mask);
	put_time(rec, 64, stat->atime);
	put_time(rec, 80, stat->btime);
	put_time(rec, 96, stat->ctime);
	put_time(rec, 112, stat->mtime);
	put<u32>(rec, 128, MAJOR(stat->rdev));
	put<u32>(rec, 132, MINOR(stat->rdev));
	put<u32>(rec, 136, MAJOR(stat->dev));
	put<u32>(rec, 140, MINOR(stat->dev));
	put<u64>(rec, 144, stat->mnt_id);
	put<u32>(rec, 152, stat->dio_mem_align);
	put<u32>(rec, 156, stat->dio_offset_align);
	put<u64>(rec, 160, stat->subvol);
	put<u32>(rec, 168, stat->atomic_write_unit_min);
	put<u32>(rec, 172, stat->atomic_write_unit_max);
	put<u32>(rec, 176, stat->atomic_write_segments_max);
	return copy_to_user(ubuf, rec, sizeof(rec)) ? -EFAULT : 0;
}

unsigned int statx_lookup_flags(int flags)
{
	unsigned int lookup_flags = 0;
	if (!(flags & AT_SYMLINK_NOFOLLOW))
		lookup_flags |= WF_FOLLOW;
	if (!(flags & static_cast<int>(AT_NO_MOUNT_TRIGGER)))
		lookup_flags |= WF_AUTOMOUNT;
	if (flags & AT_FD_ITSELF)
		lookup_flags |= WF_EMPTY;
	return lookup_flags;
}

int vfs_statx_path(const struct path *path, int flags, struct kstat *stat, u32 request_mask)
{
	const int error = vfs_getattr(path, stat, request_mask, static_cast<unsigned int>(flags));
	int id;
	u64 unique;
	mnt_ids(path->mnt, &id, &unique);
	if (request_mask & SXM_MNT_ID_UNIQUE) {
		stat->mnt_id = unique;
		stat->result_mask |= SXM_MNT_ID_UNIQUE;
	} else {
		stat->mnt_id = static_cast<u64>(id);
		stat->result_mask |= SXM_MNT_ID;
	}
	if (path->mnt->mnt_root == path->dentry)
		stat->attributes |= SXA_MOUNT_ROOT;
	stat->attributes_mask |= SXA_MOUNT_ROOT;
	return error;
}

// Whether a user name is absent or empty (a fault counts as not empty).
bool empty_user_name(const char __user *name)
{
	if (!name)
		return true;
	char c;
	if (copy_from_user(&c, name, 1))
		return false;
	return c == 0;
}

long stat_by_name(const char __user *filename, void __user *statbuf, int flags,
		  int (*cp)(const struct kstat *, void __user *))
{
	struct kstat stat;
	const int error = vfs_fstatat(AT_FDCWD, filename, &stat, flags);
	return error ? error : cp(&stat, statbuf);
}

long stat_by_fd(unsigned long fd, void __user *statbuf, int (*cp)(const struct kstat *, void __user *))
{
	struct kstat stat;
	const int error = vfs_fstat(static_cast<int>(fd), &stat);
	return error ? error : cp(&stat, statbuf);
}

const char __user *uname(unsigned long v) { return reinterpret_cast<const char __user *>(v); }
void __user *ubuf(unsigned long v) { return reinterpret_cast<void __user *>(v); }

} // namespace

void generic_fillattr(struct mnt_idmap *idmap, u32 request_mask, struct inode *inode, struct kstat *stat)
{
	stat->dev = inode->i_sb->s_dev;
	stat->ino = inode->i_ino;
	stat->mode = inode->i_mode;
	stat->nlink = inode_nlink(inode);
	stat->uid = from_vfsuid(idmap, i_uid_into_vfsuid(idmap, inode));
	stat->gid = from_vfsgid(idmap, i_gid_into_vfsgid(idmap, inode));
	stat->rdev = inode->i_rdev;
	stat->size = READ_ONCE(inode->i_size);
	stat->atime = inode->i_atime;
	stat->mtime = inode->i_mtime;
	stat->ctime = inode->i_ctime;
	stat->blksize = 1U << inode->i_blkbits;
	stat->blocks = inode->i_blocks;
	if ((request_mask & SXM_CHANGE_COOKIE) && (inode->i_sb->s_flags & SBF_I_VERSION)) {
		stat->result_mask |= SXM_CHANGE_COOKIE;
		stat->change_cookie = inode->i_version >> 1;
	}
}

void generic_fill_statx_attr(struct inode *inode, struct kstat *stat)
{
	if (IS_IMMUTABLE(inode))
		stat->attributes |= SXA_IMMUTABLE;
	if (IS_APPEND(inode))
		stat->attributes |= SXA_APPEND;
	stat->attributes_mask |= SXA_IMMUTABLE | SXA_APPEND;
}

int vfs_getattr_nosec(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags)
{
	struct mnt_idmap *idmap = mnt_idmap(path->mnt);
	struct inode *inode = path->dentry->d_inode;
	*stat = {};
	stat->result_mask = SXM_BASIC_STATS;
	if (inode->i_sb->s_flags & SBF_NOATIME)
		stat->result_mask &= ~SXM_ATIME;
	if (inode->i_flags & INF_AUTOMOUNT)
		stat->attributes |= SXA_AUTOMOUNT;
	stat->attributes_mask |= SXA_AUTOMOUNT | SXA_DAX;
	if (inode->i_op && inode->i_op->getattr)
		return inode->i_op->getattr(idmap, path, stat, request_mask, query_flags & (SX_SYNC_TYPE | 0x80000000));
	generic_fillattr(idmap, request_mask, inode, stat);
	return 0;
}

int vfs_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags)
{
	if (WARN_ON_ONCE(query_flags & 0x80000000))
		return -EPERM;
	return vfs_getattr_nosec(path, stat, request_mask, query_flags);
}

int vfs_fstat(int fd, struct kstat *stat)
{
	struct fd f = fdget_raw(static_cast<unsigned int>(fd));
	if (fd_empty(f))
		return -EBADF;
	const int error = vfs_getattr(&fd_file(f)->f_path, stat, SXM_BASIC_STATS, 0);
	fdput(f);
	return error;
}

int vfs_statx(int dfd, struct pathname_buffer *filename, int flags, struct kstat *stat, u32 request_mask)
{
	unsigned int lookup_flags = statx_lookup_flags(flags);
	if (flags & ~static_cast<int>(VALID_STAT_FLAGS))
		return -EINVAL;
	for (;;) {
		struct path path;
		int error = filename_lookup(dfd, filename, lookup_flags, &path, nullptr);
		if (error)
			return error;
		error = vfs_statx_path(&path, flags, stat, request_mask);
		path_put(&path);
		if (error == -ESTALE && !(lookup_flags & WF_REVAL)) {
			lookup_flags |= WF_REVAL;
			continue;
		}
		return error;
	}
}

int vfs_fstatat(int dfd, const char __user *filename, struct kstat *stat, int flags)
{
	flags |= static_cast<int>(AT_NO_MOUNT_TRIGGER);
	if ((flags & ~static_cast<int>(AT_NO_MOUNT_TRIGGER)) == AT_FD_ITSELF && dfd >= 0 && empty_user_name(filename))
		return vfs_fstat(dfd, stat);
	struct pathname_buffer *name = getname_flags(filename, (flags & AT_FD_ITSELF) ? WF_EMPTY : 0);
	if (IS_ERR(name))
		return static_cast<int>(PTR_ERR(name));
	const int ret = vfs_statx(dfd, name, flags, stat, SXM_BASIC_STATS);
	putname(name);
	return ret;
}

long __ia32_sys_stat(const struct pt_regs *regs) { return stat_by_name(uname(regs->bx), ubuf(regs->cx), 0, cp_old_stat); }
long __ia32_sys_lstat(const struct pt_regs *regs)
{
	return stat_by_name(uname(regs->bx), ubuf(regs->cx), AT_SYMLINK_NOFOLLOW, cp_old_stat);
}
long __ia32_sys_fstat(const struct pt_regs *regs) { return stat_by_fd(regs->bx, ubuf(regs->cx), cp_old_stat); }
long __ia32_sys_newstat(const struct pt_regs *regs) { return stat_by_name(uname(regs->bx), ubuf(regs->cx), 0, cp_new_stat); }
long __ia32_sys_newlstat(const struct pt_regs *regs)
{
	return stat_by_name(uname(regs->bx), ubuf(regs->cx), AT_SYMLINK_NOFOLLOW, cp_new_stat);
}
long __ia32_sys_newfstat(const struct pt_regs *regs) { return stat_by_fd(regs->bx, ubuf(regs->cx), cp_new_stat); }
long __ia32_sys_stat64(const struct pt_regs *regs)
{
	return stat_by_name(uname(regs->bx), ubuf(regs->cx), 0, cp_new_stat64);
}
long __ia32_sys_lstat64(const struct pt_regs *regs)
{
	return stat_by_name(uname(regs->bx), ubuf(regs->cx), AT_SYMLINK_NOFOLLOW, cp_new_stat64);
}
long __ia32_sys_fstat64(const struct pt_regs *regs) { return stat_by_fd(regs->bx, ubuf(regs->cx), cp_new_stat64); }

long __ia32_sys_fstatat64(const struct pt_regs *regs)
{
	struct kstat stat;
	const int error = vfs_fstatat(static_cast<int>(regs->bx), uname(regs->cx), &stat, static_cast<int>(regs->si));
	return error ? error : cp_new_stat64(&stat, ubuf(regs->dx));
}

long __ia32_sys_statx(const struct pt_regs *regs)
{
	const int dfd = static_cast<int>(regs->bx);
	const char __user *filename = uname(regs->cx);
	const int flags = static_cast<int>(regs->dx);
	u32 mask = static_cast<u32>(regs->si);
	if (mask & SXM_RESERVED)
		return -EINVAL;
	if ((flags & static_cast<int>(SX_SYNC_TYPE)) == static_cast<int>(SX_SYNC_TYPE))
		return -EINVAL;
	mask &= ~SXM_CHANGE_COOKIE;
	struct kstat stat;
	int error;
	if ((flags & ~static_cast<int>(AT_NO_MOUNT_TRIGGER | SX_SYNC_TYPE)) == AT_FD_ITSELF && dfd >= 0 &&
	    empty_user_name(filename)) {
		struct fd f = fdget_raw(static_cast<unsigned int>(dfd));
		if (fd_empty(f))
			return -EBADF;
		error = vfs_statx_path(&fd_file(f)->f_path, flags & ~static_cast<int>(AT_NO_MOUNT_TRIGGER), &stat, mask);
		fdput(f);
	} else {
		struct pathname_buffer *name = getname_flags(filename, (flags & AT_FD_ITSELF) ? WF_EMPTY : 0);
		if (IS_ERR(name))
			return PTR_ERR(name);
		error = vfs_statx(dfd, name, flags, &stat, mask);
		putname(name);
	}
	return error ? error : cp_statx(&stat, ubuf(regs->di));
}

// readlink.

namespace {

long do_readlinkat(int dfd, const char __user *pathname, char __user *buf, int bufsiz)
{
	if (bufsiz <= 0)
		return -EINVAL;
	struct pathname_buffer *name = getname_flags(pathname, WF_EMPTY);
	if (IS_ERR(name))
		return PTR_ERR(name);
	unsigned int lookup_flags = WF_EMPTY;
	int error;
	for (;;) {
		struct path path;
		error = filename_lookup(dfd, name, lookup_flags, &path, nullptr);
		if (error)
			break;
		struct inode *inode = d_backing_inode(path.dentry);
		if (d_is_symlink(path.dentry) || inode->i_op->readlink) {
			touch_atime(&path);
			error = vfs_readlink(path.dentry, buf, bufsiz);
		} else {
			error = name->name[0] ? -EINVAL : -ENOENT;
		}
		path_put(&path);
		if (error != -ESTALE || (lookup_flags & WF_REVAL))
			break;
		lookup_flags |= WF_REVAL;
	}
	putname(name);
	return error;
}

} // namespace

long __ia32_sys_readlink(const struct pt_regs *regs)
{
	return do_readlinkat(AT_FDCWD, uname(regs->bx), static_cast<char __user *>(ubuf(regs->cx)),
			     static_cast<int>(regs->dx));
}

long __ia32_sys_readlinkat(const struct pt_regs *regs)
{
	return do_readlinkat(static_cast<int>(regs->bx), uname(regs->cx), static_cast<char __user *>(ubuf(regs->dx)),
			     static_cast<int>(regs->si));
}
