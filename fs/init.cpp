// Name-space calls for start-up code: thin wrappers on kernel path names.
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/fs_struct.h>
#include <kavro/init_syscalls.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/stat.h>
#include "internal.h"

int init_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
	       void *data_page)
{
	return do_mount(dev_name, dir_name, type_page, flags, data_page);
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
// Runs fn on the path a kernel name gives.
template <typename Fn> static int with_kern_path(const char *filename, unsigned int flags, Fn fn)
{
	struct path path;
	int error = kern_path(filename, flags, &path);
	if (error)
		return error;
	error = fn(&path);
	path_put(&path);
	return error;
}

int init_chown(const char *filename, u32 user, u32 group, int flags)
{
	return with_kern_path(filename, (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WF_FOLLOW, [=](struct path *path) { return chown_path(path, user, group); });
}

int init_chmod(const char *filename, umode_t mode)
{
	return with_kern_path(filename, WF_FOLLOW, [mode](struct path *path) { return chmod_common(path, mode); });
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
	return with_kern_path(filename, WF_FOLLOW, [ts](struct path *path) { return vfs_utimes(path, ts); });
}
