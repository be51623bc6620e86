// Hexadecimal conversion and hex dumps.
#pragma once

#include <kavro/types.h>

extern const char hex_asc[];
extern const char hex_asc_upper[];

inline char hex_asc_lo(u8 x) { return hex_asc[x & 0x0f]; }
inline char hex_asc_hi(u8 x) { return hex_asc[(x & 0xf0) >> 4]; }
inline char hex_asc_upper_lo(u8 x) { return hex_asc_upper[x & 0x0f]; }
inline char hex_asc_upper_hi(u8 x) { return hex_asc_upper[(x & 0xf0) >> 4]; }

// Stores the two lower-case digits of byte and returns the position after them.
inline char *hex_byte_pack(char *buf, u8 byte)
{
	*buf++ = hex_asc_hi(byte);
	*buf++ = hex_asc_lo(byte);
	return buf;
}
inline char *hex_byte_pack_upper(char *buf, u8 byte)
{
	*buf++ = hex_asc_upper_hi(byte);
	*buf++ = hex_asc_upper_lo(byte);
	return buf;
}

// The value of a hexadecimal digit, or -1; takes the same time for every input.
int hex_to_bin(unsigned char ch);
// Converts 2 * count digits into count bytes; -EINVAL at the first bad digit.
int hex2bin(u8 *dst, const char *src, size_t count);
// Writes 2 * count lower-case digits (no terminator); returns the end.
char *bin2hex(char *dst, const void *src, size_t count);

// What a hex dump line starts with.
enum {
	DUMP_PREFIX_NONE,
	DUMP_PREFIX_ADDRESS,
	DUMP_PREFIX_OFFSET,
};

// Formats one line of up to rowsize (16 or 32) bytes in groups of groupsize
// (1, 2, 4 or 8) bytes, optionally followed by their ASCII rendering.
// Returns the line length, or the length it needs when linebuf is too small.
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii);
// Logs a buffer line by line at the given level.
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii);
void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, size_t len);
