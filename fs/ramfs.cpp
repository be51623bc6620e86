// ramfs: files, directories and links kept only in the inode and dentry
// caches; every name a pinned dentry.
#include <kavro/dcache.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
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

// A regular file's bytes. Until the page cache exists they live in one
// kernel buffer hung on the inode; bytes past the buffer read as zeros.
struct ramfs_data {
	size_t cap;
	char *bytes;
};

ramfs_data *file_data(struct inode *inode) { return static_cast<ramfs_data *>(inode->i_private); }

ssize_t ramfs_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	inode_lock_shared(inode);
	const s64 size = inode->i_size, pos = iocb->ki_pos;
	ssize_t done = 0;
	if (pos >= 0 && pos < size) {
		size_t want = iov_iter_count(to);
		if (static_cast<u64>(want) > static_cast<u64>(size - pos))
			want = static_cast<size_t>(size - pos);
		const ramfs_data *d = file_data(inode);
		const size_t held = d && static_cast<u64>(pos) < d->cap ? d->cap - static_cast<size_t>(pos) : 0;
		const size_t from_buf = want < held ? want : held;
		size_t n = from_buf ? _copy_to_iter(d->bytes + pos, from_buf, to) : 0;
		if (n == from_buf && want > from_buf)
			n += iov_iter_zero(want - from_buf, to);
		done = n ? static_cast<ssize_t>(n) : (want ? -EFAULT : 0);
		if (n)
			iocb->ki_pos = pos + static_cast<s64>(n);
	}
	inode_unlock_shared(inode);
	return done;
}

// Makes room for end bytes; false when memory runs out.
bool ramfs_reserve(struct inode *inode, size_t end)
{
	ramfs_data *d = file_data(inode);
	if (!d) {
		d = static_cast<ramfs_data *>(kzalloc(sizeof(*d), GFP_KERNEL));
		if (!d)
			return false;
		inode->i_private = d;
	}
	if (end <= d->cap)
		return true;
	size_t cap = d->cap ? d->cap : 256;
	while (cap < end)
		cap = cap > (SIZE_MAX >> 1) ? end : cap * 2;
	char *bytes = static_cast<char *>(kvmalloc(cap, GFP_KERNEL));
	if (!bytes)
		return false;
	if (d->cap)
		memcpy(bytes, d->bytes, d->cap);
	memset(bytes + d->cap, 0, cap - d->cap);
	kvfree(d->bytes);
	d->bytes = bytes;
	d->cap = cap;
	return true;
}

ssize_t ramfs_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	inode_lock(inode);
	ssize_t ret = generic_write_checks(iocb, from);
	if (ret > 0) {
		const size_t want = static_cast<size_t>(ret);
		const s64 pos = iocb->ki_pos;
		if (!ramfs_reserve(inode, static_cast<size_t>(pos) + want)) {
			ret = -ENOMEM;
		} else {
			const size_t n = _copy_from_iter(file_data(inode)->bytes + pos, want, from);
			if (!n) {
				ret = -EFAULT;
			} else {
				ret = static_cast<ssize_t>(n);
				iocb->ki_pos = pos + static_cast<s64>(n);
				if (iocb->ki_pos > inode->i_size)
					inode->i_size = iocb->ki_pos;
				struct timespec64 t = inode_set_ctime_current(inode);
				inode->i_mtime = t;
			}
		}
	}
	inode_unlock(inode);
	return ret;
}

// Size changes through the library; bytes cut off are forgotten, so a
// later extension reads zeros there.
int ramfs_file_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct attr_change *attr)
{
	struct inode *inode = dentry->d_inode;
	const int error = simple_setattr(idmap, dentry, attr);
	ramfs_data *d = file_data(inode);
	if (!error && (attr->ia_valid & AC_SIZE) && d && static_cast<u64>(inode->i_size) < d->cap)
		memset(d->bytes + inode->i_size, 0, d->cap - static_cast<size_t>(inode->i_size));
	return error;
}

const struct file_operations ramfs_file_operations = {
	.llseek = generic_file_llseek,
	.read_iter = ramfs_read_iter,
	.write_iter = ramfs_write_iter,
	.fsync = noop_fsync,
};
const struct inode_operations ramfs_file_inode_operations = {.setattr = ramfs_file_setattr};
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
	if (S_ISREG(inode->i_mode) && file_data(inode)) {
		kvfree(file_data(inode)->bytes);
		kfree(file_data(inode));
		inode->i_private = nullptr;
	}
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
