// Hexadecimal digits in and out, and hex dumps of memory.
#include <kavro/ctype.h>
#include <kavro/errno.h>
#include <kavro/hex.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>

const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";

// The digit ranges are tested through the signs of differences, so the time
// taken never depends on the character (key material is parsed with this).
int hex_to_bin(unsigned char ch)
{
	const unsigned char cu = ch & 0xdf;
	return -1 +
	       ((ch - '0' + 1) & static_cast<int>(static_cast<unsigned>((ch - '9' - 1) & ('0' - 1 - ch)) >> 8)) +
	       ((cu - 'A' + 11) & static_cast<int>(static_cast<unsigned>((cu - 'F' - 1) & ('A' - 1 - cu)) >> 8));
}

int hex2bin(u8 *dst, const char *src, size_t count)
{
	while (count--) {
		const int hi = hex_to_bin(*src++);
		if (unlikely(hi < 0))
			return -EINVAL;
		const int lo = hex_to_bin(*src++);
		if (unlikely(lo < 0))
			return -EINVAL;
		*dst++ = static_cast<u8>((hi << 4) | lo);
	}
	return 0;
}

char *bin2hex(char *dst, const void *src, size_t count)
{
	const u8 *p = static_cast<const u8 *>(src);

	while (count--)
		dst = hex_byte_pack(dst, *p++);
	return dst;
}

namespace {

// A group of 2, 4 or 8 bytes read as one little-endian number, whatever its alignment.
unsigned long long read_group(const u8 *p, int groupsize)
{
	unsigned long long v = 0;
	for (int i = groupsize - 1; i >= 0; i--)
		v = (v << 8) | p[i];
	return v;
}

} // namespace

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);
	size_t lx = 0;

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	if (len > static_cast<size_t>(rowsize))
		len = rowsize;
	if (groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8)
		groupsize = 1;
	if (len % groupsize)
		groupsize = 1;

	const int ngroups = len / groupsize;
	const int ascii_column = rowsize * 2 + rowsize / groupsize + 1;

	if (!len) {
		if (linebuflen)
			linebuf[0] = '\0';
		return 0;
	}
	if (!linebuflen)
		goto overflow;

	if (groupsize > 1) {
		for (int j = 0; j < ngroups; j++) {
			const unsigned long long v = read_group(ptr + j * groupsize, groupsize);
			const int ret = snprintf(linebuf + lx, linebuflen - lx, "%s%0*llx", j ? " " : "",
						 groupsize * 2, v);
			if (static_cast<size_t>(ret) >= linebuflen - lx)
				goto overflow;
			lx += ret;
		}
	} else {
		for (size_t j = 0; j < len; j++) {
			if (linebuflen < lx + 2)
				goto overflow_cut;
			linebuf[lx++] = hex_asc_hi(ptr[j]);
			if (linebuflen < lx + 2)
				goto overflow_cut;
			linebuf[lx++] = hex_asc_lo(ptr[j]);
			if (j + 1 == len)
				break;
			if (linebuflen < lx + 2)
				goto overflow_cut;
			linebuf[lx++] = ' ';
		}
	}
	if (ascii) {
		while (lx < static_cast<size_t>(ascii_column)) {
			if (linebuflen < lx + 2)
				goto overflow_cut;
			linebuf[lx++] = ' ';
		}
		for (size_t j = 0; j < len; j++) {
			if (linebuflen < lx + 2)
				goto overflow_cut;
			const u8 ch = ptr[j];
			linebuf[lx++] = (isascii(ch) && isprint(ch)) ? ch : '.';
		}
	}
	linebuf[lx] = '\0';
	return lx;

overflow_cut:
	linebuf[lx] = '\0';
overflow:
	return ascii ? ascii_column + len : (groupsize * 2 + 1) * ngroups - 1;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);
	// Room for a 32-byte row in single-byte groups with its ASCII column.
	char linebuf[32 * 3 + 2 + 32 + 1];

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;

	for (size_t i = 0; i < len; i += rowsize) {
		const size_t linelen = len - i < static_cast<size_t>(rowsize) ? len - i : rowsize;

		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			printk("%s%s%.8x: %s\n", level, prefix_str, static_cast<unsigned int>(i), linebuf);
			break;
		default:
			printk("%s%s%s\n", level, prefix_str, linebuf);
			break;
		}
	}
}

void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, size_t len)
{
	print_hex_dump(KERN_DEBUG, prefix_str, prefix_type, 16, 1, buf, len, true);
}
