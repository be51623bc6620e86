// The "proc" file-system type: mount options, the super block and the root
// directory, which shows registered entries and then one directory per
// process.
#include <kavro/errno.h>
#include <kavro/fs_context.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/pid_namespace.h>
#include <kavro/printk.h>
#include <kavro/read_write.h>
#include <kavro/readdir.h>
#include <kavro/rcupdate.h>
#include <kavro/sched_signal.h>
#include <kavro/slab.h>
#include <kavro/stat.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>

#include "../../kernel/init/init_steps.h"
#include "proc_internal.h"

namespace {
// Options given to one mount request.
constexpr unsigned int PROC_OPT_GID = 1 << 0;
constexpr unsigned int PROC_OPT_HIDEPID = 1 << 1;
constexpr unsigned int PROC_OPT_SUBSET = 1 << 2;

struct proc_fs_context {
	struct pid_namespace *pid_ns;
	unsigned int mask;
	int hidepid;
	u32 gid;
	bool subset_pid;
};

// What a procfs super block never allows: set-id programs, programs at
// all, device nodes, directory access times; and its own flags.
constexpr unsigned long PROC_SB_FLAGS = 0x80a;
constexpr unsigned long PROC_SB_IFLAGS = 0x16;
constexpr unsigned long PROC_SUPER_MAGIC = 0x9fa0;
constexpr int FILESYSTEM_MAX_STACK_DEPTH = 2;

int valid_hidepid(unsigned int value)
{
	return value == HIDEPID_OFF || value == HIDEPID_NO_ACCESS || value == HIDEPID_INVISIBLE ||
	       value == HIDEPID_NOT_PTRACEABLE;
}

int proc_parse_hidepid_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct proc_fs_context *ctx = static_cast<struct proc_fs_context *>(fc->fs_private);
	if (!param->string) {
		pr_err("proc: unexpected type of hidepid value\n");
		return -EINVAL;
	}
	unsigned int base;
	if (!kstrtouint(param->string, 0, &base)) {
		if (!valid_hidepid(base)) {
			pr_err("proc: unknown value of hidepid - %s\n", param->string);
			return -EINVAL;
		}
		ctx->hidepid = static_cast<int>(base);
		return 0;
	}
	static const struct {
		const char *name;
		int value;
	} words[] = {{"off", HIDEPID_OFF},
		     {"noaccess", HIDEPID_NO_ACCESS},
		     {"invisible", HIDEPID_INVISIBLE},
		     {"ptraceable", HIDEPID_NOT_PTRACEABLE}};
	for (const auto &w : words) {
		if (!strcmp(param->string, w.name)) {
			ctx->hidepid = w.value;
			return 0;
		}
	}
	pr_err("proc: unknown value of hidepid - %s\n", param->string);
	return -EINVAL;
}

int proc_parse_subset_param(struct fs_context *fc, const char *value)
{
	struct proc_fs_context *ctx = static_cast<struct proc_fs_context *>(fc->fs_private);
	while (value && *value) {
		const char *comma = strchr(value, ',');
		const size_t len = comma ? static_cast<size_t>(comma - value) : strlen(value);
		if (len) {
			if (len == 3 && !strncmp(value, "pid", 3)) {
				ctx->subset_pid = true;
			} else {
				pr_err("proc: unsupported subset option - %.*s\n", static_cast<int>(len), value);
				return -EINVAL;
			}
		}
		value = comma ? comma + 1 : nullptr;
	}
	return 0;
}

int proc_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct proc_fs_context *ctx = static_cast<struct proc_fs_context *>(fc->fs_private);
	int err;
	unsigned int opt;
	if (!strcmp(param->key, "gid")) {
		if (!param->string || kstrtouint(param->string, 10, &ctx->gid))
			return -EINVAL;
		opt = PROC_OPT_GID;
	} else if (!strcmp(param->key, "hidepid")) {
		err = proc_parse_hidepid_param(fc, param);
		if (err)
			return err;
		opt = PROC_OPT_HIDEPID;
	} else if (!strcmp(param->key, "subset")) {
		err = proc_parse_subset_param(fc, param->string);
		if (err)
			return err;
		opt = PROC_OPT_SUBSET;
	} else {
		return vfs_parse_fs_param_source(fc, param) == -ENOPARAM ? -EINVAL : 0;
	}
	ctx->mask |= opt;
	return 0;
}

void proc_apply_options(struct proc_fs_info *fs_info, struct proc_fs_context *ctx)
{
	if (ctx->mask & PROC_OPT_GID)
		fs_info->pid_gid = kgid_t{ctx->gid};
	if (ctx->mask & PROC_OPT_HIDEPID)
		fs_info->hide_pid = ctx->hidepid;
	if (ctx->mask & PROC_OPT_SUBSET)
		fs_info->subset_pid = ctx->subset_pid;
}

int proc_fill_super(struct super_block *s, struct fs_context *fc)
{
	struct proc_fs_context *ctx = static_cast<struct proc_fs_context *>(fc->fs_private);
	auto *fs_info = static_cast<struct proc_fs_info *>(kzalloc(sizeof(struct proc_fs_info), GFP_KERNEL));
	if (!fs_info)
		return -ENOMEM;
	fs_info->pid_ns = ctx->pid_ns;
	proc_apply_options(fs_info, ctx);

	s->s_fs_info = fs_info;
	s->s_iflags |= PROC_SB_IFLAGS;
	s->s_flags |= PROC_SB_FLAGS;
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = PROC_SUPER_MAGIC;
	s->s_op = &proc_sops;
	s->s_time_gran = 1;
	(void)FILESYSTEM_MAX_STACK_DEPTH; // nothing may be stacked on procfs

	pde_get(&proc_root);
	struct inode *root_inode = proc_get_inode(s, &proc_root);
	if (!root_inode) {
		pr_err("proc_fill_super: get root inode failed\n");
		return -ENOMEM;
	}
	s->s_root = d_make_root(root_inode);
	if (!s->s_root) {
		pr_err("proc_fill_super: allocate dentry failed\n");
		return -ENOMEM;
	}
	const int ret = proc_setup_self(s);
	if (ret)
		return ret;
	return proc_setup_thread_self(s);
}

int proc_reconfigure(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;
	proc_apply_options(proc_sb_info(sb), static_cast<struct proc_fs_context *>(fc->fs_private));
	return 0;
}

int proc_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, proc_fill_super); }

void proc_fs_context_free(struct fs_context *fc) { kfree(fc->fs_private); }

const struct fs_context_operations proc_fs_context_ops = {
	.free = proc_fs_context_free,
	.parse_param = proc_parse_param,
	.parse_monolithic = generic_parse_monolithic,
	.get_tree = proc_get_tree,
	.reconfigure = proc_reconfigure,
};

int proc_init_fs_context(struct fs_context *fc)
{
	auto *ctx = static_cast<struct proc_fs_context *>(kzalloc(sizeof(struct proc_fs_context), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	ctx->pid_ns = task_active_pid_ns(current);
	fc->fs_private = ctx;
	fc->ops = &proc_fs_context_ops;
	return 0;
}

void proc_fs_info_free(struct rcu_callback *head)
{
	kfree(container_of(head, struct proc_fs_info, rcu));
}

void proc_kill_sb(struct super_block *sb)
{
	struct proc_fs_info *fs_info = proc_sb_info(sb);
	if (fs_info) {
		dput(fs_info->proc_self);
		dput(fs_info->proc_thread_self);
	}
	kill_anon_super(sb);
	if (fs_info)
		call_rcu(&fs_info->rcu, proc_fs_info_free);
}

struct file_system_type proc_fs_type = {
	.name = "proc",
	.fs_flags = FSTF_USERNS_MOUNT | 0x10,
	.init_fs_context = proc_init_fs_context,
	.kill_sb = proc_kill_sb,
};

int proc_root_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		      unsigned int query_flags)
{
	generic_fillattr(idmap, request_mask, d_inode(path->dentry), stat);
	stat->nlink = proc_root.nlink + static_cast<unsigned int>(nr_processes());
	return 0;
}

struct dentry *proc_root_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct dentry *ret = proc_pid_lookup(dentry, flags);
	if (ret != ERR_PTR<struct dentry>(-ENOENT))
		return ret;
	return proc_lookup(dir, dentry, flags);
}

constexpr s64 FIRST_PROCESS_ENTRY = 256;

int proc_root_readdir(struct file *file, struct dir_context *ctx)
{
	if (ctx->pos < FIRST_PROCESS_ENTRY) {
		const int error = proc_readdir(file, ctx);
		if (unlikely(error <= 0))
			return error;
		ctx->pos = FIRST_PROCESS_ENTRY;
	}
	return proc_pid_readdir(file, ctx);
}

const struct file_operations proc_root_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_root_readdir,
};

const struct inode_operations proc_root_inode_operations = {
	.lookup = proc_root_lookup,
	.getattr = proc_root_getattr,
};
} // namespace

int proc_show_options(struct seq_file *seq, struct dentry *root)
{
	struct proc_fs_info *fs_info = proc_sb_info(root->d_sb);
	if (fs_info->pid_gid.val != 0)
		seq_printf(seq, ",gid=%u", fs_info->pid_gid.val);
	if (fs_info->hide_pid != HIDEPID_OFF) {
		const char *name = "unknown";
		switch (fs_info->hide_pid) {
		case HIDEPID_NO_ACCESS:
			name = "noaccess";
			break;
		case HIDEPID_INVISIBLE:
			name = "invisible";
			break;
		case HIDEPID_NOT_PTRACEABLE:
			name = "ptraceable";
			break;
		default:
			WARN_ONCE(1, "bad hide_pid value: %d\n", fs_info->hide_pid);
			break;
		}
		seq_printf(seq, ",hidepid=%s", name);
	}
	if (fs_info->subset_pid)
		seq_puts(seq, ",subset=pid");
	return 0;
}

void proc_root_init(void)
{
	proc_init_kmemcache();
	proc_root.low_ino = 1;
	proc_root.namelen = 5;
	proc_root.mode = S_IFDIR | 0555;
	proc_root.nlink = 2;
	refcount_set(&proc_root.refcnt, 1);
	proc_root.proc_iops = &proc_root_inode_operations;
	proc_root.proc_dir_ops = &proc_root_operations;
	proc_root.parent = &proc_root;
	proc_root.subdir = RB_ROOT;
	proc_root.name = proc_root.inline_name;
	memcpy(proc_root.inline_name, "/proc", 6);
	spin_lock_init(&proc_root.pde_unload_lock);
	INIT_LIST_HEAD(&proc_root.pde_openers);

	set_proc_pid_nlink();
	proc_self_init();
	proc_thread_self_init();
	proc_symlink("mounts", nullptr, "self/mounts");
	proc_net_init();
	proc_mkdir("fs", nullptr);
	proc_mkdir("driver", nullptr);
	proc_create_mount_point("fs/nfsd");
	proc_mkdir("bus", nullptr);
	proc_sys_init();
	register_filesystem(&proc_fs_type);
}
