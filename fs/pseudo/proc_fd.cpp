// /proc/<pid>/fd: one link per open descriptor, resolving to the open file.
#include <kavro/bitmap.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/filelock.h>
#include <kavro/namei.h>
#include <kavro/ptrace.h>
#include <kavro/seq_file.h>
#include <kavro/pid.h>
#include <kavro/read_write.h>
#include <kavro/readdir.h>
#include <kavro/sched.h>
#include <kavro/sprintf.h>
#include <kavro/stat.h>
#include <kavro/task_struct.h>

#include "../internal.h"
#include "proc_internal.h"

namespace {
// The task's descriptor table with a reference, or null.
struct files_struct *get_task_files(struct task_struct *task)
{
	const unsigned long flags = proc_task_lock(task);
	struct files_struct *files = task->files;
	if (files)
		atomic_inc(&files->count);
	proc_task_unlock(task, flags);
	return files;
}

// The open mode of descriptor fd of the task (0 when it is not open).
bool task_fd_mode(struct task_struct *task, unsigned int fd, unsigned int *mode)
{
	struct file *file = fget_task(task, fd);
	if (!file)
		return false;
	*mode = file->f_mode;
	fput(file);
	return true;
}

void tid_fd_update_inode(struct task_struct *task, struct inode *inode, unsigned int f_mode)
{
	task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
	if (S_ISLNK(inode->i_mode)) {
		unsigned int i_mode = S_IFLNK;
		if (f_mode & FM_READ)
			i_mode |= 0500;
		if (f_mode & FM_WRITE)
			i_mode |= 0300;
		inode->i_mode = static_cast<umode_t>(i_mode);
	}
}

int tid_fd_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (flags & WF_RCU)
		return -ECHILD;
	struct inode *inode = d_inode(dentry);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return 0;
	unsigned int f_mode;
	const bool open = task_fd_mode(task, PROC_I(inode)->fd, &f_mode);
	if (open)
		tid_fd_update_inode(task, inode, f_mode);
	put_task_struct(task);
	return open;
}

const struct dentry_operations tid_fd_dentry_operations = {
	.d_revalidate = tid_fd_revalidate,
	.d_delete = pid_delete_dentry,
};

int proc_fd_link(struct dentry *dentry, struct path *path)
{
	struct task_struct *task = get_proc_task(d_inode(dentry));
	int ret = -ENOENT;
	if (task) {
		struct file *fd_file = fget_task(task, PROC_I(d_inode(dentry))->fd);
		put_task_struct(task);
		if (fd_file) {
			*path = fd_file->f_path;
			path_get(&fd_file->f_path);
			ret = 0;
			fput(fd_file);
		}
	}
	return ret;
}

struct fd_data {
	unsigned int mode;
	unsigned int fd;
};

struct dentry *proc_fd_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	const struct fd_data *data = static_cast<const struct fd_data *>(ptr);
	struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, S_IFLNK);
	if (!inode)
		return ERR_PTR<struct dentry>(-ENOENT);
	struct proc_inode *ei = PROC_I(inode);
	ei->fd = data->fd;
	inode->i_op = &proc_pid_link_inode_operations;
	inode->i_size = 64;
	ei->op.proc_get_link = proc_fd_link;
	tid_fd_update_inode(task, inode, data->mode);
	d_set_d_op(dentry, &tid_fd_dentry_operations);
	return d_splice_alias(inode, dentry);
}

struct dentry *proc_lookupfd_common(struct inode *dir, struct dentry *dentry, instantiate_t instantiate)
{
	struct task_struct *task = get_proc_task(dir);
	struct fd_data data = {0, name_to_int(&dentry->d_name)};
	struct dentry *result = ERR_PTR<struct dentry>(-ENOENT);
	if (!task)
		return result;
	if (data.fd != ~0U && task_fd_mode(task, data.fd, &data.mode))
		result = instantiate(dentry, task, &data);
	put_task_struct(task);
	return result;
}

int proc_readfd_common(struct file *file, struct dir_context *ctx, instantiate_t instantiate)
{
	struct task_struct *p = get_proc_task(file_inode(file));
	if (!p)
		return -ENOENT;
	if (dir_emit_dots(file, ctx)) {
		struct files_struct *files = get_task_files(p);
		if (!files)
			goto out;
		for (unsigned int fd = static_cast<unsigned int>(ctx->pos - 2);; fd++) {
			// The next open descriptor at or above fd.
			rcu_read_lock();
			struct fdtable *fdt = files_fdtable(files);
			const unsigned int max = READ_ONCE(fdt->max_fds);
			fd = fd < max ? static_cast<unsigned int>(find_next_bit(fdt->open_fds, max, fd)) : max;
			rcu_read_unlock();
			// The position moves past every descriptor looked at, the
			// last included, so a later call does not list it again.
			ctx->pos = fd + 2;
			if (fd >= max)
				break;
			struct fd_data data = {0, fd};
			struct file *f = fget_task(p, fd);
			if (!f)
				continue;
			data.mode = f->f_mode;
			fput(f);
			char name[10 + 1];
			const int len = snprintf(name, sizeof(name), "%u", fd);
			if (!proc_fill_cache(file, ctx, name, static_cast<unsigned int>(len), instantiate, p, &data))
				break;
			cond_resched();
		}
		put_files_struct(files);
	}
out:
	put_task_struct(p);
	return 0;
}

int proc_fd_iterate(struct file *file, struct dir_context *ctx)
{
	return proc_readfd_common(file, ctx, proc_fd_instantiate);
}

struct dentry *proc_lookupfd(struct inode *dir, struct dentry *dentry, unsigned int)
{
	return proc_lookupfd_common(dir, dentry, proc_fd_instantiate);
}

} // namespace

// A process may always look at its own descriptors.
int proc_fd_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	int rv = generic_permission(idmap, inode, mask);
	if (rv == 0)
		return 0;
	rcu_read_lock();
	struct task_struct *p = pid_task(proc_pid(inode), PID_THREAD);
	if (p && p->group == current->group)
		rv = 0;
	rcu_read_unlock();
	return rv;
}

namespace {

int proc_fd_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		    unsigned int)
{
	struct inode *inode = d_inode(path->dentry);
	generic_fillattr(idmap, request_mask, inode, stat);
	if (S_ISDIR(inode->i_mode)) {
		struct task_struct *p = get_proc_task(inode);
		if (!p)
			return -ENOENT;
		struct files_struct *files = get_task_files(p);
		stat->size = 0;
		if (files) {
			// The size is the number of open descriptors.
			rcu_read_lock();
			struct fdtable *fdt = files_fdtable(files);
			stat->size = static_cast<s64>(bitmap_weight(fdt->open_fds, fdt->max_fds));
			rcu_read_unlock();
			put_files_struct(files);
		}
		put_task_struct(p);
	}
	return 0;
}
// fdinfo: one text file per descriptor.
int proc_fdinfo_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	const bool allowed = ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
	put_task_struct(task);
	if (!allowed)
		return -EACCES;
	return generic_permission(idmap, inode, mask);
}

const struct inode_operations proc_fdinfo_file_inode_operations = {
	.permission = proc_fdinfo_permission,
	.setattr = proc_nochmod_setattr,
};

int seq_show(struct seq_file *m, void *)
{
	struct inode *inode = static_cast<struct inode *>(m->private_data);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ENOENT;
	struct files_struct *files = get_task_files(task);
	put_task_struct(task);
	if (!files)
		return -ENOENT;
	const unsigned int fd = PROC_I(inode)->fd;
	struct file *file = nullptr;
	unsigned int f_flags = 0;
	spin_lock(&files->file_lock);
	struct fdtable *fdt = files_fdtable(files);
	if (fd < fdt->max_fds && fdt->fd[fd]) {
		file = get_file(fdt->fd[fd]);
		f_flags = file->f_flags;
		if (test_bit(fd, fdt->close_on_exec))
			f_flags |= O_CLOEXEC;
	}
	spin_unlock(&files->file_lock);
	if (!file) {
		put_files_struct(files);
		return -ENOENT;
	}
	int mnt_id;
	u64 unique;
	mnt_ids(file->f_path.mnt, &mnt_id, &unique);
	seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\nino:\t%lu\n", file->f_pos, f_flags, mnt_id,
		   file_inode(file)->i_ino);
	show_fd_locks(m, file, files);
	put_files_struct(files);
	if (!seq_has_overflowed(m) && file->f_op->show_fdinfo)
		file->f_op->show_fdinfo(m, file);
	fput(file);
	return 0;
}

int seq_fdinfo_open(struct inode *inode, struct file *file) { return single_open(file, seq_show, inode); }

const struct file_operations proc_fdinfo_file_operations = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.open = seq_fdinfo_open,
	.release = single_release,
};

struct dentry *proc_fdinfo_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	const struct fd_data *data = static_cast<const struct fd_data *>(ptr);
	struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, S_IFREG | 0444);
	if (!inode)
		return ERR_PTR<struct dentry>(-ENOENT);
	PROC_I(inode)->fd = data->fd;
	inode->i_op = &proc_fdinfo_file_inode_operations;
	inode->i_fop = &proc_fdinfo_file_operations;
	tid_fd_update_inode(task, inode, 0);
	d_set_d_op(dentry, &tid_fd_dentry_operations);
	return d_splice_alias(inode, dentry);
}

struct dentry *proc_lookupfdinfo(struct inode *dir, struct dentry *dentry, unsigned int)
{
	return proc_lookupfd_common(dir, dentry, proc_fdinfo_instantiate);
}

int proc_fdinfo_iterate(struct file *file, struct dir_context *ctx)
{
	return proc_readfd_common(file, ctx, proc_fdinfo_instantiate);
}
} // namespace

const struct inode_operations proc_fdinfo_inode_operations = {
	.lookup = proc_lookupfdinfo,
	.permission = proc_fdinfo_permission,
	.setattr = proc_nochmod_setattr,
};

const struct file_operations proc_fdinfo_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_fdinfo_iterate,
};

const struct inode_operations proc_fd_inode_operations = {
	.lookup = proc_lookupfd,
	.permission = proc_fd_permission,
	.setattr = proc_nochmod_setattr,
	.getattr = proc_fd_getattr,
};

const struct file_operations proc_fd_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_fd_iterate,
};
