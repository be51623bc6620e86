// The first user process: as /init it forks, the child executes a second
// program (/bin/hello, or $HELLO when set), which writes "hello" and exits
// with status 7; the parent reaps it and finds no child left.
#include <user/start.h>
#include <user/test.h>

TEST(fork_exec_wait)
{
	const char *path = getenv("HELLO");
	if (!path)
		path = "/bin/hello";
	pid_t child = sys_fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		char *argv[] = {const_cast<char *>(path), nullptr};
		char *envp[] = {nullptr};
		int err = sys_execve(path, argv, envp);
		dprintf(1, "  execve %s: %d\n", path, err);
		sys_exit_group(100);
	}
	int status = -1;
	EXPECT_EQ(sys_wait4(-1, &status, 0), child);
	EXPECT_EQ(status, 0x700);
	EXPECT_EQ(sys_wait4(-1, &status, 0), -ECHILD);
}
