// The portable memory and string routines. The copy and fill routines and the
// classic string routines are x86 assembly in lib/x86/string_32.cpp.
//
// The compiler must not turn any loop here into a call to a library routine:
// these are the library routines.
#pragma GCC optimize("no-tree-loop-distribute-patterns")

#include <kavro/bug.h>
#include <kavro/ctype.h>
#include <kavro/errno.h>
#include <kavro/string.h>
#include <kavro/word_at_a_time.h>
#include <x86/page.h>

namespace {

// Loads and stores that may sit at any address.
typedef u32 __attribute__((__aligned__(1), __may_alias__)) unaligned_u32;
typedef u64 __attribute__((__may_alias__)) aliased_u64;

inline u32 load_u32(const void *p) { return *static_cast<const unaligned_u32 *>(p); }
inline void store_u32(void *p, u32 v) { *static_cast<unaligned_u32 *>(p) = v; }

#ifdef KAVRO_HOST_TEST
// A word read may run past the end of the string into bytes that belong to
// no object (never past the page); the host's address checker must not see it.
#define __no_sanitize_address __attribute__((__no_sanitize_address__, __noinline__))
#else
#define __no_sanitize_address
#endif

__no_sanitize_address u32 read_word_at_a_time(const void *p)
{
	return *static_cast<const unaligned_u32 *>(p);
}

// The first byte in [p, p + n) that is not value, or null.
const void *check_bytes(const u8 *p, u8 value, size_t n)
{
	for (; n; n--, p++)
		if (*p != value)
			return p;
	return nullptr;
}

} // namespace

void *memset64(u64 *s, u64 v, size_t count)
{
	u64 *xs = s;

	while (count--)
		*xs++ = v;
	return s;
}

int memcmp(const void *a, const void *b, size_t n)
{
	const u8 *pa = static_cast<const u8 *>(a);
	const u8 *pb = static_cast<const u8 *>(b);

	// Whole words only tell equal from unequal; the bytes tell the order.
	for (; n >= 4; n -= 4, pa += 4, pb += 4)
		if (load_u32(pa) != load_u32(pb))
			break;
	for (; n; n--, pa++, pb++)
		if (*pa != *pb)
			return *pa - *pb;
	return 0;
}

// The same routine under a second name.
int bcmp(const void *a, const void *b, size_t n) __attribute__((__nothrow__, __alias__(__stringify(memcmp))));

void *memchr(const void *s, int c, size_t n)
{
	const u8 *p = static_cast<const u8 *>(s);

	for (; n; n--, p++)
		if (*p == static_cast<u8>(c))
			return const_cast<u8 *>(p);
	return nullptr;
}

void *memscan(void *addr, int c, size_t size)
{
	u8 *p = static_cast<u8 *>(addr);

	for (; size; size--, p++)
		if (*p == static_cast<u8>(c))
			break;
	return p;
}

void *memchr_inv(const void *start, int c, size_t bytes)
{
	const u8 *p = static_cast<const u8 *>(start);
	u8 value = c;

	if (bytes <= 16)
		return const_cast<void *>(check_bytes(p, value, bytes));

	// Up to the next 8-byte boundary, then 8 bytes at a time.
	size_t prefix = reinterpret_cast<unsigned long>(p) % 8;
	if (prefix) {
		prefix = 8 - prefix;
		if (const void *r = check_bytes(p, value, prefix))
			return const_cast<void *>(r);
		p += prefix;
		bytes -= prefix;
	}

	u64 value64 = value * 0x0101010101010101ULL;
	for (size_t words = bytes / 8; words; words--, p += 8)
		if (*reinterpret_cast<const aliased_u64 *>(p) != value64)
			return const_cast<void *>(check_bytes(p, value, 8));
	return const_cast<void *>(check_bytes(p, value, bytes % 8));
}

size_t strnlen(const char *s, size_t count)
{
	const char *sc = s;

	for (; count && *sc; count--)
		sc++;
	return sc - s;
}

char *stpcpy(char *dest, const char *src)
{
	while ((*dest = *src++) != '\0')
		dest++;
	return dest;
}

ssize_t sized_strscpy(char *dest, const char *src, size_t count)
{
	size_t res = 0;

	if (count == 0)
		return -E2BIG;
	if (WARN_ON_ONCE(count > 0x7FFFFFFF))
		return -E2BIG;

	// An aligned word never crosses a page; an unaligned one might, and
	// the page after the string need not be mapped. So from an unaligned
	// source the word reads stop at the end of its page.
	size_t max = count;
	if (reinterpret_cast<unsigned long>(src) & 3) {
		size_t limit = PAGE_SIZE - (reinterpret_cast<unsigned long>(src) & (PAGE_SIZE - 1));
		if (limit < max)
			max = limit;
	}

	while (max >= 4) {
		u32 c = read_word_at_a_time(src + res);
		u32 zero = word_has_zero(c);
		if (zero) {
			store_u32(dest + res, c & word_zero_bytemask(zero));
			return res + word_find_zero(zero);
		}
		store_u32(dest + res, c);
		res += 4;
		max -= 4;
	}

	for (; res < count; res++) {
		char c = src[res];
		dest[res] = c;
		if (!c)
			return res;
	}

	// Not terminated within count: cut it, unless there was no room at all.
	dest[count - 1] = '\0';
	return -E2BIG;
}

size_t strlcat(char *dest, const char *src, size_t count)
{
	size_t dsize = strlen(dest);
	size_t len = strlen(src);
	size_t res = dsize + len;

	// The caller promises a destination string shorter than count.
	BUG_ON(dsize >= count);

	dest += dsize;
	count -= dsize;
	if (len >= count)
		len = count - 1;
	memcpy(dest, src, len);
	dest[len] = '\0';
	return res;
}

int strcasecmp(const char *a, const char *b)
{
	int c1, c2;

	do {
		c1 = tolower(*a++);
		c2 = tolower(*b++);
	} while (c1 == c2 && c1 != 0);
	return c1 - c2;
}

int strncasecmp(const char *a, const char *b, size_t len)
{
	unsigned char c1, c2;

	if (!len)
		return 0;
	do {
		c1 = *a++;
		c2 = *b++;
		if (!c1 || !c2)
			break;
		if (c1 == c2)
			continue;
		c1 = tolower(c1);
		c2 = tolower(c2);
		if (c1 != c2)
			break;
	} while (--len);
	return static_cast<int>(c1) - static_cast<int>(c2);
}

char *strchrnul(const char *s, int c)
{
	while (*s && *s != static_cast<char>(c))
		s++;
	return const_cast<char *>(s);
}

char *strnchr(const char *s, size_t count, int c)
{
	for (; count; count--, s++) {
		if (*s == static_cast<char>(c))
			return const_cast<char *>(s);
		if (*s == '\0')
			break;
	}
	return nullptr;
}

char *strnchrnul(const char *s, size_t count, int c)
{
	for (; count && *s && *s != static_cast<char>(c); count--)
		s++;
	return const_cast<char *>(s);
}

char *strrchr(const char *s, int c)
{
	const char *last = nullptr;

	do {
		if (*s == static_cast<char>(c))
			last = s;
	} while (*s++);
	return const_cast<char *>(last);
}

char *strstr(const char *s1, const char *s2)
{
	size_t l2 = strlen(s2);

	if (!l2)
		return const_cast<char *>(s1);
	for (;; s1++) {
		size_t i = 0;
		while (i < l2 && s1[i] == s2[i])
			i++;
		if (i == l2)
			return const_cast<char *>(s1);
		// s1 ended inside this attempt: no later position can match.
		if (!s1[i])
			return nullptr;
	}
}

char *strnstr(const char *s1, const char *s2, size_t len)
{
	size_t l2 = strlen(s2);

	if (!l2)
		return const_cast<char *>(s1);
	for (; len >= l2; len--, s1++)
		if (!memcmp(s1, s2, l2))
			return const_cast<char *>(s1);
	return nullptr;
}

size_t strspn(const char *s, const char *accept)
{
	const char *p;

	for (p = s; *p; p++)
		if (!strchr(accept, *p))
			break;
	return p - s;
}

size_t strcspn(const char *s, const char *reject)
{
	const char *p;

	for (p = s; *p; p++)
		if (strchr(reject, *p))
			break;
	return p - s;
}

char *strpbrk(const char *cs, const char *ct)
{
	for (; *cs; cs++)
		if (strchr(ct, *cs))
			return const_cast<char *>(cs);
	return nullptr;
}

char *strsep(char **stringp, const char *delim)
{
	char *s = *stringp;

	if (!s)
		return nullptr;
	char *end = strpbrk(s, delim);
	if (end) {
		*end++ = '\0';
		*stringp = end;
	} else {
		*stringp = nullptr;
	}
	return s;
}

int num_digits(int val)
{
	// In 64 bits, so that the most negative value negates too.
	s64 v = val;
	s64 m = 10;
	int d = 1;

	if (v < 0) {
		d++;
		v = -v;
	}
	while (m <= v) {
		m *= 10;
		d++;
	}
	return d;
}
