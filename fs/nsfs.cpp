// nsfs: the internal file system namespace files live on. Each namespace
// gets one inode (numbered as the namespace) while anything holds its
// dentry; opening it gives a descriptor setns accepts and the ioctls below
// answer questions about it.
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fcntl.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/panic.h>
#include <kavro/pid.h>
#include <kavro/pid_namespace.h>
#include <kavro/proc_fs.h>
#include <kavro/proc_ns.h>
#include <kavro/rcupdate.h>
#include <kavro/seq_file.h>
#include <kavro/sprintf.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <kavro/user_namespace.h>
#include <kavro/fork.h>

#include "mount.h"

namespace {
constexpr unsigned long NSFS_MAGIC = 0x6e736673;

struct vfsmount *nsfs_mnt;

long ns_ioctl(struct file *filp, unsigned int ioctl, unsigned long arg);

const struct file_operations ns_file_operations = {
	.unlocked_ioctl = ns_ioctl,
	.compat_ioctl = ns_ioctl,
};

char *ns_dname(struct dentry *dentry, char *buffer, int buflen)
{
	const struct ns_header *ns = static_cast<const struct ns_header *>(d_inode(dentry)->i_private);
	return dynamic_dname(buffer, buflen, "%s:[%lu]", ns->ops->name, d_inode(dentry)->i_ino);
}

const struct dentry_operations ns_dentry_operations = {
	.d_delete = always_delete_dentry,
	.d_prune = stashed_dentry_prune,
	.d_dname = ns_dname,
};

void nsfs_evict(struct inode *inode)
{
	struct ns_header *ns = static_cast<struct ns_header *>(inode->i_private);
	clear_inode(inode);
	ns->ops->put(ns);
}

int nsfs_show_path(struct seq_file *seq, struct dentry *dentry)
{
	const struct ns_header *ns = static_cast<const struct ns_header *>(d_inode(dentry)->i_private);
	seq_printf(seq, "%s:[%lu]", ns->ops->name, d_inode(dentry)->i_ino);
	return 0;
}

const struct super_block_operations nsfs_ops = {
	.evict_inode = nsfs_evict,
	.statfs = simple_statfs,
	.show_path = nsfs_show_path,
};

int nsfs_init_inode(struct inode *inode, void *data)
{
	struct ns_header *ns = static_cast<struct ns_header *>(data);
	inode->i_private = data;
	inode->i_mode |= 0444;
	inode->i_fop = &ns_file_operations;
	inode->i_ino = ns->inode_number;
	return 0;
}

void nsfs_put_data(void *data)
{
	struct ns_header *ns = static_cast<struct ns_header *>(data);
	ns->ops->put(ns);
}

const struct stash_operations nsfs_stash_ops = {
	.put_data = nsfs_put_data,
	.init_inode = nsfs_init_inode,
};

int nsfs_init_fs_context(struct fs_context *fc)
{
	struct pseudo_mount_context *ctx = init_pseudo(fc, NSFS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->ops = &nsfs_ops;
	ctx->dops = &ns_dentry_operations;
	return 0;
}

struct file_system_type nsfs_type = {
	.name = "nsfs",
	.init_fs_context = nsfs_init_fs_context,
	.kill_sb = kill_anon_super,
};

// Opens the namespace's file for reading; ns's reference passes to the
// file's inode.
struct file *open_namespace_file(struct ns_header *ns)
{
	struct path path;
	int err = path_from_stashed(&ns->fs_stash, nsfs_mnt, ns, &path);
	if (err)
		return ERR_PTR<struct file>(err);
	struct file *f = dentry_open(&path, O_RDONLY, current_cred());
	path_put(&path);
	return f;
}

// The same into a new close-on-exec descriptor; fill, when given, runs
// before the descriptor is installed and its error undoes the open.
int open_namespace_filled(struct ns_header *ns, int (*fill)(struct ns_header *ns, void *ctx), void *ctx)
{
	const int fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0) {
		ns->ops->put(ns);
		return fd;
	}
	struct file *f = open_namespace_file(ns);
	if (IS_ERR(f)) {
		put_unused_fd(static_cast<unsigned int>(fd));
		return static_cast<int>(PTR_ERR(f));
	}
	if (fill) {
		const int err = fill(get_proc_ns(file_inode(f)), ctx);
		if (err) {
			fput(f);
			put_unused_fd(static_cast<unsigned int>(fd));
			return err;
		}
	}
	fd_install(static_cast<unsigned int>(fd), f);
	return fd;
}

// The namespace's owner with a reference, if the caller sees it: it must be
// the caller's user namespace or one below it.
struct ns_header *ns_get_owner(struct ns_header *ns)
{
	struct user_namespace *my_user_ns = current_cred()->user_ns;
	struct user_namespace *owner = ns->ops->owner(ns);
	struct user_namespace *p = owner;
	while (p && p != my_user_ns)
		p = p->parent;
	if (!p || !owner)
		return ERR_PTR<struct ns_header>(-EPERM);
	get_user_ns(owner);
	return &owner->ns;
}

struct ns_header *ns_get_parent(struct ns_header *ns) { return ns->ops->parent_of(ns); }

// Translates a process number between the file's pid namespace and the
// caller's: from the file's namespace into the caller's, or the other way.
long pidns_translate(struct ns_header *ns, unsigned int ioctl, unsigned long arg)
{
	struct pid_namespace *file_ns = to_pid_ns(ns);
	struct pid_namespace *my_ns = task_active_pid_ns(current);
	const bool from = ioctl == NS_GET_PID_FROM_PIDNS || ioctl == NS_GET_TGID_FROM_PIDNS;
	const bool tgid = ioctl == NS_GET_TGID_FROM_PIDNS || ioctl == NS_GET_TGID_IN_PIDNS;
	struct pid_namespace *lookup_ns = from ? file_ns : my_ns;
	struct pid_namespace *answer_ns = from ? my_ns : file_ns;
	long ret = 0;
	rcu_read_lock();
	struct task_struct *tsk = find_task_by_pid_ns(static_cast<int>(arg), lookup_ns);
	if (tsk)
		ret = __task_pid_nr_ns(tsk, tgid ? PID_TGROUP : PID_THREAD, answer_ns);
	rcu_read_unlock();
	return ret ? ret : -ESRCH;
}

// The extensible mount-namespace commands, told apart by their number
// byte; their size field says how much of the record the caller takes.
constexpr unsigned int NS_MNT_GET_INFO_NR = 10, NS_MNT_GET_NEXT_NR = 11, NS_MNT_GET_PREV_NR = 12;
constexpr unsigned int NS_IOC_TYPE = 0xB7;
constexpr u32 MNT_NS_INFO_SIZE_VER0 = 16;

struct mnt_ns_info {
	u32 size;
	u32 nr_mounts;
	u64 mnt_ns_id;
};

bool is_mnt_ns(const struct ns_header *ns) { return ns->ops == &mntns_operations; }

// Fills the caller's information record about ns: as much of it as the
// caller's size asks for, with that size in its first field.
int mnt_ns_fill_info(struct ns_header *ns, u32 usize, void __user *arg)
{
	struct mnt_namespace *mnt_ns = to_mnt_ns(ns);
	struct mnt_ns_info info = {};
	info.size = usize < MNT_NS_INFO_SIZE_VER0 ? usize : MNT_NS_INFO_SIZE_VER0;
	const u32 mounts = READ_ONCE(mnt_ns->nr_mounts);
	info.nr_mounts = mounts ? mounts - 1 : 0;
	info.mnt_ns_id = mnt_ns->seq;
	return copy_to_user(arg, &info, info.size) ? -EFAULT : 0;
}

struct mnt_ns_info_request {
	u32 usize;
	void __user *arg;
};

int mnt_ns_fill_requested_info(struct ns_header *ns, void *ctx)
{
	const auto *req = static_cast<const struct mnt_ns_info_request *>(ctx);
	return req->arg ? mnt_ns_fill_info(ns, req->usize, req->arg) : 0;
}

// The extensible commands: the record, or a descriptor of the namespace
// after (or before) this one, optionally with its record.
long mnt_ns_ioctl_ext(struct ns_header *ns, unsigned int ioctl, unsigned long arg)
{
	const unsigned int nr = ioctl & 0xff;
	const u32 usize = (ioctl >> 16) & 0x3fff;
	void __user *uarg = reinterpret_cast<void __user *>(arg);
	if (nr == NS_MNT_GET_INFO_NR) {
		if (!is_mnt_ns(ns) || usize < MNT_NS_INFO_SIZE_VER0 || !uarg)
			return -EINVAL;
		return mnt_ns_fill_info(ns, usize, uarg);
	}
	if (!is_mnt_ns(ns) || usize < MNT_NS_INFO_SIZE_VER0)
		return -EINVAL;
	struct mnt_namespace *next = __lookup_next_mnt_ns(to_mnt_ns(ns), nr == NS_MNT_GET_PREV_NR);
	if (IS_ERR(next))
		return PTR_ERR(next);
	struct mnt_ns_info_request req = {usize, uarg};
	const long fd = open_namespace_filled(&next->ns, mnt_ns_fill_requested_info, &req);
	return fd;
}

long ns_ioctl(struct file *filp, unsigned int ioctl, unsigned long arg)
{
	struct ns_header *ns = get_proc_ns(file_inode(filp));
	const unsigned int nr = ioctl & 0xff;
	const bool ns_ioc = ((ioctl >> 8) & 0xff) == NS_IOC_TYPE;
	// Walking other namespaces is for the initial administrator only.
	if (ns_ioc && (nr == NS_MNT_GET_NEXT_NR || nr == NS_MNT_GET_PREV_NR) &&
	    (task_active_pid_ns(current) != &init_pid_ns || !ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN)))
		return -EPERM;
	switch (ioctl) {
	case NS_GET_USERNS:
		return open_related_ns(ns, ns_get_owner);
	case NS_GET_PARENT:
		if (!ns->ops->parent_of)
			return -EINVAL;
		return open_related_ns(ns, ns_get_parent);
	case NS_GET_NSTYPE:
		return ns->ops->type;
	case NS_GET_OWNER_UID: {
		if (ns->ops->type != static_cast<int>(CL_NEW_USER_NS))
			return -EINVAL;
		const u32 uid = from_kuid_munged(current_cred()->user_ns, to_user_ns(ns)->owner);
		return put_user(uid, reinterpret_cast<u32 __user *>(arg));
	}
	case NS_GET_MNTNS_ID:
		// Mount namespaces answer with their sequence number.
		if (!is_mnt_ns(ns))
			return -EINVAL;
		return copy_to_user(reinterpret_cast<void __user *>(arg), &to_mnt_ns(ns)->seq, sizeof(u64)) ? -EFAULT : 0;
	case NS_GET_PID_FROM_PIDNS:
	case NS_GET_TGID_FROM_PIDNS:
	case NS_GET_PID_IN_PIDNS:
	case NS_GET_TGID_IN_PIDNS:
		if (ns->ops->type != static_cast<int>(CL_NEW_PID_NS))
			return -EINVAL;
		return pidns_translate(ns, ioctl, arg);
	default:
		if (ns_ioc && (nr == NS_MNT_GET_INFO_NR || nr == NS_MNT_GET_NEXT_NR || nr == NS_MNT_GET_PREV_NR))
			return mnt_ns_ioctl_ext(ns, ioctl, arg);
		return -ENOTTY;
	}
}
} // namespace

// Opens the namespace's file for reading into a new close-on-exec
// descriptor; ns's reference passes to the file's inode.
int open_namespace(struct ns_header *ns) { return open_namespace_filled(ns, nullptr, nullptr); }

void nsfs_init(void)
{
	nsfs_mnt = kern_mount(&nsfs_type);
	if (IS_ERR(nsfs_mnt))
		panic("can't set nsfs up\n");
	nsfs_mnt->mnt_sb->s_fs_info = const_cast<struct stash_operations *>(&nsfs_stash_ops);
	// Namespace files may be bind-mounted.
	nsfs_mnt->mnt_sb->s_flags &= ~SBF_NOUSER;
}

int ns_alloc_inum(struct ns_header *ns, const struct ns_operations *ops)
{
	ns->fs_stash = nullptr;
	ns->ops = ops;
	return proc_alloc_inum(&ns->inode_number);
}

void ns_free_inum(struct ns_header *ns) { proc_free_inum(ns->inode_number); }

int ns_get_path_cb(struct path *path, ns_get_path_helper_t ns_get_cb, void *data)
{
	struct ns_header *ns = ns_get_cb(data);
	if (!ns)
		return -ENOENT;
	return path_from_stashed(&ns->fs_stash, nsfs_mnt, ns, path);
}

namespace {
struct ns_get_path_task_args {
	const struct ns_operations *ns_ops;
	struct task_struct *task;
};

struct ns_header *ns_get_path_task(void *data)
{
	const auto *args = static_cast<const struct ns_get_path_task_args *>(data);
	return args->ns_ops->get(args->task);
}
} // namespace

int ns_get_path(struct path *path, struct task_struct *task, const struct ns_operations *ns_ops)
{
	struct ns_get_path_task_args args = {ns_ops, task};
	return ns_get_path_cb(path, ns_get_path_task, &args);
}

int ns_get_name(char *buf, size_t size, struct task_struct *task, const struct ns_operations *ns_ops)
{
	struct ns_header *ns = ns_ops->get(task);
	if (!ns)
		return -ENOENT;
	const char *name = ns_ops->kind_name ? ns_ops->kind_name : ns_ops->name;
	const int res = snprintf(buf, size, "%s:[%u]", name, ns->inode_number);
	ns_ops->put(ns);
	return res;
}

bool is_nsfs_dentry(const struct dentry *dentry) { return nsfs_mnt && dentry->d_sb == nsfs_mnt->mnt_sb; }

bool proc_ns_file(const struct file *file) { return file->f_op == &ns_file_operations; }

struct ns_header *get_proc_ns(const struct inode *inode) { return static_cast<struct ns_header *>(inode->i_private); }

int open_related_ns(struct ns_header *ns, struct ns_header *(*get_ns)(struct ns_header *ns))
{
	struct ns_header *relative = get_ns(ns);
	if (IS_ERR(relative))
		return static_cast<int>(PTR_ERR(relative));
	return open_namespace(relative);
}

bool ns_match(const struct ns_header *ns, u32 dev, u32 ino)
{
	return ns->inode_number == ino && nsfs_mnt->mnt_sb->s_dev == dev;
}
