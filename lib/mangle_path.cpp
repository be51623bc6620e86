// Escaping path names for text files: the characters a listing must not
// show raw become a backslash and three octal digits.
#include <kavro/seq_file.h>
#include <kavro/string.h>

char *mangle_path(char *s, const char *p, const char *esc)
{
	while (s <= p) {
		const char c = *p++;

		if (!c)
			return s;
		if (!strchr(esc, c)) {
			*s++ = c;
			continue;
		}
		// The escape needs four bytes, which must not overtake the
		// text still to be read.
		if (s + 4 > p)
			break;
		*s++ = '\\';
		*s++ = static_cast<char>('0' + ((c & 0300) >> 6));
		*s++ = static_cast<char>('0' + ((c & 070) >> 3));
		*s++ = static_cast<char>('0' + (c & 07));
	}
	return nullptr;
}
