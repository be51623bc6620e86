// Signal-driven I/O: the signal owner of a file, the permission to signal
// it, and the lists of files that asked an object for SIGIO.
#include <kavro/errno.h>
#include <kavro/fcntl.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/task_struct.h>

namespace {

struct kmem_cache *fasync_cache;
// Serialises the list changes of every object.
DEFINE_SPINLOCK(fasync_lock);

// The poll bits a queued signal reports for each reason, POLL_IN first.
constexpr long band_table[] = {
	0x41,  // POLL_IN: POLLIN | POLLRDNORM
	0x304, // POLL_OUT: POLLOUT | POLLWRNORM | POLLWRBAND
	0x441, // POLL_MSG: POLLIN | POLLRDNORM | POLLMSG
	0x8,   // POLL_ERR: POLLERR
	0x82,  // POLL_PRI: POLLPRI | POLLRDBAND
	0x18,  // POLL_HUP: POLLHUP | POLLERR
};

// Signals whose codes mean something of their own: an I/O signal of these
// is marked with the generic I/O code instead.
bool has_own_codes(int sig)
{
	return sig == SIGILL || sig == SIGTRAP || sig == SIGBUS || sig == SIGFPE || sig == SIGSEGV ||
	       sig == SIGCHLD || sig == SIGSYS;
}

// The owner may signal p when its recorded ids match p's real or saved
// uid, or it was root.
bool sigio_perm(struct task_struct *p, struct fown_struct *fown)
{
	const struct cred *cred = READ_ONCE(p->real_cred);
	return uid_eq(fown->euid, GLOBAL_ROOT_UID) || uid_eq(fown->euid, cred->suid) ||
	       uid_eq(fown->euid, cred->uid) || uid_eq(fown->uid, cred->suid) || uid_eq(fown->uid, cred->uid);
}

void send_sigurg_to_task(struct task_struct *p, struct fown_struct *fown, enum pid_type type)
{
	if (sigio_perm(p, fown))
		do_send_sig_info(SIGURG, SEND_PRIV, p, type);
}

void fasync_free_rcu(struct rcu_callback *head)
{
	kmem_cache_free(fasync_cache, container_of(head, struct fasync_struct, fa_rcu));
}

// Runs fn on every task the owner names (RCU held by the caller).
template <typename F> void for_each_owner_task(struct fown_struct *fown, F fn)
{
	const enum pid_type type = fown->pid_type;
	if (type == PID_PGROUP) {
		struct task_struct *p;
		for_each_pid_task(fown->pid, PID_PGROUP, p)
			fn(p, type);
	} else {
		struct task_struct *p = pid_task(fown->pid, type);
		if (p)
			fn(p, type);
	}
}

int __init fcntl_init(void)
{
	fasync_cache = kmem_cache_create("fasync_cache", sizeof(struct fasync_struct), 0, SLAB_PANIC, nullptr);
	return 0;
}
core_initcall(fcntl_init);

} // namespace

int file_f_owner_allocate(struct file *filp)
{
	if (READ_ONCE(filp->f_owner))
		return 0;
	auto *fown = static_cast<struct fown_struct *>(kzalloc(sizeof(struct fown_struct), GFP_KERNEL));
	if (!fown)
		return -ENOMEM;
	rwlock_init(&fown->lock);
	fown->file = filp;
	fown->pid_type = PID_TGROUP;
	struct fown_struct *expected = nullptr;
	if (!__atomic_compare_exchange_n(&filp->f_owner, &expected, fown, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
		kfree(fown); // another caller installed one first
	return 0;
}

void file_f_owner_release(struct file *filp)
{
	struct fown_struct *fown = filp->f_owner;
	if (!fown)
		return;
	put_pid(fown->pid);
	kfree(fown);
	filp->f_owner = nullptr;
}

void __f_setown(struct file *filp, struct pid *pid, enum pid_type type, bool force)
{
	struct fown_struct *fown = filp->f_owner;
	unsigned long flags;
	write_lock_irqsave(&fown->lock, flags);
	if (force || !fown->pid) {
		put_pid(fown->pid);
		fown->pid = get_pid(pid);
		fown->pid_type = type;
		if (pid) {
			const struct cred *cred = current_cred();
			fown->uid = cred->uid;
			fown->euid = cred->euid;
		}
	}
	write_unlock_irqrestore(&fown->lock, flags);
}

int f_setown(struct file *filp, int who, bool force)
{
	enum pid_type type = PID_TGROUP;
	if (who < 0) {
		if (who == -2147483647 - 1)
			return -EINVAL;
		type = PID_PGROUP;
		who = -who;
	}
	const int err = file_f_owner_allocate(filp);
	if (err)
		return err;
	struct pid *pid = nullptr;
	rcu_read_lock();
	if (who) {
		pid = find_vpid(who);
		if (!pid) {
			rcu_read_unlock();
			return -ESRCH;
		}
	}
	__f_setown(filp, pid, type, force);
	rcu_read_unlock();
	return 0;
}

void f_delown(struct file *filp)
{
	if (WARN_ON(!filp->f_owner))
		return;
	__f_setown(filp, nullptr, PID_TGROUP, true);
}

int f_getown(struct file *filp)
{
	struct fown_struct *fown = READ_ONCE(filp->f_owner);
	if (!fown)
		return 0;
	int pid = 0;
	unsigned long flags;
	read_lock_irqsave(&fown->lock, flags);
	rcu_read_lock();
	if (fown->pid && pid_task(fown->pid, fown->pid_type)) {
		pid = pid_vnr(fown->pid);
		if (fown->pid_type == PID_PGROUP)
			pid = -pid;
	}
	rcu_read_unlock();
	read_unlock_irqrestore(&fown->lock, flags);
	return pid;
}

static void send_sigio_to_task(struct task_struct *p, struct fown_struct *fown, int fd, int reason,
			       enum pid_type type)
{
	if (!sigio_perm(p, fown))
		return;
	// Read once: a concurrent F_SETSIG changes only later deliveries.
	const int signum = READ_ONCE(fown->signum);
	if (signum) {
		struct siginfo info = {};
		info.si_signo = signum;
		info.si_errno = 0;
		info.si_code = has_own_codes(signum) ? SI_IO_READY : reason;
		if (WARN_ON(reason < 1 || reason > static_cast<int>(ARRAY_SIZE(band_table))))
			reason = 1;
		info.words[0] = static_cast<u32>(band_table[reason - 1]);
		info.words[1] = static_cast<u32>(fd);
		if (!do_send_sig_info(signum, &info, p, type))
			return;
		// Could not queue it: fall back to plain SIGPOLL.
	}
	do_send_sig_info(SIGPOLL, SEND_PRIV, p, type);
}

void send_sigio(struct fown_struct *fown, int fd, int reason)
{
	unsigned long flags;
	read_lock_irqsave(&fown->lock, flags);
	if (fown->pid) {
		rcu_read_lock();
		for_each_owner_task(fown, [&](struct task_struct *p, enum pid_type type) {
			send_sigio_to_task(p, fown, fd, reason, type);
		});
		rcu_read_unlock();
	}
	read_unlock_irqrestore(&fown->lock, flags);
}

int send_sigurg(struct file *filp)
{
	struct fown_struct *fown = READ_ONCE(filp->f_owner);
	if (!fown)
		return 0;
	int ret = 0;
	unsigned long flags;
	read_lock_irqsave(&fown->lock, flags);
	if (fown->pid) {
		ret = 1;
		rcu_read_lock();
		for_each_owner_task(fown, [&](struct task_struct *p, enum pid_type type) {
			send_sigurg_to_task(p, fown, type);
		});
		rcu_read_unlock();
	}
	read_unlock_irqrestore(&fown->lock, flags);
	return ret;
}

struct fasync_struct *fasync_alloc(void)
{
	return static_cast<struct fasync_struct *>(kmem_cache_alloc(fasync_cache, GFP_KERNEL));
}

void fasync_free(struct fasync_struct *fa) { kmem_cache_free(fasync_cache, fa); }

int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp)
{
	int result = 0;
	spin_lock(&filp->f_lock);
	spin_lock(&fasync_lock);
	for (struct fasync_struct **fp = fapp; *fp; fp = &(*fp)->fa_next) {
		struct fasync_struct *fa = *fp;
		if (fa->fa_file != filp)
			continue;
		unsigned long flags;
		write_lock_irqsave(&fa->fa_lock, flags);
		fa->fa_file = nullptr;
		write_unlock_irqrestore(&fa->fa_lock, flags);
		WRITE_ONCE(*fp, fa->fa_next);
		call_rcu(&fa->fa_rcu, fasync_free_rcu);
		filp->f_flags &= ~O_ASYNC_NOTIFY;
		result = 1;
		break;
	}
	spin_unlock(&fasync_lock);
	spin_unlock(&filp->f_lock);
	return result;
}

struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
					  struct fasync_struct *new_entry)
{
	struct fasync_struct *found = nullptr;
	spin_lock(&filp->f_lock);
	spin_lock(&fasync_lock);
	for (struct fasync_struct *fa = *fapp; fa; fa = fa->fa_next) {
		if (fa->fa_file != filp)
			continue;
		unsigned long flags;
		write_lock_irqsave(&fa->fa_lock, flags);
		fa->fa_fd = fd;
		write_unlock_irqrestore(&fa->fa_lock, flags);
		found = fa;
		break;
	}
	if (!found) {
		rwlock_init(&new_entry->fa_lock);
		new_entry->magic = FASYNC_MAGIC;
		new_entry->fa_file = filp;
		new_entry->fa_fd = fd;
		new_entry->fa_next = *fapp;
		__atomic_store_n(fapp, new_entry, __ATOMIC_RELEASE);
		filp->f_flags |= O_ASYNC_NOTIFY;
	}
	spin_unlock(&fasync_lock);
	spin_unlock(&filp->f_lock);
	return found;
}

int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp)
{
	if (!on)
		return fasync_remove_entry(filp, fapp);
	struct fasync_struct *new_entry = fasync_alloc();
	if (!new_entry)
		return -ENOMEM;
	if (fasync_insert_entry(fd, filp, fapp, new_entry)) {
		fasync_free(new_entry);
		return 0;
	}
	return 1;
}

void kill_fasync(struct fasync_struct **fp, int sig, int band)
{
	if (!READ_ONCE(*fp))
		return;
	rcu_read_lock();
	for (struct fasync_struct *fa = __atomic_load_n(fp, __ATOMIC_ACQUIRE); fa;
	     fa = __atomic_load_n(&fa->fa_next, __ATOMIC_ACQUIRE)) {
		if (fa->magic != FASYNC_MAGIC) {
			printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
			break;
		}
		unsigned long flags;
		read_lock_irqsave(&fa->fa_lock, flags);
		if (fa->fa_file) {
			struct fown_struct *fown = READ_ONCE(fa->fa_file->f_owner);
			if (fown && !(sig == SIGURG && fown->signum == 0))
				send_sigio(fown, fa->fa_fd, band);
		}
		read_unlock_irqrestore(&fa->fa_lock, flags);
	}
	rcu_read_unlock();
}
