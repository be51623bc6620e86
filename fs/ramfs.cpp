// ramfs: files, directories and links kept only in the inode and dentry
// caches and the page cache; every name a pinned dentry.
#include <kavro/splice.h>
#include <kavro/dcache.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/pagemap.h>
#include <kavro/namei.h>
#include <kavro/slab.h>
#include <kavro/read_write.h>
#include <kavro/string.h>
#include <kavro/uio.h>

namespace {

constexpr unsigned long RAMFS_MAGIC = 0x858458F6;
constexpr umode_t RAMFS_DEFAULT_MODE = 0755;

struct ramfs_mount_options {
	umode_t mode;
};

// File data lives in the page cache (ram_aops): pages never written read
// as zeros, and written pages stay in memory until truncated.
const struct file_operations ramfs_file_operations = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = generic_file_mmap,
	.fsync = noop_fsync,
	.splice_write = iter_file_splice_write,
	.splice_read = copy_splice_read,
};
const struct inode_operations ramfs_file_inode_operations = {.setattr = simple_setattr};
extern const struct inode_operations ramfs_dir_inode_operations;

int ramfs_mknod(struct mnt_idmap *, struct inode *dir, struct dentry *dentry, umode_t mode, kdev_t dev)
{
	struct inode *inode = ramfs_get_inode(dir->i_sb, dir, mode, dev);
	if (!inode)
		return -ENOSPC;
	d_instantiate(dentry, inode);
	dget(dentry); // the pin
	struct timespec64 t = inode_set_ctime_current(dir);
	dir->i_mtime = t;
	return 0;
}

int ramfs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int retval = ramfs_mknod(idmap, dir, dentry, mode | S_IFDIR, 0);
	if (!retval)
		inc_nlink(dir);
	return retval;
}

int ramfs_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
	return ramfs_mknod(idmap, dir, dentry, mode | S_IFREG, 0);
}

// The body is kept whole in the inode until symlinks can live in the page
// cache; it is freed with the inode.
int ramfs_symlink(struct mnt_idmap *, struct inode *dir, struct dentry *dentry, const char *symname)
{
	struct inode *inode = ramfs_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0);
	if (!inode)
		return -ENOSPC;
	const size_t l = strlen(symname) + 1;
	char *body = static_cast<char *>(kmalloc(l, GFP_KERNEL));
	if (!body) {
		iput(inode);
		return -ENOMEM;
	}
	memcpy(body, symname, l);
	inode->i_link = body;
	inode->i_size = static_cast<s64>(l - 1);
	d_instantiate(dentry, inode);
	dget(dentry);
	struct timespec64 t = inode_set_ctime_current(dir);
	dir->i_mtime = t;
	return 0;
}

const struct inode_operations ramfs_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = ramfs_create,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = ramfs_symlink,
	.mkdir = ramfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = ramfs_mknod,
	.rename = simple_rename,
};

void ramfs_evict_inode(struct inode *inode)
{
	if (S_ISLNK(inode->i_mode))
		kfree(inode->i_link);
	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
}

const struct super_block_operations ramfs_super_ops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = ramfs_evict_inode,
	.statfs = simple_statfs,
};

int ramfs_fill_super(struct super_block *sb, struct fs_context *)
{
	struct ramfs_mount_options *fsi = static_cast<struct ramfs_mount_options *>(sb->s_fs_info);
	sb->s_maxbytes = 0xFFFFFFFF000LL;
	sb->s_blocksize = 4096;
	sb->s_blocksize_bits = 12;
	sb->s_magic = RAMFS_MAGIC;
	sb->s_op = &ramfs_super_ops;
	sb->s_time_gran = 1;
	struct inode *inode = ramfs_get_inode(sb, nullptr, S_IFDIR | fsi->mode, 0);
	sb->s_root = d_make_root(inode);
	return sb->s_root ? 0 : -ENOMEM;
}

int ramfs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, ramfs_fill_super); }

int ramfs_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct ramfs_mount_options *opts = static_cast<struct ramfs_mount_options *>(fc->s_fs_info);
	if (strcmp(param->key, "mode") != 0) {
		int ret = vfs_parse_fs_param_source(fc, param);
		return ret == -ENOPARAM ? 0 : ret; // unknown options are ignored
	}
	unsigned int mode;
	if (!param->string || kstrtouint(param->string, 8, &mode))
		return -EINVAL;
	opts->mode = static_cast<umode_t>(mode & S_IALLUGO);
	return 0;
}

void ramfs_free_fc(struct fs_context *fc) { kfree(fc->s_fs_info); }

const struct fs_context_operations ramfs_context_ops = {
	.free = ramfs_free_fc,
	.parse_param = ramfs_parse_param,
	.parse_monolithic = generic_parse_monolithic,
	.get_tree = ramfs_get_tree,
};

void ramfs_kill_sb(struct super_block *sb)
{
	kfree(sb->s_fs_info);
	kill_litter_super(sb);
}

} // namespace

struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, kdev_t dev)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	inode_init_owner(&nop_mnt_idmap, inode, dir, mode);
	inode->i_mapping->ops = &ram_aops;
	mapping_set_gfp_mask(inode->i_mapping, GFP_HIGHUSER);
	mapping_set_unevictable(inode->i_mapping);
	switch (mode & S_IFMT) {
	default:
		init_special_inode(inode, mode, dev);
		break;
	case S_IFREG:
		inode->i_op = &ramfs_file_inode_operations;
		inode->i_fop = &ramfs_file_operations;
		break;
	case S_IFDIR:
		inode->i_op = &ramfs_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		inc_nlink(inode);
		break;
	case S_IFLNK:
		inode->i_op = &simple_symlink_inode_operations;
		break;
	}
	simple_inode_init_ts(inode);
	return inode;
}

int ramfs_init_fs_context(struct fs_context *fc)
{
	struct ramfs_mount_options *fsi =
		static_cast<struct ramfs_mount_options *>(kzalloc(sizeof(*fsi), GFP_KERNEL));
	if (!fsi)
		return -ENOMEM;
	fsi->mode = RAMFS_DEFAULT_MODE;
	fc->s_fs_info = fsi;
	fc->ops = &ramfs_context_ops;
	return 0;
}

struct file_system_type ramfs_fs_type = {
	.name = "ramfs",
	.fs_flags = FSTF_USERNS_MOUNT,
	.init_fs_context = ramfs_init_fs_context,
	.kill_sb = ramfs_kill_sb,
};

static int __init init_ramfs_fs(void) { return register_filesystem(&ramfs_fs_type); }
fs_initcall(init_ramfs_fs);
