// Open files as the rest of the kernel sees them.
#pragma once

#include <kavro/atomic.h>
#include <kavro/bug.h>
#include <kavro/dcache.h>
#include <kavro/uaccess.h>

struct inode;
struct file;

// Where a seek counts from.
#ifndef SEEK_SET
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#endif

// What a file does: open and release around its use, reads and writes at
// *pos (advanced by the bytes moved; the count, or a negative error), and
// the seek to a new position.
struct file_operations {
	s64 (*llseek)(struct file *file, s64 offset, int whence);
	ssize_t (*read)(struct file *file, char __user *buf, size_t count, s64 *pos);
	ssize_t (*write)(struct file *file, const char __user *buf, size_t count, s64 *pos);
	int (*open)(struct inode *inode, struct file *file);
	int (*release)(struct inode *inode, struct file *file);
};

// An open file: only what the formatters, mappings and pseudo files use so far.
struct file {
	struct path f_path;
	atomic_long_t f_count;            // references; the last fput releases it
	const struct file_operations *f_op;
	s64 f_pos;
	void *private_data;               // the opener's state, e.g. its seq_file
	unsigned int f_flags;             // the open flags, O_NONBLOCK among them
};

#ifdef KAVRO_HOST_TEST
#undef O_NONBLOCK // the C library's macro, in host test programs
#endif
constexpr unsigned int O_NONBLOCK = 04000;

// One I/O request on an open file: the file, the position, IOCB_* flags.
struct kiocb {
	struct file *ki_filp;
	s64 ki_pos;
	int ki_flags;
};
constexpr int IOCB_NOWAIT = 0x8;      // must not block
constexpr int IOCB_NOIO = 0x100000;   // must not start I/O

// Asynchronous notification (SIGIO) of the files that asked for it.
struct fasync_struct;
#ifndef KAVRO_HOST_TEST // host test programs have the C library's, of the same value
constexpr int POLL_IN = 1; // the signal's code: data to read
#endif
// Adds (on) or removes the file on the list: 0 or 1 when the list changed, or an error.
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
// Sends sig with band to every file on the list.
void kill_fasync(struct fasync_struct **fp, int sig, int band);

// Copies the bytes of from[0, available) that lie at *pos on to the user
// buffer, at most count; advances *pos. The bytes copied, 0 at the end, or
// -EFAULT when none could be written (-EINVAL for a negative position).
ssize_t simple_read_from_buffer(void __user *to, size_t count, s64 *pos, const void *from, size_t available);

// Takes a reference on an open file; one taken on a file nobody holds any
// more is a use after free, reported once.
inline struct file *get_file(struct file *f)
{
	const long prev = atomic_long_fetch_add(1, &f->f_count);
	WARN_ONCE(!prev, "struct file::f_count incremented from zero; use-after-free condition present!\n");
	return f;
}
// Drops a reference on an open file.
void fput(struct file *file);
