// SipHash-2-4 (64-bit result) and HalfSipHash-1-3 (32-bit result): keyed
// hashes for tables and identifiers whose input an attacker may choose.
// Keys are made at run time by their users.
#pragma once

#include <kavro/types.h>

struct sip_key {
	u64 key[2]; // k0, k1
};
struct half_sip_key {
	u32 key[2]; // k0, k1
};

u64 __siphash_unaligned(const void *data, size_t len, const struct sip_key *key);
u64 siphash_1u64(u64 first, const struct sip_key *key);
u64 siphash_2u64(u64 first, u64 second, const struct sip_key *key);
u64 siphash_3u64(u64 first, u64 second, u64 third, const struct sip_key *key);
u64 siphash_4u64(u64 first, u64 second, u64 third, u64 forth, const struct sip_key *key);
u64 siphash_1u32(u32 first, const struct sip_key *key);
u64 siphash_3u32(u32 first, u32 second, u32 third, const struct sip_key *key);

inline u64 siphash_2u32(u32 first, u32 second, const struct sip_key *key)
{
	return siphash_1u64(static_cast<u64>(second) << 32 | first, key);
}
inline u64 siphash_4u32(u32 first, u32 second, u32 third, u32 forth, const struct sip_key *key)
{
	return siphash_2u64(static_cast<u64>(second) << 32 | first, static_cast<u64>(forth) << 32 | third, key);
}
inline u64 siphash(const void *data, size_t len, const struct sip_key *key)
{
	return __siphash_unaligned(data, len, key);
}

u32 __hsiphash_unaligned(const void *data, size_t len, const struct half_sip_key *key);
u32 hsiphash_1u32(u32 first, const struct half_sip_key *key);
u32 hsiphash_2u32(u32 first, u32 second, const struct half_sip_key *key);
u32 hsiphash_3u32(u32 first, u32 second, u32 third, const struct half_sip_key *key);
u32 hsiphash_4u32(u32 first, u32 second, u32 third, u32 forth, const struct half_sip_key *key);

inline u32 hsiphash(const void *data, size_t len, const struct half_sip_key *key)
{
	return __hsiphash_unaligned(data, len, key);
}
