// Namespace files and the /proc files that show or reach into a process, run
// as /init: /proc/<pid>/ns links, namespace descriptors with setns and their
// ioctls, /proc/kallsyms with hidden addresses, and /proc/<pid>/mem.
#include <user/start.h>
#include <user/string.h>
#include <user/test.h>

namespace {
constexpr long CL_NEW_UTS_NS = 0x04000000, CL_NEW_PID_NS = 0x20000000, CL_NEW_USER_NS = 0x10000000;
constexpr unsigned NS_GET_USERNS = 0xB701, NS_GET_PARENT = 0xB702, NS_GET_NSTYPE = 0xB703,
		   NS_GET_OWNER_UID = 0xB704, NS_GET_MNTNS_ID = 0x8008B705, NS_GET_PID_FROM_PIDNS = 0x8004B706,
		   NS_GET_TGID_FROM_PIDNS = 0x8004B707, NS_GET_PID_IN_PIDNS = 0x8004B708;

void mount_proc()
{
	sys_mkdir("/proc", 0555);
	sys_mount("proc", "/proc", "proc", 0, nullptr);
}

// readlink into buf (terminated): the length or the error.
long read_link(const char *path, char *buf, size_t size)
{
	const long n = syscall(SYS_readlink, path, buf, size - 1);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

// The number in "kind:[N]" when the text has exactly that form, else 0.
unsigned long long ns_number(const char *text, const char *kind)
{
	const size_t k = strlen(kind);
	if (strncmp(text, kind, k) || text[k] != ':' || text[k + 1] != '[')
		return 0;
	unsigned long long n = 0;
	const char *p = text + k + 2;
	if (*p < '0' || *p > '9')
		return 0;
	while (*p >= '0' && *p <= '9')
		n = n * 10 + static_cast<unsigned>(*p++ - '0');
	return p[0] == ']' && p[1] == 0 ? n : 0;
}

unsigned long long inode_of(const char *path)
{
	struct stat64 st;
	return sys_stat64(path, &st) == 0 ? st.st_ino : 0;
}

unsigned long long fd_inode(int fd)
{
	struct stat64 st;
	return sys_fstat64(fd, &st) == 0 ? st.st_ino : 0;
}

// A child that runs fn (passing it the write end of a pipe to report on),
// then waits until the parent closes its pipe; the parent gets the pid and
// reads the child's report.
struct helper {
	pid_t pid;
	int report; // read end: the child's report
	int release; // write end: closing it lets the child exit
};

helper start_helper(void (*fn)(int report_fd))
{
	int up[2], down[2];
	sys_pipe(up);
	sys_pipe(down);
	const pid_t pid = sys_fork();
	if (pid == 0) {
		sys_close(up[0]);
		sys_close(down[1]);
		fn(up[1]);
		char c;
		sys_read(down[0], &c, 1);
		sys_exit_group(0);
	}
	sys_close(up[1]);
	sys_close(down[0]);
	return {pid, up[0], down[1]};
}

int finish_helper(const helper &h)
{
	sys_close(h.release);
	sys_close(h.report);
	int status = -1;
	sys_wait4(h.pid, &status, 0);
	return status;
}

// Runs fn in a child; the child's exit status is its number of failures.
int in_child(int (*fn)())
{
	const pid_t pid = sys_fork();
	if (pid == 0)
		sys_exit_group(fn());
	int status = -1;
	if (sys_wait4(pid, &status, 0) != pid)
		return -1;
	return status;
}

char path_buf[64];
const char *proc_path(pid_t pid, const char *rest)
{
	snprintf(path_buf, sizeof(path_buf), "/proc/%d/%s", pid, rest);
	return path_buf;
}
} // namespace

TEST(ns_links_name_the_namespace)
{
	mount_proc();
	char buf[64];
	// The link text and the namespace file it resolves to agree.
	const struct {
		const char *link, *kind;
	} kinds[] = {{"/proc/self/ns/uts", "uts"},
		     {"/proc/self/ns/pid", "pid"},
		     {"/proc/self/ns/pid_for_children", "pid"},
		     {"/proc/self/ns/user", "user"}};
	for (const auto &k : kinds) {
		ASSERT_GT(read_link(k.link, buf, sizeof(buf)), 0);
		const unsigned long long n = ns_number(buf, k.kind);
		EXPECT_NE(n, 0ull);
		EXPECT_EQ(inode_of(k.link), n);
	}
	// pid_for_children shows the pid namespace the children are born in.
	char pid_ns[64], children_ns[64];
	read_link("/proc/self/ns/pid", pid_ns, sizeof(pid_ns));
	read_link("/proc/self/ns/pid_for_children", children_ns, sizeof(children_ns));
	EXPECT_STREQ(pid_ns, children_ns);
	// Different kinds are different files.
	EXPECT_NE(inode_of("/proc/self/ns/uts"), inode_of("/proc/self/ns/user"));
	EXPECT_EQ(read_link("/proc/self/ns/nope", buf, sizeof(buf)), -ENOENT);
	// A short buffer gets the start of the text.
	char small[5] = {};
	EXPECT_EQ(syscall(SYS_readlink, "/proc/self/ns/uts", small, 4), 4);
	EXPECT_EQ(memcmp(small, "uts:", 4), 0);
}

TEST(ns_directory_lists_the_seven_kinds)
{
	const int fd = sys_open("/proc/self/ns", O_RDONLY);
	ASSERT_GE(fd, 0);
	char buf[1024];
	const long n = syscall(SYS_getdents64, fd, buf, sizeof(buf));
	sys_close(fd);
	ASSERT_GT(n, 0);
	const char *want[] = {".", "..", "net", "uts", "ipc", "pid", "pid_for_children", "user", "mnt"};
	unsigned i = 0;
	for (long off = 0; off < n; i++) {
		const unsigned short reclen = *reinterpret_cast<unsigned short *>(buf + off + 16);
		const char *name = buf + off + 19;
		if (i < sizeof(want) / sizeof(want[0]))
			EXPECT_STREQ(name, want[i]);
		off += reclen;
	}
	EXPECT_EQ(i, sizeof(want) / sizeof(want[0]));
}

namespace {
void report_after_unshare_uts(int fd)
{
	long r = syscall(SYS_unshare, CL_NEW_UTS_NS);
	if (r == 0)
		r = syscall(SYS_sethostname, "inner", 5);
	sys_write(fd, &r, sizeof(r));
}

void report_nothing(int fd)
{
	long r = 0;
	sys_write(fd, &r, sizeof(r));
}
} // namespace

TEST(same_namespace_same_inode_and_unshare_changes_it)
{
	char mine[64], theirs[64];
	ASSERT_GT(read_link("/proc/self/ns/uts", mine, sizeof(mine)), 0);
	// A child in the same namespace shows the same link.
	helper same = start_helper(report_nothing);
	long r = -1;
	sys_read(same.report, &r, sizeof(r));
	EXPECT_GT(read_link(proc_path(same.pid, "ns/uts"), theirs, sizeof(theirs)), 0);
	EXPECT_STREQ(theirs, mine);
	EXPECT_EQ(inode_of(proc_path(same.pid, "ns/uts")), inode_of("/proc/self/ns/uts"));
	EXPECT_EQ(finish_helper(same), 0);
	// After unshare its link names another namespace.
	helper other = start_helper(report_after_unshare_uts);
	sys_read(other.report, &r, sizeof(r));
	EXPECT_EQ(r, 0);
	EXPECT_GT(read_link(proc_path(other.pid, "ns/uts"), theirs, sizeof(theirs)), 0);
	EXPECT_STRNE(theirs, mine);
	EXPECT_NE(ns_number(theirs, "uts"), 0ull);
	EXPECT_NE(inode_of(proc_path(other.pid, "ns/uts")), inode_of("/proc/self/ns/uts"));
	// The user namespace did not change.
	EXPECT_EQ(inode_of(proc_path(other.pid, "ns/user")), inode_of("/proc/self/ns/user"));
	EXPECT_EQ(finish_helper(other), 0);
}

namespace {
int setns_fd;
int join_and_check_hostname()
{
	struct new_utsname u;
	int failures = 0;
	failures += syscall(SYS_setns, setns_fd, CL_NEW_PID_NS) != -EINVAL; // the kind must match
	failures += syscall(SYS_setns, setns_fd, CL_NEW_UTS_NS) != 0;
	failures += sys_uname(&u) != 0 || strcmp(u.nodename, "inner") != 0;
	// The own link now names the joined namespace.
	char a[64];
	read_link("/proc/self/ns/uts", a, sizeof(a));
	failures += ns_number(a, "uts") != fd_inode(setns_fd);
	return failures;
}
int join_as_unprivileged()
{
	if (syscall(SYS_setuid, 1000) != 0)
		return 100;
	return syscall(SYS_setns, setns_fd, 0) != -EPERM;
}
} // namespace

TEST(setns_through_a_namespace_file)
{
	struct new_utsname before;
	ASSERT_EQ(sys_uname(&before), 0);
	helper other = start_helper(report_after_unshare_uts);
	long r = -1;
	sys_read(other.report, &r, sizeof(r));
	ASSERT_EQ(r, 0);
	setns_fd = sys_open(proc_path(other.pid, "ns/uts"), O_RDONLY);
	ASSERT_GE(setns_fd, 0);
	EXPECT_EQ(fd_inode(setns_fd), inode_of(proc_path(other.pid, "ns/uts")));
	// The file outlives the task that was in the namespace.
	EXPECT_EQ(finish_helper(other), 0);
	EXPECT_EQ(in_child(join_and_check_hostname), 0);
	EXPECT_EQ(in_child(join_as_unprivileged), 0);
	// The caller's own names did not change.
	struct new_utsname after;
	ASSERT_EQ(sys_uname(&after), 0);
	EXPECT_STREQ(after.nodename, before.nodename);
	// Kind 0 accepts any namespace file; descriptors of other files are
	// refused.
	EXPECT_EQ(syscall(SYS_setns, setns_fd, 0), 0);
	ASSERT_EQ(sys_uname(&after), 0);
	EXPECT_STREQ(after.nodename, "inner");
	const int plain = sys_open("/proc/self/status", O_RDONLY);
	EXPECT_EQ(syscall(SYS_setns, plain, 0), -EINVAL);
	EXPECT_EQ(syscall(SYS_setns, 9999, 0), -EBADF);
	sys_close(plain);
	sys_close(setns_fd);
}

TEST(setns_into_the_own_user_namespace_is_refused)
{
	const int user = sys_open("/proc/self/ns/user", O_RDONLY);
	ASSERT_GE(user, 0);
	EXPECT_EQ(syscall(SYS_setns, user, CL_NEW_USER_NS), -EINVAL);
	EXPECT_EQ(syscall(SYS_setns, user, CL_NEW_UTS_NS), -EINVAL);
	sys_close(user);
}

TEST(namespace_ioctls)
{
	const int uts = sys_open("/proc/self/ns/uts", O_RDONLY);
	const int pid = sys_open("/proc/self/ns/pid", O_RDONLY);
	const int user = sys_open("/proc/self/ns/user", O_RDONLY);
	ASSERT_GE(uts, 0);
	ASSERT_GE(pid, 0);
	ASSERT_GE(user, 0);
	EXPECT_EQ(syscall(SYS_ioctl, uts, NS_GET_NSTYPE, 0), CL_NEW_UTS_NS);
	EXPECT_EQ(syscall(SYS_ioctl, pid, NS_GET_NSTYPE, 0), CL_NEW_PID_NS);
	EXPECT_EQ(syscall(SYS_ioctl, user, NS_GET_NSTYPE, 0), CL_NEW_USER_NS);
	// The owner of the UTS namespace is the caller's user namespace.
	const int owner = syscall(SYS_ioctl, uts, NS_GET_USERNS, 0);
	ASSERT_GE(owner, 0);
	EXPECT_EQ(fd_inode(owner), fd_inode(user));
	sys_close(owner);
	// The initial user namespace has no owner the caller sees, and no
	// parent; the initial pid namespace has none either; UTS namespaces
	// have no hierarchy.
	EXPECT_EQ(syscall(SYS_ioctl, user, NS_GET_USERNS, 0), -EPERM);
	EXPECT_EQ(syscall(SYS_ioctl, user, NS_GET_PARENT, 0), -EPERM);
	EXPECT_EQ(syscall(SYS_ioctl, pid, NS_GET_PARENT, 0), -EPERM);
	EXPECT_EQ(syscall(SYS_ioctl, uts, NS_GET_PARENT, 0), -EINVAL);
	unsigned uid = 77;
	EXPECT_EQ(syscall(SYS_ioctl, user, NS_GET_OWNER_UID, &uid), 0);
	EXPECT_EQ(uid, 0u);
	EXPECT_EQ(syscall(SYS_ioctl, uts, NS_GET_OWNER_UID, &uid), -EINVAL);
	EXPECT_EQ(syscall(SYS_ioctl, user, NS_GET_OWNER_UID, 0), -EFAULT);
	// Mount-namespace and pid-namespace commands on other kinds.
	unsigned long long id;
	EXPECT_EQ(syscall(SYS_ioctl, uts, NS_GET_MNTNS_ID, &id), -EINVAL);
	EXPECT_EQ(syscall(SYS_ioctl, uts, NS_GET_PID_IN_PIDNS, 1), -EINVAL);
	EXPECT_EQ(syscall(SYS_ioctl, uts, 0xB7FF, 0), -ENOTTY);
	// In the same namespace a pid translates to itself; pid 0 is no one.
	EXPECT_EQ(syscall(SYS_ioctl, pid, NS_GET_PID_IN_PIDNS, sys_getpid()), sys_getpid());
	EXPECT_EQ(syscall(SYS_ioctl, pid, NS_GET_PID_FROM_PIDNS, 0), -ESRCH);
	EXPECT_EQ(syscall(SYS_ioctl, pid, NS_GET_PID_FROM_PIDNS, 30000), -ESRCH);
	sys_close(uts);
	sys_close(pid);
	sys_close(user);
}

namespace {
// A child in a new pid namespace: its child there reports its pid in the
// namespace (1) and the helper then its number as the helper sees it.
void report_from_new_pid_ns(int fd)
{
	long r = syscall(SYS_unshare, CL_NEW_PID_NS);
	if (r) {
		sys_write(fd, &r, sizeof(r));
		return;
	}
	int p[2], up[2];
	sys_pipe(p);
	sys_pipe(up);
	const pid_t child = sys_fork();
	if (child == 0) {
		long mine = sys_getpid();
		sys_write(up[1], &mine, sizeof(mine));
		char c;
		sys_close(p[1]);
		sys_read(p[0], &c, 1);
		sys_exit_group(0);
	}
	long inner = -1, global = child;
	sys_read(up[0], &inner, sizeof(inner));
	sys_write(fd, &inner, sizeof(inner));
	sys_write(fd, &global, sizeof(global));
	// The namespace's init lives until this helper exits (and with it
	// the last writer of p).
	sys_close(p[0]);
}
} // namespace

TEST(pid_namespace_translation_through_its_file)
{
	helper h = start_helper(report_from_new_pid_ns);
	long inner = -1, global = -1;
	sys_read(h.report, &inner, sizeof(inner));
	sys_read(h.report, &global, sizeof(global));
	EXPECT_EQ(inner, 1);
	// global is the grandchild's number in the helper's namespace (this
	// one, for a helper that only chose a namespace for its children).
	ASSERT_GT(global, 1);
	// The child's pid_for_children names the new namespace, its own pid
	// link the old one.
	EXPECT_EQ(inode_of(proc_path(h.pid, "ns/pid")), inode_of("/proc/self/ns/pid"));
	const unsigned long long inner_ns = inode_of(proc_path(h.pid, "ns/pid_for_children"));
	EXPECT_NE(inner_ns, inode_of("/proc/self/ns/pid"));
	const int fd = sys_open(proc_path(h.pid, "ns/pid_for_children"), O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(fd_inode(fd), inner_ns);
	EXPECT_EQ(inode_of(proc_path(global, "ns/pid")), inner_ns);
	EXPECT_EQ(syscall(SYS_ioctl, fd, NS_GET_PID_IN_PIDNS, global), 1);
	EXPECT_EQ(syscall(SYS_ioctl, fd, NS_GET_PID_FROM_PIDNS, 1), global);
	EXPECT_EQ(syscall(SYS_ioctl, fd, NS_GET_TGID_FROM_PIDNS, 1), global);
	// This process is not visible inside.
	EXPECT_EQ(syscall(SYS_ioctl, fd, NS_GET_PID_IN_PIDNS, sys_getpid()), -ESRCH);
	// Its parent is this namespace.
	const int parent = syscall(SYS_ioctl, fd, NS_GET_PARENT, 0);
	ASSERT_GE(parent, 0);
	EXPECT_EQ(fd_inode(parent), inode_of("/proc/self/ns/pid"));
	sys_close(parent);
	sys_close(fd);
	EXPECT_EQ(finish_helper(h), 0);
	// The namespace's init outlives the helper and ends up a child of this
	// process.
	int status = -1;
	EXPECT_EQ(sys_wait4(global, &status, 0), global);
}

namespace {
int read_links_unprivileged()
{
	if (syscall(SYS_setuid, 1000) != 0)
		return 100;
	char buf[64];
	int failures = 0;
	// Process 1 (root) may not be examined; the own links may.
	failures += read_link("/proc/1/ns/uts", buf, sizeof(buf)) != -EACCES;
	failures += read_link("/proc/1/ns/net", buf, sizeof(buf)) != -EACCES;
	failures += sys_open("/proc/1/ns/uts", O_RDONLY) != -EACCES;
	failures += read_link("/proc/self/ns/uts", buf, sizeof(buf)) <= 0;
	return failures;
}
} // namespace

TEST(ns_links_need_the_tracing_check)
{
	EXPECT_EQ(in_child(read_links_unprivileged), 0);
}

// ---- /proc/kallsyms ----

namespace {
// Reads the whole of /proc/kallsyms (opened already) in pieces of chunk
// bytes; counts lines, lines whose address is all zeros, and finds the
// line of name. Returns the number of lines (negative: an error).
struct kallsyms_summary {
	long lines, zero_lines, bad_lines;
	char found[80];
};

char ks_buf[4096 + 256];
kallsyms_summary summarise(int fd, const char *name, size_t chunk)
{
	kallsyms_summary s = {};
	size_t have = 0;
	for (;;) {
		const long n = sys_read(fd, ks_buf + have, chunk);
		if (n < 0) {
			s.lines = n;
			return s;
		}
		have += static_cast<size_t>(n);
		size_t start = 0;
		for (size_t i = 0; i < have; i++) {
			if (ks_buf[i] != '\n')
				continue;
			ks_buf[i] = 0;
			const char *line = ks_buf + start;
			s.lines++;
			// "xxxxxxxx t name"
			bool hex = true;
			for (int k = 0; k < 8; k++)
				hex &= (line[k] >= '0' && line[k] <= '9') || (line[k] >= 'a' && line[k] <= 'f');
			if (!hex || line[8] != ' ' || line[10] != ' ' || !line[11])
				s.bad_lines++;
			if (!strncmp(line, "00000000", 8))
				s.zero_lines++;
			if (!strcmp(line + 11, name))
				memcpy(s.found, line, strlen(line) < sizeof(s.found) - 1 ? strlen(line) : sizeof(s.found) - 1);
			start = i + 1;
		}
		memmove(ks_buf, ks_buf + start, have - start);
		have -= start;
		if (n == 0)
			break;
	}
	return s;
}

int set_sysctl(const char *path, const char *value)
{
	const int fd = sys_open(path, O_WRONLY);
	if (fd < 0)
		return fd;
	const int r = sys_write(fd, value, strlen(value));
	sys_close(fd);
	return r;
}

int kallsyms_unprivileged()
{
	if (syscall(SYS_setuid, 1000) != 0)
		return 100;
	const int fd = sys_open("/proc/kallsyms", O_RDONLY);
	if (fd < 0)
		return 101;
	const kallsyms_summary s = summarise(fd, "start_kernel", 1000);
	sys_close(fd);
	int failures = 0;
	failures += s.lines < 1000;
	failures += s.zero_lines != s.lines;
	failures += s.bad_lines != 0;
	failures += strncmp(s.found, "00000000 T start_kernel", 24) != 0;
	return failures;
}
} // namespace

TEST(kallsyms_shows_addresses_to_privileged_readers)
{
	const int fd = sys_open("/proc/kallsyms", O_RDONLY);
	ASSERT_GE(fd, 0);
	const kallsyms_summary s = summarise(fd, "start_kernel", 4096);
	sys_close(fd);
	EXPECT_GT(s.lines, 1000);
	EXPECT_EQ(s.bad_lines, 0);
	// Kernel text lies high: no privileged line shows a zero address.
	EXPECT_EQ(s.zero_lines, 0);
	EXPECT_STREQ(s.found + 8, " T start_kernel");
}

TEST(kallsyms_hides_addresses_from_unprivileged_readers)
{
	EXPECT_EQ(in_child(kallsyms_unprivileged), 0);
}

TEST(kallsyms_decides_at_open_by_kptr_restrict)
{
	const int before = sys_open("/proc/kallsyms", O_RDONLY);
	ASSERT_GE(before, 0);
	ASSERT_EQ(set_sysctl("/proc/sys/kernel/kptr_restrict", "2"), 1);
	const int after = sys_open("/proc/kallsyms", O_RDONLY);
	ASSERT_GE(after, 0);
	const kallsyms_summary hidden = summarise(after, "start_kernel", 333);
	const kallsyms_summary shown = summarise(before, "start_kernel", 4096);
	EXPECT_GT(hidden.lines, 1000);
	EXPECT_EQ(hidden.zero_lines, hidden.lines);
	EXPECT_EQ(shown.zero_lines, 0);
	EXPECT_EQ(shown.lines, hidden.lines);
	ASSERT_EQ(set_sysctl("/proc/sys/kernel/kptr_restrict", "1"), 1);
	// With 1 the syslog capability decides: root still sees them.
	const int one = sys_open("/proc/kallsyms", O_RDONLY);
	const kallsyms_summary root_view = summarise(one, "start_kernel", 4096);
	EXPECT_EQ(root_view.zero_lines, 0);
	EXPECT_EQ(in_child(kallsyms_unprivileged), 0);
	sys_close(one);
	sys_close(before);
	sys_close(after);
	ASSERT_EQ(set_sysctl("/proc/sys/kernel/kptr_restrict", "0"), 1);
}

// ---- /proc/<pid>/mem ----

namespace {
char mem_target[8192] __attribute__((aligned(4096))) = "initial text of the target";
const char ro_text[4096] __attribute__((aligned(4096))) = "read-only text";

// Seeks with the 64-bit call, which reports positions above 2 GiB too.
long long seek_to(int fd, long long offset, int whence)
{
	long long result = -1;
	const long r = syscall(SYS_llseek, fd, static_cast<unsigned long>(offset >> 32),
			       static_cast<unsigned long>(offset), &result, whence);
	return r < 0 ? r : result;
}

long pread_at(int fd, unsigned long addr, void *buf, size_t n)
{
	if (seek_to(fd, addr, SEEK_SET) != static_cast<long long>(addr))
		return -1000;
	return sys_read(fd, buf, n);
}

long pwrite_at(int fd, unsigned long addr, const void *buf, size_t n)
{
	if (seek_to(fd, addr, SEEK_SET) != static_cast<long long>(addr))
		return -1000;
	return sys_write(fd, buf, n);
}

int mem_of_root_unprivileged()
{
	if (syscall(SYS_setuid, 1000) != 0)
		return 100;
	int failures = 0;
	failures |= sys_open("/proc/1/mem", O_RDONLY) != -EACCES;
	// Its own address space stays open to it once it is dumpable again
	// (changing ids made it not).
	failures |= (syscall(SYS_prctl, 4, 1) != 0) << 1;
	const int fd = sys_open("/proc/self/mem", O_RDWR);
	failures |= (fd < 0) << 2;
	char c = 0;
	failures |= (pread_at(fd, reinterpret_cast<unsigned long>(mem_target), &c, 1) != 1) << 3;
	failures |= (c != mem_target[0]) << 4;
	sys_close(fd);
	return failures;
}
} // namespace

TEST(mem_reads_and_writes_the_address_space)
{
	const int fd = sys_open("/proc/self/mem", O_RDWR);
	ASSERT_GE(fd, 0);
	const unsigned long addr = reinterpret_cast<unsigned long>(mem_target);
	char buf[32] = {};
	EXPECT_EQ(pread_at(fd, addr, buf, 12), 12);
	EXPECT_EQ(memcmp(buf, "initial text", 12), 0);
	// The position advanced by what was read.
	EXPECT_EQ(seek_to(fd, 0, SEEK_CUR), static_cast<long long>(addr + 12));
	EXPECT_EQ(pwrite_at(fd, addr + 8, "TEXT", 4), 4);
	EXPECT_EQ(memcmp(mem_target, "initial TEXT of", 15), 0);
	// Across a page boundary.
	memset(mem_target + 4090, 'p', 12);
	EXPECT_EQ(pread_at(fd, addr + 4090, buf, 12), 12);
	EXPECT_EQ(memcmp(buf, "pppppppppppp", 12), 0);
	// A read-only mapping is written by force (the default override).
	const unsigned long ro = reinterpret_cast<unsigned long>(ro_text);
	EXPECT_EQ(pwrite_at(fd, ro, "READ", 4), 4);
	EXPECT_EQ(memcmp(ro_text, "READ-only", 9), 0);
	// Nothing mapped: -EIO; a read running into the hole stops there.
	EXPECT_EQ(pread_at(fd, 0x1000, buf, 4), -EIO);
	EXPECT_EQ(pwrite_at(fd, 0x1000, "x", 1), -EIO);
	void *page = sys_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(reinterpret_cast<long>(page), -1L);
	const unsigned long p = reinterpret_cast<unsigned long>(page);
	sys_munmap(reinterpret_cast<void *>(p + 4096), 4096);
	static char big[8192];
	EXPECT_EQ(pread_at(fd, p + 4000, big, 200), 96);
	// A bad user buffer: -EFAULT.
	EXPECT_EQ(pread_at(fd, addr, reinterpret_cast<void *>(0x10), 4), -EFAULT);
	// Seeking: whence 2 is refused; positions above 2 GiB are fine.
	EXPECT_EQ(seek_to(fd, 0, SEEK_END), -EINVAL);
	EXPECT_EQ(seek_to(fd, 0xc0000000ll, SEEK_SET), 0xc0000000ll);
	EXPECT_EQ(sys_read(fd, buf, 4), -EIO);
	EXPECT_EQ(seek_to(fd, 0x10, SEEK_CUR), 0xc0000010ll);
	sys_munmap(page, 4096);
	sys_close(fd);
}

TEST(mem_of_another_process)
{
	// The parent reads and writes a child's copy of the data.
	int go[2];
	sys_pipe(go);
	memcpy(mem_target, "parent copy", 12);
	const pid_t pid = sys_fork();
	if (pid == 0) {
		memcpy(mem_target, "child copy!", 12);
		char c;
		sys_close(go[1]);
		sys_read(go[0], &c, 1);
		sys_exit_group(strcmp(mem_target, "child COPY!") == 0 ? 0 : 1);
	}
	sys_close(go[0]);
	// Let the child write its copy first.
	const struct old_timespec32 t = {0, 20000000};
	char buf[16] = {};
	const int fd = sys_open(proc_path(pid, "mem"), O_RDWR);
	ASSERT_GE(fd, 0);
	for (int tries = 0; tries < 100; tries++) {
		pread_at(fd, reinterpret_cast<unsigned long>(mem_target), buf, 11);
		if (!memcmp(buf, "child", 5))
			break;
		sys_nanosleep(&t, nullptr);
	}
	EXPECT_EQ(memcmp(buf, "child copy!", 11), 0);
	EXPECT_EQ(pwrite_at(fd, reinterpret_cast<unsigned long>(mem_target) + 6, "COPY", 4), 4);
	EXPECT_STREQ(mem_target, "parent copy");
	sys_close(go[1]);
	int status = -1;
	sys_wait4(pid, &status, 0);
	EXPECT_EQ(status, 0);
	// Once the process is gone its file reads nothing more.
	EXPECT_EQ(pread_at(fd, reinterpret_cast<unsigned long>(mem_target), buf, 4), 0);
	sys_close(fd);
	EXPECT_EQ(sys_open(proc_path(pid, "mem"), O_RDONLY), -ENOENT);
	EXPECT_EQ(in_child(mem_of_root_unprivileged), 0);
}

// ---- /sys/module ----

namespace {
// The file's text (terminated) or the error.
long read_file(const char *path, char *buf, size_t size)
{
	const int fd = sys_open(path, O_RDONLY);
	if (fd < 0)
		return fd;
	const long n = sys_read(fd, buf, size - 1);
	sys_close(fd);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

long write_file(const char *path, const char *text)
{
	const int fd = sys_open(path, O_WRONLY);
	if (fd < 0)
		return fd;
	const long n = sys_write(fd, text, strlen(text));
	sys_close(fd);
	return n;
}

int write_param_unprivileged()
{
	if (syscall(SYS_setuid, 1000) != 0)
		return 100;
	char buf[32];
	int failures = 0;
	failures |= write_file("/sys/module/rcutree/parameters/rcu_divisor", "3") != -EACCES;
	failures |= (read_file("/sys/module/rcutree/parameters/rcu_divisor", buf, sizeof(buf)) <= 0) << 1;
	return failures;
}
} // namespace

TEST(sys_module_shows_the_kernel_parameters)
{
	sys_mkdir("/sys", 0555);
	ASSERT_EQ(sys_mount("sysfs", "/sys", "sysfs", 0, nullptr), 0);
	char buf[64];
	// The command line set it (rcutree.rcu_divisor=9).
	ASSERT_EQ(read_file("/sys/module/rcutree/parameters/rcu_divisor", buf, sizeof(buf)), 2);
	EXPECT_STREQ(buf, "9\n");
	EXPECT_EQ(write_file("/sys/module/rcutree/parameters/rcu_divisor", "5"), 1);
	EXPECT_EQ(read_file("/sys/module/rcutree/parameters/rcu_divisor", buf, sizeof(buf)), 2);
	EXPECT_STREQ(buf, "5\n");
	// A value its operations refuse changes nothing.
	EXPECT_EQ(write_file("/sys/module/rcutree/parameters/rcu_divisor", "five"), -EINVAL);
	EXPECT_EQ(read_file("/sys/module/rcutree/parameters/rcu_divisor", buf, sizeof(buf)), 2);
	EXPECT_STREQ(buf, "5\n");
	EXPECT_EQ(in_child(write_param_unprivileged), 0);
	// Files have the parameter's mode: read-only ones refuse writing.
	struct stat64 st;
	ASSERT_EQ(sys_stat64("/sys/module/rcutree/parameters/blimit", &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0444u);
	ASSERT_EQ(sys_stat64("/sys/module/rcutree/parameters/rcu_divisor", &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0644u);
	EXPECT_EQ(sys_open("/sys/module/rcutree/parameters/blimit", O_WRONLY), -EACCES);
	// Each component has its own directory; parameters without a mode
	// have no file (and a component with only such, no directory).
	EXPECT_GT(read_file("/sys/module/rcupdate/parameters/rcu_normal", buf, sizeof(buf)), 0);
	EXPECT_GT(read_file("/sys/module/workqueue/parameters/cpu_intensive_thresh_us", buf, sizeof(buf)), 0);
	EXPECT_EQ(sys_stat64("/sys/module/scx200_hrt", &st), -ENOENT);
	EXPECT_EQ(sys_stat64("/sys/module/rcutree/parameters/nonexistent", &st), -ENOENT);
}

// ---- /proc/<pid>/map_files ----

namespace {
char map_name[40];
unsigned long map_start, map_end;

// Maps 3 pages of the file /mapped (made and opened read-write when rw,
// else opened read-only) and names the mapping's link.
void *map_file(bool rw)
{
	const int fd = sys_open("/mapped", rw ? O_RDWR | O_CREAT : O_RDONLY, 0644);
	if (fd < 0)
		return nullptr;
	if (rw)
		syscall(SYS_ftruncate, fd, 3 * 4096);
	void *p = sys_mmap(nullptr, 3 * 4096, rw ? PROT_READ | PROT_WRITE : PROT_READ, rw ? MAP_SHARED : MAP_PRIVATE,
			   fd, 0);
	sys_close(fd);
	map_start = reinterpret_cast<unsigned long>(p);
	map_end = map_start + 3 * 4096;
	snprintf(map_name, sizeof(map_name), "/proc/self/map_files/%lx-%lx", map_start, map_end);
	return p;
}

int map_files_unprivileged()
{
	if (syscall(SYS_setuid, 1000) != 0)
		return 100;
	int failures = 0;
	char buf[64];
	// The name is readable; following the link needs privilege.
	failures |= read_link(map_name, buf, sizeof(buf)) != 7 || strcmp(buf, "/mapped") != 0;
	failures |= (sys_open(map_name, O_RDONLY) != -EPERM) << 1;
	return failures;
}
} // namespace

TEST(map_files_links_name_the_mapped_files)
{
	void *p = map_file(true);
	ASSERT_NE(reinterpret_cast<long>(p), -1L);
	char buf[64];
	EXPECT_EQ(read_link(map_name, buf, sizeof(buf)), 7);
	EXPECT_STREQ(buf, "/mapped");
	// The mode follows the file's open mode.
	struct stat64 st;
	ASSERT_EQ(syscall(SYS_lstat64, map_name, &st), 0);
	EXPECT_EQ(st.st_mode, 0120600u);
	// Following it opens the file itself.
	const int fd = sys_open(map_name, O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(fd_inode(fd), inode_of("/mapped"));
	sys_close(fd);
	// The listing holds it.
	const int dir = sys_open("/proc/self/map_files", O_RDONLY);
	ASSERT_GE(dir, 0);
	static char ents[4096];
	bool found = false;
	long n;
	while ((n = syscall(SYS_getdents64, dir, ents, sizeof(ents))) > 0) {
		for (long off = 0; off < n;) {
			const unsigned short reclen = *reinterpret_cast<unsigned short *>(ents + off + 16);
			found |= !strcmp(ents + off + 19, map_name + strlen("/proc/self/map_files/"));
			off += reclen;
		}
	}
	sys_close(dir);
	EXPECT_TRUE(found);
	EXPECT_EQ(in_child(map_files_unprivileged), 0);
	// Only exact mappings of files, by exact names.
	char other[64];
	snprintf(other, sizeof(other), "/proc/self/map_files/%lx-%lx", map_start, map_end - 4096);
	EXPECT_EQ(read_link(other, buf, sizeof(buf)), -ENOENT);
	snprintf(other, sizeof(other), "/proc/self/map_files/0%lx-%lx", map_start, map_end);
	EXPECT_EQ(read_link(other, buf, sizeof(buf)), -ENOENT);
	snprintf(other, sizeof(other), "/proc/self/map_files/%lX-%lx", map_start, map_end);
	EXPECT_EQ(read_link(other, buf, sizeof(buf)), -ENOENT);
	snprintf(other, sizeof(other), "/proc/self/map_files/%lx-%lxx", map_start, map_end);
	EXPECT_EQ(read_link(other, buf, sizeof(buf)), -ENOENT);
	// Unmapped: gone.
	sys_munmap(p, 3 * 4096);
	EXPECT_EQ(read_link(map_name, buf, sizeof(buf)), -ENOENT);
	// A file opened read-only gives a read-only link.
	p = map_file(false);
	ASSERT_EQ(syscall(SYS_lstat64, map_name, &st), 0);
	EXPECT_EQ(st.st_mode, 0120400u);
	sys_munmap(p, 3 * 4096);
	sys_unlink("/mapped");
}

// ---- /proc/net ----

namespace {
// The names a directory lists, space-separated after a leading space.
long list_names(int fd, char *out, size_t size)
{
	static char ents[2048];
	size_t used = 0;
	out[0] = 0;
	long n;
	while ((n = syscall(SYS_getdents64, fd, ents, sizeof(ents))) > 0) {
		for (long off = 0; off < n;) {
			const unsigned short reclen = *reinterpret_cast<unsigned short *>(ents + off + 16);
			used += snprintf(out + used, size - used, " %s", ents + off + 19);
			off += reclen;
		}
	}
	return n;
}
} // namespace

TEST(proc_net_is_the_process_namespace_directory)
{
	char buf[128];
	EXPECT_EQ(read_link("/proc/net", buf, sizeof(buf)), 8);
	EXPECT_STREQ(buf, "self/net");
	struct stat64 st;
	ASSERT_EQ(sys_stat64("/proc/net", &st), 0);
	EXPECT_EQ(st.st_mode, 040555u);
	EXPECT_EQ(st.st_nlink, 3u);
	ASSERT_EQ(sys_stat64("/proc/self/net/stat", &st), 0);
	EXPECT_EQ(st.st_mode, 040555u);
	EXPECT_EQ(sys_stat64("/proc/self/net/nothing", &st), -ENOENT);
	int fd = sys_open("/proc/net/", O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(list_names(fd, buf, sizeof(buf)), 0);
	EXPECT_STREQ(buf, " . .. stat");
	sys_close(fd);
	// Once the process is gone its directory finds and lists nothing.
	int go[2];
	sys_pipe(go);
	const pid_t pid = sys_fork();
	if (pid == 0) {
		char c;
		sys_close(go[1]);
		sys_read(go[0], &c, 1);
		sys_exit_group(0);
	}
	sys_close(go[0]);
	fd = sys_open(proc_path(pid, "net"), O_RDONLY);
	ASSERT_GE(fd, 0);
	sys_close(go[1]);
	int status;
	sys_wait4(pid, &status, 0);
	static char ents[512];
	EXPECT_EQ(syscall(SYS_getdents64, fd, ents, sizeof(ents)), -EINVAL);
	EXPECT_EQ(syscall(SYS_openat, fd, "stat", O_RDONLY), -ENOENT);
	sys_close(fd);
}

namespace {
constexpr long CL_NEW_MNT_NS = 0x20000;
constexpr unsigned long MR_BIND = 0x1000;
constexpr long F_GETFD = 1, FD_CLOEXEC = 1;
// The extensible mount-namespace commands with the record size in their
// size field.
constexpr unsigned mnt_ns_cmd(unsigned nr, unsigned size) { return 0x80000000u | (size << 16) | 0xB700u | nr; }
constexpr unsigned NS_MNT_GET_INFO = mnt_ns_cmd(10, 16), NS_MNT_GET_NEXT = mnt_ns_cmd(11, 16),
		   NS_MNT_GET_PREV = mnt_ns_cmd(12, 16);
struct mnt_ns_info {
	unsigned size, nr_mounts;
	unsigned long long id;
};

unsigned long long mntns_id(int fd)
{
	unsigned long long id = 0;
	return syscall(SYS_ioctl, fd, NS_GET_MNTNS_ID, &id) == 0 ? id : 0;
}

// A helper in a mount namespace of its own with one more mount
// (/mntns_only): reports 0 or the first error.
void report_from_new_mnt_ns(int fd)
{
	long r = syscall(SYS_unshare, CL_NEW_MNT_NS);
	if (!r)
		r = sys_mount("none", "/mntns_only", "tmpfs", 0, nullptr);
	if (!r)
		r = sys_mkdir("/mntns_only/seen", 0755);
	sys_write(fd, &r, sizeof(r));
}

bool is_dir(const char *path)
{
	struct stat64 st;
	return sys_stat64(path, &st) == 0 && (st.st_mode & 0170000) == 040000;
}

unsigned count_lines(const char *path)
{
	const int fd = sys_open(path, O_RDONLY);
	unsigned lines = 0;
	char buf[256];
	long n;
	while ((n = sys_read(fd, buf, sizeof(buf))) > 0)
		for (long i = 0; i < n; i++)
			lines += buf[i] == '\n';
	sys_close(fd);
	return lines;
}

int mnt_setns_fd;
int join_mount_namespace()
{
	int failures = 0;
	failures += syscall(SYS_setns, mnt_setns_fd, CL_NEW_UTS_NS) != -EINVAL;
	failures += syscall(SYS_setns, mnt_setns_fd, CL_NEW_MNT_NS) != 0;
	failures += !is_dir("/mntns_only/seen");
	char a[64];
	read_link("/proc/self/ns/mnt", a, sizeof(a));
	failures += ns_number(a, "mnt") != fd_inode(mnt_setns_fd);
	return failures;
}
int join_mount_namespace_unprivileged()
{
	if (syscall(SYS_setuid, 1000) != 0)
		return 100;
	return (syscall(SYS_setns, mnt_setns_fd, CL_NEW_MNT_NS) != -EPERM) + is_dir("/mntns_only/seen");
}
} // namespace

TEST(mount_namespace_files)
{
	sys_mkdir("/mntns_only", 0755);
	char buf[64];
	ASSERT_GT(read_link("/proc/self/ns/mnt", buf, sizeof(buf)), 0);
	const unsigned long long ino = ns_number(buf, "mnt");
	EXPECT_NE(ino, 0ull);
	EXPECT_EQ(inode_of("/proc/self/ns/mnt"), ino);
	const int own = sys_open("/proc/self/ns/mnt", O_RDONLY);
	ASSERT_GE(own, 0);
	EXPECT_EQ(syscall(SYS_ioctl, own, NS_GET_NSTYPE, 0), CL_NEW_MNT_NS);
	// The initial namespace has id 2.
	EXPECT_EQ(mntns_id(own), 2ull);
	EXPECT_EQ(syscall(SYS_ioctl, own, NS_GET_MNTNS_ID, 0), -EFAULT);
	EXPECT_EQ(syscall(SYS_ioctl, own, NS_GET_PARENT, 0), -EINVAL);
	EXPECT_EQ(syscall(SYS_ioctl, own, NS_GET_OWNER_UID, buf), -EINVAL);

	helper h = start_helper(report_from_new_mnt_ns);
	long r = -1;
	sys_read(h.report, &r, sizeof(r));
	ASSERT_EQ(r, 0);
	EXPECT_FALSE(is_dir("/mntns_only/seen"));
	char theirs[64];
	ASSERT_GT(read_link(proc_path(h.pid, "ns/mnt"), theirs, sizeof(theirs)), 0);
	EXPECT_STRNE(theirs, buf);
	mnt_setns_fd = sys_open(proc_path(h.pid, "ns/mnt"), O_RDONLY);
	ASSERT_GE(mnt_setns_fd, 0);
	EXPECT_EQ(fd_inode(mnt_setns_fd), ns_number(theirs, "mnt"));
	const unsigned long long child_id = mntns_id(mnt_setns_fd);
	EXPECT_GT(child_id, 2ull);
	// Its mounts are ours plus one.
	mnt_ns_info mine = {}, other = {};
	ASSERT_EQ(syscall(SYS_ioctl, own, NS_MNT_GET_INFO, &mine), 0);
	ASSERT_EQ(syscall(SYS_ioctl, mnt_setns_fd, NS_MNT_GET_INFO, &other), 0);
	EXPECT_EQ(mine.size, 16u);
	EXPECT_EQ(mine.id, 2ull);
	EXPECT_EQ(other.id, child_id);
	// The root mount is not counted: one less than the listing's lines.
	EXPECT_EQ(mine.nr_mounts + 1, count_lines("/proc/self/mounts"));
	EXPECT_EQ(other.nr_mounts, mine.nr_mounts + 1);
	// The file keeps the namespace (and its mounts) after its last task.
	EXPECT_EQ(finish_helper(h), 0);
	EXPECT_EQ(in_child(join_mount_namespace_unprivileged), 0);
	EXPECT_EQ(in_child(join_mount_namespace), 0);
	EXPECT_FALSE(is_dir("/mntns_only/seen"));
	// A file of an older (or the own) namespace may not be bound here; a
	// younger one may, and keeps its namespace with the mount.
	sys_close(sys_open("/mntns_file", O_CREAT | O_RDWR, 0644));
	EXPECT_EQ(sys_mount("/proc/self/ns/mnt", "/mntns_file", nullptr, MR_BIND, nullptr), -EINVAL);
	char fd_link[32];
	snprintf(fd_link, sizeof(fd_link), "/proc/self/fd/%d", mnt_setns_fd);
	EXPECT_EQ(sys_mount(fd_link, "/mntns_file", nullptr, MR_BIND, nullptr), 0);
	sys_close(mnt_setns_fd);
	mnt_setns_fd = sys_open("/mntns_file", O_RDONLY);
	EXPECT_EQ(mntns_id(mnt_setns_fd), child_id);
	EXPECT_EQ(in_child(join_mount_namespace), 0);
	sys_close(mnt_setns_fd);
	EXPECT_EQ(syscall(SYS_umount, "/mntns_file", 0), 0);
	sys_close(own);
}

namespace {
int walk_fd;
int walk_unprivileged()
{
	if (syscall(SYS_setuid, 1000) != 0)
		return 100;
	mnt_ns_info info;
	return (syscall(SYS_ioctl, walk_fd, NS_MNT_GET_NEXT, &info) != -EPERM) +
	       (syscall(SYS_ioctl, walk_fd, NS_MNT_GET_PREV, &info) != -EPERM);
}
// From a process in a new pid namespace even a privileged caller may not
// walk the namespaces.
int walk_from_new_pid_ns()
{
	if (syscall(SYS_unshare, CL_NEW_PID_NS) != 0)
		return 100;
	const pid_t pid = sys_fork();
	if (pid == 0) {
		mnt_ns_info info;
		sys_exit_group(syscall(SYS_ioctl, walk_fd, NS_MNT_GET_NEXT, &info) != -EPERM);
	}
	int status = -1;
	sys_wait4(pid, &status, 0);
	return status;
}
} // namespace

TEST(mount_namespace_walk_and_information_record)
{
	walk_fd = sys_open("/proc/self/ns/mnt", O_RDONLY);
	ASSERT_GE(walk_fd, 0);
	// The record's size: at least 16; a larger one gets 16 bytes.
	unsigned char rec[24];
	memset(rec, 0xAA, sizeof(rec));
	EXPECT_EQ(syscall(SYS_ioctl, walk_fd, mnt_ns_cmd(10, 12), rec), -EINVAL);
	EXPECT_EQ(syscall(SYS_ioctl, walk_fd, NS_MNT_GET_INFO, 0), -EINVAL);
	EXPECT_EQ(syscall(SYS_ioctl, walk_fd, mnt_ns_cmd(10, 24), rec), 0);
	mnt_ns_info info;
	memcpy(&info, rec, sizeof(info));
	EXPECT_EQ(info.size, 16u);
	EXPECT_EQ(info.id, 2ull);
	EXPECT_EQ(rec[16], 0xAA);
	EXPECT_EQ(rec[23], 0xAA);
	// Other kinds know none of these commands.
	const int uts = sys_open("/proc/self/ns/uts", O_RDONLY);
	EXPECT_EQ(syscall(SYS_ioctl, uts, NS_MNT_GET_INFO, &info), -EINVAL);
	EXPECT_EQ(syscall(SYS_ioctl, uts, NS_MNT_GET_NEXT, &info), -EINVAL);
	sys_close(uts);

	helper h = start_helper(report_from_new_mnt_ns);
	long r = -1;
	sys_read(h.report, &r, sizeof(r));
	ASSERT_EQ(r, 0);
	const int child = sys_open(proc_path(h.pid, "ns/mnt"), O_RDONLY);
	ASSERT_GE(child, 0);
	const unsigned long long child_id = mntns_id(child);
	// Nothing is older than the initial namespace.
	EXPECT_EQ(syscall(SYS_ioctl, walk_fd, NS_MNT_GET_PREV, &info), -ENOENT);
	// The next one is younger, at most the helper's; its record comes
	// with it.
	memset(&info, 0, sizeof(info));
	const int next = syscall(SYS_ioctl, walk_fd, NS_MNT_GET_NEXT, &info);
	ASSERT_GE(next, 0);
	EXPECT_EQ(info.size, 16u);
	EXPECT_EQ(info.id, mntns_id(next));
	EXPECT_GT(info.id, 2ull);
	EXPECT_LE(info.id, child_id);
	EXPECT_EQ(syscall(SYS_fcntl64, next, F_GETFD, 0) & FD_CLOEXEC, FD_CLOEXEC);
	sys_close(next);
	// Going back from the helper's namespace: an older one; without a
	// record only the descriptor.
	const int prev = syscall(SYS_ioctl, child, NS_MNT_GET_PREV, 0);
	ASSERT_GE(prev, 0);
	EXPECT_GE(mntns_id(prev), 2ull);
	EXPECT_LT(mntns_id(prev), child_id);
	sys_close(prev);
	// A record that cannot be written: no descriptor.
	const int before = syscall(SYS_dup, 0);
	sys_close(before);
	EXPECT_EQ(syscall(SYS_ioctl, walk_fd, NS_MNT_GET_NEXT, 0xC0000000u), -EFAULT);
	const int after = syscall(SYS_dup, 0);
	EXPECT_EQ(after, before);
	sys_close(after);
	EXPECT_EQ(in_child(walk_unprivileged), 0);
	EXPECT_EQ(in_child(walk_from_new_pid_ns), 0);
	EXPECT_EQ(finish_helper(h), 0);
	sys_close(child);
	sys_close(walk_fd);
}
