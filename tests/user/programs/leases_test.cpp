// File leases and signal-driven I/O as programs see them: which opens rule a
// lease out, the break signal a holder gets (plain SIGIO or the signal of
// F_SETSIG with its record), the breaker's wait for a downgrade or a
// removal, the grace time after which the break is forced, a non-blocking
// open, truncation, close, the owner commands of fcntl, and directory
// notification (F_NOTIFY) with its signals. Runs under
// virtual time, so the grace times are exact to a tick.
#include <user/printf.h>
#include <user/string.h>
#include <user/sys.h>
#include <user/test.h>

namespace {

constexpr int F_SETOWN = 8, F_GETOWN = 9, F_SETSIG = 10, F_GETSIG = 11, F_SETOWN_EX = 15, F_GETOWN_EX = 16,
	      F_SETLEASE = 1024, F_GETLEASE = 1025;
constexpr int RD = 0, WR = 1, UN = 2;
constexpr int SIGIO_ = 29, SIGRT3 = 35;
constexpr int SIG_BLOCK_ = 0;
constexpr long long MS = 1000000LL, SEC = 1000 * MS;

struct ksiginfo {
	int signo, err, code;
	long band;
	int fd;
	int pad[27];
};
static_assert(sizeof(ksiginfo) == 128);

struct owner_ex {
	int type, pid;
};

int fcntl(int fd, int cmd, long arg = 0) { return syscall(SYS_fcntl64, fd, cmd, arg); }

long long now_ns()
{
	kernel_timespec ts;
	syscall(SYS_clock_gettime, 1, &ts);
	return ts.tv_sec * SEC + ts.tv_nsec;
}

void block_signals(unsigned long long set) { syscall(SYS_rt_sigprocmask, SIG_BLOCK_, &set, nullptr, 8); }
unsigned long long bit(int sig) { return 1ull << (sig - 1); }

// Waits up to ms for one of the signals in set: its number (info filled), or
// a negative error (-11 when none came).
int wait_signal(unsigned long long set, ksiginfo *info, long long ms)
{
	kernel_timespec ts = {ms / 1000, (ms % 1000) * MS};
	return syscall(SYS_rt_sigtimedwait, &set, info, &ts, 8);
}

int write_sysctl(const char *name, int value)
{
	char path[96], text[16];
	snprintf(path, sizeof(path), "/proc/sys/fs/%s", name);
	snprintf(text, sizeof(text), "%d\n", value);
	const int fd = sys_open(path, O_WRONLY);
	if (fd < 0)
		return fd;
	const int n = sys_write(fd, text, strlen(text));
	sys_close(fd);
	return n;
}

int make_file(const char *path)
{
	sys_unlink(path);
	const int fd = sys_open(path, O_RDWR | O_CREAT, 0644);
	if (fd >= 0)
		sys_close(fd);
	return fd;
}

// What a breaking child reports: the result of its call and how long it took.
struct outcome {
	int result;
	long long ns;
};

// Forks a child that runs fn, timing it; the parent reads the outcome from
// the returned pipe descriptor once the child is done. The child closes its
// copy of the holder's descriptor first, so that the holder's close is the
// last.
template <typename F> int start_child(F fn, pid_t *pid, int holder = -1)
{
	int fds[2];
	if (sys_pipe(fds) < 0)
		return -1;
	*pid = sys_fork();
	if (*pid == 0) {
		sys_close(fds[0]);
		if (holder >= 0)
			sys_close(holder);
		const long long t0 = now_ns();
		outcome o = {fn(), 0};
		o.ns = now_ns() - t0;
		sys_write(fds[1], &o, sizeof(o));
		syscall(SYS_exit, 0);
	}
	sys_close(fds[1]);
	return fds[0];
}
outcome finish_child(int rfd, pid_t pid)
{
	outcome o = {-1000, -1};
	sys_read(rfd, &o, sizeof(o));
	sys_close(rfd);
	sys_wait4(pid, nullptr, 0);
	return o;
}

// Opens the path in the child and closes it again: the open's result.
auto opener(const char *path, int flags)
{
	return [path, flags]() {
		const int fd = sys_open(path, flags);
		if (fd >= 0)
			sys_close(fd);
		return fd >= 0 ? 0 : fd;
	};
}

void setup_once()
{
	static bool done;
	if (done)
		return;
	done = true;
	sys_mkdir("/proc", 0555);
	sys_mount("proc", "/proc", "proc", 0, nullptr);
	block_signals(bit(SIGIO_) | bit(SIGRT3));
}

} // namespace

TEST(which_opens_rule_a_lease_out)
{
	setup_once();
	struct row {
		const char *name;
		int holder_flags; // the descriptor asking for the lease
		int other_flags;  // another open of the file, -1 for none
		int type;
		int expect;
	};
	static const row rows[] = {
		{"read lease, read-only, alone", O_RDONLY, -1, RD, 0},
		{"read lease beside another reader", O_RDONLY, O_RDONLY, RD, 0},
		{"read lease beside a writer", O_RDONLY, O_WRONLY, RD, -11},
		{"read lease on its own writable open", O_RDWR, -1, RD, -11},
		{"write lease, write-only, alone", O_WRONLY, -1, WR, 0},
		{"write lease, read-write, alone", O_RDWR, -1, WR, 0},
		{"write lease, read-only, alone", O_RDONLY, -1, WR, 0},
		{"write lease beside a reader", O_WRONLY, O_RDONLY, WR, -11},
		{"write lease beside a writer", O_RDONLY, O_WRONLY, WR, -11},
		{"write lease beside another read-only open", O_RDONLY, O_RDONLY, WR, -11},
		{"type 3", O_RDONLY, -1, 3, -22},
		{"unlock without a lease", O_RDONLY, -1, UN, -11},
	};
	for (const row &r : rows) {
		ASSERT_TRUE(make_file("/lease-open") >= 0);
		const int other = r.other_flags >= 0 ? sys_open("/lease-open", r.other_flags) : -1;
		const int fd = sys_open("/lease-open", r.holder_flags);
		ASSERT_TRUE(fd >= 0);
		const int got = fcntl(fd, F_SETLEASE, r.type);
		if (!EXPECT_EQ(got, r.expect))
			printf("  case: %s\n", r.name);
		EXPECT_EQ(fcntl(fd, F_GETLEASE), got == 0 ? r.type : UN);
		sys_close(fd);
		if (other >= 0)
			sys_close(other);
	}
	// Only regular files take leases.
	const int dir = sys_open("/", O_RDONLY | O_DIRECTORY);
	EXPECT_EQ(fcntl(dir, F_SETLEASE, RD), -22);
	sys_close(dir);
	int p[2];
	ASSERT_EQ(sys_pipe(p), 0);
	EXPECT_EQ(fcntl(p[0], F_SETLEASE, RD), -22);
	sys_close(p[0]);
	sys_close(p[1]);
}

TEST(a_second_holder_and_an_upgrade)
{
	ASSERT_TRUE(make_file("/lease-two") >= 0);
	const int a = sys_open("/lease-two", O_RDONLY);
	const int b = sys_open("/lease-two", O_RDONLY);
	EXPECT_EQ(fcntl(a, F_SETLEASE, RD), 0);
	EXPECT_EQ(fcntl(b, F_SETLEASE, RD), 0);
	// Another holder's read lease rules a write lease out.
	EXPECT_EQ(fcntl(a, F_SETLEASE, WR), -11);
	EXPECT_EQ(fcntl(a, F_GETLEASE), RD);
	// An open for reading does not disturb read leases.
	const long long t0 = now_ns();
	const int c = sys_open("/lease-two", O_RDONLY);
	EXPECT_TRUE(c >= 0);
	EXPECT_LT(now_ns() - t0, 100 * MS);
	ksiginfo info;
	EXPECT_EQ(wait_signal(bit(SIGIO_), &info, 0), -11);
	sys_close(c);
	EXPECT_EQ(fcntl(b, F_SETLEASE, UN), 0);
	EXPECT_EQ(fcntl(b, F_GETLEASE), UN);
	EXPECT_EQ(fcntl(b, F_SETLEASE, UN), -11);
	sys_close(b);
	// Alone again, the read-only holder may upgrade its own lease.
	EXPECT_EQ(fcntl(a, F_SETLEASE, WR), 0);
	EXPECT_EQ(fcntl(a, F_GETLEASE), WR);
	sys_close(a);
}

TEST(disabled_leases_refuse_new_ones_but_change_old_ones)
{
	ASSERT_TRUE(make_file("/lease-off") >= 0);
	const int a = sys_open("/lease-off", O_RDONLY);
	ASSERT_EQ(fcntl(a, F_SETLEASE, WR), 0);
	ASSERT_GT(write_sysctl("leases-enable", 0), 0);
	EXPECT_EQ(fcntl(a, F_SETLEASE, RD), 0);
	EXPECT_EQ(fcntl(a, F_GETLEASE), RD);
	const int b = sys_open("/lease-off", O_RDONLY);
	EXPECT_EQ(fcntl(b, F_SETLEASE, RD), -22);
	EXPECT_EQ(fcntl(a, F_SETLEASE, UN), 0);
	EXPECT_EQ(fcntl(a, F_SETLEASE, RD), -22);
	write_sysctl("leases-enable", 1);
	EXPECT_EQ(fcntl(b, F_SETLEASE, RD), 0);
	sys_close(a);
	sys_close(b);
}

TEST(a_reader_waits_for_the_holder_to_downgrade)
{
	ASSERT_GT(write_sysctl("lease-break-time", 5), 0);
	ASSERT_TRUE(make_file("/lease-down") >= 0);
	const int fd = sys_open("/lease-down", O_RDONLY);
	ASSERT_EQ(fcntl(fd, F_SETLEASE, WR), 0);
	pid_t pid;
	const int r = start_child(opener("/lease-down", O_RDONLY), &pid);
	ksiginfo info;
	ASSERT_EQ(wait_signal(bit(SIGIO_), &info, 10000), SIGIO_);
	// Plain SIGIO is sent by the kernel, without details.
	EXPECT_EQ(info.code, 0x80);
	// The holder sees where the break is heading, not what it holds.
	EXPECT_EQ(fcntl(fd, F_GETLEASE), RD);
	// Let the child wait a while, then give in.
	old_timespec32 nap = {1, 0};
	sys_nanosleep(&nap, nullptr);
	EXPECT_EQ(fcntl(fd, F_SETLEASE, RD), 0);
	const outcome o = finish_child(r, pid);
	EXPECT_EQ(o.result, 0);
	EXPECT_GE(o.ns, 1 * SEC);
	EXPECT_LT(o.ns, 2 * SEC);
	EXPECT_EQ(fcntl(fd, F_GETLEASE), RD);
	sys_close(fd);
}

TEST(the_grace_time_forces_the_break)
{
	ASSERT_GT(write_sysctl("lease-break-time", 2), 0);
	struct row {
		const char *name;
		int open_flags;
		int left; // the holder's lease afterwards
	};
	static const row rows[] = {
		{"a reader downgrades a write lease", O_RDONLY, RD},
		{"a writer removes it", O_WRONLY, UN},
	};
	for (const row &c : rows) {
		ASSERT_TRUE(make_file("/lease-grace") >= 0);
		const int fd = sys_open("/lease-grace", O_RDONLY);
		ASSERT_EQ(fcntl(fd, F_SETLEASE, WR), 0);
		pid_t pid;
		const int r = start_child(opener("/lease-grace", c.open_flags), &pid);
		ksiginfo info;
		EXPECT_EQ(wait_signal(bit(SIGIO_), &info, 10000), SIGIO_);
		const outcome o = finish_child(r, pid);
		EXPECT_EQ(o.result, 0);
		if (!EXPECT_GE(o.ns, 2 * SEC - 20 * MS) || !EXPECT_LT(o.ns, 2 * SEC + 100 * MS))
			printf("  case: %s\n", c.name);
		EXPECT_EQ(fcntl(fd, F_GETLEASE), c.left);
		sys_close(fd);
	}
}

TEST(a_read_lease_broken_by_a_writer_and_truncation)
{
	ASSERT_GT(write_sysctl("lease-break-time", 3), 0);
	struct row {
		const char *name;
		bool truncate;
	};
	static const row rows[] = {{"open for writing", false}, {"truncate by name", true}};
	for (const row &c : rows) {
		ASSERT_TRUE(make_file("/lease-rd") >= 0);
		const int fd = sys_open("/lease-rd", O_RDONLY);
		ASSERT_EQ(fcntl(fd, F_SETLEASE, RD), 0);
		pid_t pid;
		const int r = c.truncate ? start_child([]() { return static_cast<int>(syscall(SYS_truncate, "/lease-rd", 10)); }, &pid)
					 : start_child(opener("/lease-rd", O_WRONLY), &pid);
		ksiginfo info;
		EXPECT_EQ(wait_signal(bit(SIGIO_), &info, 10000), SIGIO_);
		EXPECT_EQ(fcntl(fd, F_GETLEASE), UN);
		// Giving the lease up lets the breaker go on at once.
		EXPECT_EQ(fcntl(fd, F_SETLEASE, UN), 0);
		const outcome o = finish_child(r, pid);
		if (!EXPECT_EQ(o.result, 0) || !EXPECT_LT(o.ns, 1 * SEC))
			printf("  case: %s\n", c.name);
		sys_close(fd);
	}
	struct stat64 st;
	ASSERT_EQ(sys_stat64("/lease-rd", &st), 0);
	EXPECT_EQ(st.st_size, 10);
}

TEST(a_nonblocking_open_starts_the_break_and_returns)
{
	ASSERT_GT(write_sysctl("lease-break-time", 45), 0);
	ASSERT_TRUE(make_file("/lease-nb") >= 0);
	const int fd = sys_open("/lease-nb", O_RDONLY);
	ASSERT_EQ(fcntl(fd, F_SETLEASE, WR), 0);
	const long long t0 = now_ns();
	EXPECT_EQ(sys_open("/lease-nb", O_RDONLY | O_NONBLOCK), -11);
	EXPECT_LT(now_ns() - t0, 100 * MS);
	ksiginfo info;
	EXPECT_EQ(wait_signal(bit(SIGIO_), &info, 0), SIGIO_);
	EXPECT_EQ(fcntl(fd, F_GETLEASE), RD);
	// A second non-blocking open finds the break under way: no new signal.
	EXPECT_EQ(sys_open("/lease-nb", O_RDONLY | O_NONBLOCK), -11);
	EXPECT_EQ(wait_signal(bit(SIGIO_), &info, 0), -11);
	EXPECT_EQ(fcntl(fd, F_SETLEASE, RD), 0);
	const int other = sys_open("/lease-nb", O_RDONLY | O_NONBLOCK);
	EXPECT_TRUE(other >= 0);
	// A read lease may join a read lease, but not one being given up.
	EXPECT_EQ(fcntl(other, F_SETLEASE, RD), 0);
	EXPECT_EQ(fcntl(other, F_SETLEASE, UN), 0);
	EXPECT_EQ(sys_open("/lease-nb", O_WRONLY | O_NONBLOCK), -11);
	EXPECT_EQ(wait_signal(bit(SIGIO_), &info, 0), SIGIO_);
	EXPECT_EQ(fcntl(fd, F_GETLEASE), UN);
	EXPECT_EQ(fcntl(other, F_SETLEASE, RD), -11);
	sys_close(other);
	sys_close(fd);
}

TEST(without_a_grace_time_the_breaker_waits_for_the_close)
{
	ASSERT_GT(write_sysctl("lease-break-time", 0), 0);
	ASSERT_TRUE(make_file("/lease-close") >= 0);
	const int fd = sys_open("/lease-close", O_RDONLY);
	ASSERT_EQ(fcntl(fd, F_SETLEASE, WR), 0);
	pid_t pid;
	const int r = start_child(opener("/lease-close", O_RDWR), &pid, fd);
	ksiginfo info;
	EXPECT_EQ(wait_signal(bit(SIGIO_), &info, 10000), SIGIO_);
	old_timespec32 nap = {3, 0};
	sys_nanosleep(&nap, nullptr);
	EXPECT_EQ(fcntl(fd, F_GETLEASE), UN);
	sys_close(fd);
	const outcome o = finish_child(r, pid);
	EXPECT_EQ(o.result, 0);
	EXPECT_GE(o.ns, 3 * SEC);
	EXPECT_LT(o.ns, 3 * SEC + 100 * MS);
	write_sysctl("lease-break-time", 45);
}

TEST(the_owner_signal_carries_the_descriptor_and_band)
{
	ASSERT_GT(write_sysctl("lease-break-time", 45), 0);
	ASSERT_TRUE(make_file("/lease-sig") >= 0);
	const int fd = sys_open("/lease-sig", O_RDONLY);
	EXPECT_EQ(fcntl(fd, F_SETSIG, SIGRT3), 0);
	EXPECT_EQ(fcntl(fd, F_GETSIG), SIGRT3);
	ASSERT_EQ(fcntl(fd, F_SETLEASE, WR), 0);
	// Setting the lease made this process the owner.
	EXPECT_EQ(fcntl(fd, F_GETOWN), sys_getpid());
	EXPECT_EQ(sys_open("/lease-sig", O_WRONLY | O_NONBLOCK), -11);
	ksiginfo info;
	ASSERT_EQ(wait_signal(bit(SIGRT3) | bit(SIGIO_), &info, 0), SIGRT3);
	EXPECT_EQ(info.code, 3);      // a message
	EXPECT_EQ(info.band, 0x441);  // readable, with a message
	EXPECT_EQ(info.fd, fd);
	EXPECT_EQ(fcntl(fd, F_SETLEASE, UN), 0);
	// Removing the lease also removed the owner and its signal.
	EXPECT_EQ(fcntl(fd, F_GETOWN), 0);
	EXPECT_EQ(fcntl(fd, F_GETSIG), 0);
	sys_close(fd);
}

TEST(an_unlink_does_not_break_a_lease)
{
	ASSERT_TRUE(make_file("/lease-unlink") >= 0);
	const int fd = sys_open("/lease-unlink", O_RDONLY);
	ASSERT_EQ(fcntl(fd, F_SETLEASE, WR), 0);
	EXPECT_EQ(sys_unlink("/lease-unlink"), 0);
	ksiginfo info;
	EXPECT_EQ(wait_signal(bit(SIGIO_), &info, 0), -11);
	EXPECT_EQ(fcntl(fd, F_GETLEASE), WR);
	sys_close(fd);
}

TEST(someone_elses_file_needs_the_lease_capability)
{
	ASSERT_TRUE(make_file("/lease-perm") >= 0);
	pid_t pid;
	const int r = start_child([]() {
		const int fd = sys_open("/lease-perm", O_RDONLY);
		if (fd < 0)
			return fd;
		if (syscall(SYS_setresuid, 1000, 1000, 1000) != 0)
			return -1000;
		return fcntl(fd, F_SETLEASE, RD);
	}, &pid);
	EXPECT_EQ(finish_child(r, pid).result, -13);
}

TEST(write_life_hints)
{
	constexpr int F_GET_RW_HINT = 1035, F_SET_RW_HINT = 1036;
	ASSERT_TRUE(make_file("/hint") >= 0);
	const int a = sys_open("/hint", O_RDWR), b = sys_open("/hint", O_RDONLY);
	unsigned long long hint = 99;
	EXPECT_EQ(fcntl(a, F_GET_RW_HINT, reinterpret_cast<long>(&hint)), 0);
	EXPECT_EQ(hint, 0u);
	hint = 5;
	EXPECT_EQ(fcntl(a, F_SET_RW_HINT, reinterpret_cast<long>(&hint)), 0);
	hint = 6;
	EXPECT_EQ(fcntl(a, F_SET_RW_HINT, reinterpret_cast<long>(&hint)), -22);
	// The hint is the inode's: another open file sees it.
	hint = 0;
	EXPECT_EQ(fcntl(b, F_GET_RW_HINT, reinterpret_cast<long>(&hint)), 0);
	EXPECT_EQ(hint, 5u);
	EXPECT_EQ(fcntl(b, F_GET_RW_HINT, 0), -14);
	EXPECT_EQ(fcntl(b, F_SET_RW_HINT, 0), -14);
	sys_close(a);
	sys_close(b);
}

TEST(owner_commands)
{
	int p[2];
	ASSERT_EQ(sys_pipe(p), 0);
	const int fd = p[0];
	EXPECT_EQ(fcntl(fd, F_GETOWN), 0);
	EXPECT_EQ(fcntl(fd, F_GETSIG), 0);
	EXPECT_EQ(fcntl(fd, F_SETOWN, -2147483647 - 1), -22);
	EXPECT_EQ(fcntl(fd, F_SETOWN, sys_getpid()), 0);
	EXPECT_EQ(fcntl(fd, F_SETOWN, 30000), -3);
	EXPECT_EQ(fcntl(fd, F_GETOWN), sys_getpid());
	// A process group reads back negative.
	EXPECT_EQ(fcntl(fd, F_SETOWN, -sys_getpid()), 0);
	EXPECT_EQ(fcntl(fd, F_GETOWN), syscall(SYS_getpgid, 0) == sys_getpid() ? -sys_getpid() : 0);
	owner_ex ex = {0, sys_gettid()};
	EXPECT_EQ(fcntl(fd, F_SETOWN_EX, reinterpret_cast<long>(&ex)), 0);
	owner_ex back = {-1, -1};
	EXPECT_EQ(fcntl(fd, F_GETOWN_EX, reinterpret_cast<long>(&back)), 0);
	EXPECT_EQ(back.type, 0);
	EXPECT_EQ(back.pid, sys_gettid());
	ex = {3, 0};
	EXPECT_EQ(fcntl(fd, F_SETOWN_EX, reinterpret_cast<long>(&ex)), -22);
	EXPECT_EQ(fcntl(fd, F_SETOWN_EX, 0), -14);
	EXPECT_EQ(fcntl(fd, F_GETOWN_EX, 0), -14);
	EXPECT_EQ(fcntl(fd, F_SETSIG, 65), -22);
	EXPECT_EQ(fcntl(fd, F_SETSIG, 64), 0);
	EXPECT_EQ(fcntl(fd, F_GETSIG), 64);
	sys_close(p[0]);
	sys_close(p[1]);
}

namespace {

constexpr unsigned long DN_ACCESS = 0x1, DN_MODIFY = 0x2, DN_CREATE = 0x4, DN_DELETE = 0x8, DN_ATTRIB = 0x20,
			DN_MULTISHOT = 0x80000000;
constexpr int F_NOTIFY = 1026;

void put_file(const char *path, const char *text)
{
	const int fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd >= 0) {
		sys_write(fd, text, strlen(text));
		sys_close(fd);
	}
}

// The signals waiting now: how many of sig came (all taken).
int count_signals(int sig, ksiginfo *last)
{
	int n = 0;
	while (wait_signal(bit(sig), last, 0) == sig)
		n++;
	return n;
}

} // namespace

TEST(directory_notification_signals_changes)
{
	setup_once();
	struct row {
		const char *name;
		unsigned long arg;
		void (*change)();
		int signals;
	};
	static const row rows[] = {
		{"create, a new file", DN_CREATE, [] { put_file("/dn/new", "x"); }, 1},
		{"create, a file moved in", DN_CREATE, [] { syscall(SYS_rename, "/dn-out", "/dn/in"); }, 1},
		{"create, a write", DN_CREATE, [] { put_file("/dn/old", "y"); }, 0},
		{"modify, a write", DN_MODIFY, [] { put_file("/dn/old", "y"); }, 1},
		{"delete, an unlink", DN_DELETE, [] { sys_unlink("/dn/old"); }, 1},
		{"delete, a file moved out", DN_DELETE, [] { syscall(SYS_rename, "/dn/old", "/dn-out"); }, 1},
		{"delete, a new file", DN_DELETE, [] { put_file("/dn/new", "x"); }, 0},
		{"attrib, a chmod", DN_ATTRIB, [] { syscall(SYS_chmod, "/dn/old", 0600); }, 1},
		{"access, a read", DN_ACCESS, [] {
			 char c;
			 const int fd = sys_open("/dn/old", O_RDONLY);
			 sys_read(fd, &c, 1);
			 sys_close(fd);
		 }, 1},
		{"modify, a change elsewhere", DN_MODIFY, [] { put_file("/dn-out", "z"); }, 0},
	};
	for (const row &r : rows) {
		sys_mkdir("/dn", 0755);
		sys_unlink("/dn/new");
		sys_unlink("/dn/in");
		put_file("/dn/old", "x");
		put_file("/dn-out", "x");
		const int dir = sys_open("/dn", O_RDONLY | O_DIRECTORY);
		ASSERT_TRUE(dir >= 0);
		EXPECT_EQ(fcntl(dir, F_SETSIG, SIGRT3), 0);
		EXPECT_EQ(fcntl(dir, F_NOTIFY, static_cast<long>(r.arg)), 0);
		r.change();
		ksiginfo info = {};
		const int got = count_signals(SIGRT3, &info);
		if (!EXPECT_EQ(got, r.signals))
			printf("  case: %s\n", r.name);
		if (got) {
			EXPECT_EQ(info.fd, dir);
			EXPECT_EQ(info.code, 3);
		}
		sys_close(dir);
	}
}

TEST(directory_notification_once_or_every_time)
{
	sys_mkdir("/dn2", 0755);
	const int dir = sys_open("/dn2", O_RDONLY | O_DIRECTORY);
	ASSERT_TRUE(dir >= 0);
	ksiginfo info;
	// One-shot: the request goes when it fires.
	ASSERT_EQ(fcntl(dir, F_NOTIFY, DN_CREATE), 0);
	put_file("/dn2/a", "x");
	put_file("/dn2/b", "x");
	EXPECT_EQ(count_signals(SIGIO_, &info), 1);
	// Multishot: every change; plain SIGIO without F_SETSIG.
	ASSERT_EQ(fcntl(dir, F_NOTIFY, static_cast<long>(DN_CREATE | DN_MULTISHOT)), 0);
	put_file("/dn2/c", "x");
	EXPECT_EQ(count_signals(SIGIO_, &info), 1);
	put_file("/dn2/d", "x");
	EXPECT_EQ(count_signals(SIGIO_, &info), 1);
	// Asking again adds to the request; an empty mask withdraws it.
	ASSERT_EQ(fcntl(dir, F_NOTIFY, static_cast<long>(DN_DELETE | DN_MULTISHOT)), 0);
	sys_unlink("/dn2/a");
	EXPECT_EQ(count_signals(SIGIO_, &info), 1);
	put_file("/dn2/e", "x");
	EXPECT_EQ(count_signals(SIGIO_, &info), 1);
	ASSERT_EQ(fcntl(dir, F_NOTIFY, static_cast<long>(DN_MULTISHOT)), 0);
	put_file("/dn2/f", "x");
	EXPECT_EQ(count_signals(SIGIO_, &info), 0);
	// Closing any descriptor of the file in this table ends the request.
	ASSERT_EQ(fcntl(dir, F_NOTIFY, static_cast<long>(DN_CREATE | DN_MULTISHOT)), 0);
	const int copy = syscall(SYS_dup, dir);
	sys_close(copy);
	put_file("/dn2/g", "x");
	EXPECT_EQ(count_signals(SIGIO_, &info), 0);
	sys_close(dir);
}

TEST(directory_notification_refusals)
{
	put_file("/dn-file", "x");
	const int f = sys_open("/dn-file", O_RDONLY);
	EXPECT_EQ(fcntl(f, F_NOTIFY, DN_MODIFY), -20);
	// Withdrawing needs no directory.
	EXPECT_EQ(fcntl(f, F_NOTIFY, 0), 0);
	sys_close(f);
	sys_mkdir("/dn3", 0755);
	const int dir = sys_open("/dn3", O_RDONLY | O_DIRECTORY);
	ASSERT_GT(write_sysctl("dir-notify-enable", 0), 0);
	EXPECT_EQ(fcntl(dir, F_NOTIFY, DN_CREATE), -22);
	ASSERT_GT(write_sysctl("dir-notify-enable", 1), 0);
	EXPECT_EQ(fcntl(dir, F_NOTIFY, DN_CREATE), 0);
	sys_close(dir);
	ksiginfo info;
	put_file("/dn3/a", "x");
	EXPECT_EQ(count_signals(SIGIO_, &info), 0);
}
