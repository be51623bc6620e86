// A task's root, working directory and umask.
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/fs_struct.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/sched.h>
#include <kavro/sched_signal.h>
#include <kavro/slab.h>
#include <kavro/task_struct.h>
#include "internal.h"

struct fs_struct init_fs = {
	.users = 1,
	.lock = __SPIN_LOCK_UNLOCKED(init_fs.lock),
	.seq = SEQCNT_ZERO(init_fs.seq),
	.umask = 0022,
	.in_exec = 0,
	.root = {},
	.pwd = {},
};

struct fs_struct *current_fs(void)
{
	struct fs_struct *fs = current->fs;
	return fs ? fs : &init_fs;
}

int current_umask(void) { return current_fs()->umask; }

void set_fs_root(struct fs_struct *fs, const struct path *path)
{
	path_get(path);
	spin_lock(&fs->lock);
	write_seqcount_begin(&fs->seq);
	struct path old_root = fs->root;
	fs->root = *path;
	write_seqcount_end(&fs->seq);
	spin_unlock(&fs->lock);
	if (old_root.dentry)
		path_put(&old_root);
}

void set_fs_pwd(struct fs_struct *fs, const struct path *path)
{
	path_get(path);
	spin_lock(&fs->lock);
	write_seqcount_begin(&fs->seq);
	struct path old_pwd = fs->pwd;
	fs->pwd = *path;
	write_seqcount_end(&fs->seq);
	spin_unlock(&fs->lock);
	if (old_pwd.dentry)
		path_put(&old_pwd);
}

void get_fs_root(struct fs_struct *fs, struct path *root)
{
	spin_lock(&fs->lock);
	*root = fs->root;
	path_get(root);
	spin_unlock(&fs->lock);
}

void get_fs_pwd(struct fs_struct *fs, struct path *pwd)
{
	spin_lock(&fs->lock);
	*pwd = fs->pwd;
	path_get(pwd);
	spin_unlock(&fs->lock);
}

struct fs_struct *copy_fs_struct(struct fs_struct *old)
{
	struct fs_struct *fs = static_cast<struct fs_struct *>(kzalloc(sizeof(*fs), GFP_KERNEL));
	if (!fs)
		return nullptr;
	fs->users = 1;
	spin_lock_init(&fs->lock);
	seqcount_init(&fs->seq);
	spin_lock(&old->lock);
	fs->umask = old->umask;
	fs->root = old->root;
	path_get(&fs->root);
	fs->pwd = old->pwd;
	path_get(&fs->pwd);
	spin_unlock(&old->lock);
	return fs;
}

void free_fs_struct(struct fs_struct *fs)
{
	path_put(&fs->root);
	path_put(&fs->pwd);
	kfree(fs);
}

void exit_fs(struct task_struct *tsk)
{
	struct fs_struct *fs = tsk->fs;
	if (!fs)
		return;
	// Readers of another task's context (the /proc links) look under the
	// task's attach lock: once it is cleared there they cannot reach it.
	const unsigned long flags = _raw_spin_lock_irqsave(&tsk->attach_lock);
	spin_lock(&fs->lock);
	WRITE_ONCE(tsk->fs, static_cast<struct fs_struct *>(nullptr));
	const bool last = --fs->users == 0;
	spin_unlock(&fs->lock);
	_raw_spin_unlock_irqrestore(&tsk->attach_lock, flags);
	if (last && fs != &init_fs)
		free_fs_struct(fs);
}

int set_fs_dir(const struct path *path, bool root)
{
	int error = inode_permission(mnt_idmap(path->mnt), path->dentry->d_inode, ACC_EXEC | ACC_CHDIR);
	if (!error && root && !capable(CAP_SYS_CHROOT))
		error = -EPERM;
	if (error)
		return error;
	if (root)
		set_fs_root(current_fs(), path);
	else
		set_fs_pwd(current_fs(), path);
	return 0;
}

namespace {

// Moves one context's root and working directory from old_root to
// new_root; the number of references on old_root given up.
int chroot_fs_one(struct fs_struct *fs, const struct path *old_root, const struct path *new_root)
{
	int count = 0;
	spin_lock(&fs->lock);
	write_seqcount_begin(&fs->seq);
	if (path_equal(&fs->root, old_root)) {
		path_get(new_root);
		fs->root = *new_root;
		count++;
	}
	if (path_equal(&fs->pwd, old_root)) {
		path_get(new_root);
		fs->pwd = *new_root;
		count++;
	}
	write_seqcount_end(&fs->seq);
	spin_unlock(&fs->lock);
	return count;
}

} // namespace

void chroot_fs_refs(const struct path *old_root, const struct path *new_root)
{
	int count = chroot_fs_one(&init_fs, old_root, new_root);
	read_lock(&tasklist_lock);
	struct task_struct *const head = init_task_ptr();
	for (struct task_struct *p = next_task(head); p != head; p = next_task(p)) {
		struct task_struct *t = p;
		do {
			struct fs_struct *fs = READ_ONCE(t->fs);
			if (fs && fs != &init_fs)
				count += chroot_fs_one(fs, old_root, new_root);
			t = next_thread(t);
		} while (t != p);
	}
	read_unlock(&tasklist_lock);
	// The references were taken by the contexts; they go outside the lock.
	while (count--)
		path_put(old_root);
}
