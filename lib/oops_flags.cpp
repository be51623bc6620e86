// Two small pieces of oops handling: the oops-in-progress count that makes
// consoles usable from a dying kernel, and the switch that turns lock
// debugging off after its first report.
#include <kavro/bug.h>
#include <kavro/dump_stack.h>

int oops_in_progress;
int debug_locks = 1;
int debug_locks_silent;

void bust_spinlocks(int yes)
{
	if (yes) {
		++oops_in_progress;
	} else {
		console_unblank();
		if (--oops_in_progress == 0)
			wake_up_klogd();
	}
}

// True when this call turned lock debugging off and may report why.
int debug_locks_off()
{
	if (debug_locks && __atomic_exchange_n(&debug_locks, 0, __ATOMIC_SEQ_CST)) {
		if (!debug_locks_silent) {
			console_verbose();
			return 1;
		}
	}
	return 0;
}
