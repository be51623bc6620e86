// Declarations shared by the files of the name-space layer only.
#pragma once

#include <kavro/dcache.h>
#include <kavro/fs.h>
#include <kavro/errno.h>
#include <kavro/list.h>
#include <kavro/namei.h>

struct mount;
struct fs_context;

void inode_init_early(void);
void inode_init(void);
void shrink_dentry_list(struct list_head *list);
long dcache_nr_dentry(void);
long dcache_nr_unused(void);
long dcache_nr_negative(void);
// The super block's root with a new reference; its umount lock is held.
struct super_block *super_grab_active(struct super_block *sb);
// Path-walk entry used by the name-space operations.
struct dentry *lookup_dcache(const struct qstr *name, struct dentry *dir, unsigned int flags);
// Initial root of the tree, once the rootfs is mounted.
void init_mount_tree(void);
// The place mnt is mounted on, with references on both; null for a root.
struct dentry *mount_parent_of(struct vfsmount *mnt, struct vfsmount **parent);
// The mount tree held still for a walk up it.
void mount_tree_lock(void);
void mount_tree_unlock(void);
// With the tree held: steps from a mount's root to the place it sits on
// (0), or says it is a global root of a namespace (1) or of none (2).
int mount_step_up(struct vfsmount **mnt, struct dentry **dentry);
// Makes a looked-up directory the caller's working directory or root,
// after the search check (and the capability for a root).
int set_fs_dir(const struct path *path, bool root);
// The mount tree's sequence, sampled by lock-free walkers.
unsigned int mount_seq_begin(void);
// Takes a reference on a mount seen locklessly while the tree's sequence was
// seq: 0 taken and valid, 1 not taken (retry), -1 taken but to be dropped.
int __legitimize_mnt(struct vfsmount *bastard, unsigned int seq);
// The lock-free lookup of the RCU walk: the child without a reference and
// its sequence, which the caller checks.
struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name, unsigned int *seqp);
// The 32-bit id and the 64-bit unique id of a mount.
void mnt_ids(const struct vfsmount *m, int *id, u64 *unique);
// chown_common inside write access to the path's mount.
int chown_path(const struct path *path, u32 user, u32 group);
// Looks a user name up and runs fn on the path; a walk or an operation
// that answers -ESTALE is repeated once with full revalidation.
template <typename Fn> int user_path_retry(int dfd, const char __user *name, unsigned int lookup_flags, Fn fn)
{
	for (;;) {
		struct path path;
		int error = user_path_at(dfd, name, lookup_flags, &path);
		if (!error) {
			error = fn(&path);
			path_put(&path);
		}
		if (error != -ESTALE || (lookup_flags & WF_REVAL))
			return error;
		lookup_flags |= WF_REVAL;
	}
}

// Whether the super block can turn read-only: -EBUSY while a file is open
// for writing through one of its mounts.
int sb_prepare_remount_readonly(struct super_block *sb);
