// UCS-2 strings, as firmware interfaces hand them over: 16-bit code units
// ended by a zero unit.
#pragma once

#include <kavro/types.h>

using ucs2_char_t = u16;

unsigned long ucs2_strnlen(const ucs2_char_t *s, size_t maxlength);
unsigned long ucs2_strlen(const ucs2_char_t *s);
// Bytes taken by the string's units within maxlength bytes.
unsigned long ucs2_strsize(const ucs2_char_t *data, unsigned long maxlength);
// Bounded copy of at most count units, always terminated: the length, or
// -E2BIG when the source did not fit.
ssize_t ucs2_strscpy(ucs2_char_t *dst, const ucs2_char_t *src, size_t count);
int ucs2_strncmp(const ucs2_char_t *a, const ucs2_char_t *b, size_t len);
// UTF-8 bytes needed for the string, without terminator.
unsigned long ucs2_utf8size(const ucs2_char_t *src);
// Converts to UTF-8 within maxlength bytes; returns the bytes written
// without the terminator, which is added when there is room for it.
unsigned long ucs2_as_utf8(u8 *dest, const ucs2_char_t *src, unsigned long maxlength);
