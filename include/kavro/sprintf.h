// Formatted output into buffers.
//
// The dialect: %[flags][width][.precision][qualifier]conversion with the
// flags - + space # 0, a width or precision in digits or "*", the
// qualifiers hh h l ll L z t and the conversions d i u o x X c s p %.
// Anything else (%n included) warns once and ends the output there.
#pragma once

#include <kavro/types.h>

extern "C" {
// Return the length the whole text has, even when it was cut; at most
// size - 1 bytes and a terminator are stored when size > 0. A size above
// 0x7fffffff warns once and returns 0.
__printf(3, 0) int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int snprintf(char *buf, size_t size, const char *fmt, ...);
// Unbounded forms: the caller guarantees the room.
__printf(2, 0) int vsprintf(char *buf, const char *fmt, va_list args);
__printf(2, 3) int sprintf(char *buf, const char *fmt, ...);
// Return the bytes actually stored, terminator excluded.
__printf(3, 0) int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int scnprintf(char *buf, size_t size, const char *fmt, ...);
}

// Newly allocated text, or null when the allocation fails.
__printf(2, 0) char *kvasprintf(gfp_t gfp, const char *fmt, va_list args);
__printf(2, 3) char *kasprintf(gfp_t gfp, const char *fmt, ...);
// The same, but a format without conversions, or just "%s", comes back as
// kstrdup_const of the text: release it with kfree_const.
__printf(2, 0) const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list args);

// num in decimal, right-aligned with spaces in width columns, without a
// terminator; returns the bytes written, or 0 when it does not fit in size.
int num_to_str(char *buf, int size, unsigned long long num, unsigned int width);
// "0x" and 2 * size lower-case hexadecimal digits, zero-padded, through the
// cursor buf up to end; returns the advanced cursor.
char *special_hex_number(char *buf, char *end, unsigned long long num, int size);

// A nested format for "%pV": the text is the expansion of fmt with *va.
struct va_format {
	const char *fmt;
	va_list *va;
};

// Plain "%p" prints raw addresses instead of hashes (boot parameter
// no_hash_pointers).
extern bool no_hash_pointers;
// What "%pK" prints: 0 as "%p", 1 raw only for privileged readers, 2 zeros.
// The sysctl of the same name sets it.
extern int kptr_restrict;
// The keyed hash "%p" prints for ptr: -EBUSY while the boot-time key is not
// ready yet, else 0 with the 32-bit hash stored.
int ptr_to_hashval(const void *ptr, unsigned long *hashval_out);
// Arranges for the pointer-hash key to be made as soon as the random
// generator is ready (at once when it already is).
void vsprintf_init_hashval();

// Binary printf: vbin_printf packs the arguments of fmt into a word buffer of
// size 32-bit words and returns the words all of them need (those that do
// not fit are counted but not stored); bstr_printf renders that buffer with
// the same format later and returns as vsnprintf does.
__printf(3, 0) int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...);
__printf(3, 0) int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf);

extern "C" {
// Parses text against fmt; returns the number of fields converted and stored.
__scanf(2, 0) int vsscanf(const char *buf, const char *fmt, va_list args);
__scanf(2, 3) int sscanf(const char *buf, const char *fmt, ...);
}
