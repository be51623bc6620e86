// The formatted-output engine: vsnprintf and its wrappers, the allocating
// forms and the number and string converters behind them.
//
// Every converter writes through a cursor and a limit: it stores a character
// only while the cursor is below the limit, but always advances the cursor,
// so that the caller learns how long the full text would have been.
#include <kavro/bug.h>
#include <kavro/ctype.h>
#include <kavro/errno.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

#include "vsprintf.h"

namespace {

constexpr size_t SIZE_MAX_FORMAT = 0x7fffffff;
constexpr unsigned long LOW_ADDRESS_LIMIT = 4096;

const char hex_asc_upper[] = "0123456789ABCDEF";

// Two ASCII digits per value 0..99, units first: the decimal converters
// write backwards.
struct decpair_table {
	char d[100][2];
};

constexpr decpair_table make_decpair()
{
	decpair_table t{};
	for (int k = 0; k < 100; k++) {
		t.d[k][0] = static_cast<char>('0' + k % 10);
		t.d[k][1] = static_cast<char>('0' + k / 10);
	}
	return t;
}

constexpr decpair_table decpair = make_decpair();

inline void put_pair(char *buf, unsigned int r)
{
	buf[0] = decpair.d[r][0];
	buf[1] = decpair.d[r][1];
}

// 0 <= r < 10^8. Writes the digits of r without leading zeros (a single "0"
// for r = 0). Division by 100 is a multiplication by a reciprocal: exact
// for r < 10^8 with 2^32 / 100 rounded up, and for r < 10^4 with 2^19 / 100.
char *put_dec_trunc8(char *buf, unsigned int r)
{
	unsigned int q;

	if (r < 100)
		goto out_r;

	q = static_cast<unsigned int>((r * 0x28f5c29ULL) >> 32);
	put_pair(buf, r - 100 * q);
	buf += 2;
	if (q < 100)
		goto out_q;

	r = static_cast<unsigned int>((q * 0x28f5c29ULL) >> 32);
	put_pair(buf, q - 100 * r);
	buf += 2;
	if (r < 100)
		goto out_r;

	q = (r * 0x147b) >> 19;
	put_pair(buf, r - 100 * q);
	buf += 2;
out_q:
	r = q;
out_r:
	put_pair(buf, r);
	buf += r < 10 ? 1 : 2;
	return buf;
}

// 0 <= r < 10^4: exactly four digits, leading zeros included.
void put_dec_full4(char *buf, unsigned int r)
{
	unsigned int q = (r * 0x147b) >> 19;

	put_pair(buf, r - 100 * q);
	put_pair(buf + 2, q);
}

// Writes x mod 10^4 as four digits and returns x / 10^4. The reciprocal
// 2^43 / 10^4 is exact for x < 1,128,869,999; put_dec never passes more
// than 1,125,520,955.
unsigned int put_dec_helper4(char *buf, unsigned int x)
{
	unsigned int q = static_cast<unsigned int>((x * 0x346DC5D7ULL) >> 43);

	put_dec_full4(buf, x - q * 10000);
	return q;
}

// Handles a width or a precision that the decoder found in digits: digits
// are gathered without any overflow check (unsigned, so they wrap).
unsigned int skip_atoi(const char **s)
{
	unsigned int i = 0;

	do {
		i = i * 10 + static_cast<unsigned int>(*((*s)++) - '0');
	} while (isdigit(**s));
	return i;
}

// Moves the len characters at buf right by spaces columns and fills the gap
// with spaces, storing nothing at or beyond end.
void move_right(char *buf, char *end, unsigned int len, unsigned int spaces)
{
	size_t size;

	if (buf >= end)
		return;
	size = static_cast<size_t>(end - buf);
	if (size <= spaces) {
		memset(buf, ' ', size);
		return;
	}
	if (len) {
		if (len > size - spaces)
			len = size - spaces;
		memmove(buf + spaces, buf, len);
	}
	memset(buf, ' ', spaces);
}

} // namespace

char *string_nocheck(char *buf, char *end, const char *s, struct format_spec fspec)
{
	int len = 0;
	int lim = fspec.precision;

	while (lim--) {
		char c = *s++;
		if (!c)
			break;
		if (buf < end)
			*buf = c;
		++buf;
		++len;
	}
	return widen_string(buf, len, end, fspec);
}

const char *check_pointer_msg(const void *ptr)
{
	unsigned long addr = reinterpret_cast<unsigned long>(ptr);

	if (!ptr)
		return "(null)";
	if (addr < LOW_ADDRESS_LIMIT || IS_ERR(ptr))
		return "(efault)";
	return nullptr;
}

char *put_dec(char *buf, unsigned long long n)
{
	u32 d3, d2, d1, q, h;

	if (n < 100 * 1000 * 1000)
		return put_dec_trunc8(buf, static_cast<unsigned int>(n));

	// n = 2^48 d3 + 2^32 d2 + 2^16 d1 + d0
	//   = 281_4749_7671_0656 d3 + 42_9496_7296 d2 + 6_5536 d1 + d0,
	// produced four decimal digits at a time with 32-bit arithmetic only.
	d1 = static_cast<u32>(n) >> 16;
	h = static_cast<u32>(n >> 32);
	d2 = h & 0xffff;
	d3 = h >> 16;

	q = 656 * d3 + 7296 * d2 + 5536 * d1 + (static_cast<u32>(n) & 0xffff);
	q = put_dec_helper4(buf, q);

	q += 7671 * d3 + 9496 * d2 + 6 * d1;
	q = put_dec_helper4(buf + 4, q);

	q += 4749 * d3 + 42 * d2;
	q = put_dec_helper4(buf + 8, q);

	q += 281 * d3;
	buf += 12;
	if (q) {
		buf = put_dec_trunc8(buf, q);
	} else {
		// n >= 10^8, so a non-zero digit stops this.
		while (buf[-1] == '0')
			--buf;
	}
	return buf;
}

char *number(char *buf, char *end, unsigned long long num, struct format_spec fspec)
{
	// Enough for a 64-bit value in octal (22 digits).
	char tmp[3 * sizeof(num)];
	char sign;
	char locase;
	bool need_pfx = (fspec.flags & SPECIAL) && fspec.base != 10;
	bool is_zero = num == 0;
	int field_width = fspec.field_width;
	int precision = fspec.precision;
	int i;

	// ORing a digit or a letter with locase (0 or 0x20) keeps the digit
	// and lower-cases the letter when asked to.
	locase = static_cast<char>(fspec.flags & SMALL);
	if (fspec.flags & LEFT)
		fspec.flags &= ~ZEROPAD;
	sign = 0;
	if (fspec.flags & SIGN) {
		if (static_cast<long long>(num) < 0) {
			sign = '-';
			num = 0 - num;
			field_width--;
		} else if (fspec.flags & PLUS) {
			sign = '+';
			field_width--;
		} else if (fspec.flags & SPACE) {
			sign = ' ';
			field_width--;
		}
	}
	if (need_pfx) {
		if (fspec.base == 16)
			field_width -= 2;
		else if (!is_zero)
			field_width--;
	}

	// The digits, least significant first.
	i = 0;
	if (num < fspec.base) {
		tmp[i++] = static_cast<char>(hex_asc_upper[num] | locase);
	} else if (fspec.base != 10) {
		unsigned int mask = fspec.base - 1;
		unsigned int shift = fspec.base == 16 ? 4 : 3;

		do {
			tmp[i++] = static_cast<char>(hex_asc_upper[static_cast<unsigned int>(num) & mask] | locase);
			num >>= shift;
		} while (num);
	} else {
		i = static_cast<int>(put_dec(tmp, num) - tmp);
	}

	// A precision never cuts digits: %2d of 100 prints all three.
	if (i > precision)
		precision = i;
	field_width -= precision;
	if (!(fspec.flags & (ZEROPAD | LEFT))) {
		while (--field_width >= 0) {
			if (buf < end)
				*buf = ' ';
			++buf;
		}
	}
	if (sign) {
		if (buf < end)
			*buf = sign;
		++buf;
	}
	if (need_pfx) {
		if (fspec.base == 16 || !is_zero) {
			if (buf < end)
				*buf = '0';
			++buf;
		}
		if (fspec.base == 16) {
			if (buf < end)
				*buf = static_cast<char>('X' | locase);
			++buf;
		}
	}
	if (!(fspec.flags & LEFT)) {
		char c = (fspec.flags & ZEROPAD) ? '0' : ' ';

		while (--field_width >= 0) {
			if (buf < end)
				*buf = c;
			++buf;
		}
	}
	while (i <= --precision) {
		if (buf < end)
			*buf = '0';
		++buf;
	}
	while (--i >= 0) {
		if (buf < end)
			*buf = tmp[i];
		++buf;
	}
	while (--field_width >= 0) {
		if (buf < end)
			*buf = ' ';
		++buf;
	}
	return buf;
}

char *special_hex_number(char *buf, char *end, unsigned long long num, int size)
{
	struct format_spec fspec{};

	fspec.type = FORMAT_TYPE_PTR;
	fspec.field_width = 2 + 2 * size; // "0x" and the digits
	fspec.flags = SPECIAL | SMALL | ZEROPAD;
	fspec.base = 16;
	fspec.precision = -1;
	return number(buf, end, num, fspec);
}

char *widen_string(char *buf, int n, char *end, struct format_spec fspec)
{
	unsigned int spaces;

	if (likely(n >= fspec.field_width))
		return buf;
	spaces = static_cast<unsigned int>(fspec.field_width - n);
	if (!(fspec.flags & LEFT)) {
		move_right(buf - n, end, static_cast<unsigned int>(n), spaces);
		return buf + spaces;
	}
	while (spaces--) {
		if (buf < end)
			*buf = ' ';
		++buf;
	}
	return buf;
}

char *error_string(char *buf, char *end, const char *s, struct format_spec fspec)
{
	if (fspec.precision == -1)
		fspec.precision = 2 * sizeof(void *);
	return string_nocheck(buf, end, s, fspec);
}

int check_pointer(char **buf, char *end, const void *ptr, struct format_spec fspec)
{
	const char *err_msg = check_pointer_msg(ptr);

	if (err_msg) {
		*buf = error_string(*buf, end, err_msg, fspec);
		return -EFAULT;
	}
	return 0;
}

char *string(char *buf, char *end, const char *s, struct format_spec fspec)
{
	if (check_pointer(&buf, end, s, fspec))
		return buf;
	return string_nocheck(buf, end, s, fspec);
}

int format_decode(const char *fmt, struct format_spec *fspec)
{
	const char *start = fmt;
	char qualifier;

	// The width came from an argument: go on with the precision.
	if (fspec->type == FORMAT_TYPE_WIDTH) {
		if (fspec->field_width < 0) {
			fspec->field_width = -fspec->field_width;
			fspec->flags |= LEFT;
		}
		fspec->type = FORMAT_TYPE_NONE;
		goto precision;
	}

	// The precision came from an argument: go on with the qualifier.
	if (fspec->type == FORMAT_TYPE_PRECISION) {
		if (fspec->precision < 0)
			fspec->precision = 0;
		fspec->type = FORMAT_TYPE_NONE;
		goto qualifier;
	}

	fspec->type = FORMAT_TYPE_NONE;
	while (*fmt && *fmt != '%')
		++fmt;

	// Literal text up to the next conversion, or the end of the format.
	if (fmt != start || !*fmt)
		return static_cast<int>(fmt - start);

	fspec->flags = 0;
	for (;;) {
		++fmt; // the first pass skips the "%"
		if (*fmt == '-')
			fspec->flags |= LEFT;
		else if (*fmt == '+')
			fspec->flags |= PLUS;
		else if (*fmt == ' ')
			fspec->flags |= SPACE;
		else if (*fmt == '#')
			fspec->flags |= SPECIAL;
		else if (*fmt == '0')
			fspec->flags |= ZEROPAD;
		else
			break;
	}

	// Digits wrap in the 24-bit field, without a warning.
	fspec->field_width = -1;
	if (isdigit(*fmt)) {
		fspec->field_width = static_cast<int>(skip_atoi(&fmt));
	} else if (*fmt == '*') {
		fspec->type = FORMAT_TYPE_WIDTH;
		return static_cast<int>(++fmt - start);
	}

precision:
	// A point alone means precision 0; digits that come out negative in
	// the 16-bit field count as 0 too.
	fspec->precision = -1;
	if (*fmt == '.') {
		++fmt;
		if (isdigit(*fmt)) {
			fspec->precision = static_cast<int>(skip_atoi(&fmt));
			if (fspec->precision < 0)
				fspec->precision = 0;
		} else if (*fmt == '*') {
			fspec->type = FORMAT_TYPE_PRECISION;
			return static_cast<int>(++fmt - start);
		} else {
			fspec->precision = 0;
		}
	}

qualifier:
	// hh is 'H' and ll is 'L' from here on.
	qualifier = 0;
	if (*fmt == 'h' || _tolower(*fmt) == 'l' || *fmt == 'z' || *fmt == 't') {
		qualifier = *fmt++;
		if (unlikely(qualifier == *fmt)) {
			if (qualifier == 'l') {
				qualifier = 'L';
				++fmt;
			} else if (qualifier == 'h') {
				qualifier = 'H';
				++fmt;
			}
		}
	}

	fspec->base = 10;
	switch (*fmt) {
	case 'c':
		fspec->type = FORMAT_TYPE_CHAR;
		return static_cast<int>(++fmt - start);
	case 's':
		fspec->type = FORMAT_TYPE_STR;
		return static_cast<int>(++fmt - start);
	case 'p':
		fspec->type = FORMAT_TYPE_PTR;
		return static_cast<int>(++fmt - start);
	case '%':
		fspec->type = FORMAT_TYPE_PERCENT_CHAR;
		return static_cast<int>(++fmt - start);
	case 'o':
		fspec->base = 8;
		break;
	case 'x':
		fspec->flags |= SMALL;
		[[fallthrough]];
	case 'X':
		fspec->base = 16;
		break;
	case 'd':
	case 'i':
		fspec->flags |= SIGN;
		break;
	case 'u':
		break;
	default:
		// %n included: writing through an argument is never supported.
		WARN_ONCE(1, "Please remove unsupported %%%c in format string\n", *fmt);
		fspec->type = FORMAT_TYPE_INVALID;
		return static_cast<int>(fmt - start);
	}

	if (qualifier == 'L')
		fspec->type = FORMAT_TYPE_LONG_LONG;
	else if (qualifier == 'l')
		fspec->type = FORMAT_TYPE_ULONG + (fspec->flags & SIGN);
	else if (qualifier == 'z')
		fspec->type = FORMAT_TYPE_SIZE_T;
	else if (qualifier == 't')
		fspec->type = FORMAT_TYPE_PTRDIFF;
	else if (qualifier == 'H')
		fspec->type = FORMAT_TYPE_UBYTE + (fspec->flags & SIGN);
	else if (qualifier == 'h')
		fspec->type = FORMAT_TYPE_USHORT + (fspec->flags & SIGN);
	else
		fspec->type = FORMAT_TYPE_UINT + (fspec->flags & SIGN);

	return static_cast<int>(++fmt - start);
}

void set_field_width(struct format_spec *fspec, int width)
{
	fspec->field_width = width;
	if (WARN_ONCE(width < -FIELD_WIDTH_MAX || width > FIELD_WIDTH_MAX,
		      "field width %d too large", width))
		fspec->field_width = width < 0 ? -FIELD_WIDTH_MAX : FIELD_WIDTH_MAX;
}

void set_precision(struct format_spec *fspec, int prec)
{
	fspec->precision = prec;
	if (WARN_ONCE(prec < -PRECISION_MAX - 1 || prec > PRECISION_MAX,
		      "precision %d too large", prec))
		fspec->precision = prec < 0 ? 0 : PRECISION_MAX;
}

char *format_end(char *buf, size_t *size)
{
	// The limit stays at or above buf even when buf + size would wrap.
	uintptr_t limit = reinterpret_cast<uintptr_t>(buf) + *size;

	if (limit < reinterpret_cast<uintptr_t>(buf)) {
		limit = UINTPTR_MAX;
		*size = limit - reinterpret_cast<uintptr_t>(buf);
	}
	return reinterpret_cast<char *>(limit);
}

char *copy_literal(char *str, char *end, const char *text, int n)
{
	if (str < end) {
		int copy = n;

		if (copy > end - str)
			copy = static_cast<int>(end - str);
		memcpy(str, text, copy);
	}
	return str + n;
}

char *format_char(char *str, char *end, char c, struct format_spec fspec)
{
	int width = fspec.field_width;

	if (!(fspec.flags & LEFT)) {
		while (--width > 0) {
			if (str < end)
				*str = ' ';
			++str;
		}
	}
	if (str < end)
		*str = c;
	++str;
	while (--width > 0) {
		if (str < end)
			*str = ' ';
		++str;
	}
	return str;
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	unsigned long long num;
	char *str, *end;
	struct format_spec fspec{};

	// Sizes this large are no real buffer but a caller's mistake.
	if (WARN_ON_ONCE(size > SIZE_MAX_FORMAT))
		return 0;

	str = buf;
	end = format_end(buf, &size);

	while (*fmt) {
		const char *old_fmt = fmt;
		int read = format_decode(fmt, &fspec);

		fmt += read;

		switch (fspec.type) {
		case FORMAT_TYPE_NONE:
			str = copy_literal(str, end, old_fmt, read);
			break;

		case FORMAT_TYPE_WIDTH:
			set_field_width(&fspec, va_arg(args, int));
			break;

		case FORMAT_TYPE_PRECISION:
			set_precision(&fspec, va_arg(args, int));
			break;

		case FORMAT_TYPE_CHAR:
			str = format_char(str, end, static_cast<char>(va_arg(args, int)), fspec);
			break;

		case FORMAT_TYPE_STR:
			str = string(str, end, va_arg(args, const char *), fspec);
			break;

		case FORMAT_TYPE_PTR:
			str = pointer(fmt, str, end, va_arg(args, void *), fspec);
			// The letters and digits after the "p" belong to it.
			while (isalnum(*fmt))
				fmt++;
			break;

		case FORMAT_TYPE_PERCENT_CHAR:
			if (str < end)
				*str = '%';
			++str;
			break;

		case FORMAT_TYPE_INVALID:
			// The remaining conversions can no longer be matched
			// with the arguments: stop here.
			goto out;

		default:
			switch (fspec.type) {
			case FORMAT_TYPE_LONG_LONG:
				num = va_arg(args, long long);
				break;
			case FORMAT_TYPE_ULONG:
				num = va_arg(args, unsigned long);
				break;
			case FORMAT_TYPE_LONG:
				num = va_arg(args, long);
				break;
			case FORMAT_TYPE_SIZE_T:
			case FORMAT_TYPE_PTRDIFF:
				// One type for both signednesses: signed only
				// for %d and %i, so that %zx and %tx print 32 bits.
				if (fspec.flags & SIGN)
					num = va_arg(args, ssize_t);
				else
					num = va_arg(args, size_t);
				break;
			case FORMAT_TYPE_UBYTE:
				num = static_cast<unsigned char>(va_arg(args, int));
				break;
			case FORMAT_TYPE_BYTE:
				num = static_cast<signed char>(va_arg(args, int));
				break;
			case FORMAT_TYPE_USHORT:
				num = static_cast<unsigned short>(va_arg(args, int));
				break;
			case FORMAT_TYPE_SHORT:
				num = static_cast<short>(va_arg(args, int));
				break;
			case FORMAT_TYPE_INT:
				num = va_arg(args, int);
				break;
			default:
				num = va_arg(args, unsigned int);
				break;
			}
			str = number(str, end, num, fspec);
		}
	}

out:
	if (size > 0) {
		if (str < end)
			*str = '\0';
		else
			end[-1] = '\0';
	}
	// The terminator does not count.
	return static_cast<int>(str - buf);
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	int i;

	if (unlikely(!size))
		return 0;
	i = vsnprintf(buf, size, fmt, args);
	if (likely(static_cast<size_t>(i) < size))
		return i;
	return static_cast<int>(size - 1);
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int vsprintf(char *buf, const char *fmt, va_list args)
{
	return vsnprintf(buf, SIZE_MAX_FORMAT, fmt, args);
}

int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vsnprintf(buf, SIZE_MAX_FORMAT, fmt, args);
	va_end(args);
	return i;
}

int num_to_str(char *buf, int size, unsigned long long num, unsigned int width)
{
	char tmp[3 * sizeof(num)];
	int idx, len;

	if (num <= 9) {
		tmp[0] = static_cast<char>('0' + num);
		len = 1;
	} else {
		len = static_cast<int>(put_dec(tmp, num) - tmp);
	}

	if (len > size || width > static_cast<unsigned int>(size))
		return 0;

	if (width > static_cast<unsigned int>(len)) {
		width -= len;
		for (idx = 0; idx < static_cast<int>(width); idx++)
			buf[idx] = ' ';
	} else {
		width = 0;
	}
	for (idx = 0; idx < len; ++idx)
		buf[idx + width] = tmp[len - idx - 1];
	return len + static_cast<int>(width);
}

char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
	unsigned int first, second;
	char *p;
	va_list aq;

	va_copy(aq, ap);
	first = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);

	p = static_cast<char *>(__kmalloc_node_track_caller_noprof(
		first + 1, nullptr, gfp, NUMA_NO_NODE,
		reinterpret_cast<unsigned long>(__builtin_return_address(0))));
	if (!p)
		return nullptr;

	second = vsnprintf(p, first + 1, fmt, ap);
	WARN(first != second, "different return values (%u and %u) from vsnprintf(\"%s\", ...)",
	     first, second, fmt);
	return p;
}

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	char *p;

	va_start(ap, fmt);
	p = kvasprintf(gfp, fmt, ap);
	va_end(ap);
	return p;
}

// A format without conversions, or one that is just "%s", needs no
// formatting: the text may then be shared read-only data (kfree_const).
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap)
{
	if (!strchr(fmt, '%'))
		return kstrdup_const(fmt, gfp);
	if (!strcmp(fmt, "%s"))
		return kstrdup_const(va_arg(ap, const char *), gfp);
	return kvasprintf(gfp, fmt, ap);
}
