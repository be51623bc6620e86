// Wildcard matching for quirk tables and device model names.
#include <kavro/glob.h>

namespace {

// The string ends at end when it is given, else at its terminator. The
// current string character is -1 at the end, so that it matches nothing
// but the end of the pattern and "*".
bool glob_match_range(const char *pat, const char *str, const char *end)
{
	// After a mismatch the match restarts from the last "*", with the
	// string one character further on. Later "*"s need no stack: the
	// latest one can absorb whatever an earlier one could.
	const char *back_pat = nullptr, *back_str = nullptr;

	for (;;) {
		bool at_end = end ? str >= end : *str == '\0';
		int c = at_end ? -1 : static_cast<unsigned char>(*str);
		unsigned char d = *pat++;

		str++;
		switch (d) {
		case '?':
			if (c < 0)
				return false;
			break;
		case '*':
			if (*pat == '\0')
				return true;
			back_pat = pat;
			back_str = --str;
			break;
		case '[': {
			// A class holds single characters and ranges; a leading
			// "!" inverts it, and a "]" right after "[" or "[!" is
			// a member. A class that never closes is a literal "[".
			bool match = false, inverted = *pat == '!';
			const char *cls = pat + inverted;
			unsigned char a = *cls++;

			do {
				unsigned char b = a;

				if (a == '\0')
					goto literal;
				if (cls[0] == '-' && cls[1] != ']') {
					b = cls[1];
					if (b == '\0')
						goto literal;
					cls += 2;
				}
				match |= a <= c && c <= b;
			} while ((a = *cls++) != ']');

			// A class matches one character, never the end.
			if (c < 0)
				return false;
			if (match == inverted)
				goto backtrack;
			pat = cls;
			break;
		}
		case '\\':
			d = *pat++;
			[[fallthrough]];
		default:
		literal:
			if (d == '\0') {
				if (c < 0)
					return true;
			} else if (c == d) {
				break;
			}
		backtrack:
			if (c < 0 || !back_pat)
				return false;
			pat = back_pat;
			str = ++back_str;
			break;
		}
	}
}

} // namespace

bool glob_match(const char *pat, const char *str)
{
	return glob_match_range(pat, str, nullptr);
}

bool glob_match_len(const char *pat, const char *str, size_t len)
{
	return glob_match_range(pat, str, str + len);
}
