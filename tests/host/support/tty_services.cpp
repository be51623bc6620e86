// Host versions of what the terminal layer uses beyond the library: nothing
// sleeps in the test programs, so waits end at once and locks are taken or
// refused without blocking.
#include <kavro/atomic.h>
#include <kavro/compiler.h>
#include <kavro/mutex.h>
#include <kavro/pid.h>
#include <kavro/rwsem.h>
#include <kavro/sched_signal.h>
#include <kavro/spinlock.h>
#include <kavro/wait.h>
#include <kavro/workqueue.h>
#include <kavro/tty.h>
#include <kavro/errno.h>
#include <kavro/fs.h>

// The C library's allocator (its header clashes with the kernel's names).
extern "C" void *aligned_alloc(size_t alignment, size_t size);

namespace {
struct workqueue_struct_standin {
	int unused;
} system_unbound_wq_standin;
} // namespace

__weak struct workqueue_struct *system_unbound_wq = reinterpret_cast<struct workqueue_struct *>(&system_unbound_wq_standin);
__weak rwlock_t tasklist_lock;

__weak int mutex_lock_interruptible(struct mutex *lock)
{
	mutex_lock(lock);
	return 0;
}

__weak int down_read_trylock(struct rw_semaphore *sem)
{
	long c = atomic_long_read(&sem->count);
	return c >= 0 && atomic_long_try_cmpxchg(&sem->count, &c, c + 1);
}

__weak int down_write_trylock(struct rw_semaphore *sem)
{
	long c = 0;
	return atomic_long_try_cmpxchg(&sem->count, &c, -1);
}

__weak int woken_wake_function(struct wait_entry *wq_entry, unsigned int mode, int sync, void *key) { return 1; }

// Nothing wakes a host test: the wait ends as if the time ran out.
__weak long wait_woken(struct wait_entry *wq_entry, unsigned int mode, long timeout) { return 0; }

__weak void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_entry *wq_entry, int state)
{
	if (list_empty(&wq_entry->entry))
		add_wait_queue(wq_head, wq_entry);
}

__weak void put_pid(struct pid *pid)
{
	if (pid)
		refcount_dec(&pid->refs);
}

__weak unsigned long get_zeroed_page_noprof(gfp_t gfp)
{
	void *p = aligned_alloc(4096, 4096);
	if (p)
		__builtin_memset(p, 0, 4096);
	return reinterpret_cast<unsigned long>(p);
}

// Job control: the host programs' tasks have no controlling terminal.
// no caller is in the background of any tty.
__weak int __tty_check_change(struct tty_struct *tty, int sig) { return 0; }
// no caller is in the background of any tty.
__weak int tty_check_change(struct tty_struct *tty) { return 0; }
// no caller has one.
__weak struct tty_struct *get_current_tty() { return nullptr; }
// the caller has none to hang up.
__weak void tty_vhangup_self() {}
// an open never makes one.
__weak void tty_open_proc_set_tty(struct file *filp, struct tty_struct *tty) {}
// no task of any session has one to clear.
__weak void session_clear_tty(struct pid *session) {}
// no process has one to lose.
__weak void proc_clear_tty(struct task_struct *p) {}
// no session is signalled, no reference is held.
__weak int tty_signal_session_leader(struct tty_struct *tty, int exit_session) { return 0; }
// the job-control commands find no controlling
// terminal (-ENOTTY, -EPERM for TIOCSCTTY); other commands go on to the driver.
__weak int tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file, unsigned int cmd,
			     unsigned long arg)
{
	switch (cmd) {
	case TIOCSCTTY:
		return -EPERM;
	case TIOCGPGRP:
	case TIOCSPGRP:
	case TIOCNOTTY:
	case TIOCGSID:
		return -ENOTTY;
	default:
		return -ENOIOCTLCMD;
	}
}

// Signal-driven I/O: the host programs have no open files to signal, so no
// file is ever on a notification list.
__weak int fasync_helper(int, struct file *, int, struct fasync_struct **) { return 0; }
__weak void kill_fasync(struct fasync_struct **, int, int) {}
