// kcmp: whether two processes share a kernel object, answered with an
// order that is stable for one boot but does not reveal kernel addresses.
#include <kavro/errno.h>
#include <kavro/eventpoll.h>
#include <kavro/fdtable.h>
#include <kavro/fork.h>
#include <kavro/file.h>
#include <kavro/init.h>
#include <kavro/pid.h>
#include <kavro/ptrace.h>
#include <kavro/random.h>
#include <kavro/rwsem.h>
#include <kavro/sched_signal.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

namespace {
enum kcmp_kind : int { KCMP_FILE, KCMP_VM, KCMP_FILES, KCMP_FS, KCMP_SIGHAND, KCMP_IO, KCMP_SYSVSEM, KCMP_EPOLL_TFD, KCMP_TYPES };

// Per kind: a value the address is mixed with, and an odd multiplier.
u32 kcmp_order_words[KCMP_TYPES][2];

int kcmp_ptr(const void *v1, const void *v2, int kind)
{
	const s32 t1 = static_cast<s32>((reinterpret_cast<u32>(v1) ^ kcmp_order_words[kind][0]) * kcmp_order_words[kind][1]);
	const s32 t2 = static_cast<s32>((reinterpret_cast<u32>(v2) ^ kcmp_order_words[kind][0]) * kcmp_order_words[kind][1]);
	return (t1 < t2) | ((t1 > t2) << 1);
}

struct kcmp_epoll_target {
	u32 epoll_fd;
	u32 target_fd;
	u32 target_pos;
};

long kcmp_epoll_target(struct task_struct *task1, struct task_struct *task2, unsigned long idx1, unsigned long uaddr)
{
	struct kcmp_epoll_target slot;
	if (copy_from_user(&slot, reinterpret_cast<const void __user *>(uaddr), sizeof(slot)))
		return -EFAULT;
	struct file *filp = fget_task(task1, static_cast<unsigned int>(idx1));
	if (!filp)
		return -EBADF;
	struct file *epoll = fget_task(task2, slot.epoll_fd);
	if (!epoll) {
		fput(filp);
		return -EBADF;
	}
	struct file *target = get_epoll_tfile_raw_ptr(epoll, static_cast<int>(slot.target_fd), slot.target_pos);
	fput(epoll);
	long ret = IS_ERR(target) ? PTR_ERR(target) : kcmp_ptr(filp, target, KCMP_FILE);
	fput(filp);
	return ret;
}

// Both groups' exec locks for reading, the one at the higher address first.
int lock_two(struct rw_semaphore *a, struct rw_semaphore *b)
{
	if (a < b) {
		struct rw_semaphore *t = a;
		a = b;
		b = t;
	}
	int err = down_read_killable(a);
	if (!err && a != b) {
		err = down_read_killable(b);
		if (err)
			up_read(a);
	}
	return err;
}
void unlock_two(struct rw_semaphore *a, struct rw_semaphore *b)
{
	up_read(a);
	if (a != b)
		up_read(b);
}

int __init kcmp_cookies_init()
{
	get_random_bytes(kcmp_order_words, sizeof(kcmp_order_words));
	for (auto &w : kcmp_order_words)
		w[1] |= 0x80000001u;
	return 0;
}
} // namespace
late_initcall(kcmp_cookies_init);

long __ia32_sys_kcmp(const struct pt_regs *regs)
{
	const int pid1 = static_cast<int>(regs->bx), pid2 = static_cast<int>(regs->cx);
	const int kind = static_cast<int>(regs->dx);
	const unsigned long idx1 = regs->si, idx2 = regs->di;

	rcu_read_lock();
	struct task_struct *task1 = find_task_by_vpid(pid1), *task2 = find_task_by_vpid(pid2);
	if (!task1 || !task2) {
		rcu_read_unlock();
		return -ESRCH;
	}
	get_task_struct(task1);
	get_task_struct(task2);
	rcu_read_unlock();

	struct rw_semaphore *l1 = &task1->group->exec_update_lock, *l2 = &task2->group->exec_update_lock;
	long ret = lock_two(l1, l2);
	if (ret)
		goto out;
	if (!ptrace_may_access(task1, PTRACE_MODE_READ_REALCREDS) ||
	    !ptrace_may_access(task2, PTRACE_MODE_READ_REALCREDS)) {
		ret = -EPERM;
		goto unlock;
	}
	switch (kind) {
	case KCMP_FILE: {
		struct file *f1 = fget_task(task1, static_cast<unsigned int>(idx1));
		struct file *f2 = fget_task(task2, static_cast<unsigned int>(idx2));
		// Only the identities are compared.
		if (f1)
			fput(f1);
		if (f2)
			fput(f2);
		ret = f1 && f2 ? kcmp_ptr(f1, f2, KCMP_FILE) : -EBADF;
		break;
	}
	case KCMP_VM:
		ret = kcmp_ptr(READ_ONCE(task1->mm), READ_ONCE(task2->mm), KCMP_VM);
		break;
	case KCMP_FILES:
		ret = kcmp_ptr(READ_ONCE(task1->files), READ_ONCE(task2->files), KCMP_FILES);
		break;
	case KCMP_FS:
		ret = kcmp_ptr(READ_ONCE(task1->fs), READ_ONCE(task2->fs), KCMP_FS);
		break;
	case KCMP_SIGHAND:
		ret = kcmp_ptr(READ_ONCE(task1->handlers), READ_ONCE(task2->handlers), KCMP_SIGHAND);
		break;
	case KCMP_IO:
	case KCMP_SYSVSEM:
		// No task has an I/O context or a semaphore undo list.
		ret = kcmp_ptr(nullptr, nullptr, kind);
		break;
	case KCMP_EPOLL_TFD:
		ret = kcmp_epoll_target(task1, task2, idx1, idx2);
		break;
	default:
		ret = -EINVAL;
		break;
	}
unlock:
	unlock_two(l1, l2);
out:
	put_task_struct(task1);
	put_task_struct(task2);
	return ret;
}
