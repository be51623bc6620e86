// select and poll through their wrappers on pipes and ramfs files: readiness
// bits, closed and negative descriptors, argument errors, timeouts judged by
// the monotonic clock, wake-ups from another thread and the extension pages
// of the wait table.
#include <kavro/completion.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/ktest.h>
#include <kavro/ktime.h>
#include <kavro/pipe_fs.h>
#include <kavro/poll.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/read_write.h>
#include <kavro/timer.h>
#include <x86/syscall.h>
#include "test_threads.h"
#include "user_calls.h"

using ktest_user::call;

namespace {

constexpr unsigned long AREA = ktest_user::USER_BASE + 0x400000;

struct pollrec {
	s32 fd;
	s16 events;
	s16 revents;
};

// A pipe in the test's table: its read and write descriptors.
struct test_pipe {
	int rd = -1, wr = -1;
	explicit test_pipe(ktest_user::call_area &u)
	{
		int *fds = reinterpret_cast<int *>(u.buf + 0xf00);
		if (call(__ia32_sys_pipe2, u.ubuf() + 0xf00, 0) == 0) {
			rd = fds[0];
			wr = fds[1];
		}
	}
};

long write_byte(int fd, ktest_user::call_area &u)
{
	u.buf[0xff0] = 'x';
	return call(__ia32_sys_write, static_cast<unsigned long>(fd), u.ubuf() + 0xff0, 1);
}

// Writes one byte into a pipe file after a delay, from another thread.
struct late_writer {
	struct file *file;
	unsigned int delay_ms;
	struct completion done;
};

int late_writer_fn(void *data)
{
	struct late_writer *w = static_cast<struct late_writer *>(data);
	msleep(w->delay_ms);
	s64 pos = 0;
	__kernel_write(w->file, "y", 1, &pos);
	complete(&w->done);
	return 0;
}

} // namespace

KTEST(poll, poll_reports_pipe_readiness)
{
	ktest_user::call_area u(AREA);
	ktest_user::private_fd_table t;
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	test_pipe p(u);
	KEXPECT_GE(p.rd, 0);
	pollrec *r = reinterpret_cast<pollrec *>(u.buf);
	const unsigned long recs = u.ubuf();
	// Negative descriptors are skipped, closed ones report POLLNVAL and count.
	r[0] = {p.rd, static_cast<s16>(POLLIN), 0x55};
	r[1] = {p.wr, static_cast<s16>(POLLOUT), 0x55};
	r[2] = {-1, static_cast<s16>(POLLIN), 0x55};
	r[3] = {40, static_cast<s16>(POLLIN), 0x55};
	KEXPECT_EQ(call(__ia32_sys_poll, recs, 4, 0), 2);
	KEXPECT_EQ(r[0].revents, 0);
	KEXPECT_EQ(r[1].revents, static_cast<s16>(POLLOUT));
	KEXPECT_EQ(r[2].revents, 0);
	KEXPECT_EQ(r[3].revents, static_cast<s16>(POLLNVAL));
	// Only the returned-events fields are written.
	KEXPECT_EQ(r[2].fd, -1);
	KEXPECT_EQ(r[1].events, static_cast<s16>(POLLOUT));
	// Data makes the read end readable; asking for nothing still reports hang-ups.
	KEXPECT_EQ(write_byte(p.wr, u), 1);
	r[0].events = static_cast<s16>(POLLIN | POLLRDNORM | POLLOUT);
	KEXPECT_EQ(call(__ia32_sys_poll, recs, 1, 0), 1);
	KEXPECT_EQ(r[0].revents, static_cast<s16>(POLLIN | POLLRDNORM));
	KEXPECT_EQ(call(__ia32_sys_close, static_cast<unsigned long>(p.wr)), 0);
	r[0].events = 0;
	KEXPECT_EQ(call(__ia32_sys_poll, recs, 1, 0), 1);
	KEXPECT_EQ(r[0].revents, static_cast<s16>(POLLHUP));
	// A file without a poll operation is always ready for reading and writing.
	const long reg = call(__ia32_sys_open, u.name("/poll_reg"), O_CREAT | O_RDWR, 0644);
	r[0] = {static_cast<s32>(reg), static_cast<s16>(POLLIN | POLLOUT | POLLPRI), 0};
	KEXPECT_EQ(call(__ia32_sys_poll, recs, 1, 0), 1);
	KEXPECT_EQ(r[0].revents, static_cast<s16>(POLLIN | POLLOUT));
}

KTEST(poll, poll_argument_errors)
{
	ktest_user::call_area u(AREA);
	ktest_user::private_fd_table t;
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	// More records than the descriptor limit; records that cannot be read or written back.
	const unsigned long limit = task_rlimit(current, RLIMIT_NOFILE);
	KEXPECT_EQ(call(__ia32_sys_poll, u.ubuf(), limit + 1, 0), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_poll, u.unmapped(), 1, 0), -EFAULT);
	KEXPECT_EQ(call(__ia32_sys_poll, 0xC0000000UL, 1, 0), -EFAULT);
	// No records and a zero timeout: nothing to do.
	KEXPECT_EQ(call(__ia32_sys_poll, 0, 0, 0), 0);
	// ppoll: timespec checks and the mask size.
	s64 *ts = reinterpret_cast<s64 *>(u.buf + 0x800);
	ts[0] = 0;
	ts[1] = 1000000000;
	KEXPECT_EQ(call(__ia32_sys_ppoll, u.ubuf(), 0, u.ubuf() + 0x800, 0, 8), -EINVAL);
	ts[1] = 0;
	KEXPECT_EQ(call(__ia32_sys_ppoll, u.ubuf(), 0, u.unmapped(), 0, 8), -EFAULT);
	KEXPECT_EQ(call(__ia32_sys_ppoll, u.ubuf(), 0, u.ubuf() + 0x800, u.ubuf() + 0x900, 4), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_ppoll, u.ubuf(), 0, u.ubuf() + 0x800, u.ubuf() + 0x900, 8), 0);
	ts[0] = -1;
	KEXPECT_EQ(call(__ia32_sys_ppoll, u.ubuf(), 0, u.ubuf() + 0x800, 0, 8), -EINVAL);
}

KTEST(poll, timeouts_run_their_length)
{
	ktest_user::call_area u(AREA);
	ktest_user::private_fd_table t;
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	test_pipe p(u);
	pollrec *r = reinterpret_cast<pollrec *>(u.buf);
	r[0] = {p.rd, static_cast<s16>(POLLIN), 0};
	ktime_t start = ktime_get();
	KEXPECT_EQ(call(__ia32_sys_poll, u.ubuf(), 1, 30), 0);
	KEXPECT_GE(ktime_get() - start, 30 * NSEC_PER_MSEC);
	// ppoll writes back what was left: nothing after a full timeout.
	s32 *ts32 = reinterpret_cast<s32 *>(u.buf + 0x800);
	ts32[0] = 0;
	ts32[1] = 20000000;
	start = ktime_get();
	KEXPECT_EQ(call(__ia32_sys_ppoll_time32, u.ubuf(), 1, u.ubuf() + 0x800, 0, 0), 0);
	KEXPECT_GE(ktime_get() - start, 20 * NSEC_PER_MSEC);
	KEXPECT_EQ(ts32[0], 0);
	KEXPECT_EQ(ts32[1], 0);
	// select with a timeval: the same, and the timeval is written back.
	s32 *tv = reinterpret_cast<s32 *>(u.buf + 0x900);
	tv[0] = 0;
	tv[1] = 25000;
	unsigned long *set = reinterpret_cast<unsigned long *>(u.buf + 0xa00);
	set[0] = 1UL << p.rd;
	start = ktime_get();
	KEXPECT_EQ(call(__ia32_sys_select, static_cast<unsigned long>(p.rd + 1), u.ubuf() + 0xa00, 0, 0, u.ubuf() + 0x900),
		   0);
	KEXPECT_GE(ktime_get() - start, 25 * NSEC_PER_MSEC);
	KEXPECT_EQ(set[0], 0UL);
	KEXPECT_EQ(tv[0], 0);
	KEXPECT_EQ(tv[1], 0);
}

KTEST(poll, wakeup_from_another_thread)
{
	ktest_user::call_area u(AREA);
	ktest_user::private_fd_table t;
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	test_pipe p(u);
	struct late_writer w = {fget(static_cast<unsigned int>(p.wr)), 10, {}};
	init_completion(&w.done);
	pollrec *r = reinterpret_cast<pollrec *>(u.buf);
	r[0] = {p.rd, static_cast<s16>(POLLIN), 0};
	r[1] = {p.rd, static_cast<s16>(POLLPRI), 0}; // never ready: woken but not counted
	// A timeout far away: poll returns on the write, long before it.
	s64 *ts = reinterpret_cast<s64 *>(u.buf + 0x800);
	ts[0] = 100;
	ts[1] = 0;
	const ktime_t start = ktime_get();
	struct task_struct *th = start_test_thread(late_writer_fn, &w, "poll_writer");
	KEXPECT_FALSE(IS_ERR(th));
	if (IS_ERR(th)) {
		fput(w.file);
		return;
	}
	KEXPECT_EQ(call(__ia32_sys_ppoll, u.ubuf(), 2, u.ubuf() + 0x800, 0, 8), 1);
	KEXPECT_EQ(r[0].revents, static_cast<s16>(POLLIN));
	KEXPECT_EQ(r[1].revents, 0);
	const ktime_t took = ktime_get() - start;
	// The writer sleeps one tick before writing: poll waited for it (a
	// tick is measured on another clock, so only half of it is asked).
	KEXPECT_GE(took, 5 * NSEC_PER_MSEC);
	KEXPECT_LT(took, 100LL * NSEC_PER_SEC);
	// The remaining time was written back: below 100 s, above 90 s.
	KEXPECT_EQ(ts[0] >= 90 && ts[0] < 100, true);
	wait_for_completion(&w.done);
	fput(w.file);
}

KTEST(poll, select_sets_and_errors)
{
	ktest_user::call_area u(AREA);
	ktest_user::private_fd_table t;
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	test_pipe p(u);
	unsigned long *in = reinterpret_cast<unsigned long *>(u.buf + 0x100);
	unsigned long *out = reinterpret_cast<unsigned long *>(u.buf + 0x200);
	unsigned long *ex = reinterpret_cast<unsigned long *>(u.buf + 0x300);
	s32 *tv = reinterpret_cast<s32 *>(u.buf + 0x400);
	const unsigned long uin = u.ubuf() + 0x100, uout = u.ubuf() + 0x200, uex = u.ubuf() + 0x300,
			    utv = u.ubuf() + 0x400;
	tv[0] = tv[1] = 0;
	// Both ends asked for everything: the write end is writable, nothing else.
	in[0] = out[0] = ex[0] = (1UL << p.rd) | (1UL << p.wr);
	KEXPECT_EQ(call(__ia32_sys_select, 32, uin, uout, uex, utv), 1);
	KEXPECT_EQ(in[0], 0UL);
	KEXPECT_EQ(out[0], 1UL << p.wr);
	KEXPECT_EQ(ex[0], 0UL);
	// A set bit for a descriptor that is not open: -EBADF before waiting.
	in[0] = 1UL << 20;
	KEXPECT_EQ(call(__ia32_sys_select, 32, uin, 0, 0, 0), -EBADF);
	KEXPECT_EQ(call(__ia32_sys_select, static_cast<unsigned long>(-1), uin, 0, 0, utv), -EINVAL);
	// Bits at and above n are ignored.
	in[0] = 1UL << 20;
	KEXPECT_EQ(call(__ia32_sys_select, 20, uin, 0, 0, utv), 0);
	// n above the table's capacity is cut to it: 321 descriptors' worth of
	// bitmaps would be on the heap, but the sets are only read to the capacity.
	const unsigned int cap = files_fdtable(current->files)->max_fds;
	memset(in, 0, 0x100);
	memset(out, 0, 0x100);
	in[0] = 1UL << p.rd;
	out[0] = 1UL << p.wr;
	KEXPECT_LE(cap, 1024u);
	memset(in + cap / 32, 0xff, 16); // beyond the capacity: never looked at
	KEXPECT_EQ(call(__ia32_sys_select, 100000, uin, uout, 0, utv), 1);
	KEXPECT_EQ(out[0], 1UL << p.wr);
	// Negative microseconds leave a negative remainder; an unreadable timeval or set faults.
	tv[1] = -1;
	KEXPECT_EQ(call(__ia32_sys_select, 1, 0, 0, 0, utv), -EINVAL);
	tv[1] = 0;
	KEXPECT_EQ(call(__ia32_sys_select, 1, 0, 0, 0, u.unmapped()), -EFAULT);
	KEXPECT_EQ(call(__ia32_sys_select, 1, u.unmapped(), 0, 0, utv), -EFAULT);
	// old_select takes its five arguments as a block.
	u32 *block = reinterpret_cast<u32 *>(u.buf + 0x500);
	out[0] = 1UL << p.wr;
	block[0] = static_cast<u32>(p.wr + 1);
	block[1] = 0;
	block[2] = static_cast<u32>(uout);
	block[3] = 0;
	block[4] = static_cast<u32>(utv);
	KEXPECT_EQ(call(__ia32_sys_old_select, u.ubuf() + 0x500), 1);
	KEXPECT_EQ(call(__ia32_sys_old_select, u.unmapped()), -EFAULT);
	// pselect6: nanoseconds up to 999999999; the mask block and its checks.
	s64 *ts = reinterpret_cast<s64 *>(u.buf + 0x600);
	ts[0] = 0;
	ts[1] = 999999999;
	u32 *mb = reinterpret_cast<u32 *>(u.buf + 0x700);
	mb[0] = static_cast<u32>(u.ubuf() + 0x710);
	mb[1] = 8;
	out[0] = 1UL << p.wr;
	KEXPECT_EQ(call(__ia32_sys_pselect6, static_cast<unsigned long>(p.wr + 1), 0, uout, 0, u.ubuf() + 0x600,
			u.ubuf() + 0x700),
		   1);
	ts[1] = 1000000000;
	KEXPECT_EQ(call(__ia32_sys_pselect6, 1, 0, 0, 0, u.ubuf() + 0x600, 0), -EINVAL);
	ts[1] = 0;
	mb[1] = 16;
	KEXPECT_EQ(call(__ia32_sys_pselect6, 1, 0, 0, 0, u.ubuf() + 0x600, u.ubuf() + 0x700), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_pselect6, 1, 0, 0, 0, u.ubuf() + 0x600, 0xbffffffcUL), -EFAULT);
	s32 *ts32 = reinterpret_cast<s32 *>(u.buf + 0x600);
	ts32[0] = 0;
	ts32[1] = 1000000000;
	KEXPECT_EQ(call(__ia32_sys_pselect6_time32, 1, 0, 0, 0, u.ubuf() + 0x600, 0), -EINVAL);
}

KTEST(poll, select_over_many_pipes_uses_extension_pages)
{
	ktest_user::call_area u(AREA);
	ktest_user::private_fd_table t;
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	// 60 read ends: more registrations than the inline entries and more
	// than one extension page holds.
	constexpr int N = 60;
	int rd[N], wr[N];
	for (int i = 0; i < N; i++) {
		test_pipe p(u);
		rd[i] = p.rd;
		wr[i] = p.wr;
	}
	KEXPECT_GE(rd[N - 1], 0);
	if (rd[N - 1] < 0)
		return;
	unsigned long *in = reinterpret_cast<unsigned long *>(u.buf + 0x100);
	memset(in, 0, 64);
	int maxfd = 0;
	for (int i = 0; i < N; i++) {
		in[rd[i] / 32] |= 1UL << (rd[i] % 32);
		maxfd = rd[i] > maxfd ? rd[i] : maxfd;
	}
	struct late_writer w = {fget(static_cast<unsigned int>(wr[N - 3])), 10, {}};
	init_completion(&w.done);
	struct task_struct *th = start_test_thread(late_writer_fn, &w, "select_writer");
	KEXPECT_FALSE(IS_ERR(th));
	if (IS_ERR(th)) {
		fput(w.file);
		return;
	}
	KEXPECT_EQ(call(__ia32_sys_select, static_cast<unsigned long>(maxfd + 1), u.ubuf() + 0x100, 0, 0, 0), 1);
	for (int i = 0; i < N; i++)
		KEXPECT_EQ(!!(in[rd[i] / 32] & (1UL << (rd[i] % 32))), i == N - 3);
	wait_for_completion(&w.done);
	fput(w.file);
	// Every registration was removed again: the queues are empty.
	struct file *f = fget(static_cast<unsigned int>(rd[0]));
	KEXPECT_FALSE(waitqueue_active(&get_pipe_info(f)->rd_wait));
	fput(f);
}

KTEST(poll, keyed_wakeups_wake_only_interested_entries)
{
	ktest_user::call_area u(AREA);
	ktest_user::private_fd_table t;
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	test_pipe p(u);
	struct file *f = fget(static_cast<unsigned int>(p.rd));
	KEXPECT_TRUE(f != nullptr);
	if (!f)
		return;
	struct wait_queue_head *wq = &get_pipe_info(f)->rd_wait;
	struct poll_wqueues table;
	poll_initwait(&table);
	table.pt.key = POLLIN | POLLRDNORM;
	KEXPECT_EQ(vfs_poll(f, &table.pt), 0u);
	KEXPECT_EQ(table.inline_index, 1);
	KEXPECT_EQ(table.inline_entries[0].key, POLLIN | POLLRDNORM);
	KEXPECT_EQ(table.triggered, 0);
	KEXPECT_TRUE(waitqueue_active(wq));
	// A wake-up whose key shares no bit with the entry's is ignored; one
	// that does, or one without a key, sets the flag.
	__wake_up(wq, TASK_NORMAL, 1, reinterpret_cast<void *>(static_cast<unsigned long>(POLLOUT | POLLWRNORM)));
	KEXPECT_EQ(table.triggered, 0);
	__wake_up(wq, TASK_NORMAL, 1, reinterpret_cast<void *>(static_cast<unsigned long>(POLLIN)));
	KEXPECT_EQ(table.triggered, 1);
	table.triggered = 0;
	__wake_up(wq, TASK_NORMAL, 1, nullptr);
	KEXPECT_EQ(table.triggered, 1);
	poll_freewait(&table);
	KEXPECT_FALSE(waitqueue_active(wq));
	fput(f);
}
