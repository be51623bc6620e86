// Mount namespaces as the rest of the kernel sees them: copied at clone and
// unshare, entered with setns, dropped with the last namespace bundle.
#pragma once

#include <kavro/types.h>

struct mnt_namespace;
struct user_namespace;
struct fs_struct;
struct nsproxy;
struct cred;
struct task_struct;

// The same namespace with one more reference when flags lack the
// new-namespace bit (0x20000); otherwise a copy of its whole tree owned by
// user_ns, with new_fs's root and working directory moved to the copy.
// Error pointers: -ENOSPC past the user's namespace limit, -ENOMEM.
struct mnt_namespace *copy_mnt_ns(u64 flags, struct mnt_namespace *ns, struct user_namespace *user_ns,
				  struct fs_struct *new_fs);
struct mnt_namespace *get_mnt_ns(struct mnt_namespace *ns);
// The last reference unmounts the whole tree and frees the namespace.
void put_mnt_ns(struct mnt_namespace *ns);
// The task's namespace with a reference, or null for a task without one.
struct mnt_namespace *mntns_get(struct task_struct *task);
inline void mntns_put(struct mnt_namespace *ns) { put_mnt_ns(ns); }
struct user_namespace *mntns_owner(struct mnt_namespace *ns);
// The namespace's id: its sequence number (the initial one is 2).
u64 mnt_ns_id(const struct mnt_namespace *ns);
// Enters ns in the calling task's bundle nsproxy, judged with cred, and
// moves the caller's root and working directory to the namespace's root.
// -EPERM without the privileges, -EINVAL for an anonymous namespace or a
// file-system context shared with other tasks.
int mntns_install(struct nsproxy *nsproxy, const struct cred *cred, struct mnt_namespace *ns);
// The namespace whose sequence number is id, with an active reference;
// null when there is none or it is being released.
struct mnt_namespace *lookup_mnt_ns(u64 id);
