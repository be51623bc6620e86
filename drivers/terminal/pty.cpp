// Pseudo-terminals: pairs of ttys joined back to back, created by opening
// /dev/ptmx, with their slaves in devpts; and the null line discipline.
#include <kavro/bug.h>
#include <kavro/cdev.h>
#include <kavro/devpts_fs.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/pid.h>
#include <kavro/printk.h>
#include <kavro/sched_signal.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/tty.h>
#include <kavro/uaccess.h>

namespace {

constexpr unsigned int NR_UNIX98_PTY_MAX = 1 << 20;
constexpr int PTY_BUFFER_LIMIT = 8192;

struct tty_driver *ptm_driver;
struct tty_driver *pts_driver;
DEFINE_MUTEX(devpts_mutex);

void pty_close(struct tty_struct *tty, struct file *filp)
{
	if (tty->driver->subtype == PTY_TYPE_MASTER)
		WARN_ON(tty->count > 1);
	else {
		if (tty_io_error(tty))
			return;
		if (tty->count > 2)
			return;
	}
	set_bit(TTY_IO_ERROR, &tty->flags);
	wake_up_interruptible(&tty->read_wait);
	wake_up_interruptible(&tty->write_wait);
	spin_lock_irq(&tty->ctrl.lock);
	tty->ctrl.packet = false;
	spin_unlock_irq(&tty->ctrl.lock);
	if (!tty->link)
		return;
	set_bit(TTY_OTHER_CLOSED, &tty->link->flags);
	wake_up_interruptible(&tty->link->read_wait);
	wake_up_interruptible(&tty->link->write_wait);
	if (tty->driver->subtype == PTY_TYPE_MASTER) {
		set_bit(TTY_OTHER_CLOSED, &tty->flags);
		if (tty->driver == ptm_driver) {
			mutex_lock(&devpts_mutex);
			if (tty->link->driver_data) {
				devpts_pty_kill(static_cast<struct dentry *>(tty->link->driver_data));
				tty->link->driver_data = nullptr;
			}
			mutex_unlock(&devpts_mutex);
		}
		tty_vhangup(tty->link);
	}
}

void pty_unthrottle(struct tty_struct *tty)
{
	tty_wakeup(tty->link);
	set_bit(TTY_THROTTLED, &tty->flags);
}

ssize_t pty_write(struct tty_struct *tty, const u8 *buf, size_t c)
{
	struct tty_struct *to = tty->link;
	if (tty->flow.stopped || !c)
		return 0;
	return tty_insert_flip_string_and_push_buffer(to->port, buf, c);
}

unsigned int pty_write_room(struct tty_struct *tty)
{
	if (tty->flow.stopped)
		return 0;
	return tty_buffer_space_avail(tty->link->port);
}

void pty_set_lock(struct tty_struct *tty, int lock)
{
	if (lock)
		set_bit(TTY_PTY_LOCK, &tty->flags);
	else
		clear_bit(TTY_PTY_LOCK, &tty->flags);
}

int pty_set_pktmode(struct tty_struct *tty, int __user *arg)
{
	int pktmode;
	if (get_user(pktmode, arg))
		return -EFAULT;
	spin_lock_irq(&tty->ctrl.lock);
	if (pktmode) {
		if (!tty->ctrl.packet) {
			tty->link->ctrl.pktstatus = 0;
			smp_mb();
			tty->ctrl.packet = true;
		}
	} else {
		tty->ctrl.packet = false;
	}
	spin_unlock_irq(&tty->ctrl.lock);
	return 0;
}

int pty_signal(struct tty_struct *tty, int sig)
{
	if (sig != SIGINT && sig != SIGQUIT && sig != SIGTSTP)
		return -EINVAL;
	if (tty->link) {
		struct pid *pgrp = tty_get_pgrp(tty->link);
		if (pgrp)
			kill_pgrp(pgrp, sig, 1);
		put_pid(pgrp);
	}
	return 0;
}

void pty_flush_buffer(struct tty_struct *tty)
{
	struct tty_struct *to = tty->link;
	if (!to)
		return;
	tty_buffer_flush(to, nullptr);
	if (to->ctrl.packet) {
		spin_lock_irq(&tty->ctrl.lock);
		tty->ctrl.pktstatus |= TIOCPKT_FLUSHWRITE;
		spin_unlock_irq(&tty->ctrl.lock);
		wake_up_interruptible(&to->read_wait);
	}
}

int pty_open(struct tty_struct *tty, struct file *filp)
{
	if (!tty || !tty->link)
		return -ENODEV;
	if (test_bit(TTY_OTHER_CLOSED, &tty->flags))
		goto out;
	if (test_bit(TTY_PTY_LOCK, &tty->link->flags))
		goto out;
	if (tty->driver->subtype == PTY_TYPE_SLAVE && tty->link->count != 1)
		goto out;
	clear_bit(TTY_IO_ERROR, &tty->flags);
	clear_bit(TTY_OTHER_CLOSED, &tty->link->flags);
	set_bit(TTY_THROTTLED, &tty->flags);
	return 0;
out:
	set_bit(TTY_IO_ERROR, &tty->flags);
	return -EIO;
}

void pty_set_termios(struct tty_struct *tty, const struct kernel_termios *old_termios)
{
	if (tty->link && tty->link->ctrl.packet && old_termios) {
		bool extproc = (old_termios->c_lflag & EXTPROC) | L_EXTPROC(tty);
		bool old_flow = (old_termios->c_iflag & IXON) && old_termios->c_cc[VSTOP] == 0x13 &&
				old_termios->c_cc[VSTART] == 0x11;
		bool new_flow = I_IXON(tty) && STOP_CHAR(tty) == 0x13 && START_CHAR(tty) == 0x11;
		if (old_flow != new_flow || extproc) {
			spin_lock_irq(&tty->ctrl.lock);
			if (old_flow != new_flow) {
				tty->ctrl.pktstatus &= ~(TIOCPKT_DOSTOP | TIOCPKT_NOSTOP);
				tty->ctrl.pktstatus |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
			}
			if (extproc)
				tty->ctrl.pktstatus |= TIOCPKT_IOCTL;
			spin_unlock_irq(&tty->ctrl.lock);
			wake_up_interruptible(&tty->link->read_wait);
		}
	}
	tty->termios.c_cflag &= ~(CSIZE | PARENB);
	tty->termios.c_cflag |= (CS8 | CREAD);
}

int pty_resize(struct tty_struct *tty, struct winsize *ws)
{
	struct tty_struct *pty = tty->link;
	mutex_lock(&tty->winsize_mutex);
	if (memcmp(ws, &tty->winsize, sizeof(*ws))) {
		struct pid *pgrp = tty_get_pgrp(tty);
		struct pid *rpgrp = tty_get_pgrp(pty);
		if (pgrp)
			kill_pgrp(pgrp, SIGWINCH, 1);
		if (rpgrp != pgrp && rpgrp)
			kill_pgrp(rpgrp, SIGWINCH, 1);
		put_pid(pgrp);
		put_pid(rpgrp);
		tty->winsize = *ws;
		pty->winsize = *ws;
	}
	mutex_unlock(&tty->winsize_mutex);
	return 0;
}

void pty_start_stop(struct tty_struct *tty, unsigned char set, unsigned char clear)
{
	if (tty->link && tty->link->ctrl.packet) {
		unsigned long flags;
		spin_lock_irqsave(&tty->ctrl.lock, flags);
		tty->ctrl.pktstatus &= ~clear;
		tty->ctrl.pktstatus |= set;
		spin_unlock_irqrestore(&tty->ctrl.lock, flags);
		wake_up_poll_key(&tty->link->read_wait, EPOLLIN | EPOLLRDNORM);
	}
}
void pty_stop(struct tty_struct *tty) { pty_start_stop(tty, TIOCPKT_STOP, TIOCPKT_START); }
void pty_start(struct tty_struct *tty) { pty_start_stop(tty, TIOCPKT_START, TIOCPKT_STOP); }

void pty_cleanup(struct tty_struct *tty) { tty_port_put(tty->port); }

int pty_unix98_install(struct tty_driver *driver, struct tty_struct *tty)
{
	if (driver->subtype != PTY_TYPE_MASTER)
		return -EIO;
	int idx = tty->index;
	auto *ports0 = static_cast<struct tty_port *>(kmalloc(sizeof(struct tty_port), GFP_KERNEL));
	auto *ports1 = static_cast<struct tty_port *>(kmalloc(sizeof(struct tty_port), GFP_KERNEL));
	struct tty_struct *o_tty = nullptr;
	if (ports0 && ports1)
		o_tty = alloc_tty_struct(driver->other, idx);
	if (!o_tty) {
		kfree(ports0);
		kfree(ports1);
		return -ENOMEM;
	}
	memset(&tty->termios_locked, 0, sizeof(tty->termios_locked));
	memset(&o_tty->termios_locked, 0, sizeof(o_tty->termios_locked));
	tty->termios = driver->init_termios;
	o_tty->termios = driver->other->init_termios;
	tty_driver_kref_get(driver->other);
	tty->link = o_tty;
	o_tty->link = tty;
	tty_port_init(ports0);
	tty_port_init(ports1);
	tty_buffer_set_limit(ports0, PTY_BUFFER_LIMIT);
	tty_buffer_set_limit(ports1, PTY_BUFFER_LIMIT);
	o_tty->port = ports0;
	tty->port = ports1;
	o_tty->port->itty = o_tty;
	tty_driver_kref_get(driver);
	tty->count++;
	o_tty->count++;
	return 0;
}

void pty_unix98_remove(struct tty_driver *driver, struct tty_struct *tty)
{
	struct pts_fs_info *fsi = static_cast<struct pts_fs_info *>(
		driver->subtype == PTY_TYPE_MASTER ? tty->driver_data : (tty->link ? tty->link->driver_data : nullptr));
	if (fsi) {
		devpts_kill_index(fsi, tty->index);
		devpts_release(fsi);
	}
}

struct tty_struct *ptm_unix98_lookup(struct tty_driver *driver, struct file *file, int idx)
{
	// Masters come only from /dev/ptmx.
	return ERR_PTR<struct tty_struct>(-EIO);
}

struct tty_struct *pts_unix98_lookup(struct tty_driver *driver, struct file *file, int idx)
{
	mutex_lock(&devpts_mutex);
	auto *tty = static_cast<struct tty_struct *>(devpts_get_priv(file->f_path.dentry));
	mutex_unlock(&devpts_mutex);
	if (!tty)
		return ERR_PTR<struct tty_struct>(-EIO);
	return tty;
}

int pty_unix98_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	int __user *p = reinterpret_cast<int __user *>(arg);
	switch (cmd) {
	case TIOCSPTLCK: {
		int val;
		if (get_user(val, p))
			return -EFAULT;
		pty_set_lock(tty, val);
		return 0;
	}
	case TIOCGPTLCK: {
		int locked = test_bit(TTY_PTY_LOCK, &tty->flags);
		return put_user(locked, p);
	}
	case TIOCPKT:
		return pty_set_pktmode(tty, p);
	case TIOCGPKT: {
		int pktmode = tty->ctrl.packet;
		return put_user(pktmode, p);
	}
	case TIOCGPTN: {
		unsigned int index = tty->index;
		return put_user(index, reinterpret_cast<unsigned int __user *>(arg));
	}
	case TIOCSIG:
		return pty_signal(tty, arg);
	}
	return -ENOIOCTLCMD;
}

const struct tty_operations ptm_unix98_ops = {
	.lookup = ptm_unix98_lookup,
	.install = pty_unix98_install,
	.remove = pty_unix98_remove,
	.open = pty_open,
	.close = pty_close,
	.cleanup = pty_cleanup,
	.write = pty_write,
	.write_room = pty_write_room,
	.ioctl = pty_unix98_ioctl,
	.unthrottle = pty_unthrottle,
	.flush_buffer = pty_flush_buffer,
	.resize = pty_resize,
};

const struct tty_operations pty_unix98_ops = {
	.lookup = pts_unix98_lookup,
	.install = pty_unix98_install,
	.remove = pty_unix98_remove,
	.open = pty_open,
	.close = pty_close,
	.cleanup = pty_cleanup,
	.write = pty_write,
	.write_room = pty_write_room,
	.set_termios = pty_set_termios,
	.unthrottle = pty_unthrottle,
	.stop = pty_stop,
	.start = pty_start,
	.flush_buffer = pty_flush_buffer,
};

struct file_operations ptmx_fops;

// ---- The null discipline ---------------------------------------------------

ssize_t n_null_read(struct tty_struct *, struct file *, u8 *, size_t, void **, unsigned long) { return -EOPNOTSUPP; }
ssize_t n_null_write(struct tty_struct *, struct file *, const u8 *, size_t) { return -EOPNOTSUPP; }

struct tty_ldisc_ops null_ldisc = {
	.name = "n_null",
	.num = N_NULL,
	.read = n_null_read,
	.write = n_null_write,
};

int n_null_init()
{
	BUG_ON(tty_register_ldisc(&null_ldisc));
	return 0;
}
device_initcall(n_null_init);

} // namespace

int ptmx_open(struct inode *inode, struct file *filp)
{
	int retval = tty_alloc_file(filp);
	if (retval)
		return retval;
	struct pts_fs_info *fsi = devpts_acquire(filp);
	if (IS_ERR(fsi)) {
		retval = PTR_ERR(fsi);
		goto out_free_file;
	}
	mutex_lock(&devpts_mutex);
	{
		int index = devpts_new_index(fsi);
		mutex_unlock(&devpts_mutex);
		retval = index;
		if (index < 0)
			goto out_put_fsi;

		mutex_lock(&tty_mutex);
		struct tty_struct *tty = tty_init_dev(ptm_driver, index);
		mutex_unlock(&tty_mutex);
		if (IS_ERR(tty)) {
			retval = PTR_ERR(tty);
			devpts_kill_index(fsi, index);
			goto out_put_fsi;
		}
		set_bit(TTY_PTY_LOCK, &tty->flags);
		tty->driver_data = fsi;
		tty_add_file(tty, filp);

		struct dentry *dentry = devpts_pty_new(fsi, index, tty->link);
		if (IS_ERR(dentry)) {
			retval = PTR_ERR(dentry);
			goto err_release;
		}
		tty->link->driver_data = dentry;

		retval = ptm_driver->ops->open(tty, filp);
		if (retval)
			goto err_release;
		tty_unlock(tty);
		return 0;
	err_release:
		tty_unlock(tty);
		tty_release(inode, filp);
		return retval;
	}
out_put_fsi:
	devpts_release(fsi);
out_free_file:
	tty_free_file(filp);
	return retval;
}

const struct file_operations *ptmx_file_operations() { return &ptmx_fops; }

namespace {

int pty_init()
{
	ptm_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX, TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW |
							      TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_DEVPTS_MEM |
							      TTY_DRIVER_DYNAMIC_ALLOC);
	if (IS_ERR(ptm_driver))
		panic("Couldn't allocate Unix98 ptm driver");
	pts_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX, TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW |
							      TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_DEVPTS_MEM |
							      TTY_DRIVER_DYNAMIC_ALLOC);
	if (IS_ERR(pts_driver))
		panic("Couldn't allocate Unix98 pts driver");

	ptm_driver->driver_name = "pty_master";
	ptm_driver->name = "ptm";
	ptm_driver->major = 128;
	ptm_driver->minor_start = 0;
	ptm_driver->type = TTY_DRIVER_TYPE_PTY;
	ptm_driver->subtype = PTY_TYPE_MASTER;
	ptm_driver->init_termios = tty_std_termios;
	ptm_driver->init_termios.c_iflag = 0;
	ptm_driver->init_termios.c_oflag = 0;
	ptm_driver->init_termios.c_cflag = B38400 | CS8 | CREAD;
	ptm_driver->init_termios.c_lflag = 0;
	ptm_driver->init_termios.c_ispeed = 38400;
	ptm_driver->init_termios.c_ospeed = 38400;
	ptm_driver->other = pts_driver;
	tty_set_operations(ptm_driver, &ptm_unix98_ops);

	pts_driver->driver_name = "pty_slave";
	pts_driver->name = "pts";
	pts_driver->major = 136;
	pts_driver->minor_start = 0;
	pts_driver->type = TTY_DRIVER_TYPE_PTY;
	pts_driver->subtype = PTY_TYPE_SLAVE;
	pts_driver->init_termios = tty_std_termios;
	pts_driver->init_termios.c_cflag = B38400 | CS8 | CREAD;
	pts_driver->init_termios.c_ispeed = 38400;
	pts_driver->init_termios.c_ospeed = 38400;
	pts_driver->other = ptm_driver;
	tty_set_operations(pts_driver, &pty_unix98_ops);

	if (tty_register_driver(ptm_driver))
		panic("Couldn't register Unix98 ptm driver");
	if (tty_register_driver(pts_driver))
		panic("Couldn't register Unix98 pts driver");

	// /dev/ptmx: the tty file operations with ptmx_open to open.
	ptmx_fops = {
		.read = tty_read,
		.write = tty_write,
		.poll = tty_poll,
		.unlocked_ioctl = tty_ioctl,
		.open = ptmx_open,
		.release = tty_release,
		.fasync = tty_fasync,
	};
	struct cdev *ptmx_cdev = cdev_alloc();
	if (!ptmx_cdev)
		panic("Couldn't register /dev/ptmx driver");
	cdev_init(ptmx_cdev, &ptmx_fops);
	if (cdev_add(ptmx_cdev, MKDEV(5, 2), 1) || register_chrdev_region(MKDEV(5, 2), 1, "/dev/ptmx") < 0)
		panic("Couldn't register /dev/ptmx driver");
	return 0;
}
device_initcall(pty_init);

} // namespace
