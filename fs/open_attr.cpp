// The calls that test or change a file's attributes by name or descriptor:
// truncate, access, chmod, chown, fchdir and vhangup.
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/filelock.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/security.h>
#include <kavro/tty.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include "internal.h"

namespace {

constexpr s64 MAX_NON_BIGOFFSET = 2147483647;
constexpr u32 UNCHANGED_ID = ~0u;

inline const char __user *uname(unsigned long v) { return reinterpret_cast<const char __user *>(v); }

// A 16-bit id of the old calls: 0xffff stays "unchanged".
inline u32 low2high(unsigned long id)
{
	return static_cast<u16>(id) == 0xffff ? UNCHANGED_ID : static_cast<u16>(id);
}

} // namespace

// Truncation.

int vfs_truncate(const struct path *path, s64 length)
{
	struct inode *inode = path->dentry->d_inode;
	if (S_ISDIR(inode->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;
	int error = mnt_want_write(path->mnt);
	if (error)
		return error;
	struct mnt_idmap *idmap = mnt_idmap(path->mnt);
	error = inode_permission(idmap, inode, ACC_WRITE);
	if (!error && IS_APPEND(inode))
		error = -EPERM;
	if (!error)
		error = get_write_access(inode);
	if (!error) {
		error = break_lease(inode, O_WRONLY);
		if (!error)
			error = do_truncate(idmap, path->dentry, length, 0, nullptr);
		put_write_access(inode);
	}
	mnt_drop_write(path->mnt);
	return error;
}

long do_sys_truncate(const char __user *pathname, s64 length)
{
	if (length < 0)
		return -EINVAL;
	return user_path_retry(AT_FDCWD, pathname, WF_FOLLOW,
			       [length](struct path *path) { return vfs_truncate(path, length); });
}

long do_ftruncate(struct file *file, s64 length, int small)
{
	struct inode *inode = file_inode(file);
	if (file->f_flags & O_BIGOFFSET)
		small = 0;
	if (!S_ISREG(inode->i_mode) || !(file->f_mode & FM_WRITE))
		return -EINVAL;
	if (small && length > MAX_NON_BIGOFFSET)
		return -EINVAL;
	if (IS_APPEND(inode))
		return -EPERM;
	// Freezing does not exist yet: the write section is always open.
	return do_truncate(mnt_idmap(file->f_path.mnt), file->f_path.dentry, length, AC_MTIME | AC_CTIME, file);
}

long do_sys_ftruncate(unsigned int fd, s64 length, int small)
{
	if (length < 0)
		return -EINVAL;
	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	const long error = do_ftruncate(fd_file(f), length, small);
	fdput(f);
	return error;
}

long __ia32_sys_truncate(const struct pt_regs *regs)
{
	return do_sys_truncate(uname(regs->bx), static_cast<s32>(regs->cx));
}

long __ia32_sys_ftruncate(const struct pt_regs *regs)
{
	return do_sys_ftruncate(static_cast<unsigned int>(regs->bx), static_cast<s32>(regs->cx), 1);
}

// access.

namespace {

// Credentials for an access check by the real ids: null when the current
// ones already serve, an error pointer when no copy could be made.
const struct cred *access_override_creds()
{
	const struct cred *cred = current_cred();
	const bool fixup = !(cred->secure_bits & SECBIT_NO_SETUID_FIXUP);
	if (uid_eq(cred->fsuid, cred->uid) && gid_eq(cred->fsgid, cred->gid)) {
		if (!fixup)
			return nullptr;
		if (cred->uid.val != 0 ? cred->caps_effective == 0 : cred->caps_effective == cred->caps_permitted)
			return nullptr;
	}
	struct cred *override = prepare_creds();
	if (!override)
		return ERR_PTR<const struct cred>(-ENOMEM);
	override->fsuid = override->uid;
	override->fsgid = override->gid;
	if (fixup)
		override->caps_effective = override->uid.val != 0 ? 0 : override->caps_permitted;
	const struct cred *old = override_creds(override);
	put_cred(override);
	return old;
}

int access_path(const struct path *path, int mode)
{
	struct inode *inode = path->dentry->d_inode;
	if ((mode & ACC_EXEC) && S_ISREG(inode->i_mode) && (path->mnt->mnt_flags & MNTF_NOEXEC))
		return -EACCES;
	int error = inode_permission(mnt_idmap(path->mnt), inode, mode | ACC_ACCESS);
	if (error)
		return error;
	if (mode & ACC_WRITE) {
		const umode_t t = inode->i_mode & S_IFMT;
		if (t != S_IFCHR && t != S_IFBLK && t != S_IFIFO && t != S_IFSOCK && __mnt_is_readonly(path->mnt))
			return -EROFS;
	}
	return 0;
}

} // namespace

long do_faccessat(int dfd, const char __user *filename, int mode, int flags)
{
	if (mode & ~7)
		return -EINVAL;
	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EACCESS | AT_FD_ITSELF))
		return -EINVAL;
	unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WF_FOLLOW;
	if (flags & AT_FD_ITSELF)
		lookup_flags |= WF_EMPTY;
	const struct cred *old = nullptr;
	if (!(flags & AT_EACCESS)) {
		old = access_override_creds();
		if (IS_ERR(old))
			return PTR_ERR(old);
	}
	const long error =
		user_path_retry(dfd, filename, lookup_flags, [mode](struct path *path) { return access_path(path, mode); });
	if (old)
		revert_creds(old);
	return error;
}

long __ia32_sys_access(const struct pt_regs *regs)
{
	return do_faccessat(AT_FDCWD, uname(regs->bx), static_cast<int>(regs->cx), 0);
}

long __ia32_sys_faccessat(const struct pt_regs *regs)
{
	return do_faccessat(static_cast<int>(regs->bx), uname(regs->cx), static_cast<int>(regs->dx), 0);
}

long __ia32_sys_faccessat2(const struct pt_regs *regs)
{
	return do_faccessat(static_cast<int>(regs->bx), uname(regs->cx), static_cast<int>(regs->dx),
			    static_cast<int>(regs->si));
}

// fchdir.

long __ia32_sys_fchdir(const struct pt_regs *regs)
{
	struct fd f = fdget_raw(static_cast<unsigned int>(regs->bx));
	if (fd_empty(f))
		return -EBADF;
	struct file *file = fd_file(f);
	const long error = d_can_lookup(file->f_path.dentry) ? set_fs_dir(&file->f_path, false) : -ENOTDIR;
	fdput(f);
	return error;
}

// Mode changes.

namespace {

// Runs one change through notify_change under the inode's lock, waiting
// for a delegation to be given back and repeating.
int change_attrs(const struct path *path, struct attr_change *attrs, unsigned int (*extra)(const struct path *))
{
	struct inode *inode = path->dentry->d_inode;
	struct inode *delegated = nullptr;
	const struct attr_change request = *attrs;
	for (;;) {
		*attrs = request;
		inode_lock(inode);
		if (extra)
			attrs->ia_valid |= extra(path);
		if (attrs->ia_valid & AC_MODE)
			attrs->ia_mode = static_cast<umode_t>((request.ia_mode & S_IALLUGO) | (inode->i_mode & ~S_IALLUGO));
		int error = notify_change(mnt_idmap(path->mnt), path->dentry, attrs, &delegated);
		inode_unlock(inode);
		if (!delegated)
			return error;
		error = break_deleg_wait(&delegated);
		if (error)
			return error;
	}
}

} // namespace

int chmod_common(const struct path *path, umode_t mode)
{
	int error = mnt_want_write(path->mnt);
	if (error)
		return error;
	struct attr_change attrs = {};
	attrs.ia_valid = AC_MODE | AC_CTIME;
	attrs.ia_mode = mode;
	error = change_attrs(path, &attrs, nullptr);
	mnt_drop_write(path->mnt);
	return error;
}

int vfs_fchmod(struct file *file, umode_t mode) { return chmod_common(&file->f_path, mode); }

namespace {

long do_fchmodat(int dfd, const char __user *filename, umode_t mode, int flags)
{
	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_FD_ITSELF))
		return -EINVAL;
	unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WF_FOLLOW;
	if (flags & AT_FD_ITSELF)
		lookup_flags |= WF_EMPTY;
	return user_path_retry(dfd, filename, lookup_flags,
			       [mode](struct path *path) { return chmod_common(path, mode); });
}

} // namespace

long __ia32_sys_chmod(const struct pt_regs *regs)
{
	return do_fchmodat(AT_FDCWD, uname(regs->bx), static_cast<umode_t>(regs->cx), 0);
}

long __ia32_sys_fchmodat(const struct pt_regs *regs)
{
	return do_fchmodat(static_cast<int>(regs->bx), uname(regs->cx), static_cast<umode_t>(regs->dx), 0);
}

long __ia32_sys_fchmodat2(const struct pt_regs *regs)
{
	return do_fchmodat(static_cast<int>(regs->bx), uname(regs->cx), static_cast<umode_t>(regs->dx),
			   static_cast<int>(regs->si));
}

long __ia32_sys_fchmod(const struct pt_regs *regs)
{
	struct fd f = fdget(static_cast<unsigned int>(regs->bx));
	if (fd_empty(f))
		return -EBADF;
	const long error = vfs_fchmod(fd_file(f), static_cast<umode_t>(regs->cx));
	fdput(f);
	return error;
}

// Owner changes.

namespace {

unsigned int chown_kill_bits(const struct path *path)
{
	struct inode *inode = path->dentry->d_inode;
	if (S_ISDIR(inode->i_mode))
		return 0;
	return AC_KILL_SUID | AC_KILL_PRIV | setattr_should_drop_sgid(mnt_idmap(path->mnt), inode);
}

} // namespace

int chown_common(const struct path *path, u32 user, u32 group)
{
	struct mnt_idmap *idmap = mnt_idmap(path->mnt);
	struct attr_change attrs = {};
	attrs.ia_valid = AC_CTIME;
	// Every id but -1 maps in the caller's user namespace: only the initial one exists.
	if (user != UNCHANGED_ID) {
		attrs.ia_valid |= AC_UID;
		attrs.ia_vfsuid = make_vfsuid(idmap, kuid_t{user});
	}
	if (group != UNCHANGED_ID) {
		attrs.ia_valid |= AC_GID;
		attrs.ia_vfsgid = make_vfsgid(idmap, kgid_t{group});
	}
	return change_attrs(path, &attrs, chown_kill_bits);
}

int chown_path(const struct path *path, u32 user, u32 group)
{
	int error = mnt_want_write(path->mnt);
	if (error)
		return error;
	error = chown_common(path, user, group);
	mnt_drop_write(path->mnt);
	return error;
}

int do_fchownat(int dfd, const char __user *filename, u32 user, u32 group, int flag)
{
	if (flag & ~(AT_SYMLINK_NOFOLLOW | AT_FD_ITSELF))
		return -EINVAL;
	unsigned int lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : WF_FOLLOW;
	if (flag & AT_FD_ITSELF)
		lookup_flags |= WF_EMPTY;
	return user_path_retry(dfd, filename, lookup_flags,
			       [user, group](struct path *path) { return chown_path(path, user, group); });
}

int vfs_fchown(struct file *file, u32 user, u32 group) { return chown_path(&file->f_path, user, group); }

int ksys_fchown(unsigned int fd, u32 user, u32 group)
{
	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	const int error = vfs_fchown(fd_file(f), user, group);
	fdput(f);
	return error;
}

long __ia32_sys_chown(const struct pt_regs *regs)
{
	return do_fchownat(AT_FDCWD, uname(regs->bx), static_cast<u32>(regs->cx), static_cast<u32>(regs->dx), 0);
}

long __ia32_sys_lchown(const struct pt_regs *regs)
{
	return do_fchownat(AT_FDCWD, uname(regs->bx), static_cast<u32>(regs->cx), static_cast<u32>(regs->dx),
			   AT_SYMLINK_NOFOLLOW);
}

long __ia32_sys_fchownat(const struct pt_regs *regs)
{
	return do_fchownat(static_cast<int>(regs->bx), uname(regs->cx), static_cast<u32>(regs->dx),
			   static_cast<u32>(regs->si), static_cast<int>(regs->di));
}

long __ia32_sys_fchown(const struct pt_regs *regs)
{
	return ksys_fchown(static_cast<unsigned int>(regs->bx), static_cast<u32>(regs->cx), static_cast<u32>(regs->dx));
}

long __ia32_sys_chown16(const struct pt_regs *regs)
{
	return do_fchownat(AT_FDCWD, uname(regs->bx), low2high(regs->cx), low2high(regs->dx), 0);
}

long __ia32_sys_lchown16(const struct pt_regs *regs)
{
	return do_fchownat(AT_FDCWD, uname(regs->bx), low2high(regs->cx), low2high(regs->dx), AT_SYMLINK_NOFOLLOW);
}

long __ia32_sys_fchown16(const struct pt_regs *regs)
{
	return ksys_fchown(static_cast<unsigned int>(regs->bx), low2high(regs->cx), low2high(regs->dx));
}

// vhangup.

long __ia32_sys_vhangup(const struct pt_regs *)
{
	if (!capable(CAP_SYS_TTY_CONFIG))
		return -EPERM;
	tty_vhangup_self();
	return 0;
}
