// Pseudo-terminals in the booted kernel: a pair made by opening /dev/ptmx
// passes data both ways, its slave stays locked until TIOCSPTLCK 0, and the
// master's close hangs the slave up.
#include <kavro/devpts_fs.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/init_syscalls.h>
#include <kavro/namei.h>
#include <kavro/ktest.h>
#include <kavro/string.h>
#include <kavro/timer.h>
#include <kavro/tty.h>
#include "user_pages.h"

namespace {

struct pty_file {
	struct inode inode;
	struct file file;
};

// Reads what the discipline has (at most a second of waiting).
ssize_t read_some(struct tty_struct *tty, struct file *file, char *buf, size_t size)
{
	ssize_t got = 0;
	void *cookie = nullptr;
	for (int i = 0; i < 100 && got <= 0; i++) {
		got = tty->ldisc->ops->read(tty, file, reinterpret_cast<u8 *>(buf), size, &cookie, 0);
		if (got <= 0)
			msleep(10);
	}
	if (got > 0)
		buf[got] = 0;
	return got;
}

// The "ptmx" node of a devpts instance mounted on /dev/pts, as an opened
// /dev/ptmx file would carry it.
bool ptmx_path(struct path *path)
{
	static bool mounted;
	if (!mounted) {
		init_mkdir("/dev", 0755);
		init_mkdir("/dev/pts", 0755);
		mounted = init_mount("devpts", "/dev/pts", "devpts", 0, nullptr) == 0;
	}
	return mounted && kern_path("/dev/pts/ptmx", 0, path) == 0;
}

// The ioctls read and write their integer in user memory.
constexpr unsigned long USER_INT = ktest_user::USER_BASE + 0x10000;
int *user_int_alias;

} // namespace

KTEST(pty, pair_passes_data_both_ways_after_unlock)
{
	struct pty_file m = {}, s = {};
	m.inode.i_rdev = MKDEV(5, 2);
	m.file.f_op = ptmx_file_operations();
	m.file.f_flags = O_NONBLOCK;
	KEXPECT_TRUE(ptmx_path(&m.file.f_path));
	KEXPECT_EQ(ptmx_open(&m.inode, &m.file), 0);
	struct tty_struct *master = file_tty(&m.file);
	KEXPECT_TRUE(master != nullptr);
	if (!master)
		return;
	struct tty_struct *slave = master->link;
	KEXPECT_TRUE(test_bit(TTY_PTY_LOCK, &master->flags));

	// The slave's node is in devpts; opening it fails while the pair is locked.
	s.inode.i_rdev = MKDEV(136, master->index);
	s.file.f_op = ptmx_file_operations();
	s.file.f_flags = O_NONBLOCK;
	s.file.f_path.dentry = static_cast<struct dentry *>(slave->driver_data);
	KEXPECT_EQ(devpts_get_priv(s.file.f_path.dentry), slave);
	KEXPECT_EQ(tty_open(&s.inode, &s.file), -EIO);

	user_int_alias = static_cast<int *>(ktest_user::map_user_page(USER_INT));
	KEXPECT_TRUE(user_int_alias != nullptr);
	if (!user_int_alias)
		return;
	*user_int_alias = 0;
	KEXPECT_EQ(tty_ioctl(&m.file, TIOCSPTLCK, USER_INT), 0);
	KEXPECT_FALSE(test_bit(TTY_PTY_LOCK, &master->flags));
	KEXPECT_EQ(tty_open(&s.inode, &s.file), 0);
	KEXPECT_EQ(file_tty(&s.file), slave);

	// Master to slave: a line the slave reads canonically (and echoes).
	static const char line[] = "to the slave\n";
	KEXPECT_EQ(tty_write_kernel(master, &m.file, reinterpret_cast<const u8 *>(line), sizeof(line) - 1),
		   static_cast<ssize_t>(sizeof(line) - 1));
	char buf[128];
	KEXPECT_EQ(read_some(slave, &s.file, buf, sizeof(buf) - 1), static_cast<ssize_t>(sizeof(line) - 1));
	KEXPECT_STREQ(buf, line);
	// The slave's echo comes back to the master with ONLCR applied.
	KEXPECT_EQ(read_some(master, &m.file, buf, sizeof(buf) - 1), 14);
	KEXPECT_STREQ(buf, "to the slave\r\n");

	// Slave to master.
	static const char reply[] = "back\n";
	KEXPECT_EQ(tty_write_kernel(slave, &s.file, reinterpret_cast<const u8 *>(reply), 5), 5);
	KEXPECT_EQ(read_some(master, &m.file, buf, sizeof(buf) - 1), 6);
	KEXPECT_STREQ(buf, "back\r\n");

	// The slave's control modes stay 8 bits without parity.
	struct kernel_termios t = slave->termios;
	t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB;
	tty_set_termios(slave, &t);
	KEXPECT_EQ(slave->termios.c_cflag & (CSIZE | PARENB), CS8);

	KEXPECT_EQ(tty_ioctl(&m.file, TIOCSIG, 9), -EINVAL);
	*user_int_alias = -1;
	KEXPECT_EQ(tty_ioctl(&m.file, TIOCGPTN, USER_INT), 0);
	KEXPECT_EQ(*user_int_alias, master->index);
	// A command nobody handles is not a terminal command.
	KEXPECT_EQ(tty_ioctl(&m.file, 0x54ff, USER_INT), -ENOTTY);

	// Closing the master hangs the slave up: its reads then end.
	KEXPECT_EQ(tty_release(&m.inode, &m.file), 0);
	KEXPECT_TRUE(test_bit(TTY_OTHER_CLOSED, &slave->flags));
	KEXPECT_EQ(tty_release(&s.inode, &s.file), 0);
	ktest_user::unmap_user_page(USER_INT);
	path_put(&m.file.f_path);
}
