// A bounded text buffer that is appended to step by step. Appends that do
// not fit set the overflow mark (len = size + 1) instead of failing part
// way, so a caller builds the whole text and checks once at the end.
#pragma once

#include <kavro/types.h>

struct seq_file;
struct path;

struct seq_buf {
	char *buffer;
	size_t size;
	size_t len;
};

#define DECLARE_SEQ_BUF(name, sz)                          \
	char name##_buffer[sz];                            \
	struct seq_buf name = {name##_buffer, (sz), 0}

inline void seq_buf_clear(struct seq_buf *s)
{
	s->len = 0;
	if (s->size)
		s->buffer[0] = '\0';
}

inline void seq_buf_init(struct seq_buf *s, char *buf, size_t size)
{
	s->buffer = buf;
	s->size = size;
	seq_buf_clear(s);
}

inline bool seq_buf_has_overflowed(const struct seq_buf *s) { return s->len > s->size; }
inline void seq_buf_set_overflow(struct seq_buf *s) { s->len = s->size + 1; }

// Free bytes; none once the buffer has overflowed.
inline size_t seq_buf_buffer_left(const struct seq_buf *s)
{
	return seq_buf_has_overflowed(s) ? 0 : s->size - s->len;
}

// Bytes of content, never more than the buffer holds.
inline size_t seq_buf_used(const struct seq_buf *s) { return s->len < s->size ? s->len : s->size; }

// The content as a terminated string; the last byte is given up for the
// terminator when the buffer is full.
inline const char *seq_buf_str(struct seq_buf *s)
{
	if (s->size == 0)
		return "";
	if (seq_buf_buffer_left(s))
		s->buffer[s->len] = '\0';
	else
		s->buffer[s->size - 1] = '\0';
	return s->buffer;
}

int seq_buf_putc(struct seq_buf *s, unsigned char c);
int seq_buf_puts(struct seq_buf *s, const char *str);
int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len);
int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len);
__printf(2, 3) int seq_buf_printf(struct seq_buf *s, const char *fmt, ...);
__printf(2, 0) int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args);
int seq_buf_bprintf(struct seq_buf *s, const char *fmt, const u32 *binary);
int seq_buf_path(struct seq_buf *s, const struct path *path, const char *esc);
int seq_buf_hex_dump(struct seq_buf *s, const char *prefix_str, int prefix_type,
		     int rowsize, int groupsize, const void *buf, size_t len, bool ascii);
int seq_buf_to_user(struct seq_buf *s, char *ubuf, size_t start, int cnt);
int seq_buf_print_seq(struct seq_file *m, struct seq_buf *s);
void seq_buf_do_printk(struct seq_buf *s, const char *lvl);
