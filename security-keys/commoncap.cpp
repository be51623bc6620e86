// The capability rules: capabilities qualified by user namespaces, capset's
// subset rules and the capability fix-up of uid changes.
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/security.h>
#include <kavro/user_namespace.h>

namespace {
bool cap_subset(kernel_cap_t a, kernel_cap_t b) { return !(a & ~b); }
bool cap_raised(kernel_cap_t set, int cap) { return (set >> cap) & 1; }
} // namespace

int cap_capable(const struct cred *cred, struct user_namespace *target, int cap, unsigned int opts)
{
	struct user_namespace *cred_ns = cred->user_ns;
	for (struct user_namespace *ns = target;; ns = ns->parent) {
		if (ns == cred_ns)
			return cap_raised(cred->caps_effective, cap) ? 0 : -EPERM;
		// The credentials' namespace cannot be an ancestor any more.
		if (!ns || ns->level <= cred_ns->level)
			return -EPERM;
		// The creator of a child namespace holds every capability in it.
		if (ns->parent == cred_ns && uid_eq(ns->owner, cred->euid))
			return 0;
	}
}

int cap_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
	       const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	if (cap_capable(old, old->user_ns, CAP_SETPCAP, CAP_OPT_NONE) &&
	    !cap_subset(*inheritable, old->caps_inheritable | old->caps_permitted))
		return -EPERM;
	if (!cap_subset(*inheritable, old->caps_inheritable | old->caps_bounding))
		return -EPERM;
	if (!cap_subset(*permitted, old->caps_permitted))
		return -EPERM;
	if (!cap_subset(*effective, *permitted))
		return -EPERM;
	new_cred->caps_effective = *effective;
	new_cred->caps_inheritable = *inheritable;
	new_cred->caps_permitted = *permitted;
	new_cred->caps_ambient &= *permitted & *inheritable;
	return 0;
}

int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags)
{
	const kuid_t root_uid = GLOBAL_ROOT_UID;
	switch (flags) {
	case LSM_SETID_RE:
	case LSM_SETID_ID:
	case LSM_SETID_RES:
		if (old->secure_bits & SECBIT_NO_SETUID_FIXUP)
			return 0;
		if ((uid_eq(old->uid, root_uid) || uid_eq(old->euid, root_uid) || uid_eq(old->suid, root_uid)) &&
		    !uid_eq(new_cred->uid, root_uid) && !uid_eq(new_cred->euid, root_uid) &&
		    !uid_eq(new_cred->suid, root_uid)) {
			if (!(old->secure_bits & SECBIT_KEEP_CAPS)) {
				new_cred->caps_permitted = 0;
				new_cred->caps_effective = 0;
			}
			new_cred->caps_ambient = 0;
		}
		if (uid_eq(old->euid, root_uid) && !uid_eq(new_cred->euid, root_uid))
			new_cred->caps_effective = 0;
		if (!uid_eq(old->euid, root_uid) && uid_eq(new_cred->euid, root_uid))
			new_cred->caps_effective = new_cred->caps_permitted;
		return 0;
	case LSM_SETID_FS:
		if (old->secure_bits & SECBIT_NO_SETUID_FIXUP)
			return 0;
		if (uid_eq(old->fsuid, root_uid) && !uid_eq(new_cred->fsuid, root_uid))
			new_cred->caps_effective &= ~CAP_FS_MASK;
		if (!uid_eq(old->fsuid, root_uid) && uid_eq(new_cred->fsuid, root_uid))
			new_cred->caps_effective |= new_cred->caps_permitted & CAP_FS_MASK;
		return 0;
	default:
		return -EINVAL;
	}
}

int cap_bprm_creds_from_file(struct cred *new_cred, const struct cred *old, bool *effective)
{
	const kuid_t root_uid = GLOBAL_ROOT_UID;
	const bool root_runs = !(old->secure_bits & SECBIT_NOROOT) &&
			       (uid_eq(new_cred->euid, root_uid) || uid_eq(new_cred->uid, root_uid));
	bool privileged = false;
	*effective = false;
	if (root_runs) {
		// Root's programs count as having every capability, inheritable
		// and permitted.
		new_cred->caps_permitted = old->caps_bounding | old->caps_inheritable;
		privileged = true;
		*effective = uid_eq(new_cred->euid, root_uid);
	} else {
		new_cred->caps_permitted = 0;
	}
	// A set-user-id exec that is not root's keeps no ambient capabilities.
	const bool id_changed = !uid_eq(new_cred->euid, old->uid) || !gid_eq(new_cred->egid, old->gid);
	if (privileged || id_changed)
		new_cred->caps_ambient = 0;
	new_cred->caps_permitted |= new_cred->caps_ambient;
	new_cred->caps_permitted &= CAP_VALID_MASK;
	new_cred->suid = new_cred->fsuid = new_cred->euid;
	new_cred->sgid = new_cred->fsgid = new_cred->egid;
	new_cred->caps_effective = *effective ? new_cred->caps_permitted : new_cred->caps_ambient;
	return 0;
}
