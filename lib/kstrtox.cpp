// Text to integer conversion.
//
// The strict converters accept exactly one number, optionally followed by a
// single newline (what "echo" writes into a sysfs or procfs file), and
// report anything else; the lenient ones read what digits they find.
#include <kavro/ctype.h>
#include <kavro/errno.h>
#include <kavro/kstrtox.h>
#include <kavro/uaccess.h>

const char *_parse_integer_fixup_radix(const char *s, unsigned int *base)
{
	if (*base == 0) {
		if (s[0] == '0') {
			if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
				*base = 16;
			else
				*base = 8;
		} else {
			*base = 10;
		}
	}
	if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x')
		s += 2;
	return s;
}

unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *p,
				  size_t max_chars)
{
	unsigned long long res = 0;
	unsigned int rv = 0;

	while (max_chars--) {
		const char c = *s;
		const char lc = _tolower(c);
		unsigned int val;

		if (c >= '0' && c <= '9')
			val = c - '0';
		else if (lc >= 'a' && lc <= 'f')
			val = lc - 'a' + 10;
		else
			break;
		if (val >= base)
			break;
		// The value keeps wrapping once it has overflowed; only the
		// flag tells the caller.
		unsigned long long next;
		if (__builtin_mul_overflow(res, static_cast<unsigned long long>(base), &next) ||
		    __builtin_add_overflow(next, static_cast<unsigned long long>(val), &next))
			rv |= KSTRTOX_OVERFLOW;
		res = res * base + val;
		rv++;
		s++;
	}
	*p = res;
	return rv;
}

unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *p)
{
	return _parse_integer_limit(s, base, p, static_cast<size_t>(-1));
}

int _kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	unsigned long long value;

	s = _parse_integer_fixup_radix(s, &base);
	const unsigned int rv = _parse_integer(s, base, &value);
	if (rv & KSTRTOX_OVERFLOW)
		return -ERANGE;
	if (rv == 0)
		return -EINVAL;
	s += rv;
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	*res = value;
	return 0;
}

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	if (s[0] == '+')
		s++;
	return _kstrtoull(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
	unsigned long long tmp;
	int rv;

	if (s[0] == '-') {
		rv = _kstrtoull(s + 1, base, &tmp);
		if (rv < 0)
			return rv;
		// Down to -2^63: the negation must not come out positive.
		if (tmp > (1ULL << 63))
			return -ERANGE;
		*res = static_cast<long long>(0ULL - tmp);
	} else {
		rv = kstrtoull(s, base, &tmp);
		if (rv < 0)
			return rv;
		if (tmp >= (1ULL << 63))
			return -ERANGE;
		*res = static_cast<long long>(tmp);
	}
	return 0;
}

namespace {

// The narrow converters: the 64-bit result must fit the target type.
template <typename T>
int kstrto_unsigned(const char *s, unsigned int base, T *res)
{
	unsigned long long tmp;
	const int rv = kstrtoull(s, base, &tmp);
	if (rv < 0)
		return rv;
	if (tmp != static_cast<T>(tmp))
		return -ERANGE;
	*res = static_cast<T>(tmp);
	return 0;
}

template <typename T>
int kstrto_signed(const char *s, unsigned int base, T *res)
{
	long long tmp;
	const int rv = kstrtoll(s, base, &tmp);
	if (rv < 0)
		return rv;
	if (tmp != static_cast<T>(tmp))
		return -ERANGE;
	*res = static_cast<T>(tmp);
	return 0;
}

} // namespace

int _kstrtoul(const char *s, unsigned int base, unsigned long *res) { return kstrto_unsigned(s, base, res); }
int _kstrtol(const char *s, unsigned int base, long *res) { return kstrto_signed(s, base, res); }
int kstrtouint(const char *s, unsigned int base, unsigned int *res) { return kstrto_unsigned(s, base, res); }
int kstrtoint(const char *s, unsigned int base, int *res) { return kstrto_signed(s, base, res); }
int kstrtou16(const char *s, unsigned int base, u16 *res) { return kstrto_unsigned(s, base, res); }
int kstrtos16(const char *s, unsigned int base, s16 *res) { return kstrto_signed(s, base, res); }
int kstrtou8(const char *s, unsigned int base, u8 *res) { return kstrto_unsigned(s, base, res); }
int kstrtos8(const char *s, unsigned int base, s8 *res) { return kstrto_signed(s, base, res); }

int kstrtobool(const char *s, bool *res)
{
	if (!s)
		return -EINVAL;

	switch (s[0]) {
	case 'y':
	case 'Y':
	case 't':
	case 'T':
	case '1':
		*res = true;
		return 0;
	case 'n':
	case 'N':
	case 'f':
	case 'F':
	case '0':
		*res = false;
		return 0;
	case 'o':
	case 'O':
		switch (s[1]) {
		case 'n':
		case 'N':
			*res = true;
			return 0;
		case 'f':
		case 'F':
			*res = false;
			return 0;
		default:
			break;
		}
		break;
	default:
		break;
	}
	return -EINVAL;
}

// User text is copied into a buffer just long enough for the longest valid
// number of the type (sign, binary digits, newline); a longer input is cut.
#define DEFINE_KSTRTOX_FROM_USER(name, conv, type, digits)                                        \
	int name(const char __user *s, size_t count, unsigned int base, type *res)                \
	{                                                                                         \
		char buf[1 + (digits) + 1 + 1];                                                   \
		if (count > sizeof(buf) - 1)                                                      \
			count = sizeof(buf) - 1;                                                  \
		if (copy_from_user(buf, s, count))                                                \
			return -EFAULT;                                                           \
		buf[count] = '\0';                                                                \
		return conv(buf, base, res);                                                      \
	}

DEFINE_KSTRTOX_FROM_USER(kstrtoull_from_user, kstrtoull, unsigned long long, 64)
DEFINE_KSTRTOX_FROM_USER(kstrtoll_from_user, kstrtoll, long long, 64)
DEFINE_KSTRTOX_FROM_USER(kstrtoul_from_user, _kstrtoul, unsigned long, 32)
DEFINE_KSTRTOX_FROM_USER(kstrtol_from_user, _kstrtol, long, 32)
DEFINE_KSTRTOX_FROM_USER(kstrtouint_from_user, kstrtouint, unsigned int, 32)
DEFINE_KSTRTOX_FROM_USER(kstrtoint_from_user, kstrtoint, int, 32)
DEFINE_KSTRTOX_FROM_USER(kstrtou16_from_user, kstrtou16, u16, 16)
DEFINE_KSTRTOX_FROM_USER(kstrtos16_from_user, kstrtos16, s16, 16)
DEFINE_KSTRTOX_FROM_USER(kstrtou8_from_user, kstrtou8, u8, 8)
DEFINE_KSTRTOX_FROM_USER(kstrtos8_from_user, kstrtos8, s8, 8)

int kstrtobool_from_user(const char __user *s, size_t count, bool *res)
{
	// Longest valid input: "off" (the rest would be ignored anyway).
	char buf[4];

	if (count > sizeof(buf) - 1)
		count = sizeof(buf) - 1;
	if (copy_from_user(buf, s, count))
		return -EFAULT;
	buf[count] = '\0';
	return kstrtobool(buf, res);
}

unsigned long long simple_strntoull(const char *startp, char **endp, unsigned int base, size_t max_chars)
{
	const char *cp = _parse_integer_fixup_radix(startp, &base);
	unsigned long long result = 0;
	const size_t prefix = cp - startp;

	if (prefix >= max_chars) {
		cp = startp + max_chars;
	} else {
		const unsigned int rv = _parse_integer_limit(cp, base, &result, max_chars - prefix);
		cp += rv & ~KSTRTOX_OVERFLOW;
	}
	if (endp)
		*endp = const_cast<char *>(cp);
	return result;
}

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	return simple_strntoull(cp, endp, base, static_cast<size_t>(-1));
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return static_cast<unsigned long>(simple_strtoull(cp, endp, base));
}

long long simple_strntoll(const char *cp, char **endp, unsigned int base, size_t max_chars)
{
	// Negated in unsigned arithmetic: the value wraps instead of overflowing.
	if (*cp == '-' && max_chars > 0)
		return static_cast<long long>(0ULL - simple_strntoull(cp + 1, endp, base, max_chars - 1));
	return static_cast<long long>(simple_strntoull(cp, endp, base, max_chars));
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
	return simple_strntoll(cp, endp, base, static_cast<size_t>(-1));
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return static_cast<long>(0UL - simple_strtoul(cp + 1, endp, base));
	return static_cast<long>(simple_strtoul(cp, endp, base));
}
