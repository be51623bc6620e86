// pidfs: the internal file system pid files live on. Every pid file of one
// pid shares one inode (stashed in the pid) for as long as one is open; the
// file answers poll when the process exits and is reaped, shows the pid in
// fdinfo, and opens the process's namespaces through its ioctls.
#include <kavro/bug.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/idr.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/panic.h>
#include <kavro/pid.h>
#include <kavro/pid_namespace.h>
#include <kavro/pidfs.h>
#include <kavro/poll.h>
#include <kavro/proc_ns.h>
#include <kavro/ptrace.h>
#include <kavro/rwsem.h>
#include <kavro/sched_signal.h>
#include <kavro/seq_file.h>
#include <kavro/sprintf.h>
#include <kavro/stat.h>
#include <kavro/task_struct.h>

#include "pseudo/proc_internal.h"

namespace {
constexpr unsigned long PIDFS_MAGIC = 0x50494446;
constexpr unsigned int POLL_IN = 0x1, POLL_RDNORM = 0x40, POLL_HUP = 0x10;
// Inode numbers 1 to 300 are never given to pid files.
constexpr unsigned int PIDFS_FIRST_INO = 301;

struct vfsmount *pidfs_mnt;
DEFINE_IDA(pidfs_ino_ida);

struct pid *pid_of_inode(const struct inode *inode) { return static_cast<struct pid *>(inode->i_private); }

// Readable once the thread (thread pidfd) or the whole process has exited;
// hung up once it has been reaped.
unsigned int pidfd_poll(struct file *file, struct poll_table_struct *pt)
{
	struct pid *pid = pid_of_inode(file_inode(file));
	const bool thread = file->f_flags & PIDFD_THREAD;
	poll_wait(file, &pid->wait_pidfd, pt);
	unsigned int mask = 0;
	rcu_read_lock();
	struct task_struct *task = pid_task(pid, thread ? PID_THREAD : PID_TGROUP);
	if (!task)
		mask = POLL_IN | POLL_RDNORM | POLL_HUP;
	else if (READ_ONCE(task->exit_state) && (thread || thread_group_empty(task)))
		mask = POLL_IN | POLL_RDNORM;
	rcu_read_unlock();
	return mask;
}

void pidfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct pid *pid = pid_of_inode(file_inode(f));
	struct pid_namespace *ns = proc_sb_info(file_inode(m->file)->i_sb)->pid_ns;
	int nr = -1;
	rcu_read_lock();
	if (pid_task(pid, PID_THREAD) || pid_task(pid, PID_TGROUP))
		nr = pid_nr_ns(pid, ns);
	rcu_read_unlock();
	seq_put_decimal_ll(m, "Pid:\t", nr);
	seq_put_decimal_ll(m, "\nNSpid:\t", nr);
	if (nr > 0) {
		// The numbers in the deeper name spaces, down to the pid's own.
		for (unsigned int i = ns->level + 1; i <= pid->level; i++)
			seq_put_decimal_ll(m, "\t", pid->level_numbers[i].number);
	}
	seq_putc(m, '\n');
}

// The namespace kinds of the ioctls, in command order from 0xff01; null
// for kinds this system does not have.
constexpr unsigned int PIDFD_GET_CGROUP_NAMESPACE = 0xff01;
constexpr unsigned int PIDFD_GET_PID_NAMESPACE = 0xff05;
constexpr unsigned int PIDFD_GET_UTS_NAMESPACE = 0xff0a;
const struct ns_operations *const ioctl_kinds[] = {
	nullptr,                        // cgroup
	&ipcns_operations,              // IPC
	&mntns_operations,              // mount
	&netns_operations,              // network
	&pidns_operations,              // active pid
	&pidns_for_children_operations, // pid for children
	nullptr,                        // time
	nullptr,                        // time for children
	&userns_operations,             // user
	&utsns_operations,              // UTS
};
static_assert(ARRAY_SIZE(ioctl_kinds) == PIDFD_GET_UTS_NAMESPACE - PIDFD_GET_CGROUP_NAMESPACE + 1);

long pidfd_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	if (arg)
		return -EINVAL;
	if (cmd < PIDFD_GET_CGROUP_NAMESPACE || cmd > PIDFD_GET_UTS_NAMESPACE)
		return -ENOIOCTLCMD;
	struct task_struct *task = get_pid_task(pid_of_inode(file_inode(file)), PID_THREAD);
	if (!task)
		task = get_pid_task(pid_of_inode(file_inode(file)), PID_TGROUP);
	if (!task)
		return -ESRCH;
	struct rw_semaphore *exec_lock = &task->group->exec_update_lock;
	long ret = down_read_killable(exec_lock);
	if (ret) {
		put_task_struct(task);
		return ret;
	}
	struct ns_header *ns = nullptr;
	const struct ns_operations *ops = ioctl_kinds[cmd - PIDFD_GET_CGROUP_NAMESPACE];
	if (!ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
		ret = -EACCES;
	} else if (!READ_ONCE(task->nsproxy)) {
		ret = -ESRCH; // exiting
	} else if (!ops) {
		ret = -EOPNOTSUPP;
	} else {
		ns = ops->get(task);
		if (!ns)
			ret = -EOPNOTSUPP; // a kind without namespace files
	}
	up_read(exec_lock);
	if (ns)
		ret = open_namespace(ns);
	put_task_struct(task);
	return ret;
}

const struct file_operations pidfd_fops = {
	.poll = pidfd_poll,
	.unlocked_ioctl = pidfd_ioctl,
	.compat_ioctl = pidfd_ioctl,
	.show_fdinfo = pidfd_show_fdinfo,
};

int pidfs_setattr(struct mnt_idmap *, struct dentry *, struct attr_change *) { return -EOPNOTSUPP; }

int pidfs_getattr(struct mnt_idmap *, const struct path *path, struct kstat *stat, u32 request_mask, unsigned int)
{
	generic_fillattr(&nop_mnt_idmap, request_mask, d_inode(path->dentry), stat);
	// Only the permission bits: a pid file is no regular file to look at.
	stat->mode &= ~S_IFMT;
	return 0;
}

const struct inode_operations pidfs_inode_operations = {
	.setattr = pidfs_setattr,
	.getattr = pidfs_getattr,
};

void pidfs_evict_inode(struct inode *inode)
{
	struct pid *pid = pid_of_inode(inode);
	clear_inode(inode);
	if (inode->i_ino >= PIDFS_FIRST_INO)
		ida_free(&pidfs_ino_ida, static_cast<unsigned int>(inode->i_ino));
	put_pid(pid);
}

char *pidfs_dname(struct dentry *, char *buffer, int buflen)
{
	return dynamic_dname(buffer, buflen, "anon_inode:[pidfd]");
}

const struct dentry_operations pidfs_dentry_operations = {
	.d_delete = always_delete_dentry,
	.d_prune = stashed_dentry_prune,
	.d_dname = pidfs_dname,
};

const struct super_block_operations pidfs_sops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = pidfs_evict_inode,
	.statfs = simple_statfs,
};

int pidfs_init_inode(struct inode *inode, void *data)
{
	// The pid reference is the inode's from here on: eviction drops it.
	inode->i_private = data;
	inode->i_flags |= INF_PRIVATE;
	inode->i_mode |= 0700;
	inode->i_op = &pidfs_inode_operations;
	inode->i_fop = &pidfd_fops;
	const int ino = ida_alloc_range(&pidfs_ino_ida, PIDFS_FIRST_INO, 0x7fffffff, GFP_ATOMIC);
	if (ino < 0)
		return -ENOSPC;
	inode->i_ino = static_cast<unsigned long>(ino);
	return 0;
}

void pidfs_put_data(void *data) { put_pid(static_cast<struct pid *>(data)); }

const struct stash_operations pidfs_stash_ops = {
	.put_data = pidfs_put_data,
	.init_inode = pidfs_init_inode,
};

int pidfs_init_fs_context(struct fs_context *fc)
{
	struct pseudo_mount_context *ctx = init_pseudo(fc, PIDFS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	fc->s_iflags |= SBIF_NOEXEC | SBIF_NODEV;
	ctx->ops = &pidfs_sops;
	ctx->dops = &pidfs_dentry_operations;
	return 0;
}

struct file_system_type pidfs_type = {
	.name = "pidfs",
	.init_fs_context = pidfs_init_fs_context,
	.kill_sb = kill_anon_super,
};
} // namespace

void pidfs_init(void)
{
	struct vfsmount *mnt = kern_mount(&pidfs_type);
	if (IS_ERR(mnt))
		panic("Failed to mount pidfs pseudo filesystem");
	mnt->mnt_sb->s_fs_info = const_cast<struct stash_operations *>(&pidfs_stash_ops);
	pidfs_mnt = mnt;
}

struct file *pidfs_alloc_file(struct pid *pid, unsigned int flags)
{
	struct path path;
	const int err = path_from_stashed(&pid->stashed, pidfs_mnt, get_pid(pid), &path);
	if (err)
		return ERR_PTR<struct file>(err);
	struct file *file = dentry_open(&path, flags, current_cred());
	path_put(&path);
	// Opening drops the creation bits, the thread bit among them.
	if (!IS_ERR(file))
		file->f_flags |= flags & PIDFD_THREAD;
	return file;
}

struct pid *pidfd_pid(const struct file *file)
{
	if (file->f_op != &pidfd_fops)
		return ERR_PTR<struct pid>(-EBADF);
	return pid_of_inode(file_inode(file));
}
