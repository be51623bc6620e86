// The option-string tokenizer: each option is matched against a table of
// patterns such as "uid=%u", capturing its arguments in place.
#include <kavro/ctype.h>
#include <kavro/errno.h>
#include <kavro/kstrtox.h>
#include <kavro/parser.h>
#include <kavro/slab.h>
#include <kavro/string.h>

namespace {

// Room for any number match_int and friends accept, with its terminator.
constexpr size_t NUMBER_BUF_LEN = 24;

// True when the whole of s matches pattern p; a null pattern (the table end)
// matches anything.
bool match_one(char *s, const char *p, substring_t args[])
{
	int argc = 0;

	if (!p)
		return true;

	for (;;) {
		long len = -1;
		const char *meta = strchr(p, '%');

		if (!meta)
			return strcmp(p, s) == 0;
		if (strncmp(p, s, meta - p))
			return false;

		s += meta - p;
		p = meta + 1;

		if (isdigit(*p)) {
			char *end;
			len = static_cast<long>(simple_strtoul(p, &end, 10) & 0x7fffffff);
			p = end;
		} else if (*p == '%') {
			if (*s++ != '%')
				return false;
			p++;
			continue;
		}

		if (argc >= MAX_OPT_ARGS)
			return false;

		args[argc].from = s;
		switch (*p++) {
		case 's': {
			const size_t str_len = strlen(s);
			if (str_len == 0)
				return false;
			if (len == -1 || static_cast<size_t>(len) > str_len)
				len = str_len;
			args[argc].to = s + len;
			break;
		}
		case 'd':
			simple_strtol(s, &args[argc].to, 0);
			goto num;
		case 'u':
			simple_strtoul(s, &args[argc].to, 0);
			goto num;
		case 'o':
			simple_strtoul(s, &args[argc].to, 8);
			goto num;
		case 'x':
			simple_strtoul(s, &args[argc].to, 16);
		num:
			if (args[argc].to == args[argc].from)
				return false;
			break;
		default:
			return false;
		}
		s = args[argc].to;
		argc++;
	}
}

// Reads a captured number leniently (trailing text is ignored) in base.
int match_number(substring_t *s, int *result, int base)
{
	char buf[NUMBER_BUF_LEN];
	char *endp;

	if (match_strlcpy(buf, s, NUMBER_BUF_LEN) >= NUMBER_BUF_LEN)
		return -ERANGE;
	const long val = simple_strtol(buf, &endp, base);
	// A lone sign is no number either.
	if (endp == buf || (buf[0] == '-' && endp == buf + 1))
		return -EINVAL;
	*result = static_cast<int>(val);
	return 0;
}

} // namespace

int match_token(char *s, const struct match_token *table, substring_t args[])
{
	const struct match_token *p;

	for (p = table; !match_one(s, p->pattern, args); p++)
		;
	return p->token;
}

int match_int(substring_t *s, int *result) { return match_number(s, result, 0); }
int match_octal(substring_t *s, int *result) { return match_number(s, result, 8); }
int match_hex(substring_t *s, int *result) { return match_number(s, result, 16); }

int match_uint(substring_t *s, unsigned int *result)
{
	char buf[NUMBER_BUF_LEN];

	if (match_strlcpy(buf, s, NUMBER_BUF_LEN) >= NUMBER_BUF_LEN)
		return -ERANGE;
	return kstrtouint(buf, 10, result);
}

int match_u64(substring_t *s, u64 *result)
{
	char buf[NUMBER_BUF_LEN];

	if (match_strlcpy(buf, s, NUMBER_BUF_LEN) >= NUMBER_BUF_LEN)
		return -ERANGE;
	return kstrtoull(buf, 0, result);
}

bool match_wildcard(const char *pattern, const char *str)
{
	const char *s = str;
	const char *p = pattern;
	bool star = false;

	while (*s) {
		switch (*p) {
		case '?':
			s++;
			p++;
			break;
		case '*':
			star = true;
			str = s;
			if (!*++p)
				return true;
			pattern = p;
			break;
		default:
			if (*s == *p) {
				s++;
				p++;
			} else {
				if (!star)
					return false;
				// Let the last star swallow one more character and retry.
				str++;
				s = str;
				p = pattern;
			}
			break;
		}
	}
	if (*p == '*')
		++p;
	return !*p;
}

size_t match_strlcpy(char *dest, const substring_t *src, size_t size)
{
	const size_t ret = src->to - src->from;

	if (size) {
		const size_t len = ret >= size ? size - 1 : ret;
		memcpy(dest, src->from, len);
		dest[len] = '\0';
	}
	return ret;
}

char *match_strdup(const substring_t *s)
{
	return kmemdup_nul(s->from, s->to - s->from, GFP_KERNEL);
}
