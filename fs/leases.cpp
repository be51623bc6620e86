// File leases and delegations: a holder is told by a signal before another
// task opens the file in a conflicting way or truncates it, and the other
// task waits, up to a grace time, for the holder to give the lease up or
// downgrade it.
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fcntl.h>
#include <kavro/file.h>
#include <kavro/filelock.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/mount.h>
#include <kavro/notifier.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/sysctl.h>
#include <kavro/task_struct.h>

#include "locks_internal.h"

namespace {

struct kmem_cache *filelease_cache;
int leases_enable = 1;
int lease_break_time = 45; // seconds
struct srcu_notifier_head lease_notifier_chain;

bool lease_break_callback(struct file_lease *fl)
{
	kill_fasync(&fl->fl_fasync, SIGIO, POLL_MSG);
	return false;
}

void lease_setup(struct file_lease *fl, void **priv)
{
	struct file *filp = fl->c.flc_file;
	auto *fa = static_cast<struct fasync_struct *>(*priv);
	// A new entry went on the list: it is the lease's now.
	if (!fasync_insert_entry(fa->fa_fd, filp, &fl->fl_fasync, fa))
		*priv = nullptr;
	__f_setown(filp, task_pid_type(current, PID_TGROUP), PID_TGROUP, false);
}

const struct lease_callbacks lease_callbacks_default = {
	lease_break_callback,
	lease_modify,
	lease_setup,
	nullptr,
};

struct file_lease *lease_of(struct file_lock_core *flc) { return container_of(flc, struct file_lease, c); }

struct file_lease *lease_alloc_record(void)
{
	auto *fl = static_cast<struct file_lease *>(kmem_cache_zalloc(filelease_cache, GFP_KERNEL));
	if (fl)
		locks_init_core(&fl->c);
	return fl;
}

// A lease record for an fcntl caller: -ENOMEM, or -EINVAL for a type other
// than read or write.
struct file_lease *lease_alloc(struct file *filp, int type)
{
	struct file_lease *fl = lease_alloc_record();
	if (!fl)
		return ERR_PTR<struct file_lease>(-ENOMEM);
	if (type != F_RDLCK && type != F_WRLCK) {
		locks_free_lease(&fl->c);
		return ERR_PTR<struct file_lease>(-EINVAL);
	}
	fl->c.flc_flags = LK_LEASE;
	fl->c.flc_owner = filp;
	fl->c.flc_file = filp;
	fl->c.flc_pid = current->tgid;
	fl->c.flc_type = static_cast<unsigned char>(type);
	fl->fl_lmops = &lease_callbacks_default;
	return fl;
}

bool deadline_passed(unsigned long deadline)
{
	return deadline && static_cast<long>(deadline - jiffies) < 0;
}

// Forces the breaks whose grace time ran out (context lock held).
void time_out_leases(struct file_lock_context *ctx, struct list_head *dispose)
{
	struct list_head *pos = ctx->flc_lease.next;
	while (pos != &ctx->flc_lease) {
		struct file_lease *fl = lease_of(container_of(pos, struct file_lock_core, flc_list));
		pos = pos->next;
		if (deadline_passed(fl->fl_downgrade_time)) {
			fl->fl_downgrade_time = 0;
			lease_modify(fl, F_RDLCK, dispose);
		}
		if (deadline_passed(fl->fl_break_time))
			lease_modify(fl, F_UNLCK, dispose);
	}
}

bool leases_conflict(struct file_lock_core *lc, struct file_lock_core *bc)
{
	struct file_lease *lease = lease_of(lc);
	if (lease->fl_lmops->lm_breaker_owns_lease && lease->fl_lmops->lm_breaker_owns_lease(lease))
		return false;
	if ((bc->flc_flags & LK_LAYOUT) != (lc->flc_flags & LK_LAYOUT))
		return false;
	if ((bc->flc_flags & LK_DELEG) && (lc->flc_flags & LK_LEASE))
		return false;
	return lc->flc_type == F_WRLCK || bc->flc_type == F_WRLCK;
}

bool any_leases_conflict(struct file_lock_context *ctx, struct file_lease *breaker)
{
	struct file_lock_core *flc;
	list_for_each_entry(flc, &ctx->flc_lease, flc_list) {
		if (leases_conflict(flc, &breaker->c))
			return true;
	}
	return false;
}

// Whether other opens of the inode rule the lease out: -EAGAIN or 0.
int check_conflicting_open(struct file *filp, int arg, unsigned int flags)
{
	if (flags & (LK_DELEG | LK_LAYOUT))
		return 0;
	struct inode *inode = file_inode(filp);
	if (arg == F_RDLCK)
		return atomic_read(&inode->i_writecount) > 0 ? -EAGAIN : 0;
	if (arg != F_WRLCK)
		return 0;
	// Only this very file may have the inode open, in either direction.
	const int self_wcount = (filp->f_mode & FM_WRITE) ? 1 : 0;
	const int self_rcount = (filp->f_mode & (FM_READ | FM_WRITE)) == FM_READ ? 1 : 0;
	if (atomic_read(&inode->i_writecount) != self_wcount || atomic_read(&inode->i_readcount) != self_rcount)
		return -EAGAIN;
	return 0;
}

int generic_add_lease(struct file *filp, int arg, struct file_lease **flp, void **priv)
{
	struct file_lease *lease = *flp;
	struct inode *inode = file_inode(filp);
	const bool is_deleg = lease->c.flc_flags & LK_DELEG;
	int error = file_f_owner_allocate(filp);
	if (error)
		return error;
	struct file_lock_context *ctx = locks_get_lock_context(inode, arg);
	if (!ctx)
		return -ENOMEM;
	if (is_deleg && !down_write_trylock(&inode->i_rwsem))
		return -EAGAIN;
	LIST_HEAD(dispose);
	struct file_lease *my_fl = nullptr;
	spin_lock(&ctx->flc_lock);
	time_out_leases(ctx, &dispose);
	error = check_conflicting_open(filp, arg, lease->c.flc_flags);
	if (error)
		goto out;
	// At most one lease of another holder may stand beside a read lease,
	// and none beside a write lease or one being given up.
	error = -EAGAIN;
	{
		struct file_lock_core *flc;
		list_for_each_entry(flc, &ctx->flc_lease, flc_list) {
			if (flc->flc_file == filp && flc->flc_owner == lease->c.flc_owner) {
				my_fl = lease_of(flc);
				continue;
			}
			if (arg == F_WRLCK)
				goto out;
			if (flc->flc_flags & LK_UNLOCK_PENDING)
				goto out;
		}
	}
	if (my_fl) {
		lease = my_fl;
		error = lease->fl_lmops->lm_change(lease, arg, &dispose);
		if (error)
			goto out;
		goto out_setup;
	}
	error = -EINVAL;
	if (!READ_ONCE(leases_enable))
		goto out;
	list_add_tail(&lease->c.flc_list, &ctx->flc_lease);
	// Either a racing open sees the lease, or we see its open count.
	smp_mb();
	error = check_conflicting_open(filp, arg, lease->c.flc_flags);
	if (error) {
		list_del_init(&lease->c.flc_list);
		goto out;
	}
out_setup:
	if (lease->fl_lmops->lm_setup)
		lease->fl_lmops->lm_setup(lease, priv);
out:
	spin_unlock(&ctx->flc_lock);
	locks_dispose_list(&dispose);
	if (is_deleg)
		up_write(&inode->i_rwsem);
	if (!error && !my_fl)
		*flp = nullptr;
	return error;
}

int generic_delete_lease(struct file *filp, void *owner)
{
	struct file_lock_context *ctx = smp_load_acquire(&file_inode(filp)->i_flctx);
	if (!ctx)
		return -EAGAIN;
	int error = -EAGAIN;
	LIST_HEAD(dispose);
	spin_lock(&ctx->flc_lock);
	struct file_lock_core *flc;
	list_for_each_entry(flc, &ctx->flc_lease, flc_list) {
		if (flc->flc_file == filp && flc->flc_owner == owner) {
			struct file_lease *victim = lease_of(flc);
			error = victim->fl_lmops->lm_change(victim, F_UNLCK, &dispose);
			break;
		}
	}
	spin_unlock(&ctx->flc_lock);
	locks_dispose_list(&dispose);
	return error;
}

bool has_leases(struct inode *inode)
{
	// Pairs with the barrier after a lease is added.
	smp_mb();
	struct file_lock_context *ctx = smp_load_acquire(&inode->i_flctx);
	return ctx && !list_empty(&ctx->flc_lease);
}

const struct ctl_table lease_sysctls[] = {
	{"leases-enable", &leases_enable, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
	{"lease-break-time", &lease_break_time, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};

int __init lease_sysctls_init(void)
{
	__register_sysctl_init("fs", lease_sysctls, "lease_sysctls", ARRAY_SIZE(lease_sysctls));
	return 0;
}
fs_initcall(lease_sysctls_init);

} // namespace

void filelease_init(void)
{
	filelease_cache = kmem_cache_create("file_lease_cache", sizeof(struct file_lease), 0, SLAB_PANIC, nullptr);
	srcu_init_notifier_head(&lease_notifier_chain);
}

void locks_free_lease(struct file_lock_core *flc)
{
	kmem_cache_free(filelease_cache, container_of(flc, struct file_lease, c));
}

int lease_target_type(struct file_lease *fl)
{
	if (fl->c.flc_flags & LK_UNLOCK_PENDING)
		return F_UNLCK;
	if (fl->c.flc_flags & LK_DOWNGRADE_PENDING)
		return F_RDLCK;
	return fl->c.flc_type;
}

int lease_modify(struct file_lease *fl, int arg, struct list_head *dispose)
{
	if (arg > F_UNLCK || arg < 0)
		return -EINVAL;
	fl->c.flc_type = static_cast<unsigned char>(arg);
	if (arg == F_RDLCK)
		fl->c.flc_flags &= ~LK_DOWNGRADE_PENDING;
	if (arg == F_UNLCK)
		fl->c.flc_flags &= ~(LK_DOWNGRADE_PENDING | LK_UNLOCK_PENDING);
	locks_wake_up_blocks(&fl->c);
	if (arg == F_UNLCK) {
		struct file *filp = fl->c.flc_file;
		if (filp->f_owner) {
			f_delown(filp);
			WRITE_ONCE(filp->f_owner->signum, 0);
		}
		fasync_helper(0, filp, 0, &fl->fl_fasync);
		if (fl->fl_fasync) {
			printk(KERN_ERR "locks_delete_lock: fasync == %p\n", fl->fl_fasync);
			fl->fl_fasync = nullptr;
		}
		if (dispose) {
			locks_delete_lock(&fl->c, dispose);
		} else {
			list_del_init(&fl->c.flc_list);
			locks_wake_up_blocks(&fl->c);
			locks_free_lease(&fl->c);
		}
	}
	return 0;
}

void locks_remove_lease(struct file *filp, struct file_lock_context *ctx)
{
	if (list_empty(&ctx->flc_lease))
		return;
	LIST_HEAD(dispose);
	spin_lock(&ctx->flc_lock);
	struct list_head *pos = ctx->flc_lease.next;
	while (pos != &ctx->flc_lease) {
		struct file_lease *fl = container_of(pos, struct file_lease, c.flc_list);
		pos = pos->next;
		if (fl->c.flc_file == filp)
			lease_modify(fl, F_UNLCK, &dispose);
	}
	spin_unlock(&ctx->flc_lock);
	locks_dispose_list(&dispose);
}

int __break_lease(struct inode *inode, unsigned int mode, unsigned int type)
{
	struct file_lease *new_fl = lease_alloc_record();
	if (!new_fl)
		return -ENOMEM;
	const bool want_write = (mode & O_ACCMODE) != O_RDONLY;
	new_fl->c.flc_type = want_write ? F_WRLCK : F_RDLCK;
	new_fl->c.flc_flags = type;
	new_fl->c.flc_pid = current->tgid;
	new_fl->fl_lmops = &lease_callbacks_default;
	struct file_lock_context *ctx = smp_load_acquire(&inode->i_flctx);
	if (!ctx) {
		WARN_ON_ONCE(1);
		locks_free_lease(&new_fl->c);
		return 0;
	}
	LIST_HEAD(dispose);
	int error = 0;
	spin_lock(&ctx->flc_lock);
	time_out_leases(ctx, &dispose);
	if (!any_leases_conflict(ctx, new_fl))
		goto out;
	{
		unsigned long break_time = 0;
		if (READ_ONCE(lease_break_time) > 0) {
			break_time = jiffies + static_cast<unsigned long>(READ_ONCE(lease_break_time)) * HZ;
			if (break_time == 0)
				break_time = 1; // 0 means no deadline
		}
		struct list_head *pos = ctx->flc_lease.next;
		while (pos != &ctx->flc_lease) {
			struct file_lease *fl = lease_of(container_of(pos, struct file_lock_core, flc_list));
			pos = pos->next;
			if (!leases_conflict(&fl->c, &new_fl->c))
				continue;
			if (want_write) {
				if (fl->c.flc_flags & LK_UNLOCK_PENDING)
					continue;
				fl->c.flc_flags |= LK_UNLOCK_PENDING;
				fl->fl_break_time = break_time;
			} else {
				if (fl->c.flc_flags & (LK_UNLOCK_PENDING | LK_DOWNGRADE_PENDING))
					continue;
				fl->c.flc_flags |= LK_DOWNGRADE_PENDING;
				fl->fl_downgrade_time = break_time;
			}
			if (fl->fl_lmops->lm_break(fl))
				locks_delete_lock(&fl->c, &dispose);
		}
	}
	if (list_empty(&ctx->flc_lease))
		goto out;
	if (mode & O_NONBLOCK) {
		error = -EAGAIN;
		goto out;
	}
	for (;;) {
		struct file_lease *fl = lease_of(list_first_entry(&ctx->flc_lease, struct file_lock_core, flc_list));
		// Without a deadline (a downgrade, or no grace time) re-check every tick.
		long wait = 1;
		if (fl->fl_break_time) {
			wait = static_cast<long>(fl->fl_break_time - jiffies);
			if (wait <= 0)
				wait = 1;
		}
		locks_insert_block(&fl->c, &new_fl->c, leases_conflict);
		spin_unlock(&ctx->flc_lock);
		locks_dispose_list(&dispose);
		const long left = locks_wait_unblocked_timeout(&new_fl->c, wait);
		spin_lock(&ctx->flc_lock);
		locks_delete_block_core(&new_fl->c);
		if (left < 0) {
			error = static_cast<int>(left);
			break;
		}
		if (left == 0)
			time_out_leases(ctx, &dispose);
		if (!any_leases_conflict(ctx, new_fl))
			break;
	}
out:
	spin_unlock(&ctx->flc_lock);
	locks_dispose_list(&dispose);
	locks_free_lease(&new_fl->c);
	return error;
}

int break_lease(struct inode *inode, unsigned int mode)
{
	return has_leases(inode) ? __break_lease(inode, mode, LK_LEASE) : 0;
}

int try_break_deleg(struct inode *inode, struct inode **delegated_inode)
{
	if (!has_leases(inode))
		return 0;
	const int ret = __break_lease(inode, O_WRONLY | O_NONBLOCK, LK_DELEG);
	if (ret == -EAGAIN && delegated_inode) {
		*delegated_inode = inode;
		ihold(inode);
	}
	return ret;
}

int break_deleg_wait(struct inode **delegated_inode)
{
	struct inode *inode = *delegated_inode;
	const int ret = has_leases(inode) ? __break_lease(inode, O_WRONLY, LK_DELEG) : 0;
	iput(inode);
	*delegated_inode = nullptr;
	return ret;
}

void lease_get_mtime(struct inode *inode, struct timespec64 *time)
{
	struct file_lock_context *ctx = smp_load_acquire(&inode->i_flctx);
	if (!ctx || list_empty(&ctx->flc_lease))
		return;
	bool has_write = false;
	spin_lock(&ctx->flc_lock);
	if (!list_empty(&ctx->flc_lease))
		has_write = list_first_entry(&ctx->flc_lease, struct file_lock_core, flc_list)->flc_type == F_WRLCK;
	spin_unlock(&ctx->flc_lock);
	if (has_write)
		*time = current_time(inode);
}

int generic_setlease(struct file *filp, int arg, struct file_lease **flp, void **priv)
{
	switch (arg) {
	case F_UNLCK:
		return generic_delete_lease(filp, *priv);
	case F_RDLCK:
	case F_WRLCK:
		if (!(*flp)->fl_lmops->lm_break) {
			WARN_ON_ONCE(1);
			return -ENOLCK;
		}
		return generic_add_lease(filp, arg, flp, priv);
	default:
		return -EINVAL;
	}
}

int kernel_setlease(struct file *filp, int arg, struct file_lease **flp, void **priv)
{
	if (flp && *flp && arg != F_UNLCK)
		srcu_notifier_call_chain(&lease_notifier_chain, static_cast<unsigned long>(arg), *flp);
	if (filp->f_op && filp->f_op->setlease)
		return filp->f_op->setlease(filp, arg, flp, priv);
	return generic_setlease(filp, arg, flp, priv);
}

int vfs_setlease(struct file *filp, int arg, struct file_lease **flp, void **priv)
{
	struct inode *inode = file_inode(filp);
	const vfsuid_t owner = i_uid_into_vfsuid(mnt_idmap(filp->f_path.mnt), inode);
	if (!vfsuid_eq_kuid(owner, current_cred()->fsuid) && !capable(CAP_LEASE))
		return -EACCES;
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;
	return kernel_setlease(filp, arg, flp, priv);
}

int lease_register_notifier(struct notifier_entry *nb)
{
	return srcu_notifier_chain_register(&lease_notifier_chain, nb);
}

void lease_unregister_notifier(struct notifier_entry *nb)
{
	srcu_notifier_chain_unregister(&lease_notifier_chain, nb);
}

int fcntl_setlease(unsigned int fd, struct file *filp, int arg)
{
	if (arg == F_UNLCK) {
		void *owner = filp;
		return vfs_setlease(filp, F_UNLCK, nullptr, &owner);
	}
	struct file_lease *fl = lease_alloc(filp, arg);
	if (IS_ERR(fl))
		return static_cast<int>(PTR_ERR(fl));
	struct fasync_struct *new_fa = fasync_alloc();
	if (!new_fa) {
		locks_free_lease(&fl->c);
		return -ENOMEM;
	}
	new_fa->fa_fd = static_cast<int>(fd);
	void *priv = new_fa;
	const int error = vfs_setlease(filp, arg, &fl, &priv);
	if (fl)
		locks_free_lease(&fl->c);
	if (priv)
		fasync_free(static_cast<struct fasync_struct *>(priv));
	return error;
}

int fcntl_getlease(struct file *filp)
{
	int type = F_UNLCK;
	struct file_lock_context *ctx = smp_load_acquire(&file_inode(filp)->i_flctx);
	if (!ctx || list_empty(&ctx->flc_lease))
		return type;
	LIST_HEAD(dispose);
	spin_lock(&ctx->flc_lock);
	time_out_leases(ctx, &dispose);
	struct file_lock_core *flc;
	list_for_each_entry(flc, &ctx->flc_lease, flc_list) {
		if (flc->flc_file != filp)
			continue;
		type = lease_target_type(lease_of(flc));
		break;
	}
	spin_unlock(&ctx->flc_lock);
	locks_dispose_list(&dispose);
	return type;
}
