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

// The set*id calls of the current task (an id of -1 leaves that id as it
// is where the call allows it): 0 or -EINVAL, -EPERM, -EAGAIN, -ENOMEM.
// setfsuid and setfsgid return the previous file-system id.
long __sys_setuid(u32 uid);
long __sys_setgid(u32 gid);
long __sys_setreuid(u32 ruid, u32 euid);
long __sys_setregid(u32 rgid, u32 egid);
long __sys_setresuid(u32 ruid, u32 euid, u32 suid);
long __sys_setresgid(u32 rgid, u32 egid, u32 sgid);
long __sys_setfsuid(u32 uid);
long __sys_setfsgid(u32 gid);

// Supplementary groups: a sorted list, shared by credentials and never
// changed once installed.
constexpr int GROUPS_LIMIT = 65536;
struct group_list {
	atomic_t refs;
	int ngroups;
	kgid_t gids[];
};
// The empty list of the initial credentials.
extern struct group_list init_groups;
// A new list of count entries (not yet filled), or null.
struct group_list *groups_alloc(int count);
void groups_free(struct group_list *list);
void groups_sort(struct group_list *list);
bool groups_search(const struct group_list *list, kgid_t gid);
inline struct group_list *get_group_info(struct group_list *list)
{
	if (list)
		atomic_inc(&list->refs);
	return list;
}
inline void put_group_info(struct group_list *list)
{
	if (list && atomic_dec_and_test(&list->refs))
		groups_free(list);
}
// Installs list in credentials not yet published.
void set_groups(struct cred *new_cred, struct group_list *list);
int set_current_groups(struct group_list *list);
// Whether the caller's effective group or one of its groups is gid.
bool in_egroup_p(kgid_t grp);
bool may_setgroups(void);
