// Who may do what to an inode, attribute changes, owner mapping through a
// mount, bad inodes, and the shared time-stamp and link-count routines.
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/dcache.h>
#include <kavro/errno.h>
#include <kavro/filelock.h>
#include <kavro/fs.h>
#include <kavro/posix_acl.h>
#include <kavro/fsnotify.h>
#include <kavro/mount.h>
#include <kavro/printk.h>
#include <kavro/timekeeping.h>

struct mnt_idmap nop_mnt_idmap = {0};
struct mnt_idmap invalid_mnt_idmap = {1};

vfsuid_t make_vfsuid(struct mnt_idmap *idmap, kuid_t kuid)
{
	if (idmap == &invalid_mnt_idmap)
		return vfsuid_t{INVALID_VFSID};
	return vfsuid_t{kuid.val};
}

vfsgid_t make_vfsgid(struct mnt_idmap *idmap, kgid_t kgid)
{
	if (idmap == &invalid_mnt_idmap)
		return vfsgid_t{INVALID_VFSID};
	return vfsgid_t{kgid.val};
}

kuid_t from_vfsuid(struct mnt_idmap *idmap, vfsuid_t vfsuid)
{
	if (idmap == &invalid_mnt_idmap)
		return kuid_t{INVALID_VFSID};
	return kuid_t{vfsuid.val};
}

kgid_t from_vfsgid(struct mnt_idmap *idmap, vfsgid_t vfsgid)
{
	if (idmap == &invalid_mnt_idmap)
		return kgid_t{INVALID_VFSID};
	return kgid_t{vfsgid.val};
}

bool vfsgid_in_group_p(vfsgid_t vfsgid) { return vfsgid_valid(vfsgid) && in_group_p(kgid_t{vfsgid.val}); }

bool fsuidgid_has_mapping(struct super_block *, struct mnt_idmap *idmap)
{
	const struct cred *cred = current_cred();
	return from_vfsuid(idmap, vfsuid_t{cred->fsuid.val}).val != INVALID_VFSID &&
	       from_vfsgid(idmap, vfsgid_t{cred->fsgid.val}).val != INVALID_VFSID && cred->fsuid.val != INVALID_VFSID &&
	       cred->fsgid.val != INVALID_VFSID;
}

// The access ACL's answer, or -EAGAIN when the inode has none. A walk that
// may not block gets -ECHILD while the ACL is not cached.
static int check_acl(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	if (mask & ACC_NOT_BLOCK) {
		void *acl = get_cached_acl_rcu(inode, ACL_TYPE_ACCESS);
		if (!acl)
			return -EAGAIN;
		if (is_uncached_acl(acl))
			return -ECHILD;
		return posix_acl_permission(idmap, inode, static_cast<struct posix_acl *>(acl), mask);
	}
	struct posix_acl *acl = get_inode_acl(inode, ACL_TYPE_ACCESS);
	if (IS_ERR(acl))
		return static_cast<int>(PTR_ERR(acl));
	if (!acl)
		return -EAGAIN;
	const int error = posix_acl_permission(idmap, inode, acl, mask);
	posix_acl_release(acl);
	return error;
}

static int acl_permission_check(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	unsigned int mode = inode->i_mode;
	if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, inode), current_cred()->fsuid)) {
		mask &= 7;
		mode >>= 6;
		return (mask & ~mode) ? -EACCES : 0;
	}
	// With an ACL the group class is the ACL's.
	if ((inode->i_sb->s_flags & SBF_POSIXACL) && (mode & 0070)) {
		const int error = check_acl(idmap, inode, mask);
		if (error != -EAGAIN)
			return error;
	}
	mask &= 7;
	if (mask & (mode ^ (mode >> 3))) {
		if (vfsgid_in_group_p(i_gid_into_vfsgid(idmap, inode)))
			mode >>= 3;
	}
	return (mask & ~mode) ? -EACCES : 0;
}

int generic_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	int ret = acl_permission_check(idmap, inode, mask);
	if (ret != -EACCES)
		return ret;
	if (S_ISDIR(inode->i_mode)) {
		if (!(mask & ACC_WRITE) && capable_wrt_inode_uidgid(idmap, inode, CAP_DAC_READ_SEARCH))
			return 0;
		if (capable_wrt_inode_uidgid(idmap, inode, CAP_DAC_OVERRIDE))
			return 0;
		return -EACCES;
	}
	mask &= ACC_READ | ACC_WRITE | ACC_EXEC;
	if (mask == ACC_READ && capable_wrt_inode_uidgid(idmap, inode, CAP_DAC_READ_SEARCH))
		return 0;
	if ((!(mask & ACC_EXEC) || (inode->i_mode & S_IXUGO)) &&
	    capable_wrt_inode_uidgid(idmap, inode, CAP_DAC_OVERRIDE))
		return 0;
	return -EACCES;
}

int inode_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	if (mask & ACC_WRITE) {
		umode_t mode = inode->i_mode;
		if ((inode->i_sb->s_flags & SBF_RDONLY) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
			return -EROFS;
		if (IS_IMMUTABLE(inode))
			return -EPERM;
		if (!vfsuid_valid(i_uid_into_vfsuid(idmap, inode)) || !vfsgid_valid(i_gid_into_vfsgid(idmap, inode)))
			return -EACCES;
	}
	if (!(inode->i_opflags & IOPF_GENERIC_PERMISSION)) {
		if (inode->i_op->permission)
			return inode->i_op->permission(idmap, inode, mask);
		spin_lock(&inode->i_lock);
		inode->i_opflags |= IOPF_GENERIC_PERMISSION;
		spin_unlock(&inode->i_lock);
	}
	return generic_permission(idmap, inode, mask);
}

// Times.

struct timespec64 timestamp_truncate(struct timespec64 t, struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	const unsigned int gran = sb->s_time_gran;
	if (t.tv_sec <= sb->s_time_min) {
		t.tv_sec = sb->s_time_min;
		t.tv_nsec = 0;
	} else if (t.tv_sec >= sb->s_time_max) {
		t.tv_sec = sb->s_time_max;
		t.tv_nsec = 0;
	}
	if (gran == 1)
		; // nothing
	else if (gran == 1000000000)
		t.tv_nsec = 0;
	else if (gran > 1 && gran < 1000000000)
		t.tv_nsec -= t.tv_nsec % gran;
	else
		WARN(1, "invalid file time granularity: %u", gran);
	return t;
}

struct timespec64 current_time(struct inode *inode)
{
	struct timespec64 now;
	ktime_get_coarse_real_ts64(&now);
	return timestamp_truncate(now, inode);
}

struct timespec64 inode_set_ctime_current(struct inode *inode)
{
	struct timespec64 now = current_time(inode);
	inode->i_ctime = now;
	return now;
}

struct timespec64 simple_inode_init_ts(struct inode *inode)
{
	struct timespec64 ts = inode_set_ctime_current(inode);
	inode->i_atime = inode->i_mtime = ts;
	return ts;
}

bool inode_owner_or_capable(struct mnt_idmap *idmap, const struct inode *inode)
{
	vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);
	if (vfsuid_eq_kuid(vfsuid, current_cred()->fsuid))
		return true;
	return vfsuid_valid(vfsuid) && capable(CAP_FOWNER);
}

bool in_group_or_capable(struct mnt_idmap *idmap, const struct inode *inode, vfsgid_t vfsgid)
{
	if (vfsgid_in_group_p(vfsgid))
		return true;
	return capable_wrt_inode_uidgid(idmap, inode, CAP_FSETID);
}

umode_t mode_strip_sgid(struct mnt_idmap *idmap, const struct inode *dir, umode_t mode)
{
	if ((mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP))
		return mode;
	if (S_ISDIR(mode) || !dir || !(dir->i_mode & S_ISGID))
		return mode;
	if (in_group_or_capable(idmap, dir, i_gid_into_vfsgid(idmap, dir)))
		return mode;
	return mode & ~S_ISGID;
}

// Link counts, with the super block's count of unlinked inodes.

void clear_nlink(struct inode *inode)
{
	if (inode->__i_nlink) {
		inode->__i_nlink = 0;
		atomic_long_inc(&inode->i_sb->s_remove_count);
	}
}

void set_nlink(struct inode *inode, unsigned int nlink)
{
	if (!nlink) {
		clear_nlink(inode);
		return;
	}
	if (inode->__i_nlink == 0)
		atomic_long_dec(&inode->i_sb->s_remove_count);
	inode->__i_nlink = nlink;
}

void drop_nlink(struct inode *inode)
{
	if (WARN_ON(inode->__i_nlink == 0))
		return;
	if (!--inode->__i_nlink)
		atomic_long_inc(&inode->i_sb->s_remove_count);
}

void inc_nlink(struct inode *inode)
{
	if (inode->__i_nlink == 0) {
		WARN_ON(!(inode->i_state & INS_LINKABLE));
		atomic_long_dec(&inode->i_sb->s_remove_count);
	}
	inode->__i_nlink++;
}

// Attribute changes.

unsigned int setattr_should_drop_sgid(struct mnt_idmap *idmap, const struct inode *inode)
{
	const umode_t mode = inode->i_mode;
	if (!(mode & S_ISGID))
		return 0;
	if (mode & S_IXGRP)
		return AC_KILL_SGID;
	if (!in_group_or_capable(idmap, inode, i_gid_into_vfsgid(idmap, inode)))
		return AC_KILL_SGID;
	return 0;
}

unsigned int setattr_should_drop_suidgid(struct mnt_idmap *idmap, struct inode *inode)
{
	unsigned int kill = 0;
	if (inode->i_mode & S_ISUID)
		kill = AC_KILL_SUID;
	kill |= setattr_should_drop_sgid(idmap, inode);
	if (kill && !capable(CAP_FSETID) && S_ISREG(inode->i_mode))
		return kill;
	return 0;
}

int dentry_needs_remove_privs(struct mnt_idmap *idmap, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	if (inode->i_flags & INF_NOSEC)
		return 0;
	// No file capabilities are stored yet, so AC_KILL_PRIV is never needed.
	return static_cast<int>(setattr_should_drop_suidgid(idmap, inode));
}

int may_setattr(struct mnt_idmap *idmap, struct inode *inode, unsigned int ia_valid)
{
	if (ia_valid & (AC_MODE | AC_UID | AC_GID | AC_TIMES_SET)) {
		if (IS_IMMUTABLE(inode) || IS_APPEND(inode))
			return -EPERM;
	}
	if (ia_valid & AC_TOUCH) {
		if (IS_IMMUTABLE(inode))
			return -EPERM;
		if (!inode_owner_or_capable(idmap, inode)) {
			int error = inode_permission(idmap, inode, ACC_WRITE);
			if (error)
				return error;
		}
	}
	return 0;
}

int inode_newsize_ok(const struct inode *inode, s64 offset)
{
	if (offset < 0)
		return -EINVAL;
	if (inode->i_size < offset && offset > inode->i_sb->s_maxbytes)
		return -EFBIG;
	return 0;
}

static bool chown_ok(struct mnt_idmap *idmap, const struct inode *inode, vfsuid_t ia_vfsuid)
{
	vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);
	if (vfsuid_eq_kuid(vfsuid, current_cred()->fsuid) && vfsuid_eq(vfsuid, ia_vfsuid))
		return true;
	if (capable_wrt_inode_uidgid(idmap, inode, CAP_CHOWN))
		return true;
	return !vfsuid_valid(vfsuid) && capable(CAP_CHOWN);
}

static bool chgrp_ok(struct mnt_idmap *idmap, const struct inode *inode, vfsgid_t ia_vfsgid)
{
	vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);
	vfsgid_t vfsgid = i_gid_into_vfsgid(idmap, inode);
	if (vfsuid_eq_kuid(vfsuid, current_cred()->fsuid)) {
		if (vfsgid_valid(vfsgid) && vfsgid.val == ia_vfsgid.val)
			return true;
		if (vfsgid_in_group_p(ia_vfsgid))
			return true;
	}
	if (capable_wrt_inode_uidgid(idmap, inode, CAP_CHOWN))
		return true;
	return !vfsgid_valid(vfsgid) && capable(CAP_CHOWN);
}

int setattr_prepare(struct mnt_idmap *idmap, struct dentry *dentry, struct attr_change *attr)
{
	struct inode *inode = dentry->d_inode;
	unsigned int ia_valid = attr->ia_valid;
	if (ia_valid & AC_SIZE) {
		if (inode->i_flags & INF_VERITY)
			return -EPERM;
		int error = inode_newsize_ok(inode, attr->ia_size);
		if (error)
			return error;
	}
	if (ia_valid & AC_FORCE)
		return 0;
	if ((ia_valid & AC_UID) && !chown_ok(idmap, inode, attr->ia_vfsuid))
		return -EPERM;
	if ((ia_valid & AC_GID) && !chgrp_ok(idmap, inode, attr->ia_vfsgid))
		return -EPERM;
	if (ia_valid & AC_MODE) {
		if (!inode_owner_or_capable(idmap, inode))
			return -EPERM;
		vfsgid_t vfsgid = (ia_valid & AC_GID) ? attr->ia_vfsgid : i_gid_into_vfsgid(idmap, inode);
		if (!in_group_or_capable(idmap, inode, vfsgid))
			attr->ia_mode &= ~S_ISGID;
	}
	if (ia_valid & (AC_MTIME_SET | AC_ATIME_SET | AC_TIMES_SET)) {
		if (!inode_owner_or_capable(idmap, inode))
			return -EPERM;
	}
	return 0;
}

void setattr_copy(struct mnt_idmap *idmap, struct inode *inode, const struct attr_change *attr)
{
	unsigned int ia_valid = attr->ia_valid;
	if (ia_valid & AC_UID)
		inode->i_uid = from_vfsuid(idmap, attr->ia_vfsuid);
	if (ia_valid & AC_GID)
		inode->i_gid = from_vfsgid(idmap, attr->ia_vfsgid);
	if (ia_valid & AC_ATIME)
		inode->i_atime = attr->ia_atime;
	if (ia_valid & AC_MTIME)
		inode->i_mtime = attr->ia_mtime;
	if (ia_valid & AC_CTIME)
		inode->i_ctime = attr->ia_ctime;
	if (ia_valid & AC_MODE) {
		umode_t mode = attr->ia_mode;
		if (!in_group_or_capable(idmap, inode, i_gid_into_vfsgid(idmap, inode)))
			mode &= ~S_ISGID;
		inode->i_mode = mode;
	}
}

int notify_change(struct mnt_idmap *idmap, struct dentry *dentry, struct attr_change *attr,
		  struct inode **delegated_inode)
{
	struct inode *inode = dentry->d_inode;
	umode_t mode = inode->i_mode;
	WARN_ON_ONCE(!inode_is_locked(inode));
	int error = may_setattr(idmap, inode, attr->ia_valid);
	if (error)
		return error;
	if (attr->ia_valid & AC_MODE) {
		if (S_ISLNK(inode->i_mode))
			return -EOPNOTSUPP;
		if (attr->ia_mode & (S_ISUID | S_ISGID))
			inode->i_flags &= ~INF_NOSEC;
	}
	struct timespec64 now = current_time(inode);
	attr->ia_ctime = now;
	if (!(attr->ia_valid & AC_ATIME_SET))
		attr->ia_atime = now;
	else
		attr->ia_atime = timestamp_truncate(attr->ia_atime, inode);
	if (!(attr->ia_valid & AC_MTIME_SET))
		attr->ia_mtime = now;
	else
		attr->ia_mtime = timestamp_truncate(attr->ia_mtime, inode);
	attr->ia_valid &= ~AC_KILL_PRIV; // no file capabilities are stored yet
	if (attr->ia_valid & AC_KILL_SUID) {
		if (mode & S_ISUID) {
			attr->ia_valid |= AC_MODE;
			attr->ia_mode = static_cast<umode_t>(inode->i_mode & ~S_ISUID);
		}
	}
	if (attr->ia_valid & AC_KILL_SGID) {
		if (mode & S_ISGID) {
			if (!(attr->ia_valid & AC_MODE)) {
				attr->ia_valid |= AC_MODE;
				attr->ia_mode = inode->i_mode;
			}
			attr->ia_mode &= ~S_ISGID;
		}
	}
	if (!(attr->ia_valid & ~(AC_KILL_SUID | AC_KILL_SGID)))
		return 0;
	if ((attr->ia_valid & AC_UID) && from_vfsuid(idmap, attr->ia_vfsuid).val == INVALID_VFSID)
		return -EOVERFLOW;
	if ((attr->ia_valid & AC_GID) && from_vfsgid(idmap, attr->ia_vfsgid).val == INVALID_VFSID)
		return -EOVERFLOW;
	if (!(attr->ia_valid & AC_UID) && !vfsuid_valid(i_uid_into_vfsuid(idmap, inode)))
		return -EOVERFLOW;
	if (!(attr->ia_valid & AC_GID) && !vfsgid_valid(i_gid_into_vfsgid(idmap, inode)))
		return -EOVERFLOW;
	if (!(attr->ia_valid & AC_DELEG)) {
		error = try_break_deleg(inode, delegated_inode);
		if (error)
			return error;
	}
	if (inode->i_op->setattr)
		error = inode->i_op->setattr(idmap, dentry, attr);
	else
		error = simple_setattr(idmap, dentry, attr);
	if (!error)
		fsnotify_change(dentry, attr->ia_valid);
	return error;
}

// Bad inodes.

namespace {
int bad_file_open(struct inode *, struct file *) { return -EIO; }
const struct file_operations bad_file_ops = {.open = bad_file_open};
struct dentry *bad_inode_lookup(struct inode *, struct dentry *, unsigned int) { return ERR_PTR<struct dentry>(-EIO); }
const char *bad_inode_get_link(struct dentry *, struct inode *, struct delayed_call *) { return ERR_PTR<const char>(-EIO); }
int bad_inode_permission(struct mnt_idmap *, struct inode *, int) { return -EIO; }
int bad_inode_readlink(struct dentry *, char __user *, int) { return -EIO; }
int bad_inode_create(struct mnt_idmap *, struct inode *, struct dentry *, umode_t, bool) { return -EIO; }
int bad_inode_link(struct dentry *, struct inode *, struct dentry *) { return -EIO; }
int bad_inode_unlink(struct inode *, struct dentry *) { return -EIO; }
int bad_inode_symlink(struct mnt_idmap *, struct inode *, struct dentry *, const char *) { return -EIO; }
int bad_inode_mkdir(struct mnt_idmap *, struct inode *, struct dentry *, umode_t) { return -EIO; }
int bad_inode_rmdir(struct inode *, struct dentry *) { return -EIO; }
int bad_inode_mknod(struct mnt_idmap *, struct inode *, struct dentry *, umode_t, kdev_t) { return -EIO; }
int bad_inode_rename2(struct mnt_idmap *, struct inode *, struct dentry *, struct inode *, struct dentry *,
		      unsigned int)
{
	return -EIO;
}
int bad_inode_setattr(struct mnt_idmap *, struct dentry *, struct attr_change *) { return -EIO; }
int bad_inode_getattr(struct mnt_idmap *, const struct path *, struct kstat *, u32, unsigned int) { return -EIO; }
ssize_t bad_inode_listxattr(struct dentry *, char *, size_t) { return -EIO; }
int bad_inode_update_time(struct inode *, int) { return -EIO; }
int bad_inode_tmpfile(struct mnt_idmap *, struct inode *, struct file *, umode_t) { return -EIO; }

const struct inode_operations bad_inode_ops = {
	.lookup = bad_inode_lookup,
	.get_link = bad_inode_get_link,
	.permission = bad_inode_permission,
	.readlink = bad_inode_readlink,
	.create = bad_inode_create,
	.link = bad_inode_link,
	.unlink = bad_inode_unlink,
	.symlink = bad_inode_symlink,
	.mkdir = bad_inode_mkdir,
	.rmdir = bad_inode_rmdir,
	.mknod = bad_inode_mknod,
	.rename = bad_inode_rename2,
	.setattr = bad_inode_setattr,
	.getattr = bad_inode_getattr,
	.listxattr = bad_inode_listxattr,
	.update_time = bad_inode_update_time,
	.tmpfile = bad_inode_tmpfile,
};
} // namespace

void make_bad_inode(struct inode *inode)
{
	remove_inode_hash(inode);
	inode->i_mode = S_IFREG;
	simple_inode_init_ts(inode);
	inode->i_opflags &= ~IOPF_XATTR;
	inode->i_op = &bad_inode_ops;
	inode->i_fop = &bad_file_ops;
}

bool is_bad_inode(struct inode *inode) { return inode->i_op == &bad_inode_ops; }

// Time stamps on access and change.

namespace {
bool timespec_equal(const struct timespec64 &a, const struct timespec64 &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
} // namespace

int inode_needs_update_time(struct inode *inode)
{
	if (inode->i_flags & INF_NOCMTIME)
		return 0;
	const struct timespec64 now = current_time(inode);
	int sync_it = 0;
	if (!timespec_equal(inode->i_mtime, now))
		sync_it |= S_MTIME;
	if (!timespec_equal(inode->i_ctime, now))
		sync_it |= S_CTIME;
	if ((inode->i_sb->s_flags & SBF_I_VERSION) && (READ_ONCE(inode->i_version) & 1))
		sync_it |= S_VERSION;
	return sync_it;
}

int inode_update_timestamps(struct inode *inode, int flags)
{
	int updated = 0;
	struct timespec64 now;
	if (flags & (S_MTIME | S_CTIME | S_VERSION)) {
		const struct timespec64 ctime = inode->i_ctime;
		now = inode_set_ctime_current(inode);
		if (!timespec_equal(now, ctime))
			updated |= S_CTIME;
		if (!timespec_equal(now, inode->i_mtime)) {
			inode->i_mtime = now;
			updated |= S_MTIME;
		}
		if ((inode->i_sb->s_flags & SBF_I_VERSION) && (updated || (READ_ONCE(inode->i_version) & 1))) {
			// The version changes only when somebody looked at it.
			inode->i_version = (inode->i_version & ~1ULL) + 2;
			updated |= S_VERSION;
		}
	} else {
		now = current_time(inode);
	}
	if ((flags & S_ATIME) && !timespec_equal(now, inode->i_atime)) {
		inode->i_atime = now;
		updated |= S_ATIME;
	}
	return updated;
}

int generic_update_time(struct inode *inode, int flags)
{
	const int updated = inode_update_timestamps(inode, flags);
	int dirty_flags = 0;
	if (updated & (S_ATIME | S_MTIME | S_CTIME))
		dirty_flags = (inode->i_sb->s_flags & SBF_LAZYTIME) ? INS_DIRTY_TIME : INS_DIRTY_SYNC;
	if (updated & S_VERSION)
		dirty_flags |= INS_DIRTY_SYNC;
	__mark_inode_dirty(inode, dirty_flags);
	return updated;
}

int inode_update_time(struct inode *inode, int flags)
{
	if (inode->i_op->update_time)
		return inode->i_op->update_time(inode, flags);
	generic_update_time(inode, flags);
	return 0;
}

bool atime_needs_update(const struct path *path, struct inode *inode)
{
	struct vfsmount *mnt = path->mnt;
	if (inode->i_flags & INF_NOATIME)
		return false;
	struct mnt_idmap *idmap = mnt_idmap(mnt);
	if (!vfsuid_valid(i_uid_into_vfsuid(idmap, inode)) || !vfsgid_valid(i_gid_into_vfsgid(idmap, inode)))
		return false;
	const unsigned long sflags = inode->i_sb->s_flags;
	if (sflags & (SBF_RDONLY | SBF_NOATIME))
		return false;
	if ((sflags & SBF_NODIRATIME) && S_ISDIR(inode->i_mode))
		return false;
	if (mnt->mnt_flags & MNTF_NOATIME)
		return false;
	if ((mnt->mnt_flags & MNTF_NODIRATIME) && S_ISDIR(inode->i_mode))
		return false;
	const struct timespec64 now = current_time(inode);
	if (mnt->mnt_flags & MNTF_RELATIME) {
		const struct timespec64 &a = inode->i_atime;
		auto at_or_after = [&](const struct timespec64 &t) {
			return t.tv_sec > a.tv_sec || (t.tv_sec == a.tv_sec && t.tv_nsec >= a.tv_nsec);
		};
		if (!at_or_after(inode->i_mtime) && !at_or_after(inode->i_ctime) &&
		    static_cast<s32>(static_cast<u32>(now.tv_sec) - static_cast<u32>(a.tv_sec)) < 24 * 60 * 60)
			return false;
	}
	return !timespec_equal(inode->i_atime, now);
}

void touch_atime(const struct path *path)
{
	struct inode *inode = path->dentry->d_inode;
	if (!atime_needs_update(path, inode))
		return;
	// Freezing does not exist yet: the write section is always open.
	if (mnt_get_write_access(path->mnt))
		return;
	inode_update_time(inode, S_ATIME);
	mnt_put_write_access(path->mnt);
}

int file_update_time(struct file *file)
{
	struct inode *inode = file_inode(file);
	if (file->f_mode & FM_NO_CMTIME)
		return 0;
	const int sync_it = inode_needs_update_time(inode);
	if (sync_it <= 0)
		return sync_it;
	if (mnt_get_write_access(file->f_path.mnt))
		return 0;
	const int ret = inode_update_time(inode, sync_it);
	mnt_put_write_access(file->f_path.mnt);
	return ret;
}

int file_remove_privs(struct file *file)
{
	struct dentry *dentry = file->f_path.dentry;
	struct inode *inode = file_inode(file);
	if (!S_ISREG(inode->i_mode) || (inode->i_flags & INF_NOSEC))
		return 0;
	struct mnt_idmap *idmap = mnt_idmap(file->f_path.mnt);
	unsigned int kill = 0;
	const umode_t mode = inode->i_mode;
	if (mode & S_ISUID)
		kill |= AC_KILL_SUID;
	// Set-group-id without group execution marks mandatory locking, which stays.
	if ((mode & S_ISGID) && (mode & S_IXGRP))
		kill |= AC_KILL_SGID;
	if (!kill || capable_wrt_inode_uidgid(idmap, inode, CAP_FSETID))
		return 0;
	struct attr_change attr = {};
	attr.ia_valid = kill | AC_FORCE;
	return notify_change(idmap, dentry, &attr, nullptr);
}
