// Tests of the hexadecimal helpers and the hex dump formatter.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <kavro/string.h>
#include <kavro/errno.h>
#include <kavro/hex.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>
#include "host_layer.h"

namespace {

TEST(HexToBin, EveryByteValue)
{
	for (int ch = 0; ch < 256; ch++) {
		int want = -1;
		if (ch >= '0' && ch <= '9')
			want = ch - '0';
		else if (ch >= 'a' && ch <= 'f')
			want = ch - 'a' + 10;
		else if (ch >= 'A' && ch <= 'F')
			want = ch - 'A' + 10;
		EXPECT_EQ(hex_to_bin(static_cast<unsigned char>(ch)), want) << "char " << ch;
	}
}

TEST(Hex2Bin, StopsAtTheFirstBadDigit)
{
	u8 out[3] = {0xee, 0xee, 0xee};
	EXPECT_EQ(hex2bin(out, "0a1bzz", 3), -EINVAL);
	EXPECT_EQ(out[0], 0x0a);
	EXPECT_EQ(out[1], 0x1b);
	EXPECT_EQ(out[2], 0xee);

	// A bad low digit stores nothing for that byte.
	u8 one = 0xee;
	EXPECT_EQ(hex2bin(&one, "4g", 1), -EINVAL);
	EXPECT_EQ(one, 0xee);
	// The terminator is a bad digit too: a short text never reads past it.
	EXPECT_EQ(hex2bin(&one, "4", 1), -EINVAL);

	u8 full[4];
	EXPECT_EQ(hex2bin(full, "DeadBEEF", 4), 0);
	EXPECT_EQ(full[0], 0xde);
	EXPECT_EQ(full[3], 0xef);
	EXPECT_EQ(hex2bin(full, "", 0), 0);
}

TEST(Bin2Hex, LowerCaseWithoutTerminator)
{
	const u8 in[] = {0x00, 0x7f, 0xab, 0xff};
	char out[10];
	memset(out, '#', sizeof(out));
	char *end = bin2hex(out, in, sizeof(in));
	EXPECT_EQ(end, out + 8);
	EXPECT_EQ(std::string(out, 9), "007fabff#");
}

std::string dump(const void *buf, size_t len, int rowsize, int groupsize, bool ascii, int *ret = nullptr)
{
	char line[200];
	int r = hex_dump_to_buffer(buf, len, rowsize, groupsize, line, sizeof(line), ascii);
	if (ret)
		*ret = r;
	EXPECT_EQ(static_cast<size_t>(r), strlen(line));
	return line;
}

TEST(HexDumpToBuffer, GroupsAreLittleEndianNumbers)
{
	const u8 b[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
	EXPECT_EQ(dump(b, 4, 16, 2, false), "0201 0403");
	EXPECT_EQ(dump(b, 4, 16, 1, false), "01 02 03 04");
	EXPECT_EQ(dump(b, 8, 16, 4, false), "04030201 08070605");
	EXPECT_EQ(dump(b, 16, 16, 8, false), "0807060504030201 100f0e0d0c0b0a09");
	// A length that is not a multiple of the group falls back to bytes.
	EXPECT_EQ(dump(b, 6, 16, 4, false), "01 02 03 04 05 06");
	// Odd group sizes and row sizes fall back to 1 and 16.
	EXPECT_EQ(dump(b, 3, 16, 3, false), "01 02 03");
	EXPECT_EQ(dump(b, 17, 20, 1, false).size(), 16u * 3 - 1);
	EXPECT_EQ(dump(b, 17, 32, 1, false).size(), 17u * 3 - 1);
	int r = -1;
	EXPECT_EQ(dump(b, 0, 16, 1, true, &r), "");
	EXPECT_EQ(r, 0);
}

TEST(HexDumpToBuffer, AsciiColumn)
{
	const char text[] = "AB\x01\x7f\xe9z";
	// Byte groups: the column is 16 * 2 + 16 + 1 = 49.
	std::string s = dump(text, 6, 16, 1, true);
	EXPECT_EQ(s, "41 42 01 7f e9 7a" + std::string(49 - 17, ' ') + "AB...z");
	// Groups of 4: the column is 32 + 4 + 1 = 37.
	const u8 b[] = {'a', 'b', 'c', 'd'};
	s = dump(b, 4, 16, 4, true);
	EXPECT_EQ(s, "64636261" + std::string(37 - 8, ' ') + "abcd");
}

TEST(HexDumpToBuffer, ShortBufferIsCutTerminatedAndSized)
{
	const u8 b[] = {1, 2, 3, 4, 5, 6, 7, 8};
	for (bool ascii : {false, true}) {
		for (int group : {1, 2, 4, 8}) {
			char full[200];
			const int need = hex_dump_to_buffer(b, 8, 16, group, full, sizeof(full), ascii);
			ASSERT_EQ(static_cast<size_t>(need), strlen(full));
			const int want = ascii ? 16 * 2 + 16 / group + 1 + 8 : (2 * group + 1) * (8 / group) - 1;
			EXPECT_EQ(need, want) << group;
			for (size_t size = 1; size <= static_cast<size_t>(need); size++) {
				char line[200];
				memset(line, '#', sizeof(line));
				EXPECT_EQ(hex_dump_to_buffer(b, 8, 16, group, line, size, ascii), need)
					<< "group " << group << " size " << size;
				const size_t got = strnlen(line, size);
				ASSERT_LT(got, size);
				EXPECT_EQ(std::string(line, got), std::string(full, got));
				EXPECT_EQ(line[size], '#') << "wrote past the buffer";
			}
			// Exactly enough room gives the full line.
			char line[200];
			EXPECT_EQ(hex_dump_to_buffer(b, 8, 16, group, line, need + 1, ascii), need);
			EXPECT_STREQ(line, full);
		}
	}
}

TEST(PrintHexDump, RowsWithPrefixes)
{
	u8 b[20];
	for (int i = 0; i < 20; i++)
		b[i] = 0x30 + i;
	host::printk_clear();
	print_hex_dump(KERN_INFO, "dev: ", DUMP_PREFIX_OFFSET, 16, 1, b, sizeof(b), false);
	EXPECT_STREQ(host::printk_log(),
		     KERN_INFO "dev: 00000000: 30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f\n"
		     KERN_INFO "dev: 00000010: 40 41 42 43\n");

	host::printk_clear();
	print_hex_dump(KERN_ERR, "", DUMP_PREFIX_NONE, 32, 4, b, 8, true);
	const std::string want = KERN_ERR "33323130 37363534" + std::string(32 * 2 + 32 / 4 + 1 - 17, ' ') + "01234567\n";
	EXPECT_EQ(std::string(host::printk_log()), want);

	// The address form prints each row's address through "%p".
	host::printk_clear();
	print_hex_dump(KERN_DEBUG, "p ", DUMP_PREFIX_ADDRESS, 16, 1, b, 4, false);
	char want_line[64];
	snprintf(want_line, sizeof(want_line), KERN_DEBUG "p %p: 30 31 32 33\n", static_cast<void *>(b));
	EXPECT_STREQ(host::printk_log(), want_line);

	host::printk_clear();
	print_hex_dump(KERN_INFO, "x", DUMP_PREFIX_NONE, 16, 1, b, 0, true);
	EXPECT_STREQ(host::printk_log(), "");
}

} // namespace
