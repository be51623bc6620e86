// Tracing services before process tracing exists.
#include <kavro/capability.h>
#include <kavro/compiler.h>
#include <kavro/ptrace.h>
#include <kavro/task_struct.h>

// Stand-in until process tracing exists: only the caller's own process, or a caller with the tracing capability.
__weak bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	return task->group == current->group || capable(CAP_SYS_PTRACE);
}
