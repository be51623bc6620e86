// UCS-2 string helpers.
#include <limits.h>

#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/ucs2_string.h>

namespace {

unsigned int utf8_width(ucs2_char_t c)
{
	if (c < 0x80)
		return 1;
	if (c < 0x800)
		return 2;
	return 3;
}

} // namespace

unsigned long ucs2_strnlen(const ucs2_char_t *s, size_t maxlength)
{
	unsigned long length = 0;

	while (length < maxlength && s[length])
		length++;
	return length;
}

unsigned long ucs2_strlen(const ucs2_char_t *s)
{
	return ucs2_strnlen(s, ~0UL);
}

unsigned long ucs2_strsize(const ucs2_char_t *data, unsigned long maxlength)
{
	return ucs2_strnlen(data, maxlength / sizeof(ucs2_char_t)) * sizeof(ucs2_char_t);
}

ssize_t ucs2_strscpy(ucs2_char_t *dst, const ucs2_char_t *src, size_t count)
{
	if (count == 0)
		return -E2BIG;
	// A count this large can only be a mistake; the length would not fit
	// the result either.
	if (WARN_ON_ONCE(count > INT_MAX / sizeof(*dst)))
		return -E2BIG;

	for (size_t res = 0; res < count; res++) {
		dst[res] = src[res];
		if (!src[res])
			return res;
	}
	dst[count - 1] = 0;
	return -E2BIG;
}

int ucs2_strncmp(const ucs2_char_t *a, const ucs2_char_t *b, size_t len)
{
	for (; len; a++, b++, len--) {
		if (*a < *b)
			return -1;
		if (*a > *b)
			return 1;
		if (*a == 0)
			return 0;
	}
	return 0;
}

unsigned long ucs2_utf8size(const ucs2_char_t *src)
{
	unsigned long j = 0;

	for (unsigned long i = 0; src[i]; i++)
		j += utf8_width(src[i]);
	return j;
}

unsigned long ucs2_as_utf8(u8 *dest, const ucs2_char_t *src, unsigned long maxlength)
{
	unsigned long limit = ucs2_strnlen(src, maxlength);
	unsigned long j = 0;

	// Surrogates are converted one unit at a time, not combined.
	for (unsigned long i = 0; i < limit; i++) {
		ucs2_char_t c = src[i];
		unsigned int n = utf8_width(c);

		if (n > maxlength - j)
			break;
		switch (n) {
		case 1:
			dest[j++] = c;
			break;
		case 2:
			dest[j++] = 0xc0 | (c >> 6);
			dest[j++] = 0x80 | (c & 0x3f);
			break;
		default:
			dest[j++] = 0xe0 | (c >> 12);
			dest[j++] = 0x80 | ((c >> 6) & 0x3f);
			dest[j++] = 0x80 | (c & 0x3f);
			break;
		}
	}
	if (j < maxlength)
		dest[j] = 0;
	return j;
}
