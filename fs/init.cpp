// Name-space calls for start-up code: thin wrappers on kernel path names.
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/fs_struct.h>
#include <kavro/init_syscalls.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/stat.h>
#include "internal.h"

int init_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
	       void *data_page)
{
	struct path path;
	int ret = kern_path(dir_name, WF_FOLLOW, &path);
	if (ret)
		return ret;
	struct file_system_type *type = get_fs_type(type_page);
	if (!type) {
		path_put(&path);
		return -ENODEV;
	}
	struct vfsmount *mnt = vfs_kern_mount(type, static_cast<int>(flags & SBF_RDONLY), dev_name, data_page);
	put_filesystem(type);
	if (IS_ERR(mnt)) {
		path_put(&path);
		return static_cast<int>(PTR_ERR(mnt));
	}
	ret = do_add_mount_path(mnt, &path);
	path_put(&path);
	return ret;
}

static int set_fs_dir_kernel(const char *filename, bool root)
{
	struct path path;
	int error = kern_path(filename, WF_FOLLOW | WF_DIRECTORY, &path);
	if (error)
		return error;
	error = set_fs_dir(&path, root);
	path_put(&path);
	return error;
}

int init_chdir(const char *filename) { return set_fs_dir_kernel(filename, false); }
int init_chroot(const char *filename) { return set_fs_dir_kernel(filename, true); }
static int change_attr(const char *filename, unsigned int flags, struct attr_change *attr)
{
	struct path path;
	int error = kern_path(filename, flags, &path);
	if (error)
		return error;
	error = mnt_want_write(path.mnt);
	if (!error) {
		struct inode *inode = path.dentry->d_inode;
		inode_lock(inode);
		error = notify_change(mnt_idmap(path.mnt), path.dentry, attr, nullptr);
		inode_unlock(inode);
		mnt_drop_write(path.mnt);
	}
	path_put(&path);
	return error;
}

int init_chown(const char *filename, u32 user, u32 group, int flags)
{
	struct attr_change attr = {};
	attr.ia_valid = AC_CTIME;
	if (user != 0xFFFFFFFF) {
		attr.ia_valid |= AC_UID;
		attr.ia_vfsuid = vfsuid_t{user};
	}
	if (group != 0xFFFFFFFF) {
		attr.ia_valid |= AC_GID;
		attr.ia_vfsgid = vfsgid_t{group};
	}
	return change_attr(filename, (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WF_FOLLOW, &attr);
}

int init_chmod(const char *filename, umode_t mode)
{
	struct path path;
	int error = kern_path(filename, WF_FOLLOW, &path);
	if (error)
		return error;
	const umode_t old = path.dentry->d_inode->i_mode;
	path_put(&path);
	struct attr_change attr = {};
	attr.ia_valid = AC_MODE | AC_CTIME;
	attr.ia_mode = static_cast<umode_t>((mode & S_IALLUGO) | (old & ~S_IALLUGO));
	return change_attr(filename, WF_FOLLOW, &attr);
}

int init_eaccess(const char *filename)
{
	struct path path;
	int error = kern_path(filename, WF_FOLLOW, &path);
	if (error)
		return error;
	error = inode_permission(mnt_idmap(path.mnt), path.dentry->d_inode, ACC_ACCESS | ACC_EXEC);
	path_put(&path);
	return error;
}

int init_stat(const char *filename, struct kstat *stat, int flags)
{
	struct path path;
	int error = kern_path(filename, (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WF_FOLLOW, &path);
	if (error)
		return error;
	error = vfs_getattr(&path, stat, SXM_BASIC_STATS, static_cast<unsigned int>(flags));
	path_put(&path);
	return error;
}

int init_mknod(const char *filename, umode_t mode, unsigned int dev)
{
	if (S_ISFIFO(mode) || S_ISSOCK(mode))
		dev = 0;
	else if (!(S_ISBLK(mode) || S_ISCHR(mode)))
		return -EINVAL;
	return do_mknodat(AT_FDCWD, getname_kernel(filename), mode, dev);
}

int init_link(const char *oldname, const char *newname)
{
	return do_linkat(AT_FDCWD, getname_kernel(oldname), AT_FDCWD, getname_kernel(newname), 0);
}

int init_symlink(const char *oldname, const char *newname)
{
	return do_symlinkat(getname_kernel(oldname), AT_FDCWD, getname_kernel(newname));
}

int init_unlink(const char *pathname) { return do_unlinkat(AT_FDCWD, getname_kernel(pathname)); }

int init_mkdir(const char *pathname, umode_t mode) { return do_mkdirat(AT_FDCWD, getname_kernel(pathname), mode); }

int init_rmdir(const char *pathname) { return do_rmdir(AT_FDCWD, getname_kernel(pathname)); }

int init_utimes(const char *filename, struct timespec64 *ts)
{
	struct attr_change attr = {};
	attr.ia_valid = AC_ATIME | AC_MTIME | AC_CTIME | AC_ATIME_SET | AC_MTIME_SET | AC_TIMES_SET;
	attr.ia_atime = ts[0];
	attr.ia_mtime = ts[1];
	return change_attr(filename, WF_FOLLOW, &attr);
}
