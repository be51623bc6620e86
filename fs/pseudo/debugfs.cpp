// debugfs: directories and files that kernel components make for
// debugging, in a file system pinned internally while entries exist. File
// operations pass through proxies that count active users, so removal can
// wait for calls into a component that is going away.
#include <kavro/completion.h>
#include <kavro/cred.h>
#include <kavro/dcache.h>
#include <kavro/debugfs.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/fsnotify.h>
#include <kavro/init.h>
#include <kavro/kobject.h>
#include <kavro/kstrtox.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/printk.h>
#include <kavro/read_write.h>
#include <kavro/refcount.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/sysfs.h>

namespace {
constexpr unsigned long DEBUGFS_MAGIC = 0x64626720;
constexpr umode_t DEBUGFS_DEFAULT_MODE = 0700;

// What the "debugfs" boot parameter allows: creating entries (and
// mounting), and registering the file system at all.
constexpr unsigned int DEBUGFS_ALLOW_API = 0x1;
constexpr unsigned int DEBUGFS_ALLOW_MOUNT = 0x2;
unsigned int debugfs_allow = DEBUGFS_ALLOW_API | DEBUGFS_ALLOW_MOUNT;
bool debugfs_registered;

struct vfsmount *debugfs_mount;
int debugfs_mount_count;

// The mark of a real operations pointer not yet replaced by a file record.
constexpr unsigned long DEBUGFS_FSDATA_IS_REAL_FOPS_BIT = 1;

} // namespace

// A regular file's record, made on first protected use.
struct debugfs_fsdata {
	const struct file_operations *real_fops;
	refcount_t active_users;
	struct completion active_users_drained;
	struct mutex cancellations_mtx;
	struct list_head cancellations;
};

namespace {
constexpr unsigned int OPT_UID = 0x1, OPT_GID = 0x2, OPT_MODE = 0x4, OPT_SOURCE = 0x8;

struct debugfs_fs_info {
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	unsigned int opts;
};

int debugfs_setup_early(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "on"))
		debugfs_allow = DEBUGFS_ALLOW_API | DEBUGFS_ALLOW_MOUNT;
	else if (!strcmp(str, "no-mount"))
		debugfs_allow = DEBUGFS_ALLOW_API;
	else if (!strcmp(str, "off"))
		debugfs_allow = 0;
	return 0;
}
early_param("debugfs", debugfs_setup_early);

void debugfs_apply_options(struct super_block *sb, struct debugfs_fs_info *fsi, unsigned int mask)
{
	struct inode *inode = d_inode(sb->s_root);
	if (mask & OPT_MODE)
		inode->i_mode = static_cast<umode_t>((inode->i_mode & ~S_IALLUGO) | fsi->mode);
	if (mask & OPT_UID)
		inode->i_uid = fsi->uid;
	if (mask & OPT_GID)
		inode->i_gid = fsi->gid;
}

int debugfs_show_options(struct seq_file *m, struct dentry *root)
{
	struct debugfs_fs_info *fsi = static_cast<struct debugfs_fs_info *>(root->d_sb->s_fs_info);
	if (fsi->uid.val)
		seq_printf(m, ",uid=%u", fsi->uid.val);
	if (fsi->gid.val)
		seq_printf(m, ",gid=%u", fsi->gid.val);
	if (fsi->mode != DEBUGFS_DEFAULT_MODE)
		seq_printf(m, ",mode=%o", fsi->mode);
	return 0;
}

// A link's target text goes with its inode.
void debugfs_evict_inode(struct inode *inode)
{
	clear_inode(inode);
	if (S_ISLNK(inode->i_mode))
		kfree(inode->i_link);
}

const struct super_block_operations debugfs_super_operations = {
	.evict_inode = debugfs_evict_inode,
	.statfs = simple_statfs,
	.show_options = debugfs_show_options,
};

void debugfs_release_dentry(struct dentry *dentry)
{
	const unsigned long fsd = reinterpret_cast<unsigned long>(dentry->d_fsdata);
	if (!fsd || (fsd & DEBUGFS_FSDATA_IS_REAL_FOPS_BIT))
		return;
	auto *record = reinterpret_cast<struct debugfs_fsdata *>(fsd);
	WARN_ON_ONCE(!list_empty(&record->cancellations));
	kfree(record);
}

const struct dentry_operations debugfs_dops = {
	.d_delete = always_delete_dentry,
	.d_release = debugfs_release_dentry,
};

int debugfs_fill_super(struct super_block *sb, struct fs_context *fc)
{
	struct debugfs_fs_info *fsi = static_cast<struct debugfs_fs_info *>(sb->s_fs_info);
	static const struct simple_file_entry no_files[] = {{""}};
	const int err = simple_fill_super(sb, DEBUGFS_MAGIC, no_files);
	if (err)
		return err;
	sb->s_op = &debugfs_super_operations;
	sb->s_d_op = &debugfs_dops;
	debugfs_apply_options(sb, fsi, OPT_UID | OPT_GID | OPT_MODE);
	return 0;
}

int debugfs_reconfigure(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;
	struct debugfs_fs_info *sb_opts = static_cast<struct debugfs_fs_info *>(sb->s_fs_info);
	struct debugfs_fs_info *new_opts = static_cast<struct debugfs_fs_info *>(fc->s_fs_info);
	if (!new_opts)
		return 0;
	const unsigned int mask = new_opts->opts;
	*sb_opts = *new_opts;
	debugfs_apply_options(sb, sb_opts, mask);
	return 0;
}

int debugfs_get_tree(struct fs_context *fc)
{
	if (!(debugfs_allow & DEBUGFS_ALLOW_API))
		return -EPERM;
	const int err = get_tree_single(fc, debugfs_fill_super);
	if (err)
		return err;
	return debugfs_reconfigure(fc);
}

int debugfs_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct debugfs_fs_info *opts = static_cast<struct debugfs_fs_info *>(fc->s_fs_info);
	unsigned int value;
	if (!strcmp(param->key, "source")) {
		if (opts->opts & OPT_SOURCE) {
			pr_err("Multiple sources specified\n");
			return -EINVAL;
		}
		opts->opts |= OPT_SOURCE;
		return vfs_parse_fs_param_source(fc, param);
	}
	if (!strcmp(param->key, "uid") || !strcmp(param->key, "gid") || !strcmp(param->key, "mode")) {
		const bool mode = param->key[0] == 'm';
		if (!param->string || kstrtouint(param->string, mode ? 8 : 10, &value))
			return -EINVAL;
		if (mode) {
			opts->mode = static_cast<umode_t>(value & S_IALLUGO);
			opts->opts |= OPT_MODE;
		} else if (param->key[0] == 'u') {
			opts->uid = kuid_t{value};
			opts->opts |= OPT_UID;
		} else {
			opts->gid = kgid_t{value};
			opts->opts |= OPT_GID;
		}
	}
	// Anything else is accepted silently.
	return 0;
}

void debugfs_free_fc(struct fs_context *fc) { kfree(fc->s_fs_info); }

const struct fs_context_operations debugfs_context_ops = {
	.free = debugfs_free_fc,
	.parse_param = debugfs_parse_param,
	.parse_monolithic = generic_parse_monolithic,
	.get_tree = debugfs_get_tree,
	.reconfigure = debugfs_reconfigure,
};

int debugfs_init_fs_context(struct fs_context *fc)
{
	auto *fsi = static_cast<struct debugfs_fs_info *>(kzalloc(sizeof(struct debugfs_fs_info), GFP_KERNEL));
	if (!fsi)
		return -ENOMEM;
	fsi->mode = DEBUGFS_DEFAULT_MODE;
	fc->s_fs_info = fsi;
	fc->ops = &debugfs_context_ops;
	return 0;
}

struct file_system_type debug_fs_type = {
	.name = "debugfs",
	.init_fs_context = debugfs_init_fs_context,
	.kill_sb = kill_litter_super,
};

// Active users of a file's component operations.
const struct file_operations *real_fops_of(struct dentry *dentry)
{
	const unsigned long fsd = reinterpret_cast<unsigned long>(dentry->d_fsdata);
	if (fsd & DEBUGFS_FSDATA_IS_REAL_FOPS_BIT)
		return reinterpret_cast<const struct file_operations *>(fsd & ~DEBUGFS_FSDATA_IS_REAL_FOPS_BIT);
	return reinterpret_cast<struct debugfs_fsdata *>(fsd)->real_fops;
}
} // namespace

int debugfs_file_get(struct dentry *dentry)
{
	if (WARN_ON(!d_is_reg(dentry)))
		return -EINVAL;
	unsigned long d_fsd = reinterpret_cast<unsigned long>(READ_ONCE(dentry->d_fsdata));
	struct debugfs_fsdata *fsd;
	if (d_fsd & DEBUGFS_FSDATA_IS_REAL_FOPS_BIT) {
		fsd = static_cast<struct debugfs_fsdata *>(kmalloc(sizeof(*fsd), GFP_KERNEL));
		if (!fsd)
			return -ENOMEM;
		fsd->real_fops = reinterpret_cast<const struct file_operations *>(d_fsd & ~DEBUGFS_FSDATA_IS_REAL_FOPS_BIT);
		refcount_set(&fsd->active_users, 1);
		init_completion(&fsd->active_users_drained);
		INIT_LIST_HEAD(&fsd->cancellations);
		mutex_init(&fsd->cancellations_mtx);
		void *expected = reinterpret_cast<void *>(d_fsd);
		if (!__atomic_compare_exchange_n(&dentry->d_fsdata, &expected, static_cast<void *>(fsd), false,
						 __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
			kfree(fsd);
			fsd = static_cast<struct debugfs_fsdata *>(READ_ONCE(dentry->d_fsdata));
		}
	} else {
		fsd = reinterpret_cast<struct debugfs_fsdata *>(d_fsd);
	}
	// A file being removed takes no new users.
	if (d_unlinked(dentry))
		return -EIO;
	if (!refcount_inc_not_zero(&fsd->active_users))
		return -EIO;
	return 0;
}

void debugfs_file_put(struct dentry *dentry)
{
	struct debugfs_fsdata *fsd = static_cast<struct debugfs_fsdata *>(READ_ONCE(dentry->d_fsdata));
	if (refcount_dec_and_test(&fsd->active_users))
		complete(&fsd->active_users_drained);
}

const struct file_operations *debugfs_real_fops(const struct file *filp)
{
	struct dentry *dentry = filp->f_path.dentry;
	const unsigned long fsd = reinterpret_cast<unsigned long>(dentry->d_fsdata);
	if (fsd & DEBUGFS_FSDATA_IS_REAL_FOPS_BIT) {
		WARN_ON(1); // no debugfs_file_get came first
		return nullptr;
	}
	return reinterpret_cast<struct debugfs_fsdata *>(fsd)->real_fops;
}

namespace {
// The proxies: each call into the component is a counted use.
template <typename R, typename Call> R proxied(struct file *filp, R gone, Call call)
{
	struct dentry *dentry = filp->f_path.dentry;
	const int r = debugfs_file_get(dentry);
	if (unlikely(r))
		return gone == R{} ? static_cast<R>(r) : gone;
	const R ret = call(debugfs_real_fops(filp));
	debugfs_file_put(dentry);
	return ret;
}

s64 full_proxy_llseek(struct file *filp, s64 offset, int whence)
{
	return proxied<s64>(filp, 0, [&](const struct file_operations *real) { return real->llseek(filp, offset, whence); });
}
ssize_t full_proxy_read(struct file *filp, char __user *buf, size_t size, s64 *ppos)
{
	return proxied<ssize_t>(filp, 0, [&](const struct file_operations *real) { return real->read(filp, buf, size, ppos); });
}
ssize_t full_proxy_write(struct file *filp, const char __user *buf, size_t size, s64 *ppos)
{
	return proxied<ssize_t>(filp, 0, [&](const struct file_operations *real) { return real->write(filp, buf, size, ppos); });
}
ssize_t full_proxy_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	return proxied<ssize_t>(iocb->ki_filp, 0, [&](const struct file_operations *real) { return real->read_iter(iocb, to); });
}
unsigned int full_proxy_poll(struct file *filp, struct poll_table_struct *wait)
{
	// A file being removed has hung up.
	return proxied<unsigned int>(filp, 0x10, [&](const struct file_operations *real) { return real->poll(filp, wait); });
}
long full_proxy_unlocked_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	return proxied<long>(filp, 0, [&](const struct file_operations *real) { return real->unlocked_ioctl(filp, cmd, arg); });
}

int full_proxy_release(struct inode *inode, struct file *filp)
{
	const struct file_operations *real_fops = real_fops_of(filp->f_path.dentry);
	const struct file_operations *proxy_fops = filp->f_op;
	int r = 0;
	// The release runs unprotected: the file may already be gone.
	if (real_fops->release)
		r = real_fops->release(inode, filp);
	filp->f_op = inode->i_fop;
	kfree(proxy_fops);
	return r;
}

int full_proxy_open(struct inode *inode, struct file *filp)
{
	struct dentry *dentry = filp->f_path.dentry;
	int r = debugfs_file_get(dentry);
	if (r)
		return r == -EIO ? -ENOENT : r;
	const struct file_operations *real_fops = debugfs_real_fops(filp);
	auto *proxy_fops = static_cast<struct file_operations *>(kzalloc(sizeof(struct file_operations), GFP_KERNEL));
	if (!proxy_fops) {
		r = -ENOMEM;
		goto out;
	}
	proxy_fops->release = full_proxy_release;
	if (real_fops->llseek)
		proxy_fops->llseek = full_proxy_llseek;
	if (real_fops->read)
		proxy_fops->read = full_proxy_read;
	if (real_fops->read_iter)
		proxy_fops->read_iter = full_proxy_read_iter;
	if (real_fops->write)
		proxy_fops->write = full_proxy_write;
	if (real_fops->poll)
		proxy_fops->poll = full_proxy_poll;
	if (real_fops->unlocked_ioctl)
		proxy_fops->unlocked_ioctl = full_proxy_unlocked_ioctl;
	filp->f_op = proxy_fops;
	if (real_fops->open) {
		r = real_fops->open(inode, filp);
		if (r) {
			filp->f_op = inode->i_fop;
			kfree(proxy_fops);
		} else if (filp->f_op != proxy_fops) {
			WARN(1, "debugfs file owner replaced proxy fops: %pd", dentry);
			kfree(proxy_fops);
		}
	}
out:
	debugfs_file_put(dentry);
	return r;
}

const struct file_operations debugfs_full_proxy_file_operations = {.open = full_proxy_open};

int open_proxy_open(struct inode *inode, struct file *filp)
{
	struct dentry *dentry = filp->f_path.dentry;
	int r = debugfs_file_get(dentry);
	if (r)
		return r == -EIO ? -ENOENT : r;
	const struct file_operations *real_fops = debugfs_real_fops(filp);
	filp->f_op = real_fops;
	if (real_fops->open)
		r = real_fops->open(inode, filp);
	debugfs_file_put(dentry);
	return r;
}

const struct file_operations debugfs_open_proxy_file_operations = {.open = open_proxy_open};

ssize_t default_read_file(struct file *, char __user *, size_t, s64 *) { return 0; }
ssize_t default_write_file(struct file *, const char __user *, size_t count, s64 *)
{
	return static_cast<ssize_t>(count);
}
const struct file_operations debugfs_noop_file_operations = {
	.llseek = noop_llseek,
	.read = default_read_file,
	.write = default_write_file,
};

struct inode *debugfs_get_inode(struct super_block *sb)
{
	struct inode *inode = new_inode(sb);
	if (inode) {
		inode->i_ino = get_next_ino();
		simple_inode_init_ts(inode);
	}
	return inode;
}

// The negative dentry name under parent, with the parent locked and the
// mount pinned; or an error with neither.
struct dentry *start_creating(const char *name, struct dentry *parent)
{
	if (!(debugfs_allow & DEBUGFS_ALLOW_API))
		return ERR_PTR<struct dentry>(-EPERM);
	if (!debugfs_registered)
		return ERR_PTR<struct dentry>(-ENOENT);
	if (IS_ERR(parent))
		return parent;
	const int error = simple_pin_fs(&debug_fs_type, &debugfs_mount, &debugfs_mount_count);
	if (error) {
		pr_err("debugfs: Unable to pin filesystem for file '%s'\n", name);
		return ERR_PTR<struct dentry>(error);
	}
	if (!parent)
		parent = debugfs_mount->mnt_root;
	inode_lock(d_inode(parent));
	struct dentry *dentry;
	if (unlikely(IS_DEADDIR(d_inode(parent))))
		dentry = ERR_PTR<struct dentry>(-ENOENT);
	else
		dentry = lookup_one_len(name, parent, static_cast<int>(strlen(name)));
	if (!IS_ERR(dentry) && d_really_is_positive(dentry)) {
		if (d_is_dir(dentry))
			pr_err("debugfs: Directory '%s' with parent '%s' already present!\n", name,
			       reinterpret_cast<const char *>(parent->d_name.name));
		else
			pr_err("debugfs: File '%s' in directory '%s' already present!\n", name,
			       reinterpret_cast<const char *>(parent->d_name.name));
		dput(dentry);
		dentry = ERR_PTR<struct dentry>(-EEXIST);
	}
	if (IS_ERR(dentry)) {
		inode_unlock(d_inode(parent));
		simple_release_fs(&debugfs_mount, &debugfs_mount_count);
	}
	return dentry;
}

struct dentry *failed_creating(struct dentry *dentry)
{
	inode_unlock(d_inode(dentry->d_parent));
	dput(dentry);
	simple_release_fs(&debugfs_mount, &debugfs_mount_count);
	return ERR_PTR<struct dentry>(-ENOMEM);
}

struct dentry *end_creating(struct dentry *dentry)
{
	inode_unlock(d_inode(dentry->d_parent));
	return dentry;
}

struct dentry *__debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				     const struct file_operations *proxy_fops,
				     const struct file_operations *real_fops)
{
	if (!(mode & S_IFMT))
		mode |= S_IFREG;
	BUG_ON(!S_ISREG(mode));
	struct dentry *dentry = start_creating(name, parent);
	if (IS_ERR(dentry))
		return dentry;
	if (!(debugfs_allow & DEBUGFS_ALLOW_API)) {
		failed_creating(dentry);
		return ERR_PTR<struct dentry>(-EPERM);
	}
	struct inode *inode = debugfs_get_inode(dentry->d_sb);
	if (unlikely(!inode)) {
		pr_err("debugfs: out of free dentries, can not create file '%s'\n", name);
		return failed_creating(dentry);
	}
	inode->i_mode = mode;
	inode->i_private = data;
	inode->i_fop = proxy_fops;
	dentry->d_fsdata = reinterpret_cast<void *>(reinterpret_cast<unsigned long>(real_fops ? real_fops : &debugfs_noop_file_operations) |
						    DEBUGFS_FSDATA_IS_REAL_FOPS_BIT);
	d_instantiate(dentry, inode);
	fsnotify_create(d_inode(dentry->d_parent), dentry);
	return end_creating(dentry);
}

void remove_one(struct dentry *victim)
{
	if (d_is_reg(victim)) {
		// Wait for the running users of the component's operations.
		const unsigned long fsd = reinterpret_cast<unsigned long>(READ_ONCE(victim->d_fsdata));
		smp_mb();
		if (!(fsd & DEBUGFS_FSDATA_IS_REAL_FOPS_BIT)) {
			auto *record = reinterpret_cast<struct debugfs_fsdata *>(fsd);
			if (!refcount_dec_and_test(&record->active_users))
				wait_for_completion(&record->active_users_drained);
		}
	}
	simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}
} // namespace

struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				   const struct file_operations *fops)
{
	return __debugfs_create_file(name, mode, parent, data,
				     fops ? &debugfs_full_proxy_file_operations : &debugfs_noop_file_operations, fops);
}

struct dentry *debugfs_create_file_unsafe(const char *name, umode_t mode, struct dentry *parent, void *data,
					  const struct file_operations *fops)
{
	return __debugfs_create_file(name, mode, parent, data,
				     fops ? &debugfs_open_proxy_file_operations : &debugfs_noop_file_operations, fops);
}

struct dentry *debugfs_create_dir(const char *name, struct dentry *parent)
{
	struct dentry *dentry = start_creating(name, parent);
	if (IS_ERR(dentry))
		return dentry;
	struct inode *inode = debugfs_get_inode(dentry->d_sb);
	if (unlikely(!inode)) {
		pr_err("debugfs: out of free dentries, can not create directory '%s'\n", name);
		return failed_creating(dentry);
	}
	inode->i_mode = S_IFDIR | 0755;
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	// Directory inodes start with a link count of 2.
	inc_nlink(inode);
	d_instantiate(dentry, inode);
	inc_nlink(d_inode(dentry->d_parent));
	fsnotify_mkdir(d_inode(dentry->d_parent), dentry);
	return end_creating(dentry);
}

struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent, const char *target)
{
	char *link = kstrdup(target, GFP_KERNEL);
	if (!link)
		return ERR_PTR<struct dentry>(-ENOMEM);
	struct dentry *dentry = start_creating(name, parent);
	if (IS_ERR(dentry)) {
		kfree(link);
		return dentry;
	}
	struct inode *inode = debugfs_get_inode(dentry->d_sb);
	if (unlikely(!inode)) {
		pr_err("debugfs: out of free dentries, can not create symlink '%s'\n", name);
		kfree(link);
		return failed_creating(dentry);
	}
	inode->i_mode = S_IFLNK | 0777;
	inode->i_op = &simple_symlink_inode_operations;
	inode->i_link = link;
	d_instantiate(dentry, inode);
	return end_creating(dentry);
}

struct dentry *debugfs_lookup(const char *name, struct dentry *parent)
{
	if (IS_ERR_OR_NULL(name) || IS_ERR(parent) || !debugfs_registered)
		return nullptr;
	if (!parent)
		parent = debugfs_mount ? debugfs_mount->mnt_root : nullptr;
	if (!parent)
		return nullptr;
	struct dentry *dentry = lookup_positive_unlocked(name, parent, static_cast<int>(strlen(name)));
	return IS_ERR(dentry) ? nullptr : dentry;
}

void debugfs_remove(struct dentry *dentry)
{
	if (IS_ERR_OR_NULL(dentry))
		return;
	simple_pin_fs(&debug_fs_type, &debugfs_mount, &debugfs_mount_count);
	simple_recursive_removal(dentry, remove_one);
	simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}

void debugfs_lookup_and_remove(const char *name, struct dentry *parent)
{
	struct dentry *dentry = debugfs_lookup(name, parent);
	if (!dentry)
		return;
	debugfs_remove(dentry);
	dput(dentry);
}

bool debugfs_initialized(void) { return debugfs_registered; }

namespace {
int debugfs_init(void)
{
	if (!(debugfs_allow & DEBUGFS_ALLOW_MOUNT))
		return -EPERM;
	// Where user space mounts it: /sys/kernel/debug.
	int retval = sysfs_create_mount_point(kernel_kobj, "debug");
	if (retval)
		return retval;
	retval = register_filesystem(&debug_fs_type);
	if (retval)
		sysfs_remove_mount_point(kernel_kobj, "debug");
	else
		debugfs_registered = true;
	return retval;
}
core_initcall(debugfs_init);
} // namespace
