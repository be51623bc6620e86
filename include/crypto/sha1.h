// The SHA-1 compression function (FIPS 180-4); callers pad and count.
#pragma once

#include <kavro/types.h>

constexpr unsigned int SHA1_DIGEST_SIZE = 20;
constexpr unsigned int SHA1_BLOCK_SIZE = 64;
constexpr unsigned int SHA1_DIGEST_WORDS = SHA1_DIGEST_SIZE / 4;
constexpr unsigned int SHA1_WORKSPACE_WORDS = 16;

void sha1_init(u32 *digest);
// Adds one compressed 64-byte block into digest. The message schedule is
// kept in the caller's 16-word workspace, which the caller wipes afterwards.
void sha1_transform(u32 *digest, const u8 *data, u32 *workspace);
