// Base64 encoding and decoding.
#include <kavro/base64.h>

namespace {

const char base64_table[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c)
{
	if (c >= 'A' && c <= 'Z')
		return c - 'A';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 26;
	if (c >= '0' && c <= '9')
		return c - '0' + 52;
	if (c == '+')
		return 62;
	if (c == '/')
		return 63;
	return -1;
}

} // namespace

int base64_encode(const u8 *src, int srclen, char *dst)
{
	char *cp = dst;
	u32 ac = 0;
	int bits = 0;

	for (int i = 0; i < srclen; i++) {
		ac = (ac << 8) | src[i];
		bits += 8;
		do {
			bits -= 6;
			*cp++ = base64_table[(ac >> bits) & 0x3f];
		} while (bits >= 6);
	}
	if (bits) {
		*cp++ = base64_table[(ac << (6 - bits)) & 0x3f];
		bits -= 6;
	}
	// Pad the last group to four characters.
	while (bits < 0) {
		*cp++ = '=';
		bits += 2;
	}
	return cp - dst;
}

int base64_decode(const char *src, int srclen, u8 *dst)
{
	u8 *bp = dst;
	u32 ac = 0;
	int bits = 0;

	for (int i = 0; i < srclen; i++) {
		char c = src[i];

		if (c == '=') {
			// Padding: shifts in zeros, and drops the byte whose bits
			// it completes.
			ac <<= 6;
			bits += 6;
			if (bits >= 8)
				bits -= 8;
			continue;
		}
		int v = base64_value(c);
		if (v < 0)
			return -1;
		ac = (ac << 6) | v;
		bits += 6;
		if (bits >= 8) {
			bits -= 8;
			*bp++ = ac >> bits;
		}
	}
	if (ac & ((1u << bits) - 1))
		return -1;
	return bp - dst;
}
