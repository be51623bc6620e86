// The open-file system calls on ramfs through their wrappers, with names and
// buffers in user memory: open and its flags, read, write, seeks, positional
// and vectored transfers, and the errors of bad descriptors and pointers.
#include <kavro/errno.h>
#include <kavro/fcntl.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/init_syscalls.h>
#include <kavro/ioctl.h>
#include <kavro/entry-common.h>
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/namei.h>
#include <kavro/read_write.h>
#include <kavro/readdir.h>
#include <kavro/sprintf.h>
#include <kavro/stat.h>
#include <kavro/kstrtox.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/uio.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include "deferred_files.h"
#include "user_pages.h"

namespace {

constexpr unsigned long UNAME = ktest_user::USER_BASE + 0x200000; // a page of names
constexpr unsigned long UBUF = UNAME + 0x1000;                    // two pages of data
constexpr unsigned long UNMAPPED = UNAME + 0x10000;
constexpr unsigned long KERNEL_ADDR = 0xC0000000UL;

struct user_area {
	char *names;
	char *buf; // kernel alias of the two data pages (contiguous in user space only)
	char *buf2;
	unsigned long next;
	bool ok;
	user_area() : next(0)
	{
		names = static_cast<char *>(ktest_user::map_user_page(UNAME));
		buf = static_cast<char *>(ktest_user::map_user_page(UBUF));
		buf2 = static_cast<char *>(ktest_user::map_user_page(UBUF + 0x1000));
		ok = names && buf && buf2;
	}
	~user_area()
	{
		ktest_user::unmap_user_page(UNAME);
		ktest_user::unmap_user_page(UBUF);
		ktest_user::unmap_user_page(UBUF + 0x1000);
	}
	// A user copy of s.
	unsigned long name(const char *s)
	{
		const unsigned long at = next;
		strcpy(names + at, s);
		next += strlen(s) + 1;
		return UNAME + at;
	}
};

long call(long (*fn)(const struct pt_regs *), unsigned long bx, unsigned long cx = 0, unsigned long dx = 0,
	  unsigned long si = 0, unsigned long di = 0, unsigned long bp = 0)
{
	struct pt_regs regs = {};
	regs.bx = bx;
	regs.cx = cx;
	regs.dx = dx;
	regs.si = si;
	regs.di = di;
	regs.bp = bp;
	return fn(&regs);
}

// Gives the test a private, empty descriptor table.
struct private_table {
	struct files_struct *saved, *mine;
	private_table() : saved(current->files)
	{
		mine = dup_fd(current_files(), nullptr);
		current->files = IS_ERR(mine) ? saved : mine;
	}
	~private_table()
	{
		current->files = saved;
		if (!IS_ERR(mine))
			put_files_struct(mine);
		// The releases process 1 queued as task work, as on its way back
		// to user mode, and those deferred to the work item.
		task_work_run();
		release_deferred_files();
	}
};

long do_open(user_area &u, const char *path, unsigned long flags, unsigned long mode = 0644)
{
	return call(__ia32_sys_open, u.name(path), flags, mode);
}

} // namespace

KTEST(files, open_read_write_seek_on_ramfs)
{
	user_area u;
	private_table t;
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	KEXPECT_EQ(init_mkdir("/fsys", 0755), 0);
	KEXPECT_EQ(do_open(u, "/fsys/a", O_CREAT | O_RDWR), 0);
	KEXPECT_EQ(do_open(u, "/fsys/a", O_RDONLY), 1);
	KEXPECT_EQ(do_open(u, "/fsys/a", O_WRONLY), 2);
	// With 0 to 2 open the next is 3; after close(1) the next is 1.
	KEXPECT_EQ(do_open(u, "/fsys/a", O_RDWR), 3);
	KEXPECT_EQ(call(__ia32_sys_close, 1), 0);
	KEXPECT_EQ(do_open(u, "/fsys/a", O_RDONLY), 1);

	memcpy(u.buf, "hello world", 11);
	KEXPECT_EQ(call(__ia32_sys_write, 0, UBUF, 11), 11);
	KEXPECT_EQ(call(__ia32_sys_lseek, 0, 0, SEEK_CUR), 11);
	// Another opening has its own position.
	memset(u.buf, 0, 64);
	KEXPECT_EQ(call(__ia32_sys_read, 1, UBUF, 5), 5);
	KEXPECT_EQ(memcmp(u.buf, "hello", 5), 0);
	KEXPECT_EQ(call(__ia32_sys_read, 1, UBUF, 64), 6);
	KEXPECT_EQ(memcmp(u.buf, " world", 6), 0);
	KEXPECT_EQ(call(__ia32_sys_read, 1, UBUF, 64), 0);
	// Access modes: a write-only descriptor cannot be read and the other way round.
	KEXPECT_EQ(call(__ia32_sys_read, 2, UBUF, 1), -EBADF);
	KEXPECT_EQ(call(__ia32_sys_write, 1, UBUF, 1), -EBADF);
	// Positional transfers leave the position alone.
	KEXPECT_EQ(call(__ia32_sys_lseek, 1, 2, SEEK_SET), 2);
	memset(u.buf, 0, 64);
	KEXPECT_EQ(ksys_pread64(1, reinterpret_cast<char *>(UBUF), 5, 6), 5);
	KEXPECT_EQ(memcmp(u.buf, "world", 5), 0);
	KEXPECT_EQ(call(__ia32_sys_lseek, 1, 0, SEEK_CUR), 2);
	KEXPECT_EQ(ksys_pread64(1, reinterpret_cast<char *>(UBUF), 5, -1), -EINVAL);
	KEXPECT_EQ(ksys_pread64(77, reinterpret_cast<char *>(UBUF), 5, -1), -EINVAL); // before the lookup
	// A write past the end leaves a hole of zeros.
	memcpy(u.buf, "XY", 2);
	KEXPECT_EQ(ksys_pwrite64(3, reinterpret_cast<const char *>(UBUF), 2, 20), 2);
	KEXPECT_EQ(call(__ia32_sys_lseek, 3, 0, SEEK_END), 22);
	memset(u.buf, 0x55, 64);
	KEXPECT_EQ(ksys_pread64(3, reinterpret_cast<char *>(UBUF), 64, 9), 13);
	static const char want[13] = {'l', 'd', 0, 0, 0, 0, 0, 0, 0, 0, 0, 'X', 'Y'};
	KEXPECT_EQ(memcmp(u.buf, want, 13), 0);
	// Seeks: data and holes of a generic file, and bad whence values.
	KEXPECT_EQ(call(__ia32_sys_lseek, 3, 5, SEEK_HOLE), 22);
	KEXPECT_EQ(call(__ia32_sys_lseek, 3, 22, SEEK_DATA), -ENXIO);
	KEXPECT_EQ(call(__ia32_sys_lseek, 3, 4, SEEK_DATA), 4);
	KEXPECT_EQ(call(__ia32_sys_lseek, 3, 0, 5), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_lseek, 3, static_cast<unsigned long>(-1), SEEK_SET), -EINVAL);
	// _llseek stores the 64-bit result; a position past 2^31 - 1 fails through lseek but has moved.
	KEXPECT_EQ(call(__ia32_sys_llseek, 3, 1, 0, UBUF + 64, SEEK_SET), 0);
	s64 got;
	memcpy(&got, u.buf + 64, sizeof(got));
	KEXPECT_EQ(got, 0x100000000LL);
	KEXPECT_EQ(call(__ia32_sys_llseek, 3, 0, 7, UNMAPPED, SEEK_SET), -EFAULT);
	KEXPECT_EQ(call(__ia32_sys_lseek, 3, 0x7fffffff, SEEK_SET), 0x7fffffff);
	KEXPECT_EQ(call(__ia32_sys_lseek, 3, 1, SEEK_CUR), -EOVERFLOW);
	KEXPECT_EQ(call(__ia32_sys_lseek, 3, 0, SEEK_SET), 0);
	// Writes of a file opened without O_BIGOFFSET stop below 2^31.
	KEXPECT_EQ(ksys_pwrite64(3, reinterpret_cast<const char *>(UBUF), 2, 0x7fffffffLL), -EFBIG);
	// O_APPEND writes at the end whatever the position.
	KEXPECT_EQ(call(__ia32_sys_fcntl, 3, F_SETFL, O_APPEND), 0);
	memcpy(u.buf, "!", 1);
	KEXPECT_EQ(call(__ia32_sys_write, 3, UBUF, 1), 1);
	KEXPECT_EQ(call(__ia32_sys_lseek, 3, 0, SEEK_CUR), 23);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 3, F_GETFL), static_cast<long>(O_RDWR | O_APPEND));
	KEXPECT_EQ(call(__ia32_sys_close_range, 0, ~0UL, 0), 0);
}

KTEST(files, vectored_transfers)
{
	user_area u;
	private_table t;
	if (!u.ok)
		return;
	KEXPECT_EQ(do_open(u, "/fsys_v", O_CREAT | O_RDWR | O_TRUNC), 0);
	struct iovec *vec = reinterpret_cast<struct iovec *>(u.buf + 0x800);
	memcpy(u.buf, "abc", 3);
	memcpy(u.buf + 16, "defgh", 5);
	vec[0] = {reinterpret_cast<void *>(UBUF), 3};
	vec[1] = {reinterpret_cast<void *>(UBUF + 16), 5};
	KEXPECT_EQ(call(__ia32_sys_writev, 0, UBUF + 0x800, 2), 8);
	memset(u.buf, 0, 64);
	vec[0] = {reinterpret_cast<void *>(UBUF + 32), 2};
	vec[1] = {reinterpret_cast<void *>(UBUF + 40), 10};
	KEXPECT_EQ(call(__ia32_sys_preadv, 0, UBUF + 0x800, 2, 1, 0), 7);
	KEXPECT_EQ(memcmp(u.buf + 32, "bc", 2), 0);
	KEXPECT_EQ(memcmp(u.buf + 40, "defgh", 5), 0);
	// preadv2 with position -1 reads at and advances the file position.
	KEXPECT_EQ(call(__ia32_sys_lseek, 0, 6, SEEK_SET), 6);
	KEXPECT_EQ(call(__ia32_sys_preadv2, 0, UBUF + 0x800, 2, ~0UL, ~0UL, 0), 2);
	KEXPECT_EQ(call(__ia32_sys_lseek, 0, 0, SEEK_CUR), 8);
	KEXPECT_EQ(call(__ia32_sys_preadv2, 0, UBUF + 0x800, 2, 0, 0, 0x80), -EOPNOTSUPP);
	KEXPECT_EQ(call(__ia32_sys_pwritev2, 0, UBUF + 0x800, 2, 0, 0, RWC_APPEND | RWC_NOAPPEND), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_preadv, 0, UBUF + 0x800, 2, static_cast<unsigned long>(-1), 0x80000000UL),
		   -EINVAL);
	// A vector in unmapped memory, or a segment pointing there.
	KEXPECT_EQ(call(__ia32_sys_readv, 0, UNMAPPED, 2), -EFAULT);
	KEXPECT_EQ(call(__ia32_sys_close, 0), 0);
}

KTEST(files, open_flags_and_errors)
{
	user_area u;
	private_table t;
	if (!u.ok)
		return;
	KEXPECT_EQ(init_mkdir("/fsys_o", 0755), 0);
	KEXPECT_EQ(do_open(u, "/fsys_o/f", O_CREAT | O_EXCL | O_WRONLY), 0);
	memcpy(u.buf, "12345", 5);
	KEXPECT_EQ(call(__ia32_sys_write, 0, UBUF, 5), 5);
	struct {
		const char *path;
		unsigned long flags;
		long err;
	} cases[] = {
		{"/fsys_o/f", O_CREAT | O_EXCL | O_RDWR, -EEXIST},
		{"/fsys_o/f", O_CREAT | O_DIRECTORY, -EINVAL},
		{"/fsys_o/missing", O_RDONLY, -ENOENT},
		{"/fsys_o", O_RDWR, -EISDIR},
		{"/fsys_o/f/", O_RDONLY, -ENOTDIR},
		{"/fsys_o/g/", O_CREAT | O_RDWR, -EISDIR},
		{"/fsys_o/f", O_RDONLY | O_DIRECTORY, -ENOTDIR},
		{"/fsys_o/nodir/x", O_CREAT | O_RDWR, -ENOENT},
	};
	for (const auto &c : cases)
		KEXPECT_EQ(do_open(u, c.path, c.flags), c.err);
	// creat on an existing file truncates it and opens it write-only.
	KEXPECT_EQ(call(__ia32_sys_creat, u.name("/fsys_o/f"), 0600), 1);
	KEXPECT_EQ(call(__ia32_sys_lseek, 1, 0, SEEK_END), 0);
	KEXPECT_EQ(call(__ia32_sys_read, 1, UBUF, 1), -EBADF);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 1, F_GETFL), static_cast<long>(O_WRONLY));
	// A flag outside the valid set is dropped by open and refused by openat2.
	KEXPECT_EQ(do_open(u, "/fsys_o/f", O_RDONLY | 0x4000000), 2);
	struct open_how *how = reinterpret_cast<struct open_how *>(u.buf + 0x100);
	memset(u.buf + 0x100, 0, 64);
	how->flags = O_RDONLY | 0x4000000;
	const unsigned long fname = u.name("/fsys_o/f");
	const unsigned long AT = static_cast<unsigned long>(AT_FDCWD);
	KEXPECT_EQ(call(__ia32_sys_openat2, AT, fname, UBUF + 0x100, 24), -EINVAL);
	how->flags = O_RDONLY;
	KEXPECT_EQ(call(__ia32_sys_openat2, AT, fname, UBUF + 0x100, 23), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_openat2, AT, fname, UBUF + 0x100, 4097), -E2BIG);
	KEXPECT_EQ(call(__ia32_sys_openat2, AT, fname, UBUF + 0x100, 32), 3);
	u.buf[0x100 + 30] = 1;
	KEXPECT_EQ(call(__ia32_sys_openat2, AT, fname, UBUF + 0x100, 32), -E2BIG);
	u.buf[0x100 + 30] = 0;
	how->flags = O_LOCATION | O_RDWR;
	KEXPECT_EQ(call(__ia32_sys_openat2, AT, fname, UBUF + 0x100, 24), -EINVAL);
	how->flags = O_RDONLY;
	how->mode = 0644;
	KEXPECT_EQ(call(__ia32_sys_openat2, AT, fname, UBUF + 0x100, 24), -EINVAL);
	how->mode = 0;
	how->resolve = 0x40;
	KEXPECT_EQ(call(__ia32_sys_openat2, AT, fname, UBUF + 0x100, 24), -EINVAL);
	how->flags = O_RDWR | O_TRUNC;
	how->resolve = 0x20;
	KEXPECT_EQ(call(__ia32_sys_openat2, AT, fname, UBUF + 0x100, 24), -EAGAIN);
	// Through open, O_LOCATION with an access mode is a plain location-only open: no I/O.
	KEXPECT_EQ(do_open(u, "/fsys_o/f", O_LOCATION | O_RDWR), 4);
	KEXPECT_EQ(call(__ia32_sys_read, 4, UBUF, 1), -EBADF);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 4, F_GETFL), static_cast<long>(O_LOCATION));
	// openat relative to an open directory; a file is no directory to start from.
	KEXPECT_EQ(do_open(u, "/fsys_o", O_RDONLY | O_DIRECTORY), 5);
	KEXPECT_EQ(call(__ia32_sys_openat, 5, u.name("f"), O_RDONLY, 0), 6);
	KEXPECT_EQ(call(__ia32_sys_openat, 6, u.name("f"), O_RDONLY, 0), -ENOTDIR);
	KEXPECT_EQ(call(__ia32_sys_openat, 9, u.name("f"), O_RDONLY, 0), -EBADF);
	KEXPECT_EQ(call(__ia32_sys_openat, 5, u.name("/fsys_o/f"), O_RDONLY, 0), 7); // absolute names ignore it
	KEXPECT_EQ(call(__ia32_sys_mkdirat, 5, u.name("sub"), 0755), 0);
	KEXPECT_EQ(init_rmdir("/fsys_o/sub"), 0);
	KEXPECT_EQ(call(__ia32_sys_close_range, 0, ~0UL, 0), 0);
}

KTEST(files, bad_descriptors_and_pointers_fail_quietly)
{
	user_area u;
	private_table t;
	if (!u.ok)
		return;
	KEXPECT_EQ(do_open(u, "/fsys_p", O_CREAT | O_RDWR), 0);
	const unsigned long limit = task_rlimit(current, RLIMIT_NOFILE);
	const unsigned long bad_fds[] = {static_cast<unsigned long>(-1), 0x7fffffffUL, limit, 1};
	ktest_log::capture_start();
	for (unsigned long fd : bad_fds) {
		KEXPECT_EQ(call(__ia32_sys_read, fd, UBUF, 1), -EBADF);
		KEXPECT_EQ(call(__ia32_sys_write, fd, UBUF, 1), -EBADF);
		KEXPECT_EQ(call(__ia32_sys_lseek, fd, 0, SEEK_SET), -EBADF);
		KEXPECT_EQ(call(__ia32_sys_readv, fd, UBUF, 1), -EBADF);
		KEXPECT_EQ(ksys_pread64(static_cast<unsigned int>(fd), reinterpret_cast<char *>(UBUF), 1, 0), -EBADF);
		KEXPECT_EQ(call(__ia32_sys_openat, fd, u.name("x"), O_RDONLY, 0), -EBADF);
	}
	const unsigned long bad_ptrs[] = {KERNEL_ADDR, 0xFFFFF000UL, UNMAPPED};
	for (unsigned long p : bad_ptrs) {
		KEXPECT_EQ(call(__ia32_sys_write, 0, p, 4), -EFAULT);
		KEXPECT_EQ(call(__ia32_sys_lseek, 0, 0, SEEK_SET), 0);
		// At the end nothing is copied, but a buffer outside user space is refused first.
		KEXPECT_EQ(call(__ia32_sys_read, 0, p, 4), p >= KERNEL_ADDR ? -EFAULT : 0);
		KEXPECT_EQ(call(__ia32_sys_open, p, O_RDONLY, 0), -EFAULT);
		KEXPECT_EQ(call(__ia32_sys_openat2, static_cast<unsigned long>(AT_FDCWD), u.name("/fsys_p"), p, 24),
			   -EFAULT);
		KEXPECT_EQ(call(__ia32_sys_llseek, 0, 0, 0, p, SEEK_SET), -EFAULT);
		KEXPECT_EQ(call(__ia32_sys_writev, 0, p, 1), -EFAULT);
	}
	memcpy(u.buf, "data", 4);
	KEXPECT_EQ(call(__ia32_sys_write, 0, UBUF, 4), 4);
	for (unsigned long p : bad_ptrs) {
		KEXPECT_EQ(call(__ia32_sys_lseek, 0, 0, SEEK_SET), 0);
		KEXPECT_EQ(call(__ia32_sys_read, 0, p, 4), -EFAULT);
		KEXPECT_EQ(call(__ia32_sys_lseek, 0, 0, SEEK_CUR), 0); // a failed read does not move
	}
	// A count that does not fit the user range, or is negative as a signed number.
	KEXPECT_EQ(call(__ia32_sys_read, 0, UBUF, 0xc0000001UL), -EFAULT);
	KEXPECT_EQ(call(__ia32_sys_read, 0, ktest_user::USER_BASE, 0x80000000UL), -EINVAL);
	ktest_log::capture_stop();
	KEXPECT_EQ(ktest_log::captured_len, 0u);
	KEXPECT_EQ(call(__ia32_sys_close, 0), 0);
}

namespace {

// Reads a little-endian field of a user record through its kernel alias.
template <typename T> T field(const char *rec, unsigned int off)
{
	T v;
	memcpy(&v, rec + off, sizeof(v));
	return v;
}

} // namespace

KTEST(files, stat_family_records)
{
	user_area u;
	private_table t;
	if (!u.ok)
		return;
	KEXPECT_EQ(do_open(u, "/fsys_s", O_CREAT | O_RDWR, 0640), 0);
	memcpy(u.buf, "0123456789", 10);
	KEXPECT_EQ(call(__ia32_sys_write, 0, UBUF, 10), 10);
	struct path p;
	KEXPECT_EQ(kern_path("/fsys_s", 0, &p), 0);
	struct inode *inode = p.dentry->d_inode;
	const unsigned long name = u.name("/fsys_s");
	// stat64 (195) and fstat64 (197) agree and carry every field.
	memset(u.buf, 0xee, 256);
	KEXPECT_EQ(call(__ia32_sys_stat64, name, UBUF), 0);
	KEXPECT_EQ(field<u32>(u.buf, 16), static_cast<u32>(S_IFREG | 0640));
	KEXPECT_EQ(field<u32>(u.buf, 20), 1u);
	KEXPECT_EQ(field<s64>(u.buf, 44), 10LL);
	KEXPECT_EQ(field<u64>(u.buf, 88), static_cast<u64>(inode->i_ino));
	KEXPECT_EQ(field<u32>(u.buf, 12), static_cast<u32>(inode->i_ino));
	KEXPECT_EQ(field<u32>(u.buf, 8), 0u);
	KEXPECT_EQ(call(__ia32_sys_fstat64, 0, UBUF + 256), 0);
	KEXPECT_EQ(memcmp(u.buf, u.buf + 256, 96), 0);
	// fstatat64 with AT_FD_ITSELF and an empty name is fstat64.
	KEXPECT_EQ(call(__ia32_sys_fstatat64, 0, u.name(""), UBUF + 512, AT_FD_ITSELF), 0);
	KEXPECT_EQ(memcmp(u.buf, u.buf + 512, 96), 0);
	KEXPECT_EQ(call(__ia32_sys_fstatat64, 0, u.name(""), UBUF + 512, 0), -ENOENT);
	KEXPECT_EQ(call(__ia32_sys_fstatat64, static_cast<unsigned long>(AT_FDCWD), name, UBUF + 512, 0x1), -EINVAL);
	// A 3 GiB file: -75 through stat (106), its size through stat64 (195).
	const s64 saved_size = inode->i_size;
	const unsigned long saved_ino = inode->i_ino;
	const kuid_t saved_uid = inode->i_uid;
	inode->i_size = 3LL << 30;
	KEXPECT_EQ(call(__ia32_sys_newstat, name, UBUF), -EOVERFLOW);
	KEXPECT_EQ(call(__ia32_sys_newfstat, 0, UBUF), -EOVERFLOW);
	KEXPECT_EQ(call(__ia32_sys_stat64, name, UBUF), 0);
	KEXPECT_EQ(field<s64>(u.buf, 44), 3LL << 30);
	inode->i_size = saved_size;
	// Inode 70000 and uid 100000: the old record refuses the number, the new one folds the uid.
	inode->i_ino = 70000;
	inode->i_uid = kuid_t{100000};
	KEXPECT_EQ(call(__ia32_sys_stat, name, UBUF), -EOVERFLOW);
	KEXPECT_EQ(call(__ia32_sys_newstat, name, UBUF), 0);
	KEXPECT_EQ(field<u32>(u.buf, 4), 70000u);
	KEXPECT_EQ(field<u16>(u.buf, 12), 65534);
	KEXPECT_EQ(field<u32>(u.buf, 20), 10u);
	KEXPECT_EQ(call(__ia32_sys_stat64, name, UBUF), 0);
	KEXPECT_EQ(field<u32>(u.buf, 24), 100000u);
	inode->i_ino = saved_ino;
	inode->i_uid = saved_uid;
	// statx: the extended record; reserved mask bits and both sync bits are refused.
	const unsigned long AT = static_cast<unsigned long>(AT_FDCWD);
	KEXPECT_EQ(call(__ia32_sys_statx, AT, name, 0, SXM_BASIC_STATS, UBUF), 0);
	KEXPECT_EQ(field<u32>(u.buf, 0) & SXM_BASIC_STATS, SXM_BASIC_STATS);
	KEXPECT_TRUE(field<u32>(u.buf, 0) & SXM_MNT_ID);
	KEXPECT_EQ(field<u16>(u.buf, 28), static_cast<u16>(S_IFREG | 0640));
	KEXPECT_EQ(field<s64>(u.buf, 40), 10LL);
	KEXPECT_EQ(field<u64>(u.buf, 8) & SXA_MOUNT_ROOT, 0ULL);
	KEXPECT_TRUE(field<u64>(u.buf, 56) & SXA_MOUNT_ROOT);
	KEXPECT_EQ(call(__ia32_sys_statx, AT, u.name("/"), 0, SXM_BASIC_STATS | SXM_CHANGE_COOKIE, UBUF), 0);
	KEXPECT_TRUE(field<u64>(u.buf, 8) & SXA_MOUNT_ROOT);
	KEXPECT_EQ(field<u32>(u.buf, 0) & SXM_CHANGE_COOKIE, 0u);
	KEXPECT_EQ(call(__ia32_sys_statx, AT, name, 0, SXM_RESERVED, UBUF), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_statx, AT, name, SX_SYNC_TYPE, SXM_BASIC_STATS, UBUF), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_statx, 0, u.name(""), AT_FD_ITSELF, SXM_BASIC_STATS, UBUF), 0);
	KEXPECT_EQ(field<s64>(u.buf, 40), 10LL);
	// Bad records, names and descriptors.
	static const unsigned long bad_ptrs[] = {KERNEL_ADDR, UNMAPPED};
	for (unsigned long bad : bad_ptrs) {
		KEXPECT_EQ(call(__ia32_sys_stat64, name, bad), -EFAULT);
		KEXPECT_EQ(call(__ia32_sys_fstat64, 0, bad), -EFAULT);
		KEXPECT_EQ(call(__ia32_sys_newstat, bad, UBUF), -EFAULT);
		KEXPECT_EQ(call(__ia32_sys_statx, AT, name, 0, SXM_BASIC_STATS, bad), -EFAULT);
	}
	KEXPECT_EQ(call(__ia32_sys_fstat64, 9, UBUF), -EBADF);
	KEXPECT_EQ(call(__ia32_sys_newfstat, static_cast<unsigned long>(-1), UBUF), -EBADF);
	path_put(&p);
	KEXPECT_EQ(call(__ia32_sys_close, 0), 0);
}

namespace {

// Creates a file through the kernel's own open.
int make_file(const char *path)
{
	struct file *f = filp_open(path, O_CREAT | O_EXCL | O_WRONLY, 0644);
	if (IS_ERR(f))
		return static_cast<int>(PTR_ERR(f));
	fput(f);
	return 0;
}

// Counts the records of a getdents64 buffer, marking each name in seen.
int scan_records(const char *buf, long len, bool *seen, int nseen, int *dups, s64 *last_off)
{
	int n = 0;
	for (long off = 0; off < len;) {
		const u16 reclen = field<u16>(buf, static_cast<unsigned int>(off) + 16);
		const char *nm = buf + off + 19;
		*last_off = field<s64>(buf, static_cast<unsigned int>(off) + 8);
		if (nm[0] == 'e') {
			const int i = static_cast<int>(simple_strtoul(nm + 1, nullptr, 10));
			if (i >= 0 && i < nseen) {
				if (seen[i])
					(*dups)++;
				seen[i] = true;
			}
		}
		n++;
		if (!reclen)
			break;
		off += reclen;
	}
	return n;
}

} // namespace

KTEST(files, getdents64_lists_each_entry_once)
{
	user_area u;
	private_table t;
	if (!u.ok)
		return;
	constexpr int N = 300;
	KEXPECT_EQ(init_mkdir("/fsys_d", 0755), 0);
	char path[32];
	for (int i = 0; i < N; i++) {
		snprintf(path, sizeof(path), "/fsys_d/e%d", i);
		KEXPECT_EQ(make_file(path), 0);
	}
	KEXPECT_EQ(do_open(u, "/fsys_d", O_RDONLY | O_DIRECTORY), 0);
	// A buffer too small for the first record.
	KEXPECT_EQ(call(__ia32_sys_getdents64, 0, UBUF, 8), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_getdents64, 1, UBUF, 4096), -EBADF);
	KEXPECT_EQ(call(__ia32_sys_getdents64, 0, KERNEL_ADDR, 4096), -EFAULT);
	static bool seen[N];
	memset(seen, 0, sizeof(seen));
	int dups = 0, records = 0, calls = 0;
	long got;
	s64 last_off = 0;
	// Small reads while names are added and removed between the calls.
	while ((got = call(__ia32_sys_getdents64, 0, UBUF, 512)) > 0) {
		records += scan_records(u.buf, got, seen, N, &dups, &last_off);
		KEXPECT_EQ(last_off, call(__ia32_sys_lseek, 0, 0, SEEK_CUR));
		if (calls++ == 3) {
			KEXPECT_EQ(make_file("/fsys_d/late"), 0);
			KEXPECT_EQ(init_unlink("/fsys_d/late"), 0);
		}
	}
	KEXPECT_EQ(got, 0);
	KEXPECT_EQ(dups, 0);
	KEXPECT_EQ(records, N + 2); // with "." and ".."
	int missing = 0;
	for (bool s : seen)
		missing += !s;
	KEXPECT_EQ(missing, 0);
	// Seeking back to 0 lists everything again; getdents on a file is -20.
	KEXPECT_EQ(call(__ia32_sys_lseek, 0, 0, SEEK_SET), 0);
	got = call(__ia32_sys_getdents64, 0, UBUF, 4096);
	KEXPECT_GT(got, 0);
	KEXPECT_EQ(u.buf[19], '.'); // "." comes first
	KEXPECT_EQ(u.buf[18], DT_DIR);
	KEXPECT_EQ(do_open(u, "/fsys_d/e1", O_RDONLY), 1);
	KEXPECT_EQ(call(__ia32_sys_getdents64, 1, UBUF, 4096), -ENOTDIR);
	KEXPECT_EQ(call(__ia32_sys_close_range, 0, ~0UL, 0), 0);
	for (int i = 0; i < N; i++) {
		snprintf(path, sizeof(path), "/fsys_d/e%d", i);
		KEXPECT_EQ(init_unlink(path), 0);
	}
	KEXPECT_EQ(init_rmdir("/fsys_d"), 0);
}

KTEST(files, generic_ioctls)
{
	user_area u;
	private_table t;
	if (!u.ok)
		return;
	KEXPECT_EQ(do_open(u, "/fsys_i", O_CREAT | O_RDWR), 0);
	memcpy(u.buf, "abcdef", 6);
	KEXPECT_EQ(call(__ia32_sys_write, 0, UBUF, 6), 6);
	KEXPECT_EQ(call(__ia32_sys_lseek, 0, 2, SEEK_SET), 2);
	KEXPECT_EQ(call(__ia32_sys_ioctl, 0, FIONREAD, UBUF + 64), 0);
	KEXPECT_EQ(field<int>(u.buf, 64), 4);
	KEXPECT_EQ(call(__ia32_sys_ioctl, 0, FIGETBSZ, UBUF + 64), 0);
	KEXPECT_EQ(field<int>(u.buf, 64), 4096);
	KEXPECT_EQ(call(__ia32_sys_ioctl, 0, FIOCLEX, 0), 0);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 0, F_GETFD), FD_CLOEXEC);
	KEXPECT_EQ(call(__ia32_sys_ioctl, 0, FIONCLEX, 0), 0);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 0, F_GETFD), 0);
	int on = 1;
	memcpy(u.buf + 64, &on, sizeof(on));
	KEXPECT_EQ(call(__ia32_sys_ioctl, 0, FIONBIO, UBUF + 64), 0);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 0, F_GETFL), static_cast<long>(O_RDWR | O_NONBLOCK));
	KEXPECT_EQ(call(__ia32_sys_ioctl, 0, FIONBIO, UNMAPPED), -EFAULT);
	KEXPECT_EQ(call(__ia32_sys_ioctl, 0, FIONREAD, KERNEL_ADDR), -EFAULT);
	// Asynchronous mode needs the file's fasync; unknown commands end in -25.
	KEXPECT_EQ(call(__ia32_sys_ioctl, 0, FIOASYNC, UBUF + 64), -ENOTTY);
	KEXPECT_EQ(call(__ia32_sys_ioctl, 0, 0x1234, 0), -ENOTTY);
	KEXPECT_EQ(call(__ia32_sys_ioctl, 5, FIOCLEX, 0), -EBADF);
	// Location-only files are not looked up by ioctl.
	KEXPECT_EQ(do_open(u, "/fsys_i", O_LOCATION), 1);
	KEXPECT_EQ(call(__ia32_sys_ioctl, 1, FIOCLEX, 0), -EBADF);
	KEXPECT_EQ(call(__ia32_sys_close_range, 0, 1, 0), 0);
}

KTEST(files, pipes)
{
	user_area u;
	private_table t;
	if (!u.ok)
		return;
	KEXPECT_EQ(call(__ia32_sys_pipe, UBUF + 0x800), 0);
	const int rfd = field<int>(u.buf, 0x800), wfd = field<int>(u.buf, 0x804);
	KEXPECT_EQ(rfd, 0);
	KEXPECT_EQ(wfd, 1);
	// A new pipe holds 64 KiB; sizes round up to powers of two of pages.
	KEXPECT_EQ(call(__ia32_sys_fcntl, 0, F_GETPIPE_SZ), 65536);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 1, F_SETPIPE_SZ, 5000), 8192);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 0, F_GETPIPE_SZ), 8192);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 1, F_SETPIPE_SZ, 0), 4096);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 1, F_SETPIPE_SZ, 0x80000001UL), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 1, F_SETPIPE_SZ, 16384), 16384);
	// Small writes share a buffer; FIONREAD sums them.
	memset(u.buf, 'a', 4096);
	for (int i = 0; i < 3; i++)
		KEXPECT_EQ(call(__ia32_sys_write, 1, UBUF, 100), 100);
	KEXPECT_EQ(call(__ia32_sys_ioctl, 0, FIONREAD, UBUF + 0x900), 0);
	KEXPECT_EQ(field<int>(u.buf, 0x900), 300);
	// Two more pages of data: shrinking below what is held is -16.
	KEXPECT_EQ(call(__ia32_sys_write, 1, UBUF, 4096), 4096);
	KEXPECT_EQ(call(__ia32_sys_write, 1, UBUF, 4096), 4096);
	KEXPECT_EQ(call(__ia32_sys_fcntl, 1, F_SETPIPE_SZ, 4096), -EBUSY);
	// The pipe has no position; reads drain in order.
	KEXPECT_EQ(call(__ia32_sys_lseek, 0, 0, SEEK_SET), -ESPIPE);
	KEXPECT_EQ(ksys_pread64(0, reinterpret_cast<char *>(UBUF), 1, 0), -ESPIPE);
	// A buffer that runs into unmapped memory gets what fits before the fault.
	KEXPECT_EQ(call(__ia32_sys_read, 0, UBUF + 0x1000, 8192), 4096);
	KEXPECT_EQ(call(__ia32_sys_read, 0, UBUF, 8192), 4396);
	// Empty with a writer and O_NONBLOCK: -11; the wrong ends: -9.
	KEXPECT_EQ(call(__ia32_sys_fcntl, 0, F_SETFL, O_NONBLOCK), 0);
	KEXPECT_EQ(call(__ia32_sys_read, 0, UBUF, 10), -EAGAIN);
	KEXPECT_EQ(call(__ia32_sys_write, 0, UBUF, 10), -EBADF);
	KEXPECT_EQ(call(__ia32_sys_read, 1, UBUF, 10), -EBADF);
	// Full and non-blocking: the write stops with what fit.
	KEXPECT_EQ(call(__ia32_sys_fcntl, 1, F_SETFL, O_NONBLOCK), 0);
	long total = 0, n;
	while ((n = call(__ia32_sys_write, 1, UBUF, 4096)) > 0)
		total += n;
	KEXPECT_EQ(n, -EAGAIN);
	KEXPECT_EQ(total, 16384);
	// With the writer closed, the data is read and then end of file.
	KEXPECT_EQ(call(__ia32_sys_close, 1), 0);
	while ((n = call(__ia32_sys_read, 0, UBUF + 0x1000, 4096)) > 0)
		total -= n;
	KEXPECT_EQ(n, 0);
	KEXPECT_EQ(total, 0);
	// With no reader a write is -32 (and SIGPIPE).
	KEXPECT_EQ(call(__ia32_sys_pipe2, UBUF + 0x800, O_CLOEXEC), 0);
	const int r2 = field<int>(u.buf, 0x800), w2 = field<int>(u.buf, 0x804);
	KEXPECT_EQ(call(__ia32_sys_fcntl, static_cast<unsigned long>(w2), F_GETFD), FD_CLOEXEC);
	KEXPECT_EQ(call(__ia32_sys_close, static_cast<unsigned long>(r2)), 0);
	KEXPECT_EQ(call(__ia32_sys_write, static_cast<unsigned long>(w2), UBUF, 1), -EPIPE);
	// Bad flags and records.
	KEXPECT_EQ(call(__ia32_sys_pipe2, UBUF + 0x800, 0x1), -EINVAL);
	KEXPECT_EQ(call(__ia32_sys_pipe2, UBUF + 0x800, 0x80), -65);
	KEXPECT_EQ(call(__ia32_sys_pipe, UNMAPPED), -EFAULT);
	KEXPECT_EQ(call(__ia32_sys_pipe, KERNEL_ADDR), -EFAULT);
	// The failed calls left no descriptor behind: the next is the lowest free.
	KEXPECT_EQ(call(__ia32_sys_pipe, UBUF + 0x800), 0);
	KEXPECT_EQ(field<int>(u.buf, 0x800), 1);
	// F_GETPIPE_SZ on a file that is no pipe.
	const long regular = do_open(u, "/fsys_pp", O_CREAT | O_RDWR);
	KEXPECT_EQ(regular, 4); // 0 and 2 remain of the first pipes, 1 and 3 are the last one
	KEXPECT_EQ(call(__ia32_sys_fcntl, static_cast<unsigned long>(regular), F_GETPIPE_SZ), -EBADF);
	KEXPECT_EQ(call(__ia32_sys_close_range, 0, ~0UL, 0), 0);
}
