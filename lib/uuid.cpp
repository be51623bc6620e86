// UUID and GUID parsing and generation.
#include <kavro/ctype.h>
#include <kavro/errno.h>
#include <kavro/hex.h>
#include <kavro/random.h>
#include <kavro/uuid.h>

constinit const u8 guid_index[UUID_SIZE] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
constinit const u8 uuid_index[UUID_SIZE] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

namespace {

// Where each digit pair starts in the text form.
constexpr u8 si[UUID_SIZE] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

int __uuid_parse(const char *uuid, u8 b[UUID_SIZE], const u8 ei[UUID_SIZE])
{
	if (!uuid_is_valid(uuid))
		return -EINVAL;

	for (size_t i = 0; i < UUID_SIZE; i++) {
		int hi = hex_to_bin(uuid[si[i] + 0]);
		int lo = hex_to_bin(uuid[si[i] + 1]);

		b[ei[i]] = (hi << 4) | lo;
	}
	return 0;
}

} // namespace

bool uuid_is_valid(const char *uuid)
{
	// Stops at the first character out of place, so a short string is
	// never read past its terminator.
	for (size_t i = 0; i < UUID_STRING_LEN; i++) {
		if (i == 8 || i == 13 || i == 18 || i == 23) {
			if (uuid[i] != '-')
				return false;
		} else if (!isxdigit(uuid[i])) {
			return false;
		}
	}
	return true;
}

int guid_parse(const char *uuid, guid_t *u)
{
	return __uuid_parse(uuid, u->b, guid_index);
}

int uuid_parse(const char *uuid, uuid_t *u)
{
	return __uuid_parse(uuid, u->b, uuid_index);
}

void generate_random_uuid(unsigned char uuid[UUID_SIZE])
{
	get_random_bytes(uuid, UUID_SIZE);
	// Version 4 (random), variant 1.
	uuid[6] = (uuid[6] & 0x0F) | 0x40;
	uuid[8] = (uuid[8] & 0x3F) | 0x80;
}

void generate_random_guid(unsigned char guid[UUID_SIZE])
{
	get_random_bytes(guid, UUID_SIZE);
	// The version sits in the high byte of the little-endian third field.
	guid[7] = (guid[7] & 0x0F) | 0x40;
	guid[8] = (guid[8] & 0x3F) | 0x80;
}

void guid_gen(guid_t *u)
{
	generate_random_guid(u->b);
}

void uuid_gen(uuid_t *u)
{
	generate_random_uuid(u->b);
}
