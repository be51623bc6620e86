// Option strings and command lines: integer lists, sizes, param=value
// words, argument vectors and the early searches of the boot command line.
#include <kavro/bootparam.h>
#include <kavro/cmdline.h>
#include <kavro/ctype.h>
#include <kavro/kstrtox.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/string_helpers.h>

namespace {

// The longest string argv_split copies.
constexpr size_t ARGV_MAX_STRING = 4 * 1024 * 1024 - 1;

int clamp_int(long long v)
{
	if (v > 0x7fffffffLL)
		return 0x7fffffff;
	if (v < -0x7fffffffLL - 1)
		return -0x7fffffff - 1;
	return static_cast<int>(v);
}

// Expands the range starting at *pint: *str is on the "-"; stores the
// numbers from *pint up to (not including) the upper end into at most n
// slots, and returns how many numbers the range holds before its end
// (negative when the end is below the start).
long long get_range(char **str, int *pint, int n)
{
	(*str)++;
	const int upper_range = static_cast<int>(simple_strtol(*str, nullptr, 0));
	const long long inc_counter = static_cast<long long>(upper_range) - *pint;
	for (int x = *pint; n && x < upper_range; x++, n--)
		*pint++ = x;
	return inc_counter;
}

} // namespace

int get_option(char **str, int *pint)
{
	char *cur = *str;
	char *end;
	int value;

	if (!cur || !*cur)
		return 0;
	if (*cur == '-')
		value = static_cast<int>(0ULL - simple_strtoull(++cur, &end, 0));
	else
		value = static_cast<int>(simple_strtoull(cur, &end, 0));
	if (end == cur)
		return 0;
	*str = end;
	if (pint)
		*pint = value;
	if (**str == ',') {
		(*str)++;
		return 2;
	}
	if (**str == '-')
		return 3;
	return 1;
}

char *get_options(const char *str, int nints, int *ints)
{
	const bool validate = nints == 0;
	char *cur = const_cast<char *>(str);
	int i = 1;

	while (i < nints || validate) {
		int *pint = validate ? ints : ints + i;
		const int res = get_option(&cur, pint);

		if (res == 0)
			break;
		if (res == 3) {
			const int n = validate ? 0 : nints - i;
			const long long range_nums = get_range(&cur, pint, n);
			if (range_nums < 0)
				break;
			// The upper end is read as the next ordinary number.
			i = clamp_int(i + range_nums - 1);
			// Only what was stored counts when the slots ran out.
			if (!validate && i > nints - 1)
				i = nints - 1;
		}
		if (validate && i == 0x7fffffff)
			break;
		i++;
		if (res == 1)
			break;
	}
	ints[0] = i - 1;
	return cur;
}

unsigned long long memparse(const char *ptr, char **retptr)
{
	char *endptr;
	unsigned long long ret = simple_strtoull(ptr, &endptr, 0);
	int shift = 0;

	switch (*endptr) {
	case 'E':
	case 'e':
		shift = 60;
		break;
	case 'P':
	case 'p':
		shift = 50;
		break;
	case 'T':
	case 't':
		shift = 40;
		break;
	case 'G':
	case 'g':
		shift = 30;
		break;
	case 'M':
	case 'm':
		shift = 20;
		break;
	case 'K':
	case 'k':
		shift = 10;
		break;
	default:
		break;
	}
	if (shift) {
		ret <<= shift;
		endptr++;
	}
	if (retptr)
		*retptr = endptr;
	return ret;
}

bool parse_option_str(const char *str, const char *option)
{
	const size_t len = strlen(option);

	while (*str) {
		if (!strncmp(str, option, len)) {
			str += len;
			if (!*str || *str == ',')
				return true;
		}
		while (*str && *str++ != ',')
			;
	}
	return false;
}

char *next_arg(char *args, char **param, char **val)
{
	unsigned int i, equals = 0;
	bool in_quote = false, quoted = false;

	args = skip_spaces(args);
	if (*args == '"') {
		args++;
		in_quote = true;
		quoted = true;
	}
	for (i = 0; args[i]; i++) {
		if (isspace(args[i]) && !in_quote)
			break;
		if (equals == 0 && args[i] == '=')
			equals = i;
		if (args[i] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	if (!equals) {
		*val = nullptr;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;
		// The value's quotes are not part of it.
		if (**val == '"') {
			(*val)++;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	if (quoted && i > 0 && args[i - 1] == '"')
		args[i - 1] = '\0';

	if (args[i]) {
		args[i] = '\0';
		args += i + 1;
	} else {
		args += i;
	}
	return skip_spaces(args);
}

namespace {

int count_argc(const char *str)
{
	int count = 0;
	bool was_space = true;

	for (; *str; str++) {
		if (isspace(*str)) {
			was_space = true;
		} else if (was_space) {
			was_space = false;
			count++;
		}
	}
	return count;
}

} // namespace

void argv_free(char **argv)
{
	argv--;
	kfree(argv[0]);
	kfree(argv);
}

char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
	char *argv_str = kstrndup(str, ARGV_MAX_STRING, gfp);
	if (!argv_str)
		return nullptr;

	const int argc = count_argc(argv_str);
	char **argv = static_cast<char **>(kmalloc((argc + 2) * sizeof(*argv), gfp));
	if (!argv) {
		kfree(argv_str);
		return nullptr;
	}

	// The hidden first slot keeps the copy for argv_free.
	*argv = argv_str;
	char **argv_ret = ++argv;
	bool was_space = true;
	for (; *argv_str; argv_str++) {
		if (isspace(*argv_str)) {
			was_space = true;
			*argv_str = '\0';
		} else if (was_space) {
			was_space = false;
			*argv++ = argv_str;
		}
	}
	*argv = nullptr;

	if (argcp)
		*argcp = argc;
	return argv_ret;
}

namespace {

// The boot loader's command line knows no other white space.
inline bool cmdline_isspace(u8 c) { return c <= ' '; }

int __cmdline_find_option_bool(const char *cmdline, int max_cmdline_size, const char *option)
{
	enum { st_wordstart, st_wordcmp, st_wordskip } state = st_wordstart;
	int pos = 0, wstart = 0;
	const char *opptr = nullptr;

	if (!cmdline)
		return -1;

	// The position bound keeps an unterminated command line from being overrun.
	while (pos < max_cmdline_size) {
		const char c = *cmdline++;
		pos++;

		switch (state) {
		case st_wordstart:
			if (!c)
				return 0;
			if (cmdline_isspace(c))
				break;
			state = st_wordcmp;
			opptr = option;
			wstart = pos;
			[[fallthrough]];
		case st_wordcmp:
			if (!*opptr) {
				// The whole option matched: the word must end here.
				if (!c || cmdline_isspace(c))
					return wstart;
			} else if (!c) {
				return 0;
			} else if (c == *opptr++) {
				break;
			}
			state = st_wordskip;
			[[fallthrough]];
		case st_wordskip:
			if (!c)
				return 0;
			if (cmdline_isspace(c))
				state = st_wordstart;
			break;
		}
	}
	return 0;
}

int __cmdline_find_option(const char *cmdline, int max_cmdline_size, const char *option, char *buffer,
			  int bufsize)
{
	enum { st_wordstart, st_wordcmp, st_wordskip, st_bufcpy } state = st_wordstart;
	int pos = 0, len = -1;
	const char *opptr = nullptr;
	char *bufptr = buffer;

	if (!cmdline)
		return -1;

	while (pos++ < max_cmdline_size) {
		const char c = *cmdline++;
		if (!c)
			break;

		switch (state) {
		case st_wordstart:
			if (cmdline_isspace(c))
				break;
			state = st_wordcmp;
			opptr = option;
			[[fallthrough]];
		case st_wordcmp:
			if (c == '=' && !*opptr) {
				// A later occurrence replaces an earlier one.
				len = 0;
				bufptr = buffer;
				state = st_bufcpy;
				break;
			}
			if (*opptr && c == *opptr) {
				opptr++;
				break;
			}
			state = st_wordskip;
			[[fallthrough]];
		case st_wordskip:
			if (cmdline_isspace(c))
				state = st_wordstart;
			break;
		case st_bufcpy:
			if (cmdline_isspace(c)) {
				state = st_wordstart;
			} else {
				// Counted in full, stored while room for the terminator is left.
				if (++len < bufsize)
					*bufptr++ = c;
			}
			break;
		}
	}
	if (bufsize > 0)
		*bufptr = '\0';
	return len;
}

} // namespace

int cmdline_find_option_bool(const char *cmdline_ptr, const char *option)
{
	return __cmdline_find_option_bool(cmdline_ptr, COMMAND_LINE_SIZE, option);
}

int cmdline_find_option(const char *cmdline_ptr, const char *option, char *buffer, int bufsize)
{
	return __cmdline_find_option(cmdline_ptr, COMMAND_LINE_SIZE, option, buffer, bufsize);
}
