// The parts of the printf engine that its companions share: the decoded
// conversion, the decoder and the converters. Only the formatting code in
// lib/ includes this; everyone else uses <kavro/sprintf.h>.
#pragma once

#include <kavro/types.h>

// What format_decode found; the integer types follow one another so that
// the unsigned type plus the SIGN flag gives the signed one.
enum format_type : u8 {
	FORMAT_TYPE_NONE,		// literal text
	FORMAT_TYPE_WIDTH,		// "*" width, read from the arguments
	FORMAT_TYPE_PRECISION,		// ".*" precision, read from the arguments
	FORMAT_TYPE_CHAR,
	FORMAT_TYPE_STR,
	FORMAT_TYPE_PTR,
	FORMAT_TYPE_PERCENT_CHAR,
	FORMAT_TYPE_INVALID,
	FORMAT_TYPE_LONG_LONG,
	FORMAT_TYPE_ULONG,
	FORMAT_TYPE_LONG,
	FORMAT_TYPE_UBYTE,
	FORMAT_TYPE_BYTE,
	FORMAT_TYPE_USHORT,
	FORMAT_TYPE_SHORT,
	FORMAT_TYPE_UINT,
	FORMAT_TYPE_INT,
	FORMAT_TYPE_SIZE_T,
	FORMAT_TYPE_PTRDIFF,
};

// Conversion flags.
constexpr unsigned int SIGN = 0x01;	// signed conversion
constexpr unsigned int LEFT = 0x02;	// "-": left-justify
constexpr unsigned int PLUS = 0x04;	// "+": force a sign
constexpr unsigned int SPACE = 0x08;	// " ": space before positive numbers
constexpr unsigned int ZEROPAD = 0x10;	// "0": pad with zeros
constexpr unsigned int SMALL = 0x20;	// lower-case hexadecimal
constexpr unsigned int SPECIAL = 0x40;	// "#": alternate form

static_assert(FORMAT_TYPE_ULONG + SIGN == FORMAT_TYPE_LONG);
static_assert(FORMAT_TYPE_UBYTE + SIGN == FORMAT_TYPE_BYTE);
static_assert(FORMAT_TYPE_USHORT + SIGN == FORMAT_TYPE_SHORT);
static_assert(FORMAT_TYPE_UINT + SIGN == FORMAT_TYPE_INT);

// One decoded conversion, passed around by value.
struct format_spec {
	unsigned int type : 8;		// enum format_type
	signed int field_width : 24;	// minimum width, -1 for none
	unsigned int flags : 8;
	unsigned int base : 8;		// 8, 10 or 16
	signed int precision : 16;	// maximum length or minimum digits, -1 for none
};
static_assert(sizeof(struct format_spec) == 8);

constexpr int FIELD_WIDTH_MAX = 0x7fffff;
constexpr int PRECISION_MAX = 0x7fff;

// Decodes the next item of fmt into fspec and returns how many characters
// of fmt it took. A width or precision item leaves fspec half filled; the
// next call continues the same conversion.
int format_decode(const char *fmt, struct format_spec *fspec);

// Store a width or precision taken from the arguments, clamped (with a
// warning, once) when it does not fit its field.
void set_field_width(struct format_spec *fspec, int width);
void set_precision(struct format_spec *fspec, int prec);

// The end of an output buffer of *size bytes at buf; when buf + size would
// wrap past the top of the address space the end is the highest address and
// *size shrinks to match.
char *format_end(char *buf, size_t *size);
// Copies n literal characters of the format (as many as fit before end).
char *copy_literal(char *str, char *end, const char *text, int n);
// One %c conversion: the character padded with spaces to the field width.
char *format_char(char *str, char *end, char c, struct format_spec fspec);

// The converters write through the cursor buf while buf < end but always
// advance it, and return the advanced cursor.
char *number(char *buf, char *end, unsigned long long num, struct format_spec fspec);
char *string(char *buf, char *end, const char *s, struct format_spec fspec);
// Pads the n characters just written before buf out to the field width.
char *widen_string(char *buf, int n, char *end, struct format_spec fspec);
// Copies at most fspec.precision characters of s (all when it is -1) and
// pads; s must be readable.
char *string_nocheck(char *buf, char *end, const char *s, struct format_spec fspec);
// Prints one of the short substitute texts ("(null)", "(efault)" ...), at
// most 8 characters unless the fspec has a precision.
char *error_string(char *buf, char *end, const char *s, struct format_spec fspec);
// The substitute text for a pointer that must not be dereferenced
// ("(null)", "(efault)"), or null when it may be.
const char *check_pointer_msg(const void *ptr);
// Returns 0 when ptr may be dereferenced; otherwise prints its substitute,
// advances *buf and returns -EFAULT.
int check_pointer(char **buf, char *end, const void *ptr, struct format_spec fspec);
// Writes the decimal digits of n backwards (least significant first) at
// buf, returns the end; n = 0 gives one "0". buf needs 20 bytes.
char *put_dec(char *buf, unsigned long long n);

// The "%p" conversion: fmt points just after the "p". The caller skips the
// letters and digits that follow the "p" afterwards.
char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct format_spec fspec);

// The early boot parameters "no_hash_pointers" and "debug_boot_weak_hash".
int no_hash_pointers_enable(char *str);
int debug_boot_weak_hash_enable(char *str);
