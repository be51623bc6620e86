// Services the reboot code calls whose subsystems are not built yet.
#include <kavro/bug.h>
#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/pid_namespace.h>

// Stand-in until process-id name spaces exist: the initial one is the only one.
__weak struct pid_namespace init_pid_ns = {0, nullptr};
// Stand-in until process-id name spaces exist: every task is in the initial one.
__weak struct pid_namespace *task_active_pid_ns(struct task_struct *) { return &init_pid_ns; }
// Stand-in until process-id name spaces exist: a reboot from the initial one
// brings the machine down; no other can exist.
__weak int reboot_pid_ns(struct pid_namespace *pid_ns, int)
{
	if (WARN_ON_ONCE(pid_ns != &init_pid_ns))
		return -EINVAL;
	return 0;
}
