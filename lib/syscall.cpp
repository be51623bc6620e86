// Snapshots of the system call a task is blocked in, for diagnostics.
#include <kavro/errno.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/syscall_snapshot.h>
#include <x86/ptrace.h>

namespace {

int collect_syscall(struct task_struct *target, struct syscall_snapshot *info)
{
	memset(info, 0, sizeof(*info));
	// A task without a stack has no user frame left: report no call.
	if (!try_get_task_stack(target)) {
		info->data.nr = -1;
		return 0;
	}

	struct pt_regs *regs = task_pt_regs(target);

	info->sp = regs->sp;
	info->data.instruction_pointer = regs->ip;
	info->data.nr = static_cast<int>(regs->orig_ax);
	if (info->data.nr != -1) {
		info->data.args[0] = regs->bx;
		info->data.args[1] = regs->cx;
		info->data.args[2] = regs->dx;
		info->data.args[3] = regs->si;
		info->data.args[4] = regs->di;
		info->data.args[5] = regs->bp;
	}
	put_task_stack(target);
	return 0;
}

} // namespace

int task_current_syscall(struct task_struct *target, struct syscall_snapshot *info)
{
	if (target == get_current())
		return collect_syscall(target, info);

	// Another task's frame is read only while it provably does not run:
	// off its processor before and after, with no switch in between.
	unsigned int state = task_state(target);
	if (state == TASK_RUNNING)
		return -EAGAIN;

	unsigned long ncsw = wait_task_inactive(target, state);
	if (unlikely(!ncsw) || unlikely(collect_syscall(target, info)) ||
	    unlikely(wait_task_inactive(target, state) != ncsw))
		return -EAGAIN;
	return 0;
}
