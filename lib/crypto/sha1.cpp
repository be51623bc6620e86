// SHA-1 compression: 80 steps with the message schedule kept as a 16-word
// ring in the caller's workspace.
#include <crypto/sha1.h>
#include <kavro/bitops.h>
#include <kavro/unaligned.h>

void sha1_init(u32 *digest)
{
	digest[0] = 0x67452301;
	digest[1] = 0xefcdab89;
	digest[2] = 0x98badcfe;
	digest[3] = 0x10325476;
	digest[4] = 0xc3d2e1f0;
}

void sha1_transform(u32 *digest, const u8 *data, u32 *w)
{
	u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];

	for (int t = 0; t < 80; t++) {
		u32 word, f, k;

		if (t < 16) {
			word = get_unaligned_be32(data + 4 * t);
		} else {
			word = rol32(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
		}
		w[t & 15] = word;

		if (t < 20) {
			f = (b & c) | (~b & d);
			k = 0x5a827999;
		} else if (t < 40) {
			f = b ^ c ^ d;
			k = 0x6ed9eba1;
		} else if (t < 60) {
			f = (b & c) | (b & d) | (c & d);
			k = 0x8f1bbcdc;
		} else {
			f = b ^ c ^ d;
			k = 0xca62c1d6;
		}
		const u32 temp = rol32(a, 5) + f + e + k + word;
		e = d;
		d = c;
		c = rol32(b, 30);
		b = a;
		a = temp;
	}
	digest[0] += a;
	digest[1] += b;
	digest[2] += c;
	digest[3] += d;
	digest[4] += e;
}
