// Changing access and modification times: utime, utimes, futimesat and
// utimensat with their 32-bit time forms.
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/filelock.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/stat.h>
#include <kavro/uaccess.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include "internal.h"

namespace {

bool nsec_valid(long nsec)
{
	if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
		return true;
	return nsec >= 0 && nsec <= 999999999;
}

} // namespace

int vfs_utimes(const struct path *path, struct timespec64 *times)
{
	if (times) {
		if (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec))
			return -EINVAL;
		if (times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
			times = nullptr;
	}
	int error = mnt_want_write(path->mnt);
	if (error)
		return error;
	struct attr_change request = {};
	request.ia_valid = AC_ATIME | AC_MTIME | AC_CTIME;
	if (times) {
		if (times[0].tv_nsec == UTIME_OMIT) {
			request.ia_valid &= ~AC_ATIME;
		} else if (times[0].tv_nsec != UTIME_NOW) {
			request.ia_atime = times[0];
			request.ia_valid |= AC_ATIME_SET;
		}
		if (times[1].tv_nsec == UTIME_OMIT) {
			request.ia_valid &= ~AC_MTIME;
		} else if (times[1].tv_nsec != UTIME_NOW) {
			request.ia_mtime = times[1];
			request.ia_valid |= AC_MTIME_SET;
		}
		// Anything but a plain touch needs the owner.
		request.ia_valid |= AC_TIMES_SET;
	} else {
		request.ia_valid |= AC_TOUCH;
	}
	struct inode *inode = path->dentry->d_inode;
	struct inode *delegated = nullptr;
	for (;;) {
		struct attr_change attrs = request;
		inode_lock(inode);
		error = notify_change(mnt_idmap(path->mnt), path->dentry, &attrs, &delegated);
		inode_unlock(inode);
		if (!delegated)
			break;
		error = break_deleg_wait(&delegated);
		if (error)
			break;
	}
	mnt_drop_write(path->mnt);
	return error;
}

long do_utimes(int dfd, const char __user *filename, struct timespec64 *times, int flags)
{
	if (!filename && dfd != AT_FDCWD) {
		if (flags)
			return -EINVAL;
		struct fd f = fdget(static_cast<unsigned int>(dfd));
		if (fd_empty(f))
			return -EBADF;
		const int error = vfs_utimes(&fd_file(f)->f_path, times);
		fdput(f);
		return error;
	}
	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_FD_ITSELF))
		return -EINVAL;
	unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WF_FOLLOW;
	if (flags & AT_FD_ITSELF)
		lookup_flags |= WF_EMPTY;
	return user_path_retry(dfd, filename, lookup_flags, [times](struct path *path) { return vfs_utimes(path, times); });
}

namespace {

inline const char __user *uname(unsigned long v) { return reinterpret_cast<const char __user *>(v); }
inline const void __user *uptr(unsigned long v) { return reinterpret_cast<const void __user *>(v); }

// utimensat's two records, of 64-bit or 32-bit seconds and nanoseconds.
template <typename Sec> long utimensat_common(const struct pt_regs *regs)
{
	struct timespec64 tstimes[2];
	struct timespec64 *times = nullptr;
	if (regs->dx) {
		Sec rec[4];
		if (copy_from_user(rec, uptr(regs->dx), sizeof(rec)))
			return -EFAULT;
		for (int i = 0; i < 2; i++) {
			tstimes[i].tv_sec = static_cast<s64>(rec[2 * i]);
			tstimes[i].tv_nsec = static_cast<s32>(rec[2 * i + 1]); // the low 32 bits only
		}
		if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT)
			return 0;
		times = tstimes;
	}
	return do_utimes(static_cast<int>(regs->bx), uname(regs->cx), times, static_cast<int>(regs->si));
}

// utimes and futimesat: two records of 32-bit seconds and microseconds.
long futimesat_common(int dfd, unsigned long filename, unsigned long utimes)
{
	struct timespec64 tstimes[2];
	struct timespec64 *times = nullptr;
	if (utimes) {
		s32 rec[4];
		if (copy_from_user(rec, uptr(utimes), sizeof(rec)))
			return -EFAULT;
		for (int i = 0; i < 2; i++) {
			if (rec[2 * i + 1] < 0 || rec[2 * i + 1] > 999999)
				return -EINVAL;
			tstimes[i].tv_sec = rec[2 * i];
			tstimes[i].tv_nsec = rec[2 * i + 1] * 1000L;
		}
		times = tstimes;
	}
	return do_utimes(dfd, uname(filename), times, 0);
}

} // namespace

long __ia32_sys_utimensat(const struct pt_regs *regs) { return utimensat_common<s64>(regs); }

long __ia32_sys_utimensat_time32(const struct pt_regs *regs) { return utimensat_common<s32>(regs); }

long __ia32_sys_utimes_time32(const struct pt_regs *regs) { return futimesat_common(AT_FDCWD, regs->bx, regs->cx); }

long __ia32_sys_futimesat_time32(const struct pt_regs *regs)
{
	return futimesat_common(static_cast<int>(regs->bx), regs->cx, regs->dx);
}

long __ia32_sys_utime32(const struct pt_regs *regs)
{
	struct timespec64 tv[2];
	struct timespec64 *times = nullptr;
	if (regs->cx) {
		s32 rec[2];
		if (copy_from_user(rec, uptr(regs->cx), sizeof(rec)))
			return -EFAULT;
		tv[0] = {rec[0], 0};
		tv[1] = {rec[1], 0};
		times = tv;
	}
	return do_utimes(AT_FDCWD, uname(regs->bx), times, 0);
}
