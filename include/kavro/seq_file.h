// Sequential text files built from records.
#pragma once

#include <kavro/compiler.h>
#include <kavro/mutex.h>
#include <kavro/types.h>
#include <kavro/uaccess.h>

#include <stdarg.h>

struct file;
struct inode;
struct kiocb;
struct iov_iter;
struct path;
struct dentry;
struct list_head;
struct hlist_head;
struct hlist_node;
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
// one record (0, a negative error, or SEQ_SKIP to drop what it printed).
struct seq_file_operations {
	void *(*start)(struct seq_file *m, s64 *pos);
	void (*stop)(struct seq_file *m, void *v);
	void *(*next)(struct seq_file *m, void *v, s64 *pos);
	int (*show)(struct seq_file *m, void *v);
};

// What a start callback returns for the header before the first record.
#define SEQ_START_TOKEN (reinterpret_cast<void *>(1))
// What a show callback returns to discard its record.
constexpr int SEQ_SKIP = 1;

// True once the buffer is full: the record in it is printed again into a
// larger one.
inline bool seq_has_overflowed(const struct seq_file *m) { return m->count == m->size; }
// The free space after the text, and a way to claim what was written there.
inline size_t seq_get_buf(struct seq_file *m, char **bufp)
{
	if (m->count < m->size) {
		*bufp = m->buf + m->count;
		return m->size - m->count;
	}
	*bufp = nullptr;
	return 0;
}
inline void seq_commit(struct seq_file *m, int num)
{
	if (num < 0)
		m->count = m->size;
	else
		m->count += static_cast<u32>(num);
}
// Starts a padded record: seq_pad fills blanks up to width columns from here.
inline void seq_setwidth(struct seq_file *m, size_t width) { m->pad_until = m->count + static_cast<u32>(width); }

// Opening and closing.
int seq_open(struct file *file, const struct seq_file_operations *op);
void *__seq_open_private(struct file *file, const struct seq_file_operations *op, int psize);
int seq_open_private(struct file *file, const struct seq_file_operations *op, int psize);
int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data);
int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data, size_t size);
int seq_release(struct inode *inode, struct file *file);
int seq_release_private(struct inode *inode, struct file *file);
int single_release(struct inode *inode, struct file *file);

// Reading and seeking: the file operations of a sequence file.
ssize_t seq_read_iter(struct kiocb *iocb, struct iov_iter *iter);
ssize_t seq_read(struct file *file, char __user *buf, size_t size, s64 *pos);
s64 seq_lseek(struct file *file, s64 offset, int whence);

// Printing into the buffer. A record that does not fit marks the buffer
// full instead of leaving part of itself.
int seq_write(struct seq_file *m, const void *data, size_t len);
__printf(2, 3) void seq_printf(struct seq_file *m, const char *fmt, ...);
__printf(2, 0) void seq_vprintf(struct seq_file *m, const char *fmt, va_list args);
void seq_bprintf(struct seq_file *m, const char *fmt, const u32 *binary);
void seq_putc(struct seq_file *m, char c);
void __seq_puts(struct seq_file *m, const char *s);
inline void seq_puts(struct seq_file *m, const char *s) { __seq_puts(m, s); }
void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num);
void seq_put_decimal_ull_width(struct seq_file *m, const char *delimiter, unsigned long long num,
			       unsigned int width);
void seq_put_decimal_ll(struct seq_file *m, const char *delimiter, long long num);
void seq_put_hex_ll(struct seq_file *m, const char *delimiter, unsigned long long v, unsigned int width);
void seq_pad(struct seq_file *m, char c);
void seq_escape_mem(struct seq_file *m, const char *src, size_t len, unsigned int flags, const char *esc);
// Moves the text at p down to s, escaping the characters of esc as a
// backslash and three octal digits; the end of the result, or null when the
// escapes do not fit in front of the remaining text.
char *mangle_path(char *s, const char *p, const char *esc);
int seq_path(struct seq_file *m, const struct path *path, const char *esc);
int seq_file_path(struct seq_file *m, struct file *file, const char *esc);
int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root, const char *esc);
int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc);
// Rows of hexadecimal bytes with an optional text column; prefix_type is
// one of the DUMP_PREFIX_* kinds of <kavro/hex.h>.
void seq_hex_dump(struct seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
		  const void *buf, size_t len, bool ascii);

// Walks over list and hash-chain records.
struct list_head *seq_list_start(struct list_head *head, s64 pos);
struct list_head *seq_list_start_head(struct list_head *head, s64 pos);
struct list_head *seq_list_next(void *v, struct list_head *head, s64 *ppos);
struct list_head *seq_list_start_rcu(struct list_head *head, s64 pos);
struct list_head *seq_list_start_head_rcu(struct list_head *head, s64 pos);
struct list_head *seq_list_next_rcu(void *v, struct list_head *head, s64 *ppos);
struct hlist_node *seq_hlist_start(struct hlist_head *head, s64 pos);
void *seq_hlist_start_head(struct hlist_head *head, s64 pos);
struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, s64 *ppos);
struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, s64 pos);
void *seq_hlist_start_head_rcu(struct hlist_head *head, s64 pos);
struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, s64 *ppos);
struct hlist_node *seq_hlist_start_percpu(struct hlist_head *head, int *cpu, s64 pos);
struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head *head, int *cpu, s64 *pos);
