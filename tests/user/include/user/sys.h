// System calls of the test runtime.
//
// The numbers are the kernel's own table (arch/x86/entry/syscall_table_32.h),
// named SYS_ plus the handler's name (SYS_write, SYS_exit_group, SYS_time32,
// SYS_mmap_pgoff ...); the error numbers are the kernel's (kavro/errno.h).
// Every call returns what the kernel returned: a negative error number on
// failure, not -1 with a separate error variable.
#pragma once

#include <user/types.h>
#include "kavro/errno.h" // the kernel's own numbers

enum : long {
#define SYSCALL(nr, name) SYS_##name = nr,
#define SYSCALL_ABSENT(nr, name) SYS_##name = nr,
#define SYSCALL_NONE(nr)
#include <syscall_table_32.h>
#undef SYSCALL
#undef SYSCALL_ABSENT
#undef SYSCALL_NONE
	SYS_count_ = 463, // numbers 0 to 462
};

extern "C" {
// Arguments go in ebx, ecx, edx, esi, edi and ebp, the number in eax.
// user_syscall enters through the vDSO's system-call entry when the
// auxiliary vector gave one (SYSENTER), else with int $0x80;
// user_syscall_int80 always uses int $0x80.
long user_syscall(long nr, long a1, long a2, long a3, long a4, long a5, long a6);
long user_syscall_int80(long nr, long a1, long a2, long a3, long a4, long a5, long a6);
// The vDSO's system-call entry, or 0 (set by the start-up code).
extern unsigned long user_vsyscall_entry;
}

template <typename... Args>
inline long syscall(long nr, Args... args)
{
	static_assert(sizeof...(Args) <= 6, "at most six arguments");
	long a[6] = {(long)args...};
	return user_syscall(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// Structures the kernel reads or writes.
struct old_timespec32 {
	int tv_sec;
	int tv_nsec;
};
struct kernel_timespec { // the 64-bit time layout
	long long tv_sec;
	long long tv_nsec;
};
struct old_timeval32 {
	int tv_sec;
	int tv_usec;
};
struct iovec {
	void *iov_base;
	size_t iov_len;
};
struct stat64 { // 96 bytes
	unsigned long long st_dev;
	unsigned int pad0;
	unsigned int st_ino32;
	unsigned int st_mode;
	unsigned int st_nlink;
	unsigned int st_uid;
	unsigned int st_gid;
	unsigned long long st_rdev;
	unsigned int pad1;
	long long st_size __attribute__((packed, aligned(4)));
	unsigned int st_blksize;
	unsigned long long st_blocks __attribute__((packed, aligned(4)));
	unsigned int st_atime_sec, st_atime_nsec;
	unsigned int st_mtime_sec, st_mtime_nsec;
	unsigned int st_ctime_sec, st_ctime_nsec;
	unsigned long long st_ino __attribute__((packed, aligned(4)));
};
static_assert(sizeof(stat64) == 96 && __builtin_offsetof(stat64, st_size) == 44 &&
	      __builtin_offsetof(stat64, st_blocks) == 56 && __builtin_offsetof(stat64, st_ino) == 88);
struct new_utsname {
	char sysname[65], nodename[65], release[65], version[65], machine[65], domainname[65];
};
struct linux_dirent64_rec { // one record of getdents64
	unsigned long long d_ino;
	long long d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
} __attribute__((packed));
struct pollfd {
	int fd;
	short events, revents;
};

// Constants of the 32-bit x86 interface.
enum : int {
	O_RDONLY = 0, O_WRONLY = 01, O_RDWR = 02, O_CREAT = 0100, O_EXCL = 0200,
	O_NOCTTY = 0400, O_TRUNC = 01000, O_APPEND = 02000, O_NONBLOCK = 04000,
	O_DIRECTORY = 0200000, O_NOFOLLOW = 0400000, O_CLOEXEC = 02000000,
	AT_FDCWD = -100, AT_SYMLINK_NOFOLLOW = 0x100, AT_REMOVEDIR = 0x200,
	SEEK_SET = 0, SEEK_CUR = 1, SEEK_END = 2,
	S_IFMT = 0170000, S_IFDIR = 0040000, S_IFCHR = 0020000, S_IFBLK = 0060000,
	S_IFREG = 0100000, S_IFIFO = 0010000, S_IFLNK = 0120000, S_IFSOCK = 0140000,
	PROT_NONE = 0, PROT_READ = 1, PROT_WRITE = 2, PROT_EXEC = 4,
	MAP_SHARED = 0x01, MAP_PRIVATE = 0x02, MAP_FIXED = 0x10, MAP_ANONYMOUS = 0x20,
	WNOHANG = 1, WUNTRACED = 2,
	SIGHUP = 1, SIGINT = 2, SIGQUIT = 3, SIGILL = 4, SIGTRAP = 5, SIGABRT = 6,
	SIGBUS = 7, SIGFPE = 8, SIGKILL = 9, SIGUSR1 = 10, SIGSEGV = 11, SIGUSR2 = 12,
	SIGPIPE = 13, SIGALRM = 14, SIGTERM = 15, SIGCHLD = 17, SIGCONT = 18, SIGSTOP = 19,
	CLOCK_REALTIME = 0, CLOCK_MONOTONIC = 1,
};
enum : unsigned int {
	REBOOT_MAGIC1 = 0xfee1dead, REBOOT_MAGIC2 = 672274793,
	REBOOT_CMD_RESTART = 0x01234567, REBOOT_CMD_HALT = 0xcdef0123,
	REBOOT_CMD_POWER_OFF = 0x4321fedc,
};
#define MAP_FAILED_MIN ((unsigned long)-4095) // results at or above this are errors

// Wait status words.
inline bool WIFEXITED(int s) { return (s & 0x7f) == 0; }
inline int WEXITSTATUS(int s) { return (s >> 8) & 0xff; }
inline bool WIFSIGNALED(int s) { return (s & 0x7f) != 0 && (s & 0x7f) != 0x7f; }
inline int WTERMSIG(int s) { return s & 0x7f; }

// The calls test programs use most; anything else through syscall(SYS_x, ...).
inline ssize_t sys_read(int fd, void *buf, size_t n) { return syscall(SYS_read, fd, buf, n); }
inline ssize_t sys_write(int fd, const void *buf, size_t n) { return syscall(SYS_write, fd, buf, n); }
inline int sys_open(const char *path, int flags, mode_t mode = 0) { return syscall(SYS_open, path, flags, mode); }
inline int sys_openat(int dfd, const char *path, int flags, mode_t mode = 0) { return syscall(SYS_openat, dfd, path, flags, mode); }
inline int sys_close(int fd) { return syscall(SYS_close, fd); }
inline int sys_dup2(int fd, int to) { return syscall(SYS_dup2, fd, to); }
inline int sys_pipe(int fds[2]) { return syscall(SYS_pipe, fds); }
inline int sys_unlink(const char *path) { return syscall(SYS_unlink, path); }
inline int sys_mkdir(const char *path, mode_t mode) { return syscall(SYS_mkdir, path, mode); }
inline int sys_mknod(const char *path, mode_t mode, unsigned dev) { return syscall(SYS_mknod, path, mode, dev); }
inline int sys_chdir(const char *path) { return syscall(SYS_chdir, path); }
inline int sys_stat64(const char *path, struct stat64 *st) { return syscall(SYS_stat64, path, st); }
inline int sys_fstat64(int fd, struct stat64 *st) { return syscall(SYS_fstat64, fd, st); }
inline int sys_mount(const char *src, const char *dir, const char *type, unsigned long flags, const void *data)
{
	return syscall(SYS_mount, src, dir, type, flags, data);
}
inline pid_t sys_getpid() { return syscall(SYS_getpid); }
inline pid_t sys_getppid() { return syscall(SYS_getppid); }
inline pid_t sys_gettid() { return syscall(SYS_gettid); }
inline pid_t sys_fork() { return syscall(SYS_fork); }
inline int sys_execve(const char *path, char *const argv[], char *const envp[])
{
	return syscall(SYS_execve, path, argv, envp);
}
inline pid_t sys_wait4(pid_t pid, int *status, int options, void *rusage = nullptr)
{
	return syscall(SYS_wait4, pid, status, options, rusage);
}
inline int sys_kill(pid_t pid, int sig) { return syscall(SYS_kill, pid, sig); }
inline void *sys_mmap(void *addr, size_t len, int prot, int flags, int fd, unsigned long pgoff)
{
	return (void *)syscall(SYS_mmap_pgoff, addr, len, prot, flags, fd, pgoff);
}
inline int sys_munmap(void *addr, size_t len) { return syscall(SYS_munmap, addr, len); }
inline unsigned long sys_brk(unsigned long brk) { return syscall(SYS_brk, brk); }
inline int sys_uname(struct new_utsname *u) { return syscall(SYS_newuname, u); }
inline int sys_nanosleep(const struct old_timespec32 *req, struct old_timespec32 *rem)
{
	return syscall(SYS_nanosleep_time32, req, rem);
}
inline int sys_clock_gettime(int clock, struct old_timespec32 *ts) { return syscall(SYS_clock_gettime32, clock, ts); }
inline int sys_reboot(unsigned cmd) { return syscall(SYS_reboot, REBOOT_MAGIC1, REBOOT_MAGIC2, cmd, 0); }
[[noreturn]] void sys_exit_group(int status);
[[noreturn]] void sys_exit(int status); // this thread only
