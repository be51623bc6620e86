// Signal services the terminal layer calls before signal delivery exists.
#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/sched_signal.h>

// Stand-in until signal delivery exists: a forced fatal signal cannot be
// delivered on the way to user mode, so the process ends with it here.
__weak void force_fatal_sig(int sig) { do_group_exit(sig); }

// Stand-in until signal delivery exists: no process group can receive a signal.
__weak int kill_pgrp(struct pid *pid, int sig, int priv) { return -ESRCH; }
