// The name-space system calls on names in user memory.
#include <kavro/errno.h>
#include <kavro/fs_struct.h>
#include <kavro/init_syscalls.h>
#include <kavro/ktest.h>
#include <kavro/namei.h>
#include <x86/syscall.h>
#include <kavro/string.h>
#include <x86/ptrace.h>
#include "user_pages.h"

namespace {

constexpr unsigned long UNAME = ktest_user::USER_BASE + 0x100000; // two pages of names
constexpr unsigned long UBUF = UNAME + 0x2000;                     // a result page
constexpr unsigned long UNMAPPED = UNAME + 0x10000;                // nothing mapped there

struct user_area {
	char *names; // kernel alias of the two name pages
	char *buf;
};

bool map_area(struct user_area *a)
{
	a->names = static_cast<char *>(ktest_user::map_user_page(UNAME));
	char *second = static_cast<char *>(ktest_user::map_user_page(UNAME + 0x1000));
	a->buf = static_cast<char *>(ktest_user::map_user_page(UBUF));
	return a->names && second && a->buf;
}

void unmap_area()
{
	ktest_user::unmap_user_page(UNAME);
	ktest_user::unmap_user_page(UNAME + 0x1000);
	ktest_user::unmap_user_page(UBUF);
}

// Puts s at user address UNAME + off (within the first page) and returns that address.
unsigned long put(struct user_area *a, unsigned long off, const char *s)
{
	strcpy(a->names + off, s);
	return UNAME + off;
}

long call(long (*fn)(const struct pt_regs *), unsigned long bx, unsigned long cx = 0, unsigned long dx = 0,
	  unsigned long si = 0, unsigned long di = 0)
{
	struct pt_regs regs = {};
	regs.bx = bx;
	regs.cx = cx;
	regs.dx = dx;
	regs.si = si;
	regs.di = di;
	return fn(&regs);
}

} // namespace

KTEST(vfs, system_calls_on_user_names)
{
	struct user_area a;
	KEXPECT_TRUE(map_area(&a));
	if (!a.names)
		return;
	const unsigned long dir = put(&a, 0, "/sys_d");
	const unsigned long sub = put(&a, 64, "/sys_d/sub");
	const unsigned long moved = put(&a, 128, "/sys_d/moved");
	const unsigned long file = put(&a, 192, "/sys_d/f");
	const unsigned long link = put(&a, 256, "/sys_d/l");
	const unsigned long empty = put(&a, 320, "");
	const unsigned long target = put(&a, 384, "f");
	const unsigned long rel = put(&a, 448, "sub");
	KEXPECT_EQ(call(__ia32_sys_mkdir, dir, 0755), 0);
	KEXPECT_EQ(call(__ia32_sys_mkdir, dir, 0755), -EEXIST);
	KEXPECT_EQ(call(__ia32_sys_mkdirat, static_cast<unsigned long>(AT_FDCWD), sub, 0755), 0);
	KEXPECT_EQ(call(__ia32_sys_mkdirat, 5, rel, 0755), -EBADF); // no descriptor tables yet
	KEXPECT_EQ(call(__ia32_sys_mknod, file, S_IFREG | 0600, 0), 0);
	KEXPECT_EQ(call(__ia32_sys_symlink, target, link), 0);
	KEXPECT_EQ(call(__ia32_sys_symlink, empty, link), -ENOENT);
	KEXPECT_EQ(call(__ia32_sys_mkdir, empty, 0755), -ENOENT);
	KEXPECT_EQ(call(__ia32_sys_mkdir, UNMAPPED, 0755), -EFAULT);
	KEXPECT_EQ(call(__ia32_sys_rename, sub, moved), 0);
	KEXPECT_EQ(call(__ia32_sys_renameat2, static_cast<unsigned long>(AT_FDCWD), file,
			static_cast<unsigned long>(AT_FDCWD), moved, RN_EXCHANGE),
		   0);
	KEXPECT_EQ(call(__ia32_sys_unlinkat, static_cast<unsigned long>(AT_FDCWD), moved, 0x1), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_unlinkat, static_cast<unsigned long>(AT_FDCWD), file, 0), -EISDIR);
	KEXPECT_EQ(call(__ia32_sys_unlinkat, static_cast<unsigned long>(AT_FDCWD), file, AT_REMOVEDIR), 0);
	KEXPECT_EQ(call(__ia32_sys_unlink, link), 0);
	KEXPECT_EQ(call(__ia32_sys_unlink, moved), 0);
	// chdir, relative names and getcwd.
	struct path saved;
	get_fs_pwd(current_fs(), &saved);
	KEXPECT_EQ(call(__ia32_sys_chdir, dir), 0);
	KEXPECT_EQ(call(__ia32_sys_mkdir, rel, 0700), 0);
	KEXPECT_EQ(call(__ia32_sys_chdir, rel), 0);
	KEXPECT_EQ(call(__ia32_sys_getcwd, UBUF, 4096), 11);
	KEXPECT_STREQ(a.buf, "/sys_d/sub");
	KEXPECT_EQ(call(__ia32_sys_getcwd, UBUF, 10), -ERANGE);
	KEXPECT_EQ(call(__ia32_sys_getcwd, UNMAPPED, 4096), -EFAULT);
	KEXPECT_EQ(call(__ia32_sys_chdir, file), -ENOENT);
	KEXPECT_EQ(init_rmdir("/sys_d/sub"), 0);
	KEXPECT_EQ(call(__ia32_sys_getcwd, UBUF, 4096), -ENOENT); // removed working directory
	set_fs_pwd(current_fs(), &saved);
	path_put(&saved);
	unmap_area();
}

KTEST(vfs, user_name_length_limit)
{
	// Two pages; the name runs from byte 1 of the first to the end.
	char *p0 = static_cast<char *>(ktest_user::map_user_page(UNAME));
	char *p1 = static_cast<char *>(ktest_user::map_user_page(UNAME + 0x1000));
	KEXPECT_TRUE(p0 && p1);
	if (!p0 || !p1)
		return;
	// "/" then "./" repeated, then "." and a NUL: 4095 bytes and the NUL.
	auto byte = [&](unsigned long i) -> char & { return i < 0x1000 ? p0[i] : p1[i - 0x1000]; };
	byte(0) = '/';
	for (unsigned long i = 1; i < 4094; i += 2) {
		byte(i) = '.';
		byte(i + 1) = '/';
	}
	byte(4094) = '.';
	byte(4095) = 0;
	struct path path;
	KEXPECT_EQ(user_path_at(AT_FDCWD, reinterpret_cast<const char __user *>(UNAME), 0, &path), 0);
	path_put(&path);
	byte(4095) = '/';
	byte(4096) = 0;
	KEXPECT_EQ(user_path_at(AT_FDCWD, reinterpret_cast<const char __user *>(UNAME), 0, &path), -ENAMETOOLONG);
	// An empty name is refused unless asked for.
	byte(0) = 0;
	KEXPECT_EQ(user_path_at(AT_FDCWD, reinterpret_cast<const char __user *>(UNAME), 0, &path), -ENOENT);
	KEXPECT_EQ(user_path_at(AT_FDCWD, reinterpret_cast<const char __user *>(UNAME), WF_EMPTY, &path), 0);
	path_put(&path);
	ktest_user::unmap_user_page(UNAME);
	ktest_user::unmap_user_page(UNAME + 0x1000);
}

KTEST(vfs, statfs_records)
{
	struct user_area a;
	KEXPECT_TRUE(map_area(&a));
	if (!a.names)
		return;
	KEXPECT_EQ(init_mkdir("/sro", 0755), 0);
	KEXPECT_EQ(init_mount("none", "/sro", "ramfs", SBF_RDONLY, nullptr), 0);
	// A writable ramfs (the rootfs is a tmpfs, whose counts are limited).
	KEXPECT_EQ(init_mkdir("/srw", 0755), 0);
	KEXPECT_EQ(init_mount("none", "/srw", "ramfs", 0, nullptr), 0);
	const unsigned long root = put(&a, 0, "/srw");
	const unsigned long ro = put(&a, 64, "/sro");
	const unsigned long missing = put(&a, 128, "/no/such");
	u32 *rec = reinterpret_cast<u32 *>(a.buf);
	memset(a.buf, 0xff, 128);
	KEXPECT_EQ(call(__ia32_sys_statfs, root, UBUF), 0);
	KEXPECT_EQ(rec[0], 0x858458F6U); // type
	KEXPECT_EQ(rec[1], 4096U);       // block size
	KEXPECT_EQ(rec[2], 0U);          // no block counts
	KEXPECT_EQ(rec[9], 255U);        // name length
	KEXPECT_EQ(rec[10], 4096U);      // fragment size defaults to the block size
	KEXPECT_EQ(rec[11], 0x1020U);    // flags valid, relatime as every new mount
	KEXPECT_EQ(rec[12], 0U);         // spare
	KEXPECT_EQ(call(__ia32_sys_statfs, ro, UBUF), 0);
	KEXPECT_EQ(rec[11], 0x1021U);    // read-only, and relatime as every new mount
	KEXPECT_EQ(call(__ia32_sys_statfs, missing, UBUF), -ENOENT);
	KEXPECT_EQ(call(__ia32_sys_statfs, root, UNMAPPED), -EFAULT);
	// statfs64: 84 bytes, exactly that size asked.
	memset(a.buf, 0xff, 128);
	KEXPECT_EQ(call(__ia32_sys_statfs64, root, 88, UBUF), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_statfs64, root, 84, UBUF), 0);
	KEXPECT_EQ(rec[0], 0x858458F6U);
	KEXPECT_EQ(rec[14], 255U);       // name length at offset 56
	KEXPECT_EQ(rec[16], 0x1020U);    // flags at offset 64
	KEXPECT_EQ(rec[20], 0U);         // last spare word
	KEXPECT_EQ(rec[21], 0xffffffffU); // nothing written past 84 bytes
	// ustat by device number, in the user encoding.
	struct path p;
	KEXPECT_EQ(kern_path("/srw", 0, &p), 0);
	const kdev_t dev = p.dentry->d_sb->s_dev;
	path_put(&p);
	const unsigned long udev = (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12);
	memset(a.buf, 0xff, 32);
	KEXPECT_EQ(call(__ia32_sys_ustat, udev, UBUF), 0);
	KEXPECT_EQ(rec[0], 0U);
	KEXPECT_EQ(rec[4], 0U);
	KEXPECT_EQ(call(__ia32_sys_ustat, 0xfff00, UBUF), -EINVAL);
	unmap_area();
}

KTEST(vfs, names_seen_from_a_changed_root)
{
	struct user_area a;
	KEXPECT_TRUE(map_area(&a));
	if (!a.names)
		return;
	KEXPECT_EQ(init_mkdir("/jail", 0755), 0);
	KEXPECT_EQ(init_mkdir("/jail/in", 0755), 0);
	KEXPECT_EQ(init_mkdir("/outside", 0755), 0);
	struct path saved_root, saved_pwd, jail, outside, in;
	get_fs_root(current_fs(), &saved_root);
	get_fs_pwd(current_fs(), &saved_pwd);
	KEXPECT_EQ(kern_path("/jail", 0, &jail), 0);
	KEXPECT_EQ(kern_path("/outside", 0, &outside), 0);
	KEXPECT_EQ(kern_path("/jail/in", 0, &in), 0);
	set_fs_root(current_fs(), &jail);
	// Inside the new root names start there; ".." stops at it.
	set_fs_pwd(current_fs(), &in);
	KEXPECT_EQ(call(__ia32_sys_getcwd, UBUF, 4096), 4);
	KEXPECT_STREQ(a.buf, "/in");
	struct path p;
	KEXPECT_EQ(kern_path("/../../in", 0, &p), 0);
	KEXPECT_TRUE(p.dentry == in.dentry);
	path_put(&p);
	char buf[64];
	KEXPECT_STREQ(d_path(&in, buf, sizeof(buf)), "/in");
	KEXPECT_TRUE(__d_path(&outside, &jail, buf, sizeof(buf)) == nullptr);
	// A working directory outside the root.
	set_fs_pwd(current_fs(), &outside);
	KEXPECT_EQ(call(__ia32_sys_getcwd, UBUF, 4096), 22);
	KEXPECT_STREQ(a.buf, "(unreachable)/outside");
	KEXPECT_STREQ(d_path(&outside, buf, sizeof(buf)), "/outside");
	set_fs_root(current_fs(), &saved_root);
	set_fs_pwd(current_fs(), &saved_pwd);
	path_put(&saved_root);
	path_put(&saved_pwd);
	path_put(&jail);
	path_put(&outside);
	path_put(&in);
	unmap_area();
}
