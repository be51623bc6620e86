// Job control: which session a terminal controls, which process group is in
// its foreground, who may use it from the background, what a session
// leader's exit or a hang-up does, and the ioctls that manage it.
//
// Lock order: the tty lock, the task-list lock, a task's handler lock, then
// the tty's ctrl lock.
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/pid.h>
#include <kavro/printk.h>
#include <kavro/sched_signal.h>
#include <kavro/signal.h>
#include <kavro/task_struct.h>
#include <kavro/tty.h>
#include <kavro/uaccess.h>

namespace {

struct thread_group_struct *my_group() { return current->group; }

// Under the task's handler lock: its controlling tty with a new reference.
struct tty_struct *task_tty_get(struct task_struct *t)
{
	unsigned long flags;
	struct sighand_table *sh = lock_task_sighand(t, &flags);
	if (!sh)
		return nullptr;
	struct tty_struct *tty = tty_kref_get(t->group->tty);
	_raw_spin_unlock_irqrestore(&sh->lock, flags);
	return tty;
}

bool is_ignored_or_blocked(int sig)
{
	return (current->blocked_mask & sig_bit(sig)) ||
	       current->handlers->actions[sig - 1].handler == SIG_IGN_HANDLER;
}

// Makes tty the caller's controlling tty (the caller holds its handler
// lock). Returns the references to drop once the locks are gone.
struct dropped {
	struct pid *session, *pgrp, *old_pgrp;
	struct tty_struct *old_tty;
	void release()
	{
		put_pid(session);
		put_pid(pgrp);
		put_pid(old_pgrp);
		if (old_tty)
			tty_kref_put(old_tty);
	}
};

dropped __proc_set_tty(struct tty_struct *tty)
{
	dropped d = {};
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl.lock, flags);
	d.session = tty->ctrl.session;
	d.pgrp = tty->ctrl.pgrp;
	tty->ctrl.pgrp = get_pid(task_pid_type(current, PID_PGROUP));
	tty->ctrl.session = get_pid(task_pid_type(current, PID_SESSION));
	spin_unlock_irqrestore(&tty->ctrl.lock, flags);
	struct thread_group_struct *sig = my_group();
	d.old_tty = sig->tty;
	d.old_pgrp = sig->tty_old_pgrp;
	sig->tty_old_pgrp = nullptr;
	sig->tty = tty_kref_get(tty);
	return d;
}

dropped proc_set_tty(struct tty_struct *tty)
{
	const unsigned long flags = _raw_spin_lock_irqsave(&current->handlers->lock);
	dropped d = __proc_set_tty(tty);
	_raw_spin_unlock_irqrestore(&current->handlers->lock, flags);
	return d;
}

// Clears the controlling tty of every task of the session (task-list lock
// held for reading).
void __session_clear_tty(struct pid *session)
{
	struct task_struct *p;
	for_each_pid_task(session, PID_SESSION, p)
		proc_clear_tty(p);
}

// TIOCSCTTY
int tiocsctty(struct tty_struct *tty, struct file *file, int arg)
{
	int ret = 0;
	tty_lock(tty);
	_raw_read_lock(&tasklist_lock);
	dropped d = {};
	struct thread_group_struct *sig = my_group();
	if (sig->is_session_leader && task_pid_type(current, PID_SESSION) == tty->ctrl.session)
		goto unlock;
	// A process that is not a session leader, or that already has a
	// controlling tty, may not take one.
	if (!sig->is_session_leader || sig->tty) {
		ret = -EPERM;
		goto unlock;
	}
	if (tty->ctrl.session) {
		// The tty belongs to another session: only an administrator
		// asking to steal it takes it.
		if (arg == 1 && capable(CAP_SYS_ADMIN)) {
			__session_clear_tty(tty->ctrl.session);
		} else {
			ret = -EPERM;
			goto unlock;
		}
	}
	if (!(file->f_mode & FM_READ) && !capable(CAP_SYS_ADMIN)) {
		ret = -EPERM;
		goto unlock;
	}
	d = proc_set_tty(tty);
unlock:
	_raw_read_unlock(&tasklist_lock);
	tty_unlock(tty);
	d.release();
	return ret;
}

bool is_my_ctty(struct tty_struct *tty) { return current->group->tty == tty; }

// TIOCGPGRP
int tiocgpgrp(struct tty_struct *tty, struct tty_struct *real_tty, int __user *p)
{
	if (tty == real_tty && !is_my_ctty(real_tty))
		return -ENOTTY;
	struct pid *pid = tty_get_pgrp(real_tty);
	const int nr = pid ? pid_vnr(pid) : 0;
	put_pid(pid);
	return put_user(nr, p) ? -EFAULT : 0;
}

// TIOCSPGRP
int tiocspgrp(struct tty_struct *tty, struct tty_struct *real_tty, const int __user *p)
{
	int retval = tty_check_change(real_tty);
	if (retval == -EIO)
		return -ENOTTY;
	if (retval)
		return retval;
	int pgrp_nr;
	if (get_user(pgrp_nr, p))
		return -EFAULT;
	if (pgrp_nr < 0)
		return -EINVAL;
	unsigned long flags;
	spin_lock_irqsave(&real_tty->ctrl.lock, flags);
	if (!is_my_ctty(real_tty) || real_tty->ctrl.session != task_pid_type(current, PID_SESSION)) {
		spin_unlock_irqrestore(&real_tty->ctrl.lock, flags);
		return -ENOTTY;
	}
	rcu_read_lock();
	struct pid *pgrp = find_vpid(pgrp_nr);
	retval = -ESRCH;
	if (pgrp) {
		// The group's session: its leader's, or the task with that number.
		struct task_struct *t = pid_task(pgrp, PID_PGROUP);
		if (!t)
			t = pid_task(pgrp, PID_THREAD);
		retval = -EPERM;
		if (t && task_pid_type(t, PID_SESSION) == task_pid_type(current, PID_SESSION)) {
			struct pid *old = real_tty->ctrl.pgrp;
			real_tty->ctrl.pgrp = get_pid(pgrp);
			retval = 0;
			rcu_read_unlock();
			spin_unlock_irqrestore(&real_tty->ctrl.lock, flags);
			put_pid(old);
			return 0;
		}
	}
	rcu_read_unlock();
	spin_unlock_irqrestore(&real_tty->ctrl.lock, flags);
	return retval;
}

// TIOCGSID
int tiocgsid(struct tty_struct *tty, struct tty_struct *real_tty, int __user *p)
{
	if (tty == real_tty && !is_my_ctty(real_tty))
		return -ENOTTY;
	unsigned long flags;
	spin_lock_irqsave(&real_tty->ctrl.lock, flags);
	struct pid *sid = get_pid(real_tty->ctrl.session);
	spin_unlock_irqrestore(&real_tty->ctrl.lock, flags);
	if (!sid)
		return -ENOTTY;
	const int nr = pid_vnr(sid);
	put_pid(sid);
	return put_user(nr, p) ? -EFAULT : 0;
}

} // namespace

int __tty_check_change(struct tty_struct *tty, int sig)
{
	if (current->group->tty != tty)
		return 0;
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl.lock, flags);
	struct pid *tty_pgrp = tty->ctrl.pgrp;
	spin_unlock_irqrestore(&tty->ctrl.lock, flags);
	struct pid *pgrp = task_pid_type(current, PID_PGROUP);
	if (tty_pgrp && pgrp != tty_pgrp) {
		if (is_ignored_or_blocked(sig))
			return sig == SIGTTIN ? -EIO : 0;
		if (is_current_pgrp_orphaned())
			return -EIO;
		kill_pgrp(pgrp, sig, 1);
		set_tsk_thread_flag(current, TIF_SIGPENDING);
		return -ERESTARTSYS;
	}
	if (!tty_pgrp)
		pr_warn("%s %s: sig=%d, tty->pgrp == NULL!\n", tty->driver->name, tty->name, sig);
	return 0;
}

int tty_check_change(struct tty_struct *tty) { return __tty_check_change(tty, SIGTTOU); }

struct tty_struct *get_current_tty() { return task_tty_get(current); }

void proc_clear_tty(struct task_struct *p)
{
	unsigned long flags;
	struct sighand_table *sh = lock_task_sighand(p, &flags);
	if (!sh)
		return;
	struct tty_struct *tty = p->group->tty;
	p->group->tty = nullptr;
	_raw_spin_unlock_irqrestore(&sh->lock, flags);
	if (tty)
		tty_kref_put(tty);
}

void session_clear_tty(struct pid *session)
{
	_raw_read_lock(&tasklist_lock);
	__session_clear_tty(session);
	_raw_read_unlock(&tasklist_lock);
}

void tty_open_proc_set_tty(struct file *filp, struct tty_struct *tty)
{
	dropped d = {};
	_raw_read_lock(&tasklist_lock);
	const unsigned long flags = _raw_spin_lock_irqsave(&current->handlers->lock);
	struct thread_group_struct *sig = my_group();
	if (sig->is_session_leader && !sig->tty && !tty->ctrl.session && (filp->f_mode & FM_READ))
		d = __proc_set_tty(tty);
	_raw_spin_unlock_irqrestore(&current->handlers->lock, flags);
	_raw_read_unlock(&tasklist_lock);
	d.release();
}

int tty_signal_session_leader(struct tty_struct *tty, int exit_session)
{
	int refs = 0;
	struct pid *tty_pgrp = nullptr;
	_raw_read_lock(&tasklist_lock);
	if (tty->ctrl.session) {
		struct task_struct *p;
		for_each_pid_task(tty->ctrl.session, PID_SESSION, p) {
			unsigned long flags;
			struct sighand_table *sh = lock_task_sighand(p, &flags);
			if (!sh)
				continue;
			struct thread_group_struct *sig = p->group;
			if (sig->tty == tty) {
				sig->tty = nullptr;
				refs++;
			}
			if (!sig->is_session_leader) {
				_raw_spin_unlock_irqrestore(&sh->lock, flags);
				continue;
			}
			struct pid *old = sig->tty_old_pgrp;
			sig->tty_old_pgrp = nullptr;
			unsigned long cflags;
			spin_lock_irqsave(&tty->ctrl.lock, cflags);
			struct pid *prev = tty_pgrp;
			tty_pgrp = get_pid(tty->ctrl.pgrp);
			if (tty->ctrl.pgrp)
				sig->tty_old_pgrp = get_pid(tty->ctrl.pgrp);
			spin_unlock_irqrestore(&tty->ctrl.lock, cflags);
			_raw_spin_unlock_irqrestore(&sh->lock, flags);
			// The sends take the handler lock themselves.
			group_send_sig_info(SIGHUP, SEND_PRIV, p, PID_TGROUP);
			group_send_sig_info(SIGCONT, SEND_PRIV, p, PID_TGROUP);
			put_pid(old);
			put_pid(prev);
		}
	}
	_raw_read_unlock(&tasklist_lock);
	if (tty_pgrp) {
		if (exit_session)
			kill_pgrp(tty_pgrp, SIGHUP, exit_session);
		put_pid(tty_pgrp);
	}
	return refs;
}

void disassociate_ctty(int on_exit)
{
	if (!current->group->is_session_leader)
		return;
	struct tty_struct *tty = get_current_tty();
	if (tty) {
		if (on_exit && !tty_is_pty(tty)) {
			tty_vhangup_session(tty);
		} else {
			struct pid *tty_pgrp = tty_get_pgrp(tty);
			if (tty_pgrp) {
				kill_pgrp(tty_pgrp, SIGHUP, on_exit);
				if (!on_exit)
					kill_pgrp(tty_pgrp, SIGCONT, on_exit);
				put_pid(tty_pgrp);
			}
		}
		tty_kref_put(tty);
	} else if (on_exit) {
		const unsigned long flags = _raw_spin_lock_irqsave(&current->handlers->lock);
		struct pid *old_pgrp = current->group->tty_old_pgrp;
		current->group->tty_old_pgrp = nullptr;
		_raw_spin_unlock_irqrestore(&current->handlers->lock, flags);
		if (old_pgrp) {
			kill_pgrp(old_pgrp, SIGHUP, on_exit);
			kill_pgrp(old_pgrp, SIGCONT, on_exit);
			put_pid(old_pgrp);
		}
		return;
	}
	tty = get_current_tty();
	if (tty) {
		tty_lock(tty);
		unsigned long flags;
		spin_lock_irqsave(&tty->ctrl.lock, flags);
		struct pid *session = tty->ctrl.session, *pgrp = tty->ctrl.pgrp;
		tty->ctrl.session = nullptr;
		tty->ctrl.pgrp = nullptr;
		spin_unlock_irqrestore(&tty->ctrl.lock, flags);
		tty_unlock(tty);
		put_pid(session);
		put_pid(pgrp);
		tty_kref_put(tty);
	}
	{
		const unsigned long flags = _raw_spin_lock_irqsave(&current->handlers->lock);
		struct pid *old_pgrp = current->group->tty_old_pgrp;
		current->group->tty_old_pgrp = nullptr;
		_raw_spin_unlock_irqrestore(&current->handlers->lock, flags);
		put_pid(old_pgrp);
	}
	session_clear_tty(task_pid_type(current, PID_SESSION));
}

void no_tty()
{
	disassociate_ctty(0);
	proc_clear_tty(current);
}

void tty_vhangup_self()
{
	struct tty_struct *tty = get_current_tty();
	if (tty) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}
}

int tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file, unsigned int cmd,
		      unsigned long arg)
{
	void __user *p = reinterpret_cast<void __user *>(arg);
	switch (cmd) {
	case TIOCNOTTY:
		if (!is_my_ctty(tty))
			return -ENOTTY;
		no_tty();
		return 0;
	case TIOCSCTTY:
		return tiocsctty(real_tty, file, static_cast<int>(arg));
	case TIOCGPGRP:
		return tiocgpgrp(tty, real_tty, static_cast<int __user *>(p));
	case TIOCSPGRP:
		return tiocspgrp(tty, real_tty, static_cast<const int __user *>(p));
	case TIOCGSID:
		return tiocgsid(tty, real_tty, static_cast<int __user *>(p));
	default:
		return -ENOIOCTLCMD;
	}
}
