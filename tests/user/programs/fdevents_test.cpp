// Event descriptors as a program uses them: epoll over pipes (level and edge
// triggered, one-shot, exclusive wake-ups, nesting and loops, closing the
// watched file), eventfd counters, signalfd reads of blocked signals and
// timerfd expirations, with the errors of each call. Runs under virtual
// time, so the timer counts are exact to a tick.
#include <user/printf.h>
#include <user/string.h>
#include <user/sys.h>
#include <user/test.h>

namespace {

constexpr unsigned EPOLLIN = 0x1, EPOLLPRI = 0x2, EPOLLOUT = 0x4, EPOLLERR = 0x8, EPOLLHUP = 0x10,
		 EPOLLRDNORM = 0x40;
constexpr unsigned EPOLLEXCLUSIVE = 1u << 28, EPOLLONESHOT = 1u << 30, EPOLLET = 1u << 31;
constexpr int EPOLL_CTL_ADD = 1, EPOLL_CTL_DEL = 2, EPOLL_CTL_MOD = 3;
constexpr int SIGRT2 = 34;

struct epoll_event {
	unsigned events;
	unsigned long long data;
} __attribute__((packed));
static_assert(sizeof(epoll_event) == 12);

struct pollfd {
	int fd;
	short events, revents;
};

struct itimerspec64 {
	kernel_timespec interval, value;
};

struct signalfd_siginfo {
	unsigned ssi_signo;
	int ssi_errno, ssi_code;
	unsigned ssi_pid, ssi_uid;
	int ssi_fd;
	unsigned ssi_tid, ssi_band, ssi_overrun, ssi_trapno;
	int ssi_status, ssi_int;
	unsigned long long ssi_ptr, ssi_utime, ssi_stime, ssi_addr;
	unsigned short ssi_addr_lsb, pad2;
	int ssi_syscall;
	unsigned long long ssi_call_addr;
	unsigned ssi_arch;
	unsigned char pad[28];
} __attribute__((packed));
static_assert(sizeof(signalfd_siginfo) == 128);

struct kernel_sigaction {
	void (*handler)(int);
	unsigned long flags;
	void (*restorer)();
	unsigned long long mask;
};

constexpr long long MS = 1000000LL;

int epoll_create1(int flags) { return syscall(SYS_epoll_create1, flags); }
int epoll_ctl(int ep, int op, int fd, unsigned events, unsigned long long data = 0)
{
	epoll_event ev = {events, data};
	return syscall(SYS_epoll_ctl, ep, op, fd, &ev);
}
int epoll_wait(int ep, epoll_event *evs, int max, int timeout_ms)
{
	return syscall(SYS_epoll_wait, ep, evs, max, timeout_ms);
}
// How many events a wait of 0 ms reports.
int ready_now(int ep)
{
	epoll_event evs[8];
	return epoll_wait(ep, evs, 8, 0);
}
int poll_one(int fd, short events)
{
	pollfd p = {fd, events, 0};
	const int n = syscall(SYS_poll, &p, 1, 0);
	return n < 0 ? n : p.revents;
}
void sleep_ms(int ms)
{
	old_timespec32 t = {ms / 1000, (ms % 1000) * 1000000};
	sys_nanosleep(&t, nullptr);
}
long long mono_ns()
{
	kernel_timespec t = {};
	syscall(SYS_clock_gettime, 1, &t);
	return t.tv_sec * 1000000000LL + t.tv_nsec;
}
template <typename... F>
void close_all(F... fds)
{
	(sys_close(fds), ...);
}
void put_byte(int fd) { sys_write(fd, "x", 1); }
void drain(int fd)
{
	char buf[64];
	sys_read(fd, buf, sizeof(buf));
}

// The text of /proc/self/fdinfo/<fd> (proc is mounted on first use).
void read_fdinfo(int fd, char *buf, size_t size)
{
	sys_mkdir("/proc", 0555);
	sys_mount("proc", "/proc", "proc", 0, nullptr);
	char path[64];
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	memset(buf, 0, size);
	const int f = sys_open(path, 0);
	if (f < 0)
		return;
	sys_read(f, buf, size - 1);
	sys_close(f);
}

void block_signals(unsigned long long set)
{
	syscall(SYS_rt_sigprocmask, 0 /* SIG_BLOCK */, &set, nullptr, 8);
}
unsigned long long sigbit(int sig) { return 1ULL << (sig - 1); }
void on_signal(int) {}
// Signals sent to process 1 need a handler to be queued at all.
void handle(int sig)
{
	kernel_sigaction sa = {on_signal, 0, nullptr, 0};
	syscall(SYS_rt_sigaction, sig, &sa, nullptr, 8);
}
int signalfd(int fd, unsigned long long mask, int flags)
{
	return syscall(SYS_signalfd4, fd, &mask, 8, flags);
}

int timerfd_settime(int fd, int flags, long long value_ns, long long interval_ns, itimerspec64 *old = nullptr)
{
	itimerspec64 its = {{interval_ns / 1000000000LL, interval_ns % 1000000000LL},
			    {value_ns / 1000000000LL, value_ns % 1000000000LL}};
	return syscall(SYS_timerfd_settime, fd, flags, &its, old);
}
long long read_u64(int fd, long *ret = nullptr)
{
	unsigned long long v = 0;
	const long r = sys_read(fd, &v, 8);
	if (ret)
		*ret = r;
	return r == 8 ? static_cast<long long>(v) : r;
}
long write_u64(int fd, unsigned long long v) { return sys_write(fd, &v, 8); }

} // namespace

// epoll_create, epoll_ctl and epoll_wait refuse bad requests in order.
TEST(epoll_call_errors)
{
	EXPECT_EQ(syscall(SYS_epoll_create, 0), -EINVAL);
	EXPECT_EQ(syscall(SYS_epoll_create, -1), -EINVAL);
	EXPECT_EQ(epoll_create1(1), -EINVAL);
	const int ep = epoll_create1(O_CLOEXEC);
	ASSERT_GE(ep, 0);
	EXPECT_EQ(syscall(SYS_fcntl64, ep, 1 /* F_GETFD */), 1);
	const int ep2 = syscall(SYS_epoll_create, 1);
	ASSERT_GE(ep2, 0);
	EXPECT_EQ(syscall(SYS_fcntl64, ep2, 1), 0);
	int p[2];
	ASSERT_EQ(sys_pipe(p), 0);
	const int file = sys_open("/epoll-plain", 0102 /* O_CREAT | O_RDWR */, 0600);
	ASSERT_GE(file, 0);
	struct {
		int fd, op, target;
		unsigned events;
		int expected;
	} cases[] = {
		{ep, EPOLL_CTL_ADD, ep, EPOLLIN, -EINVAL},                          // itself
		{ep, EPOLL_CTL_ADD, 999, EPOLLIN, -EBADF},                          // no target
		{999, EPOLL_CTL_ADD, p[0], EPOLLIN, -EBADF},                        // no instance
		{p[1], EPOLL_CTL_ADD, p[0], EPOLLIN, -EINVAL},                      // not an instance
		{ep, EPOLL_CTL_ADD, file, EPOLLIN, -EPERM},                         // no poll operation
		{ep, EPOLL_CTL_DEL, p[0], 0, -ENOENT},                              // not watched
		{ep, EPOLL_CTL_MOD, p[0], EPOLLIN, -ENOENT},                        // not watched
		{ep, EPOLL_CTL_ADD, p[0], EPOLLIN | EPOLLPRI | EPOLLEXCLUSIVE, -EINVAL}, // exclusive with POLLPRI
		{ep, EPOLL_CTL_ADD, ep2, EPOLLIN | EPOLLEXCLUSIVE, -EINVAL},        // exclusive on an instance
		{ep, 7, p[0], EPOLLIN, -EINVAL},                                    // no such operation
		{ep, EPOLL_CTL_ADD, p[0], EPOLLIN, 0},
		{ep, EPOLL_CTL_ADD, p[0], EPOLLIN, -EEXIST},                        // twice
		{ep, EPOLL_CTL_ADD, p[1], EPOLLOUT | EPOLLEXCLUSIVE, 0},
		{ep, EPOLL_CTL_MOD, p[1], EPOLLOUT, -EINVAL},                       // exclusive items stay as they are
		{ep, EPOLL_CTL_MOD, p[0], EPOLLIN | EPOLLEXCLUSIVE, -EINVAL},       // no exclusive modify
		{ep, EPOLL_CTL_DEL, p[0], 0, 0},
		{ep, EPOLL_CTL_DEL, p[0], 0, -ENOENT},
	};
	for (auto &c : cases)
		if (!EXPECT_EQ(epoll_ctl(c.fd, c.op, c.target, c.events), c.expected))
			printf("  case fd %d op %d target %d events %#x\n", c.fd, c.op, c.target, c.events);
	EXPECT_EQ(syscall(SYS_epoll_ctl, ep, EPOLL_CTL_ADD, p[0], 0xc0000000), -EFAULT);
	EXPECT_EQ(syscall(SYS_epoll_ctl, ep, EPOLL_CTL_ADD, p[0], 16), -EFAULT);
	// Delete needs no event record.
	EXPECT_EQ(syscall(SYS_epoll_ctl, ep, EPOLL_CTL_DEL, p[1], 16), 0);
	epoll_event evs[2];
	EXPECT_EQ(epoll_wait(ep, evs, 0, 0), -EINVAL);
	EXPECT_EQ(epoll_wait(ep, evs, 178956971, 0), -EINVAL);
	EXPECT_EQ(syscall(SYS_epoll_wait, ep, 0xc0000000, 1, 0), -EFAULT);
	EXPECT_EQ(epoll_wait(999, evs, 1, 0), -EBADF);
	EXPECT_EQ(epoll_wait(p[0], evs, 1, 0), -EINVAL);
	// A timeout of 0 returns at once with nothing ready.
	EXPECT_EQ(epoll_wait(ep, evs, 2, 0), 0);
	kernel_timespec zero = {0, 0}, bad = {0, 1000000000};
	EXPECT_EQ(syscall(SYS_epoll_pwait2, ep, evs, 2, &zero, nullptr, 8), 0);
	EXPECT_EQ(syscall(SYS_epoll_pwait2, ep, evs, 2, &bad, nullptr, 8), -EINVAL);
	EXPECT_EQ(syscall(SYS_epoll_pwait2, ep, evs, 2, 16, nullptr, 8), -EFAULT);
	sys_close(file);
	sys_unlink("/epoll-plain");
	sys_close(ep);
	sys_close(ep2);
	sys_close(p[0]);
	sys_close(p[1]);
}

// Level-triggered: reported on every wait until drained, with the user's data.
TEST(epoll_level_triggered_pipe)
{
	int p[2];
	ASSERT_EQ(sys_pipe(p), 0);
	const int ep = epoll_create1(0);
	ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], EPOLLIN, 0x1122334455667788ULL), 0);
	EXPECT_EQ(ready_now(ep), 0);
	put_byte(p[1]);
	for (int i = 0; i < 3; i++) {
		epoll_event evs[4] = {};
		ASSERT_EQ(epoll_wait(ep, evs, 4, -1), 1);
		EXPECT_EQ(evs[0].events, EPOLLIN);
		EXPECT_EQ(evs[0].data, 0x1122334455667788ULL);
	}
	drain(p[0]);
	EXPECT_EQ(ready_now(ep), 0);
	// A hang-up is reported without being asked for.
	sys_close(p[1]);
	epoll_event ev = {};
	EXPECT_EQ(epoll_wait(ep, &ev, 1, 0), 1);
	EXPECT_EQ(ev.events, EPOLLHUP);
	sys_close(ep);
	sys_close(p[0]);
}

// Edge-triggered: once per write; one-shot: once until modified.
TEST(epoll_edge_triggered_and_oneshot)
{
	int p[2], q[2];
	ASSERT_EQ(sys_pipe(p), 0);
	ASSERT_EQ(sys_pipe(q), 0);
	const int ep = epoll_create1(0);
	ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], EPOLLIN | EPOLLET, 1), 0);
	ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, q[0], EPOLLIN | EPOLLONESHOT, 2), 0);
	for (int round = 0; round < 3; round++) {
		put_byte(p[1]);
		epoll_event ev = {};
		EXPECT_EQ(epoll_wait(ep, &ev, 1, 0), 1);
		EXPECT_EQ(ev.data, 1ULL);
		EXPECT_EQ(ready_now(ep), 0); // still unread, but reported once
	}
	put_byte(q[1]);
	epoll_event ev = {};
	EXPECT_EQ(epoll_wait(ep, &ev, 1, 0), 1);
	EXPECT_EQ(ev.data, 2ULL);
	put_byte(q[1]);
	EXPECT_EQ(ready_now(ep), 0);
	// Modify re-arms it, and the data still unread is reported at once.
	ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_MOD, q[0], EPOLLIN | EPOLLONESHOT, 3), 0);
	EXPECT_EQ(epoll_wait(ep, &ev, 1, 0), 1);
	EXPECT_EQ(ev.data, 3ULL);
	EXPECT_EQ(ready_now(ep), 0);
	// The fdinfo line shows the stored mask with POLLERR|POLLHUP added.
	char info[512];
	read_fdinfo(ep, info, sizeof(info));
	char want[64];
	snprintf(want, sizeof(want), "tfd: %8d events: %8x data: %16llx", p[0], EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET,
		 1ULL);
	EXPECT_TRUE(strstr(info, want) != nullptr);
	sys_close(ep);
	close_all(p[0], p[1], q[0], q[1]);
}

// Two processes sleep in epoll_wait on one instance: one write (edge
// triggered) wakes only the one that went to sleep last.
TEST(epoll_one_event_wakes_the_latest_sleeper)
{
	int p[2];
	ASSERT_EQ(sys_pipe(p), 0);
	const int ep = epoll_create1(0);
	ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], EPOLLIN | EPOLLET), 0);
	pid_t kids[2];
	for (int i = 0; i < 2; i++) {
		kids[i] = sys_fork();
		if (kids[i] == 0) {
			epoll_event ev;
			sys_exit_group(epoll_wait(ep, &ev, 1, 2000) == 1 ? 0 : 1);
		}
		sleep_ms(20); // the first is asleep before the second
	}
	put_byte(p[1]);
	sleep_ms(20);
	int status = -1;
	EXPECT_EQ(sys_wait4(kids[0], &status, WNOHANG), 0);
	EXPECT_EQ(sys_wait4(kids[1], &status, WNOHANG), kids[1]);
	EXPECT_EQ(status, 0);
	put_byte(p[1]);
	EXPECT_EQ(sys_wait4(kids[0], &status, 0), kids[0]);
	EXPECT_EQ(status, 0);
	sys_close(ep);
	sys_close(p[0]);
	sys_close(p[1]);
}

// Exclusive items on one pipe in two instances: a write wakes one sleeping
// instance, the next write the other.
TEST(epoll_exclusive_wakes_one_instance)
{
	int p[2];
	ASSERT_EQ(sys_pipe(p), 0);
	int eps[2];
	pid_t kids[2];
	for (int i = 0; i < 2; i++) {
		eps[i] = epoll_create1(0);
		ASSERT_EQ(epoll_ctl(eps[i], EPOLL_CTL_ADD, p[0], EPOLLIN | EPOLLET | EPOLLEXCLUSIVE), 0);
	}
	for (int i = 0; i < 2; i++) {
		kids[i] = sys_fork();
		if (kids[i] == 0) {
			epoll_event ev;
			sys_exit_group(epoll_wait(eps[i], &ev, 1, 2000) == 1 ? 0 : 1);
		}
	}
	sleep_ms(20);
	put_byte(p[1]);
	sleep_ms(20);
	int status = -1, exited = 0;
	for (pid_t k : kids)
		if (sys_wait4(k, &status, WNOHANG) == k)
			exited++;
	EXPECT_EQ(exited, 1);
	put_byte(p[1]);
	sleep_ms(20);
	for (pid_t k : kids)
		if (sys_wait4(k, &status, WNOHANG) == k) {
			exited++;
			EXPECT_EQ(status, 0);
		}
	EXPECT_EQ(exited, 2);
	close_all(eps[0], eps[1], p[0], p[1]);
}

// An instance watched by another reports through it; loops and chains
// deeper than four are refused with ELOOP.
TEST(epoll_nesting_and_loops)
{
	int p[2];
	ASSERT_EQ(sys_pipe(p), 0);
	const int inner = epoll_create1(0), outer = epoll_create1(0);
	ASSERT_EQ(epoll_ctl(inner, EPOLL_CTL_ADD, p[0], EPOLLIN, 7), 0);
	ASSERT_EQ(epoll_ctl(outer, EPOLL_CTL_ADD, inner, EPOLLIN, 8), 0);
	EXPECT_EQ(ready_now(outer), 0);
	EXPECT_EQ(poll_one(inner, EPOLLIN), 0);
	put_byte(p[1]);
	epoll_event ev = {};
	EXPECT_EQ(epoll_wait(outer, &ev, 1, 0), 1);
	EXPECT_EQ(ev.data, 8ULL);
	EXPECT_EQ(ev.events, EPOLLIN);
	EXPECT_EQ(poll_one(inner, EPOLLIN | EPOLLRDNORM), EPOLLIN | EPOLLRDNORM);
	// A sleeper on the outer instance is woken through the inner one.
	drain(p[0]);
	const pid_t kid = sys_fork();
	if (kid == 0) {
		sleep_ms(20);
		put_byte(p[1]);
		sys_exit_group(0);
	}
	EXPECT_EQ(epoll_wait(outer, &ev, 1, 2000), 1);
	int status;
	sys_wait4(kid, &status, 0);
	EXPECT_EQ(epoll_ctl(inner, EPOLL_CTL_ADD, outer, EPOLLIN), -ELOOP);
	// A chain: each instance watches the next; the fifth link is too deep.
	int chain[6];
	for (int &e : chain)
		e = epoll_create1(0);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(epoll_ctl(chain[i], EPOLL_CTL_ADD, chain[i + 1], EPOLLIN), i < 4 ? 0 : -ELOOP);
	// Closing the chain from the top releases every instance.
	for (int e : chain)
		sys_close(e);
	sys_close(outer);
	sys_close(inner);
	sys_close(p[0]);
	sys_close(p[1]);
}

// The watch belongs to the open file: it goes with the file's last
// descriptor, not with the first closed.
TEST(epoll_close_removes_the_watch)
{
	int p[2];
	ASSERT_EQ(sys_pipe(p), 0);
	const int ep = epoll_create1(0);
	ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], EPOLLIN), 0);
	const int copy = syscall(SYS_dup, p[0]);
	ASSERT_GE(copy, 0);
	sys_close(p[0]);
	put_byte(p[1]);
	EXPECT_EQ(ready_now(ep), 1); // the file lives on through the copy
	EXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_DEL, p[0], 0), -EBADF);
	sys_close(copy);
	put_byte(p[1]);
	EXPECT_EQ(ready_now(ep), 0);
	char info[256];
	read_fdinfo(ep, info, sizeof(info));
	EXPECT_TRUE(strstr(info, "tfd:") == nullptr);
	// The descriptor number can be watched again.
	int q[2];
	ASSERT_EQ(sys_pipe(q), 0);
	EXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, q[0], EPOLLIN), 0);
	// Closing the instance first leaves the pipe usable.
	sys_close(ep);
	put_byte(q[1]);
	EXPECT_EQ(poll_one(q[0], EPOLLIN), EPOLLIN);
	close_all(p[1], q[0], q[1]);
}

// The counter: semaphore and whole-count reads, the overflow limit, poll.
TEST(eventfd_counts)
{
	EXPECT_EQ(syscall(SYS_eventfd2, 0, 2), -EINVAL);
	const int sem = syscall(SYS_eventfd2, 5, 1 | O_NONBLOCK);
	ASSERT_GE(sem, 0);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(read_u64(sem), 1);
	EXPECT_EQ(read_u64(sem), -EAGAIN);
	const int efd = syscall(SYS_eventfd, 3);
	ASSERT_GE(efd, 0);
	EXPECT_EQ(poll_one(efd, EPOLLIN | EPOLLOUT), EPOLLIN | EPOLLOUT);
	EXPECT_EQ(write_u64(efd, 4), 8);
	EXPECT_EQ(read_u64(efd), 7);
	EXPECT_EQ(poll_one(efd, EPOLLIN | EPOLLOUT), EPOLLOUT);
	unsigned long long small = 0;
	EXPECT_EQ(sys_read(efd, &small, 4), -EINVAL);
	EXPECT_EQ(sys_write(efd, &small, 4), -EINVAL);
	EXPECT_EQ(write_u64(efd, ~0ULL), -EINVAL);
	EXPECT_EQ(write_u64(efd, ~0ULL - 1), 8);
	EXPECT_EQ(poll_one(efd, EPOLLIN | EPOLLOUT), EPOLLIN);
	syscall(SYS_fcntl64, efd, 4 /* F_SETFL */, O_NONBLOCK);
	EXPECT_EQ(write_u64(efd, 1), -EAGAIN);
	unsigned long long big[2] = {0, 0};
	EXPECT_EQ(sys_read(efd, big, 16), 8);
	EXPECT_EQ(big[0], ~0ULL - 1);
	// A blocked reader is woken by a write from another process.
	const int wait_fd = syscall(SYS_eventfd2, 0, 0);
	const pid_t kid = sys_fork();
	if (kid == 0) {
		sleep_ms(20);
		write_u64(wait_fd, 9);
		sys_exit_group(0);
	}
	EXPECT_EQ(read_u64(wait_fd), 9);
	int status;
	sys_wait4(kid, &status, 0);
	// fdinfo and the /proc link name.
	EXPECT_EQ(write_u64(sem, 3), 8);
	char info[256];
	read_fdinfo(sem, info, sizeof(info));
	char want[48];
	snprintf(want, sizeof(want), "eventfd-count: %16x\n", 3);
	EXPECT_TRUE(strstr(info, want) != nullptr);
	EXPECT_TRUE(strstr(info, "eventfd-semaphore: 1\n") != nullptr);
	char path[48], link[64] = {};
	snprintf(path, sizeof(path), "/proc/self/fd/%d", sem);
	EXPECT_EQ(syscall(SYS_readlink, path, link, sizeof(link) - 1), 20);
	EXPECT_STREQ(link, "anon_inode:[eventfd]");
	// An eventfd watched by epoll.
	const int ep = epoll_create1(0);
	ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, efd, EPOLLIN | EPOLLET), 0);
	EXPECT_EQ(ready_now(ep), 0);
	EXPECT_EQ(write_u64(efd, 1), 8);
	EXPECT_EQ(ready_now(ep), 1);
	EXPECT_EQ(ready_now(ep), 0);
	close_all(ep, sem, efd, wait_fd);
}

// signalfd takes blocked signals of its set as 128-byte records.
TEST(signalfd_reads_blocked_signals)
{
	handle(SIGUSR1);
	handle(SIGUSR2);
	handle(SIGRT2);
	block_signals(sigbit(SIGUSR1) | sigbit(SIGUSR2) | sigbit(SIGRT2));
	unsigned long long mask = sigbit(SIGUSR1);
	EXPECT_EQ(syscall(SYS_signalfd4, -1, &mask, 16, 0), -EINVAL);
	EXPECT_EQ(syscall(SYS_signalfd4, -1, 16, 8, 0), -EFAULT);
	EXPECT_EQ(signalfd(-1, mask, 1), -EINVAL);
	int p[2];
	ASSERT_EQ(sys_pipe(p), 0);
	EXPECT_EQ(signalfd(p[0], mask, 0), -EINVAL);
	EXPECT_EQ(signalfd(999, mask, 0), -EBADF);
	const int sfd = signalfd(-1, mask | sigbit(SIGKILL), O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(sfd, 0);
	signalfd_siginfo rec[3];
	EXPECT_EQ(sys_read(sfd, rec, sizeof(rec)), -EAGAIN);
	EXPECT_EQ(poll_one(sfd, EPOLLIN), 0);
	const int me = sys_getpid();
	sys_kill(me, SIGUSR1);
	EXPECT_EQ(poll_one(sfd, EPOLLIN), EPOLLIN);
	EXPECT_EQ(sys_read(sfd, rec, 100), -EINVAL);
	EXPECT_EQ(sys_read(sfd, rec, sizeof(rec)), 128);
	EXPECT_EQ(rec[0].ssi_signo, (unsigned)SIGUSR1);
	EXPECT_EQ(rec[0].ssi_code, 0);
	EXPECT_EQ(rec[0].ssi_pid, (unsigned)me);
	// A new mask on the same descriptor.
	EXPECT_EQ(signalfd(sfd, sigbit(SIGUSR2) | sigbit(SIGRT2), 0), sfd);
	sys_kill(me, SIGUSR1);
	sys_kill(me, SIGUSR2);
	struct {
		int signo, errno_, code, pid, uid, value;
		int pad[26];
	} info = {SIGRT2, 0, -1 /* SI_QUEUE */, me, 0, 77, {}};
	EXPECT_EQ(syscall(SYS_rt_sigqueueinfo, me, SIGRT2, &info), 0);
	info.value = 78;
	EXPECT_EQ(syscall(SYS_rt_sigqueueinfo, me, SIGRT2, &info), 0);
	// Three accepted are pending: a 256-byte read takes two whole records.
	memset(rec, 0, sizeof(rec));
	EXPECT_EQ(sys_read(sfd, rec, 256), 256);
	EXPECT_EQ(rec[0].ssi_signo, (unsigned)SIGUSR2);
	EXPECT_EQ(rec[1].ssi_signo, (unsigned)SIGRT2);
	EXPECT_EQ(rec[1].ssi_code, -1);
	EXPECT_EQ(rec[1].ssi_int, 77);
	EXPECT_EQ(rec[1].ssi_ptr, 77ULL);
	EXPECT_EQ(sys_read(sfd, rec, sizeof(rec)), 128);
	EXPECT_EQ(rec[0].ssi_int, 78);
	// SIGUSR1 is left pending for others.
	unsigned long long pending = 0;
	syscall(SYS_rt_sigpending, &pending, 8);
	EXPECT_EQ(pending & sigbit(SIGUSR1), sigbit(SIGUSR1));
	char fdinfo[128];
	read_fdinfo(sfd, fdinfo, sizeof(fdinfo));
	EXPECT_TRUE(strstr(fdinfo, "sigmask:\t0000000200000800\n") != nullptr);
	// A blocking read on a descriptor without O_NONBLOCK waits for a sender;
	// epoll sees the signal too.
	const int bfd = signalfd(-1, sigbit(SIGUSR1), 0);
	EXPECT_EQ(sys_read(bfd, rec, sizeof(rec)), 128); // the one left pending above
	const int ep = epoll_create1(0);
	ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, bfd, EPOLLIN), 0);
	EXPECT_EQ(ready_now(ep), 0);
	const pid_t kid = sys_fork();
	if (kid == 0) {
		sleep_ms(20);
		sys_kill(me, SIGUSR1);
		sys_exit_group(0);
	}
	epoll_event ev;
	EXPECT_EQ(epoll_wait(ep, &ev, 1, 2000), 1);
	EXPECT_EQ(sys_read(bfd, rec, sizeof(rec)), 128);
	EXPECT_EQ(rec[0].ssi_signo, (unsigned)SIGUSR1);
	EXPECT_EQ(rec[0].ssi_pid, (unsigned)kid);
	int status;
	sys_wait4(kid, &status, 0);
	close_all(ep, bfd, sfd, p[0], p[1]);
}

// timerfd: creation and set errors, one-shot and periodic counts, absolute
// expiries, the old setting, and cancel-on-set.
TEST(timerfd_expirations)
{
	EXPECT_EQ(syscall(SYS_timerfd_create, 2, 0), -EINVAL);
	EXPECT_EQ(syscall(SYS_timerfd_create, 1, 1), -EINVAL);
	const int alarm = syscall(SYS_timerfd_create, 8, 0);
	EXPECT_GE(alarm, 0); // process 1 may set wake alarms
	const int tfd = syscall(SYS_timerfd_create, 1, O_NONBLOCK);
	ASSERT_GE(tfd, 0);
	char info[256];
	read_fdinfo(tfd, info, sizeof(info));
	EXPECT_TRUE(strstr(info, "clockid: 1\nticks: 0\nsettime flags: 00\nit_value: (0, 0)\nit_interval: (0, 0)\n") !=
		    nullptr);
	EXPECT_EQ(read_u64(tfd), -EAGAIN);
	EXPECT_EQ(timerfd_settime(tfd, 4, 1 * MS, 0), -EINVAL);
	itimerspec64 bad = {{0, 0}, {0, 1000000000}};
	EXPECT_EQ(syscall(SYS_timerfd_settime, tfd, 0, &bad, nullptr), -EINVAL);
	EXPECT_EQ(syscall(SYS_timerfd_settime, tfd, 0, 16, nullptr), -EFAULT);
	int p[2];
	ASSERT_EQ(sys_pipe(p), 0);
	EXPECT_EQ(timerfd_settime(p[0], 0, MS, 0), -EINVAL);
	EXPECT_EQ(timerfd_settime(999, 0, MS, 0), -EBADF);
	itimerspec64 cur;
	EXPECT_EQ(syscall(SYS_timerfd_gettime, p[0], &cur), -EINVAL);
	// Periodic: 10 ms periods over 105 ms count 10 in one read.
	const long long start = mono_ns();
	ASSERT_EQ(timerfd_settime(tfd, 0, 10 * MS, 10 * MS), 0);
	read_fdinfo(tfd, info, sizeof(info));
	EXPECT_TRUE(strstr(info, "clockid: 1\nticks: 0\nsettime flags: 00\n") != nullptr);
	EXPECT_TRUE(strstr(info, "it_interval: (0, 10000000)\n") != nullptr);
	sleep_ms(105);
	const long long elapsed = mono_ns() - start;
	EXPECT_EQ(read_u64(tfd), elapsed / (10 * MS));
	EXPECT_EQ(read_u64(tfd), -EAGAIN);
	// The realtime alarm clock counts the same way; its old setting shows
	// the time left and the interval.
	const long long astart = mono_ns();
	ASSERT_EQ(timerfd_settime(alarm, 0, 10 * MS, 10 * MS), 0);
	sleep_ms(55);
	const long long aelapsed = mono_ns() - astart;
	EXPECT_EQ(read_u64(alarm), aelapsed / (10 * MS));
	itimerspec64 aold;
	ASSERT_EQ(timerfd_settime(alarm, 0, 0, 0, &aold), 0);
	EXPECT_EQ(aold.interval.tv_nsec, 10 * MS);
	EXPECT_GT(aold.value.tv_nsec, 0);
	EXPECT_LE(aold.value.tv_nsec, 10 * MS);
	// The timer went on: the next period ends within 10 ms.
	ASSERT_EQ(syscall(SYS_timerfd_gettime, tfd, &cur), 0);
	EXPECT_EQ(cur.interval.tv_nsec, 10 * MS);
	EXPECT_GT(cur.value.tv_nsec, 0);
	EXPECT_LE(cur.value.tv_nsec, 10 * MS);
	// Setting returns the old setting; a zero value disarms.
	itimerspec64 old = {};
	ASSERT_EQ(timerfd_settime(tfd, 0, 0, 0, &old), 0);
	EXPECT_EQ(old.interval.tv_nsec, 10 * MS);
	EXPECT_LE(old.value.tv_nsec, 10 * MS);
	sleep_ms(30);
	EXPECT_EQ(read_u64(tfd), -EAGAIN);
	ASSERT_EQ(syscall(SYS_timerfd_gettime32, tfd, &cur), 0);
	const int *c32 = reinterpret_cast<const int *>(&cur);
	EXPECT_TRUE(c32[0] == 0 && c32[1] == 0 && c32[2] == 0 && c32[3] == 0);
	// Absolute one-shot on the monotonic clock, read by a blocking reader.
	const int btfd = syscall(SYS_timerfd_create, 1, 0);
	const long long at = mono_ns() + 30 * MS;
	ASSERT_EQ(timerfd_settime(btfd, 1, at, 0), 0);
	EXPECT_EQ(read_u64(btfd), 1);
	EXPECT_GE(mono_ns(), at);
	// Through epoll.
	const int ep = epoll_create1(0);
	ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, btfd, EPOLLIN), 0);
	ASSERT_EQ(timerfd_settime(btfd, 0, 5 * MS, 0), 0);
	EXPECT_EQ(ready_now(ep), 0);
	epoll_event ev;
	EXPECT_EQ(epoll_wait(ep, &ev, 1, 1000), 1);
	EXPECT_EQ(read_u64(btfd), 1);
	close_all(ep, btfd, tfd, alarm, p[0], p[1]);
}

TEST(timerfd_cancel_on_set)
{
	const int abs_fd = syscall(SYS_timerfd_create, 0, O_NONBLOCK);
	const int rel_fd = syscall(SYS_timerfd_create, 0, O_NONBLOCK);
	ASSERT_GE(abs_fd, 0);
	kernel_timespec now;
	syscall(SYS_clock_gettime, 0, &now);
	const long long far = (now.tv_sec + 3600) * 1000000000LL;
	ASSERT_EQ(timerfd_settime(abs_fd, 3, far, 0), 0);
	ASSERT_EQ(timerfd_settime(rel_fd, 0, 3600 * 1000000000LL, 0), 0);
	EXPECT_EQ(read_u64(abs_fd), -EAGAIN);
	ASSERT_EQ(syscall(SYS_clock_settime, 0, &now), 0);
	EXPECT_EQ(poll_one(abs_fd, EPOLLIN), EPOLLIN);
	EXPECT_EQ(read_u64(abs_fd), -ECANCELED);
	EXPECT_EQ(read_u64(abs_fd), -EAGAIN); // reported once
	EXPECT_EQ(read_u64(rel_fd), -EAGAIN);
	// Without the cancel flag an absolute timer is not told.
	ASSERT_EQ(timerfd_settime(abs_fd, 1, far, 0), 0);
	ASSERT_EQ(syscall(SYS_clock_settime, 0, &now), 0);
	EXPECT_EQ(read_u64(abs_fd), -EAGAIN);
	sys_close(abs_fd);
	sys_close(rel_fd);
}
