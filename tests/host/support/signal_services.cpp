// Host versions of the signal services that the terminal and time code
// call: no process group exists to signal, and each test thread has its
// own restart record.
#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/restart_block.h>
#include <kavro/sched_signal.h>

// Weak: a test program that records the signals defines its own.
__weak int kill_pgrp(struct pid *, int, int) { return -ESRCH; }

struct restart_block *current_restart_block(void)
{
	static thread_local struct restart_block block;
	return &block;
}

long do_no_restart_syscall(struct restart_block *) { return -EINTR; }
