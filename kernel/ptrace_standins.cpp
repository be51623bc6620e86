// What the proc files need of tracing before the tracing code exists.
#include <kavro/capability.h>
#include <kavro/compiler.h>
#include <kavro/cred.h>
#include <kavro/ptrace.h>
#include <kavro/rcupdate.h>
#include <kavro/task_struct.h>

// Stand-in until tracing exists: a task's own thread group may examine it, others need all of its ids as their own or the tracing capability.
__weak bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	if (task->group == current->group)
		return true;
	const struct cred *cred = current_cred();
	const kuid_t caller_uid = (mode & PTRACE_MODE_FSCREDS) ? cred->fsuid : cred->uid;
	const kgid_t caller_gid = (mode & PTRACE_MODE_FSCREDS) ? cred->fsgid : cred->gid;
	rcu_read_lock();
	const struct cred *tcred = rcu_dereference(task->real_cred);
	const bool same = uid_eq(caller_uid, tcred->euid) && uid_eq(caller_uid, tcred->suid) &&
			  uid_eq(caller_uid, tcred->uid) && caller_gid.val == tcred->egid.val &&
			  caller_gid.val == tcred->sgid.val && caller_gid.val == tcred->gid.val;
	rcu_read_unlock();
	return same || capable(CAP_SYS_PTRACE);
}
