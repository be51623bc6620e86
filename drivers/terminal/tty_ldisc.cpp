// The line-discipline registry, references to a tty's discipline and
// changes of discipline.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/panic.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/tty.h>

namespace {

raw_spinlock_t tty_ldiscs_lock;
struct tty_ldisc_ops *tty_ldiscs[NR_LDISCS];

struct tty_ldisc *tty_ldisc_get(struct tty_struct *tty, int disc)
{
	if (disc < N_TTY || disc >= NR_LDISCS)
		return ERR_PTR<struct tty_ldisc>(-EINVAL);
	unsigned long flags;
	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	struct tty_ldisc_ops *ldops = tty_ldiscs[disc];
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
	// Disciplines are built in: a number nobody registered is unknown.
	if (!ldops)
		return ERR_PTR<struct tty_ldisc>(-EINVAL);
	auto *ld = static_cast<struct tty_ldisc *>(kmalloc(sizeof(struct tty_ldisc), GFP_KERNEL | __GFP_NOFAIL));
	ld->ops = ldops;
	ld->tty = tty;
	return ld;
}

void tty_ldisc_put(struct tty_ldisc *ld)
{
	if (WARN_ON_ONCE(!ld))
		return;
	kfree(ld);
}

void tty_set_termios_ldisc(struct tty_struct *tty, int disc)
{
	down_write(&tty->termios_rwsem);
	tty->termios.c_line = disc;
	up_write(&tty->termios_rwsem);
	tty->disc_data = nullptr;
	tty->receive_room = 0;
}

int tty_ldisc_open(struct tty_struct *tty, struct tty_ldisc *ld)
{
	WARN_ON(test_and_set_bit(TTY_LDISC_OPEN, &tty->flags));
	if (ld->ops->open) {
		int ret = ld->ops->open(tty);
		if (ret)
			clear_bit(TTY_LDISC_OPEN, &tty->flags);
		return ret;
	}
	return 0;
}

void tty_ldisc_close(struct tty_struct *tty, struct tty_ldisc *ld)
{
	WARN_ON(!test_bit(TTY_LDISC_OPEN, &tty->flags));
	clear_bit(TTY_LDISC_OPEN, &tty->flags);
	if (ld->ops->close)
		ld->ops->close(tty);
}

int tty_ldisc_failto(struct tty_struct *tty, int ld)
{
	struct tty_ldisc *disc = tty_ldisc_get(tty, ld);
	if (IS_ERR(disc))
		return PTR_ERR(disc);
	tty->ldisc = disc;
	tty_set_termios_ldisc(tty, ld);
	int r = tty_ldisc_open(tty, disc);
	if (r < 0)
		tty_ldisc_put(disc);
	return r;
}

void tty_ldisc_restore(struct tty_struct *tty, struct tty_ldisc *old)
{
	if (tty_ldisc_failto(tty, old->ops->num) < 0) {
		pr_warn("Falling back ldisc for %s.\n", tty_name(tty));
		if (tty_ldisc_failto(tty, N_TTY) < 0 && tty_ldisc_failto(tty, N_NULL) < 0)
			panic("Couldn't open N_NULL ldisc for %s.", tty_name(tty));
	}
}

void tty_ldisc_kill(struct tty_struct *tty)
{
	if (!tty->ldisc)
		return;
	tty_ldisc_close(tty, tty->ldisc);
	tty_ldisc_put(tty->ldisc);
	tty->ldisc = nullptr;
}

// Takes the discipline semaphore for writing within timeout ticks.
bool ldsem_down_write_timeout(struct rw_semaphore *sem, unsigned long timeout)
{
	for (;;) {
		if (down_write_trylock(sem))
			return true;
		if (!timeout--)
			return false;
		schedule_timeout_uninterruptible(1);
	}
}

} // namespace

int tty_register_ldisc(struct tty_ldisc_ops *new_ldisc)
{
	if (new_ldisc->num < N_TTY || new_ldisc->num >= NR_LDISCS)
		return -EINVAL;
	unsigned long flags;
	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	tty_ldiscs[new_ldisc->num] = new_ldisc;
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
	return 0;
}

void tty_unregister_ldisc(struct tty_ldisc_ops *ldisc)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	if (ldisc->num >= N_TTY && ldisc->num < NR_LDISCS)
		tty_ldiscs[ldisc->num] = nullptr;
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
}

struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty)
{
	down_read(&tty->ldisc_sem);
	struct tty_ldisc *ld = READ_ONCE(tty->ldisc);
	if (!ld)
		up_read(&tty->ldisc_sem);
	return ld;
}

struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty)
{
	struct tty_ldisc *ld = nullptr;
	if (down_read_trylock(&tty->ldisc_sem)) {
		ld = tty->ldisc;
		if (!ld)
			up_read(&tty->ldisc_sem);
	}
	return ld;
}

void tty_ldisc_deref(struct tty_ldisc *ld)
{
	up_read(&ld->tty->ldisc_sem);
}

void tty_ldisc_flush(struct tty_struct *tty)
{
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	tty_buffer_flush(tty, ld);
	if (ld)
		tty_ldisc_deref(ld);
}

int tty_ldisc_lock(struct tty_struct *tty, unsigned long timeout)
{
	set_bit(TTY_LDISC_CHANGING, &tty->flags);
	wake_up_interruptible_all(&tty->read_wait);
	wake_up_interruptible_all(&tty->write_wait);
	if (!ldsem_down_write_timeout(&tty->ldisc_sem, timeout)) {
		clear_bit(TTY_LDISC_CHANGING, &tty->flags);
		return -EBUSY;
	}
	set_bit(TTY_LDISC_HALTED, &tty->flags);
	return 0;
}

void tty_ldisc_unlock(struct tty_struct *tty)
{
	clear_bit(TTY_LDISC_HALTED, &tty->flags);
	clear_bit(TTY_LDISC_CHANGING, &tty->flags);
	up_write(&tty->ldisc_sem);
}

int tty_set_ldisc(struct tty_struct *tty, int disc)
{
	struct tty_ldisc *new_ldisc = tty_ldisc_get(tty, disc);
	if (IS_ERR(new_ldisc))
		return PTR_ERR(new_ldisc);

	tty_lock(tty);
	int retval = tty_ldisc_lock(tty, 5 * HZ);
	if (retval)
		goto err;

	if (!tty->ldisc) {
		retval = -EIO;
		goto out;
	}
	if (tty->ldisc->ops->num == disc)
		goto out;
	if (test_bit(TTY_HUPPED, &tty->flags)) {
		retval = -EIO;
		goto out;
	}
	if (tty->ops->ldisc_ok) {
		retval = tty->ops->ldisc_ok(tty, disc);
		if (retval)
			goto out;
	}

	{
		struct tty_ldisc *old_ldisc = tty->ldisc;
		tty_ldisc_close(tty, old_ldisc);
		tty->ldisc = new_ldisc;
		tty_set_termios_ldisc(tty, disc);
		retval = tty_ldisc_open(tty, new_ldisc);
		if (retval < 0) {
			tty_ldisc_put(new_ldisc);
			tty_ldisc_restore(tty, old_ldisc);
		}
		if (tty->ldisc->ops->num != old_ldisc->ops->num && tty->ops->set_ldisc) {
			down_read(&tty->termios_rwsem);
			tty->ops->set_ldisc(tty);
			up_read(&tty->termios_rwsem);
		}
		// The old instance goes; on failure the new one went already.
		new_ldisc = old_ldisc;
	}
out:
	tty_ldisc_unlock(tty);
	if (tty->port)
		tty_buffer_restart_work(tty->port);
err:
	tty_ldisc_put(new_ldisc);
	tty_unlock(tty);
	return retval;
}

int tty_ldisc_reinit(struct tty_struct *tty, int disc)
{
	struct tty_ldisc *ld = tty_ldisc_get(tty, disc);
	if (IS_ERR(ld)) {
		BUG_ON(disc == N_TTY);
		return PTR_ERR(ld);
	}
	if (tty->ldisc) {
		tty_ldisc_close(tty, tty->ldisc);
		tty_ldisc_put(tty->ldisc);
	}
	tty->ldisc = ld;
	tty_set_termios_ldisc(tty, disc);
	int retval = tty_ldisc_open(tty, tty->ldisc);
	if (retval) {
		tty_ldisc_put(tty->ldisc);
		tty->ldisc = nullptr;
	}
	return retval;
}

void tty_ldisc_hangup(struct tty_struct *tty, bool reinit)
{
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_driver_flush_buffer(tty);
		if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup)
			ld->ops->write_wakeup(tty);
		if (ld->ops->hangup)
			ld->ops->hangup(tty);
		tty_ldisc_deref(ld);
	}
	wake_up_poll_key(&tty->write_wait, EPOLLOUT);
	wake_up_poll_key(&tty->read_wait, EPOLLIN);

	// Shut the discipline down; reinstate it when asked or when the
	// driver resets its modes.
	tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT);
	if (tty->ldisc) {
		if (reinit) {
			if (tty_ldisc_reinit(tty, tty->termios.c_line) < 0 && tty_ldisc_reinit(tty, N_TTY) < 0)
				WARN_ON(tty_ldisc_reinit(tty, N_NULL) < 0);
		} else {
			tty_ldisc_kill(tty);
		}
	}
	tty_ldisc_unlock(tty);
	if (reinit && (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS)) {
		down_write(&tty->termios_rwsem);
		tty->termios = tty->driver->init_termios;
		up_write(&tty->termios_rwsem);
	}
}

int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty)
{
	int retval = tty_ldisc_open(tty, tty->ldisc);
	if (retval)
		return retval;
	if (o_tty) {
		retval = tty_ldisc_open(o_tty, o_tty->ldisc);
		if (retval) {
			tty_ldisc_close(tty, tty->ldisc);
			return retval;
		}
	}
	return 0;
}

void tty_ldisc_release(struct tty_struct *tty)
{
	struct tty_struct *o_tty = tty->link;
	tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT);
	tty_ldisc_kill(tty);
	tty_ldisc_unlock(tty);
	if (o_tty) {
		tty_ldisc_lock(o_tty, MAX_SCHEDULE_TIMEOUT);
		tty_ldisc_kill(o_tty);
		tty_ldisc_unlock(o_tty);
	}
}

int tty_ldisc_init(struct tty_struct *tty)
{
	struct tty_ldisc *ld = tty_ldisc_get(tty, N_TTY);
	if (IS_ERR(ld))
		return PTR_ERR(ld);
	tty->ldisc = ld;
	return 0;
}

void tty_ldisc_deinit(struct tty_struct *tty)
{
	if (tty->ldisc)
		tty_ldisc_put(tty->ldisc);
	tty->ldisc = nullptr;
}
