// Sysctl value handlers: integers, unsigned longs, strings, booleans, large
// bitmaps and static keys, all over one text grammar and one rule for
// writes at a non-zero file position.
#include <kavro/bitmap.h>
#include <kavro/ctype.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/jump_label.h>
#include <kavro/kstrtox.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/sysrq.h>
#include <kavro/capability.h>

const int sysctl_vals[] = {0, 1, 2, 3, 4, 100, 200, 1000, 3000, 0x7fffffff, 65535, -1};
const long sysctl_long_vals[] = {0, 1, 0x7fffffffL};
int sysctl_writes_strict = SYSCTL_WRITES_STRICT;

namespace {

constexpr int INT_MAX_ = 0x7fffffff;
// Writes consider at most this many bytes.
constexpr size_t WRITE_LIMIT = 4095;
// Room for one number: 21 characters and the terminator.
constexpr size_t TMPBUFLEN = 22;
const char proc_wspace_sep[] = {' ', '\t', '\n'};

DEFINE_MUTEX(static_key_mutex);

void warn_sysctl_write(const struct ctl_table *table)
{
	static bool warned;
	if (warned)
		return;
	warned = true;
	pr_warn("%s wrote to %s when file position was not 0!\n"
		"This will not be supported in the future. To silence this\n"
		"warning, set kernel.sysctl_writes_strict = -1\n",
		current_comm(), table->procname);
}

// True when a write at a non-zero position is to be ignored.
bool proc_first_pos_non_zero_ignore(loff_t *ppos, const struct ctl_table *table)
{
	if (!*ppos)
		return false;
	switch (sysctl_writes_strict) {
	case SYSCTL_WRITES_STRICT:
		return true;
	case SYSCTL_WRITES_WARN:
		warn_sysctl_write(table);
		return false;
	default:
		return false;
	}
}

void proc_skip_spaces(char **buf, size_t *size)
{
	while (*size && isspace(**buf)) {
		(*buf)++;
		(*size)--;
	}
}

void proc_skip_char(char **buf, size_t *size, const char v)
{
	while (*size && **buf == v) {
		(*buf)++;
		(*size)--;
	}
}

// Reads an unsigned long in automatic base; an overflow is an error.
int strtoul_lenient(const char *cp, char **endp, unsigned long *res)
{
	unsigned int base = 0;
	unsigned long long result;

	cp = _parse_integer_fixup_radix(cp, &base);
	const unsigned int rv = _parse_integer(cp, base, &result);
	if ((rv & KSTRTOX_OVERFLOW) || result != static_cast<unsigned long>(result))
		return -EINVAL;
	*endp = const_cast<char *>(cp + rv);
	*res = static_cast<unsigned long>(result);
	return 0;
}

// One number at *buf: an optional "-", then digits; the character after it
// must be one of perm_tr (when given). Stores that character through tr.
int proc_get_long(char **buf, size_t *size, unsigned long *val, bool *neg, const char *perm_tr,
		  size_t perm_tr_len, char *tr)
{
	char tmp[TMPBUFLEN], *p;
	size_t len = *size;

	if (!len)
		return -EINVAL;
	if (len > TMPBUFLEN - 1)
		len = TMPBUFLEN - 1;
	memcpy(tmp, *buf, len);
	tmp[len] = '\0';
	p = tmp;
	if (*p == '-' && *size > 1) {
		*neg = true;
		p++;
	} else {
		*neg = false;
	}
	if (!isdigit(*p))
		return -EINVAL;
	if (strtoul_lenient(p, &p, val))
		return -EINVAL;
	len = static_cast<size_t>(p - tmp);
	// A number that fills the scratch buffer might go on beyond it: a
	// longer number is never split in two.
	if (len == TMPBUFLEN - 1)
		return -EINVAL;
	if (len < *size && perm_tr_len && !memchr(perm_tr, *p, perm_tr_len))
		return -EINVAL;
	if (tr && len < *size)
		*tr = *p;
	*buf += len;
	*size -= len;
	return 0;
}

void proc_put_long(char **buf, size_t *size, unsigned long val, bool neg)
{
	char tmp[TMPBUFLEN], *p = tmp;

	snprintf(p, sizeof(tmp), "%s%lu", neg ? "-" : "", val);
	size_t len = strlen(tmp);
	if (len > *size)
		len = *size;
	memcpy(*buf, tmp, len);
	*size -= len;
	*buf += len;
}

void proc_put_char(char **buf, size_t *size, char c)
{
	if (*size) {
		*(*buf)++ = c;
		(*size)--;
	}
}

using int_conv = int (*)(bool *negp, unsigned long *lvalp, int *valp, int write, void *data);

void int_to_magnitude(int val, bool *negp, unsigned long *lvalp)
{
	if (val < 0) {
		*negp = true;
		*lvalp = -static_cast<unsigned long>(val);
	} else {
		*negp = false;
		*lvalp = static_cast<unsigned long>(val);
	}
}

int do_proc_dointvec_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	if (write) {
		if (*negp) {
			if (*lvalp > static_cast<unsigned long>(INT_MAX_) + 1)
				return -EINVAL;
			WRITE_ONCE(*valp, static_cast<int>(-*lvalp));
		} else {
			if (*lvalp > static_cast<unsigned long>(INT_MAX_))
				return -EINVAL;
			WRITE_ONCE(*valp, static_cast<int>(*lvalp));
		}
	} else {
		int_to_magnitude(READ_ONCE(*valp), negp, lvalp);
	}
	return 0;
}

struct do_proc_dointvec_minmax_conv_param {
	const int *min;
	const int *max;
};

int do_proc_dointvec_minmax_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	auto *param = static_cast<struct do_proc_dointvec_minmax_conv_param *>(data);
	int tmp;

	// Into a temporary first, so that a refused value changes nothing.
	const int ret = do_proc_dointvec_conv(negp, lvalp, write ? &tmp : valp, write, data);
	if (ret)
		return ret;
	if (write) {
		if ((param->min && *param->min > tmp) || (param->max && *param->max < tmp))
			return -EINVAL;
		WRITE_ONCE(*valp, tmp);
	}
	return 0;
}

int do_proc_dointvec_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	if (write) {
		if (*lvalp > static_cast<unsigned long>(INT_MAX_) / HZ)
			return 1;
		const int v = static_cast<int>(*lvalp * HZ);
		WRITE_ONCE(*valp, *negp ? -v : v);
	} else {
		int_to_magnitude(READ_ONCE(*valp), negp, lvalp);
		*lvalp /= HZ;
	}
	return 0;
}

int do_proc_dointvec_userhz_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	if (write) {
		if (USER_HZ < HZ && *lvalp > (0x7fffffffUL / HZ) * USER_HZ)
			return 1;
		const unsigned long j = clock_t_to_jiffies(*lvalp);
		if (j > static_cast<unsigned long>(INT_MAX_))
			return 1;
		*valp = *negp ? -static_cast<int>(j) : static_cast<int>(j);
	} else {
		int_to_magnitude(*valp, negp, lvalp);
		*lvalp = jiffies_to_clock_t(*lvalp);
	}
	return 0;
}

int do_proc_dointvec_ms_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	if (write) {
		const unsigned long jif =
			msecs_to_jiffies(static_cast<unsigned int>(*negp ? -*lvalp : *lvalp));
		if (jif > static_cast<unsigned long>(INT_MAX_))
			return 1;
		WRITE_ONCE(*valp, static_cast<int>(jif));
	} else {
		int_to_magnitude(READ_ONCE(*valp), negp, lvalp);
		*lvalp = jiffies_to_msecs(*lvalp);
	}
	return 0;
}

int do_proc_dointvec_ms_jiffies_minmax_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	auto *param = static_cast<struct do_proc_dointvec_minmax_conv_param *>(data);
	int tmp;

	const int ret = do_proc_dointvec_ms_jiffies_conv(negp, lvalp, write ? &tmp : valp, write, data);
	if (ret)
		return ret;
	if (write) {
		if ((param->min && *param->min > tmp) || (param->max && *param->max < tmp))
			return -EINVAL;
		*valp = tmp;
	}
	return 0;
}

int __do_proc_dointvec(void *tbl_data, const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		       loff_t *ppos, int_conv conv, void *data)
{
	int *i;
	int vleft, first = 1, err = 0;
	size_t left;
	char *p = nullptr, *out = static_cast<char *>(buffer);

	if (!tbl_data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	i = static_cast<int *>(tbl_data);
	vleft = table->maxlen / static_cast<int>(sizeof(*i));
	left = *lenp;
	if (!conv)
		conv = do_proc_dointvec_conv;

	if (write) {
		if (proc_first_pos_non_zero_ignore(ppos, table))
			goto out;
		if (left > WRITE_LIMIT)
			left = WRITE_LIMIT;
		p = static_cast<char *>(buffer);
	}

	for (; left && vleft--; i++, first = 0) {
		unsigned long lval;
		bool neg;

		if (write) {
			proc_skip_spaces(&p, &left);
			if (!left)
				break;
			err = proc_get_long(&p, &left, &lval, &neg, proc_wspace_sep, sizeof(proc_wspace_sep),
					    nullptr);
			if (err)
				break;
			if (conv(&neg, &lval, i, 1, data)) {
				err = -EINVAL;
				break;
			}
		} else {
			if (conv(&neg, &lval, i, 0, data)) {
				err = -EINVAL;
				break;
			}
			if (!first)
				proc_put_char(&out, &left, '\t');
			proc_put_long(&out, &left, lval, neg);
		}
	}

	if (!write && !first && left && !err)
		proc_put_char(&out, &left, '\n');
	if (write && !err && left)
		proc_skip_spaces(&p, &left);
	if (write && first)
		return err ?: -EINVAL;
	*lenp -= left;
out:
	*ppos += static_cast<loff_t>(*lenp);
	return err;
}

int do_proc_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
		     int_conv conv, void *data)
{
	return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, conv, data);
}

using uint_conv = int (*)(unsigned long *lvalp, unsigned int *valp, int write, void *data);

int do_proc_douintvec_conv(unsigned long *lvalp, unsigned int *valp, int write, void *data)
{
	if (write) {
		if (*lvalp > 0xffffffffUL)
			return -EINVAL;
		WRITE_ONCE(*valp, static_cast<unsigned int>(*lvalp));
	} else {
		*lvalp = READ_ONCE(*valp);
	}
	return 0;
}

struct do_proc_douintvec_minmax_conv_param {
	const unsigned int *min;
	const unsigned int *max;
};

int do_proc_douintvec_minmax_conv(unsigned long *lvalp, unsigned int *valp, int write, void *data)
{
	auto *param = static_cast<struct do_proc_douintvec_minmax_conv_param *>(data);
	unsigned int tmp;

	const int ret = do_proc_douintvec_conv(lvalp, write ? &tmp : valp, write, data);
	if (ret)
		return ret;
	if (write) {
		if ((param->min && *param->min > tmp) || (param->max && *param->max < tmp))
			return -ERANGE;
		WRITE_ONCE(*valp, tmp);
	}
	return 0;
}

int do_proc_douintvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
		      uint_conv conv, void *data)
{
	auto *val = static_cast<unsigned int *>(table->data);
	size_t left = *lenp;

	if (!val || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	// A single value only.
	if (table->maxlen != static_cast<int>(sizeof(unsigned int))) {
		*lenp = 0;
		return -EINVAL;
	}
	if (!conv)
		conv = do_proc_douintvec_conv;

	if (write) {
		char *p = static_cast<char *>(buffer);
		unsigned long lval;
		bool neg;

		if (proc_first_pos_non_zero_ignore(ppos, table)) {
			*ppos += static_cast<loff_t>(*lenp);
			return 0;
		}
		if (left > WRITE_LIMIT)
			left = WRITE_LIMIT;
		proc_skip_spaces(&p, &left);
		if (!left)
			return -EINVAL;
		int err = proc_get_long(&p, &left, &lval, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
		if (err || neg)
			return -EINVAL;
		if (conv(&lval, val, 1, data))
			return -EINVAL;
		if (left)
			proc_skip_spaces(&p, &left);
		*lenp -= left;
	} else {
		unsigned long lval;
		char *out = static_cast<char *>(buffer);

		if (conv(&lval, val, 0, data))
			return -EINVAL;
		proc_put_long(&out, &left, lval, false);
		if (left)
			proc_put_char(&out, &left, '\n');
		*lenp -= left;
	}
	*ppos += static_cast<loff_t>(*lenp);
	return 0;
}

int do_proc_doulongvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
			      unsigned long convmul, unsigned long convdiv)
{
	auto *i = static_cast<unsigned long *>(table->data);
	auto *min = static_cast<const unsigned long *>(table->extra1);
	auto *max = static_cast<const unsigned long *>(table->extra2);
	int vleft, first = 1, err = 0;
	size_t left;
	char *p = nullptr, *out = static_cast<char *>(buffer);

	if (!i || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	vleft = table->maxlen / static_cast<int>(sizeof(unsigned long));
	left = *lenp;

	if (write) {
		if (proc_first_pos_non_zero_ignore(ppos, table))
			goto out;
		if (left > WRITE_LIMIT)
			left = WRITE_LIMIT;
		p = static_cast<char *>(buffer);
	}

	for (; left && vleft--; i++, first = 0) {
		unsigned long val;

		if (write) {
			bool neg;

			proc_skip_spaces(&p, &left);
			if (!left)
				break;
			err = proc_get_long(&p, &left, &val, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
			if (err || neg) {
				err = -EINVAL;
				break;
			}
			val = convmul * val / convdiv;
			if ((min && val < *min) || (max && val > *max)) {
				err = -EINVAL;
				break;
			}
			WRITE_ONCE(*i, val);
		} else {
			val = convdiv * READ_ONCE(*i) / convmul;
			if (!first)
				proc_put_char(&out, &left, '\t');
			proc_put_long(&out, &left, val, false);
		}
		// Each element has its own bounds.
		if (min)
			min++;
		if (max)
			max++;
	}

	if (!write && !first && left && !err)
		proc_put_char(&out, &left, '\n');
	if (write && !err)
		proc_skip_spaces(&p, &left);
	if (write && first)
		return err ?: -EINVAL;
	*lenp -= left;
out:
	*ppos += static_cast<loff_t>(*lenp);
	return err;
}

} // namespace

int proc_dostring(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	char *data = static_cast<char *>(table->data);
	const size_t maxlen = table->maxlen > 0 ? static_cast<size_t>(table->maxlen) : 0;
	char *buf = static_cast<char *>(buffer);
	size_t len;

	if (write)
		proc_first_pos_non_zero_ignore(ppos, table);
	if (!data || !maxlen || !*lenp) {
		*lenp = 0;
		return 0;
	}
	if (*ppos < 0)
		return -EINVAL;

	if (write) {
		if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
			// Continue a write, but never beyond the current text.
			len = strlen(data);
			if (len > maxlen - 1)
				len = maxlen - 1;
			if (static_cast<u64>(*ppos) > len)
				return 0;
			len = static_cast<size_t>(*ppos);
		} else {
			len = 0;
		}
		*ppos += static_cast<loff_t>(*lenp);
		for (size_t n = 0; n < *lenp && len < maxlen - 1; n++) {
			const char c = buf[n];
			if (c == '\0' || c == '\n')
				break;
			data[len++] = c;
		}
		data[len] = '\0';
	} else {
		len = strnlen(data, maxlen);
		if (static_cast<u64>(*ppos) > len) {
			*lenp = 0;
			return 0;
		}
		data += *ppos;
		len -= static_cast<size_t>(*ppos);
		if (len > *lenp)
			len = *lenp;
		if (len)
			memcpy(buf, data, len);
		if (len < *lenp) {
			buf[len] = '\n';
			len++;
		}
		*lenp = len;
		*ppos += static_cast<loff_t>(len);
	}
	return 0;
}

int proc_dobool(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table tmp = *table;
	bool *data = static_cast<bool *>(table->data);
	int val;

	if (table->maxlen != static_cast<int>(sizeof(bool)))
		return -EINVAL;
	val = READ_ONCE(*data);
	tmp.data = &val;
	tmp.maxlen = sizeof(val);
	const int res = proc_dointvec(&tmp, write, buffer, lenp, ppos);
	if (res)
		return res;
	if (write)
		WRITE_ONCE(*data, val != 0);
	return 0;
}

int proc_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, nullptr, nullptr);
}

int proc_dointvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct do_proc_dointvec_minmax_conv_param param = {static_cast<const int *>(table->extra1),
							   static_cast<const int *>(table->extra2)};
	return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_minmax_conv, &param);
}

int proc_douintvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_proc_douintvec(table, write, buffer, lenp, ppos, do_proc_douintvec_conv, nullptr);
}

int proc_douintvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct do_proc_douintvec_minmax_conv_param param = {static_cast<const unsigned int *>(table->extra1),
							    static_cast<const unsigned int *>(table->extra2)};
	return do_proc_douintvec(table, write, buffer, lenp, ppos, do_proc_douintvec_minmax_conv, &param);
}

int proc_dou8vec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	static const unsigned int u8_max = 255;
	struct ctl_table tmp = *table;
	u8 *data = static_cast<u8 *>(table->data);
	unsigned int min = 0, max = u8_max, val;

	if (table->maxlen != static_cast<int>(sizeof(u8)))
		return -EINVAL;
	if (table->extra1)
		min = *static_cast<const unsigned int *>(table->extra1);
	if (table->extra2)
		max = *static_cast<const unsigned int *>(table->extra2);
	if (max > u8_max)
		max = u8_max;
	struct do_proc_douintvec_minmax_conv_param param = {&min, &max};
	val = READ_ONCE(*data);
	tmp.data = &val;
	tmp.maxlen = sizeof(val);
	const int res = do_proc_douintvec(&tmp, write, buffer, lenp, ppos, do_proc_douintvec_minmax_conv, &param);
	if (res)
		return res;
	if (write)
		WRITE_ONCE(*data, static_cast<u8>(val));
	return 0;
}

int proc_dointvec_jiffies(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_jiffies_conv, nullptr);
}

int proc_dointvec_userhz_jiffies(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				 loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_userhz_jiffies_conv, nullptr);
}

int proc_dointvec_ms_jiffies(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_ms_jiffies_conv, nullptr);
}

int proc_dointvec_ms_jiffies_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				    loff_t *ppos)
{
	struct do_proc_dointvec_minmax_conv_param param = {static_cast<const int *>(table->extra1),
							   static_cast<const int *>(table->extra2)};
	return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_ms_jiffies_minmax_conv, &param);
}

int proc_doulongvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_proc_doulongvec_minmax(table, write, buffer, lenp, ppos, 1, 1);
}

int proc_doulongvec_ms_jiffies_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos)
{
	return do_proc_doulongvec_minmax(table, write, buffer, lenp, ppos, HZ, 1000);
}

int proc_do_large_bitmap(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int err = 0;
	size_t left = *lenp;
	const unsigned long bitmap_len = static_cast<unsigned long>(table->maxlen);
	unsigned long *bitmap = *static_cast<unsigned long **>(table->data);
	unsigned long *tmp_bitmap = nullptr;
	const char tr_a[] = {'-', ',', '\n'}, tr_b[] = {',', '\n', 0};
	char c = 0;

	if (!bitmap || !bitmap_len || !left || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}

	if (write) {
		char *p = static_cast<char *>(buffer);
		size_t skipped = 0;

		if (left > WRITE_LIMIT) {
			left = WRITE_LIMIT;
			// The rest is left for the next write.
			skipped = *lenp - left;
		}
		tmp_bitmap = bitmap_zalloc(static_cast<unsigned int>(bitmap_len), GFP_KERNEL);
		if (!tmp_bitmap)
			return -ENOMEM;
		proc_skip_char(&p, &left, '\n');
		while (!err && left) {
			unsigned long val_a, val_b;
			bool neg;
			// An element cut by the end of this pass starts the next one.
			const size_t saved_left = left;

			err = proc_get_long(&p, &left, &val_a, &neg, tr_a, sizeof(tr_a), &c);
			if (left <= 1 && skipped) {
				left = saved_left;
				break;
			}
			if (err)
				break;
			if (val_a >= bitmap_len || neg) {
				err = -EINVAL;
				break;
			}
			val_b = val_a;
			if (left) {
				p++;
				left--;
			}
			if (c == '-') {
				err = proc_get_long(&p, &left, &val_b, &neg, tr_b, sizeof(tr_b), &c);
				if (!left && skipped) {
					left = saved_left;
					break;
				}
				if (err)
					break;
				if (val_b >= bitmap_len || neg || val_a > val_b) {
					err = -EINVAL;
					break;
				}
				if (left) {
					p++;
					left--;
				}
			}
			bitmap_set(tmp_bitmap, static_cast<unsigned int>(val_a),
				   static_cast<unsigned int>(val_b - val_a + 1));
			proc_skip_char(&p, &left, '\n');
		}
		left += skipped;
	} else {
		char *out = static_cast<char *>(buffer);
		unsigned long bit_a, bit_b = 0;
		bool first = true;

		while (left) {
			bit_a = find_next_bit(bitmap, bitmap_len, bit_b);
			if (bit_a >= bitmap_len)
				break;
			bit_b = find_next_zero_bit(bitmap, bitmap_len, bit_a + 1) - 1;
			if (!first)
				proc_put_char(&out, &left, ',');
			proc_put_long(&out, &left, bit_a, false);
			if (bit_a != bit_b) {
				proc_put_char(&out, &left, '-');
				proc_put_long(&out, &left, bit_b, false);
			}
			first = false;
			bit_b++;
		}
		proc_put_char(&out, &left, '\n');
	}

	if (!err) {
		if (write) {
			if (*ppos)
				bitmap_or(bitmap, bitmap, tmp_bitmap, static_cast<unsigned int>(bitmap_len));
			else
				bitmap_copy(bitmap, tmp_bitmap, static_cast<unsigned int>(bitmap_len));
		}
		*lenp -= left;
		*ppos += static_cast<loff_t>(*lenp);
	}
	bitmap_free(tmp_bitmap);
	return err;
}

int proc_do_static_key(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	auto *key = static_cast<struct static_key *>(table->data);
	int val;
	struct ctl_table tmp = {table->procname, &val, sizeof(val), table->mode, nullptr, nullptr, SYSCTL_ZERO,
				SYSCTL_ONE};

	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	mutex_lock(&static_key_mutex);
	val = static_key_enabled(key);
	const int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && !ret) {
		if (val)
			static_key_enable(key);
		else
			static_key_disable(key);
	}
	mutex_unlock(&static_key_mutex);
	return ret;
}

int proc_dointvec_minmax_sysadmin(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				  loff_t *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

int sysrq_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int tmp = sysrq_mask();
	struct ctl_table t = *table;

	t.data = &tmp;
	t.maxlen = sizeof(tmp);
	const int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	sysrq_toggle_support(tmp);
	return 0;
}
