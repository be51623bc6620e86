// SipHash-2-4 and HalfSipHash-1-3.
//
// Messages are read as little-endian words at any alignment; the last word
// carries the message length in its top byte. The fixed-argument forms hash
// exactly the bytes of their arguments, without a loop.
#include <kavro/siphash.h>

namespace {
constexpr u64 rol64(u64 w, unsigned s) { return (w << s) | (w >> (64 - s)); }
constexpr u32 rol32(u32 w, unsigned s) { return (w << s) | (w >> (32 - s)); }

struct sip_state {
	u64 v0, v1, v2, v3;
};

inline sip_state sip_init(const struct sip_key *key)
{
	return {0x736f6d6570736575ULL ^ key->key[0], 0x646f72616e646f6dULL ^ key->key[1],
		0x6c7967656e657261ULL ^ key->key[0], 0x7465646279746573ULL ^ key->key[1]};
}

inline void sipround(sip_state &s)
{
	s.v0 += s.v1;
	s.v1 = rol64(s.v1, 13);
	s.v1 ^= s.v0;
	s.v0 = rol64(s.v0, 32);
	s.v2 += s.v3;
	s.v3 = rol64(s.v3, 16);
	s.v3 ^= s.v2;
	s.v0 += s.v3;
	s.v3 = rol64(s.v3, 21);
	s.v3 ^= s.v0;
	s.v2 += s.v1;
	s.v1 = rol64(s.v1, 17);
	s.v1 ^= s.v2;
	s.v2 = rol64(s.v2, 32);
}

// Two compression rounds per word.
inline void sip_word(sip_state &s, u64 m)
{
	s.v3 ^= m;
	sipround(s);
	sipround(s);
	s.v0 ^= m;
}

// The last word (length byte and tail), then four finalisation rounds.
inline u64 sip_final(sip_state &s, u64 b)
{
	sip_word(s, b);
	s.v2 ^= 0xff;
	sipround(s);
	sipround(s);
	sipround(s);
	sipround(s);
	return (s.v0 ^ s.v1) ^ (s.v2 ^ s.v3);
}

struct hsip_state {
	u32 v0, v1, v2, v3;
};

inline hsip_state hsip_init(const struct half_sip_key *key)
{
	return {key->key[0], key->key[1], 0x6c796765U ^ key->key[0], 0x74656462U ^ key->key[1]};
}

inline void hsipround(hsip_state &s)
{
	s.v0 += s.v1;
	s.v1 = rol32(s.v1, 5);
	s.v1 ^= s.v0;
	s.v0 = rol32(s.v0, 16);
	s.v2 += s.v3;
	s.v3 = rol32(s.v3, 8);
	s.v3 ^= s.v2;
	s.v0 += s.v3;
	s.v3 = rol32(s.v3, 7);
	s.v3 ^= s.v0;
	s.v2 += s.v1;
	s.v1 = rol32(s.v1, 13);
	s.v1 ^= s.v2;
	s.v2 = rol32(s.v2, 16);
}

// One compression round per word.
inline void hsip_word(hsip_state &s, u32 m)
{
	s.v3 ^= m;
	hsipround(s);
	s.v0 ^= m;
}

// The last word, then three finalisation rounds.
inline u32 hsip_final(hsip_state &s, u32 b)
{
	hsip_word(s, b);
	s.v2 ^= 0xff;
	hsipround(s);
	hsipround(s);
	hsipround(s);
	return s.v1 ^ s.v3;
}

// Little-endian loads at any alignment, byte by byte.
inline u64 load_le(const u8 *p, unsigned n)
{
	u64 v = 0;
	for (unsigned i = 0; i < n; i++)
		v |= static_cast<u64>(p[i]) << (8 * i);
	return v;
}
} // namespace

u64 __siphash_unaligned(const void *data, size_t len, const struct sip_key *key)
{
	const u8 *p = static_cast<const u8 *>(data);
	const u8 *end = p + (len - len % sizeof(u64));
	sip_state s = sip_init(key);

	for (; p != end; p += sizeof(u64))
		sip_word(s, load_le(p, 8));
	return sip_final(s, static_cast<u64>(len) << 56 | load_le(p, len % sizeof(u64)));
}

u64 siphash_1u64(u64 first, const struct sip_key *key)
{
	sip_state s = sip_init(key);
	sip_word(s, first);
	return sip_final(s, 8ULL << 56);
}

u64 siphash_2u64(u64 first, u64 second, const struct sip_key *key)
{
	sip_state s = sip_init(key);
	sip_word(s, first);
	sip_word(s, second);
	return sip_final(s, 16ULL << 56);
}

u64 siphash_3u64(u64 first, u64 second, u64 third, const struct sip_key *key)
{
	sip_state s = sip_init(key);
	sip_word(s, first);
	sip_word(s, second);
	sip_word(s, third);
	return sip_final(s, 24ULL << 56);
}

u64 siphash_4u64(u64 first, u64 second, u64 third, u64 forth, const struct sip_key *key)
{
	sip_state s = sip_init(key);
	sip_word(s, first);
	sip_word(s, second);
	sip_word(s, third);
	sip_word(s, forth);
	return sip_final(s, 32ULL << 56);
}

u64 siphash_1u32(u32 first, const struct sip_key *key)
{
	sip_state s = sip_init(key);
	return sip_final(s, 4ULL << 56 | first);
}

u64 siphash_3u32(u32 first, u32 second, u32 third, const struct sip_key *key)
{
	sip_state s = sip_init(key);
	sip_word(s, static_cast<u64>(second) << 32 | first);
	return sip_final(s, 12ULL << 56 | third);
}

u32 __hsiphash_unaligned(const void *data, size_t len, const struct half_sip_key *key)
{
	const u8 *p = static_cast<const u8 *>(data);
	const u8 *end = p + (len - len % sizeof(u32));
	hsip_state s = hsip_init(key);

	for (; p != end; p += sizeof(u32))
		hsip_word(s, static_cast<u32>(load_le(p, 4)));
	return hsip_final(s, static_cast<u32>(len) << 24 | static_cast<u32>(load_le(p, len % sizeof(u32))));
}

u32 hsiphash_1u32(u32 first, const struct half_sip_key *key)
{
	hsip_state s = hsip_init(key);
	hsip_word(s, first);
	return hsip_final(s, 4U << 24);
}

u32 hsiphash_2u32(u32 first, u32 second, const struct half_sip_key *key)
{
	hsip_state s = hsip_init(key);
	hsip_word(s, first);
	hsip_word(s, second);
	return hsip_final(s, 8U << 24);
}

u32 hsiphash_3u32(u32 first, u32 second, u32 third, const struct half_sip_key *key)
{
	hsip_state s = hsip_init(key);
	hsip_word(s, first);
	hsip_word(s, second);
	hsip_word(s, third);
	return hsip_final(s, 12U << 24);
}

u32 hsiphash_4u32(u32 first, u32 second, u32 third, u32 forth, const struct half_sip_key *key)
{
	hsip_state s = hsip_init(key);
	hsip_word(s, first);
	hsip_word(s, second);
	hsip_word(s, third);
	hsip_word(s, forth);
	return hsip_final(s, 16U << 24);
}
