// fcntl: the properties of a descriptor and of the open file behind it.
#include <kavro/dnotify.h>
#include <kavro/errno.h>
#include <kavro/fcntl.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/filelock.h>
#include <kavro/memfd.h>
#include <kavro/pipe_fs.h>
#include <kavro/signal.h>
#include <kavro/uaccess.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

namespace {

constexpr unsigned int SETFL_MASK = O_APPEND | O_NONBLOCK | O_DIRECT | O_KEEP_ATIME;

int setfl(int fd, struct file *filp, unsigned int arg)
{
	struct inode *inode = file_inode(filp);
	if (((arg ^ filp->f_flags) & O_APPEND) && inode && IS_APPEND(inode))
		return -EPERM;
	if ((arg & O_KEEP_ATIME) && !(filp->f_flags & O_KEEP_ATIME) && inode &&
	    !inode_owner_or_capable(&nop_mnt_idmap, inode))
		return -EPERM;
	if ((arg & O_DIRECT) && !(filp->f_mode & FM_DIRECT_OK) && !(inode && S_ISFIFO(inode->i_mode)))
		return -EINVAL;
	if (filp->f_op && filp->f_op->check_flags) {
		const int error = filp->f_op->check_flags(static_cast<int>(arg));
		if (error)
			return error;
	}
	if (((arg ^ filp->f_flags) & O_ASYNC_NOTIFY) && filp->f_op && filp->f_op->fasync) {
		const int error = filp->f_op->fasync(fd, filp, (arg & O_ASYNC_NOTIFY) != 0);
		if (error < 0)
			return error;
	}
	spin_lock(&filp->f_lock);
	filp->f_flags = (arg & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK);
	filp->f_iocb_flags = iocb_flags_of(filp->f_flags);
	spin_unlock(&filp->f_lock);
	return 0;
}

// The 16-byte lock commands of both calls.
long lock_command(int fd, unsigned int cmd, unsigned long arg, struct file *filp)
{
	void __user *argp = reinterpret_cast<void __user *>(arg);
	struct flock flock;
	if (copy_from_user(&flock, argp, sizeof(flock)))
		return -EFAULT;
	if (cmd != F_GETLK)
		return fcntl_setlk(static_cast<unsigned int>(fd), filp, cmd, &flock);
	const int err = fcntl_getlk(filp, cmd, &flock);
	if (!err && copy_to_user(argp, &flock, sizeof(flock)))
		return -EFAULT;
	return err;
}

// The 24-byte lock commands, of fcntl64 only.
long lock64_command(int fd, unsigned int cmd, unsigned long arg, struct file *filp)
{
	void __user *argp = reinterpret_cast<void __user *>(arg);
	struct flock64 flock;
	if (copy_from_user(&flock, argp, sizeof(flock)))
		return -EFAULT;
	if (cmd == F_GETLK64 || cmd == F_OFD_GETLK) {
		const int err = fcntl_getlk64(filp, cmd == F_GETLK64 ? F_GETLK : cmd, &flock);
		if (!err && copy_to_user(argp, &flock, sizeof(flock)))
			return -EFAULT;
		return err;
	}
	if (cmd == F_SETLK64)
		cmd = F_SETLK;
	else if (cmd == F_SETLKW64)
		cmd = F_SETLKW;
	return fcntl_setlk64(static_cast<unsigned int>(fd), filp, cmd, &flock);
}

// The owner record of F_SETOWN_EX and F_GETOWN_EX.
struct f_owner_ex {
	int type;
	int pid;
};

long setown_ex(struct file *filp, unsigned long arg)
{
	struct f_owner_ex owner;
	if (copy_from_user(&owner, reinterpret_cast<const void __user *>(arg), sizeof(owner)))
		return -EFAULT;
	if (owner.type < PID_THREAD || owner.type > PID_PGROUP)
		return -EINVAL;
	const int err = file_f_owner_allocate(filp);
	if (err)
		return err;
	rcu_read_lock();
	struct pid *pid = nullptr;
	if (owner.pid) {
		pid = find_vpid(owner.pid);
		if (!pid) {
			rcu_read_unlock();
			return -ESRCH;
		}
	}
	__f_setown(filp, pid, static_cast<enum pid_type>(owner.type), true);
	rcu_read_unlock();
	return 0;
}

long getown_ex(struct file *filp, unsigned long arg)
{
	struct f_owner_ex owner = {0, 0};
	struct fown_struct *fown = READ_ONCE(filp->f_owner);
	if (fown) {
		unsigned long flags;
		read_lock_irqsave(&fown->lock, flags);
		rcu_read_lock();
		if (fown->pid && pid_task(fown->pid, fown->pid_type)) {
			owner.type = fown->pid_type;
			owner.pid = pid_vnr(fown->pid);
		}
		rcu_read_unlock();
		read_unlock_irqrestore(&fown->lock, flags);
	}
	if (copy_to_user(reinterpret_cast<void __user *>(arg), &owner, sizeof(owner)))
		return -EFAULT;
	return 0;
}

long setsig(struct file *filp, unsigned long arg)
{
	if (!valid_signal(arg))
		return -EINVAL;
	const int err = file_f_owner_allocate(filp);
	if (err)
		return err;
	WRITE_ONCE(filp->f_owner->signum, static_cast<int>(arg));
	return 0;
}

// The expected life of the data written to the file: 0 (not set) to 5.
constexpr u64 RWH_WRITE_LIFE_EXTREME = 5;

long get_rw_hint(struct file *filp, unsigned long arg)
{
	const u64 hint = file_inode(filp)->i_write_hint;
	return copy_to_user(reinterpret_cast<void __user *>(arg), &hint, sizeof(hint)) ? -EFAULT : 0;
}

long set_rw_hint(struct file *filp, unsigned long arg)
{
	u64 hint;
	if (copy_from_user(&hint, reinterpret_cast<const void __user *>(arg), sizeof(hint)))
		return -EFAULT;
	if (hint > RWH_WRITE_LIFE_EXTREME)
		return -EINVAL;
	struct inode *inode = file_inode(filp);
	WRITE_ONCE(inode->i_write_hint, static_cast<u8>(hint));
	// A file whose pages belong to another inode tells that one too.
	struct inode *host = filp->f_mapping ? filp->f_mapping->host : nullptr;
	if (host && host != inode)
		WRITE_ONCE(host->i_write_hint, static_cast<u8>(hint));
	return 0;
}

bool allowed_on_location(unsigned int cmd)
{
	return cmd == F_DUPFD || cmd == F_GETFD || cmd == F_SETFD || cmd == F_GETFL || cmd == F_SAME_FILE ||
	       cmd == F_CREATED_QUERY || cmd == F_DUPFD_CLOEXEC;
}

} // namespace

long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp)
{
	switch (cmd) {
	case F_DUPFD:
		return f_dupfd(static_cast<unsigned int>(arg), filp, 0);
	case F_DUPFD_CLOEXEC:
		return f_dupfd(static_cast<unsigned int>(arg), filp, O_CLOEXEC);
	case F_GETFD:
		return get_close_on_exec(static_cast<unsigned int>(fd)) ? FD_CLOEXEC : 0;
	case F_SETFD:
		set_close_on_exec(static_cast<unsigned int>(fd), arg & FD_CLOEXEC);
		return 0;
	case F_GETFL:
		return filp->f_flags;
	case F_SETFL:
		return setfl(fd, filp, static_cast<unsigned int>(arg));
	case F_SAME_FILE: {
		struct fd other = fdget_raw(static_cast<unsigned int>(arg));
		if (fd_empty(other))
			return -EBADF;
		const long same = fd_file(other) == filp;
		fdput(other);
		return same;
	}
	case F_CREATED_QUERY:
		return (filp->f_mode & FM_CREATED) != 0;
	case F_GETLK:
	case F_SETLK:
	case F_SETLKW:
		return lock_command(fd, cmd, arg, filp);
	case F_SETOWN:
		return f_setown(filp, static_cast<int>(arg), true);
	case F_GETOWN:
		return f_getown(filp);
	case F_SETSIG:
		return setsig(filp, arg);
	case F_GETSIG: {
		struct fown_struct *fown = READ_ONCE(filp->f_owner);
		return fown ? READ_ONCE(fown->signum) : 0;
	}
	case F_SETOWN_EX:
		return setown_ex(filp, arg);
	case F_GETOWN_EX:
		return getown_ex(filp, arg);
	case F_NOTIFY:
		return fcntl_dirnotify(fd, filp, arg);
	case F_SETLEASE:
		return fcntl_setlease(static_cast<unsigned int>(fd), filp, static_cast<int>(arg));
	case F_GETLEASE:
		return fcntl_getlease(filp);
	case F_GET_RW_HINT:
		return get_rw_hint(filp, arg);
	case F_SET_RW_HINT:
		return set_rw_hint(filp, arg);
	case F_SETPIPE_SZ:
	case F_GETPIPE_SZ:
		return pipe_fcntl(filp, cmd, arg);
	case F_ADD_SEALS:
	case F_GET_SEALS:
		return memfd_fcntl(filp, cmd, static_cast<unsigned int>(arg));
	default:
		return -EINVAL;
	}
}

namespace {

long fcntl_common(const struct pt_regs *regs, bool is64)
{
	const int fd = static_cast<int>(regs->bx);
	const unsigned int cmd = static_cast<unsigned int>(regs->cx);
	struct fd f = fdget_raw(static_cast<unsigned int>(fd));
	if (fd_empty(f))
		return -EBADF;
	struct file *filp = fd_file(f);
	long err;
	if ((filp->f_mode & FM_PATH) && !allowed_on_location(cmd))
		err = -EBADF;
	else if ((cmd >= F_GETLK64 && cmd <= F_SETLKW64) || (cmd >= F_OFD_GETLK && cmd <= F_OFD_SETLKW))
		err = is64 ? lock64_command(fd, cmd, regs->dx, filp) : -EINVAL;
	else
		err = do_fcntl(fd, cmd, regs->dx, filp);
	fdput(f);
	return err;
}

} // namespace

long __ia32_sys_fcntl(const struct pt_regs *regs) { return fcntl_common(regs, false); }
long __ia32_sys_fcntl64(const struct pt_regs *regs) { return fcntl_common(regs, true); }
