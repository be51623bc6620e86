// Capability-module services the process calls use before the module
// provides them.
#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/security.h>

// Stand-in until the capability module checks nice changes: it adds no restriction of its own.
__weak int cap_task_setnice(struct task_struct *p, int nice) { return 0; }
// Stand-in until the capability module handles its prctl options: it claims none.
__weak int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	return -ENOSYS;
}
