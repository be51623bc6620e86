// CRC-16 (polynomial 0x8005, reflected), one table of 256 entries.
#include <kavro/crc16.h>

namespace {

struct crc16_entries {
	u16 e[256];
};

constexpr crc16_entries make_crc16_table()
{
	crc16_entries t{};

	for (unsigned int i = 0; i < 256; i++) {
		u16 crc = static_cast<u16>(i);

		for (int k = 0; k < 8; k++)
			crc = static_cast<u16>((crc >> 1) ^ ((crc & 1) ? 0xa001 : 0));
		t.e[i] = crc;
	}
	return t;
}

constexpr crc16_entries crc16_entries_built = make_crc16_table();

} // namespace

#define E(i) crc16_entries_built.e[i]
#define ROW(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
#define ROWS(i) ROW(i), ROW(i + 8), ROW(i + 16), ROW(i + 24), ROW(i + 32), ROW(i + 40), ROW(i + 48), ROW(i + 56)
const u16 crc16_table[256] = {ROWS(0), ROWS(64), ROWS(128), ROWS(192)};
#undef ROWS
#undef ROW
#undef E

u16 crc16(u16 crc, const u8 *buffer, size_t len)
{
	while (len--)
		crc = static_cast<u16>((crc >> 8) ^ crc16_table[(crc ^ *buffer++) & 0xff]);
	return crc;
}
