// The user- and group-id calls: reading the ids, the set*id family with its
// file-system ids, and the 16-bit forms of old programs.
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/sched_signal.h>
#include <kavro/security.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <kavro/user_namespace.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

namespace {
constexpr u32 NO_CHANGE = INVALID_ID;

// A 16-bit id: 0xffff means "no change" (-1), everything else is widened.
u32 low2high(unsigned long id) { return static_cast<u16>(id) == 0xffff ? NO_CHANGE : static_cast<u16>(id); }
// A 32-bit id shown to an old program: above 0xffff it is the overflow id.
u16 high2low_uid(u32 id) { return static_cast<u16>(id > 0xffff ? OVERFLOW_UID : id); }
u16 high2low_gid(u32 id) { return static_cast<u16>(id > 0xffff ? OVERFLOW_GID : id); }

struct user_namespace *current_user_ns() { return current_cred()->user_ns; }
u32 show_uid(kuid_t k) { return from_kuid_munged(current_user_ns(), k); }
u32 show_gid(kgid_t k) { return from_kgid_munged(current_user_ns(), k); }

// A new real uid: its per-user record replaces the old one.
int set_user(struct cred *new_cred)
{
	struct uid_record *new_user = alloc_uid(new_cred->uid);
	if (!new_user)
		return -EAGAIN;
	free_uid(new_cred->user_rec);
	new_cred->user_rec = new_user;
	return 0;
}

// Marks the caller when the new user is over its process limit; the next
// exec refuses then.
void flag_nproc_exceeded(struct cred *new_cred)
{
	if (new_cred->ucounts == current_cred()->ucounts)
		return;
	if (is_rlimit_overlimit(new_cred->ucounts, UCOUNT_RLIMIT_NPROC, task_rlimit(current, RLIMIT_NPROC)) &&
	    new_cred->user_rec != &root_user)
		current->flags |= PF_NPROC_EXCEEDED;
	else
		current->flags &= ~PF_NPROC_EXCEEDED;
}

// The common end of the uid changes: capability adjustment for the kind
// of transition, the namespace counts, the process-limit mark, the commit.
long finish_uid_change(struct cred *new_cred, const struct cred *old, int kind)
{
	long retval = cap_task_fix_setuid(new_cred, old, kind);
	if (retval >= 0)
		retval = set_cred_ucounts(new_cred);
	if (retval < 0) {
		abort_creds(new_cred);
		return retval;
	}
	flag_nproc_exceeded(new_cred);
	return commit_creds(new_cred);
}

bool is_one_of(kuid_t id, kuid_t a, kuid_t b, kuid_t c) { return uid_eq(id, a) || uid_eq(id, b) || uid_eq(id, c); }
bool is_one_of(kgid_t id, kgid_t a, kgid_t b, kgid_t c) { return gid_eq(id, a) || gid_eq(id, b) || gid_eq(id, c); }

// Stores three ids at three user addresses, stopping at the first fault.
template <typename T>
long put_three(T a, T b, T c, unsigned long pa, unsigned long pb, unsigned long pc)
{
	if (put_user(a, reinterpret_cast<T __user *>(pa)) || put_user(b, reinterpret_cast<T __user *>(pb)) ||
	    put_user(c, reinterpret_cast<T __user *>(pc)))
		return -EFAULT;
	return 0;
}
} // namespace

long __sys_setuid(u32 uid)
{
	const struct cred *old = current_cred();
	const kuid_t kuid = make_kuid(old->user_ns, uid);
	if (!uid_valid(kuid))
		return -EINVAL;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	if (ns_capable_setid(old->user_ns, CAP_SETUID)) {
		new_cred->suid = new_cred->uid = kuid;
		if (!uid_eq(kuid, old->uid)) {
			const long retval = set_user(new_cred);
			if (retval < 0) {
				abort_creds(new_cred);
				return retval;
			}
		}
	} else if (!uid_eq(kuid, old->uid) && !uid_eq(kuid, old->suid)) {
		abort_creds(new_cred);
		return -EPERM;
	}
	new_cred->fsuid = new_cred->euid = kuid;
	return finish_uid_change(new_cred, old, LSM_SETID_ID);
}

long __sys_setreuid(u32 ruid, u32 euid)
{
	const struct cred *old = current_cred();
	const kuid_t kruid = make_kuid(old->user_ns, ruid), keuid = make_kuid(old->user_ns, euid);
	if ((ruid != NO_CHANGE && !uid_valid(kruid)) || (euid != NO_CHANGE && !uid_valid(keuid)))
		return -EINVAL;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	const bool privileged = ns_capable_setid(old->user_ns, CAP_SETUID);
	long retval = -EPERM;
	if (ruid != NO_CHANGE) {
		new_cred->uid = kruid;
		if (!uid_eq(old->uid, kruid) && !uid_eq(old->euid, kruid) && !privileged)
			goto error;
	}
	if (euid != NO_CHANGE) {
		new_cred->euid = keuid;
		if (!is_one_of(keuid, old->uid, old->euid, old->suid) && !privileged)
			goto error;
	}
	if (!uid_eq(new_cred->uid, old->uid)) {
		retval = set_user(new_cred);
		if (retval < 0)
			goto error;
	}
	if (ruid != NO_CHANGE || (euid != NO_CHANGE && !uid_eq(keuid, old->uid)))
		new_cred->suid = new_cred->euid;
	new_cred->fsuid = new_cred->euid;
	return finish_uid_change(new_cred, old, LSM_SETID_RE);
error:
	abort_creds(new_cred);
	return retval;
}

long __sys_setresuid(u32 ruid, u32 euid, u32 suid)
{
	const struct cred *old = current_cred();
	struct user_namespace *ns = old->user_ns;
	const kuid_t kruid = make_kuid(ns, ruid), keuid = make_kuid(ns, euid), ksuid = make_kuid(ns, suid);
	if ((ruid != NO_CHANGE && !uid_valid(kruid)) || (euid != NO_CHANGE && !uid_valid(keuid)) ||
	    (suid != NO_CHANGE && !uid_valid(ksuid)))
		return -EINVAL;
	// Nothing to change: no copy is made.
	if ((ruid == NO_CHANGE || uid_eq(kruid, old->uid)) &&
	    (euid == NO_CHANGE || (uid_eq(keuid, old->euid) && uid_eq(keuid, old->fsuid))) &&
	    (suid == NO_CHANGE || uid_eq(ksuid, old->suid)))
		return 0;
	const bool ruid_new = ruid != NO_CHANGE && !is_one_of(kruid, old->uid, old->euid, old->suid);
	const bool euid_new = euid != NO_CHANGE && !is_one_of(keuid, old->uid, old->euid, old->suid);
	const bool suid_new = suid != NO_CHANGE && !is_one_of(ksuid, old->uid, old->euid, old->suid);
	if ((ruid_new || euid_new || suid_new) && !ns_capable_setid(ns, CAP_SETUID))
		return -EPERM;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	if (ruid != NO_CHANGE) {
		new_cred->uid = kruid;
		if (!uid_eq(kruid, old->uid)) {
			const long retval = set_user(new_cred);
			if (retval < 0) {
				abort_creds(new_cred);
				return retval;
			}
		}
	}
	if (euid != NO_CHANGE)
		new_cred->euid = keuid;
	if (suid != NO_CHANGE)
		new_cred->suid = ksuid;
	new_cred->fsuid = new_cred->euid;
	return finish_uid_change(new_cred, old, LSM_SETID_RES);
}

long __sys_setfsuid(u32 uid)
{
	const struct cred *old = current_cred();
	const long old_fsuid = from_kuid_munged(old->user_ns, old->fsuid);
	const kuid_t kuid = make_kuid(old->user_ns, uid);
	if (!uid_valid(kuid))
		return old_fsuid;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return old_fsuid;
	if ((is_one_of(kuid, old->uid, old->euid, old->suid) || uid_eq(kuid, old->fsuid) ||
	     ns_capable_setid(old->user_ns, CAP_SETUID)) &&
	    !uid_eq(kuid, old->fsuid)) {
		new_cred->fsuid = kuid;
		if (cap_task_fix_setuid(new_cred, old, LSM_SETID_FS) == 0) {
			commit_creds(new_cred);
			return old_fsuid;
		}
	}
	abort_creds(new_cred);
	return old_fsuid;
}

long __sys_setgid(u32 gid)
{
	const struct cred *old = current_cred();
	const kgid_t kgid = make_kgid(old->user_ns, gid);
	if (!gid_valid(kgid))
		return -EINVAL;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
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

long __sys_setregid(u32 rgid, u32 egid)
{
	const struct cred *old = current_cred();
	const kgid_t krgid = make_kgid(old->user_ns, rgid), kegid = make_kgid(old->user_ns, egid);
	if ((rgid != NO_CHANGE && !gid_valid(krgid)) || (egid != NO_CHANGE && !gid_valid(kegid)))
		return -EINVAL;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	const bool privileged = ns_capable_setid(old->user_ns, CAP_SETGID);
	if (rgid != NO_CHANGE) {
		if (!gid_eq(old->gid, krgid) && !gid_eq(old->egid, krgid) && !privileged)
			goto error;
		new_cred->gid = krgid;
	}
	if (egid != NO_CHANGE) {
		if (!is_one_of(kegid, old->gid, old->egid, old->sgid) && !privileged)
			goto error;
		new_cred->egid = kegid;
	}
	if (rgid != NO_CHANGE || (egid != NO_CHANGE && !gid_eq(kegid, old->gid)))
		new_cred->sgid = new_cred->egid;
	new_cred->fsgid = new_cred->egid;
	return commit_creds(new_cred);
error:
	abort_creds(new_cred);
	return -EPERM;
}

long __sys_setresgid(u32 rgid, u32 egid, u32 sgid)
{
	const struct cred *old = current_cred();
	struct user_namespace *ns = old->user_ns;
	const kgid_t krgid = make_kgid(ns, rgid), kegid = make_kgid(ns, egid), ksgid = make_kgid(ns, sgid);
	if ((rgid != NO_CHANGE && !gid_valid(krgid)) || (egid != NO_CHANGE && !gid_valid(kegid)) ||
	    (sgid != NO_CHANGE && !gid_valid(ksgid)))
		return -EINVAL;
	if ((rgid == NO_CHANGE || gid_eq(krgid, old->gid)) &&
	    (egid == NO_CHANGE || (gid_eq(kegid, old->egid) && gid_eq(kegid, old->fsgid))) &&
	    (sgid == NO_CHANGE || gid_eq(ksgid, old->sgid)))
		return 0;
	const bool rgid_new = rgid != NO_CHANGE && !is_one_of(krgid, old->gid, old->egid, old->sgid);
	const bool egid_new = egid != NO_CHANGE && !is_one_of(kegid, old->gid, old->egid, old->sgid);
	const bool sgid_new = sgid != NO_CHANGE && !is_one_of(ksgid, old->gid, old->egid, old->sgid);
	if ((rgid_new || egid_new || sgid_new) && !ns_capable_setid(ns, CAP_SETGID))
		return -EPERM;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	if (rgid != NO_CHANGE)
		new_cred->gid = krgid;
	if (egid != NO_CHANGE)
		new_cred->egid = kegid;
	if (sgid != NO_CHANGE)
		new_cred->sgid = ksgid;
	new_cred->fsgid = new_cred->egid;
	return commit_creds(new_cred);
}

long __sys_setfsgid(u32 gid)
{
	const struct cred *old = current_cred();
	const long old_fsgid = from_kgid_munged(old->user_ns, old->fsgid);
	const kgid_t kgid = make_kgid(old->user_ns, gid);
	if (!gid_valid(kgid))
		return old_fsgid;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return old_fsgid;
	if ((is_one_of(kgid, old->gid, old->egid, old->sgid) || gid_eq(kgid, old->fsgid) ||
	     ns_capable_setid(old->user_ns, CAP_SETGID)) &&
	    !gid_eq(kgid, old->fsgid)) {
		new_cred->fsgid = kgid;
		commit_creds(new_cred);
		return old_fsgid;
	}
	abort_creds(new_cred);
	return old_fsgid;
}

namespace {
u32 arg(const struct pt_regs *regs, int n)
{
	const unsigned long v[] = {regs->bx, regs->cx, regs->dx};
	return static_cast<u32>(v[n]);
}
u32 arg16(const struct pt_regs *regs, int n)
{
	const unsigned long v[] = {regs->bx, regs->cx, regs->dx};
	return low2high(v[n]);
}
} // namespace

long __ia32_sys_setuid(const struct pt_regs *regs) { return __sys_setuid(arg(regs, 0)); }
long __ia32_sys_setgid(const struct pt_regs *regs) { return __sys_setgid(arg(regs, 0)); }
long __ia32_sys_setreuid(const struct pt_regs *regs) { return __sys_setreuid(arg(regs, 0), arg(regs, 1)); }
long __ia32_sys_setregid(const struct pt_regs *regs) { return __sys_setregid(arg(regs, 0), arg(regs, 1)); }
long __ia32_sys_setresuid(const struct pt_regs *regs)
{
	return __sys_setresuid(arg(regs, 0), arg(regs, 1), arg(regs, 2));
}
long __ia32_sys_setresgid(const struct pt_regs *regs)
{
	return __sys_setresgid(arg(regs, 0), arg(regs, 1), arg(regs, 2));
}
long __ia32_sys_setfsuid(const struct pt_regs *regs) { return __sys_setfsuid(arg(regs, 0)); }
long __ia32_sys_setfsgid(const struct pt_regs *regs) { return __sys_setfsgid(arg(regs, 0)); }
long __ia32_sys_getuid(const struct pt_regs *) { return show_uid(current_cred()->uid); }
long __ia32_sys_geteuid(const struct pt_regs *) { return show_uid(current_cred()->euid); }
long __ia32_sys_getgid(const struct pt_regs *) { return show_gid(current_cred()->gid); }
long __ia32_sys_getegid(const struct pt_regs *) { return show_gid(current_cred()->egid); }
long __ia32_sys_getresuid(const struct pt_regs *regs)
{
	const struct cred *c = current_cred();
	return put_three<u32>(show_uid(c->uid), show_uid(c->euid), show_uid(c->suid), regs->bx, regs->cx, regs->dx);
}
long __ia32_sys_getresgid(const struct pt_regs *regs)
{
	const struct cred *c = current_cred();
	return put_three<u32>(show_gid(c->gid), show_gid(c->egid), show_gid(c->sgid), regs->bx, regs->cx, regs->dx);
}

// The 16-bit forms.
long __ia32_sys_setuid16(const struct pt_regs *regs) { return __sys_setuid(arg16(regs, 0)); }
long __ia32_sys_setgid16(const struct pt_regs *regs) { return __sys_setgid(arg16(regs, 0)); }
long __ia32_sys_setreuid16(const struct pt_regs *regs) { return __sys_setreuid(arg16(regs, 0), arg16(regs, 1)); }
long __ia32_sys_setregid16(const struct pt_regs *regs) { return __sys_setregid(arg16(regs, 0), arg16(regs, 1)); }
long __ia32_sys_setresuid16(const struct pt_regs *regs)
{
	return __sys_setresuid(arg16(regs, 0), arg16(regs, 1), arg16(regs, 2));
}
long __ia32_sys_setresgid16(const struct pt_regs *regs)
{
	return __sys_setresgid(arg16(regs, 0), arg16(regs, 1), arg16(regs, 2));
}
long __ia32_sys_setfsuid16(const struct pt_regs *regs) { return __sys_setfsuid(arg16(regs, 0)); }
long __ia32_sys_setfsgid16(const struct pt_regs *regs) { return __sys_setfsgid(arg16(regs, 0)); }
long __ia32_sys_getuid16(const struct pt_regs *) { return high2low_uid(show_uid(current_cred()->uid)); }
long __ia32_sys_geteuid16(const struct pt_regs *) { return high2low_uid(show_uid(current_cred()->euid)); }
long __ia32_sys_getgid16(const struct pt_regs *) { return high2low_gid(show_gid(current_cred()->gid)); }
long __ia32_sys_getegid16(const struct pt_regs *) { return high2low_gid(show_gid(current_cred()->egid)); }
long __ia32_sys_getresuid16(const struct pt_regs *regs)
{
	const struct cred *c = current_cred();
	return put_three<u16>(high2low_uid(show_uid(c->uid)), high2low_uid(show_uid(c->euid)),
			      high2low_uid(show_uid(c->suid)), regs->bx, regs->cx, regs->dx);
}
long __ia32_sys_getresgid16(const struct pt_regs *regs)
{
	const struct cred *c = current_cred();
	return put_three<u16>(high2low_gid(show_gid(c->gid)), high2low_gid(show_gid(c->egid)),
			      high2low_gid(show_gid(c->sgid)), regs->bx, regs->cx, regs->dx);
}
