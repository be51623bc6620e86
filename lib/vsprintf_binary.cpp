// Binary printf: formatting in two steps. vbin_printf packs the arguments of
// a format into a buffer of 32-bit words now; bstr_printf renders buffer and
// format into text later.
//
// The packed layout, offsets from the (4-byte aligned) buffer start, one
// item per conversion in format order:
//   int-sized values (int, long, size, pointer difference, a "*" width or
//   precision, pointer values)     4 bytes, 4-byte aligned
//   long long                      8 bytes, low word first, 4-byte aligned
//   char (%c, hh)                  1 byte, unaligned
//   short (h)                      2 bytes, 2-byte aligned
//   strings (%s)                   the bytes and the terminator, unaligned;
//                                  bad pointers as their substitute text
//   pointers (%p)                  the value for plain "%p" and for K, S, s,
//                                  e and x; for every other extension the
//                                  text it prints now, terminated, unaligned
//                                  (the object may be gone by rendering time)
#include <kavro/bug.h>
#include <kavro/ctype.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

#include "vsprintf.h"

namespace {

constexpr size_t SIZE_MAX_FORMAT = 0x7fffffff;

constexpr size_t align_up(size_t off, size_t align)
{
	return (off + align - 1) & ~(align - 1);
}

// Pointer extensions whose value is packed and rendered later; the others
// read their object, which must happen at packing time.
bool packs_pointer_value(const char *fmt)
{
	switch (*fmt) {
	case 'S':
	case 's':
	case 'x':
	case 'K':
	case 'e':
		return true;
	default:
		return !isalnum(*fmt);
	}
}

// The packing side: a byte cursor over the word buffer that counts even
// what no longer fits.
struct packer {
	char *buf;
	size_t size; // bytes
	size_t off;

	bool fits(size_t len) const { return off <= size && len <= size - off; }

	void put(const void *src, size_t len, size_t align)
	{
		off = align_up(off, align);
		if (fits(len))
			memcpy(buf + off, src, len);
		off += len;
	}
	void put_u32(u32 v) { put(&v, sizeof(v), 4); }
	void put_u64(u64 v)
	{
		u32 w[2] = {static_cast<u32>(v), static_cast<u32>(v >> 32)};
		put(w, sizeof(w), 4);
	}
};

// The rendering side: reads the items back with the same alignment.
struct unpacker {
	const char *args;

	u32 get_u32()
	{
		u32 v;
		args = reinterpret_cast<const char *>(align_up(reinterpret_cast<uintptr_t>(args), 4));
		memcpy(&v, args, sizeof(v));
		args += sizeof(v);
		return v;
	}
	u64 get_u64()
	{
		u32 lo = get_u32();
		u32 hi = get_u32();
		return static_cast<u64>(hi) << 32 | lo;
	}
	u16 get_u16()
	{
		u16 v;
		args = reinterpret_cast<const char *>(align_up(reinterpret_cast<uintptr_t>(args), 2));
		memcpy(&v, args, sizeof(v));
		args += sizeof(v);
		return v;
	}
	u8 get_u8() { return static_cast<u8>(*args++); }
	// A packed string or text, skipped over.
	const char *get_str()
	{
		const char *s = args;
		args += strlen(s) + 1;
		return s;
	}
};

} // namespace

int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args)
{
	struct format_spec fspec{};
	packer pk = {reinterpret_cast<char *>(bin_buf), size * sizeof(u32), 0};

	// A word count this large is no real buffer but a caller's mistake.
	if (WARN_ON_ONCE(size > SIZE_MAX_FORMAT / sizeof(u32)))
		return 0;

	while (*fmt) {
		int read = format_decode(fmt, &fspec);

		fmt += read;
		switch (fspec.type) {
		case FORMAT_TYPE_NONE:
		case FORMAT_TYPE_PERCENT_CHAR:
			break;

		case FORMAT_TYPE_INVALID:
			// The remaining arguments can no longer be matched.
			goto out;

		case FORMAT_TYPE_WIDTH:
		case FORMAT_TYPE_PRECISION: {
			int value = va_arg(args, int);

			pk.put_u32(static_cast<u32>(value));
			// A pointer extension formatted now needs them.
			if (fspec.type == FORMAT_TYPE_WIDTH)
				set_field_width(&fspec, value);
			else
				set_precision(&fspec, value);
			break;
		}

		case FORMAT_TYPE_CHAR: {
			char c = static_cast<char>(va_arg(args, int));

			pk.put(&c, 1, 1);
			break;
		}

		case FORMAT_TYPE_STR: {
			const char *s = va_arg(args, const char *);
			const char *err_msg = check_pointer_msg(s);

			if (err_msg)
				s = err_msg;
			pk.put(s, strlen(s) + 1, 1);
			break;
		}

		case FORMAT_TYPE_PTR: {
			void *ptr = va_arg(args, void *);

			if (packs_pointer_value(fmt)) {
				pk.put_u32(reinterpret_cast<unsigned long>(ptr));
			} else {
				// The text, cut at the end of the buffer and then
				// terminated in its last byte. A text that starts
				// beyond the buffer stores nothing, so that the
				// items before it stay intact.
				char *start = pk.buf + pk.off;
				char *end = pk.buf + pk.size;
				char *p = pointer(fmt, start, end, ptr, fspec);

				if (p < end)
					*p = '\0';
				else if (start < end)
					end[-1] = '\0';
				pk.off += static_cast<size_t>(p - start) + 1;
			}
			while (isalnum(*fmt))
				fmt++;
			break;
		}

		default:
			switch (fspec.type) {
			case FORMAT_TYPE_LONG_LONG:
				pk.put_u64(va_arg(args, unsigned long long));
				break;
			case FORMAT_TYPE_UBYTE:
			case FORMAT_TYPE_BYTE: {
				u8 v = static_cast<u8>(va_arg(args, int));

				pk.put(&v, 1, 1);
				break;
			}
			case FORMAT_TYPE_USHORT:
			case FORMAT_TYPE_SHORT: {
				u16 v = static_cast<u16>(va_arg(args, int));

				pk.put(&v, 2, 2);
				break;
			}
			default:
				// int, long, size and pointer difference: all
				// 32 bits here.
				pk.put_u32(va_arg(args, u32));
				break;
			}
		}
	}

out:
	return static_cast<int>(align_up(pk.off, 4) / 4);
}

int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int ret;

	va_start(args, fmt);
	ret = vbin_printf(bin_buf, size, fmt, args);
	va_end(args);
	return ret;
}

int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf)
{
	struct format_spec fspec{};
	unpacker up = {reinterpret_cast<const char *>(bin_buf)};
	char *str, *end;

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
			set_field_width(&fspec, static_cast<int>(up.get_u32()));
			break;

		case FORMAT_TYPE_PRECISION:
			set_precision(&fspec, static_cast<int>(up.get_u32()));
			break;

		case FORMAT_TYPE_CHAR:
			str = format_char(str, end, static_cast<char>(up.get_u8()), fspec);
			break;

		case FORMAT_TYPE_STR:
			str = string(str, end, up.get_str(), fspec);
			break;

		case FORMAT_TYPE_PTR:
			if (packs_pointer_value(fmt)) {
				str = pointer(fmt, str, end, reinterpret_cast<void *>(static_cast<uintptr_t>(up.get_u32())),
					      fspec);
			} else {
				// Formatted at packing time: copied as it is,
				// and counted in full even when cut.
				const char *text = up.get_str();
				size_t len = strlen(text);

				if (str < end)
					memcpy(str, text, len < static_cast<size_t>(end - str) ? len : end - str);
				str += len;
			}
			while (isalnum(*fmt))
				fmt++;
			break;

		case FORMAT_TYPE_PERCENT_CHAR:
			if (str < end)
				*str = '%';
			++str;
			break;

		case FORMAT_TYPE_INVALID:
			goto out;

		default: {
			unsigned long long num;

			switch (fspec.type) {
			case FORMAT_TYPE_LONG_LONG:
				num = up.get_u64();
				break;
			case FORMAT_TYPE_ULONG:
			case FORMAT_TYPE_UINT:
				num = up.get_u32();
				break;
			case FORMAT_TYPE_LONG:
			case FORMAT_TYPE_INT:
				num = static_cast<s32>(up.get_u32());
				break;
			case FORMAT_TYPE_SIZE_T:
			case FORMAT_TYPE_PTRDIFF:
				// Signed only for %d and %i, as in vsnprintf.
				if (fspec.flags & SIGN)
					num = static_cast<s32>(up.get_u32());
				else
					num = up.get_u32();
				break;
			case FORMAT_TYPE_UBYTE:
				num = up.get_u8();
				break;
			case FORMAT_TYPE_BYTE:
				num = static_cast<s8>(up.get_u8());
				break;
			case FORMAT_TYPE_USHORT:
				num = up.get_u16();
				break;
			case FORMAT_TYPE_SHORT:
				num = static_cast<s16>(up.get_u16());
				break;
			default:
				num = up.get_u32();
				break;
			}
			str = number(str, end, num, fspec);
		}
		}
	}

out:
	if (size > 0) {
		if (str < end)
			*str = '\0';
		else
			end[-1] = '\0';
	}
	return static_cast<int>(str - buf);
}
