// The open-time lookup: walks to the last component, looks it up or creates
// it under the directory's lock, checks that it may be opened as asked,
// opens it and truncates it when asked.
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/printk.h>
#include <kavro/string.h>

namespace {

bool may_open_dev(const struct path *path)
{
	return !(path->mnt->mnt_flags & MNTF_NODEV) && !(path->mnt->mnt_sb->s_iflags & SBIF_NODEV);
}

int may_open(struct mnt_idmap *idmap, const struct path *path, int acc_mode, unsigned int flag)
{
	struct dentry *dentry = path->dentry;
	struct inode *inode = dentry->d_inode;
	if (!inode)
		return -ENOENT;
	switch (inode->i_mode & S_IFMT) {
	case S_IFLNK:
		return -ELOOP;
	case S_IFDIR:
		if (acc_mode & ACC_WRITE)
			return -EISDIR;
		if (acc_mode & ACC_EXEC)
			return -EACCES;
		break;
	case S_IFBLK:
	case S_IFCHR:
		if (!may_open_dev(path))
			return -EACCES;
		[[fallthrough]];
	case S_IFIFO:
	case S_IFSOCK:
		if (acc_mode & ACC_EXEC)
			return -EACCES;
		flag &= ~O_TRUNC;
		break;
	case S_IFREG:
		if ((acc_mode & ACC_EXEC) && (path->mnt->mnt_flags & MNTF_NOEXEC))
			return -EACCES;
		break;
	}
	int error = inode_permission(idmap, inode, acc_mode | ACC_OPEN);
	if (error)
		return error;
	if (IS_APPEND(inode)) {
		if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND))
			return -EPERM;
		if (flag & O_TRUNC)
			return -EPERM;
	}
	if ((flag & O_KEEP_ATIME) && !inode_owner_or_capable(idmap, inode))
		return -EPERM;
	return 0;
}

int handle_truncate(struct mnt_idmap *idmap, struct file *filp)
{
	struct inode *inode = file_inode(filp);
	if (atomic_read(&inode->i_writecount) < 0)
		return -ETXTBSY;
	atomic_inc(&inode->i_writecount);
	const int error = do_truncate(idmap, filp->f_path.dentry, 0, AC_MTIME | AC_CTIME | AC_OPEN, filp);
	atomic_dec(&inode->i_writecount);
	return error;
}

// The open of a found (or created) path.
int do_open(struct file *file, struct path *path, const struct open_request *op, unsigned int lookup_flags)
{
	struct mnt_idmap *idmap = mnt_idmap(path->mnt);
	unsigned int open_flag = op->open_flag;
	struct inode *inode = path->dentry->d_inode;
	if (open_flag & O_CREAT) {
		if ((open_flag & O_EXCL) && !(file->f_mode & FM_CREATED))
			return -EEXIST;
		if (inode && S_ISDIR(inode->i_mode))
			return -EISDIR;
	}
	if ((lookup_flags & WF_DIRECTORY) && !d_can_lookup(path->dentry))
		return -ENOTDIR;
	int acc_mode = op->acc_mode;
	bool do_trunc = false;
	if (file->f_mode & FM_CREATED) {
		open_flag &= ~O_TRUNC;
		acc_mode = 0;
	} else if (inode && S_ISREG(inode->i_mode) && (open_flag & O_TRUNC)) {
		const int error = mnt_want_write(path->mnt);
		if (error)
			return error;
		do_trunc = true;
	}
	int error = may_open(idmap, path, acc_mode, open_flag);
	if (!error)
		error = vfs_open(path, file);
	if (!error && do_trunc)
		error = handle_truncate(idmap, file);
	if (error > 0) {
		WARN_ON(1);
		error = -EINVAL;
	}
	if (do_trunc)
		mnt_drop_write(path->mnt);
	return error;
}

// Looks up or creates the last component under the directory's lock; the result in *path.
int open_create(int dfd, struct pathname_buffer *name, const struct open_request *op, struct file *file,
		struct path *path, unsigned int *lookup_flags, const struct path *root)
{
	const char *s = name->name;
	const size_t len = strlen(s);
	if (len && s[len - 1] == '/')
		return -EISDIR;
	struct path parent;
	struct qstr last;
	int type;
	int error = __filename_parentat(dfd, name, *lookup_flags & ~WF_FOLLOW, &parent, &last, &type, root);
	if (error)
		return error;
	if (type != COMP_NORMAL) {
		*path = parent; // ".", ".." or "/": an existing directory
		return 0;
	}
	const int write_error = mnt_want_write(parent.mnt);
	struct inode *dir = parent.dentry->d_inode;
	inode_lock(dir);
	struct dentry *dentry = lookup_one_qstr_excl(&last, parent.dentry, 0);
	if (IS_ERR(dentry)) {
		error = static_cast<int>(PTR_ERR(dentry));
	} else if (d_is_negative(dentry)) {
		file->f_mode |= FM_CREATED;
		if (write_error)
			error = -EROFS;
		else
			error = vfs_create(mnt_idmap(parent.mnt), dir, dentry, op->mode, op->open_flag & O_EXCL);
		if (error) {
			dput(dentry);
			dentry = ERR_PTR<struct dentry>(error);
		}
	}
	inode_unlock(dir);
	if (!write_error)
		mnt_drop_write(parent.mnt);
	if (IS_ERR(dentry)) {
		path_put(&parent);
		return static_cast<int>(PTR_ERR(dentry));
	}
	if (!(file->f_mode & FM_CREATED) && d_is_symlink(dentry) && !(op->open_flag & O_EXCL) &&
	    (*lookup_flags & WF_FOLLOW)) {
		// An existing symlink: the whole name is walked again, following it.
		dput(dentry);
		path_put(&parent);
		return filename_lookup(dfd, name, *lookup_flags, path, root);
	}
	path->mnt = parent.mnt;
	path->dentry = dentry;
	dput(parent.dentry);
	return 0;
}

// Opens the name, relative to dfd or, when root is given, to root (which
// is also the top a walk cannot leave).
struct file *open_at(int dfd, struct pathname_buffer *pathname, const struct open_request *op,
		     const struct path *root)
{
	if (IS_ERR(pathname))
		return ERR_PTR<struct file>(PTR_ERR(pathname));
	struct file *file = alloc_empty_file(op->open_flag, current_cred());
	if (IS_ERR(file))
		return file;
	unsigned int lookup_flags = op->lookup_flags;
	struct path path;
	int error;
	if (op->open_flag & O_UNNAMED_BIT) {
		error = -EOPNOTSUPP; // no file system here makes unnamed files yet
	} else if (op->open_flag & O_LOCATION) {
		error = filename_lookup(dfd, pathname, lookup_flags, &path, root);
		if (!error) {
			error = vfs_open(&path, file);
			path_put(&path);
		}
	} else {
		if (op->open_flag & O_CREAT) {
			error = open_create(dfd, pathname, op, file, &path, &lookup_flags, root);
		} else {
			const char *s = pathname->name;
			const size_t len = strlen(s);
			if (len && s[len - 1] == '/')
				lookup_flags |= WF_FOLLOW | WF_DIRECTORY;
			error = filename_lookup(dfd, pathname, lookup_flags, &path, root);
		}
		if (!error) {
			error = do_open(file, &path, op, lookup_flags);
			path_put(&path);
		}
	}
	if (!error && !(file->f_mode & FM_OPENED)) {
		WARN_ON(1);
		error = -EINVAL;
	}
	if (error) {
		fput(file);
		return ERR_PTR<struct file>(error);
	}
	return file;
}

} // namespace

struct file *do_filp_open(int dfd, struct pathname_buffer *pathname, const struct open_request *op)
{
	return open_at(dfd, pathname, op, nullptr);
}

struct file *do_file_open_root(const struct path *root, const char *name, const struct open_request *op)
{
	if (d_is_symlink(root->dentry) && (op->intent & WF_OPEN))
		return ERR_PTR<struct file>(-ELOOP);
	struct pathname_buffer *filename = getname_kernel(name);
	if (IS_ERR(filename))
		return ERR_PTR<struct file>(PTR_ERR(filename));
	struct file *file = open_at(-1, filename, op, root);
	putname(filename);
	return file;
}
