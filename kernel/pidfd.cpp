// pidfds: descriptors that stand for a process (or one thread), opened by
// pidfd_open, and pidfd_getfd, which copies a descriptor of the process
// named by one into the caller.
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/pid.h>
#include <kavro/pidfs.h>
#include <kavro/ptrace.h>
#include <kavro/rwsem.h>
#include <kavro/sched_signal.h>
#include <kavro/task_struct.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

int pidfd_prepare(struct pid *pid, unsigned int flags, struct file **ret)
{
	if (!pid || !pid_task(pid, (flags & PIDFD_THREAD) ? PID_THREAD : PID_TGROUP))
		return -EINVAL;
	return __pidfd_prepare(pid, flags, ret);
}

int __pidfd_prepare(struct pid *pid, unsigned int flags, struct file **ret)
{
	const int fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0)
		return fd;
	struct file *file = pidfs_alloc_file(pid, flags | O_RDWR);
	if (IS_ERR(file)) {
		put_unused_fd(static_cast<unsigned int>(fd));
		return static_cast<int>(PTR_ERR(file));
	}
	*ret = file;
	return fd;
}

struct pid *pidfd_get_pid(unsigned int fd, unsigned int *flags)
{
	struct fd f = fdget(fd);
	struct file *file = fd_file(f);
	if (fd_empty(f))
		return ERR_PTR<struct pid>(-EBADF);
	struct pid *pid = pidfd_pid(file);
	if (!IS_ERR(pid)) {
		get_pid(pid);
		*flags = file->f_flags;
	}
	fdput(f);
	return pid;
}

struct task_struct *pidfd_get_task(int pidfd, unsigned int *flags)
{
	if (pidfd < 0)
		return ERR_PTR<struct task_struct>(-EBADF);
	struct pid *pid = pidfd_get_pid(static_cast<unsigned int>(pidfd), flags);
	if (IS_ERR(pid))
		return ERR_PTR<struct task_struct>(PTR_ERR(pid));
	struct task_struct *task = get_pid_task(pid, (*flags & PIDFD_THREAD) ? PID_THREAD : PID_TGROUP);
	put_pid(pid);
	return task ? task : ERR_PTR<struct task_struct>(-ESRCH);
}

long __ia32_sys_pidfd_open(const struct pt_regs *regs)
{
	const int upid = static_cast<int>(regs->bx);
	const unsigned int flags = static_cast<unsigned int>(regs->cx);
	if (flags & ~(O_NONBLOCK | PIDFD_THREAD))
		return -EINVAL;
	if (upid <= 0)
		return -EINVAL;
	struct pid *pid = find_get_pid(upid);
	if (!pid)
		return -ESRCH;
	struct file *file;
	const int fd = pidfd_prepare(pid, flags, &file);
	if (fd >= 0)
		fd_install(static_cast<unsigned int>(fd), file);
	put_pid(pid);
	return fd;
}

namespace {
// The target's file, taken while no exec can change its credentials.
struct file *pidfd_getfd_file(struct task_struct *task, unsigned int fd)
{
	struct rw_semaphore *lock = &task->group->exec_update_lock;
	if (down_read_killable(lock))
		return ERR_PTR<struct file>(-EINTR);
	struct file *file;
	if (!ptrace_may_access(task, PTRACE_MODE_ATTACH_REALCREDS))
		file = ERR_PTR<struct file>(-EPERM);
	else if (READ_ONCE(task->flags) & PF_EXITING)
		file = ERR_PTR<struct file>(-ESRCH);
	else
		file = fget_task(task, fd);
	up_read(lock);
	if (!file)
		return ERR_PTR<struct file>((READ_ONCE(task->flags) & PF_EXITING) ? -ESRCH : -EBADF);
	return file;
}
} // namespace

long __ia32_sys_pidfd_getfd(const struct pt_regs *regs)
{
	const int pidfd = static_cast<int>(regs->bx);
	const unsigned int fd = static_cast<unsigned int>(regs->cx);
	if (regs->dx)
		return -EINVAL;
	struct fd f = fdget(static_cast<unsigned int>(pidfd));
	if (fd_empty(f))
		return -EBADF;
	struct pid *pid = pidfd_pid(fd_file(f));
	long ret;
	if (IS_ERR(pid)) {
		ret = PTR_ERR(pid);
	} else {
		struct task_struct *task = get_pid_task(pid, PID_THREAD);
		if (!task) {
			ret = -ESRCH;
		} else {
			struct file *file = pidfd_getfd_file(task, fd);
			put_task_struct(task);
			if (IS_ERR(file)) {
				ret = PTR_ERR(file);
			} else {
				ret = get_unused_fd_flags(O_CLOEXEC);
				if (ret >= 0)
					fd_install(static_cast<unsigned int>(ret), file);
				else
					fput(file);
			}
		}
	}
	fdput(f);
	return ret;
}
