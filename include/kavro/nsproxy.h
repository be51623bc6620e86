// Namespace sets: the namespaces a task sees, shared by tasks until one of
// them changes its set (clone with new namespaces, unshare, setns).
#pragma once

#include <kavro/refcount.h>
#include <kavro/types.h>

struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct pid_namespace;
struct net;
struct time_namespace;
struct cgroup_namespace;
struct user_namespace;
struct fs_struct;
struct task_struct;

// Only the UTS and pid slots are filled: the other kinds of namespace do
// not exist yet, and every task is in the initial one of each.
struct nsproxy {
	refcount_t refs;
	struct uts_namespace *uts_ns;
	struct ipc_namespace *ipc_ns;
	struct mnt_namespace *mnt_ns;
	struct pid_namespace *pid_ns_for_children;
	struct net *net_ns;
	struct time_namespace *time_ns;
	struct time_namespace *time_ns_for_children;
	struct cgroup_namespace *cgroup_ns;
};

extern struct nsproxy init_nsproxy;

void nsproxy_cache_init(void);
inline struct nsproxy *get_nsproxy(struct nsproxy *ns)
{
	refcount_inc(&ns->refs);
	return ns;
}
void free_nsproxy(struct nsproxy *ns);
inline void put_nsproxy(struct nsproxy *ns)
{
	if (refcount_dec_and_test(&ns->refs))
		free_nsproxy(ns);
}

// The fork step: the new task shares its creator's set, or gets a new one
// with the namespaces flags asks for (-EPERM without the administration
// capability, -EINVAL for kinds that cannot be made).
int copy_namespaces(u64 flags, struct task_struct *tsk);
// A new set with one reference, each namespace copied or made per flags,
// or an error pointer.
struct nsproxy *create_new_namespaces(u64 flags, struct task_struct *tsk, struct user_namespace *user_ns,
				      struct fs_struct *new_fs);
// Replaces the task's set (none: at exit), dropping the old one.
void switch_task_namespaces(struct task_struct *tsk, struct nsproxy *ns);
void exit_task_namespaces(struct task_struct *tsk);
// The namespace switch of exec: a task whose children's time namespace
// differs from its own enters it with a fresh copy of its set; 0 or
// -ENOMEM.
int exec_task_namespaces(void);
// unshare(flags): 0 or an error; nothing changes on an error.
int ksys_unshare(u64 unshare_flags);

struct cred;
// A setns in progress: the kinds asked for, the caller's set being edited,
// and the credentials the joins are judged with (new ones when the user
// namespace changes, else none: the caller's own).
struct ns_switch {
	u64 flags;
	struct nsproxy *nsproxy;
	struct cred *cred;
};
// Whether the request may join a namespace owned by owner: the
// administration capability over it and in the request's own namespace.
bool ns_switch_may_join(const struct ns_switch *nsset, struct user_namespace *owner);
