// Signal services the terminal layer calls before signal delivery exists.
#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/sched_signal.h>
#include <kavro/signal.h>
#include <kavro/uaccess.h>

// Stand-in until signal delivery exists: a forced fatal signal cannot be
// delivered on the way to user mode, so the process ends with it here.
__weak void force_fatal_sig(int sig) { do_group_exit(sig); }

// Stand-in until signal delivery exists: no process group can receive a signal.
__weak int kill_pgrp(struct pid *pid, int sig, int priv) { return -ESRCH; }
// Stand-in until signal delivery exists: the call's mask is checked but not installed.
__weak int set_user_sigmask(const u64 __user *umask, size_t sigsetsize)
{
	if (!umask)
		return 0;
	if (sigsetsize != sizeof(u64))
		return -EINVAL;
	u64 mask;
	return copy_from_user(&mask, umask, sizeof(mask)) ? -EFAULT : 0;
}
// Stand-in until signal delivery exists: no mask was saved, so none is restored.
__weak void restore_saved_sigmask_unless(bool) {}
