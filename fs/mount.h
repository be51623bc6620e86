// Mount objects as the name-space layer sees them: the mount behind a
// vfsmount, mount-point records and mount namespaces.
#pragma once

#include <kavro/dcache.h>
#include <kavro/list.h>
#include <kavro/mount.h>
#include <kavro/proc_ns.h>
#include <kavro/rcupdate.h>
#include <kavro/refcount.h>
#include <kavro/wait.h>

// A mount point: a dentry with mounts on it.
struct mountpoint_record {
	struct hlist_node m_hash;
	struct dentry *m_dentry;
	struct hlist_head m_list;
	int m_count;
};

// A mount namespace: one view of the mount tree. Active references (task
// namespace bundles, open listings) keep its mounts; passive ones keep only
// the memory, for lookups by id.
struct mnt_namespace {
	struct ns_header ns; // its namespace file; inode number 0 when anonymous
	refcount_t count;
	refcount_t passive;
	struct mount *root;
	struct list_head list; // every mount of the namespace, by unique id
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	unsigned int nr_mounts;
	unsigned int pending_mounts; // reserved by count_mounts, not yet attached
	u64 seq;                     // 0: anonymous (open_tree, fsmount)
	u64 event;                   // counts changes, for the listings' pollers
	struct wait_queue_head poll; // woken on every change
	struct list_head ns_list;    // in the list of all namespaces, by seq
};

struct mount {
	struct hlist_node mnt_hash;
	struct mount *mnt_parent;
	struct dentry *mnt_mountpoint;
	struct vfsmount mnt;
	atomic_t mnt_count;
	atomic_t mnt_writers;
	struct list_head mnt_mounts; // children
	struct list_head mnt_child;
	struct list_head mnt_instance; // in the super block's list
	const char *mnt_devname;
	struct list_head mnt_list; // in the namespace
	struct mnt_namespace *mnt_ns;
	struct mountpoint_record *mnt_mp;
	struct hlist_node mnt_mp_list;
	int mnt_id;
	u64 mnt_id_unique;
	int mnt_expiry_mark; // set by an expiry pass, cleared by every mntput
	// Propagation: the peer ring, the slaves of this mount and the link in
	// its master's slave list, the master, the peer group id, and the link
	// of a propagated copy not yet attached.
	struct list_head mnt_share;
	struct list_head mnt_slave_list;
	struct list_head mnt_slave;
	struct mount *mnt_master;
	int mnt_group_id;
	struct list_head mnt_prop;
	struct rcu_callback mnt_rcu;
};

inline struct mount *real_mount(struct vfsmount *mnt) { return container_of(mnt, struct mount, mnt); }
inline bool mnt_has_parent(const struct mount *mnt) { return mnt != mnt->mnt_parent; }
// The caller's mount namespace.
struct mnt_namespace *current_mnt_ns(void);
inline struct mnt_namespace *to_mnt_ns(struct ns_header *ns) { return container_of(ns, struct mnt_namespace, ns); }
// The namespace after ns in sequence order (before it with previous) that
// the caller administers and that is not being released, with an active
// reference; -ENOENT past the end.
struct mnt_namespace *__lookup_next_mnt_ns(struct mnt_namespace *ns, bool previous);
// Reserves room for the tree under mnt in ns within the "mount-max"
// sysctl: -ENOSPC when it would not fit.
int count_mounts(struct mnt_namespace *ns, struct mount *mnt);
// Records a change of the namespace and wakes the pollers of its listings.
void touch_mnt_namespace(struct mnt_namespace *ns);
// The topology lock, held for reading by walks over a namespace's mounts.
void namespace_read_lock(void);
void namespace_read_unlock(void);
// Whether dentry on mnt lies at or below root, walking up through parents.
bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root);
// The group id of the closest master group with a member of mnt's
// namespace visible under root (0 if none).
int get_dominating_id(struct mount *mnt, const struct path *root);
