// Open files and descriptor tables: allocation of the lowest descriptor,
// growth, closing, duplication, close-on-exec, copies at process creation,
// lookups and the fcntl commands of descriptors.
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fcntl.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fork.h>
#include <kavro/entry-common.h>
#include <kavro/ktest.h>
#include "deferred_files.h"
#include <kavro/namei.h>
#include <kavro/sched.h>
#include <kavro/sched_signal.h>
#include <kavro/task_struct.h>
#include <kavro/timer.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

namespace {

int releases, flushes, live;
int count_release(struct inode *, struct file *)
{
	releases++;
	live--;
	return 0;
}
int count_flush(struct file *, void *)
{
	flushes++;
	return 0;
}
ssize_t no_read(struct file *, char __user *, size_t, s64 *) { return 0; }
const struct file_operations counted_fops = {.read = no_read, .flush = count_flush, .release = count_release};

// An opened file on the root directory, with counted releases.
struct file *test_file(unsigned int flags = O_RDWR)
{
	struct path p;
	if (kern_path("/", 0, &p))
		return nullptr;
	struct file *f = alloc_empty_file(flags, current_cred());
	if (IS_ERR(f)) {
		path_put(&p);
		return nullptr;
	}
	file_init_path(f, &p, &counted_fops);
	live++;
	return f;
}

// Puts a new file at the lowest free descriptor.
int open_test_file(unsigned int flags = 0)
{
	struct file *f = test_file();
	if (!f)
		return -ENOMEM;
	int fd = get_unused_fd_flags(flags);
	if (fd < 0)
		fput(f);
	else
		fd_install(static_cast<unsigned int>(fd), f);
	return fd;
}

long call(long (*fn)(const struct pt_regs *), unsigned long bx, unsigned long cx = 0, unsigned long dx = 0)
{
	struct pt_regs regs = {};
	regs.bx = bx;
	regs.cx = cx;
	regs.dx = dx;
	return fn(&regs);
}

// Deferred releases run from a work item one tick later, or (for a task
// that is not a kernel thread, as process 1 is) as task work on the way back
// to user mode, which the tests run here: wait until only want test files
// are still open.
void settle_live(int want)
{
	for (int i = 0; i < 200 && live > want; i++) {
		task_work_run();
		release_deferred_files();
		schedule_timeout_uninterruptible(1);
	}
}

// Gives the running test a private, empty table of its own.
struct private_table {
	struct files_struct *saved;
	struct files_struct *mine;
	private_table() : saved(current->files)
	{
		mine = dup_fd(current_files(), nullptr);
		if (IS_ERR(mine))
			mine = nullptr;
		current->files = mine;
	}
	~private_table()
	{
		current->files = saved;
		if (mine)
			put_files_struct(mine);
		settle_live(0);
	}
};

unsigned int capacity(void) { return files_fdtable(current_files())->max_fds; }

} // namespace

KTEST(files, lowest_descriptor_first_and_growth)
{
	private_table t;
	KEXPECT_TRUE(t.mine != nullptr);
	if (!t.mine)
		return;
	releases = 0;
	KEXPECT_EQ(open_test_file(), 0);
	KEXPECT_EQ(open_test_file(), 1);
	KEXPECT_EQ(open_test_file(), 2);
	KEXPECT_EQ(open_test_file(), 3);
	KEXPECT_EQ(call(__ia32_sys_close, 1), 0);
	KEXPECT_EQ(releases, 1); // close releases the last reference before it returns
	KEXPECT_EQ(open_test_file(), 1);
	KEXPECT_EQ(open_test_file(), 4);
	KEXPECT_EQ(capacity(), 32U);
	// Filling the first word moves the search to the next: descriptor 32 grows the table to 64.
	for (int i = 5; i < 32; i++)
		KEXPECT_EQ(open_test_file(), i);
	KEXPECT_EQ(open_test_file(), 32);
	KEXPECT_EQ(capacity(), 64U);
	// A hole below the hint is found again.
	KEXPECT_EQ(call(__ia32_sys_close, 17), 0);
	KEXPECT_EQ(open_test_file(), 17);
	KEXPECT_EQ(open_test_file(), 33);
	// dup2 onto descriptor 1000 grows the table to 1024.
	KEXPECT_EQ(call(__ia32_sys_dup2, 0, 1000), 1000);
	KEXPECT_EQ(capacity(), 1024U);
	// A reserved descriptor is skipped, and given back it is the lowest again.
	KEXPECT_EQ(call(__ia32_sys_close, 7), 0);
	const int reserved = get_unused_fd_flags(0);
	KEXPECT_EQ(reserved, 7);
	KEXPECT_EQ(open_test_file(), 34);
	put_unused_fd(7);
	KEXPECT_EQ(open_test_file(), 7);
	// Closing everything from 3 up releases each file once.
	releases = 0;
	KEXPECT_EQ(live, 35);
	KEXPECT_EQ(call(__ia32_sys_close_range, 3, ~0UL, 0), 0);
	settle_live(3); // descriptor 1000 shares file 0
	KEXPECT_EQ(releases, 32);
	KEXPECT_EQ(open_test_file(), 3);
}

KTEST(files, table_limit_from_nr_open)
{
	private_table t;
	if (!t.mine)
		return;
	KEXPECT_EQ(open_test_file(), 0);
	const unsigned int saved = sysctl_nr_open;
	sysctl_nr_open = 1000;
	// 999 would need 1024 slots, cut to 992 by the limit: too few.
	KEXPECT_EQ(call(__ia32_sys_dup3, 0, 999, 0), -EBADF);
	KEXPECT_EQ(capacity(), 32U);
	KEXPECT_EQ(call(__ia32_sys_dup3, 0, 990, 0), 990);
	KEXPECT_EQ(capacity(), 992U);
	sysctl_nr_open = saved;
}

KTEST(files, bad_descriptors)
{
	private_table t;
	if (!t.mine)
		return;
	KEXPECT_EQ(open_test_file(), 0);
	const unsigned long limit = task_rlimit(current, RLIMIT_NOFILE);
	const unsigned long bad[] = {static_cast<unsigned long>(-1), 0x7fffffffUL, limit, 5, 31, 32};
	for (unsigned long fd : bad) {
		KEXPECT_EQ(call(__ia32_sys_close, fd), -EBADF);
		KEXPECT_EQ(call(__ia32_sys_dup, fd), -EBADF);
		KEXPECT_EQ(call(__ia32_sys_dup2, fd, 3), -EBADF);
		KEXPECT_EQ(call(__ia32_sys_dup3, fd, 3, 0), -EBADF);
		KEXPECT_EQ(call(__ia32_sys_fcntl, fd, F_GETFL), -EBADF);
		KEXPECT_TRUE(fget(static_cast<unsigned int>(fd)) == nullptr);
		KEXPECT_TRUE(fd_empty(fdget(static_cast<unsigned int>(fd))));
	}
	// Targets at or above RLIMIT_NOFILE are refused before anything else.
	KEXPECT_EQ(call(__ia32_sys_dup2, 0, limit), -EBADF);
	KEXPECT_EQ(call(__ia32_sys_dup2, 0, static_cast<unsigned long>(-1)), -EBADF);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 0, F_DUPFD, limit), -EINVAL);
	// The table did not grow for any of them.
	KEXPECT_EQ(capacity(), 32U);
}

KTEST(files, dup_family)
{
	private_table t;
	if (!t.mine)
		return;
	for (int i = 0; i < 6; i++)
		KEXPECT_EQ(open_test_file(), i);
	struct file *five = fget(5);
	KEXPECT_TRUE(five != nullptr);
	KEXPECT_EQ(call(__ia32_sys_dup3, 5, 5, 0), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_dup3, 5, 6, 0x1), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_dup2, 5, 5), 5);
	KEXPECT_EQ(call(__ia32_sys_dup2, 9, 9), -EBADF);
	KEXPECT_EQ(call(__ia32_sys_dup, 5), 6);
	struct file *six = fget(6);
	KEXPECT_TRUE(six == five);
	fput(six);
	fput(five);
	// dup2 onto an open descriptor closes the file that was there.
	releases = flushes = 0;
	KEXPECT_EQ(call(__ia32_sys_dup2, 5, 0), 0);
	KEXPECT_EQ(flushes, 1);
	settle_live(5);
	KEXPECT_EQ(releases, 1);
	KEXPECT_TRUE(fget(0) == five);
	fput(five);
	// Three descriptors name it: 0, 5 and 6.
	KEXPECT_EQ(atomic_long_read(&five->f_count), 3L);
	// O_CLOEXEC through dup3 and F_DUPFD_CLOEXEC; F_GETFD/F_SETFD.
	KEXPECT_EQ(call(__ia32_sys_dup3, 5, 10, O_CLOEXEC), 10);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 10, F_GETFD), FD_CLOEXEC);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 5, F_GETFD), 0);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 5, F_DUPFD_CLOEXEC, 7), 7);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 5, F_DUPFD, 8), 8);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 7, F_GETFD), FD_CLOEXEC);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 8, F_GETFD), 0);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 8, F_SETFD, FD_CLOEXEC), 0);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 8, F_GETFD), FD_CLOEXEC);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 8, F_SAME_FILE, 5), 1);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 8, F_SAME_FILE, 1), 0);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 8, F_SAME_FILE, 20), -EBADF);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 8, 99), -EINVAL);
	// Close-on-exec closes exactly the marked descriptors: 7, 8 and 10.
	releases = 0;
	do_close_on_exec(current_files());
	static const unsigned long marked[] = {7, 8, 10};
	for (unsigned long fd : marked)
		KEXPECT_EQ(call(__ia32_sys_close, fd), -EBADF);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 5, F_GETFD), 0);
	KEXPECT_TRUE(fget(5) == five);
	fput(five);
	// close_range with 0x4 only marks.
	KEXPECT_EQ(call(__ia32_sys_close_range, 4, 6, CLOSE_RANGE_CLOEXEC), 0);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 4, F_GETFD), FD_CLOEXEC);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 6, F_GETFD), FD_CLOEXEC);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 3, F_GETFD), 0);
	KEXPECT_EQ(call(__ia32_sys_close_range, 6, 4, 0), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_close_range, 4, 6, 0x1), -EINVAL);
}

KTEST(files, status_flags)
{
	private_table t;
	if (!t.mine)
		return;
	struct file *f = test_file(O_RDWR | O_DSYNC);
	if (!f)
		return;
	KEXPECT_EQ(f->f_mode & (FM_READ | FM_WRITE), FM_READ | FM_WRITE);
	KEXPECT_EQ(f->f_iocb_flags, KIO_DSYNC);
	const int fd = get_unused_fd_flags(0);
	fd_install(static_cast<unsigned int>(fd), f);
	KEXPECT_EQ(call(__ia32_sys_fcntl, fd, F_GETFL), static_cast<long>(O_RDWR | O_DSYNC));
	// Only O_APPEND, O_NONBLOCK, O_DIRECT and O_KEEP_ATIME change.
	KEXPECT_EQ(call(__ia32_sys_fcntl, fd, F_SETFL, O_APPEND | O_NONBLOCK | O_WRONLY | O_TRUNC), 0);
	KEXPECT_EQ(call(__ia32_sys_fcntl, fd, F_GETFL), static_cast<long>(O_RDWR | O_DSYNC | O_APPEND | O_NONBLOCK));
	KEXPECT_EQ(f->f_iocb_flags, KIO_DSYNC | KIO_APPEND);
	// O_DIRECT needs direct I/O support.
	KEXPECT_EQ(call(__ia32_sys_fcntl, fd, F_SETFL, O_DIRECT), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_fcntl, fd, F_SETFL, 0), 0);
	KEXPECT_EQ(call(__ia32_sys_fcntl, fd, F_GETFL), static_cast<long>(O_RDWR | O_DSYNC));
	// Access mode 3 opens for neither reading nor writing.
	struct file *none = test_file(3);
	if (none) {
		KEXPECT_EQ(none->f_mode & (FM_READ | FM_WRITE | FM_CAN_READ), 0U);
		fput(none);
	}
	struct file *ro = test_file(O_RDONLY);
	if (ro) {
		KEXPECT_EQ(ro->f_mode & (FM_READ | FM_WRITE | FM_CAN_READ), FM_READ | FM_CAN_READ);
		fput(ro);
	}
}

KTEST(files, copies_and_lookups)
{
	private_table t;
	if (!t.mine)
		return;
	KEXPECT_EQ(open_test_file(), 0);
	KEXPECT_EQ(open_test_file(), 1);
	KEXPECT_EQ(call(__ia32_sys_dup2, 1, 40), 40);
	const int reserved = get_unused_fd_flags(0); // an open in progress
	KEXPECT_EQ(reserved, 2);
	struct file *one = fget(1);
	const long before = atomic_long_read(&one->f_count);
	// Single user: fdget borrows without a reference and without the position lock.
	struct fd f = fdget_pos(1);
	KEXPECT_EQ(f.word, reinterpret_cast<unsigned long>(one));
	KEXPECT_EQ(atomic_long_read(&one->f_count), before);
	fdput_pos(f);
	// The copy holds references on every file and not the reserved slot.
	struct files_struct *copy = dup_fd(current_files(), nullptr);
	KEXPECT_FALSE(IS_ERR(copy));
	if (IS_ERR(copy))
		return;
	KEXPECT_EQ(atomic_long_read(&one->f_count), before + 2);
	KEXPECT_EQ(files_fdtable(copy)->max_fds, 64U);
	KEXPECT_FALSE(test_bit(2, files_fdtable(copy)->open_fds));
	KEXPECT_TRUE(test_bit(40, files_fdtable(copy)->open_fds));
	put_files_struct(copy);
	KEXPECT_EQ(atomic_long_read(&one->f_count), before);
	// A shared table makes fdget take a reference.
	atomic_inc(&current_files()->count);
	f = fdget(1);
	KEXPECT_EQ(f.word, reinterpret_cast<unsigned long>(one) | FDPUT_FPUT);
	KEXPECT_EQ(atomic_long_read(&one->f_count), before + 1);
	fdput(f);
	atomic_dec(&current_files()->count);
	put_unused_fd(2);
	fput(one);
	// A location-only file is refused by fget and accepted by fget_raw.
	one->f_mode |= FM_PATH;
	KEXPECT_TRUE(fget(1) == nullptr);
	struct file *raw = fget_raw(1);
	KEXPECT_TRUE(raw == one);
	if (raw)
		fput(raw);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 1, F_GETFL), static_cast<long>(O_RDWR));
	KEXPECT_EQ(call(__ia32_sys_fcntl, 1, F_SETFL, 0), -EBADF);
	one->f_mode &= ~FM_PATH;
}

namespace {
struct child_view {
	struct files_struct *table;
	struct file *zero;
};

int look_at_table(void *arg)
{
	auto *view = static_cast<struct child_view *>(arg);
	view->table = current->files;
	struct file *f = fget(0);
	view->zero = f;
	if (f)
		fput(f);
	do_exit(0);
}
} // namespace

// A new process gets a copy of its parent's table (the same open files,
// each with one more reference) or, asked to share, the table itself; its
// exit gives everything back.
KTEST(files, process_creation_copies_or_shares_the_table)
{
	private_table t;
	if (!t.mine)
		return;
	KEXPECT_EQ(open_test_file(), 0);
	struct file *zero = fget(0);
	KEXPECT_TRUE(zero != nullptr);
	if (!zero)
		return;
	const long refs = atomic_long_read(&zero->f_count);
	const int users = atomic_read(&t.mine->count);
	const struct {
		unsigned long flags;
		bool shared;
	} cases[] = {{SIGCHLD, false}, {SIGCHLD | CLONE_FILES, true}};
	for (const auto &c : cases) {
		struct child_view view = {};
		int status = -1;
		const int pid = kernel_thread(look_at_table, &view, "files-child", c.flags);
		KEXPECT_GT(pid, 0);
		KEXPECT_EQ(kernel_wait(pid, &status), pid);
		KEXPECT_EQ(view.table == t.mine, c.shared);
		KEXPECT_TRUE(view.table != nullptr);
		KEXPECT_EQ(view.zero, zero);
		settle_live(1);
		KEXPECT_EQ(atomic_long_read(&zero->f_count), refs);
		KEXPECT_EQ(atomic_read(&t.mine->count), users);
	}
	fput(zero);
}
