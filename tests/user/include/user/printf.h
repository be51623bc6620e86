// Formatted output of the test runtime.
//
// Conversions: %d %i %u %x %X %o %c %s %p %%, with the flags '-' and '0', a
// width, a precision (digits, or the string length for %s), '*' for either,
// and the length modifiers hh, h, l, ll and z. Output to a descriptor is
// collected and written in as few write calls as possible, so a line written
// with one call reaches the console whole.
#pragma once

#include <user/types.h>

#define USER_PRINTF(f, a) __attribute__((format(printf, f, a)))

int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
int snprintf(char *buf, size_t size, const char *fmt, ...) USER_PRINTF(3, 4);
int vdprintf(int fd, const char *fmt, va_list ap);
int dprintf(int fd, const char *fmt, ...) USER_PRINTF(2, 3);
int printf(const char *fmt, ...) USER_PRINTF(1, 2); // to descriptor 1
// Writes all of buf unless the descriptor fails; returns the bytes written
// or the negative error of the failing write.
ssize_t write_all(int fd, const void *buf, size_t n);
