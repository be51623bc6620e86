// The capability rules: how a capability test is answered and how new
// capability sets are computed.
#pragma once

#include <kavro/cred.h>

struct task_struct;
struct user_namespace;

// Check options: normal, no audit record, asked from a set-id call.
constexpr unsigned int CAP_OPT_NONE = 0;
constexpr unsigned int CAP_OPT_NOAUDIT = 2;
constexpr unsigned int CAP_OPT_INSETID = 4;

// Kinds of uid change.
constexpr int LSM_SETID_ID = 1;
constexpr int LSM_SETID_RE = 2;
constexpr int LSM_SETID_RES = 4;
constexpr int LSM_SETID_FS = 8;

// Securebits.
constexpr unsigned int SECBIT_NOROOT = 0x01;
constexpr unsigned int SECBIT_NO_SETUID_FIXUP = 0x04;
constexpr unsigned int SECBIT_KEEP_CAPS = 0x10;
constexpr unsigned int SECBIT_NO_CAP_AMBIENT_RAISE = 0x40;

// The file-system capabilities: 0 to 4, 9, 27 and 32.
constexpr kernel_cap_t CAP_FS_MASK = 0x0800021full | (1ull << 32);

int cap_capable(const struct cred *cred, struct user_namespace *target, int cap, unsigned int opts);
int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
	       kernel_cap_t *permitted);
int cap_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
	       const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags);
// Whether the caller may set the task's nice value: 0 or an error.
int cap_task_setnice(struct task_struct *p, int nice);
// The prctl options of the capability module; -ENOSYS for all others.
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
// The capability sets of credentials new_cred after an exec from old (the
// program's file carries no capabilities of its own); *effective tells
// whether the new effective set was raised from the permitted one.
int cap_bprm_creds_from_file(struct cred *new_cred, const struct cred *old, bool *effective);

struct dentry;
struct mnt_idmap;
// Whether the caller may set extended attribute name on dentry: other
// "security." names than "security.capability" need administration of the
// super block's user namespace (-EPERM).
int cap_inode_setxattr(struct dentry *dentry, const char *name);
// The same for removal; "security.capability" needs the set-file-capability
// capability over the inode.
int cap_inode_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name);
// Checks a "security.capability" value about to be written and converts it
// for the super block's namespace: the size to write, with *value replaced
// by a new allocation (for the caller to kfree) when it was converted;
// -EINVAL for a malformed value or an unmappable root, -EPERM without the
// set-file-capability capability over the inode, -ENOMEM.
int cap_convert_nscap(struct mnt_idmap *idmap, struct dentry *dentry, const void **value, size_t size);
