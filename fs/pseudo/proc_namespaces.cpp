// /proc/<pid>/ns: one link per namespace kind, resolving to the namespace's
// file on nsfs and reading as "kind:[inode]".
#include <kavro/errno.h>
#include <kavro/namei.h>
#include <kavro/proc_ns.h>
#include <kavro/ptrace.h>
#include <kavro/read_write.h>
#include <kavro/readdir.h>
#include <kavro/rwsem.h>
#include <kavro/sched_signal.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>

#include "proc_internal.h"

namespace {
// The kinds, in listing order.
const struct ns_operations *const ns_entries[] = {
	&netns_operations, &utsns_operations,  &ipcns_operations, &pidns_operations,
	&pidns_for_children_operations, &userns_operations, &mntns_operations,
};
constexpr unsigned int NS_ENTRIES = sizeof(ns_entries) / sizeof(ns_entries[0]);

// Runs fn with the task's namespace kind once the caller may read the
// task (under its exec-update lock, so the decision holds): its result,
// -EACCES when not allowed or the task is gone, or the wait's error.
template <typename Fn> int with_traceable_task(struct inode *inode, Fn fn)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -EACCES;
	struct rw_semaphore *lock = &task->group->exec_update_lock;
	int res = down_read_killable(lock);
	if (!res) {
		res = ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS) ? fn(task, PROC_I(inode)->ns_ops) : -EACCES;
		up_read(lock);
	}
	put_task_struct(task);
	return res;
}

const char *proc_ns_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *)
{
	if (!dentry)
		return ERR_PTR<const char>(-ECHILD);
	const int error = with_traceable_task(inode, [](struct task_struct *task, const struct ns_operations *ops) {
		struct path ns_path;
		const int err = ns_get_path(&ns_path, task, ops);
		return err ? err : nd_jump_link(&ns_path);
	});
	return error ? ERR_PTR<const char>(error) : nullptr;
}

int proc_ns_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	char name[50];
	const int res = with_traceable_task(d_inode(dentry), [&](struct task_struct *task, const struct ns_operations *ops) {
		return ns_get_name(name, sizeof(name), task, ops);
	});
	return res < 0 ? res : readlink_copy(buffer, buflen, name);
}

const struct inode_operations proc_ns_link_inode_operations = {
	.get_link = proc_ns_get_link,
	.readlink = proc_ns_readlink,
	.setattr = proc_nochmod_setattr,
};

struct dentry *proc_ns_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, S_IFLNK | 0777);
	if (!inode)
		return ERR_PTR<struct dentry>(-ENOENT);
	inode->i_op = &proc_ns_link_inode_operations;
	PROC_I(inode)->ns_ops = static_cast<const struct ns_operations *>(ptr);
	pid_update_inode(task, inode);
	d_set_d_op(dentry, &pid_dentry_operations);
	return d_splice_alias(inode, dentry);
}

int proc_ns_dir_readdir(struct file *file, struct dir_context *ctx)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ENOENT;
	if (dir_emit_dots(file, ctx)) {
		for (s64 i = ctx->pos - 2; i < NS_ENTRIES; i++) {
			const struct ns_operations *ops = ns_entries[i];
			if (!proc_fill_cache(file, ctx, ops->name, static_cast<unsigned int>(strlen(ops->name)),
					     proc_ns_instantiate, task, ops))
				break;
			ctx->pos++;
		}
	}
	put_task_struct(task);
	return 0;
}

struct dentry *proc_ns_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct task_struct *task = get_proc_task(dir);
	if (!task)
		return ERR_PTR<struct dentry>(-ENOENT);
	struct dentry *res = ERR_PTR<struct dentry>(-ENOENT);
	for (const struct ns_operations *ops : ns_entries) {
		if (strlen(ops->name) == dentry->d_name.len && !memcmp(ops->name, dentry->d_name.name, dentry->d_name.len)) {
			res = proc_ns_instantiate(dentry, task, ops);
			break;
		}
	}
	put_task_struct(task);
	return res;
}
} // namespace

const struct file_operations proc_ns_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_ns_dir_readdir,
};

const struct inode_operations proc_ns_dir_inode_operations = {
	.lookup = proc_ns_dir_lookup,
	.setattr = proc_nochmod_setattr,
	.getattr = pid_getattr,
};
