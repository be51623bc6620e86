// ARC4. x holds the index already advanced for the next byte.
#include <crypto/arc4.h>

int arc4_setkey(struct arc4_ctx *ctx, const u8 *in_key, unsigned int key_len)
{
	int j = 0, k = 0;

	ctx->x = 1;
	ctx->y = 0;
	for (int i = 0; i < 256; i++)
		ctx->S[i] = i;
	for (int i = 0; i < 256; i++) {
		const u32 a = ctx->S[i];

		// An empty key would be read past its end; it acts as one zero byte.
		j = (j + (key_len ? in_key[k] : 0) + a) & 0xff;
		ctx->S[i] = ctx->S[j];
		ctx->S[j] = a;
		if (++k >= static_cast<int>(key_len))
			k = 0;
	}
	return 0;
}

void arc4_crypt(struct arc4_ctx *ctx, u8 *out, const u8 *in, unsigned int len)
{
	u32 *const S = ctx->S;
	u32 x = ctx->x, y = ctx->y;

	if (len == 0)
		return;
	while (len--) {
		const u32 a = S[x];

		y = (y + a) & 0xff;
		const u32 b = S[y];
		S[x] = b;
		S[y] = a;
		x = (x + 1) & 0xff;
		*out++ = *in++ ^ static_cast<u8>(S[(a + b) & 0xff]);
	}
	ctx->x = x;
	ctx->y = y;
}
