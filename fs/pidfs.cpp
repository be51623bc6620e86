// A small pidfs: each pid file is an anonymous inode holding a reference on
// its pid, readable (by poll) once the process it names has exited. Pid
// files have no names, attributes or handles of their own yet.
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/mount.h>
#include <kavro/pid.h>
#include <kavro/pidfs.h>
#include <kavro/poll.h>
#include <kavro/bug.h>
#include <kavro/sched_signal.h>
#include <kavro/task_struct.h>

namespace {
constexpr unsigned long PIDFS_MAGIC = 0x50494446;
constexpr unsigned int POLL_IN = 0x1, POLL_RDNORM = 0x40;
// The thread bit of a pidfd's open flags (the pidfd names one thread).
constexpr unsigned int PIDFD_THREAD = 0x80;

struct vfsmount *pidfs_mnt;

int pidfd_release(struct inode *inode, struct file *file)
{
	put_pid(static_cast<struct pid *>(file->private_data));
	return 0;
}

// Readable once the thread (thread pidfd) or the whole process has exited.
unsigned int pidfd_poll(struct file *file, struct poll_table_struct *pt)
{
	struct pid *pid = static_cast<struct pid *>(file->private_data);
	const bool thread = file->f_flags & PIDFD_THREAD;
	poll_wait(file, &pid->wait_pidfd, pt);
	unsigned int mask = 0;
	rcu_read_lock();
	struct task_struct *task = pid_task(pid, thread ? PID_THREAD : PID_TGROUP);
	if (!task || (READ_ONCE(task->exit_state) && (thread || thread_group_empty(task))))
		mask = POLL_IN | POLL_RDNORM;
	rcu_read_unlock();
	return mask;
}

const struct file_operations pidfd_fops = {
	.poll = pidfd_poll,
	.release = pidfd_release,
};

const struct super_block_operations pidfs_sops = {.statfs = simple_statfs};

int pidfs_fill_super(struct super_block *sb, struct fs_context *)
{
	sb->s_magic = PIDFS_MAGIC;
	sb->s_op = &pidfs_sops;
	struct inode *root = new_inode(sb);
	if (!root)
		return -ENOMEM;
	root->i_ino = 1;
	root->i_mode = S_IFDIR | 0500;
	root->i_op = &empty_iops;
	sb->s_root = d_make_root(root);
	return sb->s_root ? 0 : -ENOMEM;
}

int pidfs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, pidfs_fill_super); }
const struct fs_context_operations pidfs_context_ops = {.get_tree = pidfs_get_tree};
int pidfs_init_fs_context(struct fs_context *fc)
{
	fc->ops = &pidfs_context_ops;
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
	pidfs_mnt = mnt;
}

struct file *pidfs_alloc_file(struct pid *pid, unsigned int flags)
{
	struct inode *inode = new_inode_pseudo(pidfs_mnt->mnt_sb);
	if (!inode)
		return ERR_PTR<struct file>(-ENOMEM);
	inode->i_ino = get_next_ino();
	inode->i_mode = S_IFREG | 0600;
	inode->i_fop = &pidfd_fops;
	inode->i_uid = current_cred()->fsuid;
	inode->i_gid = current_cred()->fsgid;
	struct file *file = alloc_file_pseudo(inode, pidfs_mnt, "[pidfd]", flags, &pidfd_fops);
	if (IS_ERR(file)) {
		iput(inode);
		return file;
	}
	file->private_data = get_pid(pid);
	return file;
}

struct pid *pidfd_pid(const struct file *file)
{
	if (file->f_op != &pidfd_fops)
		return ERR_PTR<struct pid>(-EBADF);
	return static_cast<struct pid *>(file->private_data);
}
