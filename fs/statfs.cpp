// File-system statistics: the statfs family of system calls.
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include "internal.h"

namespace {

// The statfs record of system calls 99 and 100.
struct statfs_record {
	u32 f_type, f_bsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree;
	u32 f_fsid[2];
	u32 f_namelen, f_frsize, f_flags;
	u32 f_spare[4];
};
static_assert(sizeof(struct statfs_record) == 64, "the statfs record is 64 bytes");

// The statfs64 record of system calls 268 and 269: 84 bytes, 4-byte aligned.
struct __attribute__((packed, aligned(4))) statfs64_record {
	u32 f_type, f_bsize;
	u64 f_blocks, f_bfree, f_bavail, f_files, f_ffree;
	u32 f_fsid[2];
	u32 f_namelen, f_frsize, f_flags;
	u32 f_spare[4];
};
static_assert(sizeof(struct statfs64_record) == 84, "the statfs64 record is 84 bytes");

// The ustat record of system call 62.
struct ustat_record {
	u32 f_tfree, f_tinode;
	char f_fname[6], f_fpack[6];
};
static_assert(sizeof(struct ustat_record) == 20, "the ustat record is 20 bytes");

constexpr u32 ST_RDONLY = 0x1, ST_NOSUID = 0x2, ST_NODEV = 0x4, ST_NOEXEC = 0x8, ST_SYNCHRONOUS = 0x10,
	      ST_VALID = 0x20, ST_MANDLOCK = 0x40, ST_NOATIME = 0x400, ST_NODIRATIME = 0x800,
	      ST_RELATIME = 0x1000, ST_NOSYMFOLLOW = 0x2000;

u32 calculate_f_flags(struct vfsmount *mnt)
{
	const int mf = mnt->mnt_flags;
	const unsigned long sf = mnt->mnt_sb->s_flags;
	u32 flags = ST_VALID;
	if (__mnt_is_readonly(mnt))
		flags |= ST_RDONLY;
	if (mf & MNTF_NOSUID)
		flags |= ST_NOSUID;
	if (mf & MNTF_NODEV)
		flags |= ST_NODEV;
	if (mf & MNTF_NOEXEC)
		flags |= ST_NOEXEC;
	if (mf & MNTF_NOATIME)
		flags |= ST_NOATIME;
	if (mf & MNTF_NODIRATIME)
		flags |= ST_NODIRATIME;
	if (mf & MNTF_RELATIME)
		flags |= ST_RELATIME;
	if (mf & MNTF_NOSYMFOLLOW)
		flags |= ST_NOSYMFOLLOW;
	if (sf & SBF_SYNCHRONOUS)
		flags |= ST_SYNCHRONOUS;
	if (sf & SBF_MANDLOCK)
		flags |= ST_MANDLOCK;
	return flags;
}

int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf)
{
	if (!dentry->d_sb->s_op->statfs)
		return -ENOSYS;
	memset(buf, 0, sizeof(*buf));
	int retval = dentry->d_sb->s_op->statfs(dentry, buf);
	if (retval == 0 && buf->f_frsize == 0)
		buf->f_frsize = buf->f_bsize;
	return retval;
}

int user_statfs(const char __user *pathname, struct kstatfs *st)
{
	struct path path;
	unsigned int lookup_flags = WF_FOLLOW | WF_AUTOMOUNT;
	int error;
retry:
	error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
	if (!error) {
		error = vfs_statfs(&path, st);
		path_put(&path);
		if (error == -ESTALE && !(lookup_flags & WF_REVAL)) {
			lookup_flags |= WF_REVAL;
			goto retry;
		}
	}
	return error;
}

// Copies the statistics into either record; the 32-bit one truncates.
template <typename Record> void fill_record(Record *buf, const struct kstatfs *st)
{
	using count_t = decltype(buf->f_blocks);
	buf->f_type = st->f_type;
	buf->f_bsize = st->f_bsize;
	buf->f_blocks = static_cast<count_t>(st->f_blocks);
	buf->f_bfree = static_cast<count_t>(st->f_bfree);
	buf->f_bavail = static_cast<count_t>(st->f_bavail);
	buf->f_files = static_cast<count_t>(st->f_files);
	buf->f_ffree = static_cast<count_t>(st->f_ffree);
	buf->f_fsid[0] = st->f_fsid[0];
	buf->f_fsid[1] = st->f_fsid[1];
	buf->f_namelen = st->f_namelen;
	buf->f_frsize = st->f_frsize;
	buf->f_flags = st->f_flags;
}

int do_statfs_native(const struct kstatfs *st, void __user *p)
{
	struct statfs_record buf = {};
	if ((st->f_blocks | st->f_bfree | st->f_bavail) >> 32)
		return -EOVERFLOW;
	// All ones means unknown and is passed on truncated.
	if (st->f_files != ~0ULL && (st->f_files >> 32))
		return -EOVERFLOW;
	if (st->f_ffree != ~0ULL && (st->f_ffree >> 32))
		return -EOVERFLOW;
	fill_record(&buf, st);
	return copy_to_user(p, &buf, sizeof(buf)) ? -EFAULT : 0;
}

int do_statfs64(const struct kstatfs *st, void __user *p)
{
	struct statfs64_record buf = {};
	fill_record(&buf, st);
	return copy_to_user(p, &buf, sizeof(buf)) ? -EFAULT : 0;
}

} // namespace

int vfs_statfs(const struct path *path, struct kstatfs *buf)
{
	int error = statfs_by_dentry(path->dentry, buf);
	if (!error)
		buf->f_flags = calculate_f_flags(path->mnt);
	return error;
}

long __ia32_sys_statfs(const struct pt_regs *regs)
{
	struct kstatfs st;
	int error = user_statfs(reinterpret_cast<const char __user *>(regs->bx), &st);
	if (!error)
		error = do_statfs_native(&st, reinterpret_cast<void __user *>(regs->cx));
	return error;
}

long __ia32_sys_statfs64(const struct pt_regs *regs)
{
	if (regs->cx != sizeof(struct statfs64_record))
		return -EINVAL;
	struct kstatfs st;
	int error = user_statfs(reinterpret_cast<const char __user *>(regs->bx), &st);
	if (!error)
		error = do_statfs64(&st, reinterpret_cast<void __user *>(regs->dx));
	return error;
}

namespace {

// The statistics of the file system an open descriptor lies on.
int fd_statfs(int fd, struct kstatfs *st)
{
	struct fd f = fdget_raw(static_cast<unsigned int>(fd));
	if (fd_empty(f))
		return -EBADF;
	const int error = vfs_statfs(&fd_file(f)->f_path, st);
	fdput(f);
	return error;
}

} // namespace

long __ia32_sys_fstatfs(const struct pt_regs *regs)
{
	struct kstatfs st;
	int error = fd_statfs(static_cast<int>(regs->bx), &st);
	if (!error)
		error = do_statfs_native(&st, reinterpret_cast<void __user *>(regs->cx));
	return error;
}

long __ia32_sys_fstatfs64(const struct pt_regs *regs)
{
	if (regs->cx != sizeof(struct statfs64_record))
		return -EINVAL;
	struct kstatfs st;
	int error = fd_statfs(static_cast<int>(regs->bx), &st);
	if (!error)
		error = do_statfs64(&st, reinterpret_cast<void __user *>(regs->dx));
	return error;
}

long __ia32_sys_ustat(const struct pt_regs *regs)
{
	// The user encoding: minor bits 0-7, major 8-19, minor bits 8-19 at 20.
	const u32 dev = static_cast<u32>(regs->bx);
	const kdev_t kdev = MKDEV((dev >> 8) & 0xfff, (dev & 0xff) | ((dev >> 12) & 0xfff00));
	struct super_block *s = user_get_super(kdev, false);
	if (!s)
		return -EINVAL;
	struct kstatfs sbuf;
	int err = statfs_by_dentry(s->s_root, &sbuf);
	drop_super(s);
	if (err)
		return err;
	struct ustat_record tmp = {};
	tmp.f_tfree = static_cast<u32>(sbuf.f_bfree);
	tmp.f_tinode = static_cast<u32>(sbuf.f_ffree);
	return copy_to_user(reinterpret_cast<void __user *>(regs->cx), &tmp, sizeof(tmp)) ? -EFAULT : 0;
}
