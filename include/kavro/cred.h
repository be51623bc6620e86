// Task credentials: ids, capability sets and the per-user records, copied,
// changed and committed as a whole.
#pragma once

#include <kavro/atomic.h>
#include <kavro/capability.h>
#include <kavro/rcupdate.h>
#include <kavro/types.h>

struct kuid_t {
	u32 val;
};
struct kgid_t {
	u32 val;
};

inline bool uid_eq(kuid_t a, kuid_t b) { return a.val == b.val; }
inline bool gid_eq(kgid_t a, kgid_t b) { return a.val == b.val; }
constexpr kuid_t GLOBAL_ROOT_UID = {0};
constexpr kgid_t GLOBAL_ROOT_GID = {0};
constexpr u32 INVALID_ID = ~0u;

// A capability set: bit n for capability n (0 to 40).
using kernel_cap_t = u64;
constexpr kernel_cap_t CAP_VALID_MASK = 0x1ffffffffffull;

struct user_namespace;
struct uid_record;
struct ucounts;
struct group_list;
struct task_struct;

struct cred {
	kuid_t uid, suid, euid, fsuid;
	kgid_t gid, sgid, egid, fsgid;
	atomic_t usage;
	unsigned int secure_bits;
	kernel_cap_t caps_inheritable;
	kernel_cap_t caps_permitted;
	kernel_cap_t caps_effective;
	kernel_cap_t caps_bounding;
	kernel_cap_t caps_ambient;
	struct uid_record *user_rec;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct group_list *group_list;
	// Freed at once, without a grace period, when never published.
	bool non_rcu;
	struct rcu_callback rcu;
};

// The boot task's credentials: root with every capability.
extern struct cred init_cred;

// The current task's subjective credentials.
const struct cred *current_cred();

// Whether the caller's fs group or one of its supplementary groups is gid.
bool in_group_p(kgid_t grp);
// Another task's objective credentials, referenced.
const struct cred *get_task_cred(struct task_struct *task);

struct cred *prepare_creds(void);
// The credentials an exec starts from (a copy, made under cred_guard_mutex).
struct cred *prepare_exec_creds(void);
struct cred *cred_alloc_blank(void);
int commit_creds(struct cred *new_cred);
void abort_creds(struct cred *new_cred);
const struct cred *override_creds(const struct cred *new_cred);
void revert_creds(const struct cred *old);
void __put_cred(struct cred *cred);
void exit_creds(struct task_struct *task);
int copy_creds(struct task_struct *p, u64 clone_flags);
int set_cred_ucounts(struct cred *new_cred);

inline const struct cred *get_cred(const struct cred *cred)
{
	if (cred)
		atomic_inc(&const_cast<struct cred *>(cred)->usage);
	return cred;
}
inline void put_cred(const struct cred *cred)
{
	if (cred && atomic_dec_and_test(&const_cast<struct cred *>(cred)->usage))
		__put_cred(const_cast<struct cred *>(cred));
}

void cred_init(void);

// setuid and setgid of the current task: 0 or -EINVAL, -EPERM, -EAGAIN.
long __sys_setuid(u32 uid);
long __sys_setgid(u32 gid);
