// The user- and group-id calls: reading the ids and setuid and setgid, with
// their 16-bit forms.
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/sched_signal.h>
#include <kavro/security.h>
#include <kavro/task_struct.h>
#include <kavro/user_namespace.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

namespace {
constexpr u32 OVERFLOW_ID = 65534;

bool id_valid(u32 id) { return id != INVALID_ID; }

// A 16-bit id: -1 stays -1, everything else as given.
u32 low2high(u32 id) { return static_cast<u16>(id) == 0xffff ? INVALID_ID : static_cast<u16>(id); }
long high2low(u32 id) { return id > 0xffff ? OVERFLOW_ID : id; }

// A new real uid: its per-user record, and a note when it is over its
// process limit (the next exec refuses then).
int set_user(struct cred *new_cred)
{
	struct uid_record *new_user = alloc_uid(new_cred->uid);
	if (!new_user)
		return -EAGAIN;
	free_uid(new_cred->user_rec);
	new_cred->user_rec = new_user;
	return 0;
}

void flag_nproc_exceeded(struct cred *new_cred)
{
	struct ucounts *ucounts = new_cred->ucounts;
	if (is_rlimit_overlimit(ucounts, UCOUNT_RLIMIT_NPROC, task_rlimit(current, RLIMIT_NPROC)) &&
	    new_cred->user_rec != &root_user)
		current->flags |= PF_NPROC_EXCEEDED;
	else
		current->flags &= ~PF_NPROC_EXCEEDED;
}
} // namespace

long __sys_setuid(u32 uid)
{
	if (!id_valid(uid))
		return -EINVAL;
	const kuid_t kuid = {uid};
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	const struct cred *old = current_cred();
	long retval = -EPERM;
	if (ns_capable_setid(old->user_ns, CAP_SETUID)) {
		new_cred->suid = new_cred->uid = kuid;
		if (!uid_eq(kuid, old->uid)) {
			retval = set_user(new_cred);
			if (retval < 0)
				goto error;
		}
	} else if (!uid_eq(kuid, old->uid) && !uid_eq(kuid, new_cred->suid)) {
		goto error;
	}
	new_cred->fsuid = new_cred->euid = kuid;
	retval = cap_task_fix_setuid(new_cred, old, LSM_SETID_ID);
	if (retval < 0)
		goto error;
	retval = set_cred_ucounts(new_cred);
	if (retval < 0)
		goto error;
	flag_nproc_exceeded(new_cred);
	return commit_creds(new_cred);
error:
	abort_creds(new_cred);
	return retval;
}

long __sys_setgid(u32 gid)
{
	if (!id_valid(gid))
		return -EINVAL;
	const kgid_t kgid = {gid};
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	const struct cred *old = current_cred();
	if (ns_capable_setid(old->user_ns, CAP_SETGID)) {
		new_cred->gid = new_cred->egid = new_cred->sgid = new_cred->fsgid = kgid;
	} else if (gid_eq(kgid, old->gid) || gid_eq(kgid, old->sgid)) {
		new_cred->egid = new_cred->fsgid = kgid;
	} else {
		abort_creds(new_cred);
		return -EPERM;
	}
	return commit_creds(new_cred);
}

long __ia32_sys_setuid(const struct pt_regs *regs) { return __sys_setuid(static_cast<u32>(regs->bx)); }
long __ia32_sys_setgid(const struct pt_regs *regs) { return __sys_setgid(static_cast<u32>(regs->bx)); }
long __ia32_sys_setuid16(const struct pt_regs *regs) { return __sys_setuid(low2high(static_cast<u32>(regs->bx))); }
long __ia32_sys_setgid16(const struct pt_regs *regs) { return __sys_setgid(low2high(static_cast<u32>(regs->bx))); }
long __ia32_sys_getuid(const struct pt_regs *) { return current_cred()->uid.val; }
long __ia32_sys_geteuid(const struct pt_regs *) { return current_cred()->euid.val; }
long __ia32_sys_getgid(const struct pt_regs *) { return current_cred()->gid.val; }
long __ia32_sys_getegid(const struct pt_regs *) { return current_cred()->egid.val; }
long __ia32_sys_getuid16(const struct pt_regs *) { return high2low(current_cred()->uid.val); }
long __ia32_sys_geteuid16(const struct pt_regs *) { return high2low(current_cred()->euid.val); }
long __ia32_sys_getgid16(const struct pt_regs *) { return high2low(current_cred()->gid.val); }
long __ia32_sys_getegid16(const struct pt_regs *) { return high2low(current_cred()->egid.val); }
