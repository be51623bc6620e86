// Parsing of textual network addresses.
#include <kavro/ctype.h>
#include <kavro/hex.h>
#include <kavro/net_utils.h>
#include <kavro/string.h>

bool mac_pton(const char *s, u8 *mac)
{
	constexpr size_t maxlen = 3 * ETH_ALEN - 1;

	// Checked as a whole first, so that a bad address leaves mac alone.
	if (strnlen(s, maxlen) < maxlen)
		return false;
	for (size_t i = 0; i < ETH_ALEN; i++) {
		if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1]))
			return false;
		if (i != ETH_ALEN - 1 && s[i * 3 + 2] != ':')
			return false;
	}
	for (size_t i = 0; i < ETH_ALEN; i++)
		mac[i] = (hex_to_bin(s[i * 3]) << 4) | hex_to_bin(s[i * 3 + 1]);
	return true;
}
