// Reads, writes and seeks on open files.
#pragma once

#include <kavro/fs.h>

struct iov_iter;

// Per-call flags of preadv2 and pwritev2.
constexpr unsigned int RWC_HIPRI = 0x1;
constexpr unsigned int RWC_DSYNC = 0x2;
constexpr unsigned int RWC_SYNC = 0x4;
constexpr unsigned int RWC_NOWAIT = 0x8;
constexpr unsigned int RWC_APPEND = 0x10;
constexpr unsigned int RWC_NOAPPEND = 0x20;
constexpr unsigned int RWC_ATOMIC = 0x40;
constexpr unsigned int RWC_VALID = 0x7f;

// Where a seek counts from, beyond SEEK_SET, SEEK_CUR and SEEK_END.
#ifdef KAVRO_HOST_TEST
#undef SEEK_DATA // the C library's, in host test programs
#undef SEEK_HOLE
#endif
constexpr int SEEK_DATA = 3;
constexpr int SEEK_HOLE = 4;
constexpr int SEEK_MAX = SEEK_HOLE;

// The kind of a transfer, for rw_verify_area.
constexpr int READ = 0;
constexpr int WRITE = 1;

int rw_verify_area(int read_write, struct file *file, const s64 *ppos, size_t count);
// What a transfer between two files needs of them: both regular, in
// readable, out writable and not appending; 0 or -EISDIR, -EINVAL, -EBADF.
int generic_file_rw_checks(struct file *file_in, struct file *file_out);
ssize_t vfs_read(struct file *file, char __user *buf, size_t count, s64 *pos);
ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, s64 *pos);
// Reads count bytes at *pos from a file opened by the kernel; returns the
// bytes read or a negative error number and advances *pos.
ssize_t __kernel_read(struct file *file, void *buf, size_t count, s64 *pos);
ssize_t kernel_read(struct file *file, void *buf, size_t count, s64 *pos);
ssize_t __kernel_write(struct file *file, const void *buf, size_t count, s64 *pos);
ssize_t kernel_write(struct file *file, const void *buf, size_t count, s64 *pos);
long ksys_read(unsigned int fd, char __user *buf, size_t count);
long ksys_write(unsigned int fd, const char __user *buf, size_t count);

s64 vfs_llseek(struct file *file, s64 offset, int whence);
s64 vfs_setpos(struct file *file, s64 offset, s64 maxsize);
s64 generic_file_llseek_size(struct file *file, s64 offset, int whence, s64 maxsize, s64 eof);
s64 generic_file_llseek(struct file *file, s64 offset, int whence);
s64 fixed_size_llseek(struct file *file, s64 offset, int whence, s64 size);
s64 no_seek_end_llseek(struct file *file, s64 offset, int whence);
s64 no_seek_end_llseek_size(struct file *file, s64 offset, int whence, s64 size);
s64 noop_llseek(struct file *file, s64 offset, int whence);
s64 default_llseek(struct file *file, s64 offset, int whence);

int generic_write_check_limits(struct file *file, s64 pos, s64 *count);
int generic_write_checks_count(struct kiocb *iocb, s64 *count);
ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from);

// The system-call wrappers are declared in <x86/syscall_wrappers.h>.
