// Services of process tracing that is not built yet.
#include <kavro/capability.h>
#include <kavro/compiler.h>
#include <kavro/cred.h>
#include <kavro/ptrace.h>
#include <kavro/task_struct.h>

// Stand-in until tracing exists: the caller's own process, a caller whose ids
// match all of the target's, or one with the tracing capability may look.
__weak bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	const bool fs = mode & PTRACE_MODE_FS_CREDS;
	if (fs == !!(mode & PTRACE_MODE_REAL_CREDS))
		return false;
	if (task->group == current->group)
		return true;
	const struct cred *c = current_cred();
	const struct cred *t = get_task_cred(task);
	const kuid_t uid = fs ? c->fsuid : c->uid;
	const kgid_t gid = fs ? c->fsgid : c->gid;
	const bool same = uid_eq(uid, t->euid) && uid_eq(uid, t->suid) && uid_eq(uid, t->uid) &&
			  gid_eq(gid, t->egid) && gid_eq(gid, t->sgid) && gid_eq(gid, t->gid);
	put_cred(t);
	return same || capable(CAP_SYS_PTRACE);
}
