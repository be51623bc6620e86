// The tty core: open lines, reading and writing through the line
// discipline, flow control and wake-ups.
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/console.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/math.h>
#include <kavro/fs.h>
#include <kavro/pid.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/sched_signal.h>
#include <kavro/task_struct.h>
#include <kavro/tty.h>
#include <kavro/uaccess.h>

namespace {

void do_tty_hangup(struct work_item *work);
int check_tty_count(struct tty_struct *tty, const char *routine);

constexpr size_t TTY_WRITE_CHUNK = 2048;
constexpr size_t TTY_WRITE_CHUNK_NOSPLIT = 65536;
constexpr size_t TTY_READ_CHUNK = 64;

ssize_t hung_up_tty_read(struct file *, char __user *, size_t, s64 *) { return 0; }
ssize_t hung_up_tty_write(struct file *, const char __user *, size_t, s64 *) { return -EIO; }
unsigned int hung_up_tty_poll(struct file *, struct poll_table_struct *)
{
	return EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLRDNORM | EPOLLWRNORM;
}
long hung_up_tty_ioctl(struct file *, unsigned int cmd, unsigned long)
{
	return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}
int hung_up_tty_fasync(int, struct file *, int) { return -ENOTTY; }

const struct file_operations hung_up_tty_fops = {
	.read = hung_up_tty_read,
	.write = hung_up_tty_write,
	.poll = hung_up_tty_poll,
	.unlocked_ioctl = hung_up_tty_ioctl,
	.release = tty_release,
	.fasync = hung_up_tty_fasync,
};

void release_one_tty(struct work_item *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
	if (tty->ops->cleanup)
		tty->ops->cleanup(tty);
	tty_driver_kref_put(tty->driver);
	put_pid(tty->ctrl.pgrp);
	put_pid(tty->ctrl.session);
	free_tty_struct(tty);
}

void queue_release_one_tty(struct kref *kref)
{
	struct tty_struct *tty = container_of(kref, struct tty_struct, kref);
	INIT_WORK(&tty->hangup_work, release_one_tty);
	schedule_work(&tty->hangup_work);
}

// Writes count bytes (already in kernel memory) in chunks through the
// discipline's write; the bounce buffer grows to the chunk size.
ssize_t iterate_tty_write(struct tty_ldisc *ld, struct tty_struct *tty, struct file *file,
			  const u8 *kbuf, const u8 __user *ubuf, size_t count)
{
	ssize_t ret, written = 0;
	size_t chunk = test_bit(TTY_NO_WRITE_SPLIT, &tty->flags) ? TTY_WRITE_CHUNK_NOSPLIT : TTY_WRITE_CHUNK;

	if (file->f_flags & O_NONBLOCK) {
		if (!mutex_trylock(&tty->atomic_write_lock))
			return -EAGAIN;
	} else if (mutex_lock_interruptible(&tty->atomic_write_lock)) {
		return -ERESTARTSYS;
	}

	if (count < chunk) {
		chunk = count;
		if (chunk < 1024)
			chunk = 1024;
	}
	if (tty->write_cnt < static_cast<int>(chunk)) {
		u8 *buf_chunk = static_cast<u8 *>(kmalloc(chunk, GFP_KERNEL));
		if (!buf_chunk) {
			ret = -ENOMEM;
			goto out;
		}
		kfree(tty->write_buf);
		tty->write_cnt = chunk;
		tty->write_buf = buf_chunk;
	}

	for (;;) {
		size_t size = min(chunk, count);
		ret = -EFAULT;
		if (kbuf)
			memcpy(tty->write_buf, kbuf + written, size);
		else if (copy_from_user(tty->write_buf, ubuf + written, size))
			break;
		ret = ld->ops->write(tty, file, tty->write_buf, size);
		if (ret <= 0)
			break;
		written += ret;
		if (static_cast<size_t>(ret) > size)
			break;
		if (static_cast<size_t>(ret) != size)
			break;
		count -= ret;
		if (!count)
			break;
		ret = -ERESTARTSYS;
		if (signal_pending(current))
			break;
		cond_resched();
	}
	if (written)
		ret = written;
out:
	mutex_unlock(&tty->atomic_write_lock);
	return ret;
}

ssize_t file_tty_write(struct file *file, const u8 *kbuf, const u8 __user *ubuf, size_t count)
{
	struct tty_struct *tty = file_tty(file);
	if (!tty || !tty->ops->write || tty_io_error(tty))
		return -EIO;
	if (!tty->ops->write_room)
		pr_err("%s %s: missing write_room method\n", tty_driver_name(tty), tty_name(tty));
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return hung_up_tty_write(file, nullptr, count, nullptr);
	ssize_t ret = -EIO;
	if (ld->ops->write)
		ret = iterate_tty_write(ld, tty, file, kbuf, ubuf, count);
	tty_ldisc_deref(ld);
	return ret;
}

} // namespace

struct tty_struct *file_tty(struct file *file)
{
	auto *priv = static_cast<struct tty_file_private *>(file->private_data);
	return priv ? priv->tty : nullptr;
}

const char *tty_name(const struct tty_struct *tty)
{
	return tty ? tty->name : "NULL tty";
}

const char *tty_driver_name(const struct tty_struct *tty)
{
	if (!tty || !tty->driver)
		return "";
	return tty->driver->name;
}

bool tty_hung_up_p(struct file *filp)
{
	return filp && filp->f_op == &hung_up_tty_fops;
}

struct tty_struct *tty_kref_get(struct tty_struct *tty)
{
	if (tty)
		kref_get(&tty->kref);
	return tty;
}

void tty_kref_put(struct tty_struct *tty)
{
	if (tty)
		kref_put(&tty->kref, queue_release_one_tty);
}

void tty_lock(struct tty_struct *tty)
{
	tty_kref_get(tty);
	mutex_lock(&tty->legacy_mutex);
}

int tty_lock_interruptible(struct tty_struct *tty)
{
	tty_kref_get(tty);
	int ret = mutex_lock_interruptible(&tty->legacy_mutex);
	if (ret)
		tty_kref_put(tty);
	return ret;
}

void tty_unlock(struct tty_struct *tty)
{
	mutex_unlock(&tty->legacy_mutex);
	tty_kref_put(tty);
}

void tty_wakeup(struct tty_struct *tty)
{
	if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags)) {
		struct tty_ldisc *ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->write_wakeup)
				ld->ops->write_wakeup(tty);
			tty_ldisc_deref(ld);
		}
	}
	wake_up_poll_key(&tty->write_wait, EPOLLOUT);
}

void __stop_tty(struct tty_struct *tty)
{
	if (tty->flow.stopped)
		return;
	tty->flow.stopped = true;
	if (tty->ops->stop)
		tty->ops->stop(tty);
}

void stop_tty(struct tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->flow.lock, flags);
	__stop_tty(tty);
	spin_unlock_irqrestore(&tty->flow.lock, flags);
}

void __start_tty(struct tty_struct *tty)
{
	if (!tty->flow.stopped || tty->flow.tco_stopped)
		return;
	tty->flow.stopped = false;
	if (tty->ops->start)
		tty->ops->start(tty);
	tty_wakeup(tty);
}

void start_tty(struct tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->flow.lock, flags);
	__start_tty(tty);
	spin_unlock_irqrestore(&tty->flow.lock, flags);
}

int tty_put_char(struct tty_struct *tty, u8 ch)
{
	if (tty->ops->put_char)
		return tty->ops->put_char(tty, ch);
	return tty->ops->write(tty, &ch, 1);
}

int tty_send_xchar(struct tty_struct *tty, u8 ch)
{
	bool was_stopped = tty->flow.stopped;
	if (tty->ops->send_xchar) {
		down_read(&tty->termios_rwsem);
		tty->ops->send_xchar(tty, ch);
		up_read(&tty->termios_rwsem);
		return 0;
	}
	if (mutex_lock_interruptible(&tty->atomic_write_lock))
		return -ERESTARTSYS;
	down_read(&tty->termios_rwsem);
	if (was_stopped)
		start_tty(tty);
	tty->ops->write(tty, &ch, 1);
	if (was_stopped)
		stop_tty(tty);
	up_read(&tty->termios_rwsem);
	mutex_unlock(&tty->atomic_write_lock);
	return 0;
}

struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx)
{
	auto *tty = static_cast<struct tty_struct *>(kzalloc(sizeof(struct tty_struct), GFP_KERNEL | __GFP_ACCOUNT));
	if (!tty)
		return nullptr;
	kref_init(&tty->kref);
	if (tty_ldisc_init(tty)) {
		kfree(tty);
		return nullptr;
	}
	init_rwsem(&tty->ldisc_sem);
	mutex_init(&tty->atomic_write_lock);
	mutex_init(&tty->legacy_mutex);
	mutex_init(&tty->throttle_mutex);
	init_rwsem(&tty->termios_rwsem);
	mutex_init(&tty->winsize_mutex);
	init_waitqueue_head(&tty->write_wait);
	init_waitqueue_head(&tty->read_wait);
	init_waitqueue_head(&tty->break_wait);
	INIT_WORK(&tty->hangup_work, do_tty_hangup);
	spin_lock_init(&tty->ctrl.lock);
	spin_lock_init(&tty->flow.lock);
	spin_lock_init(&tty->files_lock);
	INIT_LIST_HEAD(&tty->tty_files);
	tty->driver = driver;
	tty->ops = driver->ops;
	tty->index = idx;
	if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
		snprintf(tty->name, sizeof(tty->name), "%s", driver->name);
	else
		snprintf(tty->name, sizeof(tty->name), "%s%d", driver->name, idx + driver->name_base);
	return tty;
}

void free_tty_struct(struct tty_struct *tty)
{
	tty_ldisc_deinit(tty);
	kfree(tty->write_buf);
	kfree(tty);
}

ssize_t tty_write(struct file *file, const char __user *buf, size_t count, s64 *)
{
	return file_tty_write(file, nullptr, reinterpret_cast<const u8 __user *>(buf), count);
}

ssize_t tty_write_kernel(struct tty_struct *tty, struct file *file, const u8 *buf, size_t count)
{
	if (!tty->ops->write || tty_io_error(tty))
		return -EIO;
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	ssize_t ret = ld->ops->write ? iterate_tty_write(ld, tty, file, buf, nullptr, count) : -EIO;
	tty_ldisc_deref(ld);
	return ret;
}

ssize_t redirected_tty_write(struct file *file, const char __user *buf, size_t count, s64 *ppos)
{
	return tty_write(file, buf, count, ppos);
}

ssize_t tty_read(struct file *file, char __user *to, size_t count, s64 *)
{
	struct tty_struct *tty = file_tty(file);
	if (!tty || tty_io_error(tty))
		return -EIO;
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return hung_up_tty_read(file, to, count, nullptr);
	if (!ld->ops->read) {
		tty_ldisc_deref(ld);
		return -EIO;
	}
	u8 kernel_buf[TTY_READ_CHUNK];
	void *cookie = nullptr;
	size_t offset = 0;
	ssize_t retval = 0;
	do {
		size_t size = min(count, sizeof(kernel_buf));
		ssize_t copied = ld->ops->read(tty, file, kernel_buf, size, &cookie, offset);
		if (!copied)
			break;
		if (copied < 0) {
			retval = copied;
			break;
		}
		if (copy_to_user(to + offset, kernel_buf, copied)) {
			retval = -EFAULT;
			break;
		}
		offset += copied;
		count -= copied;
	} while (cookie && count);
	// A continuation left pending is closed with space 0.
	if (cookie)
		ld->ops->read(tty, file, kernel_buf, 0, &cookie, offset);
	memset(kernel_buf, 0, sizeof(kernel_buf));
	tty_ldisc_deref(ld);
	if (offset)
		return offset;
	return retval;
}

unsigned int tty_poll(struct file *file, struct poll_table_struct *wait)
{
	struct tty_struct *tty = file_tty(file);
	if (!tty)
		return 0;
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return hung_up_tty_poll(file, wait);
	unsigned int ret = ld->ops->poll ? ld->ops->poll(tty, file, wait) : 0;
	tty_ldisc_deref(ld);
	return ret;
}

int tty_do_resize(struct tty_struct *tty, struct winsize *ws)
{
	mutex_lock(&tty->winsize_mutex);
	if (memcmp(ws, &tty->winsize, sizeof(*ws))) {
		struct pid *pgrp = tty_get_pgrp(tty);
		if (pgrp)
			kill_pgrp(pgrp, SIGWINCH, 1);
		put_pid(pgrp);
		tty->winsize = *ws;
	}
	mutex_unlock(&tty->winsize_mutex);
	return 0;
}

struct pid *tty_get_pgrp(struct tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl.lock, flags);
	struct pid *pgrp = get_pid(tty->ctrl.pgrp);
	spin_unlock_irqrestore(&tty->ctrl.lock, flags);
	return pgrp;
}

// ---- Opening and releasing ---------------------------------------------------

namespace {

int __tty_fasync(int fd, struct file *filp, int on)
{
	struct tty_struct *tty = file_tty(filp);
	if (tty_hung_up_p(filp))
		return 0;
	int retval = fasync_helper(fd, filp, on, &tty->fasync);
	return retval <= 0 ? retval : 0;
}

int check_tty_count(struct tty_struct *tty, const char *routine)
{
	int count = 0, kopen_count = 0;
	struct tty_file_private *priv;
	spin_lock(&tty->files_lock);
	list_for_each_entry(priv, &tty->tty_files, list)
		count++;
	spin_unlock(&tty->files_lock);
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE && tty->link &&
	    tty->link->count)
		count++;
	if (tty->port && tty_port_kopened(tty->port))
		kopen_count++;
	if (tty->count != count + kopen_count) {
		pr_warn("%s %s: %s: tty->count(%d) != (#fd's(%d) + #kopen's(%d))\n", tty_driver_name(tty),
			tty_name(tty), routine, tty->count, count, kopen_count);
		return count + kopen_count;
	}
	return 0;
}

void tty_save_termios(struct tty_struct *tty)
{
	int idx = tty->index;
	if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS || !tty->driver->termios)
		return;
	struct kernel_termios *tp = tty->driver->termios[idx];
	if (!tp) {
		tp = static_cast<struct kernel_termios *>(kmalloc(sizeof(*tp), GFP_KERNEL));
		if (!tp)
			return;
		tty->driver->termios[idx] = tp;
	}
	*tp = tty->termios;
}

void release_tty(struct tty_struct *tty, int idx)
{
	WARN_ON(tty->index != idx);
	if (tty->ops->shutdown)
		tty->ops->shutdown(tty);
	tty_save_termios(tty);
	if (tty->ops->remove)
		tty->ops->remove(tty->driver, tty);
	else if (tty->driver->ttys)
		tty->driver->ttys[idx] = nullptr;
	if (tty->port)
		tty_port_tty_set(tty->port, nullptr);
	if (tty->link && tty->link->port)
		tty_port_tty_set(tty->link->port, nullptr);
	// The ports no longer belong to these ttys: a pseudo-terminal's ports
	// go with the ttys' last references, and must not name them then.
	if (tty->port)
		tty->port->itty = nullptr;
	if (tty->link && tty->link->port)
		tty->link->port->itty = nullptr;
	if (tty->port)
		tty_buffer_cancel_work(tty->port);
	if (tty->link && tty->link->port)
		tty_buffer_cancel_work(tty->link->port);
	tty_kref_put(tty->link);
	tty_kref_put(tty);
}

int tty_reopen(struct tty_struct *tty)
{
	if (tty_is_pty_master(tty))
		return -EIO;
	if (!tty->count)
		return -EAGAIN;
	if (test_bit(TTY_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN))
		return -EBUSY;
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (ld) {
		tty_ldisc_deref(ld);
	} else {
		int retval = tty_ldisc_lock(tty, 5 * HZ);
		if (retval)
			return retval;
		if (!tty->ldisc)
			retval = tty_ldisc_reinit(tty, tty->termios.c_line);
		tty_ldisc_unlock(tty);
		if (retval)
			return retval;
	}
	tty->count++;
	return 0;
}

// Finds or creates the tty of a device number other than /dev/tty.
struct tty_struct *tty_open_by_driver(kdev_t device, struct file *filp)
{
	struct tty_struct *tty;
	struct tty_driver *driver = nullptr;
	int index = -1;

	mutex_lock(&tty_mutex);
	if (device == MKDEV(5, 1)) {
		struct tty_driver *console_driver = console_device(&index);
		if (console_driver) {
			driver = tty_driver_kref_get(console_driver);
			filp->f_flags |= O_NONBLOCK;
		}
	} else {
		driver = get_tty_driver(device, &index);
	}
	if (!driver) {
		mutex_unlock(&tty_mutex);
		return ERR_PTR<struct tty_struct>(-ENODEV);
	}

	if (driver->ops->lookup) {
		tty = driver->ops->lookup(driver, filp, index);
		if (!IS_ERR_OR_NULL(tty))
			tty_kref_get(tty);
	} else if (static_cast<unsigned int>(index) >= driver->num) {
		tty = ERR_PTR<struct tty_struct>(-EINVAL);
	} else {
		tty = tty_kref_get(driver->ttys[index]);
	}
	if (IS_ERR(tty)) {
		mutex_unlock(&tty_mutex);
		goto out;
	}
	if (tty) {
		if (tty->port && tty_port_kopened(tty->port)) {
			tty_kref_put(tty);
			mutex_unlock(&tty_mutex);
			tty = ERR_PTR<struct tty_struct>(-EBUSY);
			goto out;
		}
		mutex_unlock(&tty_mutex);
		int retval = tty_lock_interruptible(tty);
		tty_kref_put(tty);
		if (retval) {
			tty = ERR_PTR<struct tty_struct>(retval == -EINTR ? -ERESTARTSYS : retval);
			goto out;
		}
		retval = tty_reopen(tty);
		if (retval < 0) {
			tty_unlock(tty);
			tty = ERR_PTR<struct tty_struct>(retval);
		}
	} else {
		tty = tty_init_dev(driver, index);
		mutex_unlock(&tty_mutex);
	}
out:
	tty_driver_kref_put(driver);
	return tty;
}

} // namespace

int tty_alloc_file(struct file *file)
{
	auto *priv = static_cast<struct tty_file_private *>(kmalloc(sizeof(struct tty_file_private), GFP_KERNEL));
	if (!priv)
		return -ENOMEM;
	priv->tty = nullptr;
	priv->file = file;
	INIT_LIST_HEAD(&priv->list);
	file->private_data = priv;
	return 0;
}

void tty_add_file(struct tty_struct *tty, struct file *file)
{
	auto *priv = static_cast<struct tty_file_private *>(file->private_data);
	priv->tty = tty;
	priv->file = file;
	spin_lock(&tty->files_lock);
	list_add(&priv->list, &tty->tty_files);
	spin_unlock(&tty->files_lock);
}

void tty_free_file(struct file *file)
{
	kfree(file->private_data);
	file->private_data = nullptr;
}

void tty_init_termios(struct tty_struct *tty)
{
	struct kernel_termios *tp = tty->driver->termios ? tty->driver->termios[tty->index] : nullptr;
	if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS || !tp) {
		tty->termios = tty->driver->init_termios;
	} else {
		tty->termios = *tp;
		tty->termios.c_line = tty->driver->init_termios.c_line;
	}
	tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
	tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
}

int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty)
{
	tty_init_termios(tty);
	tty_driver_kref_get(driver);
	tty->count++;
	driver->ttys[tty->index] = tty;
	return 0;
}

struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx)
{
	struct tty_struct *tty = alloc_tty_struct(driver, idx);
	if (!tty)
		return ERR_PTR<struct tty_struct>(-ENOMEM);
	tty_lock(tty);
	int retval = driver->ops->install ? driver->ops->install(driver, tty) : tty_standard_install(driver, tty);
	if (retval < 0) {
		tty_unlock(tty);
		free_tty_struct(tty);
		return ERR_PTR<struct tty_struct>(retval);
	}
	if (!tty->port)
		tty->port = driver->ports ? driver->ports[idx] : nullptr;
	if (!tty->port) {
		if (printk_ratelimit())
			pr_warn("%s: %s driver does not set tty->port. This would crash the kernel. Fix the driver!\n",
				"tty_init_dev", driver->name);
		retval = -EINVAL;
		goto err_release_lock;
	}
	retval = tty_ldisc_lock(tty, 5 * HZ);
	if (retval)
		goto err_release_lock;
	tty->port->itty = tty;
	retval = tty_ldisc_setup(tty, tty->link);
	if (retval)
		goto err_release_tty;
	tty_ldisc_unlock(tty);
	return tty;

err_release_tty:
	tty_ldisc_unlock(tty);
	if (printk_ratelimit())
		pr_info("%s %s: ldisc open failed (%d), clearing slot %d\n", tty_driver_name(tty), tty_name(tty),
			retval, idx);
err_release_lock:
	tty_unlock(tty);
	release_tty(tty, idx);
	return ERR_PTR<struct tty_struct>(retval);
}

void tty_release_struct(struct tty_struct *tty, int idx)
{
	tty_ldisc_release(tty);
	flush_work(&tty->hangup_work);
	if (tty->link)
		flush_work(&tty->link->hangup_work);
	mutex_lock(&tty_mutex);
	release_tty(tty, idx);
	mutex_unlock(&tty_mutex);
}

int tty_open(struct inode *inode, struct file *filp)
{
	kdev_t device = inode->i_rdev;
	unsigned int saved_flags = filp->f_flags;
	struct tty_struct *tty;
	int retval;

retry_open:
	retval = tty_alloc_file(filp);
	if (retval)
		return -ENOMEM;

	if (device == MKDEV(5, 0)) {
		tty = get_current_tty();
		if (!tty) {
			tty = ERR_PTR<struct tty_struct>(-ENXIO);
		} else {
			filp->f_flags |= O_NONBLOCK;
			tty_lock(tty);
			tty_kref_put(tty);
			retval = tty_reopen(tty);
			if (retval < 0) {
				tty_unlock(tty);
				tty = ERR_PTR<struct tty_struct>(retval);
			}
		}
	} else {
		tty = tty_open_by_driver(device, filp);
	}

	if (IS_ERR(tty)) {
		tty_free_file(filp);
		retval = PTR_ERR(tty);
		if (retval != -EAGAIN || signal_pending(current))
			return retval;
		schedule();
		goto retry_open;
	}

	tty_add_file(tty, filp);
	check_tty_count(tty, "tty_open");
	retval = tty->ops->open ? tty->ops->open(tty, filp) : -ENODEV;
	filp->f_flags = saved_flags;

	if (retval) {
		tty_unlock(tty);
		tty_release(inode, filp);
		if (retval != -ERESTARTSYS)
			return retval;
		if (signal_pending(current))
			return retval;
		schedule();
		if (tty_hung_up_p(filp))
			filp->f_op = inode->i_fop;
		goto retry_open;
	}
	clear_bit(TTY_HUPPED, &tty->flags);

	bool noctty = (filp->f_flags & O_NOCTTY) || device == MKDEV(4, 0) || device == MKDEV(5, 1) ||
		      tty_is_pty_master(tty);
	if (!noctty)
		tty_open_proc_set_tty(filp, tty);
	tty_unlock(tty);
	return 0;
}

int tty_release(struct inode *inode, struct file *filp)
{
	struct tty_struct *tty = file_tty(filp);
	struct tty_struct *o_tty = nullptr;
	long timeout = 0;
	int once = 1;

	if (!tty) {
		pr_warn("(%d:%d): %s: NULL tty\n", inode ? MAJOR(inode->i_rdev) : 0, inode ? MINOR(inode->i_rdev) : 0,
			"tty_release");
		return 0;
	}
	tty_lock(tty);
	check_tty_count(tty, "tty_release");
	__tty_fasync(-1, filp, 0);

	int idx = tty->index;
	if (tty_is_pty_master(tty))
		o_tty = tty->link;

	if (idx < 0 || static_cast<unsigned int>(idx) >= tty->driver->num ||
	    (!(tty->driver->flags & TTY_DRIVER_DEVPTS_MEM) && tty->driver->ttys[idx] != tty)) {
		tty_unlock(tty);
		return 0;
	}

	if (tty->ops->close)
		tty->ops->close(tty, filp);

	if (o_tty)
		mutex_lock(&o_tty->legacy_mutex);

	while (true) {
		bool do_sleep = false;
		if (tty->count <= 1) {
			if (waitqueue_active(&tty->read_wait)) {
				wake_up_poll_key(&tty->read_wait, EPOLLIN);
				do_sleep = true;
			}
			if (waitqueue_active(&tty->write_wait)) {
				wake_up_poll_key(&tty->write_wait, EPOLLOUT);
				do_sleep = true;
			}
		}
		if (o_tty && o_tty->count <= 1) {
			if (waitqueue_active(&o_tty->read_wait)) {
				wake_up_poll_key(&o_tty->read_wait, EPOLLIN);
				do_sleep = true;
			}
			if (waitqueue_active(&o_tty->write_wait)) {
				wake_up_poll_key(&o_tty->write_wait, EPOLLOUT);
				do_sleep = true;
			}
		}
		if (!do_sleep)
			break;
		if (once) {
			once = 0;
			pr_warn("%s %s: read/write wait queue active!\n", tty_driver_name(tty), tty_name(tty));
		}
		schedule_timeout_killable(timeout);
		if (timeout < static_cast<long>(120 * HZ))
			timeout = 2 * timeout + 1;
		else
			timeout = MAX_SCHEDULE_TIMEOUT;
	}

	if (o_tty) {
		if (--o_tty->count < 0) {
			pr_warn("%s %s: bad slave count (%d)\n", tty_driver_name(o_tty), tty_name(o_tty), o_tty->count);
			o_tty->count = 0;
		}
	}
	if (--tty->count < 0) {
		pr_warn("%s %s: bad tty->count (%d)\n", tty_driver_name(tty), tty_name(tty), tty->count);
		tty->count = 0;
	}

	auto *priv = static_cast<struct tty_file_private *>(filp->private_data);
	spin_lock(&tty->files_lock);
	list_del(&priv->list);
	spin_unlock(&tty->files_lock);
	tty_free_file(filp);

	if (!tty->count) {
		read_lock(&tasklist_lock);
		session_clear_tty(tty->ctrl.session);
		if (o_tty)
			session_clear_tty(o_tty->ctrl.session);
		read_unlock(&tasklist_lock);
	}
	bool final = !tty->count && !(o_tty && o_tty->count);

	if (o_tty)
		mutex_unlock(&o_tty->legacy_mutex);
	tty_unlock(tty);
	if (final)
		tty_release_struct(tty, idx);
	return 0;
}

int tty_fasync(int fd, struct file *filp, int on)
{
	struct tty_struct *tty = file_tty(filp);
	if (!tty)
		return -ENOTTY;
	tty_lock(tty);
	int retval = tty_hung_up_p(filp) ? -ENOTTY : __tty_fasync(fd, filp, on);
	tty_unlock(tty);
	return retval;
}

// ---- The ioctl dispatcher -----------------------------------------------------

namespace {

int tiocgwinsz(struct tty_struct *tty, struct winsize __user *arg)
{
	mutex_lock(&tty->winsize_mutex);
	int err = copy_to_user(arg, &tty->winsize, sizeof(*arg));
	mutex_unlock(&tty->winsize_mutex);
	return err ? -EFAULT : 0;
}

int tiocswinsz(struct tty_struct *tty, struct winsize __user *arg)
{
	struct winsize tmp_ws;
	if (copy_from_user(&tmp_ws, arg, sizeof(*arg)))
		return -EFAULT;
	if (tty->ops->resize)
		return tty->ops->resize(tty, &tmp_ws);
	return tty_do_resize(tty, &tmp_ws);
}

int send_break(struct tty_struct *tty, unsigned int duration)
{
	if (tty->ops->break_ctl == nullptr)
		return 0;
	if (tty->driver->flags & TTY_DRIVER_HARDWARE_BREAK)
		return tty->ops->break_ctl(tty, duration);
	if (mutex_lock_interruptible(&tty->atomic_write_lock))
		return -EINTR;
	int retval = tty->ops->break_ctl(tty, -1);
	if (!retval) {
		schedule_timeout_interruptible(msecs_to_jiffies(duration));
		retval = tty->ops->break_ctl(tty, 0);
	} else if (retval == -EOPNOTSUPP) {
		retval = 0;
	}
	mutex_unlock(&tty->atomic_write_lock);
	if (signal_pending(current))
		retval = -EINTR;
	return retval;
}

// Inserts one byte into the input as if the line had received it.
int tiocsti(struct tty_struct *tty, u8 __user *p)
{
	if (!tty_legacy_tiocsti && !capable(CAP_SYS_ADMIN))
		return -EIO;
	struct tty_struct *ctty = get_current_tty();
	tty_kref_put(ctty);
	if (ctty != tty && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	u8 ch;
	if (get_user(ch, p))
		return -EFAULT;
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	tty_buffer_lock_exclusive(tty->port);
	if (ld->ops->receive_buf)
		ld->ops->receive_buf(tty, &ch, nullptr, 1);
	tty_buffer_unlock_exclusive(tty->port);
	tty_ldisc_deref(ld);
	return 0;
}

int tty_tiocmset(struct tty_struct *tty, unsigned int cmd, unsigned int __user *p)
{
	if (tty->ops->tiocmset == nullptr)
		return -ENOTTY;
	unsigned int val, set = 0, clear = 0;
	if (get_user(val, p))
		return -EFAULT;
	constexpr unsigned int mask = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
	switch (cmd) {
	case TIOCMBIS:
		set = val;
		break;
	case TIOCMBIC:
		clear = val;
		break;
	case TIOCMSET:
		set = val;
		clear = ~val;
		break;
	}
	return tty->ops->tiocmset(tty, set & mask, clear & mask);
}

} // namespace

long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *tty = file_tty(file);
	void __user *p = reinterpret_cast<void __user *>(arg);
	int retval;

	if (!tty) {
		pr_warn("(%d:%d): %s: NULL tty\n", 0, 0, "tty_ioctl");
		return -EINVAL;
	}
	struct tty_struct *real_tty = tty_is_pty_master(tty) && tty->link ? tty->link : tty;

	switch (cmd) {
	case TIOCSETD:
	case TIOCSBRK:
	case TIOCCBRK:
	case TCSBRK:
	case TCSBRKP:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		if (cmd != TIOCCBRK) {
			tty_wait_until_sent(tty, 0);
			if (signal_pending(current))
				return -EINTR;
		}
		break;
	}

	switch (cmd) {
	case TIOCSTI:
		return tiocsti(tty, static_cast<u8 __user *>(p));
	case TIOCGWINSZ:
		return tiocgwinsz(real_tty, static_cast<struct winsize __user *>(p));
	case TIOCSWINSZ:
		return tiocswinsz(real_tty, static_cast<struct winsize __user *>(p));
	case TIOCEXCL:
		set_bit(TTY_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCNXCL:
		clear_bit(TTY_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCGEXCL: {
		int excl = test_bit(TTY_EXCLUSIVE, &tty->flags);
		return put_user(excl, static_cast<int __user *>(p));
	}
	case TIOCGETD: {
		struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
		if (!ld)
			return -EIO;
		int ldisc = ld->ops->num;
		tty_ldisc_deref(ld);
		return put_user(ldisc, static_cast<int __user *>(p));
	}
	case TIOCSETD: {
		int disc;
		if (get_user(disc, static_cast<int __user *>(p)))
			return -EFAULT;
		return tty_set_ldisc(tty, disc);
	}
	case TIOCVHANGUP:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		tty_vhangup(tty);
		return 0;
	case TIOCGDEV: {
		kdev_t dev = MKDEV(real_tty->driver->major, real_tty->driver->minor_start) + real_tty->index;
		unsigned int ret = (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12);
		return put_user(ret, static_cast<unsigned int __user *>(p));
	}
	case TIOCSBRK:
		return tty->ops->break_ctl ? tty->ops->break_ctl(tty, -1) : 0;
	case TIOCCBRK:
		return tty->ops->break_ctl ? tty->ops->break_ctl(tty, 0) : 0;
	case TCSBRK:
		return arg ? 0 : send_break(tty, 250);
	case TCSBRKP:
		return send_break(tty, arg ? arg * 100 : 250);
	case TIOCMGET: {
		if (!tty->ops->tiocmget)
			return -ENOTTY;
		retval = tty->ops->tiocmget(tty);
		if (retval < 0)
			return retval;
		return put_user(retval, static_cast<int __user *>(p));
	}
	case TIOCMSET:
	case TIOCMBIC:
	case TIOCMBIS:
		return tty_tiocmset(tty, cmd, static_cast<unsigned int __user *>(p));
	case TCFLSH:
		switch (arg) {
		case TCIFLUSH:
		case TCIOFLUSH:
			tty_buffer_flush(tty, nullptr);
			break;
		}
		break;
	}

	if (cmd != TCFLSH) {
		retval = tty_jobctrl_ioctl(tty, real_tty, file, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}
	if (tty->ops->ioctl) {
		retval = tty->ops->ioctl(tty, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
	retval = -EINVAL;
	if (ld->ops->ioctl) {
		retval = ld->ops->ioctl(tty, cmd, arg);
		if (retval == -ENOIOCTLCMD)
			retval = -ENOTTY;
	}
	tty_ldisc_deref(ld);
	return retval;
}

// ---- Hang-up -------------------------------------------------------------------

namespace {

void __tty_hangup(struct tty_struct *tty, int exit_session)
{
	struct file *cons_filp = nullptr;
	int closecount = 0;

	tty_lock(tty);
	if (test_bit(TTY_HUPPED, &tty->flags)) {
		tty_unlock(tty);
		return;
	}
	set_bit(TTY_HUPPING, &tty->flags);
	check_tty_count(tty, "tty_hangup");

	spin_lock(&tty->files_lock);
	struct tty_file_private *priv;
	list_for_each_entry(priv, &tty->tty_files, list) {
		struct file *filp = priv->file;
		if (filp->f_op->write == redirected_tty_write)
			cons_filp = filp;
		if (filp->f_op->write != tty_write)
			continue;
		closecount++;
		__tty_fasync(-1, filp, 0);
		filp->f_op = &hung_up_tty_fops;
	}
	spin_unlock(&tty->files_lock);

	int refs = tty_signal_session_leader(tty, exit_session);
	while (refs--)
		tty_kref_put(tty);

	tty_ldisc_hangup(tty, cons_filp != nullptr);

	wake_up_interruptible(&tty->break_wait);
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl.lock, flags);
	clear_bit(TTY_THROTTLED, &tty->flags);
	clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
	put_pid(tty->ctrl.session);
	put_pid(tty->ctrl.pgrp);
	tty->ctrl.session = nullptr;
	tty->ctrl.pgrp = nullptr;
	tty->ctrl.pktstatus = 0;
	spin_unlock_irqrestore(&tty->ctrl.lock, flags);

	if (cons_filp) {
		if (tty->ops->close)
			for (int n = 0; n < closecount; n++)
				tty->ops->close(tty, cons_filp);
	} else if (tty->ops->hangup) {
		tty->ops->hangup(tty);
	}
	set_bit(TTY_HUPPED, &tty->flags);
	clear_bit(TTY_HUPPING, &tty->flags);
	tty_unlock(tty);
}

void do_tty_hangup(struct work_item *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
	__tty_hangup(tty, 0);
}

} // namespace

void tty_hangup(struct tty_struct *tty)
{
	schedule_work(&tty->hangup_work);
}

void tty_vhangup_session(struct tty_struct *tty) { __tty_hangup(tty, 1); }

void tty_vhangup(struct tty_struct *tty)
{
	__tty_hangup(tty, 0);
}
