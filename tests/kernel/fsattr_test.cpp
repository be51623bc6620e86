// The attribute calls by name and descriptor on ramfs, through their
// wrappers: truncate, access, chmod, chown (and the 16-bit forms), fchdir,
// readlink, the utime family and vhangup, with their errors.
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/init_syscalls.h>
#include <kavro/ktest.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/stat.h>
#include <x86/syscall.h>
#include "deferred_files.h"
#include "unprivileged.h"
#include "user_calls.h"

using ktest_user::call;

namespace {

constexpr unsigned long AREA = ktest_user::USER_BASE + 0x300000;

// The inode a kernel name leads to (without following a last symlink when nofollow).
struct inode_of {
	struct path path = {};
	int error;
	explicit inode_of(const char *name, bool nofollow = false)
	{
		error = kern_path(name, nofollow ? 0 : WF_FOLLOW, &path);
	}
	~inode_of()
	{
		if (!error)
			path_put(&path);
	}
	struct inode *operator->() const { return path.dentry->d_inode; }
};

// A fresh regular file with the given mode (owned by root) and size.
void make_file(const char *name, umode_t mode, s64 size = 0)
{
	struct file *f = filp_open(name, O_CREAT | O_WRONLY | O_TRUNC, mode);
	if (IS_ERR(f))
		return;
	fput(f);
	release_deferred_files();
	init_chmod(name, mode);
	if (size)
		do_truncate(&nop_mnt_idmap, inode_of(name).path.dentry, size, 0, nullptr);
}

s64 size_of(const char *name) { return inode_of(name)->i_size; }
umode_t mode_of(const char *name, bool nofollow = false) { return inode_of(name, nofollow)->i_mode; }

} // namespace

KTEST(fsattr, truncate_by_name_and_descriptor)
{
	ktest_user::call_area u(AREA);
	ktest_user::private_fd_table t;
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	KEXPECT_EQ(init_mkdir("/attr_t", 0755), 0);
	make_file("/attr_t/f", 0644, 100);
	const unsigned long f = u.name("/attr_t/f");
	KEXPECT_EQ(call(__ia32_sys_truncate, f, 7), 0);
	KEXPECT_EQ(size_of("/attr_t/f"), 7);
	// Growing is allowed; negative lengths, directories and missing names are not.
	KEXPECT_EQ(call(__ia32_sys_truncate, f, 4096), 0);
	KEXPECT_EQ(size_of("/attr_t/f"), 4096);
	KEXPECT_EQ(call(__ia32_sys_truncate, f, static_cast<unsigned long>(-1)), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_truncate, u.name("/attr_t"), 0), -EISDIR);
	KEXPECT_EQ(call(__ia32_sys_truncate, u.name("/attr_t/none"), 0), -ENOENT);
	KEXPECT_EQ(call(__ia32_sys_truncate, u.unmapped(), 0), -EFAULT);
	// Truncation by name has no 2 GiB limit.
	KEXPECT_EQ(call(__ia32_sys_ia32_truncate64, f, 0, 1), 0);
	KEXPECT_EQ(size_of("/attr_t/f"), 0x100000000LL);
	// A file past 2 GiB opens only with large offsets asked for.
	KEXPECT_EQ(call(__ia32_sys_open, f, O_RDONLY), -EOVERFLOW);
	KEXPECT_EQ(call(__ia32_sys_truncate, f, 100), 0);

	const long rd = call(__ia32_sys_open, f, O_RDONLY);
	const long wr = call(__ia32_sys_open, f, O_WRONLY);
	const long big = call(__ia32_sys_open, f, O_WRONLY | O_BIGOFFSET);
	KEXPECT_GE(rd, 0);
	KEXPECT_GE(wr, 0);
	KEXPECT_GE(big, 0);
	KEXPECT_EQ(call(__ia32_sys_ftruncate, wr, 3), 0);
	KEXPECT_EQ(size_of("/attr_t/f"), 3);
	KEXPECT_EQ(call(__ia32_sys_ftruncate, rd, 1), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_ftruncate, wr, static_cast<unsigned long>(-5)), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_ftruncate, 99, 0), -EBADF);
	// Beyond 2^31 - 1 through the 64-bit call only with O_BIGOFFSET.
	KEXPECT_EQ(call(__ia32_sys_ia32_ftruncate64, wr, 0x80000000UL, 0), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_ia32_ftruncate64, big, 0x80000000UL, 0), 0);
	KEXPECT_EQ(size_of("/attr_t/f"), 0x80000000LL);
	const long dir = call(__ia32_sys_open, u.name("/attr_t"), O_RDONLY | O_DIRECTORY);
	KEXPECT_EQ(call(__ia32_sys_ftruncate, dir, 0), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_close_range, 0, ~0UL, 0), 0);

	// Truncation removes the set-user-id bit of a caller without capability 4.
	init_chmod("/attr_t/f", 04755);
	{
		unprivileged_scope user;
		KEXPECT_EQ(call(__ia32_sys_truncate, f, 1), 0);
	}
	KEXPECT_EQ(mode_of("/attr_t/f") & 07777, 0755);
	// Without write permission: -EACCES.
	init_chmod("/attr_t/f", 0444);
	{
		ktest_user::user_scope user(1000);
		KEXPECT_EQ(call(__ia32_sys_truncate, f, 0), -EACCES);
	}
}

KTEST(fsattr, access_checks_real_ids)
{
	ktest_user::call_area u(AREA);
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	KEXPECT_EQ(init_mkdir("/attr_a", 0755), 0);
	make_file("/attr_a/secret", 0600);
	make_file("/attr_a/tool", 0755);
	init_symlink("/attr_a/nothere", "/attr_a/dangling");
	const unsigned long secret = u.name("/attr_a/secret"), tool = u.name("/attr_a/tool");
	const unsigned long dangling = u.name("/attr_a/dangling");
	// Bad mode and flags come first.
	KEXPECT_EQ(call(__ia32_sys_access, secret, 8), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_faccessat2, AT_FDCWD, secret, 0, 0x8), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_access, secret, 4 | 2), 0);
	KEXPECT_EQ(call(__ia32_sys_access, u.name("/attr_a/none"), 0), -ENOENT);
	KEXPECT_EQ(call(__ia32_sys_access, u.unmapped(), 0), -EFAULT);
	// A dangling symlink exists only when not followed.
	KEXPECT_EQ(call(__ia32_sys_access, dangling, 0), -ENOENT);
	KEXPECT_EQ(call(__ia32_sys_faccessat2, AT_FDCWD, dangling, 0, AT_SYMLINK_NOFOLLOW), 0);
	// Root may not execute a file nobody may execute.
	KEXPECT_EQ(call(__ia32_sys_access, secret, 1), -EACCES);
	KEXPECT_EQ(call(__ia32_sys_faccessat, AT_FDCWD, tool, 1), 0);
	{
		// An ordinary user: no access to the root's private file.
		ktest_user::user_scope user(1000);
		KEXPECT_EQ(call(__ia32_sys_access, secret, 4), -EACCES);
		KEXPECT_EQ(call(__ia32_sys_access, tool, 4 | 1), 0);
		KEXPECT_EQ(call(__ia32_sys_access, tool, 2), -EACCES);
	}
	{
		// Real uid 1000 with effective root: access asks for the real ids,
		// AT_EACCESS for the effective ones.
		struct cred *c = prepare_creds();
		KEXPECT_TRUE(c != nullptr);
		if (!c)
			return;
		c->uid = kuid_t{1000};
		c->gid = kgid_t{1000};
		const struct cred *saved = override_creds(c);
		put_cred(c);
		KEXPECT_EQ(call(__ia32_sys_access, secret, 4), -EACCES);
		KEXPECT_EQ(call(__ia32_sys_faccessat2, AT_FDCWD, secret, 4, AT_EACCESS), 0);
		// The override lasted only for the call.
		KEXPECT_EQ(current_cred()->fsuid.val, 0u);
		revert_creds(saved);
	}
	// Capabilities follow the real ids as well: an ordinary user's
	// effective capabilities do not count, root's permitted ones do.
	make_file("/attr_a/other", 0600);
	KEXPECT_EQ(init_chown("/attr_a/other", 1000, 1000, 0), 0);
	const unsigned long other = u.name("/attr_a/other");
	const struct {
		u32 uid;
		kernel_cap_t effective, permitted;
		unsigned long target;
		long plain, eaccess;
	} cases[] = {
		{1000, CAP_VALID_MASK, CAP_VALID_MASK, secret, -EACCES, 0},
		{0, 0, CAP_VALID_MASK, other, 0, -EACCES},
	};
	for (const auto &c : cases) {
		struct cred *cr = prepare_creds();
		KEXPECT_TRUE(cr != nullptr);
		if (!cr)
			return;
		cr->uid = cr->euid = cr->fsuid = kuid_t{c.uid};
		cr->gid = cr->egid = cr->fsgid = kgid_t{c.uid};
		cr->caps_effective = c.effective;
		cr->caps_permitted = c.permitted;
		const struct cred *saved = override_creds(cr);
		put_cred(cr);
		KEXPECT_EQ(call(__ia32_sys_access, c.target, 4), c.plain);
		KEXPECT_EQ(call(__ia32_sys_faccessat2, AT_FDCWD, c.target, 4, AT_EACCESS), c.eaccess);
		revert_creds(saved);
	}
}

KTEST(fsattr, chmod_family)
{
	ktest_user::call_area u(AREA);
	ktest_user::private_fd_table t;
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	KEXPECT_EQ(init_mkdir("/attr_m", 0755), 0);
	make_file("/attr_m/f", 0644);
	init_symlink("/attr_m/f", "/attr_m/link");
	const unsigned long f = u.name("/attr_m/f"), link = u.name("/attr_m/link");
	// The type bits of the argument are ignored; the inode keeps its own.
	KEXPECT_EQ(call(__ia32_sys_chmod, f, 0170751), 0);
	KEXPECT_EQ(mode_of("/attr_m/f"), S_IFREG | 0751);
	// Through a symlink the target changes.
	KEXPECT_EQ(call(__ia32_sys_fchmodat, AT_FDCWD, link, 0600), 0);
	KEXPECT_EQ(mode_of("/attr_m/f"), S_IFREG | 0600);
	KEXPECT_EQ(mode_of("/attr_m/link", true), S_IFLNK | 0777);
	// fchmodat2: only AT_SYMLINK_NOFOLLOW and AT_FD_ITSELF; a symlink's own mode cannot change.
	KEXPECT_EQ(call(__ia32_sys_fchmodat2, AT_FDCWD, f, 0644, 0x200), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_fchmodat2, AT_FDCWD, link, 0644, AT_SYMLINK_NOFOLLOW), -EOPNOTSUPP);
	const long fd = call(__ia32_sys_open, f, O_RDONLY);
	KEXPECT_GE(fd, 0);
	KEXPECT_EQ(call(__ia32_sys_fchmodat2, fd, u.name(""), 0640, AT_FD_ITSELF), 0);
	KEXPECT_EQ(mode_of("/attr_m/f"), S_IFREG | 0640);
	KEXPECT_EQ(call(__ia32_sys_fchmod, fd, 04711), 0);
	KEXPECT_EQ(mode_of("/attr_m/f"), S_IFREG | 04711);
	KEXPECT_EQ(call(__ia32_sys_fchmod, 77, 0644), -EBADF);
	KEXPECT_EQ(call(__ia32_sys_chmod, u.unmapped(), 0644), -EFAULT);
	{
		// Only the owner (or capability 3) changes the mode.
		ktest_user::user_scope user(1000);
		KEXPECT_EQ(call(__ia32_sys_chmod, f, 0777), -EPERM);
	}
	KEXPECT_EQ(mode_of("/attr_m/f"), S_IFREG | 04711);
	KEXPECT_EQ(call(__ia32_sys_close, fd), 0);
}

KTEST(fsattr, chown_family)
{
	ktest_user::call_area u(AREA);
	ktest_user::private_fd_table t;
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	KEXPECT_EQ(init_mkdir("/attr_o", 0755), 0);
	make_file("/attr_o/f", 06755);
	init_symlink("/attr_o/f", "/attr_o/link");
	const unsigned long f = u.name("/attr_o/f"), link = u.name("/attr_o/link");
	KEXPECT_EQ(call(__ia32_sys_chown, f, 1000, 100), 0);
	{
		inode_of i("/attr_o/f");
		KEXPECT_EQ(i->i_uid.val, 1000u);
		KEXPECT_EQ(i->i_gid.val, 100u);
		// An owner change clears set-user-id, and set-group-id of a group-executable file.
		KEXPECT_EQ(i->i_mode & 07777, 0755);
	}
	// lchown changes the symlink itself; -1 leaves an id alone.
	KEXPECT_EQ(call(__ia32_sys_lchown, link, 5, ~0UL), 0);
	KEXPECT_EQ(inode_of("/attr_o/link", true)->i_uid.val, 5u);
	KEXPECT_EQ(inode_of("/attr_o/link", true)->i_gid.val, 0u);
	KEXPECT_EQ(inode_of("/attr_o/f")->i_uid.val, 1000u);
	// The 16-bit forms: 0xffff is -1.
	KEXPECT_EQ(call(__ia32_sys_chown16, f, 0xffff, 7), 0);
	KEXPECT_EQ(inode_of("/attr_o/f")->i_uid.val, 1000u);
	KEXPECT_EQ(inode_of("/attr_o/f")->i_gid.val, 7u);
	KEXPECT_EQ(call(__ia32_sys_lchown16, link, 6, 0xffff), 0);
	KEXPECT_EQ(inode_of("/attr_o/link", true)->i_uid.val, 6u);
	const long fd = call(__ia32_sys_open, f, O_RDONLY);
	KEXPECT_GE(fd, 0);
	KEXPECT_EQ(call(__ia32_sys_fchown16, fd, 0xffff, 0xffff), 0);
	KEXPECT_EQ(inode_of("/attr_o/f")->i_gid.val, 7u);
	// fchown with -1 and -1 only changes the change time.
	{
		inode_of i("/attr_o/f");
		i->i_ctime = {1, 0};
		KEXPECT_EQ(call(__ia32_sys_fchown, fd, ~0UL, ~0UL), 0);
		KEXPECT_EQ(i->i_uid.val, 1000u);
		KEXPECT_NE(i->i_ctime.tv_sec, 1);
	}
	KEXPECT_EQ(call(__ia32_sys_fchown, 99, 0, 0), -EBADF);
	KEXPECT_EQ(call(__ia32_sys_fchownat, AT_FDCWD, f, 0, 0, 0x200), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_fchownat, fd, u.name(""), 3, 3, AT_FD_ITSELF), 0);
	KEXPECT_EQ(inode_of("/attr_o/f")->i_uid.val, 3u);
	{
		// An ordinary user may not give a file away, nor take one.
		ktest_user::user_scope user(3);
		KEXPECT_EQ(call(__ia32_sys_chown, f, 4, ~0UL), -EPERM);
		KEXPECT_EQ(call(__ia32_sys_chown, f, 3, 3), 0); // its own group, as owner
	}
	KEXPECT_EQ(call(__ia32_sys_close, fd), 0);
}

KTEST(fsattr, fchdir_and_vhangup)
{
	ktest_user::call_area u(AREA);
	ktest_user::private_fd_table t;
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	KEXPECT_EQ(init_mkdir("/attr_d", 0755), 0);
	make_file("/attr_d/inside", 0644);
	make_file("/attr_d_file", 0644);
	const long dir = call(__ia32_sys_open, u.name("/attr_d"), O_LOCATION | O_DIRECTORY);
	const long reg = call(__ia32_sys_open, u.name("/attr_d_file"), O_RDONLY);
	KEXPECT_GE(dir, 0);
	KEXPECT_GE(reg, 0);
	KEXPECT_EQ(call(__ia32_sys_fchdir, reg), -ENOTDIR);
	KEXPECT_EQ(call(__ia32_sys_fchdir, 88), -EBADF);
	// A location-only descriptor serves.
	KEXPECT_EQ(call(__ia32_sys_fchdir, dir), 0);
	KEXPECT_EQ(call(__ia32_sys_access, u.name("inside"), 0), 0);
	KEXPECT_EQ(init_chdir("/"), 0);
	KEXPECT_EQ(call(__ia32_sys_access, u.name("inside"), 0), -ENOENT);
	KEXPECT_EQ(call(__ia32_sys_vhangup, 0), 0);
	{
		unprivileged_scope user;
		KEXPECT_EQ(call(__ia32_sys_vhangup, 0), -EPERM);
	}
	KEXPECT_EQ(call(__ia32_sys_close_range, 0, ~0UL, 0), 0);
}

KTEST(fsattr, readlink)
{
	ktest_user::call_area u(AREA);
	ktest_user::private_fd_table t;
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	KEXPECT_EQ(init_mkdir("/attr_r", 0755), 0);
	make_file("/attr_r/f", 0644);
	KEXPECT_EQ(init_symlink("some/target", "/attr_r/l"), 0);
	const unsigned long l = u.name("/attr_r/l");
	memset(u.buf, '#', 32);
	// No terminating NUL is written.
	KEXPECT_EQ(call(__ia32_sys_readlink, l, u.ubuf(), 32), 11);
	KEXPECT_EQ(memcmp(u.buf, "some/target#", 12), 0);
	// A short buffer takes a prefix.
	KEXPECT_EQ(call(__ia32_sys_readlink, l, u.ubuf() + 64, 4), 4);
	KEXPECT_EQ(memcmp(u.buf + 64, "some", 4), 0);
	// Size 0 (or below) fails before the name is looked at.
	KEXPECT_EQ(call(__ia32_sys_readlink, u.unmapped(), u.ubuf(), 0), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_readlink, l, u.ubuf(), static_cast<unsigned long>(-1)), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_readlink, u.name("/attr_r/f"), u.ubuf(), 32), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_readlink, u.name("/attr_r/none"), u.ubuf(), 32), -ENOENT);
	KEXPECT_EQ(call(__ia32_sys_readlink, l, u.unmapped(), 32), -EFAULT);
	// readlinkat: relative to a directory; an empty name reads the descriptor's own object.
	const long dir = call(__ia32_sys_open, u.name("/attr_r"), O_RDONLY | O_DIRECTORY);
	KEXPECT_EQ(call(__ia32_sys_readlinkat, dir, u.name("l"), u.ubuf(), 32), 11);
	KEXPECT_EQ(call(__ia32_sys_readlinkat, dir, u.name(""), u.ubuf(), 32), -ENOENT);
	const long lfd = call(__ia32_sys_open, l, O_LOCATION | O_NOFOLLOW);
	KEXPECT_GE(lfd, 0);
	KEXPECT_EQ(call(__ia32_sys_readlinkat, lfd, u.name(""), u.ubuf(), 32), 11);
	KEXPECT_EQ(call(__ia32_sys_close_range, 0, ~0UL, 0), 0);
}

KTEST(fsattr, utime_family)
{
	ktest_user::call_area u(AREA);
	ktest_user::private_fd_table t;
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	KEXPECT_EQ(init_mkdir("/attr_u", 0755), 0);
	make_file("/attr_u/f", 0666);
	const unsigned long f = u.name("/attr_u/f");
	const unsigned long ts = u.ubuf();
	s64 *ts64 = reinterpret_cast<s64 *>(u.buf);
	// utimensat with 64-bit records: explicit times.
	ts64[0] = 1000;
	ts64[1] = 5;
	ts64[2] = 0x100000000LL; // past 2038
	ts64[3] = 999999999;
	KEXPECT_EQ(call(__ia32_sys_utimensat, AT_FDCWD, f, ts, 0), 0);
	{
		inode_of i("/attr_u/f");
		KEXPECT_EQ(i->i_atime.tv_sec, 1000);
		KEXPECT_EQ(i->i_atime.tv_nsec, 5);
		KEXPECT_EQ(i->i_mtime.tv_sec, 0x100000000LL);
		KEXPECT_EQ(i->i_mtime.tv_nsec, 999999999);
	}
	// UTIME_OMIT keeps a time; UTIME_NOW sets it to now.
	ts64[1] = UTIME_OMIT;
	ts64[3] = UTIME_NOW;
	KEXPECT_EQ(call(__ia32_sys_utimensat, AT_FDCWD, f, ts, 0), 0);
	{
		inode_of i("/attr_u/f");
		KEXPECT_EQ(i->i_atime.tv_sec, 1000);
		KEXPECT_NE(i->i_mtime.tv_sec, 0x100000000LL);
	}
	// Both omitted: 0 without even looking at the name.
	ts64[3] = UTIME_OMIT;
	KEXPECT_EQ(call(__ia32_sys_utimensat, AT_FDCWD, u.name("/attr_u/none"), ts, 0), 0);
	// Nanoseconds out of range, bad flags, unreadable records.
	ts64[1] = 1000000000;
	KEXPECT_EQ(call(__ia32_sys_utimensat, AT_FDCWD, f, ts, 0), -EINVAL);
	ts64[1] = -1;
	KEXPECT_EQ(call(__ia32_sys_utimensat, AT_FDCWD, f, ts, 0), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_utimensat, AT_FDCWD, f, 0, 0x200), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_utimensat, AT_FDCWD, f, u.unmapped(), 0), -EFAULT);
	// The descriptor form (no name) takes no flags.
	const long fd = call(__ia32_sys_open, f, O_RDONLY);
	KEXPECT_EQ(call(__ia32_sys_utimensat, fd, 0, 0, AT_SYMLINK_NOFOLLOW), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_utimensat, 77, 0, 0, 0), -EBADF);
	s32 *ts32 = reinterpret_cast<s32 *>(u.buf);
	ts32[0] = 11;
	ts32[1] = 12;
	ts32[2] = 13;
	ts32[3] = 14;
	KEXPECT_EQ(call(__ia32_sys_utimensat_time32, fd, 0, ts, 0), 0);
	KEXPECT_EQ(inode_of("/attr_u/f")->i_mtime.tv_nsec, 14);
	// utimes and futimesat: microseconds, at most 999999.
	ts32[1] = 7;
	ts32[3] = 999999;
	KEXPECT_EQ(call(__ia32_sys_utimes_time32, f, ts), 0);
	KEXPECT_EQ(inode_of("/attr_u/f")->i_atime.tv_nsec, 7000);
	KEXPECT_EQ(inode_of("/attr_u/f")->i_mtime.tv_nsec, 999999000);
	ts32[3] = 1000000;
	KEXPECT_EQ(call(__ia32_sys_futimesat_time32, AT_FDCWD, f, ts), -EINVAL);
	ts32[3] = -1;
	KEXPECT_EQ(call(__ia32_sys_utimes_time32, f, ts), -EINVAL);
	// utime: seconds only; no record means now.
	ts32[0] = 42;
	ts32[1] = 43;
	KEXPECT_EQ(call(__ia32_sys_utime32, f, ts), 0);
	KEXPECT_EQ(inode_of("/attr_u/f")->i_mtime.tv_sec, 43);
	KEXPECT_EQ(inode_of("/attr_u/f")->i_mtime.tv_nsec, 0);
	KEXPECT_EQ(call(__ia32_sys_utime32, f, 0), 0);
	KEXPECT_NE(inode_of("/attr_u/f")->i_mtime.tv_sec, 43);
	{
		// Another user may touch a file it may write, but not set explicit times.
		ktest_user::user_scope user(1000);
		KEXPECT_EQ(call(__ia32_sys_utime32, f, 0), 0);
		KEXPECT_EQ(call(__ia32_sys_utime32, f, ts), -EPERM);
	}
	init_chmod("/attr_u/f", 0644);
	{
		ktest_user::user_scope user(1000);
		KEXPECT_EQ(call(__ia32_sys_utime32, f, 0), -EACCES);
	}
	KEXPECT_EQ(call(__ia32_sys_close, fd), 0);
}

KTEST(fsattr, fstatfs_by_descriptor)
{
	ktest_user::call_area u(AREA);
	ktest_user::private_fd_table t;
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	KEXPECT_EQ(init_mkdir("/attr_s", 0755), 0);
	KEXPECT_EQ(init_mount("none", "/attr_s", "ramfs", MR_RDONLY | MR_NOSUID, nullptr), 0);
	// A location-only descriptor serves as well as an opened one.
	const long fd = call(__ia32_sys_open, u.name("/attr_s"), O_LOCATION | O_DIRECTORY);
	KEXPECT_GE(fd, 0);
	u32 *rec = reinterpret_cast<u32 *>(u.buf);
	memset(u.buf, 0xff, 128);
	KEXPECT_EQ(call(__ia32_sys_fstatfs, static_cast<unsigned long>(fd), u.ubuf()), 0);
	KEXPECT_EQ(rec[0], 0x858458F6U);
	KEXPECT_EQ(rec[11], 0x1023U); // valid, read-only, nosuid, relatime
	memset(u.buf, 0xff, 128);
	KEXPECT_EQ(call(__ia32_sys_fstatfs64, static_cast<unsigned long>(fd), 84, u.ubuf()), 0);
	KEXPECT_EQ(rec[0], 0x858458F6U);
	KEXPECT_EQ(call(__ia32_sys_fstatfs64, static_cast<unsigned long>(fd), 88, u.ubuf()), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_fstatfs, 99, u.ubuf()), -EBADF);
	KEXPECT_EQ(call(__ia32_sys_fstatfs, static_cast<unsigned long>(fd), u.unmapped()), -EFAULT);
	KEXPECT_EQ(call(__ia32_sys_close, static_cast<unsigned long>(fd)), 0);
}

KTEST(fsattr, access_follows_mount_flags)
{
	ktest_user::call_area u(AREA);
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	KEXPECT_EQ(init_mkdir("/attr_nx", 0755), 0);
	KEXPECT_EQ(init_mount("none", "/attr_nx", "ramfs", MR_NOEXEC, nullptr), 0);
	make_file("/attr_nx/tool", 0755);
	KEXPECT_EQ(init_mkdir("/attr_nx/dir", 0755), 0);
	// Execution on a no-exec mount is refused even to root; directories are still searchable.
	KEXPECT_EQ(call(__ia32_sys_access, u.name("/attr_nx/tool"), 1), -EACCES);
	KEXPECT_EQ(call(__ia32_sys_access, u.name("/attr_nx/tool"), 4 | 2), 0);
	KEXPECT_EQ(call(__ia32_sys_access, u.name("/attr_nx/dir"), 1), 0);
	// Writing on a read-only mount: -EROFS once the permission itself is granted.
	KEXPECT_EQ(init_mount("none", "/attr_nx/dir", "ramfs", MR_RDONLY, nullptr), 0);
	KEXPECT_EQ(call(__ia32_sys_access, u.name("/attr_nx/dir"), 2), -EROFS);
	KEXPECT_EQ(call(__ia32_sys_access, u.name("/attr_nx/dir"), 4), 0);
}
