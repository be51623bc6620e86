// Sequential text files built from records.
#pragma once

#include <kavro/mutex.h>
#include <kavro/types.h>
#include <kavro/uaccess.h>

struct file;
struct seq_file_operations;

// One open sequence file: the text buffer (overflowed when count reaches
// size), the reader's record index and byte position, and the producer's
// operations and data.
struct seq_file {
	char *buf;
	u32 size;
	u32 from;
	u32 count;
	u32 pad_until;
	s64 index;
	s64 read_pos;
	struct mutex lock;
	const struct seq_file_operations *op;
	int poll_event;
	struct file *file;
	void *private_data;
};

// A producer's walk over its records: start positions the walk at record
// *pos (null at the end, or an error pointer), stop ends it with the last
// value start or next gave, next moves on and advances *pos, show prints
// one record (0, a negative error, or 1 to drop what it printed).
struct seq_file_operations {
	void *(*start)(struct seq_file *m, s64 *pos);
	void (*stop)(struct seq_file *m, void *v);
	void *(*next)(struct seq_file *m, void *v, s64 *pos);
	int (*show)(struct seq_file *m, void *v);
};

// Appends len bytes; 0 when they fit, else -1 with the buffer marked full.
int seq_write(struct seq_file *m, const void *data, size_t len);
// Moves the text at p down to s, escaping the characters of esc as a
// backslash and three octal digits; the end of the result, or null when the
// escapes do not fit in front of the remaining text.
char *mangle_path(char *s, const char *p, const char *esc);
// Appends formatted text.
__printf(2, 3) void seq_printf(struct seq_file *m, const char *fmt, ...);
// Appends one character, a string, or a delimiter and a decimal number.
void seq_putc(struct seq_file *m, char c);
void __seq_puts(struct seq_file *m, const char *s);
void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num);

struct inode;

// The file operations of a sequence file. seq_open gives file a seq_file
// walked by op (0, or -ENOMEM); seq_read copies the text at *pos on to the
// user buffer; seq_lseek moves to a position counted from the start or the
// current one; seq_release frees what seq_open made.
int seq_open(struct file *file, const struct seq_file_operations *op);
ssize_t seq_read(struct file *file, char __user *buf, size_t size, s64 *pos);
s64 seq_lseek(struct file *file, s64 offset, int whence);
int seq_release(struct inode *inode, struct file *file);
