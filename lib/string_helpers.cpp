// String helpers above the primitives: human-readable sizes, escaping and
// unescaping, quotable copies for logs, trimming and keyword matching.
#include <kavro/bug.h>
#include <kavro/cmdline.h>
#include <kavro/ctype.h>
#include <kavro/devres.h>
#include <kavro/errno.h>
#include <kavro/hex.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/string_helpers.h>
#include <kavro/uaccess.h>

namespace {

constexpr size_t CMDLINE_BUF_SIZE = 4096;
// A path of up to 4096 bytes plus room for " (deleted)".
constexpr int PATH_BUF_SIZE = 4096 + 11;

inline bool isodigit(char c) { return c >= '0' && c <= '7'; }

// Zeroed room for n elements of size bytes, or null (also on overflow).
void *zalloc_array(size_t n, size_t size, gfp_t gfp)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return kzalloc(bytes, gfp);
}

} // namespace

char *skip_spaces(const char *str)
{
	while (isspace(*str))
		++str;
	return const_cast<char *>(str);
}

char *strim(char *s)
{
	size_t size = strlen(s);

	if (!size)
		return s;
	while (size && isspace(s[size - 1]))
		size--;
	s[size] = '\0';
	return skip_spaces(s);
}

char *strreplace(char *str, char old, char new_char)
{
	for (char *s = str; *s; s++)
		if (*s == old)
			*s = new_char;
	return str;
}

char *kstrdup_and_replace(const char *src, char old, char new_char, gfp_t gfp)
{
	char *dst = kstrdup(src, gfp);
	if (!dst)
		return nullptr;
	return strreplace(dst, old, new_char);
}

bool sysfs_streq(const char *s1, const char *s2)
{
	while (*s1 && *s1 == *s2) {
		s1++;
		s2++;
	}
	if (*s1 == *s2)
		return true;
	if (!*s1 && *s2 == '\n' && !s2[1])
		return true;
	if (*s1 == '\n' && !s1[1] && !*s2)
		return true;
	return false;
}

int __sysfs_match_string(const char *const *array, size_t n, const char *str)
{
	for (size_t index = 0; index < n; index++) {
		const char *item = array[index];
		if (!item)
			break;
		if (sysfs_streq(item, str))
			return index;
	}
	return -EINVAL;
}

int match_string(const char *const *array, size_t n, const char *string)
{
	for (size_t index = 0; index < n; index++) {
		const char *item = array[index];
		if (!item)
			break;
		if (!strcmp(item, string))
			return index;
	}
	return -EINVAL;
}

void memcpy_and_pad(void *dest, size_t dest_len, const void *src, size_t count, int pad)
{
	if (dest_len > count) {
		memcpy(dest, src, count);
		memset(static_cast<char *>(dest) + count, pad, dest_len - count);
	} else {
		memcpy(dest, src, dest_len);
	}
}

int string_get_size(u64 size, u64 blk_size, unsigned int units, char *buf, int len)
{
	static const char *const units_10[] = {"", "k", "M", "G", "T", "P", "E", "Z", "Y"};
	static const char *const units_2[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi", "Yi"};
	static const unsigned int rounding[] = {500, 50, 5};
	const bool binary = (units & STRING_UNITS_MASK) == STRING_UNITS_2;
	const unsigned int divisor = binary ? 1024 : 1000;
	unsigned int i = 0, j;
	u32 remainder = 0;
	char tmp[8];
	const char *unit;

	tmp[0] = '\0';
	if (blk_size == 0)
		size = 0;
	if (size == 0)
		goto out;

	// Bring both factors below 2^32, counting the unit steps, so that
	// their product fits 64 bits; then reduce the product below one step.
	while (blk_size >> 32) {
		blk_size /= divisor;
		i++;
	}
	while (size >> 32) {
		size /= divisor;
		i++;
	}
	size *= blk_size;
	while (size >= divisor) {
		remainder = size % divisor;
		size /= divisor;
		i++;
	}

	// Three significant digits: two decimals below 10, one below 100.
	{
		u32 sf_cap = static_cast<u32>(size);
		for (j = 0; sf_cap * 10 < 1000; j++)
			sf_cap *= 10;
	}

	if (binary) {
		// The remainder as thousandths of the unit.
		remainder *= 1000;
		remainder >>= 10;
	}
	remainder += rounding[j];
	if (remainder >= 1000) {
		remainder -= 1000;
		size += 1;
	}
	if (j) {
		snprintf(tmp, sizeof(tmp), ".%03u", remainder);
		tmp[j + 1] = '\0';
	}

out:
	if (i >= ARRAY_SIZE(units_2))
		unit = "UNK";
	else
		unit = binary ? units_2[i] : units_10[i];

	return snprintf(buf, len, "%u%s%s%s%s", static_cast<u32>(size), tmp,
			(units & STRING_UNITS_NO_SPACE) ? "" : " ", unit,
			(units & STRING_UNITS_NO_BYTES) ? "" : "B");
}

namespace {

bool unescape_space(char **src, char **dst)
{
	char c;

	switch (**src) {
	case 'n':
		c = '\n';
		break;
	case 'r':
		c = '\r';
		break;
	case 't':
		c = '\t';
		break;
	case 'v':
		c = '\v';
		break;
	case 'f':
		c = '\f';
		break;
	default:
		return false;
	}
	*(*dst)++ = c;
	*src += 1;
	return true;
}

bool unescape_octal(char **src, char **dst)
{
	char *q = *src;

	if (!isodigit(*q))
		return false;
	u8 num = (*q++) & 7;
	while (num < 32 && isodigit(*q) && (q - *src < 3)) {
		num <<= 3;
		num += (*q++) & 7;
	}
	*(*dst)++ = static_cast<char>(num);
	*src = q;
	return true;
}

bool unescape_hex(char **src, char **dst)
{
	char *q = *src;

	if (*q++ != 'x')
		return false;
	int digit = hex_to_bin(*q++);
	if (digit < 0)
		return false;
	u8 num = static_cast<u8>(digit);
	digit = hex_to_bin(*q);
	if (digit >= 0) {
		q++;
		num = static_cast<u8>((num << 4) | digit);
	}
	*(*dst)++ = static_cast<char>(num);
	*src = q;
	return true;
}

bool unescape_special(char **src, char **dst)
{
	char c;

	switch (**src) {
	case '\"':
		c = '\"';
		break;
	case '\\':
		c = '\\';
		break;
	case 'a':
		c = '\a';
		break;
	case 'e':
		c = '\033';
		break;
	default:
		return false;
	}
	*(*dst)++ = c;
	*src += 1;
	return true;
}

} // namespace

int string_unescape(char *src, char *dst, size_t size, unsigned int flags)
{
	char *out = dst;

	if (!size)
		size = static_cast<size_t>(-1);

	// One byte always stays for the terminator.
	while (*src && --size) {
		if (src[0] == '\\' && src[1] != '\0' && size > 1) {
			src++;
			size--;

			if ((flags & UNESCAPE_SPACE) && unescape_space(&src, &out))
				continue;
			if ((flags & UNESCAPE_OCTAL) && unescape_octal(&src, &out))
				continue;
			if ((flags & UNESCAPE_HEX) && unescape_hex(&src, &out))
				continue;
			if ((flags & UNESCAPE_SPECIAL) && unescape_special(&src, &out))
				continue;
			*out++ = '\\';
		}
		*out++ = *src++;
	}
	*out = '\0';
	return out - dst;
}

namespace {

// The escaped output: stores only below osz but counts everything, so the
// caller learns the full length.
struct escape_out {
	char *dst;
	size_t osz;
	size_t n;

	void put(char c)
	{
		if (n < osz)
			dst[n] = c;
		n++;
	}
	void put2(char a, char b)
	{
		put(a);
		put(b);
	}
};

bool escape_space(unsigned char c, escape_out *o)
{
	char to;

	switch (c) {
	case '\n':
		to = 'n';
		break;
	case '\r':
		to = 'r';
		break;
	case '\t':
		to = 't';
		break;
	case '\v':
		to = 'v';
		break;
	case '\f':
		to = 'f';
		break;
	default:
		return false;
	}
	o->put2('\\', to);
	return true;
}

bool escape_special(unsigned char c, escape_out *o)
{
	char to;

	switch (c) {
	case '\\':
		to = '\\';
		break;
	case '\a':
		to = 'a';
		break;
	case '\033':
		to = 'e';
		break;
	case '"':
		to = '"';
		break;
	default:
		return false;
	}
	o->put2('\\', to);
	return true;
}

bool escape_null(unsigned char c, escape_out *o)
{
	if (c)
		return false;
	o->put2('\\', '0');
	return true;
}

void escape_octal(unsigned char c, escape_out *o)
{
	o->put('\\');
	o->put(static_cast<char>('0' + ((c >> 6) & 7)));
	o->put(static_cast<char>('0' + ((c >> 3) & 7)));
	o->put(static_cast<char>('0' + (c & 7)));
}

void escape_hex(unsigned char c, escape_out *o)
{
	o->put2('\\', 'x');
	o->put2(hex_asc_hi(c), hex_asc_lo(c));
}

} // namespace

int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
		      const char *only)
{
	escape_out o = {dst, osz, 0};
	const bool is_dict = only && *only;
	const bool is_append = flags & ESCAPE_APPEND;

	while (isz--) {
		const unsigned char c = *src++;
		// The only-set is a string: its terminator is not one of its characters.
		const bool in_dict = is_dict && c && strchr(only, c);
		const bool may_pass = !(is_append && in_dict);

		if (is_dict && !is_append && !in_dict) {
			o.put(c);
			continue;
		}
		if (may_pass && (flags & ESCAPE_NAP) && isascii(c) && isprint(c)) {
			o.put(c);
			continue;
		}
		if (may_pass && (flags & ESCAPE_NP) && isprint(c)) {
			o.put(c);
			continue;
		}
		if (may_pass && (flags & ESCAPE_NA) && isascii(c)) {
			o.put(c);
			continue;
		}
		if ((flags & ESCAPE_SPACE) && escape_space(c, &o))
			continue;
		if ((flags & ESCAPE_SPECIAL) && escape_special(c, &o))
			continue;
		if ((flags & ESCAPE_NULL) && escape_null(c, &o))
			continue;
		if (flags & ESCAPE_OCTAL) {
			escape_octal(c, &o);
			continue;
		}
		if (flags & ESCAPE_HEX) {
			escape_hex(c, &o);
			continue;
		}
		o.put(c);
	}
	return o.n;
}

char *kstrdup_quotable(const char *src, gfp_t gfp)
{
	const unsigned int flags = ESCAPE_HEX;
	const char esc[] = "\f\n\r\t\v\a\033\\\"";

	if (!src)
		return nullptr;
	const size_t slen = strlen(src);
	const size_t dlen = string_escape_mem(src, slen, nullptr, 0, flags, esc);
	char *dst = static_cast<char *>(kmalloc(dlen + 1, gfp));
	if (!dst)
		return nullptr;
	WARN_ON(static_cast<size_t>(string_escape_mem(src, slen, dst, dlen, flags, esc)) != dlen);
	dst[dlen] = '\0';
	return dst;
}

char *kstrdup_quotable_cmdline(struct task_struct *task, gfp_t gfp)
{
	char *buffer = static_cast<char *>(kmalloc(CMDLINE_BUF_SIZE, GFP_KERNEL));
	if (!buffer)
		return nullptr;

	int res = get_cmdline(task, buffer, CMDLINE_BUF_SIZE - 1);
	if (res < 0)
		res = 0;
	buffer[res] = '\0';

	// Drop the trailing terminators; those between the arguments become spaces.
	while (--res >= 0 && buffer[res] == '\0')
		;
	for (int i = 0; i <= res; i++)
		if (buffer[i] == '\0')
			buffer[i] = ' ';

	char *quoted = kstrdup_quotable(buffer, gfp);
	kfree(buffer);
	return quoted;
}

char *kstrdup_quotable_file(struct file *file, gfp_t gfp)
{
	if (!file)
		return kstrdup("<unknown>", gfp);

	char *temp = static_cast<char *>(kmalloc(PATH_BUF_SIZE, GFP_KERNEL));
	if (!temp)
		return kstrdup("<no_memory>", gfp);

	char *pathname = file_path(file, temp, PATH_BUF_SIZE);
	if (IS_ERR(pathname))
		pathname = kstrdup("<too_long>", gfp);
	else
		pathname = kstrdup_quotable(pathname, gfp);
	kfree(temp);
	return pathname;
}

int parse_int_array_user(const char __user *from, size_t count, int **array)
{
	int nints;
	int ret = 0;

	char *buf = memdup_user_nul(from, count);
	if (IS_ERR(buf))
		return PTR_ERR(buf);

	get_options(buf, 0, &nints);
	if (!nints) {
		ret = -ENOENT;
		goto free_buf;
	}
	{
		int *ints = static_cast<int *>(zalloc_array(static_cast<size_t>(nints) + 1, sizeof(int), GFP_KERNEL));
		if (!ints) {
			ret = -ENOMEM;
			goto free_buf;
		}
		get_options(buf, nints + 1, ints);
		*array = ints;
	}
free_buf:
	kfree(buf);
	return ret;
}

void kfree_strarray(char **array, size_t n)
{
	if (!array)
		return;
	for (size_t i = 0; i < n; i++)
		kfree(array[i]);
	kfree(array);
}

char **kasprintf_strarray(gfp_t gfp, const char *prefix, size_t n)
{
	if (n + 1 == 0)
		return nullptr;
	char **names = static_cast<char **>(zalloc_array(n + 1, sizeof(char *), gfp));
	if (!names)
		return nullptr;

	for (size_t i = 0; i < n; i++) {
		names[i] = kasprintf(gfp, "%s-%zu", prefix, i);
		if (!names[i]) {
			kfree_strarray(names, i);
			return nullptr;
		}
	}
	return names;
}

namespace {

struct strarray {
	char **array;
	size_t n;
};

void devm_kfree_strarray(struct device *dev, void *res)
{
	struct strarray *array = static_cast<struct strarray *>(res);
	kfree_strarray(array->array, array->n);
}

} // namespace

char **devm_kasprintf_strarray(struct device *dev, const char *prefix, size_t n)
{
	auto *ptr = static_cast<struct strarray *>(devres_alloc(devm_kfree_strarray, sizeof(struct strarray), GFP_KERNEL));
	if (!ptr)
		return ERR_PTR<char *>(-ENOMEM);

	ptr->array = kasprintf_strarray(GFP_KERNEL, prefix, n);
	if (!ptr->array) {
		devres_free(ptr);
		return ERR_PTR<char *>(-ENOMEM);
	}
	ptr->n = n;
	devres_add(dev, ptr);
	return ptr->array;
}
