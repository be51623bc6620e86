// Base64 with the standard alphabet and "=" padding.
#pragma once

#include <kavro/types.h>

// Characters needed for n input bytes.
#define BASE64_CHARS(n) (4 * (((n) + 2) / 3))

// Writes the encoding of srclen bytes (no terminator); returns its length.
int base64_encode(const u8 *src, int srclen, char *dst);
// Decodes srclen characters; returns the bytes written, or -1 for a
// character outside the alphabet or non-zero bits left over at the end.
int base64_decode(const char *src, int srclen, u8 *dst);
