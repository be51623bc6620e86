// The sequence buffer: bounded appends with an overflow mark, and the ways
// of handing the text on (the log, a seq_file, user memory).
#include <limits.h>

#include <kavro/bug.h>
#include <kavro/dcache.h>
#include <kavro/errno.h>
#include <kavro/hex.h>
#include <kavro/printk.h>
#include <kavro/seq_buf.h>
#include <kavro/seq_file.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

namespace {

// True when len more bytes fit. A zero-sized buffer is a caller's mistake:
// warn, then treat it as having no room.
bool seq_buf_can_fit(struct seq_buf *s, size_t len)
{
	if (WARN_ON(s->size == 0))
		return false;
	return s->len <= s->size && len <= s->size - s->len;
}

constexpr unsigned int HEX_CHARS = 8 * 2 + 1; // one chunk: 16 digits and a space
constexpr size_t HEX_LINE_LEN = 32 * 3 + 2 + 32 + 1; // a 32-byte row with ASCII

} // namespace

int seq_buf_putc(struct seq_buf *s, unsigned char c)
{
	if (seq_buf_can_fit(s, 1)) {
		s->buffer[s->len++] = c;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_puts(struct seq_buf *s, const char *str)
{
	size_t len = strlen(str);

	// The terminator is copied too but not counted, so the content stays
	// a string.
	if (len < SIZE_MAX && seq_buf_can_fit(s, len + 1)) {
		memcpy(s->buffer + s->len, str, len + 1);
		s->len += len;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len)
{
	if (seq_buf_can_fit(s, len)) {
		memcpy(s->buffer + s->len, mem, len);
		s->len += len;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len)
{
	const u8 *data = static_cast<const u8 *>(mem);
	char hex[HEX_CHARS];

	// Chunks of up to 8 bytes, each shown as one little-endian number.
	while (len) {
		unsigned int chunk = len < 8 ? len : 8;
		unsigned int j = 0;

		for (unsigned int i = chunk; i-- > 0;) {
			hex[j++] = hex_asc_hi(data[i]);
			hex[j++] = hex_asc_lo(data[i]);
		}
		hex[j++] = ' ';
		if (seq_buf_putmem(s, hex, j))
			return -1;
		data += chunk;
		len -= chunk;
	}
	return 0;
}

int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args)
{
	WARN_ON(s->size == 0);
	if (s->len < s->size) {
		int len = vsnprintf(s->buffer + s->len, s->size - s->len, fmt, args);

		// Kept only with room for the terminator as well.
		if (len >= 0 && static_cast<size_t>(len) < s->size - s->len) {
			s->len += len;
			return 0;
		}
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_printf(struct seq_buf *s, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int ret = seq_buf_vprintf(s, fmt, args);
	va_end(args);
	return ret;
}

int seq_buf_bprintf(struct seq_buf *s, const char *fmt, const u32 *binary)
{
	WARN_ON(s->size == 0);
	if (s->len < s->size) {
		int len = bstr_printf(s->buffer + s->len, s->size - s->len, fmt, binary);

		if (len >= 0 && static_cast<size_t>(len) < s->size - s->len) {
			s->len += len;
			return 0;
		}
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_path(struct seq_buf *s, const struct path *path, const char *esc)
{
	WARN_ON(s->size == 0);
	if (s->len < s->size) {
		char *buf = s->buffer + s->len;
		size_t size = s->size - s->len;
		char *p = d_path(path, buf, size > INT_MAX ? INT_MAX : static_cast<int>(size));

		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);

			if (end) {
				size_t res = end - buf;

				BUG_ON(res > size);
				s->len += res;
				return res;
			}
		}
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_hex_dump(struct seq_buf *s, const char *prefix_str, int prefix_type,
		     int rowsize, int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);
	char linebuf[HEX_LINE_LEN];

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;

	for (size_t i = 0; i < len; i += rowsize) {
		size_t linelen = len - i < static_cast<size_t>(rowsize) ? len - i : rowsize;
		int ret;

		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf,
				   sizeof(linebuf), ascii);
		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			ret = seq_buf_printf(s, "%s%p: %s\n", prefix_str, ptr + i, linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			ret = seq_buf_printf(s, "%s%.8x: %s\n", prefix_str,
					     static_cast<unsigned int>(i), linebuf);
			break;
		default:
			ret = seq_buf_printf(s, "%s%s\n", prefix_str, linebuf);
			break;
		}
		if (ret)
			return -1;
	}
	return 0;
}

int seq_buf_to_user(struct seq_buf *s, char *ubuf, size_t start, int cnt)
{
	if (!cnt)
		return 0;
	if (cnt < 0)
		return -EINVAL;

	size_t len = seq_buf_used(s);
	if (start >= len)
		return -EBUSY;

	len -= start;
	if (static_cast<size_t>(cnt) < len)
		len = cnt;
	__check_object_size(s->buffer + start, len, true);
	unsigned long left = _copy_to_user(ubuf, s->buffer + start, len);
	if (left == len)
		return -EFAULT;
	return len - left;
}

int seq_buf_print_seq(struct seq_file *m, struct seq_buf *s)
{
	return seq_write(m, s->buffer, seq_buf_used(s));
}

void seq_buf_do_printk(struct seq_buf *s, const char *lvl)
{
	if (s->size == 0 || s->len == 0)
		return;

	const char *start = seq_buf_str(s);
	const char *lf;

	while ((lf = strchr(start, '\n'))) {
		int len = lf - start + 1;

		_printk("%s%.*s", lvl, len, start);
		start = ++lf;
	}
	// Text after the last newline still makes a line of its own.
	if (*start)
		_printk("%s%s\n", lvl, start);
}
