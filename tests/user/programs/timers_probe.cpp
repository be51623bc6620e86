// What a program executed by the timer test finds: no POSIX timer of the
// old program (its ids 0 and 1 name nothing; a new one can be made), no
// memory-barrier registration, no queued timer signal, and the real
// interval timer still running.
// Exits 0 when all hold, else the number of the first check that failed.
#include <user/sys.h>

int main(int, char **, char **)
{
	struct {
		long long sec, nsec;
	} cur[2];
	int id = -1;
	if (syscall(SYS_timer_gettime, 0, cur) != -EINVAL || syscall(SYS_timer_gettime, 1, cur) != -EINVAL)
		return 1;
	if (syscall(SYS_timer_create, 1, nullptr, &id) != 0 || id < 0)
		return 2;
	if (syscall(SYS_membarrier, 512, 0, 0) != 0)
		return 3;
	int it[4] = {};
	if (syscall(SYS_getitimer, 0, it) != 0 || (it[2] == 0 && it[3] == 0))
		return 4;
	// The old timer's queued signal (SIGUSR1, still blocked) went too.
	unsigned long long pending = ~0ull;
	if (syscall(SYS_rt_sigpending, &pending, 8) != 0 || (pending & (1ull << (SIGUSR1 - 1))))
		return 5;
	return 0;
}
