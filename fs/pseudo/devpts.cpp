// devpts: one instance per mount holding the slave nodes of Unix98
// pseudo-terminals, with its own index space and "ptmx" node.
#include <kavro/cred.h>
#include <kavro/dcache.h>
#include <kavro/devpts_fs.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/fsnotify.h>
#include <kavro/idr.h>
#include <kavro/init.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/parser.h>
#include <kavro/printk.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>

namespace {
constexpr unsigned long DEVPTS_SUPER_MAGIC = 0x1cd1;
constexpr int DEVPTS_DEFAULT_MODE = 0600;
constexpr int DEVPTS_DEFAULT_PTMX_MODE = 0000;
constexpr int NR_UNIX98_PTY_MAX = 1 << 20;
constexpr unsigned int UNIX98_PTY_SLAVE_MAJOR = 136;
constexpr unsigned int PTMX_MINOR = 2;
constexpr unsigned int TTYAUX_MAJOR = 5;

// The system-wide limits (kernel/pty) and the count of indexes in use.
int pty_limit = 4096;
int pty_reserve = 1024;
atomic_t pty_count;
int pty_count_value; // what kernel/pty/nr shows

const int pty_limit_min = 0;
const int pty_limit_max = 0x7fffffff;

struct pts_mount_opts {
	int setuid;
	int setgid;
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	umode_t ptmxmode;
	int reserve;
	int max;
};

enum { Opt_uid, Opt_gid, Opt_mode, Opt_ptmxmode, Opt_newinstance, Opt_max, Opt_err };

const struct match_token tokens[] = {
	{Opt_uid, "uid=%u"},	       {Opt_gid, "gid=%u"}, {Opt_mode, "mode=%o"}, {Opt_ptmxmode, "ptmxmode=%o"},
	{Opt_newinstance, "newinstance"}, {Opt_max, "max=%d"}, {Opt_err, nullptr},
};

} // namespace

struct pts_fs_info {
	struct ida allocated_ptys;
	struct pts_mount_opts mount_opts;
	struct super_block *sb;
	struct dentry *ptmx_dentry;
};

namespace {
struct pts_fs_info *DEVPTS_SB(struct super_block *sb) { return static_cast<struct pts_fs_info *>(sb->s_fs_info); }

constexpr int PARSE_MOUNT = 0;
constexpr int PARSE_REMOUNT = 1;

int parse_mount_options(char *data, int op, struct pts_mount_opts *opts)
{
	opts->setuid = 0;
	opts->setgid = 0;
	opts->uid = GLOBAL_ROOT_UID;
	opts->gid = kgid_t{0};
	opts->mode = DEVPTS_DEFAULT_MODE;
	opts->ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
	opts->max = NR_UNIX98_PTY_MAX;
	// Only the initial mount namespace may use the reserve; there is one
	// namespace so far.
	if (op == PARSE_MOUNT)
		opts->reserve = 1;

	char *p;
	while ((p = strsep(&data, ",")) != nullptr) {
		substring_t args[MAX_OPT_ARGS];
		int option;
		if (!*p)
			continue;
		const int token = match_token(p, tokens, args);
		switch (token) {
		case Opt_uid:
			if (match_int(&args[0], &option) || option < 0)
				return -EINVAL;
			opts->uid = kuid_t{static_cast<u32>(option)};
			opts->setuid = 1;
			break;
		case Opt_gid:
			if (match_int(&args[0], &option) || option < 0)
				return -EINVAL;
			opts->gid = kgid_t{static_cast<u32>(option)};
			opts->setgid = 1;
			break;
		case Opt_mode:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			opts->mode = static_cast<umode_t>(option & S_IALLUGO);
			break;
		case Opt_ptmxmode:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			opts->ptmxmode = static_cast<umode_t>(option & S_IALLUGO);
			break;
		case Opt_newinstance:
			break; // every mount is a new instance
		case Opt_max:
			if (match_int(&args[0], &option) || option < 0 || option > NR_UNIX98_PTY_MAX)
				return -EINVAL;
			opts->max = option;
			break;
		default:
			pr_err("devpts: called with bogus options\n");
			return -EINVAL;
		}
	}
	return 0;
}

int mknod_ptmx(struct super_block *sb)
{
	struct dentry *root = sb->s_root;
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	struct pts_mount_opts *opts = &fsi->mount_opts;
	int rc = 0;

	inode_lock(d_inode(root));
	if (fsi->ptmx_dentry)
		goto out;
	{
		struct dentry *dentry = d_alloc_name(root, "ptmx");
		if (!dentry) {
			pr_err("devpts: Unable to alloc dentry for ptmx node\n");
			rc = -ENOMEM;
			goto out;
		}
		struct inode *inode = new_inode(sb);
		if (!inode) {
			pr_err("devpts: Unable to alloc inode for ptmx node\n");
			dput(dentry);
			rc = -ENOMEM;
			goto out;
		}
		inode->i_ino = 2;
		simple_inode_init_ts(inode);
		const umode_t mode = S_IFCHR | opts->ptmxmode;
		init_special_inode(inode, mode, MKDEV(TTYAUX_MAJOR, PTMX_MINOR));
		inode->i_uid = current_cred()->fsuid;
		inode->i_gid = current_cred()->fsgid;
		d_add(dentry, inode);
		fsi->ptmx_dentry = dentry;
	}
out:
	inode_unlock(d_inode(root));
	return rc;
}

void update_ptmx_mode(struct pts_fs_info *fsi)
{
	if (fsi->ptmx_dentry) {
		struct inode *inode = d_inode(fsi->ptmx_dentry);
		inode->i_mode = S_IFCHR | fsi->mount_opts.ptmxmode;
	}
}

int devpts_show_options(struct seq_file *seq, struct dentry *root)
{
	struct pts_fs_info *fsi = DEVPTS_SB(root->d_sb);
	struct pts_mount_opts *opts = &fsi->mount_opts;
	if (opts->setuid)
		seq_printf(seq, ",uid=%u", opts->uid.val);
	if (opts->setgid)
		seq_printf(seq, ",gid=%u", opts->gid.val);
	seq_printf(seq, ",mode=%03o", opts->mode);
	seq_printf(seq, ",ptmxmode=%03o", opts->ptmxmode);
	if (opts->max < NR_UNIX98_PTY_MAX)
		seq_printf(seq, ",max=%d", opts->max);
	return 0;
}

const struct super_block_operations devpts_sops = {
	.statfs = simple_statfs,
	.show_options = devpts_show_options,
};

// A mount request: the options text, parsed when the super block is made
// or reconfigured.
struct devpts_fs_context {
	char *options;
};

int devpts_fill_super(struct super_block *s, struct fs_context *fc)
{
	auto *ctx = static_cast<struct devpts_fs_context *>(fc->fs_private);
	s->s_iflags &= ~SBIF_NODEV;
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = DEVPTS_SUPER_MAGIC;
	s->s_op = &devpts_sops;
	s->s_time_gran = 1;

	auto *fsi = static_cast<struct pts_fs_info *>(kzalloc(sizeof(struct pts_fs_info), GFP_KERNEL));
	if (!fsi)
		return -ENOMEM;
	ida_init(&fsi->allocated_ptys);
	fsi->sb = s;
	s->s_fs_info = fsi;
	if (parse_mount_options(ctx->options, PARSE_MOUNT, &fsi->mount_opts))
		return -EINVAL;

	struct inode *inode = new_inode(s);
	if (!inode)
		return -ENOMEM;
	inode->i_ino = 1;
	simple_inode_init_ts(inode);
	inode->i_mode = S_IFDIR | 0755;
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	set_nlink(inode, 2);
	s->s_root = d_make_root(inode);
	if (!s->s_root) {
		pr_err("devpts: get root dentry failed\n");
		return -ENOMEM;
	}
	return mknod_ptmx(s) ? -ENOMEM : 0;
}

int devpts_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, devpts_fill_super); }

int devpts_reconfigure(struct fs_context *fc)
{
	auto *ctx = static_cast<struct devpts_fs_context *>(fc->fs_private);
	struct pts_fs_info *fsi = DEVPTS_SB(fc->root->d_sb);
	const int err = parse_mount_options(ctx->options, PARSE_REMOUNT, &fsi->mount_opts);
	// The ptmx mode follows even a failed parse.
	update_ptmx_mode(fsi);
	return err;
}

int devpts_parse_monolithic(struct fs_context *fc, void *data)
{
	auto *ctx = static_cast<struct devpts_fs_context *>(fc->fs_private);
	kfree(ctx->options);
	ctx->options = kstrdup(data ? static_cast<const char *>(data) : "", GFP_KERNEL);
	return ctx->options ? 0 : -ENOMEM;
}

// A parameter given on its own is appended to the options text.
int devpts_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	auto *ctx = static_cast<struct devpts_fs_context *>(fc->fs_private);
	if (!strcmp(param->key, "source"))
		return vfs_parse_fs_param_source(fc, param);
	const size_t old = ctx->options ? strlen(ctx->options) : 0;
	const size_t len = old + 1 + strlen(param->key) + (param->string ? 1 + strlen(param->string) : 0) + 1;
	char *opts = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	if (!opts)
		return -ENOMEM;
	snprintf(opts, len, "%s%s%s%s%s", old ? ctx->options : "", old ? "," : "", param->key,
		 param->string ? "=" : "", param->string ? param->string : "");
	kfree(ctx->options);
	ctx->options = opts;
	return 0;
}

void devpts_free_fc(struct fs_context *fc)
{
	auto *ctx = static_cast<struct devpts_fs_context *>(fc->fs_private);
	if (ctx)
		kfree(ctx->options);
	kfree(ctx);
}

const struct fs_context_operations devpts_context_ops = {
	.free = devpts_free_fc,
	.parse_param = devpts_parse_param,
	.parse_monolithic = devpts_parse_monolithic,
	.get_tree = devpts_get_tree,
	.reconfigure = devpts_reconfigure,
};

int devpts_init_fs_context(struct fs_context *fc)
{
	auto *ctx = static_cast<struct devpts_fs_context *>(kzalloc(sizeof(struct devpts_fs_context), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	ctx->options = kstrdup("", GFP_KERNEL);
	if (!ctx->options) {
		kfree(ctx);
		return -ENOMEM;
	}
	fc->fs_private = ctx;
	fc->ops = &devpts_context_ops;
	return 0;
}

void devpts_kill_sb(struct super_block *sb)
{
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	if (fsi)
		ida_destroy(&fsi->allocated_ptys);
	kfree(fsi);
	kill_litter_super(sb);
}

struct file_system_type devpts_fs_type = {
	.name = "devpts",
	.fs_flags = FSTF_USERNS_MOUNT,
	.init_fs_context = devpts_init_fs_context,
	.kill_sb = devpts_kill_sb,
};

int pty_count_handler(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	pty_count_value = atomic_read(&pty_count);
	return proc_dointvec(ctl, write, buffer, lenp, ppos);
}

const struct ctl_table pty_table[] = {
	{"max", &pty_limit, sizeof(int), 0644, proc_dointvec_minmax, nullptr, const_cast<int *>(&pty_limit_min),
	 const_cast<int *>(&pty_limit_max)},
	{"reserve", &pty_reserve, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
	 const_cast<int *>(&pty_limit_min), const_cast<int *>(&pty_limit_max)},
	{"nr", &pty_count_value, sizeof(int), 0444, pty_count_handler, nullptr, nullptr, nullptr},
};

// The devpts mount that holds path's file, or the one mounted on "pts"
// beside it: its super block with an active reference.
struct super_block *devpts_sb_of(const struct path *filp_path)
{
	struct super_block *sb = filp_path->mnt->mnt_sb;
	if (sb->s_magic == DEVPTS_SUPER_MAGIC) {
		atomic_inc(&sb->s_active);
		return sb;
	}
	struct dentry *parent = dget_parent(filp_path->dentry);
	struct path pts;
	const int err = vfs_path_lookup(parent, filp_path->mnt, "pts", WF_FOLLOW, &pts);
	dput(parent);
	if (err)
		return ERR_PTR<struct super_block>(err);
	sb = pts.mnt->mnt_sb;
	if (sb->s_magic != DEVPTS_SUPER_MAGIC || pts.dentry != sb->s_root) {
		path_put(&pts);
		return ERR_PTR<struct super_block>(-ENODEV);
	}
	atomic_inc(&sb->s_active);
	path_put(&pts);
	return sb;
}

int init_devpts_fs(void)
{
	const int err = register_filesystem(&devpts_fs_type);
	if (!err)
		__register_sysctl_init("kernel/pty", pty_table, "pty_table", ARRAY_SIZE(pty_table));
	return err;
}
fs_initcall(init_devpts_fs);
} // namespace

struct pts_fs_info *devpts_acquire(struct file *filp)
{
	struct super_block *sb = devpts_sb_of(&filp->f_path);
	if (IS_ERR(sb))
		return ERR_PTR<struct pts_fs_info>(PTR_ERR(sb));
	return DEVPTS_SB(sb);
}

void devpts_release(struct pts_fs_info *fsi) { deactivate_super(fsi->sb); }

int devpts_new_index(struct pts_fs_info *fsi)
{
	const int limit = pty_limit - (fsi->mount_opts.reserve ? 0 : pty_reserve);
	if (atomic_inc_return(&pty_count) >= limit) {
		atomic_dec(&pty_count);
		return -ENOSPC;
	}
	const int index = fsi->mount_opts.max
				  ? ida_alloc_max(&fsi->allocated_ptys, static_cast<unsigned int>(fsi->mount_opts.max - 1),
						  GFP_KERNEL)
				  : -ENOSPC;
	if (index < 0) {
		atomic_dec(&pty_count);
		return index;
	}
	return index;
}

void devpts_kill_index(struct pts_fs_info *fsi, int idx)
{
	ida_free(&fsi->allocated_ptys, static_cast<unsigned int>(idx));
	atomic_dec(&pty_count);
}

struct dentry *devpts_pty_new(struct pts_fs_info *fsi, int index, void *priv)
{
	struct super_block *sb = fsi->sb;
	struct dentry *root = sb->s_root;
	struct pts_mount_opts *opts = &fsi->mount_opts;

	struct inode *inode = new_inode(sb);
	if (!inode)
		return ERR_PTR<struct dentry>(-ENOMEM);
	inode->i_ino = static_cast<unsigned long>(index) + 3;
	inode->i_uid = opts->setuid ? opts->uid : current_cred()->fsuid;
	inode->i_gid = opts->setgid ? opts->gid : current_cred()->fsgid;
	simple_inode_init_ts(inode);
	init_special_inode(inode, S_IFCHR | opts->mode, MKDEV(UNIX98_PTY_SLAVE_MAJOR, static_cast<unsigned int>(index)));

	char s[12];
	snprintf(s, sizeof(s), "%d", index);
	struct dentry *dentry = d_alloc_name(root, s);
	if (dentry) {
		dentry->d_fsdata = priv;
		d_add(dentry, inode);
		fsnotify_create(d_inode(root), dentry);
	} else {
		iput(inode);
		dentry = ERR_PTR<struct dentry>(-ENOMEM);
	}
	return dentry;
}

void *devpts_get_priv(struct dentry *dentry)
{
	if (dentry->d_sb->s_magic != DEVPTS_SUPER_MAGIC)
		return nullptr;
	return dentry->d_fsdata;
}

void devpts_pty_kill(struct dentry *dentry)
{
	WARN_ON_ONCE(dentry->d_sb->s_magic != DEVPTS_SUPER_MAGIC);
	dentry->d_fsdata = nullptr;
	drop_nlink(dentry->d_inode);
	d_drop(dentry);
	fsnotify_delete(d_inode(dentry->d_parent), dentry->d_inode, dentry);
	dput(dentry); // the reference taken at creation
}
