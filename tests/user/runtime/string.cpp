// Plain byte-wise memory and string routines: test programs need them correct
// more than fast.
#include <user/string.h>

extern "C" {

void *memcpy(void *dest, const void *src, size_t n)
{
	auto *d = static_cast<unsigned char *>(dest);
	auto *s = static_cast<const unsigned char *>(src);
	while (n--)
		*d++ = *s++;
	return dest;
}

void *memmove(void *dest, const void *src, size_t n)
{
	auto *d = static_cast<unsigned char *>(dest);
	auto *s = static_cast<const unsigned char *>(src);
	if (d <= s || d >= s + n)
		return memcpy(dest, src, n);
	while (n--)
		d[n] = s[n];
	return dest;
}

void *memset(void *s, int c, size_t n)
{
	auto *p = static_cast<unsigned char *>(s);
	while (n--)
		*p++ = static_cast<unsigned char>(c);
	return s;
}

int memcmp(const void *a, const void *b, size_t n)
{
	auto *x = static_cast<const unsigned char *>(a);
	auto *y = static_cast<const unsigned char *>(b);
	for (; n; n--, x++, y++)
		if (*x != *y)
			return *x < *y ? -1 : 1;
	return 0;
}

size_t strlen(const char *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

int strncmp(const char *a, const char *b, size_t n)
{
	for (; n; n--, a++, b++) {
		auto x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
		if (x != y)
			return x < y ? -1 : 1;
		if (!x)
			break;
	}
	return 0;
}

int strcmp(const char *a, const char *b)
{
	return strncmp(a, b, static_cast<size_t>(-1));
}

char *strchr(const char *s, int c)
{
	for (;; s++) {
		if (*s == static_cast<char>(c))
			return const_cast<char *>(s);
		if (!*s)
			return nullptr;
	}
}

char *strstr(const char *haystack, const char *needle)
{
	size_t n = strlen(needle);
	for (; *haystack; haystack++)
		if (!strncmp(haystack, needle, n))
			return const_cast<char *>(haystack);
	return n ? nullptr : const_cast<char *>(haystack);
}

}
