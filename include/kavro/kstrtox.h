// Text to integer conversion: the strict converters used for user and
// parameter text, and the lenient ones that report where they stopped.
#pragma once

#include <kavro/types.h>

#ifndef __user
#define __user
#endif

// Set in the count returned by _parse_integer when the value did not fit.
constexpr unsigned int KSTRTOX_OVERFLOW = 1U << 31;

// Settles the base from the text's prefix (base 0: "0x" and a hexadecimal
// digit give 16, a leading "0" gives 8, else 10; base 16 skips "0x") and
// returns the text after the skipped prefix.
const char *_parse_integer_fixup_radix(const char *s, unsigned int *base);
// Reads up to max_chars digits below base into *res; returns the number of
// characters used, with KSTRTOX_OVERFLOW set when the value wrapped.
unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *res,
				  size_t max_chars);
unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res);

// Strict converters: the whole text must be the number, optionally followed
// by one newline. They return 0, -EINVAL or -ERANGE and store the result
// only on success.
int _kstrtoull(const char *s, unsigned int base, unsigned long long *res);
int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
int kstrtoll(const char *s, unsigned int base, long long *res);
int _kstrtoul(const char *s, unsigned int base, unsigned long *res);
int _kstrtol(const char *s, unsigned int base, long *res);
int kstrtouint(const char *s, unsigned int base, unsigned int *res);
int kstrtoint(const char *s, unsigned int base, int *res);
int kstrtou16(const char *s, unsigned int base, u16 *res);
int kstrtos16(const char *s, unsigned int base, s16 *res);
int kstrtou8(const char *s, unsigned int base, u8 *res);
int kstrtos8(const char *s, unsigned int base, s8 *res);
int kstrtobool(const char *s, bool *res);

inline int kstrtoul(const char *s, unsigned int base, unsigned long *res) { return _kstrtoul(s, base, res); }
inline int kstrtol(const char *s, unsigned int base, long *res) { return _kstrtol(s, base, res); }
inline int kstrtou64(const char *s, unsigned int base, u64 *res) { return kstrtoull(s, base, res); }
inline int kstrtos64(const char *s, unsigned int base, s64 *res) { return kstrtoll(s, base, res); }
inline int kstrtou32(const char *s, unsigned int base, u32 *res) { return kstrtouint(s, base, res); }
inline int kstrtos32(const char *s, unsigned int base, s32 *res) { return kstrtoint(s, base, res); }

// The same for text in user memory: a bounded prefix of count bytes is
// copied and parsed; -EFAULT when it cannot be read.
int kstrtoull_from_user(const char __user *s, size_t count, unsigned int base, unsigned long long *res);
int kstrtoll_from_user(const char __user *s, size_t count, unsigned int base, long long *res);
int kstrtoul_from_user(const char __user *s, size_t count, unsigned int base, unsigned long *res);
int kstrtol_from_user(const char __user *s, size_t count, unsigned int base, long *res);
int kstrtouint_from_user(const char __user *s, size_t count, unsigned int base, unsigned int *res);
int kstrtoint_from_user(const char __user *s, size_t count, unsigned int base, int *res);
int kstrtou16_from_user(const char __user *s, size_t count, unsigned int base, u16 *res);
int kstrtos16_from_user(const char __user *s, size_t count, unsigned int base, s16 *res);
int kstrtou8_from_user(const char __user *s, size_t count, unsigned int base, u8 *res);
int kstrtos8_from_user(const char __user *s, size_t count, unsigned int base, s8 *res);
int kstrtobool_from_user(const char __user *s, size_t count, bool *res);

inline int kstrtou64_from_user(const char __user *s, size_t count, unsigned int base, u64 *res)
{
	return kstrtoull_from_user(s, count, base, res);
}
inline int kstrtos64_from_user(const char __user *s, size_t count, unsigned int base, s64 *res)
{
	return kstrtoll_from_user(s, count, base, res);
}
inline int kstrtou32_from_user(const char __user *s, size_t count, unsigned int base, u32 *res)
{
	return kstrtouint_from_user(s, count, base, res);
}
inline int kstrtos32_from_user(const char __user *s, size_t count, unsigned int base, s32 *res)
{
	return kstrtoint_from_user(s, count, base, res);
}

// Lenient converters: read the leading digits in the given base (0: from the
// prefix, "0x" hexadecimal, "0" octal, else decimal), never report errors
// (the value wraps), and set *endp (when not null) after the last digit used.
unsigned long long simple_strntoull(const char *cp, char **endp, unsigned int base, size_t max_chars);
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
// A leading "-" negates the conversion of the rest.
long long simple_strntoll(const char *cp, char **endp, unsigned int base, size_t max_chars);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
