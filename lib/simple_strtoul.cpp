// Lenient text-to-integer conversion for early start-up code.
// Stand-in until the library's full integer parsers land; they replace this file.
#include <kavro/ctype.h>
#include <kavro/kstrtox.h>

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	if (base == 0) {
		base = 10;
		if (cp[0] == '0') {
			base = 8;
			if (_tolower(cp[1]) == 'x' && isxdigit(cp[2])) {
				base = 16;
				cp += 2;
			}
		}
	} else if (base == 16 && cp[0] == '0' && _tolower(cp[1]) == 'x') {
		cp += 2;
	}
	unsigned long result = 0;
	for (;;) {
		unsigned int value;
		const char c = *cp;
		if (isdigit(c))
			value = c - '0';
		else if (isxdigit(c))
			value = _tolower(c) - 'a' + 10;
		else
			break;
		if (value >= base)
			break;
		result = result * base + value;
		cp++;
	}
	if (endp)
		*endp = const_cast<char *>(cp);
	return result;
}
