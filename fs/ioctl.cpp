// ioctl: the commands every file answers, then the file's own slot.
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/ioctl.h>
#include <kavro/mm_util.h>
#include <kavro/remap_range.h>
#include <kavro/slab.h>
#include <kavro/uaccess.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

namespace {

int ioctl_fionbio(struct file *filp, int __user *argp)
{
	int on;
	if (copy_from_user(&on, argp, sizeof(on)))
		return -EFAULT;
	spin_lock(&filp->f_lock);
	if (on)
		filp->f_flags |= O_NONBLOCK;
	else
		filp->f_flags &= ~O_NONBLOCK;
	spin_unlock(&filp->f_lock);
	return 0;
}

int ioctl_fioasync(unsigned int fd, struct file *filp, int __user *argp)
{
	int on;
	if (copy_from_user(&on, argp, sizeof(on)))
		return -EFAULT;
	const unsigned int flag = on ? O_ASYNC_NOTIFY : 0;
	if ((flag ^ filp->f_flags) & O_ASYNC_NOTIFY) {
		if (!filp->f_op->fasync)
			return -ENOTTY;
		const int error = filp->f_op->fasync(static_cast<int>(fd), filp, on != 0);
		return error < 0 ? error : 0;
	}
	return 0;
}

constexpr unsigned int FICLONE = 0x40049409;
constexpr unsigned int FICLONERANGE = 0x4020940d;
constexpr unsigned int FIDEDUPERANGE = 0xc0189436;

long ioctl_file_clone(struct file *dst_file, unsigned long srcfd, s64 off, s64 olen, s64 destoff)
{
	struct fd src = fdget(static_cast<unsigned int>(srcfd));
	if (fd_empty(src))
		return -EBADF;
	const s64 cloned = vfs_clone_file_range(fd_file(src), off, dst_file, destoff, olen, 0);
	fdput(src);
	if (cloned < 0)
		return cloned;
	return olen && cloned != olen ? -EINVAL : 0;
}

long ioctl_file_clone_range(struct file *file, void __user *argp)
{
	struct {
		s64 src_fd;
		u64 src_offset, src_length, dest_offset;
	} args;
	if (copy_from_user(&args, argp, sizeof(args)))
		return -EFAULT;
	return ioctl_file_clone(file, static_cast<unsigned long>(args.src_fd), static_cast<s64>(args.src_offset),
				static_cast<s64>(args.src_length), static_cast<s64>(args.dest_offset));
}

// The request is at most one page: a header and its destinations.
long ioctl_file_dedupe_range(struct file *file, struct file_dedupe_range __user *argp)
{
	u16 count;
	if (copy_from_user(&count, reinterpret_cast<const char __user *>(argp) + 16, sizeof(count)))
		return -EFAULT;
	const size_t size = sizeof(struct file_dedupe_range) + count * sizeof(struct file_dedupe_range_info);
	if (size > PAGE_SIZE)
		return -ENOMEM;
	auto *same = static_cast<struct file_dedupe_range *>(memdup_user(argp, size));
	if (IS_ERR(same))
		return PTR_ERR(same);
	same->dest_count = count;
	long ret = vfs_dedupe_file_range(file, same);
	if (!ret && copy_to_user(argp, same, size))
		ret = -EFAULT;
	kfree(same);
	return ret;
}

long do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
	void __user *argp = reinterpret_cast<void __user *>(arg);
	struct inode *inode = file_inode(filp);
	switch (cmd) {
	case FIOCLEX:
		set_close_on_exec(fd, 1);
		return 0;
	case FIONCLEX:
		set_close_on_exec(fd, 0);
		return 0;
	case FIONBIO:
		return ioctl_fionbio(filp, static_cast<int __user *>(argp));
	case FIOASYNC:
		return ioctl_fioasync(fd, filp, static_cast<int __user *>(argp));
	case FIOQSIZE:
		if (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode)) {
			const s64 res = static_cast<s64>(inode->i_blocks * 512 + inode->i_bytes);
			return copy_to_user(argp, &res, sizeof(res)) ? -EFAULT : 0;
		}
		return -ENOTTY;
	case FIGETBSZ: {
		const int blocksize = static_cast<int>(inode->i_sb->s_blocksize);
		if (blocksize == 0)
			return -EINVAL;
		return copy_to_user(argp, &blocksize, sizeof(blocksize)) ? -EFAULT : 0;
	}
	case FIONREAD:
		if (!S_ISREG(inode->i_mode))
			return vfs_ioctl(filp, cmd, arg);
		{
			const int avail = static_cast<int>(READ_ONCE(inode->i_size) - filp->f_pos);
			return copy_to_user(argp, &avail, sizeof(avail)) ? -EFAULT : 0;
		}
	case FICLONE:
		return ioctl_file_clone(filp, arg, 0, 0, 0);
	case FICLONERANGE:
		return ioctl_file_clone_range(filp, argp);
	case FIDEDUPERANGE:
		return ioctl_file_dedupe_range(filp, static_cast<struct file_dedupe_range __user *>(argp));
	default:
		return -ENOIOCTLCMD;
	}
}

} // namespace

long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	if (!filp->f_op->unlocked_ioctl)
		return -ENOTTY;
	const long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
	return error == -ENOIOCTLCMD ? -ENOTTY : error;
}

long __ia32_sys_ioctl(const struct pt_regs *regs)
{
	const unsigned int fd = static_cast<unsigned int>(regs->bx);
	const unsigned int cmd = static_cast<unsigned int>(regs->cx);
	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	long error = do_vfs_ioctl(fd_file(f), fd, cmd, regs->dx);
	if (error == -ENOIOCTLCMD)
		error = vfs_ioctl(fd_file(f), cmd, regs->dx);
	fdput(f);
	return error;
}
