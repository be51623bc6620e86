// The memory character devices (major 1, "mem"): null, zero and full, the
// random devices, raw I/O ports and the kernel log, behind one open routine
// that dispatches on the minor number.
#include <kavro/capability.h>
#include <kavro/cdev.h>
#include <kavro/device.h>
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/poll.h>
#include <kavro/printk.h>
#include <kavro/random.h>
#include <kavro/read_write.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/syslog.h>
#include <kavro/task_struct.h>
#include <kavro/tty.h>
#include <kavro/uaccess.h>
#include <kavro/uio.h>
#include <x86/io.h>

namespace {

constexpr unsigned int MEM_MAJOR = 1;
constexpr size_t ZERO_PIECE = 4096;
constexpr s64 PORT_LIMIT = 0xffff;

// ---- null ----

ssize_t read_null(struct file *, char __user *, size_t, s64 *) { return 0; }
ssize_t write_null(struct file *, const char __user *, size_t count, s64 *) { return static_cast<ssize_t>(count); }
ssize_t read_iter_null(struct kiocb *, struct iov_iter *) { return 0; }

ssize_t write_iter_null(struct kiocb *, struct iov_iter *from)
{
	const size_t count = iov_iter_count(from);
	iov_iter_advance(from, count);
	return static_cast<ssize_t>(count);
}

int uring_cmd_null(void *, unsigned int) { return 0; }

// Any seek of null, zero and full lands at 0.
s64 null_lseek(struct file *file, s64, int)
{
	file->f_pos = 0;
	return 0;
}

// ---- zero and full ----

ssize_t read_zero(struct file *, char __user *buf, size_t count, s64 *)
{
	size_t cleared = 0;
	while (count) {
		const size_t chunk = count < ZERO_PIECE ? count : ZERO_PIECE;
		const size_t left = clear_user(buf + cleared, chunk);
		if (left) {
			cleared += chunk - left;
			if (!cleared)
				return -EFAULT;
			break;
		}
		cleared += chunk;
		count -= chunk;
		if (signal_pending(current))
			break;
		cond_resched();
	}
	return static_cast<ssize_t>(cleared);
}

ssize_t read_iter_zero(struct kiocb *iocb, struct iov_iter *iter)
{
	size_t written = 0;
	while (iov_iter_count(iter)) {
		size_t chunk = iov_iter_count(iter);
		if (chunk > ZERO_PIECE)
			chunk = ZERO_PIECE;
		const size_t n = iov_iter_zero(chunk, iter);
		if (!n && iov_iter_count(iter))
			return written ? static_cast<ssize_t>(written) : -EFAULT;
		written += n;
		if (signal_pending(current))
			return written ? static_cast<ssize_t>(written) : -ERESTARTSYS;
		if (need_resched()) {
			if (iocb->ki_flags & IOCB_NOWAIT)
				return written ? static_cast<ssize_t>(written) : -EAGAIN;
			cond_resched();
		}
	}
	return static_cast<ssize_t>(written);
}

ssize_t write_full(struct file *, const char __user *, size_t, s64 *) { return -ENOSPC; }

// ---- raw I/O ports: the position is the port number ----

ssize_t read_port(struct file *file, char __user *buf, size_t count, s64 *ppos)
{
	unsigned long i = static_cast<unsigned long>(*ppos);
	char __user *tmp = buf;
	if (!access_ok(buf, count))
		return -EFAULT;
	if (*ppos < 0 || *ppos > PORT_LIMIT)
		return 0;
	while (count-- > 0 && i <= static_cast<unsigned long>(PORT_LIMIT)) {
		if (put_user(static_cast<char>(inb(static_cast<u16>(i))), tmp) < 0)
			return -EFAULT;
		i++;
		tmp++;
	}
	*ppos = static_cast<s64>(i);
	return tmp - buf;
}

ssize_t write_port(struct file *file, const char __user *buf, size_t count, s64 *ppos)
{
	unsigned long i = static_cast<unsigned long>(*ppos);
	const char __user *tmp = buf;
	if (!access_ok(buf, count))
		return -EFAULT;
	if (*ppos < 0 || *ppos > PORT_LIMIT)
		return 0;
	while (count-- > 0 && i <= static_cast<unsigned long>(PORT_LIMIT)) {
		char c;
		if (get_user(c, tmp)) {
			if (tmp > buf)
				break;
			return -EFAULT;
		}
		outb(static_cast<u8>(c), static_cast<u16>(i));
		i++;
		tmp++;
	}
	*ppos = static_cast<s64>(i);
	return tmp - buf;
}

int open_port(struct inode *, struct file *) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

s64 memory_lseek(struct file *file, s64 offset, int orig)
{
	struct inode *inode = file->f_inode;
	s64 ret;
	inode_lock(inode);
	switch (orig) {
	case 1: // SEEK_CUR
		offset += file->f_pos;
		[[fallthrough]];
	case 0: // SEEK_SET
		// Positions that read as error numbers are refused.
		if (static_cast<u64>(offset) >= static_cast<u64>(-4095LL)) {
			ret = -EOVERFLOW;
			break;
		}
		file->f_pos = offset;
		ret = file->f_pos;
		break;
	default:
		ret = -EINVAL;
	}
	inode_unlock(inode);
	return ret;
}

// ---- the kernel log device, over its own reader records ----

int kmsg_open(struct inode *, struct file *file)
{
	struct devkmsg_user *user;
	const int err = kmsg_fops.open(&user, file->f_flags);
	if (!err)
		file->private_data = user;
	return err;
}

int kmsg_release(struct inode *, struct file *file)
{
	return kmsg_fops.release(static_cast<struct devkmsg_user *>(file->private_data));
}

ssize_t kmsg_read(struct file *file, char __user *buf, size_t count, s64 *)
{
	struct devkmsg_user *user = static_cast<struct devkmsg_user *>(file->private_data);
	return kmsg_fops.read(user, buf, count);
}

ssize_t kmsg_write(struct file *file, const char __user *buf, size_t count, s64 *)
{
	struct devkmsg_user *user = static_cast<struct devkmsg_user *>(file->private_data);
	return kmsg_fops.write(user, buf, count);
}

s64 kmsg_llseek(struct file *file, s64 offset, int whence)
{
	return kmsg_fops.llseek(static_cast<struct devkmsg_user *>(file->private_data), offset, whence);
}

unsigned int kmsg_poll(struct file *file, struct poll_table_struct *)
{
	return kmsg_fops.poll(static_cast<struct devkmsg_user *>(file->private_data));
}

const struct file_operations null_fops = {
	.llseek = null_lseek,
	.read = read_null,
	.write = write_null,
	.read_iter = read_iter_null,
	.write_iter = write_iter_null,
	.uring_cmd = uring_cmd_null,
};

const struct file_operations zero_fops = {
	.llseek = null_lseek,
	.read = read_zero,
	.write = write_null,
	.read_iter = read_iter_zero,
	.write_iter = write_iter_null,
};

const struct file_operations full_fops = {
	.llseek = null_lseek,
	.write = write_full,
	.read_iter = read_iter_zero,
};

const struct file_operations port_fops = {
	.llseek = memory_lseek,
	.read = read_port,
	.write = write_port,
	.open = open_port,
};

const struct file_operations kmsg_file_fops = {
	.llseek = kmsg_llseek,
	.read = kmsg_read,
	.write = kmsg_write,
	.poll = kmsg_poll,
	.open = kmsg_open,
	.release = kmsg_release,
};

struct memdev {
	const char *name;
	const struct file_operations *fops;
	unsigned int fmode; // added to the opened file's mode
	umode_t mode;       // of the device node (0: the default)
};

const struct memdev devlist[] = {
	{},
	{},
	{},
	{"null", &null_fops, FM_NOWAIT, 0666},
	{"port", &port_fops, 0, 0},
	{"zero", &zero_fops, FM_NOWAIT, 0666},
	{},
	{"full", &full_fops, 0, 0666},
	{"random", &random_fops, FM_NOWAIT, 0666},
	{"urandom", &urandom_fops, FM_NOWAIT, 0666},
	{},
	{"kmsg", &kmsg_file_fops, 0, 0644},
};
constexpr unsigned int DEVLIST_SIZE = sizeof(devlist) / sizeof(devlist[0]);

int memory_open(struct inode *inode, struct file *filp)
{
	const unsigned int minor = MINOR(inode->i_rdev);
	if (minor >= DEVLIST_SIZE)
		return -ENXIO;
	const struct memdev *dev = &devlist[minor];
	if (!dev->fops)
		return -ENXIO;
	filp->f_op = dev->fops;
	filp->f_mode |= dev->fmode;
	if (dev->fops->open)
		return dev->fops->open(inode, filp);
	return 0;
}

const struct file_operations memory_fops = {
	.llseek = noop_llseek,
	.open = memory_open,
};

int chr_dev_init(void)
{
	if (register_chrdev(MEM_MAJOR, "mem", &memory_fops))
		pr_err("unable to get major %d for memory devs\n", MEM_MAJOR);
	for (unsigned int minor = 1; minor < DEVLIST_SIZE; minor++) {
		if (devlist[minor].name)
			device_create(nullptr, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s", devlist[minor].name);
	}
	return tty_init();
}
fs_initcall(chr_dev_init);

} // namespace
