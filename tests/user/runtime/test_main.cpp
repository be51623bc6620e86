// main of a test program: runs the tests whose names contain the
// environment's USER_TEST_FILTER (all without it; as /init, a word
// "USER_TEST_FILTER=..." on the kernel command line sets it) and ends the
// run. Process 1 has no one to report an exit status to, so there the closing
// line is the verdict and the machine powers off.
#include <user/start.h>
#include <user/test.h>

int main(int, char **, char **)
{
	int failed = user_tests_run(getenv("USER_TEST_FILTER"));
	if (sys_getpid() == 1) {
		syscall(SYS_sync);
		sys_reboot(REBOOT_CMD_POWER_OFF);
		for (;;)
			syscall(SYS_pause);
	}
	return failed ? 1 : 0;
}
