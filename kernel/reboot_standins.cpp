// Services the reboot code calls whose subsystems are not built yet.
#include <kavro/bug.h>
#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/pid_namespace.h>

// Stand-in until process-id name spaces exist: a reboot from the initial one
// brings the machine down; no other can exist.
__weak int reboot_pid_ns(struct pid_namespace *pid_ns, int)
{
	if (WARN_ON_ONCE(pid_ns != &init_pid_ns))
		return -EINVAL;
	return 0;
}
