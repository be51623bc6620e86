// UUIDs and GUIDs: 16 bytes, written as 36 characters of the form
// xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx. A GUID keeps its first three fields
// little-endian.
#pragma once

#include <kavro/string.h>
#include <kavro/types.h>

constexpr size_t UUID_SIZE = 16;
constexpr size_t UUID_STRING_LEN = 36;

struct guid_t {
	u8 b[UUID_SIZE];
};
struct uuid_t {
	u8 b[UUID_SIZE];
};

// The byte each digit pair of the text form goes to.
extern const u8 guid_index[UUID_SIZE];
extern const u8 uuid_index[UUID_SIZE];

bool uuid_is_valid(const char *uuid);
int guid_parse(const char *uuid, guid_t *u);
int uuid_parse(const char *uuid, uuid_t *u);

// Random version-4 identifiers.
void generate_random_uuid(unsigned char uuid[UUID_SIZE]);
void generate_random_guid(unsigned char guid[UUID_SIZE]);
void guid_gen(guid_t *u);
void uuid_gen(uuid_t *u);

inline bool guid_equal(const guid_t *a, const guid_t *b) { return !memcmp(a, b, sizeof(*a)); }
inline bool uuid_equal(const uuid_t *a, const uuid_t *b) { return !memcmp(a, b, sizeof(*a)); }
inline bool guid_is_null(const guid_t *g) { return !memchr_inv(g, 0, sizeof(*g)); }
inline bool uuid_is_null(const uuid_t *u) { return !memchr_inv(u, 0, sizeof(*u)); }
