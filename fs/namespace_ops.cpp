// Name-space operations: creating, linking, removing and renaming names, on
// looked-up parents (the vfs_ layer) and on path names (the do_ layer).
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/filelock.h>
#include <kavro/fs_struct.h>
#include <kavro/fsnotify.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include "internal.h"

namespace {

int may_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *child)
{
	if (child->d_inode)
		return -EEXIST;
	if (IS_DEADDIR(dir))
		return -ENOENT;
	if (!fsuidgid_has_mapping(dir->i_sb, idmap))
		return -EOVERFLOW;
	return inode_permission(idmap, dir, ACC_WRITE | ACC_EXEC);
}

bool check_sticky(struct mnt_idmap *idmap, struct inode *dir, struct inode *inode)
{
	if (!(dir->i_mode & S_ISVTX))
		return false;
	const kuid_t fsuid = current_cred()->fsuid;
	if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, inode), fsuid))
		return false;
	if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, dir), fsuid))
		return false;
	return !capable_wrt_inode_uidgid(idmap, inode, CAP_FOWNER);
}

int may_delete(struct mnt_idmap *idmap, struct inode *dir, struct dentry *victim, bool isdir)
{
	struct inode *inode = victim->d_inode;
	if (d_really_is_negative(victim))
		return -ENOENT;
	BUG_ON(victim->d_parent->d_inode != dir);
	if (!vfsuid_valid(i_uid_into_vfsuid(idmap, inode)) || !vfsgid_valid(i_gid_into_vfsgid(idmap, inode)))
		return -EOVERFLOW;
	int error = inode_permission(idmap, dir, ACC_WRITE | ACC_EXEC);
	if (error)
		return error;
	if (IS_APPEND(dir))
		return -EPERM;
	if (check_sticky(idmap, dir, inode) || IS_APPEND(inode) || IS_IMMUTABLE(inode))
		return -EPERM;
	if (isdir) {
		if (!d_is_dir(victim))
			return -ENOTDIR;
		if (IS_ROOT(victim))
			return -EBUSY;
	} else if (d_is_dir(victim)) {
		return -EISDIR;
	}
	if (IS_DEADDIR(dir))
		return -ENOENT;
	if (victim->d_flags & DCF_HIDDEN_OPEN)
		return -EBUSY;
	return 0;
}

umode_t vfs_prepare_mode(struct mnt_idmap *idmap, const struct inode *dir, umode_t mode, umode_t mask_perms,
			 umode_t type)
{
	mode = mode_strip_sgid(idmap, dir, mode);
	if (!(dir->i_sb->s_flags & SBF_POSIXACL) && !(dir->i_sb->s_iflags & SBIF_NOUMASK))
		mode &= ~current_umask();
	mode &= mask_perms;
	mode |= type;
	return mode;
}

void dentry_set_cant_mount(struct dentry *dentry)
{
	spin_lock(&dentry->d_lockref.lock);
	dentry->d_flags |= DCF_CANT_MOUNT;
	spin_unlock(&dentry->d_lockref.lock);
}

} // namespace

int vfs_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl)
{
	int error = may_create(idmap, dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->create)
		return -EACCES;
	mode = vfs_prepare_mode(idmap, dir, mode, S_IALLUGO, S_IFREG);
	error = dir->i_op->create(idmap, dir, dentry, mode, want_excl);
	if (!error)
		fsnotify_create(dir, dentry);
	return error;
}

int vfs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int error = may_create(idmap, dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->mkdir)
		return -EPERM;
	mode = vfs_prepare_mode(idmap, dir, mode, S_IRWXUGO | S_ISVTX, 0);
	const unsigned max_links = dir->i_sb->s_max_links;
	if (max_links && inode_nlink(dir) >= max_links)
		return -EMLINK;
	error = dir->i_op->mkdir(idmap, dir, dentry, mode);
	if (!error)
		fsnotify_mkdir(dir, dentry);
	return error;
}

int vfs_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, kdev_t dev)
{
	const bool is_whiteout = S_ISCHR(mode) && dev == 0;
	int error = may_create(idmap, dir, dentry);
	if (error)
		return error;
	if ((S_ISCHR(mode) || S_ISBLK(mode)) && !is_whiteout && !capable(CAP_MKNOD))
		return -EPERM;
	if (!dir->i_op->mknod)
		return -EPERM;
	mode = vfs_prepare_mode(idmap, dir, mode, static_cast<umode_t>(mode), static_cast<umode_t>(mode));
	error = dir->i_op->mknod(idmap, dir, dentry, mode, dev);
	if (!error)
		fsnotify_create(dir, dentry);
	return error;
}

int vfs_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *oldname)
{
	int error = may_create(idmap, dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->symlink)
		return -EPERM;
	error = dir->i_op->symlink(idmap, dir, dentry, oldname);
	if (!error)
		fsnotify_create(dir, dentry);
	return error;
}

int vfs_link(struct dentry *old_dentry, struct mnt_idmap *idmap, struct inode *dir, struct dentry *new_dentry,
	     struct inode **delegated_inode)
{
	struct inode *inode = old_dentry->d_inode;
	const unsigned max_links = dir->i_sb->s_max_links;
	if (!inode)
		return -ENOENT;
	int error = may_create(idmap, dir, new_dentry);
	if (error)
		return error;
	if (dir->i_sb != inode->i_sb)
		return -EXDEV;
	if (IS_APPEND(inode) || IS_IMMUTABLE(inode))
		return -EPERM;
	if (!vfsuid_valid(i_uid_into_vfsuid(idmap, inode)) || !vfsgid_valid(i_gid_into_vfsgid(idmap, inode)))
		return -EPERM;
	if (!dir->i_op->link)
		return -EPERM;
	if (S_ISDIR(inode->i_mode))
		return -EPERM;
	inode_lock(inode);
	if (inode_nlink(inode) == 0 && !(inode->i_state & INS_LINKABLE))
		error = -ENOENT;
	else if (max_links && inode_nlink(inode) >= max_links)
		error = -EMLINK;
	else {
		error = try_break_deleg(inode, delegated_inode);
		if (!error)
			error = dir->i_op->link(old_dentry, dir, new_dentry);
	}
	if (!error && (inode->i_state & INS_LINKABLE)) {
		spin_lock(&inode->i_lock);
		inode->i_state &= ~INS_LINKABLE;
		spin_unlock(&inode->i_lock);
	}
	inode_unlock(inode);
	if (!error)
		fsnotify_link(dir, inode, new_dentry);
	return error;
}

int vfs_unlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, struct inode **delegated_inode)
{
	struct inode *target = dentry->d_inode;
	int error = may_delete(idmap, dir, dentry, false);
	if (error)
		return error;
	if (!dir->i_op->unlink)
		return -EPERM;
	inode_lock(target);
	if (__is_local_mountpoint(dentry)) {
		error = -EBUSY;
	} else {
		error = try_break_deleg(target, delegated_inode);
		if (!error) {
			error = dir->i_op->unlink(dir, dentry);
			if (!error) {
				dentry_set_cant_mount(dentry);
				__detach_mounts(dentry);
			}
		}
	}
	inode_unlock(target);
	if (!error) {
		if (dentry->d_flags & DCF_HIDDEN_OPEN) {
			fsnotify_delete(dir, target, dentry);
		} else {
			ihold(target);
			d_delete(dentry);
			fsnotify_delete(dir, target, dentry);
			iput(target);
		}
	}
	return error;
}

int vfs_rmdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry)
{
	int error = may_delete(idmap, dir, dentry, true);
	if (error)
		return error;
	if (!dir->i_op->rmdir)
		return -EPERM;
	dget(dentry);
	inode_lock(dentry->d_inode);
	if (__is_local_mountpoint(dentry) || (dentry->d_inode->i_flags & INF_KERNEL_INTERNAL)) {
		error = -EBUSY;
	} else {
		error = dir->i_op->rmdir(dir, dentry);
		if (!error) {
			shrink_dcache_parent(dentry);
			dentry->d_inode->i_flags |= INF_DEAD_DIR;
			dentry_set_cant_mount(dentry);
			__detach_mounts(dentry);
		}
	}
	struct inode *inode = dentry->d_inode;
	inode_unlock(inode);
	if (!error) {
		ihold(inode);
		d_delete(dentry);
		fsnotify_delete(dir, inode, dentry);
		iput(inode);
	}
	dput(dentry);
	return error;
}

struct dentry *lock_rename(struct dentry *p1, struct dentry *p2)
{
	if (p1 == p2) {
		inode_lock(p1->d_inode);
		return nullptr;
	}
	mutex_lock(&p1->d_sb->s_vfs_rename_mutex);
	struct dentry *p = d_ancestor(p2, p1);
	if (p) {
		inode_lock(p2->d_inode);
		inode_lock(p1->d_inode);
		return p;
	}
	p = d_ancestor(p1, p2);
	inode_lock(p1->d_inode);
	inode_lock(p2->d_inode);
	return p;
}

void unlock_rename(struct dentry *p1, struct dentry *p2)
{
	inode_unlock(p1->d_inode);
	if (p1 != p2) {
		inode_unlock(p2->d_inode);
		mutex_unlock(&p1->d_sb->s_vfs_rename_mutex);
	}
}

int vfs_rename(struct rename_request *rd)
{
	struct inode *old_dir = rd->old_dir, *new_dir = rd->new_dir;
	struct dentry *old_dentry = rd->old_dentry, *new_dentry = rd->new_dentry;
	struct inode **delegated_inode = rd->delegated_inode;
	const unsigned int flags = rd->flags;
	struct inode *source = old_dentry->d_inode, *target = new_dentry->d_inode;
	const bool is_dir = d_is_dir(old_dentry);
	bool new_is_dir = false;
	const unsigned max_links = new_dir->i_sb->s_max_links;
	struct name_snapshot old_name;
	struct inode *lock_old_subdir = nullptr, *lock_new_subdir = nullptr;
	int error;

	if (source == target)
		return 0;
	error = may_delete(rd->old_mnt_idmap, old_dir, old_dentry, is_dir);
	if (error)
		return error;
	if (!target) {
		error = may_create(rd->new_mnt_idmap, new_dir, new_dentry);
	} else {
		new_is_dir = d_is_dir(new_dentry);
		if (!(flags & RN_EXCHANGE))
			error = may_delete(rd->new_mnt_idmap, new_dir, new_dentry, is_dir);
		else
			error = may_delete(rd->new_mnt_idmap, new_dir, new_dentry, new_is_dir);
	}
	if (error)
		return error;
	if (!old_dir->i_op->rename)
		return -EPERM;
	if (new_dir != old_dir) {
		if (is_dir) {
			error = inode_permission(rd->old_mnt_idmap, source, ACC_WRITE);
			if (error)
				return error;
		}
		if ((flags & RN_EXCHANGE) && new_is_dir) {
			error = inode_permission(rd->new_mnt_idmap, target, ACC_WRITE);
			if (error)
				return error;
		}
	}
	take_dentry_name_snapshot(&old_name, old_dentry);
	dget(new_dentry);
	if (new_dir != old_dir && is_dir) {
		lock_old_subdir = source;
		inode_lock(source);
	}
	if (target && (!new_is_dir || (new_dir != old_dir || !(flags & RN_EXCHANGE)))) {
		if (new_is_dir) {
			lock_new_subdir = target;
			inode_lock(target);
		}
	}
	if (!is_dir || !new_is_dir) {
		lock_two_nondirectories(!is_dir ? source : nullptr, (target && !new_is_dir) ? target : nullptr);
	}
	error = -EBUSY;
	if (__is_local_mountpoint(old_dentry) || __is_local_mountpoint(new_dentry))
		goto out;
	if (max_links && new_dir != old_dir) {
		error = -EMLINK;
		if (is_dir && !new_is_dir && inode_nlink(new_dir) >= max_links)
			goto out;
		if ((flags & RN_EXCHANGE) && !is_dir && new_is_dir && inode_nlink(old_dir) >= max_links)
			goto out;
	}
	if (!is_dir) {
		error = try_break_deleg(source, delegated_inode);
		if (error)
			goto out;
	}
	if (target && !new_is_dir) {
		error = try_break_deleg(target, delegated_inode);
		if (error)
			goto out;
	}
	error = old_dir->i_op->rename(rd->new_mnt_idmap, old_dir, old_dentry, new_dir, new_dentry, flags);
	if (error)
		goto out;
	if (!(flags & RN_EXCHANGE) && target) {
		if (is_dir) {
			shrink_dcache_parent(new_dentry);
			target->i_flags |= INF_DEAD_DIR;
		}
		dentry_set_cant_mount(new_dentry);
		__detach_mounts(new_dentry);
	}
	if (!(old_dir->i_sb->s_type->fs_flags & FSTF_RENAME_DOES_D_MOVE)) {
		if (!(flags & RN_EXCHANGE))
			d_move(old_dentry, new_dentry);
		else
			d_exchange(old_dentry, new_dentry);
	}
out:
	if (!is_dir || !new_is_dir)
		unlock_two_nondirectories(!is_dir ? source : nullptr, (target && !new_is_dir) ? target : nullptr);
	if (lock_new_subdir)
		inode_unlock(lock_new_subdir);
	if (lock_old_subdir)
		inode_unlock(lock_old_subdir);
	dput(new_dentry);
	if (!error) {
		fsnotify_move(old_dir, new_dir, &old_name.name, is_dir, !(flags & RN_EXCHANGE) ? target : nullptr,
			      old_dentry);
		if (flags & RN_EXCHANGE)
			fsnotify_move(new_dir, old_dir, &old_dentry->d_name, new_is_dir, nullptr, new_dentry);
	}
	release_dentry_name_snapshot(&old_name);
	return error;
}

// Creation lookups.

static struct dentry *filename_create(int dfd, struct pathname_buffer *name, struct path *path,
				      unsigned int lookup_flags)
{
	struct qstr last;
	int type;
	const bool want_dir = lookup_flags & WF_DIRECTORY;
	unsigned int reval_flag = lookup_flags & WF_REVAL;
	unsigned int create_flags = WF_CREATE | WF_EXCL;
	int error = __filename_parentat(dfd, name, reval_flag, path, &last, &type, nullptr);
	if (error)
		return ERR_PTR<struct dentry>(error);
	struct dentry *dentry;
	int err2;
	if (type != COMP_NORMAL) {
		dentry = ERR_PTR<struct dentry>(-EEXIST);
		goto out;
	}
	err2 = mnt_want_write(path->mnt);
	if (last.name[last.len] && !want_dir)
		create_flags = 0;
	inode_lock(path->dentry->d_inode);
	dentry = lookup_one_qstr_excl(&last, path->dentry, reval_flag | create_flags);
	if (IS_ERR(dentry))
		goto unlock;
	error = -EEXIST;
	if (d_is_positive(dentry))
		goto fail;
	if (!create_flags) {
		error = -ENOENT;
		goto fail;
	}
	if (err2) {
		error = err2;
		goto fail;
	}
	return dentry;
fail:
	dput(dentry);
	dentry = ERR_PTR<struct dentry>(error);
unlock:
	inode_unlock(path->dentry->d_inode);
	if (!err2)
		mnt_drop_write(path->mnt);
out:
	path_put(path);
	return dentry;
}

struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path, unsigned int lookup_flags)
{
	struct pathname_buffer *filename = getname_kernel(pathname);
	if (IS_ERR(filename))
		return reinterpret_cast<struct dentry *>(filename);
	struct dentry *res = filename_create(dfd, filename, path, lookup_flags);
	putname(filename);
	return res;
}

struct dentry *user_path_create(int dfd, const char __user *pathname, struct path *path, unsigned int lookup_flags)
{
	struct pathname_buffer *filename = getname(pathname);
	if (IS_ERR(filename))
		return reinterpret_cast<struct dentry *>(filename);
	struct dentry *res = filename_create(dfd, filename, path, lookup_flags);
	putname(filename);
	return res;
}

void done_path_create(struct path *path, struct dentry *dentry)
{
	dput(dentry);
	inode_unlock(path->dentry->d_inode);
	mnt_drop_write(path->mnt);
	path_put(path);
}

struct dentry *kern_path_locked(const char *name, struct path *path)
{
	struct pathname_buffer *filename = getname_kernel(name);
	struct qstr last;
	int type;
	int error = __filename_parentat(AT_FDCWD, filename, 0, path, &last, &type, nullptr);
	struct dentry *d;
	if (error) {
		d = ERR_PTR<struct dentry>(error);
	} else if (type != COMP_NORMAL) {
		path_put(path);
		d = ERR_PTR<struct dentry>(-EINVAL);
	} else {
		inode_lock(path->dentry->d_inode);
		d = lookup_one_qstr_excl(&last, path->dentry, 0);
		if (IS_ERR(d)) {
			inode_unlock(path->dentry->d_inode);
			path_put(path);
		}
	}
	putname(filename);
	return d;
}

// The system-call layer, on copied names.

static inline bool retry_estale(int error, unsigned int flags) { return error == -ESTALE && !(flags & WF_REVAL); }

int do_mknodat(int dfd, struct pathname_buffer *name, umode_t mode, unsigned int dev)
{
	unsigned int lookup_flags = 0;
	int error;
	switch (mode & S_IFMT) {
	case 0:
	case S_IFREG:
	case S_IFCHR:
	case S_IFBLK:
	case S_IFIFO:
	case S_IFSOCK:
		break;
	case S_IFDIR:
		error = -EPERM;
		goto out;
	default:
		error = -EINVAL;
		goto out;
	}
retry: {
	struct path path;
	struct dentry *dentry = filename_create(dfd, name, &path, lookup_flags);
	error = static_cast<int>(PTR_ERR(dentry));
	if (IS_ERR(dentry))
		goto out;
	struct mnt_idmap *idmap = mnt_idmap(path.mnt);
	switch (mode & S_IFMT) {
	case 0:
	case S_IFREG:
		error = vfs_create(idmap, path.dentry->d_inode, dentry, mode, true);
		break;
	case S_IFCHR:
	case S_IFBLK: {
		// The user encoding: minor bits 0-7, major 8-19, minor bits 8-19 at 20.
		const unsigned int major = (dev >> 8) & 0xfff, minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
		error = vfs_mknod(idmap, path.dentry->d_inode, dentry, mode, MKDEV(major, minor));
		break;
	}
	default:
		error = vfs_mknod(idmap, path.dentry->d_inode, dentry, mode, 0);
		break;
	}
	done_path_create(&path, dentry);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= WF_REVAL;
		goto retry;
	}
}
out:
	putname(name);
	return error;
}

int do_mkdirat(int dfd, struct pathname_buffer *name, umode_t mode)
{
	unsigned int lookup_flags = WF_DIRECTORY;
	int error;
retry: {
	struct path path;
	struct dentry *dentry = filename_create(dfd, name, &path, lookup_flags);
	error = static_cast<int>(PTR_ERR(dentry));
	if (IS_ERR(dentry))
		goto out;
	error = vfs_mkdir(mnt_idmap(path.mnt), path.dentry->d_inode, dentry, mode);
	done_path_create(&path, dentry);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= WF_REVAL;
		goto retry;
	}
}
out:
	putname(name);
	return error;
}

int do_rmdir(int dfd, struct pathname_buffer *name)
{
	struct path path;
	struct qstr last;
	int type;
	unsigned int lookup_flags = 0;
	int error;
retry:
	error = __filename_parentat(dfd, name, lookup_flags, &path, &last, &type, nullptr);
	if (error)
		goto exit1;
	switch (type) {
	case COMP_DOTDOT:
		error = -ENOTEMPTY;
		goto exit2;
	case COMP_DOT:
		error = -EINVAL;
		goto exit2;
	case COMP_ROOT:
		error = -EBUSY;
		goto exit2;
	}
	error = mnt_want_write(path.mnt);
	if (error)
		goto exit2;
	inode_lock(path.dentry->d_inode);
	{
		struct dentry *dentry = lookup_one_qstr_excl(&last, path.dentry, lookup_flags);
		error = static_cast<int>(PTR_ERR(dentry));
		if (IS_ERR(dentry))
			goto exit3;
		if (!dentry->d_inode)
			error = -ENOENT;
		else
			error = vfs_rmdir(mnt_idmap(path.mnt), path.dentry->d_inode, dentry);
		dput(dentry);
	}
exit3:
	inode_unlock(path.dentry->d_inode);
	mnt_drop_write(path.mnt);
exit2:
	path_put(&path);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= WF_REVAL;
		goto retry;
	}
exit1:
	putname(name);
	return error;
}

int do_unlinkat(int dfd, struct pathname_buffer *name)
{
	struct path path;
	struct qstr last;
	int type;
	struct inode *inode = nullptr;
	struct inode *delegated_inode = nullptr;
	unsigned int lookup_flags = 0;
	int error;
retry:
	error = __filename_parentat(dfd, name, lookup_flags, &path, &last, &type, nullptr);
	if (error)
		goto exit1;
	error = -EISDIR;
	if (type != COMP_NORMAL)
		goto exit2;
	error = mnt_want_write(path.mnt);
	if (error)
		goto exit2;
retry_deleg:
	inode_lock(path.dentry->d_inode);
	{
		struct dentry *dentry = lookup_one_qstr_excl(&last, path.dentry, lookup_flags);
		error = static_cast<int>(PTR_ERR(dentry));
		if (!IS_ERR(dentry)) {
			if (last.name[last.len]) {
				// A name followed by '/'.
				if (d_is_negative(dentry))
					error = -ENOENT;
				else if (d_is_dir(dentry))
					error = -EISDIR;
				else
					error = -ENOTDIR;
			} else if (!dentry->d_inode) {
				error = -ENOENT;
			} else {
				inode = dentry->d_inode;
				ihold(inode);
				error = vfs_unlink(mnt_idmap(path.mnt), path.dentry->d_inode, dentry, &delegated_inode);
			}
			dput(dentry);
		}
	}
	inode_unlock(path.dentry->d_inode);
	if (inode)
		iput(inode); // a final truncation happens outside the directory lock
	inode = nullptr;
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	mnt_drop_write(path.mnt);
exit2:
	path_put(&path);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= WF_REVAL;
		goto retry;
	}
exit1:
	putname(name);
	return error;
}

int do_symlinkat(struct pathname_buffer *from, int newdfd, struct pathname_buffer *to)
{
	unsigned int lookup_flags = 0;
	int error;
	if (IS_ERR(from)) {
		error = static_cast<int>(PTR_ERR(from));
		goto out_putnames;
	}
	if (!*from->name) {
		error = -ENOENT; // a link needs a body
		goto out_putnames;
	}
retry: {
	struct path path;
	struct dentry *dentry = filename_create(newdfd, to, &path, lookup_flags);
	error = static_cast<int>(PTR_ERR(dentry));
	if (IS_ERR(dentry))
		goto out_putnames;
	error = vfs_symlink(mnt_idmap(path.mnt), path.dentry->d_inode, dentry, from->name);
	done_path_create(&path, dentry);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= WF_REVAL;
		goto retry;
	}
}
out_putnames:
	putname(to);
	putname(from);
	return error;
}

int do_linkat(int olddfd, struct pathname_buffer *old, int newdfd, struct pathname_buffer *newname, int flags)
{
	struct path old_path, new_path;
	struct inode *delegated_inode = nullptr;
	unsigned int how = 0;
	int error;
	if ((flags & ~(AT_SYMLINK_FOLLOW | AT_FD_ITSELF)) != 0) {
		error = -EINVAL;
		goto out_putnames;
	}
	if (flags & AT_FD_ITSELF)
		how |= WF_LINKAT_EMPTY;
	if (flags & AT_SYMLINK_FOLLOW)
		how |= WF_FOLLOW;
retry:
	error = filename_lookup(olddfd, old, how, &old_path, nullptr);
	if (error)
		goto out_putnames;
	{
		struct dentry *new_dentry = filename_create(newdfd, newname, &new_path, how & WF_REVAL);
		error = static_cast<int>(PTR_ERR(new_dentry));
		if (IS_ERR(new_dentry))
			goto out_putpath;
		error = -EXDEV;
		if (old_path.mnt != new_path.mnt)
			goto out_dput;
		error = may_linkat(mnt_idmap(new_path.mnt), &old_path);
		if (error)
			goto out_dput;
		error = vfs_link(old_path.dentry, mnt_idmap(new_path.mnt), new_path.dentry->d_inode, new_dentry,
				 &delegated_inode);
	out_dput:
		done_path_create(&new_path, new_dentry);
	}
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error) {
			path_put(&old_path);
			goto retry;
		}
	}
	if (retry_estale(error, how)) {
		path_put(&old_path);
		how |= WF_REVAL;
		goto retry;
	}
out_putpath:
	path_put(&old_path);
out_putnames:
	putname(old);
	putname(newname);
	return error;
}

int do_renameat2(int olddfd, struct pathname_buffer *from, int newdfd, struct pathname_buffer *to, unsigned int flags)
{
	struct rename_request rd;
	struct dentry *old_dentry, *new_dentry, *trap;
	struct path old_path, new_path;
	struct qstr old_last, new_last;
	int old_type, new_type;
	struct inode *delegated_inode = nullptr;
	unsigned int lookup_flags = 0, target_flags = WF_RENAME_TARGET | WF_CREATE;
	int error = -EINVAL;

	if (flags & ~(RN_NOREPLACE | RN_EXCHANGE | RN_WHITEOUT))
		goto put_names;
	if ((flags & (RN_NOREPLACE | RN_WHITEOUT)) && (flags & RN_EXCHANGE))
		goto put_names;
	if (flags & RN_EXCHANGE)
		target_flags = 0;
	if (flags & RN_NOREPLACE)
		target_flags |= WF_EXCL;
retry:
	error = __filename_parentat(olddfd, from, lookup_flags, &old_path, &old_last, &old_type, nullptr);
	if (error)
		goto put_names;
	error = __filename_parentat(newdfd, to, lookup_flags, &new_path, &new_last, &new_type, nullptr);
	if (error)
		goto exit1;
	error = -EXDEV;
	if (old_path.mnt != new_path.mnt)
		goto exit2;
	error = -EBUSY;
	if (old_type != COMP_NORMAL)
		goto exit2;
	if (flags & RN_NOREPLACE)
		error = -EEXIST;
	if (new_type != COMP_NORMAL)
		goto exit2;
	error = mnt_want_write(old_path.mnt);
	if (error)
		goto exit2;
retry_deleg:
	trap = lock_rename(new_path.dentry, old_path.dentry);
	if (IS_ERR(trap)) {
		error = static_cast<int>(PTR_ERR(trap));
		goto exit_lock_rename;
	}
	old_dentry = lookup_one_qstr_excl(&old_last, old_path.dentry, lookup_flags);
	error = static_cast<int>(PTR_ERR(old_dentry));
	if (IS_ERR(old_dentry))
		goto exit3;
	error = -ENOENT;
	if (d_is_negative(old_dentry))
		goto exit4;
	new_dentry = lookup_one_qstr_excl(&new_last, new_path.dentry, lookup_flags | target_flags);
	error = static_cast<int>(PTR_ERR(new_dentry));
	if (IS_ERR(new_dentry))
		goto exit4;
	error = -EEXIST;
	if ((flags & RN_NOREPLACE) && d_is_positive(new_dentry))
		goto exit5;
	if (flags & RN_EXCHANGE) {
		error = -ENOENT;
		if (d_is_negative(new_dentry))
			goto exit5;
		if (!d_is_dir(new_dentry)) {
			error = -ENOTDIR;
			if (new_last.name[new_last.len])
				goto exit5;
		}
	}
	if (!d_is_dir(old_dentry)) {
		error = -ENOTDIR;
		if (old_last.name[old_last.len])
			goto exit5;
		if (!(flags & RN_EXCHANGE) && new_last.name[new_last.len])
			goto exit5;
	}
	error = -EINVAL;
	if (old_dentry == trap)
		goto exit5;
	error = (flags & RN_EXCHANGE) ? -EINVAL : -ENOTEMPTY;
	if (new_dentry == trap)
		goto exit5;
	rd.old_mnt_idmap = mnt_idmap(old_path.mnt);
	rd.old_dir = old_path.dentry->d_inode;
	rd.old_dentry = old_dentry;
	rd.new_mnt_idmap = mnt_idmap(new_path.mnt);
	rd.new_dir = new_path.dentry->d_inode;
	rd.new_dentry = new_dentry;
	rd.delegated_inode = &delegated_inode;
	rd.flags = flags;
	error = vfs_rename(&rd);
exit5:
	dput(new_dentry);
exit4:
	dput(old_dentry);
exit3:
	unlock_rename(new_path.dentry, old_path.dentry);
exit_lock_rename:
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	mnt_drop_write(old_path.mnt);
exit2: {
	const bool again = retry_estale(error, lookup_flags);
	path_put(&new_path);
	path_put(&old_path);
	if (again) {
		lookup_flags |= WF_REVAL;
		goto retry;
	}
	goto put_names;
}
exit1:
	path_put(&old_path);
put_names:
	putname(from);
	putname(to);
	return error;
}
