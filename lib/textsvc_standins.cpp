// Library routines that the text services call before their owners have
// provided them. Every definition here is weak: the real routine replaces it
// as soon as it is linked in, and this file goes away then.
#include <kavro/seq_file.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

// Stand-in until the seq_file core exists: the path escaper.
__weak char *mangle_path(char *s, const char *p, const char *esc)
{
	while (s <= p) {
		char c = *p++;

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
		*s++ = '0' + ((c & 0300) >> 6);
		*s++ = '0' + ((c & 070) >> 3);
		*s++ = '0' + (c & 07);
	}
	return nullptr;
}
