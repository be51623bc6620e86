// mount(2) and umount2 through their wrappers: new mounts of ramfs with
// flags and options, bind (plain and recursive), move, remount, propagation
// types, and the unmount rules (busy, lazy, expire), with their errors.
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/init_syscalls.h>
#include <kavro/ktest.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <x86/syscall.h>
#include "unprivileged.h"
#include "user_calls.h"

using ktest_user::call;

namespace {

constexpr unsigned long AREA = ktest_user::USER_BASE + 0x500000;

// The mount a kernel name resolves to (followed through mounts).
struct resolved {
	struct path path = {};
	int error;
	explicit resolved(const char *name) { error = kern_path(name, WF_FOLLOW, &path); }
	~resolved()
	{
		if (!error)
			path_put(&path);
	}
	bool mount_root() const { return !error && path.mnt->mnt_root == path.dentry; }
};

bool exists(const char *name) { return resolved(name).error == 0; }

long do_mount_call(ktest_user::call_area &u, const char *dev, const char *dir, const char *type, unsigned long flags,
		   const char *data = nullptr)
{
	return call(__ia32_sys_mount, dev ? u.name(dev) : 0, u.name(dir), type ? u.name(type) : 0, flags,
		    data ? u.name(data) : 0);
}

} // namespace

KTEST(mount, new_mounts_and_their_errors)
{
	ktest_user::call_area u(AREA);
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	KEXPECT_EQ(init_mkdir("/mt_new", 0755), 0);
	KEXPECT_EQ(init_mkdir("/mt_new/a", 0755), 0);
	KEXPECT_EQ(do_mount_call(u, "none", "/mt_new/a", "ramfs", MR_NOSUID | MR_NODEV | MR_NOEXEC), 0);
	{
		resolved r("/mt_new/a");
		KEXPECT_TRUE(r.mount_root());
		KEXPECT_EQ(r.path.mnt->mnt_flags & 0xff, MNTF_NOSUID | MNTF_NODEV | MNTF_NOEXEC | MNTF_RELATIME);
	}
	// The new file system is empty and separate from the directory below it.
	KEXPECT_EQ(init_mkdir("/mt_new/a/inside", 0755), 0);
	KEXPECT_TRUE(exists("/mt_new/a/inside"));
	// Options go to the file system's parser; an unknown one is refused.
	KEXPECT_EQ(init_mkdir("/mt_new/b", 0755), 0);
	KEXPECT_EQ(do_mount_call(u, "none", "/mt_new/b", "ramfs", 0, "mode=0700"), 0);
	KEXPECT_EQ(resolved("/mt_new/b").path.dentry->d_inode->i_mode & 07777, 0700);
	KEXPECT_EQ(do_mount_call(u, "none", "/mt_new/b", "ramfs", 0, "mode=abc"), -EINVAL);
	// Errors: no type, an unknown type, the never-allowed bit (before the
	// capability check), a missing directory, unreadable names and data.
	KEXPECT_EQ(do_mount_call(u, "none", "/mt_new/b", nullptr, 0), -EINVAL);
	KEXPECT_EQ(do_mount_call(u, "none", "/mt_new/b", "nosuchfs", 0), -ENODEV);
	{
		unprivileged_scope user;
		KEXPECT_EQ(do_mount_call(u, "none", "/mt_new/b", "ramfs", MR_NOUSER), -EINVAL);
		KEXPECT_EQ(do_mount_call(u, "none", "/mt_new/b", "ramfs", 0), -EPERM);
	}
	KEXPECT_EQ(do_mount_call(u, "none", "/mt_new/none", "ramfs", 0), -ENOENT);
	KEXPECT_EQ(call(__ia32_sys_mount, 0, u.name("/mt_new/b"), u.unmapped(), 0, 0), -EFAULT);
	KEXPECT_EQ(call(__ia32_sys_mount, 0, u.name("/mt_new/b"), u.name("ramfs"), 0, u.unmapped()), -EFAULT);
	// Data that ends where the user memory ends is taken up to there.
	const unsigned long tail = u.ubuf() + 0x1000 - 10;
	memcpy(u.buf + 0x1000 - 10, "mode=0711", 10);
	KEXPECT_EQ(call(__ia32_sys_mount, 0, u.name("/mt_new/b"), u.name("ramfs"), 0, tail), 0);
	KEXPECT_EQ(resolved("/mt_new/b").path.dentry->d_inode->i_mode & 07777, 0711);
	// The historical magic in the upper 16 bits is dropped.
	KEXPECT_EQ(init_mkdir("/mt_new/c", 0755), 0);
	KEXPECT_EQ(do_mount_call(u, "none", "/mt_new/c", "ramfs", 0xC0ED0000UL | MR_RDONLY), 0);
	KEXPECT_TRUE(resolved("/mt_new/c").path.mnt->mnt_flags & MNTF_READONLY);
	KEXPECT_EQ(init_mkdir("/mt_new/c/x", 0755), -EROFS);
	// Unmount them all again: the directories below come back.
	static const char *const names1[] = {"/mt_new/a", "/mt_new/b", "/mt_new/b", "/mt_new/c"};
	for (const char *d : names1)
		KEXPECT_EQ(call(__ia32_sys_umount, u.name(d), 0), 0);
	KEXPECT_FALSE(exists("/mt_new/a/inside"));
	KEXPECT_FALSE(resolved("/mt_new/b").mount_root());
}

KTEST(mount, umount_rules)
{
	ktest_user::call_area u(AREA);
	ktest_user::private_fd_table t;
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	KEXPECT_EQ(init_mkdir("/mt_um", 0755), 0);
	KEXPECT_EQ(init_mkdir("/mt_um/m", 0755), 0);
	KEXPECT_EQ(init_mkdir("/mt_um/plain", 0755), 0);
	KEXPECT_EQ(do_mount_call(u, "none", "/mt_um/m", "ramfs", 0), 0);
	const unsigned long m = u.name("/mt_um/m");
	// Bad flags; a directory that is no mount root; unprivileged callers.
	KEXPECT_EQ(call(__ia32_sys_umount, m, 0x10), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_umount, m, UMOUNT_FORCE | UMOUNT_EXPIRE), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/mt_um/plain"), 0), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/mt_um/none"), 0), -ENOENT);
	{
		unprivileged_scope user;
		KEXPECT_EQ(call(__ia32_sys_umount, m, 0), -EPERM);
	}
	// An open file keeps it busy; a lazy unmount detaches it all the same.
	KEXPECT_EQ(init_mkdir("/mt_um/m/d", 0755), 0);
	const long fd = call(__ia32_sys_open, u.name("/mt_um/m/d"), O_RDONLY | O_DIRECTORY);
	KEXPECT_GE(fd, 0);
	KEXPECT_EQ(call(__ia32_sys_umount, m, 0), -EBUSY);
	KEXPECT_EQ(call(__ia32_sys_umount, m, UMOUNT_DETACH), 0);
	KEXPECT_FALSE(exists("/mt_um/m/d"));
	// The detached file system still serves the open descriptor.
	KEXPECT_EQ(call(__ia32_sys_mkdirat, static_cast<unsigned long>(fd), u.name("sub"), 0755), 0);
	KEXPECT_EQ(call(__ia32_sys_close, static_cast<unsigned long>(fd)), 0);
	// A mount with a mount below it is busy too.
	KEXPECT_EQ(do_mount_call(u, "none", "/mt_um/m", "ramfs", 0), 0);
	KEXPECT_EQ(init_mkdir("/mt_um/m/inner", 0755), 0);
	KEXPECT_EQ(do_mount_call(u, "none", "/mt_um/m/inner", "ramfs", 0), 0);
	KEXPECT_EQ(call(__ia32_sys_umount, m, 0), -EBUSY);
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/mt_um/m/inner"), 0), 0);
	// Expiry: the first call marks, a second with nothing in between unmounts.
	KEXPECT_EQ(call(__ia32_sys_umount, m, UMOUNT_EXPIRE | UMOUNT_DETACH), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_umount, m, UMOUNT_EXPIRE), -EAGAIN);
	KEXPECT_TRUE(resolved("/mt_um/m").mount_root()); // a use clears the mark
	KEXPECT_EQ(call(__ia32_sys_umount, m, UMOUNT_EXPIRE), -EAGAIN);
	KEXPECT_EQ(call(__ia32_sys_umount, m, UMOUNT_EXPIRE), 0);
	KEXPECT_FALSE(resolved("/mt_um/m").mount_root());
	// The old call: no flags, following links.
	KEXPECT_EQ(do_mount_call(u, "none", "/mt_um/m", "ramfs", 0), 0);
	KEXPECT_EQ(init_symlink("/mt_um/m", "/mt_um/link"), 0);
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/mt_um/link"), UMOUNT_NOFOLLOW), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_oldumount, u.name("/mt_um/link")), 0);
	KEXPECT_FALSE(resolved("/mt_um/m").mount_root());
}

KTEST(mount, bind_move_remount_and_types)
{
	ktest_user::call_area u(AREA);
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	KEXPECT_EQ(init_mkdir("/mt_b", 0755), 0);
	static const char *const names2[] = {"/mt_b/src", "/mt_b/one", "/mt_b/all", "/mt_b/moved", "/mt_b/file_target"};
	for (const char *d : names2)
		KEXPECT_EQ(init_mkdir(d, 0755), 0);
	KEXPECT_EQ(do_mount_call(u, "none", "/mt_b/src", "ramfs", MR_NOATIME), 0);
	KEXPECT_EQ(init_mkdir("/mt_b/src/sub", 0755), 0);
	KEXPECT_EQ(do_mount_call(u, "none", "/mt_b/src/sub", "ramfs", 0), 0);
	KEXPECT_EQ(init_mkdir("/mt_b/src/sub/deep", 0755), 0);
	// A plain bind shows the source's file system without the mounts below it.
	KEXPECT_EQ(do_mount_call(u, "/mt_b/src", "/mt_b/one", nullptr, MR_BIND), 0);
	KEXPECT_TRUE(exists("/mt_b/one/sub"));
	KEXPECT_FALSE(exists("/mt_b/one/sub/deep"));
	KEXPECT_EQ(resolved("/mt_b/one").path.dentry, resolved("/mt_b/src").path.dentry);
	// A recursive one copies them; the magic-carrying form is the same call.
	KEXPECT_EQ(do_mount_call(u, "/mt_b/src", "/mt_b/all", nullptr, 0xC0ED0000UL | MR_BIND | MR_REC), 0);
	KEXPECT_TRUE(exists("/mt_b/all/sub/deep"));
	// Bind errors: no source, a source that does not exist, a file onto a directory.
	KEXPECT_EQ(do_mount_call(u, "", "/mt_b/one", nullptr, MR_BIND), -EINVAL);
	KEXPECT_EQ(do_mount_call(u, "/mt_b/nothere", "/mt_b/one", nullptr, MR_BIND), -ENOENT);
	struct file *f = filp_open("/mt_b/afile", O_CREAT | O_WRONLY, 0644);
	KEXPECT_FALSE(IS_ERR(f));
	if (!IS_ERR(f))
		fput(f);
	KEXPECT_EQ(do_mount_call(u, "/mt_b/afile", "/mt_b/file_target", nullptr, MR_BIND), -ENOTDIR);
	// An unbindable mount cannot be bound; private undoes it; shared and
	// slave need propagation, which mounts do not have.
	KEXPECT_EQ(do_mount_call(u, nullptr, "/mt_b/one", nullptr, MR_UNBINDABLE), 0);
	KEXPECT_EQ(do_mount_call(u, "/mt_b/one", "/mt_b/moved", nullptr, MR_BIND), -EINVAL);
	KEXPECT_EQ(do_mount_call(u, nullptr, "/mt_b/one", nullptr, MR_PRIVATE | MR_REC | MR_SILENT), 0);
	KEXPECT_EQ(do_mount_call(u, nullptr, "/mt_b/one", nullptr, MR_PRIVATE | MR_UNBINDABLE), -EINVAL);
	KEXPECT_EQ(do_mount_call(u, nullptr, "/mt_b/one/sub", nullptr, MR_PRIVATE), -EINVAL); // not a mount root
	KEXPECT_EQ(do_mount_call(u, nullptr, "/mt_b/one", nullptr, MR_SHARED), -EINVAL);
	// Move: the mount and what is mounted below it go together.
	KEXPECT_EQ(do_mount_call(u, "/mt_b/all", "/mt_b/moved", nullptr, MR_MOVE), 0);
	KEXPECT_TRUE(exists("/mt_b/moved/sub/deep"));
	KEXPECT_FALSE(resolved("/mt_b/all").mount_root());
	KEXPECT_EQ(do_mount_call(u, "/mt_b/moved", "/mt_b/moved/sub/deep", nullptr, MR_MOVE), -ELOOP);
	KEXPECT_EQ(do_mount_call(u, "/mt_b/moved/sub/deep", "/mt_b/all", nullptr, MR_MOVE), -EINVAL);
	// Remount: read-only; without atime flags the mount keeps noatime.
	KEXPECT_EQ(do_mount_call(u, nullptr, "/mt_b/src", nullptr, MR_REMOUNT | MR_RDONLY), 0);
	{
		resolved r("/mt_b/src");
		KEXPECT_TRUE(r.path.mnt->mnt_flags & MNTF_NOATIME);
		KEXPECT_TRUE(r.path.mnt->mnt_flags & MNTF_READONLY);
		KEXPECT_TRUE(r.path.mnt->mnt_sb->s_flags & SBF_RDONLY);
	}
	KEXPECT_EQ(init_mkdir("/mt_b/src/no", 0755), -EROFS);
	KEXPECT_EQ(do_mount_call(u, nullptr, "/mt_b/src", nullptr, MR_REMOUNT | MR_STRICTATIME), 0);
	KEXPECT_FALSE(resolved("/mt_b/src").path.mnt->mnt_flags & (MNTF_NOATIME | MNTF_RELATIME));
	KEXPECT_EQ(init_mkdir("/mt_b/src/yes", 0755), 0);
	// Remount with bind changes one mount only: the bind stays writable below a read-only one.
	KEXPECT_EQ(do_mount_call(u, nullptr, "/mt_b/one", nullptr, MR_REMOUNT | MR_BIND | MR_RDONLY), 0);
	KEXPECT_EQ(init_mkdir("/mt_b/one/no", 0755), -EROFS);
	KEXPECT_EQ(init_mkdir("/mt_b/src/again", 0755), 0);
	KEXPECT_EQ(do_mount_call(u, nullptr, "/mt_b/one/sub", nullptr, MR_REMOUNT), -EINVAL);
	static const char *const names3[] = {"/mt_b/one", "/mt_b/moved", "/mt_b/src"};
	for (const char *d : names3)
		KEXPECT_EQ(call(__ia32_sys_umount, u.name(d), UMOUNT_DETACH), 0);
	KEXPECT_FALSE(exists("/mt_b/src/sub"));
}
