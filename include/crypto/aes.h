// The AES block cipher (FIPS 197) as a small library: one 256-byte S-box,
// MixColumns computed arithmetically.
#pragma once

#include <kavro/types.h>

constexpr unsigned int AES_MIN_KEY_SIZE = 16;
constexpr unsigned int AES_MAX_KEY_SIZE = 32;
constexpr unsigned int AES_KEYSIZE_128 = 16;
constexpr unsigned int AES_KEYSIZE_192 = 24;
constexpr unsigned int AES_KEYSIZE_256 = 32;
constexpr unsigned int AES_BLOCK_SIZE = 16;
constexpr unsigned int AES_MAX_KEYLENGTH_U32 = 60;

struct crypto_aes_ctx {
	u32 key_enc[AES_MAX_KEYLENGTH_U32];
	u32 key_dec[AES_MAX_KEYLENGTH_U32];
	u32 key_length; // bytes
};

extern const u8 crypto_aes_sbox[256];
extern const u8 crypto_aes_inv_sbox[256];

// 0, or -EINVAL for a key length other than 16, 24 or 32.
int aes_expandkey(struct crypto_aes_ctx *ctx, const u8 *in_key, unsigned int key_len);
void aes_encrypt(const struct crypto_aes_ctx *ctx, u8 *out, const u8 *in);
void aes_decrypt(const struct crypto_aes_ctx *ctx, u8 *out, const u8 *in);
