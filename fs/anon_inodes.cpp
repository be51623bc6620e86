// Files without a name in any directory (mount contexts, event descriptors
// ...): the internal "anon_inodefs" with one shared inode.
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fs_context.h>
#include <kavro/init.h>
#include <kavro/mount.h>
#include <kavro/panic.h>
#include <kavro/anon_inodes.h>

namespace {

constexpr unsigned long ANON_INODE_FS_MAGIC = 0x09041934;

struct vfsmount *anon_inode_mnt;
struct inode *anon_inode_inode;

char *anon_inodefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	return dynamic_dname(buffer, buflen, "anon_inode:%s", dentry->d_name.name);
}

const struct dentry_operations anon_inodefs_dentry_operations = {.d_dname = anon_inodefs_dname};

int anon_inodefs_init_fs_context(struct fs_context *fc)
{
	struct pseudo_mount_context *ctx = init_pseudo(fc, ANON_INODE_FS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->dops = &anon_inodefs_dentry_operations;
	return 0;
}

struct file_system_type anon_inode_fs_type = {
	.name = "anon_inodefs",
	.init_fs_context = anon_inodefs_init_fs_context,
	.kill_sb = kill_anon_super,
};

int __init anon_inode_init(void)
{
	anon_inode_mnt = kern_mount(&anon_inode_fs_type);
	if (IS_ERR(anon_inode_mnt))
		panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mnt));
	anon_inode_inode = alloc_anon_inode(anon_inode_mnt->mnt_sb);
	if (IS_ERR_OR_NULL(anon_inode_inode))
		panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(anon_inode_inode));
	return 0;
}
fs_initcall(anon_inode_init);

} // namespace

struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags)
{
	if (IS_ERR_OR_NULL(anon_inode_inode))
		return ERR_PTR<struct file>(-ENODEV);
	// Modules cannot be loaded: no owner needs pinning.
	ihold(anon_inode_inode);
	struct file *file = alloc_file_pseudo(anon_inode_inode, anon_inode_mnt, name,
					      static_cast<unsigned int>(flags) & (O_ACCMODE | O_NONBLOCK), fops);
	if (IS_ERR(file)) {
		iput(anon_inode_inode);
		return file;
	}
	file->private_data = priv;
	return file;
}

int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags)
{
	const int fd = get_unused_fd_flags(static_cast<unsigned int>(flags));
	if (fd < 0)
		return fd;
	struct file *file = anon_inode_getfile(name, fops, priv, flags);
	if (IS_ERR(file)) {
		put_unused_fd(static_cast<unsigned int>(fd));
		return static_cast<int>(PTR_ERR(file));
	}
	fd_install(static_cast<unsigned int>(fd), file);
	return fd;
}
