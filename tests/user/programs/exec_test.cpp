// Program execution from user space: what a new program receives (its
// arguments, environment and auxiliary vector, read back from the probe
// program through a pipe), "#!" scripts and their nesting limit, the
// failures that leave the caller running, and what exec closes and resets.
// The probe is /bin/args, or $ARGS when set (runs on the host).
#include <user/start.h>
#include <user/string.h>
#include <user/test.h>

namespace {
const char *probe_path()
{
	const char *p = getenv("ARGS");
	return p ? p : "/bin/args";
}

// A directory for the test's scripts.
const char *scratch_dir()
{
	const char *d = getenv("TMPDIR");
	return d ? d : "/tmp";
}

char output[16384];

struct k_sigaction_rec {
	unsigned long handler, flags, restorer;
	unsigned long long mask;
};

// Runs path with argv and envp in a child whose output goes to a pipe;
// returns the child's wait status, the output in `output`.
int run(const char *path, char *const *argv, char *const *envp, void (*before_exec)() = nullptr)
{
	int fds[2];
	if (sys_pipe(fds))
		return -1;
	const pid_t child = sys_fork();
	if (child == 0) {
		sys_close(fds[0]);
		sys_dup2(fds[1], 1);
		if (before_exec)
			before_exec();
		const int err = sys_execve(path, argv, envp);
		dprintf(2, "  execve %s: %d\n", path, err);
		sys_exit_group(100);
	}
	sys_close(fds[1]);
	size_t len = 0;
	for (;;) {
		const ssize_t n = sys_read(fds[0], output + len, sizeof(output) - 1 - len);
		if (n <= 0)
			break;
		len += static_cast<size_t>(n);
	}
	output[len] = '\0';
	sys_close(fds[0]);
	int status = -1;
	if (sys_wait4(child, &status, 0) != child)
		return -1;
	return status;
}

// Whether the output holds the line.
bool has_line(const char *line)
{
	const size_t n = strlen(line);
	for (const char *p = output; (p = strstr(p, line)); p++)
		if ((p == output || p[-1] == '\n') && p[n] == '\n')
			return true;
	return false;
}

// The value of the first line "key=...", copied into buf.
const char *line_value(const char *key, char *buf, size_t size)
{
	char prefix[32];
	snprintf(prefix, sizeof(prefix), "%s=", key);
	const size_t n = strlen(prefix);
	for (const char *p = output; (p = strstr(p, prefix)); p++) {
		if (p != output && p[-1] != '\n')
			continue;
		p += n;
		size_t i = 0;
		while (p[i] && p[i] != '\n' && i + 1 < size) {
			buf[i] = p[i];
			i++;
		}
		buf[i] = '\0';
		return buf;
	}
	return nullptr;
}

// The argument lines of the output, in order, compared with want.
bool args_are(const char *const *want, int n)
{
	char line[512];
	snprintf(line, sizeof(line), "argc=%d", n);
	if (!has_line(line))
		return false;
	const char *p = output;
	for (int i = 0; i < n; i++) {
		snprintf(line, sizeof(line), "arg=%s\n", want[i]);
		p = strstr(p, line);
		if (!p)
			return false;
		p += strlen(line);
	}
	return true;
}

int write_file(const char *path, const char *data, size_t len)
{
	const int fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	if (fd < 0)
		return fd;
	const ssize_t n = sys_write(fd, data, len);
	sys_close(fd);
	return n == static_cast<ssize_t>(len) ? 0 : -EIO;
}

char *env_none[] = {nullptr};
} // namespace

TEST(arguments_and_environment_arrive_as_passed)
{
	char *argv[] = {const_cast<char *>(probe_path()), const_cast<char *>("one"), const_cast<char *>(""),
			const_cast<char *>("three  four"), nullptr};
	char *envp[] = {const_cast<char *>("A=1"), const_cast<char *>("EMPTY="), nullptr};
	ASSERT_EQ(run(probe_path(), argv, envp), 0);
	const char *want[] = {probe_path(), "one", "", "three  four"};
	EXPECT_TRUE(args_are(want, 4));
	EXPECT_TRUE(has_line("env=A=1"));
	EXPECT_TRUE(has_line("env=EMPTY="));
}

TEST(the_auxiliary_vector_describes_the_machine)
{
	char *argv[] = {const_cast<char *>(probe_path()), nullptr};
	ASSERT_EQ(run(probe_path(), argv, env_none), 0);
	EXPECT_TRUE(has_line("pagesz=4096"));
	EXPECT_TRUE(has_line("clktck=100"));
	EXPECT_TRUE(has_line("secure=0"));
	// The platform is the machine name uname reports ("i386" ... "i686").
	char platform[64], machine[64];
	ASSERT_TRUE(line_value("platform", platform, sizeof(platform)) != nullptr);
	EXPECT_TRUE(platform[0] == 'i' && !strcmp(platform + 2, "86"));
	// (A 64-bit host reports its own machine name to a 32-bit program.)
	if (line_value("machine", machine, sizeof(machine)) && machine[0] == 'i')
		EXPECT_STREQ(platform, machine);
	// With a vDSO (Kavro maps one into every program), the system-call
	// entry is its __kernel_vsyscall.
	char vsyscall[16], sysname[64];
	const bool kavro = line_value("sysname", sysname, sizeof(sysname)) && !strcmp(sysname, "Kavro");
	if (line_value("vsyscall", vsyscall, sizeof(vsyscall)))
		EXPECT_STREQ(vsyscall, "ok");
	else
		EXPECT_FALSE(kavro);
}

TEST(a_null_argument_array_gives_one_empty_argument)
{
	ASSERT_EQ(run(probe_path(), nullptr, env_none), 0);
	const char *want[] = {""};
	EXPECT_TRUE(args_are(want, 1));
}

TEST(a_script_line_gives_interpreter_argument_script_and_the_rest)
{
	char script[256], line[512];
	snprintf(script, sizeof(script), "%s/exec-script", scratch_dir());
	const int n = snprintf(line, sizeof(line), "#!%s  -a  -b \necho never\n", probe_path());
	ASSERT_EQ(write_file(script, line, static_cast<size_t>(n)), 0);
	char *argv[] = {const_cast<char *>("ignored"), const_cast<char *>("x"), const_cast<char *>("y z"), nullptr};
	ASSERT_EQ(run(script, argv, env_none), 0);
	const char *want[] = {probe_path(), "-a  -b", script, "x", "y z"};
	EXPECT_TRUE(args_are(want, 5));
	sys_unlink(script);
}

TEST(five_nested_scripts_run_and_six_fail_with_eloop)
{
	char names[7][256], line[512];
	for (int i = 1; i <= 6; i++) {
		snprintf(names[i], sizeof(names[i]), "%s/exec-nest%d", scratch_dir(), i);
		const int n = snprintf(line, sizeof(line), "#!%s\n", i == 1 ? probe_path() : names[i - 1]);
		ASSERT_EQ(write_file(names[i], line, static_cast<size_t>(n)), 0);
	}
	char *argv[] = {const_cast<char *>("top"), const_cast<char *>("last"), nullptr};
	ASSERT_EQ(run(names[5], argv, env_none), 0);
	const char *want[] = {probe_path(), names[1], names[2], names[3], names[4], names[5], "last"};
	EXPECT_TRUE(args_are(want, 7));
	// Failures before the point of no return come back to the caller.
	EXPECT_EQ(sys_execve(names[6], argv, env_none), -ELOOP);
	for (int i = 1; i <= 6; i++)
		sys_unlink(names[i]);
}

TEST(files_that_cannot_run_fail_and_the_caller_goes_on)
{
	char path[256];
	snprintf(path, sizeof(path), "%s/exec-text", scratch_dir());
	ASSERT_EQ(write_file(path, "abcd", 4), 0);
	char *argv[] = {path, nullptr};
	EXPECT_EQ(sys_execve(path, argv, env_none), -ENOEXEC);
	sys_unlink(path);
	EXPECT_EQ(sys_execve(scratch_dir(), argv, env_none), -EACCES);
	snprintf(path, sizeof(path), "%s/exec-missing", scratch_dir());
	EXPECT_EQ(sys_execve(path, argv, env_none), -ENOENT);
	// One argument of 131073 bytes is one byte too many.
	static char big[131074];
	memset(big, 'x', 131073);
	char *long_argv[] = {const_cast<char *>(probe_path()), big, nullptr};
	EXPECT_EQ(sys_execve(probe_path(), long_argv, env_none), -E2BIG);
	// Bad pointers.
	EXPECT_EQ(sys_execve(probe_path(), reinterpret_cast<char *const *>(0xc0000000), env_none), -EFAULT);
	char *bad_argv[] = {reinterpret_cast<char *>(16), nullptr};
	EXPECT_EQ(sys_execve(probe_path(), bad_argv, env_none), -EFAULT);
}

namespace {
int kept_fd = -1, closed_fd = -1;
void catch_usr1(int) {}
} // namespace

TEST(close_on_exec_descriptors_close_and_caught_handlers_reset)
{
	kept_fd = sys_open("/", O_RDONLY | O_DIRECTORY);
	closed_fd = sys_open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(kept_fd, 0);
	ASSERT_GE(closed_fd, 0);
	k_sigaction_rec act = {reinterpret_cast<unsigned long>(catch_usr1), 0, 0, 0};
	ASSERT_EQ(syscall(SYS_rt_sigaction, SIGUSR1, &act, nullptr, 8), 0);
	k_sigaction_rec ign = {1, 0, 0, 0};
	ASSERT_EQ(syscall(SYS_rt_sigaction, SIGUSR2, &ign, nullptr, 8), 0);
	char fds[64];
	snprintf(fds, sizeof(fds), "PROBE_FDS=%d,%d", kept_fd, closed_fd);
	char *argv[] = {const_cast<char *>(probe_path()), nullptr};
	char *envp[] = {fds, nullptr};
	ASSERT_EQ(run(probe_path(), argv, envp), 0);
	char line[32];
	snprintf(line, sizeof(line), "fd%d=open", kept_fd);
	EXPECT_TRUE(has_line(line));
	snprintf(line, sizeof(line), "fd%d=closed", closed_fd);
	EXPECT_TRUE(has_line(line));
	EXPECT_TRUE(has_line("sig10=0")); // caught: back to the default
	EXPECT_TRUE(has_line("sig12=1")); // ignored: stays ignored
	k_sigaction_rec dfl = {0, 0, 0, 0};
	syscall(SYS_rt_sigaction, SIGUSR1, &dfl, nullptr, 8);
	syscall(SYS_rt_sigaction, SIGUSR2, &dfl, nullptr, 8);
	sys_close(kept_fd);
	sys_close(closed_fd);
}
