// Bitmaps to and from text: hexadecimal masks ("ff,00000000") and range
// lists ("0-3,8,16-31:2/4").
#include <kavro/bitmap.h>
#include <kavro/ctype.h>
#include <kavro/errno.h>
#include <kavro/math.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <x86/page.h>

namespace {
int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	c |= 0x20;
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

bool end_of_str(char c) { return c == '\0' || c == '\n'; }
bool end_of_region(char c) { return isspace(c) || c == ',' || end_of_str(c); }

// Hexadecimal masks are read from the end backward, one 32-bit chunk at a
// time. Returns the last byte of the next chunk at or before end, or a
// pointer before start when only separators remain.
const char *find_region_reverse(const char *start, const char *end)
{
	while (start <= end && (isspace(*end) || *end == ','))
		end--;
	return end;
}

// Reads the chunk ending at end into num; returns the byte before it, or
// an error pointer.
const char *get_x32_reverse(const char *start, const char *end, u32 *num)
{
	u32 ret = 0;

	for (int i = 0; i < 32; i += 4) {
		int c = hex_digit(*end--);

		if (c < 0)
			return ERR_PTR<const char>(-EINVAL);
		ret |= static_cast<u32>(c) << i;
		if (start > end || isspace(*end) || *end == ',') {
			*num = ret;
			return end;
		}
	}
	// A ninth character in the chunk.
	return ERR_PTR<const char>(hex_digit(*end) >= 0 ? -EOVERFLOW : -EINVAL);
}
} // namespace

int bitmap_parse(const char *start, unsigned int buflen, unsigned long *maskp, int nmaskbits)
{
	const char *end = strnchrnul(start, buflen, '\n') - 1;
	int chunks = BITS_TO_U32(static_cast<unsigned int>(nmaskbits));
	int chunk;

	for (chunk = 0;; chunk++) {
		end = find_region_reverse(start, end);
		if (start > end)
			break;
		if (!chunks--)
			return -EOVERFLOW;
		u32 word;
		end = get_x32_reverse(start, end, &word);
		if (IS_ERR(end))
			return PTR_ERR(end);
		// Chunks are 32 bits, the size of a bitmap word.
		maskp[chunk] = word;
	}

	unsigned int unset_bit = chunk * 32;
	if (unset_bit < static_cast<unsigned int>(nmaskbits)) {
		bitmap_clear(maskp, unset_bit, nmaskbits - unset_bit);
		return 0;
	}
	if (find_next_bit(maskp, unset_bit, nmaskbits) != unset_bit)
		return -EOVERFLOW;
	return 0;
}

namespace {
// One region of a range list: bits start to end, in groups of group_len
// of which the first off are set.
struct region {
	unsigned int start;
	unsigned int off;
	unsigned int group_len;
	unsigned int end;
	unsigned int nbits;
};

// Skips separators; null at the end of the text.
const char *find_region(const char *str)
{
	while (isspace(*str) || *str == ',')
		str++;
	return end_of_str(*str) ? nullptr : str;
}

// Reads a decimal number or "N" (the last bit); returns the byte after it
// or an error pointer.
const char *get_num(const char *str, unsigned int *num, unsigned int lastbit)
{
	if (*str == 'N') {
		*num = lastbit;
		return str + 1;
	}

	u64 val = 0;
	bool overflow = false;
	const char *p = str;
	for (; *p >= '0' && *p <= '9'; p++) {
		unsigned int d = *p - '0';
		if (val > (U64_MAX - d) / 10)
			overflow = true;
		val = val * 10 + d;
	}
	if (p == str)
		return ERR_PTR<const char>(-EINVAL);
	if (overflow || val > U32_MAX)
		return ERR_PTR<const char>(-EOVERFLOW);
	*num = static_cast<unsigned int>(val);
	return p;
}

// Parses one region; returns the text after it, null at the end of the
// text, or an error pointer.
const char *parse_region(const char *str, struct region *r)
{
	unsigned int lastbit = r->nbits - 1;

	if (!strncasecmp(str, "all", 3)) {
		r->start = 0;
		r->end = lastbit;
		str += 3;
		goto check_pattern;
	}

	str = get_num(str, &r->start, lastbit);
	if (IS_ERR(str))
		return str;
	if (end_of_region(*str)) {
		r->end = r->start;
		goto no_pattern;
	}
	if (*str != '-')
		return ERR_PTR<const char>(-EINVAL);
	str = get_num(str + 1, &r->end, lastbit);
	if (IS_ERR(str))
		return str;

check_pattern:
	if (end_of_region(*str))
		goto no_pattern;
	if (*str != ':')
		return ERR_PTR<const char>(-EINVAL);
	str = get_num(str + 1, &r->off, lastbit);
	if (IS_ERR(str))
		return str;
	if (*str != '/')
		return ERR_PTR<const char>(-EINVAL);
	return get_num(str + 1, &r->group_len, lastbit);

no_pattern:
	r->off = r->end + 1;
	r->group_len = r->end + 1;
	return end_of_str(*str) ? nullptr : str;
}

int check_region(const struct region *r)
{
	if (r->start > r->end || r->group_len == 0 || r->off > r->group_len)
		return -EINVAL;
	if (r->end >= r->nbits)
		return -ERANGE;
	return 0;
}

void set_region(const struct region *r, unsigned long *bitmap)
{
	// 64-bit steps: a huge group length must not wrap back into the range.
	for (u64 start = r->start; start <= r->end; start += r->group_len)
		bitmap_set(bitmap, start, min<u64>(r->end - start + 1, r->off));
}
} // namespace

int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits)
{
	struct region r = {};

	r.nbits = nmaskbits;
	bitmap_zero(maskp, r.nbits);

	while (buf) {
		buf = find_region(buf);
		if (!buf)
			return 0;
		buf = parse_region(buf, &r);
		if (IS_ERR(buf))
			return PTR_ERR(buf);
		int ret = check_region(&r);
		if (ret)
			return ret;
		set_region(&r, maskp);
	}
	return 0;
}

int bitmap_parse_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits)
{
	char *buf = memdup_user_nul(ubuf, ulen);

	if (IS_ERR(buf))
		return PTR_ERR(buf);
	int ret = bitmap_parse(buf, UINT_MAX, maskp, nmaskbits);
	kfree(buf);
	return ret;
}

int bitmap_parselist_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits)
{
	char *buf = memdup_user_nul(ubuf, ulen);

	if (IS_ERR(buf))
		return PTR_ERR(buf);
	int ret = bitmap_parselist(buf, maskp, nmaskbits);
	kfree(buf);
	return ret;
}

int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits)
{
	// The rest of the page that holds buf.
	ptrdiff_t len = PAGE_SIZE - (reinterpret_cast<unsigned long>(buf) & ~PAGE_MASK);

	return list ? scnprintf(buf, len, "%*pbl\n", nmaskbits, maskp)
		    : scnprintf(buf, len, "%*pb\n", nmaskbits, maskp);
}

int bitmap_print_to_buf(bool list, char *buf, const unsigned long *maskp, int nmaskbits, long long off,
			size_t count)
{
	char *data = list ? kasprintf(GFP_KERNEL, "%*pbl\n", nmaskbits, maskp)
			  : kasprintf(GFP_KERNEL, "%*pb\n", nmaskbits, maskp);

	if (!data)
		return -ENOMEM;

	// The window [off, off + count) of the text, its terminator included.
	long long available = strlen(data) + 1;
	int size = 0;
	if (off < 0) {
		size = -EINVAL;
	} else if (off < available && count) {
		if (static_cast<unsigned long long>(count) > static_cast<unsigned long long>(available - off))
			count = available - off;
		memcpy(buf, data + off, count);
		size = count;
	}
	kfree(data);
	return size;
}

int bitmap_print_bitmask_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, long long off,
				size_t count)
{
	return bitmap_print_to_buf(false, buf, maskp, nmaskbits, off, count);
}

int bitmap_print_list_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, long long off,
			     size_t count)
{
	return bitmap_print_to_buf(true, buf, maskp, nmaskbits, off, count);
}
