// mount(2) and umount2 through their wrappers: new mounts of ramfs with
// flags and options, bind (plain and recursive), move, remount, propagation
// types, and the unmount rules (busy, lazy, expire), with their errors.
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fs_struct.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/stat.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/file.h>
#include <kavro/init_syscalls.h>
#include <kavro/ktest.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/read_write.h>
#include <x86/syscall.h>
#include "deferred_files.h"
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
	KEXPECT_EQ(call(__ia32_sys_umount, m, UMOUNT_EXPIRE), -EBUSY);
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
	// An unbindable mount cannot be bound; private undoes it.
	KEXPECT_EQ(do_mount_call(u, nullptr, "/mt_b/one", nullptr, MR_UNBINDABLE), 0);
	KEXPECT_EQ(do_mount_call(u, "/mt_b/one", "/mt_b/moved", nullptr, MR_BIND), -EINVAL);
	KEXPECT_EQ(do_mount_call(u, nullptr, "/mt_b/one", nullptr, MR_PRIVATE | MR_REC | MR_SILENT), 0);
	KEXPECT_EQ(do_mount_call(u, nullptr, "/mt_b/one", nullptr, MR_PRIVATE | MR_UNBINDABLE), -EINVAL);
	KEXPECT_EQ(do_mount_call(u, nullptr, "/mt_b/one/sub", nullptr, MR_PRIVATE), -EINVAL); // not a mount root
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

namespace {

// The whole text of a listing of the current task's namespace, read through
// the sequence file in pieces of chunk bytes into the user page.
struct listing {
	static constexpr size_t SIZE = 2048;
	char *text;
	long len = -1;
	listing(ktest_user::call_area &u, int (*show)(struct seq_file *, struct vfsmount *), size_t chunk = 4000)
	{
		text = static_cast<char *>(kzalloc(SIZE, GFP_KERNEL));
		if (!text)
			return;
		struct file *f = alloc_empty_file(O_RDONLY, current_cred());
		if (IS_ERR(f))
			return;
		if (mounts_open_task(current, f, show) == 0) {
			s64 pos = 0;
			len = 0;
			for (;;) {
				const ssize_t n = seq_read(f, reinterpret_cast<char __user *>(u.ubuf()), chunk, &pos);
				if (n <= 0 || len + n >= static_cast<long>(SIZE)) {
					len = n < 0 ? n : len;
					break;
				}
				memcpy(text + len, u.buf, static_cast<size_t>(n));
				len += n;
			}
			mounts_release(nullptr, f);
		}
		fput(f);
	}
	~listing() { kfree(text); }
	listing(const listing &) = delete;
	listing &operator=(const listing &) = delete;
	bool has(const char *s) const { return len > 0 && strstr(text, s) != nullptr; }
};

// Gives the test task a file-system context of its own (a copy of what it
// uses now) for the scope; root_at, when given, becomes its root.
struct private_fs {
	struct fs_struct *saved, *mine;
	explicit private_fs(const char *root_at = nullptr) : saved(current->fs)
	{
		mine = copy_fs_struct(current_fs());
		if (!mine)
			return;
		struct path root;
		if (root_at && kern_path(root_at, WF_FOLLOW, &root) == 0) {
			set_fs_root(mine, &root);
			path_put(&root);
		}
		current->fs = mine;
	}
	~private_fs()
	{
		current->fs = saved;
		if (mine)
			free_fs_struct(mine);
	}
	bool ok() const { return mine != nullptr; }
};

} // namespace

KTEST(mount, proc_listings)
{
	ktest_user::call_area u(AREA);
	private_fs fs;
	KEXPECT_TRUE(u.ok && fs.ok());
	if (!u.ok || !fs.ok())
		return;
	KEXPECT_EQ(init_mkdir("/mt_l", 0755), 0);
	KEXPECT_EQ(init_mkdir("/mt_l/with space", 0755), 0);
	KEXPECT_EQ(init_mkdir("/mt_l/b", 0755), 0);
	KEXPECT_EQ(do_mount_call(u, "dev#1", "/mt_l/with space", "ramfs", MR_NOSUID), 0);
	KEXPECT_EQ(init_mkdir("/mt_l/with space/sub", 0755), 0);
	KEXPECT_EQ(do_mount_call(u, nullptr, "/mt_l/with space", nullptr, MR_REMOUNT | MR_NOSUID | MR_RDONLY), 0);
	KEXPECT_EQ(do_mount_call(u, "/mt_l/with space/sub", "/mt_l/b", nullptr, MR_BIND), 0);
	// The bind is writable as a mount, over a read-only super block.
	KEXPECT_EQ(do_mount_call(u, nullptr, "/mt_l/b", nullptr, MR_REMOUNT | MR_BIND), 0);
	listing mounts(u, show_vfsmnt);
	KEXPECT_GT(mounts.len, 0);
	KEXPECT_TRUE(mounts.has("rootfs / rootfs rw 0 0\n"));
	KEXPECT_TRUE(mounts.has("dev\\0431 /mt_l/with\\040space ramfs ro,nosuid,relatime 0 0\n"));
	KEXPECT_TRUE(mounts.has("dev\\0431 /mt_l/b ramfs ro,relatime 0 0\n"));
	// mountinfo: the bind's root within its file system, and both read-only states.
	listing info(u, show_mountinfo);
	KEXPECT_TRUE(info.has(" /sub /mt_l/b rw,relatime - ramfs dev\\0431 ro\n"));
	KEXPECT_TRUE(info.has(" / /mt_l/with\\040space ro,nosuid,relatime - ramfs dev\\0431 ro\n"));
	listing stats(u, show_vfsstat);
	KEXPECT_TRUE(stats.has("device dev\\0431 mounted on /mt_l/b with fstype ramfs\n"));
	// Read in pieces of 7 bytes, the text is the same.
	listing pieces(u, show_mountinfo, 7);
	KEXPECT_EQ(pieces.len, info.len);
	KEXPECT_EQ(memcmp(pieces.text, info.text, listing::SIZE), 0);
	{
		// A reader whose root is /mt_l sees only what lies below it, named from there.
		private_fs below_root("/mt_l");
		KEXPECT_TRUE(below_root.ok());
		listing below(u, show_vfsmnt);
		KEXPECT_TRUE(below.has("dev\\0431 /b ramfs"));
		KEXPECT_FALSE(below.has("rootfs"));
	}
	// Polling: readable; after a change also error and priority, once.
	struct file *f = alloc_empty_file(O_RDONLY, current_cred());
	KEXPECT_FALSE(IS_ERR(f));
	if (IS_ERR(f))
		return;
	KEXPECT_EQ(mounts_open_task(current, f, show_mountinfo), 0);
	KEXPECT_EQ(mounts_poll(f, nullptr), 0x41u);
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/mt_l/b"), 0), 0);
	KEXPECT_EQ(mounts_poll(f, nullptr), 0x4Bu);
	KEXPECT_EQ(mounts_poll(f, nullptr), 0x41u);
	mounts_release(nullptr, f);
	fput(f);
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/mt_l/with space"), 0), 0);
	KEXPECT_FALSE(listing(u, show_vfsmnt).has("dev\\0431"));
}

KTEST(mount, proc_mounts_file)
{
	ktest_user::call_area u(AREA);
	private_fs fs;
	KEXPECT_TRUE(u.ok && fs.ok());
	if (!u.ok || !fs.ok())
		return;
	// What a shell's "mount -t proc proc /dir" and "mount" do.
	KEXPECT_EQ(init_mkdir("/mt_proc", 0555), 0);
	KEXPECT_EQ(do_mount_call(u, "proc", "/mt_proc", "proc", MR_NOSUID | MR_NODEV | MR_NOEXEC), 0);
	char *buf = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
	KEXPECT_TRUE(buf != nullptr);
	if (!buf)
		return;
	static const char *const files[] = {"/mt_proc/self/mounts", "/mt_proc/mounts"};
	for (const char *name : files) {
		struct file *f = filp_open(name, O_RDONLY, 0);
		KEXPECT_FALSE(IS_ERR(f));
		if (IS_ERR(f))
			continue;
		s64 pos = 0;
		const ssize_t n = kernel_read(f, buf, 4095, &pos);
		__fput_sync(f);
		KEXPECT_GT(n, 0);
		buf[n > 0 ? n : 0] = 0;
		KEXPECT_TRUE(strstr(buf, "proc /mt_proc proc rw,nosuid,nodev,noexec,relatime 0 0\n") != nullptr);
	}
	struct file *f = filp_open("/mt_proc/self/mountinfo", O_RDONLY, 0);
	KEXPECT_FALSE(IS_ERR(f));
	if (!IS_ERR(f)) {
		s64 pos = 0;
		const ssize_t n = kernel_read(f, buf, 4095, &pos);
		buf[n > 0 ? n : 0] = 0;
		KEXPECT_TRUE(strstr(buf, " / /mt_proc rw,nosuid,nodev,noexec,relatime - proc proc rw\n") != nullptr);
		__fput_sync(f);
	}
	kfree(buf);
	release_deferred_files();
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/mt_proc"), 0), 0);
}

KTEST(mount, pivot_root)
{
	ktest_user::call_area u(AREA);
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	KEXPECT_EQ(init_mkdir("/mt_pr", 0755), 0);
	KEXPECT_EQ(init_mkdir("/mt_pr/a", 0755), 0);
	KEXPECT_EQ(do_mount_call(u, "old-root", "/mt_pr/a", "ramfs", 0), 0);
	KEXPECT_EQ(init_mkdir("/mt_pr/a/new", 0755), 0);
	KEXPECT_EQ(init_mkdir("/mt_pr/a/plain", 0755), 0);
	KEXPECT_EQ(do_mount_call(u, "new-root", "/mt_pr/a/new", "ramfs", 0), 0);
	KEXPECT_EQ(init_mkdir("/mt_pr/a/new/old", 0755), 0);
	KEXPECT_EQ(init_mkdir("/mt_pr/a/new/marker", 0755), 0);
	// From the namespace's own root (which sits on nothing): refused.
	KEXPECT_EQ(call(__ia32_sys_pivot_root, u.name("/mt_pr/a/new"), u.name("/mt_pr/a/new/old")), -EINVAL);
	{
		// A task whose root and working directory are the mount at /mt_pr/a.
		private_fs fs("/mt_pr/a");
		KEXPECT_TRUE(fs.ok());
		KEXPECT_EQ(init_chdir("/"), 0);
		{
			unprivileged_scope user;
			KEXPECT_EQ(call(__ia32_sys_pivot_root, u.name("/new"), u.name("/new/old")), -EPERM);
		}
		// A directory of the root mount is the root mount; one inside the new mount is no mount root.
		KEXPECT_EQ(call(__ia32_sys_pivot_root, u.name("/plain"), u.name("/new/old")), -EBUSY);
		KEXPECT_EQ(call(__ia32_sys_pivot_root, u.name("/new/marker"), u.name("/new/old")), -EINVAL);
		KEXPECT_EQ(call(__ia32_sys_pivot_root, u.name("/"), u.name("/new/old")), -EBUSY);
		KEXPECT_EQ(call(__ia32_sys_pivot_root, u.name("/new"), u.name("/")), -EBUSY);
		KEXPECT_EQ(call(__ia32_sys_pivot_root, u.name("/new"), u.name("/new/none")), -ENOENT);
		KEXPECT_EQ(call(__ia32_sys_pivot_root, u.name("/new"), u.name("/new/old")), 0);
		// The task now lives in the new root, the old one under /old.
		KEXPECT_TRUE(exists("/marker"));
		KEXPECT_TRUE(exists("/old/plain"));
		KEXPECT_TRUE(exists("marker")); // the working directory moved too
	}
	// Seen from the namespace root: the new root took the old one's place.
	KEXPECT_TRUE(exists("/mt_pr/a/marker"));
	KEXPECT_TRUE(exists("/mt_pr/a/old/plain"));
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/mt_pr/a/old"), 0), 0);
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/mt_pr/a"), 0), 0);
	KEXPECT_FALSE(resolved("/mt_pr/a").mount_root());
}

KTEST(mount, open_tree_and_move_mount)
{
	ktest_user::call_area u(AREA);
	ktest_user::private_fd_table t;
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	KEXPECT_EQ(init_mkdir("/mt_ot", 0755), 0);
	KEXPECT_EQ(init_mkdir("/mt_ot/src", 0755), 0);
	KEXPECT_EQ(init_mkdir("/mt_ot/dst", 0755), 0);
	KEXPECT_EQ(init_mkdir("/mt_ot/dst2", 0755), 0);
	KEXPECT_EQ(do_mount_call(u, "none", "/mt_ot/src", "ramfs", 0), 0);
	KEXPECT_EQ(init_mkdir("/mt_ot/src/sub", 0755), 0);
	KEXPECT_EQ(do_mount_call(u, "none", "/mt_ot/src/sub", "ramfs", 0), 0);
	KEXPECT_EQ(init_mkdir("/mt_ot/src/sub/deep", 0755), 0);
	const unsigned long src = u.name("/mt_ot/src");
	// Flag rules: unknown bits; recursive without clone; clone needs the capability.
	KEXPECT_EQ(call(__ia32_sys_open_tree, AT_FDCWD, src, 0x2), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_open_tree, AT_FDCWD, src, 0x8000), -EINVAL);
	{
		unprivileged_scope user;
		KEXPECT_EQ(call(__ia32_sys_open_tree, AT_FDCWD, src, 0x1), -EPERM);
		KEXPECT_EQ(call(__ia32_sys_move_mount, AT_FDCWD, src, AT_FDCWD, u.name("/mt_ot/dst"), 0), -EPERM);
	}
	// Without clone: a location-only descriptor of the path itself.
	const long plain = call(__ia32_sys_open_tree, AT_FDCWD, src, 0);
	KEXPECT_GE(plain, 0);
	KEXPECT_EQ(call(__ia32_sys_close, static_cast<unsigned long>(plain)), 0);
	// A recursive clone attached with move_mount shows the whole tree.
	const long tree = call(__ia32_sys_open_tree, AT_FDCWD, src, 0x1 | 0x8000 | 0x80000);
	KEXPECT_GE(tree, 0);
	KEXPECT_EQ(call(__ia32_sys_move_mount, static_cast<unsigned long>(tree), u.name(""), AT_FDCWD,
			u.name("/mt_ot/dst"), 0x4),
		   0);
	KEXPECT_TRUE(exists("/mt_ot/dst/sub/deep"));
	// Once attached, closing the descriptor leaves it mounted.
	KEXPECT_EQ(call(__ia32_sys_close, static_cast<unsigned long>(tree)), 0);
	KEXPECT_TRUE(exists("/mt_ot/dst/sub/deep"));
	// A clone that is never attached goes with its descriptor.
	const long lone = call(__ia32_sys_open_tree, AT_FDCWD, src, 0x1);
	KEXPECT_GE(lone, 0);
	KEXPECT_EQ(call(__ia32_sys_close, static_cast<unsigned long>(lone)), 0);
	// move_mount of an attached mount; its errors.
	KEXPECT_EQ(call(__ia32_sys_move_mount, AT_FDCWD, u.name("/mt_ot/dst"), AT_FDCWD, u.name("/mt_ot/dst2"), 0x400),
		   -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_move_mount, AT_FDCWD, u.name("/mt_ot/dst"), AT_FDCWD, u.name("/mt_ot/dst2"), 0x300),
		   -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_move_mount, AT_FDCWD, u.name("/mt_ot/dst"), AT_FDCWD, u.name("/mt_ot/dst/sub"), 0),
		   -ELOOP);
	KEXPECT_EQ(call(__ia32_sys_move_mount, AT_FDCWD, u.name("/mt_ot/dst"), AT_FDCWD, u.name("/mt_ot/dst2"), 0), 0);
	KEXPECT_TRUE(exists("/mt_ot/dst2/sub/deep"));
	KEXPECT_FALSE(resolved("/mt_ot/dst").mount_root());
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/mt_ot/dst2/sub"), 0), 0);
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/mt_ot/dst2"), 0), 0);
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/mt_ot/src/sub"), 0), 0);
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/mt_ot/src"), 0), 0);
}

KTEST(mount, mount_setattr)
{
	ktest_user::call_area u(AREA);
	ktest_user::private_fd_table t;
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	KEXPECT_EQ(init_mkdir("/mt_sa", 0755), 0);
	KEXPECT_EQ(init_mkdir("/mt_sa/m", 0755), 0);
	KEXPECT_EQ(do_mount_call(u, "none", "/mt_sa/m", "ramfs", 0), 0);
	KEXPECT_EQ(init_mkdir("/mt_sa/m/in", 0755), 0);
	KEXPECT_EQ(do_mount_call(u, "none", "/mt_sa/m/in", "ramfs", 0), 0);
	const unsigned long m = u.name("/mt_sa/m");
	u64 *attr = reinterpret_cast<u64 *>(u.buf);
	const unsigned long uattr = u.ubuf();
	memset(u.buf, 0, 64);
	// Sizes, flags, the record's tail and its fields.
	KEXPECT_EQ(call(__ia32_sys_mount_setattr, AT_FDCWD, m, 0, uattr, 24), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_mount_setattr, AT_FDCWD, m, 0, uattr, 4097), -E2BIG);
	KEXPECT_EQ(call(__ia32_sys_mount_setattr, AT_FDCWD, m, 0x1, uattr, 32), -EINVAL);
	attr[4] = 1;
	KEXPECT_EQ(call(__ia32_sys_mount_setattr, AT_FDCWD, m, 0, uattr, 40), -E2BIG);
	attr[4] = 0;
	KEXPECT_EQ(call(__ia32_sys_mount_setattr, AT_FDCWD, m, 0, uattr, 40), 0); // nothing asked
	KEXPECT_EQ(call(__ia32_sys_mount_setattr, AT_FDCWD, m, 0, u.unmapped(), 32), -EFAULT);
	attr[0] = 0x10; // noatime without clearing the atime field
	KEXPECT_EQ(call(__ia32_sys_mount_setattr, AT_FDCWD, m, 0, uattr, 32), -EINVAL);
	attr[0] = 0x400; // not an attribute
	KEXPECT_EQ(call(__ia32_sys_mount_setattr, AT_FDCWD, m, 0, uattr, 32), -EINVAL);
	attr[0] = 0;
	attr[2] = MR_PRIVATE | MR_SHARED;
	KEXPECT_EQ(call(__ia32_sys_mount_setattr, AT_FDCWD, m, 0, uattr, 32), -EINVAL);
	attr[2] = 0;
	attr[0] = 0x100000; // id mapping: no user namespace can be named
	attr[3] = 999;
	KEXPECT_EQ(call(__ia32_sys_mount_setattr, AT_FDCWD, m, 0, uattr, 32), -EBADF);
	{
		unprivileged_scope user;
		attr[0] = 0x1;
		KEXPECT_EQ(call(__ia32_sys_mount_setattr, AT_FDCWD, m, 0, uattr, 32), -EPERM);
	}
	// Read-only and noatime on the whole tree.
	attr[0] = 0x1 | 0x10;
	attr[1] = 0x70;
	attr[3] = 0;
	KEXPECT_EQ(call(__ia32_sys_mount_setattr, AT_FDCWD, m, 0x8000, uattr, 32), 0);
	KEXPECT_EQ(resolved("/mt_sa/m/in").path.mnt->mnt_flags & (MNTF_READONLY | MNTF_NOATIME | MNTF_RELATIME),
		   MNTF_READONLY | MNTF_NOATIME);
	KEXPECT_EQ(init_mkdir("/mt_sa/m/x", 0755), -EROFS);
	// Clearing read-only on the top only; a path that is no mount root is refused.
	attr[0] = 0;
	attr[1] = 0x1;
	KEXPECT_EQ(call(__ia32_sys_mount_setattr, AT_FDCWD, m, 0, uattr, 32), 0);
	KEXPECT_EQ(init_mkdir("/mt_sa/m/x", 0755), 0);
	KEXPECT_EQ(init_mkdir("/mt_sa/m/in/x", 0755), -EROFS);
	KEXPECT_EQ(call(__ia32_sys_mount_setattr, AT_FDCWD, u.name("/mt_sa/m/x"), 0, uattr, 32), -EINVAL);
	// A writer holds read-only off.
	struct file *w = filp_open("/mt_sa/m/file", O_CREAT | O_WRONLY, 0644);
	KEXPECT_FALSE(IS_ERR(w));
	attr[0] = 0x1;
	attr[1] = 0;
	KEXPECT_EQ(call(__ia32_sys_mount_setattr, AT_FDCWD, m, 0, uattr, 32), -EBUSY);
	if (!IS_ERR(w))
		__fput_sync(w);
	KEXPECT_EQ(call(__ia32_sys_mount_setattr, AT_FDCWD, m, 0, uattr, 32), 0);
	// Propagation: unbindable, then private again.
	memset(u.buf, 0, 32);
	attr[2] = MR_UNBINDABLE;
	KEXPECT_EQ(call(__ia32_sys_mount_setattr, AT_FDCWD, m, 0, uattr, 32), 0);
	KEXPECT_TRUE(resolved("/mt_sa/m").path.mnt->mnt_flags & MNTF_UNBINDABLE);
	attr[2] = MR_PRIVATE;
	KEXPECT_EQ(call(__ia32_sys_mount_setattr, AT_FDCWD, m, 0, uattr, 32), 0);
	KEXPECT_FALSE(resolved("/mt_sa/m").path.mnt->mnt_flags & MNTF_UNBINDABLE);
	KEXPECT_EQ(call(__ia32_sys_umount, m, UMOUNT_DETACH), 0);
}

namespace {

// The unique id of the mount a kernel name lies on.
u64 unique_id_of(const char *name)
{
	struct kstat st = {};
	struct pathname_buffer *pn = getname_kernel(name);
	if (IS_ERR(pn))
		return 0;
	const int err = vfs_statx(AT_FDCWD, pn, 0, &st, SXM_MNT_ID_UNIQUE);
	putname(pn);
	return err ? 0 : st.mnt_id;
}

// A request record at the start of the data page: size, namespace
// descriptor, mount id, parameter, namespace id.
void put_request(ktest_user::call_area &u, u32 size, u64 id, u64 param, u32 ns_fd = 0, u64 ns_id = 0)
{
	memset(u.buf, 0, 64);
	memcpy(u.buf, &size, 4);
	memcpy(u.buf + 4, &ns_fd, 4);
	memcpy(u.buf + 8, &id, 8);
	memcpy(u.buf + 16, &param, 8);
	memcpy(u.buf + 24, &ns_id, 8);
}

template <typename T> T field(const char *rec, unsigned int off)
{
	T v;
	memcpy(&v, rec + off, sizeof(v));
	return v;
}

} // namespace

KTEST(mount, statmount_and_listmount)
{
	ktest_user::call_area u(AREA);
	ktest_user::call_area out(AREA + 0x20000);
	private_fs fs;
	KEXPECT_TRUE(u.ok && out.ok && fs.ok());
	if (!u.ok || !out.ok || !fs.ok())
		return;
	KEXPECT_EQ(init_mkdir("/mt_sm", 0755), 0);
	KEXPECT_EQ(init_mkdir("/mt_sm/m", 0755), 0);
	KEXPECT_EQ(do_mount_call(u, "none", "/mt_sm/m", "ramfs", MR_NOSUID | MR_NOATIME), 0);
	KEXPECT_EQ(init_mkdir("/mt_sm/m/a", 0755), 0);
	KEXPECT_EQ(init_mkdir("/mt_sm/m/b", 0755), 0);
	KEXPECT_EQ(do_mount_call(u, "none", "/mt_sm/m/a", "ramfs", 0), 0);
	KEXPECT_EQ(do_mount_call(u, "none", "/mt_sm/m/b", "ramfs", 0), 0);
	const u64 root_id = unique_id_of("/"), m_id = unique_id_of("/mt_sm/m");
	const u64 a_id = unique_id_of("/mt_sm/m/a"), b_id = unique_id_of("/mt_sm/m/b");
	KEXPECT_GT(m_id, 0x80000000ULL);
	const unsigned long req = u.ubuf(), buf = out.ubuf();
	const char *rec = out.buf;
	// The request's checks.
	put_request(u, 16, m_id, 0x3);
	KEXPECT_EQ(call(__ia32_sys_statmount, req, buf, 600, 0), -EINVAL);
	put_request(u, 4097, m_id, 0x3);
	KEXPECT_EQ(call(__ia32_sys_statmount, req, buf, 600, 0), -E2BIG);
	put_request(u, 40, m_id, 0x3);
	u.buf[36] = 1;
	KEXPECT_EQ(call(__ia32_sys_statmount, req, buf, 600, 0), -E2BIG);
	put_request(u, 24, 0x80000000ULL, 0x3);
	KEXPECT_EQ(call(__ia32_sys_statmount, req, buf, 600, 0), -EINVAL);
	put_request(u, 24, 0xfffffff0ULL, 0x3);
	KEXPECT_EQ(call(__ia32_sys_statmount, req, buf, 600, 0), -ENOENT);
	put_request(u, 32, m_id, 0x3, 3, 1);
	KEXPECT_EQ(call(__ia32_sys_statmount, req, buf, 600, 0), -EINVAL);
	put_request(u, 32, m_id, 0x3, 0, 777);
	KEXPECT_EQ(call(__ia32_sys_statmount, req, buf, 600, 0), -ENOENT);
	put_request(u, 32, m_id, 0x2, 0, 2); // the caller's own namespace, by id
	KEXPECT_EQ(call(__ia32_sys_statmount, req, buf, 600, 0), 0);
	put_request(u, 24, m_id, 0x3);
	KEXPECT_EQ(call(__ia32_sys_statmount, req, buf, 600, 1), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_statmount, u.unmapped(), buf, 600, 0), -EFAULT);
	// Basics of the mount and its super block.
	put_request(u, 24, m_id, 0x1 | 0x2 | 0x40);
	KEXPECT_EQ(call(__ia32_sys_statmount, req, buf, 600, 0), 0);
	KEXPECT_EQ(field<u32>(rec, 0), 512u);
	KEXPECT_EQ(field<u64>(rec, 8), 0x43ULL);
	KEXPECT_EQ(field<u64>(rec, 24), 0x858458F6ULL);
	KEXPECT_EQ(field<u64>(rec, 40), m_id);
	KEXPECT_EQ(field<u64>(rec, 48), root_id);
	KEXPECT_EQ(field<u64>(rec, 64), 0x2ULL | 0x10ULL); // nosuid, noatime
	KEXPECT_EQ(field<u64>(rec, 72), 0x40000ULL);
	KEXPECT_EQ(field<u64>(rec, 112), 2ULL); // the initial namespace
	// The namespace root is its own parent.
	put_request(u, 24, root_id, 0x2);
	KEXPECT_EQ(call(__ia32_sys_statmount, req, buf, 600, 0), 0);
	KEXPECT_EQ(field<u64>(rec, 40), field<u64>(rec, 48));
	KEXPECT_EQ(field<u32>(rec, 56), field<u32>(rec, 60));
	// Strings: none fit in a bare record; the type in 600 bytes.
	put_request(u, 24, m_id, 0x20);
	KEXPECT_EQ(call(__ia32_sys_statmount, req, buf, 512, 0), -EOVERFLOW);
	KEXPECT_EQ(call(__ia32_sys_statmount, req, buf, 600, 0), 0);
	KEXPECT_EQ(field<u32>(rec, 36), 1u);
	KEXPECT_EQ(field<u32>(rec, 0), 512u + 2 + 5);
	KEXPECT_EQ(strcmp(rec + 513, "ramfs"), 0);
	put_request(u, 24, m_id, 0x8 | 0x10 | 0x80);
	KEXPECT_EQ(call(__ia32_sys_statmount, req, buf, 4096, 0), 0);
	KEXPECT_EQ(field<u64>(rec, 8), 0x98ULL);
	KEXPECT_EQ(strcmp(rec + 512 + field<u32>(rec, 104), "/"), 0);
	KEXPECT_EQ(strcmp(rec + 512 + field<u32>(rec, 108), "/mt_sm/m"), 0);
	// A buffer too small for the strings.
	KEXPECT_EQ(call(__ia32_sys_statmount, req, buf, 515, 0), -EOVERFLOW);
	// listmount: limits, then the mounts below m and below the root.
	put_request(u, 24, m_id, 0);
	KEXPECT_EQ(call(__ia32_sys_listmount, req, buf, 1000001, 0), -EOVERFLOW);
	KEXPECT_EQ(call(__ia32_sys_listmount, req, buf, 0, 0), 0);
	KEXPECT_EQ(call(__ia32_sys_listmount, req, buf, 4, 2), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_listmount, req, buf, 4, 0), 2);
	KEXPECT_EQ(field<u64>(rec, 0), a_id);
	KEXPECT_EQ(field<u64>(rec, 8), b_id);
	KEXPECT_EQ(call(__ia32_sys_listmount, req, buf, 4, 1), 2);
	KEXPECT_EQ(field<u64>(rec, 0), b_id);
	KEXPECT_EQ(field<u64>(rec, 8), a_id);
	put_request(u, 24, m_id, 0x1000);
	KEXPECT_EQ(call(__ia32_sys_listmount, req, buf, 4, 0), -EINVAL);
	// Resuming from the last id returned walks every mount once, in order.
	put_request(u, 24, ~0ULL, 0);
	const long all = call(__ia32_sys_listmount, req, buf, 512, 0);
	KEXPECT_GE(all, 3);
	u64 prev = 0, last = 0;
	long seen = 0;
	for (;;) {
		put_request(u, 24, ~0ULL, last);
		const long n = call(__ia32_sys_listmount, req, buf + 0x800, 1, 0);
		if (n <= 0)
			break;
		last = field<u64>(rec, 0x800);
		KEXPECT_EQ(last, field<u64>(rec, static_cast<unsigned int>(seen * 8)));
		KEXPECT_GT(last, prev);
		prev = last;
		seen++;
	}
	KEXPECT_EQ(seen, all);
	static const char *const dirs[] = {"/mt_sm/m/a", "/mt_sm/m/b", "/mt_sm/m"};
	for (const char *d : dirs)
		KEXPECT_EQ(call(__ia32_sys_umount, u.name(d), 0), 0);
}

KTEST(mount, fsopen_fsconfig_fsmount)
{
	ktest_user::call_area u(AREA);
	ktest_user::private_fd_table t;
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	KEXPECT_EQ(init_mkdir("/mt_fs", 0755), 0);
	KEXPECT_EQ(init_mkdir("/mt_fs/m", 0755), 0);
	const unsigned long ramfs = u.name("ramfs");
	KEXPECT_EQ(call(__ia32_sys_fsopen, u.name("nosuchfs"), 0), -ENODEV);
	KEXPECT_EQ(call(__ia32_sys_fsopen, ramfs, 0x2), -EINVAL);
	{
		unprivileged_scope user;
		KEXPECT_EQ(call(__ia32_sys_fsopen, ramfs, 0), -EPERM);
	}
	const long fc = call(__ia32_sys_fsopen, ramfs, 0x1);
	KEXPECT_GE(fc, 0);
	const unsigned long ufc = static_cast<unsigned long>(fc);
	const unsigned long key = u.name("mode"), val = u.name("0700");
	// Argument rules before the descriptor is looked at.
	KEXPECT_EQ(call(__ia32_sys_fsconfig, static_cast<unsigned long>(-1), 1, key, val, 0), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_fsconfig, ufc, 9, 0, 0, 0), -EOPNOTSUPP);
	KEXPECT_EQ(call(__ia32_sys_fsconfig, ufc, 1, key, val, 1), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_fsconfig, ufc, 2, key, val, 0), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_fsconfig, ufc, 2, key, val, 1048577), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_fsconfig, ufc, 0, key, val, 0), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_fsconfig, ufc, 6, key, 0, 0), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_fsconfig, 77, 1, key, val, 0), -EBADF);
	const long dir = call(__ia32_sys_open, u.name("/mt_fs"), O_RDONLY | O_DIRECTORY);
	KEXPECT_EQ(call(__ia32_sys_fsconfig, static_cast<unsigned long>(dir), 1, key, val, 0), -EINVAL);
	// Text parameters only: a path parameter is not offered.
	KEXPECT_EQ(call(__ia32_sys_fsconfig, ufc, 3, key, val, static_cast<unsigned long>(AT_FDCWD)), -EOPNOTSUPP);
	// Nothing made yet: nothing to mount; the message log is empty.
	KEXPECT_EQ(call(__ia32_sys_fsmount, ufc, 0, 0), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_read, ufc, u.ubuf(), 100), -ENODATA);
	KEXPECT_EQ(call(__ia32_sys_fsconfig, ufc, 1, key, val, 0), 0);
	KEXPECT_EQ(call(__ia32_sys_fsconfig, ufc, 1, key, u.name("bad"), 0), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_fsconfig, ufc, 6, 0, 0, 0), 0);
	KEXPECT_EQ(call(__ia32_sys_fsconfig, ufc, 6, 0, 0, 0), -EBUSY);
	KEXPECT_EQ(call(__ia32_sys_fsconfig, ufc, 1, key, val, 0), -EBUSY);
	KEXPECT_EQ(call(__ia32_sys_fsmount, ufc, 0, 0x30), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_fsmount, ufc, 0x2, 0), -EINVAL);
	const long mfd = call(__ia32_sys_fsmount, ufc, 0x1, 0x2 | 0x10);
	KEXPECT_GE(mfd, 0);
	KEXPECT_EQ(call(__ia32_sys_fsmount, ufc, 0, 0), -EBUSY);
	// Attached with move_mount, the new file system shows its options and flags.
	KEXPECT_EQ(call(__ia32_sys_move_mount, static_cast<unsigned long>(mfd), u.name(""), AT_FDCWD,
			u.name("/mt_fs/m"), 0x4),
		   0);
	{
		resolved r("/mt_fs/m");
		KEXPECT_TRUE(r.mount_root());
		KEXPECT_EQ(r.path.dentry->d_inode->i_mode & 07777, 0700);
		KEXPECT_EQ(r.path.mnt->mnt_flags & 0xff, MNTF_NOSUID | MNTF_NOATIME);
	}
	// close releases each file before it returns.
	KEXPECT_EQ(call(__ia32_sys_close, static_cast<unsigned long>(mfd)), 0);
	KEXPECT_EQ(call(__ia32_sys_close, ufc), 0);
	KEXPECT_EQ(call(__ia32_sys_close, static_cast<unsigned long>(dir)), 0);
	KEXPECT_TRUE(resolved("/mt_fs/m").mount_root());
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/mt_fs/m"), 0), 0);
	// A mount that is never attached goes with its descriptor.
	const long fc2 = call(__ia32_sys_fsopen, ramfs, 0);
	KEXPECT_EQ(call(__ia32_sys_fsconfig, static_cast<unsigned long>(fc2), 6, 0, 0, 0), 0);
	const long mfd2 = call(__ia32_sys_fsmount, static_cast<unsigned long>(fc2), 0, 0);
	KEXPECT_GE(mfd2, 0);
	KEXPECT_EQ(call(__ia32_sys_close_range, 0, ~0UL, 0), 0);
}

KTEST(mount, umount_of_the_callers_root)
{
	ktest_user::call_area u(AREA);
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	KEXPECT_EQ(init_mkdir("/mt_cr", 0755), 0);
	KEXPECT_EQ(do_mount_call(u, "none", "/mt_cr", "ramfs", 0), 0);
	{
		// Chrooted into the mount: unmounting "/" makes its file system read-only instead.
		private_fs fs("/mt_cr");
		KEXPECT_TRUE(fs.ok());
		KEXPECT_EQ(call(__ia32_sys_umount, u.name("/"), UMOUNT_EXPIRE), -EINVAL);
		KEXPECT_EQ(call(__ia32_sys_umount, u.name("/"), 0), 0);
		KEXPECT_EQ(init_mkdir("/x", 0755), -EROFS);
	}
	KEXPECT_TRUE(resolved("/mt_cr").mount_root());
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/mt_cr"), 0), 0);
}

KTEST(mount, propagation_between_peers_and_slaves)
{
	ktest_user::call_area u(AREA);
	ktest_user::private_fd_table t;
	private_fs fs;
	KEXPECT_TRUE(u.ok && fs.ok());
	if (!u.ok || !fs.ok())
		return;
	static const char *const dirs[] = {"/mt_pg", "/mt_pg/a", "/mt_pg/b"};
	for (const char *d : dirs)
		KEXPECT_EQ(init_mkdir(d, 0755), 0);
	KEXPECT_EQ(do_mount_call(u, "pg", "/mt_pg/a", "ramfs", 0), 0);
	static const char *const inner[] = {"/mt_pg/a/x", "/mt_pg/a/y", "/mt_pg/a/z"};
	for (const char *d : inner)
		KEXPECT_EQ(init_mkdir(d, 0755), 0);
	KEXPECT_EQ(do_mount_call(u, nullptr, "/mt_pg/a", nullptr, MR_SHARED), 0);
	// A bind of a shared mount is its peer: mounts on one appear on the other.
	KEXPECT_EQ(do_mount_call(u, "/mt_pg/a", "/mt_pg/b", nullptr, MR_BIND), 0);
	KEXPECT_EQ(do_mount_call(u, "x", "/mt_pg/a/x", "ramfs", 0), 0);
	KEXPECT_EQ(init_mkdir("/mt_pg/a/x/inner", 0755), 0);
	KEXPECT_TRUE(exists("/mt_pg/b/x/inner"));
	{
		listing info(u, show_mountinfo);
		KEXPECT_TRUE(info.has(" /mt_pg/a rw,relatime shared:"));
		KEXPECT_TRUE(info.has(" /mt_pg/b rw,relatime shared:"));
		KEXPECT_TRUE(info.has(" /mt_pg/b/x rw,relatime shared:"));
	}
	// Unmounting on one side takes the copy on the other along.
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/mt_pg/a/x"), 0), 0);
	KEXPECT_FALSE(exists("/mt_pg/b/x/inner"));
	KEXPECT_FALSE(resolved("/mt_pg/b/x").mount_root());
	// A slave receives from its master but sends nothing back.
	KEXPECT_EQ(do_mount_call(u, nullptr, "/mt_pg/b", nullptr, MR_SLAVE), 0);
	KEXPECT_EQ(do_mount_call(u, "y", "/mt_pg/a/y", "ramfs", 0), 0);
	KEXPECT_TRUE(resolved("/mt_pg/b/y").mount_root());
	KEXPECT_EQ(do_mount_call(u, "z", "/mt_pg/b/z", "ramfs", 0), 0);
	KEXPECT_FALSE(resolved("/mt_pg/a/z").mount_root());
	{
		listing info(u, show_mountinfo);
		KEXPECT_TRUE(info.has(" /mt_pg/b rw,relatime master:"));
		KEXPECT_FALSE(info.has(" /mt_pg/b rw,relatime shared:"));
	}
	// A busy copy keeps the original from going.
	const long fd = call(__ia32_sys_open, u.name("/mt_pg/b/y"), O_RDONLY | O_DIRECTORY);
	KEXPECT_GE(fd, 0);
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/mt_pg/a/y"), 0), -EBUSY);
	KEXPECT_EQ(call(__ia32_sys_close, static_cast<unsigned long>(fd)), 0);
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/mt_pg/a/y"), 0), 0);
	KEXPECT_FALSE(resolved("/mt_pg/b/y").mount_root());
	// Making the master private frees its slave.
	KEXPECT_EQ(do_mount_call(u, nullptr, "/mt_pg/a", nullptr, MR_PRIVATE), 0);
	{
		listing info(u, show_mountinfo);
		KEXPECT_FALSE(info.has("master:"));
		KEXPECT_FALSE(info.has(" /mt_pg/a rw,relatime shared:"));
	}
	static const char *const gone[] = {"/mt_pg/b/z", "/mt_pg/b", "/mt_pg/a"};
	for (const char *d : gone)
		KEXPECT_EQ(call(__ia32_sys_umount, u.name(d), 0), 0);
}

KTEST(mount, propagation_respects_the_peers_roots)
{
	ktest_user::call_area u(AREA);
	ktest_user::call_area out(AREA + 0x20000);
	private_fs fs;
	KEXPECT_TRUE(u.ok && out.ok && fs.ok());
	if (!u.ok || !out.ok || !fs.ok())
		return;
	static const char *const dirs[] = {"/mt_p2", "/mt_p2/a", "/mt_p2/s"};
	for (const char *d : dirs)
		KEXPECT_EQ(init_mkdir(d, 0755), 0);
	KEXPECT_EQ(do_mount_call(u, "p2", "/mt_p2/a", "ramfs", 0), 0);
	static const char *const inner[] = {"/mt_p2/a/sub", "/mt_p2/a/sub/in", "/mt_p2/a/other"};
	for (const char *d : inner)
		KEXPECT_EQ(init_mkdir(d, 0755), 0);
	KEXPECT_EQ(do_mount_call(u, nullptr, "/mt_p2/a", nullptr, MR_SHARED), 0);
	// A peer that shows only "sub" of the file system.
	KEXPECT_EQ(do_mount_call(u, "/mt_p2/a/sub", "/mt_p2/s", nullptr, MR_BIND), 0);
	KEXPECT_EQ(do_mount_call(u, "o", "/mt_p2/a/other", "ramfs", 0), 0);
	KEXPECT_EQ(do_mount_call(u, "i", "/mt_p2/a/sub/in", "ramfs", 0), 0);
	KEXPECT_TRUE(resolved("/mt_p2/s/in").mount_root());
	// The peer and its copy share one group; the copy outside its root was never made.
	const u64 a_id = unique_id_of("/mt_p2/a"), s_id = unique_id_of("/mt_p2/s");
	const unsigned long req = u.ubuf(), buf = out.ubuf();
	put_request(u, 24, a_id, 0x2);
	KEXPECT_EQ(call(__ia32_sys_statmount, req, buf, 600, 0), 0);
	const u64 group = field<u64>(out.buf, 80);
	KEXPECT_NE(group, 0ULL);
	KEXPECT_EQ(field<u64>(out.buf, 72), static_cast<u64>(MR_SHARED));
	put_request(u, 24, s_id, 0);
	KEXPECT_EQ(call(__ia32_sys_listmount, req, buf, 8, 0), 1);
	put_request(u, 24, s_id, 0x2);
	KEXPECT_EQ(call(__ia32_sys_statmount, req, buf, 600, 0), 0);
	KEXPECT_EQ(field<u64>(out.buf, 80), group);
	// As a slave, s reports its master's group.
	KEXPECT_EQ(do_mount_call(u, nullptr, "/mt_p2/s", nullptr, MR_SLAVE), 0);
	KEXPECT_EQ(call(__ia32_sys_statmount, req, buf, 600, 0), 0);
	KEXPECT_EQ(field<u64>(out.buf, 72), static_cast<u64>(MR_SLAVE));
	KEXPECT_EQ(field<u64>(out.buf, 80), 0ULL);
	KEXPECT_EQ(field<u64>(out.buf, 88), group);
	static const char *const gone[] = {"/mt_p2/s/in", "/mt_p2/s", "/mt_p2/a/sub/in", "/mt_p2/a/other", "/mt_p2/a"};
	for (const char *d : gone)
		KEXPECT_EQ(call(__ia32_sys_umount, u.name(d), 0), 0);
}

KTEST(mount, fspick_reconfigures_a_mounted_file_system)
{
	ktest_user::call_area u(AREA);
	ktest_user::private_fd_table t;
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	KEXPECT_EQ(init_mkdir("/mt_pick", 0755), 0);
	KEXPECT_EQ(do_mount_call(u, "none", "/mt_pick", "tmpfs", 0), 0);
	KEXPECT_EQ(init_mkdir("/mt_pick/sub", 0755), 0);
	const unsigned long at = static_cast<unsigned long>(AT_FDCWD);
	const unsigned long where = u.name("/mt_pick");
	KEXPECT_EQ(call(__ia32_sys_fspick, at, where, 0x10), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_fspick, at, u.name("/mt_pick/sub"), 0), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_fspick, at, u.name("/mt_pick/none"), 0), -ENOENT);
	{
		unprivileged_scope user;
		KEXPECT_EQ(call(__ia32_sys_fspick, at, where, 0), -EPERM);
	}
	const long fc = call(__ia32_sys_fspick, at, where, 0x1);
	KEXPECT_GE(fc, 0);
	const unsigned long ufc = static_cast<unsigned long>(fc);
	const unsigned long ro = u.name("ro"), rw = u.name("rw");
	// A picked context reconfigures; it never creates.
	KEXPECT_EQ(call(__ia32_sys_fsconfig, ufc, 6, 0, 0, 0), -EBUSY);
	KEXPECT_EQ(call(__ia32_sys_fsconfig, ufc, 0, ro, 0, 0), 0);
	KEXPECT_EQ(call(__ia32_sys_fsconfig, ufc, 7, 0, 0, 0), 0);
	KEXPECT_EQ(init_mkdir("/mt_pick/x", 0755), -EROFS);
	// The same context serves again; a file's options change too.
	KEXPECT_EQ(call(__ia32_sys_fsconfig, ufc, 0, rw, 0, 0), 0);
	KEXPECT_EQ(call(__ia32_sys_fsconfig, ufc, 1, u.name("size"), u.name("1m"), 0), 0);
	KEXPECT_EQ(call(__ia32_sys_fsconfig, ufc, 7, 0, 0, 0), 0);
	KEXPECT_EQ(init_mkdir("/mt_pick/x", 0755), 0);
	{
		resolved r("/mt_pick");
		KEXPECT_EQ(r.error, 0);
		KEXPECT_FALSE(r.path.mnt->mnt_sb->s_flags & SBF_RDONLY);
	}
	// Read-only is refused while a file is open for writing; the context
	// is then spent.
	const long wfd = call(__ia32_sys_open, u.name("/mt_pick/w"), O_CREAT | O_WRONLY, 0644);
	KEXPECT_GE(wfd, 0);
	KEXPECT_EQ(call(__ia32_sys_fsconfig, ufc, 0, ro, 0, 0), 0);
	KEXPECT_EQ(call(__ia32_sys_fsconfig, ufc, 7, 0, 0, 0), -EBUSY);
	KEXPECT_EQ(call(__ia32_sys_fsconfig, ufc, 0, rw, 0, 0), -EBUSY);
	KEXPECT_EQ(call(__ia32_sys_fsconfig, ufc, 7, 0, 0, 0), -EBUSY);
	KEXPECT_EQ(init_mkdir("/mt_pick/y", 0755), 0);
	call(__ia32_sys_close, static_cast<unsigned long>(wfd));
	call(__ia32_sys_close, ufc);
	release_deferred_files();
	// Without privilege a reconfiguration is refused.
	const long fc2 = call(__ia32_sys_fspick, at, where, 0);
	KEXPECT_GE(fc2, 0);
	{
		unprivileged_scope user;
		KEXPECT_EQ(call(__ia32_sys_fsconfig, static_cast<unsigned long>(fc2), 7, 0, 0, 0), -EPERM);
	}
	call(__ia32_sys_close, static_cast<unsigned long>(fc2));
	release_deferred_files();
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/mt_pick"), UMOUNT_DETACH), 0);
}

KTEST(mount, fscontext_message_log)
{
	ktest_user::call_area u(AREA);
	ktest_user::private_fd_table t;
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	const long fc = call(__ia32_sys_fsopen, u.name("tmpfs"), 0);
	KEXPECT_GE(fc, 0);
	const unsigned long ufc = static_cast<unsigned long>(fc);
	auto set_string = [&u, ufc](const char *key, const char *value) {
		return call(__ia32_sys_fsconfig, ufc, 1, u.name(key), u.name(value), 0);
	};
	// Reads one message into the call area's buffer; its length or error.
	auto read_message = [&u, ufc](size_t len) {
		memset(u.buf, 0, 128);
		return call(__ia32_sys_read, ufc, u.ubuf(), len);
	};
	KEXPECT_EQ(read_message(100), -ENODATA);
	KEXPECT_EQ(set_string("nosuch", "1"), -EINVAL);
	static const char unknown[] = "e tmpfs: Unknown parameter 'nosuch'\n";
	const long len = static_cast<long>(sizeof(unknown) - 1);
	// A buffer one byte short leaves the message where it is.
	KEXPECT_EQ(read_message(static_cast<size_t>(len - 1)), -EMSGSIZE);
	KEXPECT_EQ(read_message(static_cast<size_t>(len)), len);
	KEXPECT_EQ(memcmp(u.buf, unknown, static_cast<size_t>(len)), 0);
	KEXPECT_EQ(read_message(100), -ENODATA);
	// Sources: one only.
	KEXPECT_EQ(set_string("source", "a"), 0);
	KEXPECT_EQ(set_string("source", "b"), -EINVAL);
	KEXPECT_EQ(read_message(100), 19L);
	KEXPECT_EQ(memcmp(u.buf, "e Multiple sources\n", 19), 0);
	// Nine messages: the first is dropped, the other eight come in order.
	static const char *const keys[] = {"k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9"};
	for (const char *k : keys)
		KEXPECT_EQ(set_string(k, "v"), -EINVAL);
	for (unsigned int i = 1; i < 9; i++) {
		char want[64];
		const int n = snprintf(want, sizeof(want), "e tmpfs: Unknown parameter '%s'\n", keys[i]);
		KEXPECT_EQ(read_message(100), static_cast<long>(n));
		KEXPECT_EQ(memcmp(u.buf, want, static_cast<size_t>(n)), 0);
	}
	KEXPECT_EQ(read_message(100), -ENODATA);
	// A bad value names its parameter.
	KEXPECT_EQ(set_string("size", "12q"), -EINVAL);
	KEXPECT_EQ(read_message(100), 30L);
	KEXPECT_EQ(memcmp(u.buf, "e tmpfs: Bad value for 'size'\n", 30), 0);
	// A message left in the log goes with the context.
	KEXPECT_EQ(set_string("left", "v"), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_close, ufc), 0);
}
