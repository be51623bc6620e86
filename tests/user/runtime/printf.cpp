// A small printf: one formatter that feeds a sink, used for strings and for
// descriptors.
#include <user/printf.h>
#include <user/string.h>
#include <user/sys.h>

namespace {

struct sink {
	void (*put)(sink *s, const char *p, size_t n);
	size_t count; // characters produced, stored or not
};

void pad(sink *s, char c, int n)
{
	while (n-- > 0)
		s->put(s, &c, 1);
}

// One formatted field: prefix (sign or 0x) and body, padded to width.
void field(sink *s, const char *prefix, const char *body, size_t len, int width,
	   bool left, bool zero, int zeros)
{
	size_t plen = strlen(prefix);
	int fill = width - static_cast<int>(plen + len) - zeros;
	if (!left && !zero)
		pad(s, ' ', fill);
	s->put(s, prefix, plen);
	if (!left && zero)
		pad(s, '0', fill);
	pad(s, '0', zeros);
	s->put(s, body, len);
	if (left)
		pad(s, ' ', fill);
}

void format(sink *s, const char *fmt, va_list ap)
{
	static const char lower[] = "0123456789abcdef", upper[] = "0123456789ABCDEF";
	for (; *fmt; fmt++) {
		if (*fmt != '%') {
			const char *run = fmt;
			while (fmt[1] && fmt[1] != '%')
				fmt++;
			s->put(s, run, fmt - run + 1);
			continue;
		}
		bool left = false, zero = false;
		for (;; fmt++) {
			if (fmt[1] == '-')
				left = true;
			else if (fmt[1] == '0')
				zero = true;
			else
				break;
		}
		int width = 0, precision = -1;
		if (fmt[1] == '*') {
			width = va_arg(ap, int);
			if (width < 0) {
				left = true;
				width = -width;
			}
			fmt++;
		}
		while (fmt[1] >= '0' && fmt[1] <= '9')
			width = width * 10 + (*++fmt - '0');
		if (fmt[1] == '.') {
			fmt++;
			precision = 0;
			if (fmt[1] == '*') {
				precision = va_arg(ap, int);
				fmt++;
			}
			while (fmt[1] >= '0' && fmt[1] <= '9')
				precision = precision * 10 + (*++fmt - '0');
		}
		int size = 0; // -2 hh, -1 h, 0 int, 1 long, 2 long long
		for (;; fmt++) {
			if (fmt[1] == 'h')
				size = size == -1 ? -2 : -1;
			else if (fmt[1] == 'l')
				size = size == 1 ? 2 : 1;
			else if (fmt[1] == 'z')
				size = 1;
			else
				break;
		}
		char conv = *++fmt;
		if (!conv)
			break;
		if (left)
			zero = false;
		char buf[24];
		switch (conv) {
		case 'c':
			buf[0] = static_cast<char>(va_arg(ap, int));
			field(s, "", buf, 1, width, left, false, 0);
			break;
		case 's': {
			const char *str = va_arg(ap, const char *);
			if (!str)
				str = "(null)";
			size_t len = 0;
			while (str[len] && (precision < 0 || len < static_cast<size_t>(precision)))
				len++;
			field(s, "", str, len, width, left, false, 0);
			break;
		}
		case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'p': {
			unsigned long long v;
			bool negative = false;
			const char *prefix = "";
			if (conv == 'p') {
				v = reinterpret_cast<unsigned long>(va_arg(ap, void *));
				prefix = "0x";
			} else if (conv == 'd' || conv == 'i') {
				long long x = size == 2 ? va_arg(ap, long long)
					    : size == 1 ? va_arg(ap, long) : va_arg(ap, int);
				if (size == -1)
					x = static_cast<short>(x);
				else if (size == -2)
					x = static_cast<signed char>(x);
				negative = x < 0;
				v = negative ? 0ULL - static_cast<unsigned long long>(x) : x;
				if (negative)
					prefix = "-";
			} else {
				v = size == 2 ? va_arg(ap, unsigned long long)
				  : size == 1 ? va_arg(ap, unsigned long) : va_arg(ap, unsigned int);
				if (size == -1)
					v = static_cast<unsigned short>(v);
				else if (size == -2)
					v = static_cast<unsigned char>(v);
			}
			unsigned base = conv == 'o' ? 8 : (conv == 'd' || conv == 'i' || conv == 'u') ? 10 : 16;
			const char *digits = conv == 'X' ? upper : lower;
			char *end = buf + sizeof(buf), *p = end;
			do {
				*--p = digits[v % base];
				v /= base;
			} while (v);
			size_t len = end - p;
			if (precision == 0 && len == 1 && *p == '0' && conv != 'p')
				len = 0;
			int zeros = precision > static_cast<int>(len) ? precision - static_cast<int>(len) : 0;
			field(s, prefix, end - len, len, width, left, zero && precision < 0, zeros);
			break;
		}
		case '%':
			s->put(s, "%", 1);
			break;
		default: // unknown: shown as written
			s->put(s, "%", 1);
			s->put(s, &conv, 1);
			break;
		}
	}
}

struct string_sink : sink {
	char *buf;
	size_t size;
};

void string_put(sink *s, const char *p, size_t n)
{
	auto *ss = static_cast<string_sink *>(s);
	for (size_t i = 0; i < n; i++, ss->count++)
		if (ss->count + 1 < ss->size)
			ss->buf[ss->count] = p[i];
}

struct fd_sink : sink {
	int fd;
	ssize_t error;
	size_t used;
	char buf[512];
};

void fd_flush(fd_sink *fs)
{
	if (fs->used && !fs->error) {
		ssize_t r = write_all(fs->fd, fs->buf, fs->used);
		if (r < 0)
			fs->error = r;
	}
	fs->used = 0;
}

void fd_put(sink *s, const char *p, size_t n)
{
	auto *fs = static_cast<fd_sink *>(s);
	fs->count += n;
	while (n) {
		if (fs->used == sizeof(fs->buf))
			fd_flush(fs);
		size_t k = sizeof(fs->buf) - fs->used;
		if (k > n)
			k = n;
		memcpy(fs->buf + fs->used, p, k);
		fs->used += k;
		p += k;
		n -= k;
	}
}

} // namespace

ssize_t write_all(int fd, const void *buf, size_t n)
{
	auto *p = static_cast<const char *>(buf);
	size_t done = 0;
	while (done < n) {
		ssize_t r = sys_write(fd, p + done, n - done);
		if (r == -EINTR || r == -EAGAIN)
			continue;
		if (r <= 0)
			return r < 0 ? r : -EIO;
		done += r;
	}
	return done;
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
	string_sink s{};
	s.put = string_put;
	s.buf = buf;
	s.size = size;
	format(&s, fmt, ap);
	if (size)
		buf[s.count < size ? s.count : size - 1] = '\0';
	return static_cast<int>(s.count);
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

int vdprintf(int fd, const char *fmt, va_list ap)
{
	fd_sink s{};
	s.put = fd_put;
	s.fd = fd;
	format(&s, fmt, ap);
	fd_flush(&s);
	return s.error ? static_cast<int>(s.error) : static_cast<int>(s.count);
}

int dprintf(int fd, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vdprintf(fd, fmt, ap);
	va_end(ap);
	return n;
}

int printf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vdprintf(1, fmt, ap);
	va_end(ap);
	return n;
}
