// Futex services of priority inheritance and requeueing, not built yet.
#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/futex.h>

// Stand-in until priority-inheriting futexes exist: the commands are refused
// as unknown, and a task owns no PI state to release.
__weak int futex_requeue(u32 __user *, unsigned int, u32 __user *, unsigned int, int, int, u32 *, int)
{
	return -ENOSYS;
}
__weak int futex_lock_pi(u32 __user *, unsigned int, ktime_t *, int) { return -ENOSYS; }
__weak int futex_unlock_pi(u32 __user *, unsigned int) { return -ENOSYS; }
__weak int futex_wait_requeue_pi(u32 __user *, unsigned int, u32, ktime_t *, u32, u32 __user *) { return -ENOSYS; }
__weak void exit_pi_state_list(struct task_struct *) {}
