// The scanner: parses text against a format and stores the converted fields.
//
// The dialect: white space matches any white space (also none); ordinary
// characters match themselves; %[*][width][hh|h|l|ll|L|z] followed by
// d i u o x X c s [ n or %. Scanning stops at the first mismatch and the
// result is the number of fields stored so far.
#include <kavro/bitmap.h>
#include <kavro/bitops.h>
#include <kavro/ctype.h>
#include <kavro/kstrtox.h>
#include <kavro/sprintf.h>
#include <kavro/string_helpers.h>

namespace {

constexpr int SCAN_WIDTH_NONE = -1;
constexpr size_t SCAN_NUMBER_CHARS_MAX = 0x7fffffff;
constexpr int SCAN_STRING_MAX = 32767;

// A width in digits, kept in 16 signed bits: larger values wrap.
s16 scan_width(const char **s)
{
	unsigned int i = 0;

	while (isdigit(**s))
		i = i * 10 + static_cast<unsigned int>(*((*s)++) - '0');
	return static_cast<s16>(i);
}

} // namespace

int vsscanf(const char *buf, const char *fmt, va_list args)
{
	const char *str = buf;
	char *next;
	char digit;
	int num = 0;
	char qualifier;
	unsigned int base;
	union {
		long long s;
		unsigned long long u;
	} val;
	s16 field_width;
	bool is_sign;

	while (*fmt) {
		// White space in the format matches any amount of white space,
		// none included, in the text.
		if (isspace(*fmt)) {
			fmt = skip_spaces(++fmt);
			str = skip_spaces(str);
		}

		// Anything that is not a conversion must match exactly.
		if (*fmt != '%' && *fmt) {
			if (*fmt++ != *str)
				break;
			str++;
			continue;
		}

		if (!*fmt)
			break;
		++fmt;

		// Assignment suppressed: both format and text skip to the next
		// white space.
		if (*fmt == '*') {
			if (!*str)
				break;
			while (!isspace(*fmt) && *fmt != '%' && *fmt) {
				// A suppressed scan set is not supported.
				if (*fmt == '[')
					return num;
				fmt++;
			}
			while (!isspace(*str) && *str)
				str++;
			continue;
		}

		field_width = SCAN_WIDTH_NONE;
		if (isdigit(*fmt)) {
			field_width = scan_width(&fmt);
			if (field_width <= 0)
				break;
		}

		// hh is 'H' and ll is 'L' from here on.
		qualifier = 0;
		if (*fmt == 'h' || _tolower(*fmt) == 'l' || *fmt == 'z') {
			qualifier = *fmt++;
			if (unlikely(qualifier == *fmt)) {
				if (qualifier == 'h') {
					qualifier = 'H';
					fmt++;
				} else if (qualifier == 'l') {
					qualifier = 'L';
					fmt++;
				}
			}
		}

		if (!*fmt)
			break;

		if (*fmt == 'n') {
			// The characters consumed so far; not a field.
			*va_arg(args, int *) = static_cast<int>(str - buf);
			++fmt;
			continue;
		}

		if (!*str)
			break;

		base = 10;
		is_sign = false;

		switch (*fmt++) {
		case 'c': {
			char *s = va_arg(args, char *);

			if (field_width == SCAN_WIDTH_NONE)
				field_width = 1;
			do {
				*s++ = *str++;
			} while (--field_width > 0 && *str);
			num++;
			continue;
		}
		case 's': {
			char *s = va_arg(args, char *);

			if (field_width == SCAN_WIDTH_NONE)
				field_width = SCAN_STRING_MAX;
			str = skip_spaces(str);
			while (*str && !isspace(*str) && field_width--)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case '[': {
			// A set of characters, taken literally ("-" is no
			// range), complemented after a leading "^"; it cannot
			// hold "]" and needs a width.
			char *s = va_arg(args, char *);
			unsigned long set[BITS_TO_LONGS(256)] = {};
			unsigned int len = 0;
			bool negate = *fmt == '^';

			if (field_width == SCAN_WIDTH_NONE)
				return num;
			if (negate)
				++fmt;
			for (; *fmt && *fmt != ']'; ++fmt, ++len)
				__set_bit(static_cast<u8>(*fmt), set);
			if (!*fmt || !len)
				return num;
			++fmt;
			if (negate) {
				bitmap_complement(set, set, 256);
				// The terminator never belongs to the set.
				__clear_bit(0, set);
			}
			if (!test_bit(static_cast<u8>(*str), set))
				return num;
			while (test_bit(static_cast<u8>(*str), set) && field_width--)
				*s++ = *str++;
			*s = '\0';
			++num;
			continue;
		}
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			[[fallthrough]];
		case 'd':
			is_sign = true;
			[[fallthrough]];
		case 'u':
			break;
		case '%':
			if (*str++ != '%')
				return num;
			continue;
		default:
			return num;
		}

		// An integer: white space first, then a digit must follow
		// (after a minus sign for the signed conversions).
		str = skip_spaces(str);
		digit = *str;
		if (is_sign && digit == '-') {
			if (field_width == 1)
				break;
			digit = str[1];
		}
		if (!digit || (base == 16 && !isxdigit(digit)) || (base == 8 && (!isdigit(digit) || digit > '7')) ||
		    ((base == 10 || base == 0) && !isdigit(digit)))
			break;

		if (is_sign)
			val.s = simple_strntoll(str, &next, base,
						field_width >= 0 ? field_width : SCAN_NUMBER_CHARS_MAX);
		else
			val.u = simple_strntoull(str, &next, base,
						 field_width >= 0 ? field_width : SCAN_NUMBER_CHARS_MAX);

		switch (qualifier) {
		case 'H':
			*va_arg(args, unsigned char *) = static_cast<unsigned char>(val.u);
			break;
		case 'h':
			*va_arg(args, unsigned short *) = static_cast<unsigned short>(val.u);
			break;
		case 'L':
			*va_arg(args, unsigned long long *) = val.u;
			break;
		default:
			// none, l and z: 32 bits here.
			*va_arg(args, unsigned int *) = static_cast<unsigned int>(val.u);
			break;
		}
		num++;

		if (!next)
			break;
		str = next;
	}

	return num;
}

int sscanf(const char *buf, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vsscanf(buf, fmt, args);
	va_end(args);
	return i;
}
