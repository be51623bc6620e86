#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/earlycpio.h>
#include <kavro/jiffies.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/spinlock.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include "host_layer.h"

namespace {

struct RatelimitTest : ::testing::Test {
	void SetUp() override
	{
		host::printk_clear();
		jiffies = 1000;
	}
};

TEST_F(RatelimitTest, BurstPerIntervalThenReportsSuppressed)
{
	DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	ASSERT_EQ(rs.interval, 500);
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(___ratelimit(&rs, "fn"), 1) << i;
	EXPECT_EQ(___ratelimit(&rs, "fn"), 0);
	jiffies = jiffies + 499;
	EXPECT_EQ(___ratelimit(&rs, "fn"), 0);
	jiffies = jiffies + 1; // exactly at the end of the interval: still inside it
	EXPECT_EQ(___ratelimit(&rs, "fn"), 0);
	EXPECT_STREQ(host::printk_log(), "");
	EXPECT_EQ(rs.suppressed, 3);

	jiffies = jiffies + 1;
	EXPECT_EQ(___ratelimit(&rs, "fn"), 1);
	EXPECT_STREQ(host::printk_log(), KERN_WARNING "fn: 3 callbacks suppressed\n");
	EXPECT_EQ(rs.suppressed, 0);
	EXPECT_EQ(rs.passed, 1);
	EXPECT_EQ(rs.window_start, jiffies);
}

TEST_F(RatelimitTest, NoIntervalNoBurstAndQuietRelease)
{
	struct ratelimit_state rs;
	ratelimit_state_init(&rs, 0, 0);
	for (int i = 0; i < 20; i++)
		EXPECT_EQ(___ratelimit(&rs, "fn"), 1);

	ratelimit_state_init(&rs, 100, 0); // a burst of 0 lets nothing through
	EXPECT_EQ(___ratelimit(&rs, "fn"), 0);
	EXPECT_EQ(rs.suppressed, 1);

	ratelimit_state_init(&rs, 100, 1);
	ratelimit_set_flags(&rs, RATELIMIT_MSG_ON_RELEASE);
	EXPECT_EQ(___ratelimit(&rs, "fn"), 1);
	EXPECT_EQ(___ratelimit(&rs, "fn"), 0);
	jiffies = jiffies + 101;
	EXPECT_EQ(___ratelimit(&rs, "fn"), 1);
	EXPECT_STREQ(host::printk_log(), ""); // the owner reports on release
	EXPECT_EQ(rs.suppressed, 1);
}

TEST_F(RatelimitTest, BusyLockDeniesWithoutWaiting)
{
	DEFINE_RATELIMIT_STATE(rs, 100, 5);
	_raw_spin_lock(&rs.lock);
	EXPECT_EQ(___ratelimit(&rs, "fn"), 0);
	EXPECT_EQ(rs.passed, 0);
	EXPECT_EQ(rs.suppressed, 0);
	_raw_spin_unlock(&rs.lock);
	EXPECT_EQ(___ratelimit(&rs, "fn"), 1);
}

TEST_F(RatelimitTest, TickCounterWrap)
{
	DEFINE_RATELIMIT_STATE(rs, 100, 1);
	jiffies = ~0UL - 10;
	EXPECT_EQ(___ratelimit(&rs, "fn"), 1);
	EXPECT_EQ(___ratelimit(&rs, "fn"), 0);
	jiffies = 50; // 61 ticks later
	EXPECT_EQ(___ratelimit(&rs, "fn"), 0);
	jiffies = 95; // 106 ticks later
	EXPECT_EQ(___ratelimit(&rs, "fn"), 1);
}

// A newc archive built entry by entry.
struct cpio_builder {
	std::vector<unsigned char> bytes;

	void pad4()
	{
		while (bytes.size() % 4)
			bytes.push_back(0);
	}
	void entry(const std::string &name, const std::string &data, unsigned mode = 0100644,
		   const char *magic = "070701", unsigned namesize = ~0u)
	{
		char hdr[111];
		if (namesize == ~0u)
			namesize = name.size() + 1;
		snprintf(hdr, sizeof(hdr), "%s%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", magic,
			 1u, mode, 0u, 0u, 1u, 0u, (unsigned)data.size(), 0u, 0u, 0u, 0u, namesize, 0u);
		bytes.insert(bytes.end(), hdr, hdr + 110);
		bytes.insert(bytes.end(), name.begin(), name.end());
		bytes.push_back(0);
		pad4();
		bytes.insert(bytes.end(), data.begin(), data.end());
		pad4();
	}
	void trailer() { entry("TRAILER!!!", "", 0); }
};

TEST(EarlyCpio, FindsFilesByPrefix)
{
	cpio_builder b;
	b.bytes.assign(4, 0); // leading zero padding
	b.entry("kernel", "", 040755);
	b.entry("kernel/x86/microcode/AuthenticAMD.bin", "amd-data");
	b.entry("kernel/x86/microcode/GenuineIntel.bin", "intel-data!");
	b.trailer();

	long next = -1;
	struct cpio_data cd = find_cpio_data("kernel/x86/microcode/", b.bytes.data(), b.bytes.size(), &next);
	ASSERT_NE(cd.data, nullptr);
	EXPECT_STREQ(cd.name, "AuthenticAMD.bin");
	EXPECT_EQ(std::string(static_cast<char *>(cd.data), cd.size), "amd-data");
	ASSERT_GT(next, 0);

	// Going on from the offset handed back finds the next one.
	cd = find_cpio_data("kernel/x86/microcode/", b.bytes.data() + next, b.bytes.size() - next, nullptr);
	ASSERT_NE(cd.data, nullptr);
	EXPECT_STREQ(cd.name, "GenuineIntel.bin");
	EXPECT_EQ(std::string(static_cast<char *>(cd.data), cd.size), "intel-data!");

	// The directory "kernel" is not a regular file.
	cd = find_cpio_data("kernel", b.bytes.data(), b.bytes.size(), nullptr);
	EXPECT_STREQ(cd.name, "/x86/microcode/Au"); // cut to 17 characters
	cd = find_cpio_data("nothing/", b.bytes.data(), b.bytes.size(), &next);
	EXPECT_EQ(cd.data, nullptr);
	EXPECT_EQ(cd.size, 0u);
	EXPECT_STREQ(cd.name, "");
}

TEST(EarlyCpio, LongNamesWarnAndAreCut)
{
	cpio_builder b;
	b.entry("fw/a-very-long-firmware-name.bin", "x", 0100644, "070702");
	b.trailer();
	host::printk_clear();
	struct cpio_data cd = find_cpio_data("fw/", b.bytes.data(), b.bytes.size(), nullptr);
	ASSERT_NE(cd.data, nullptr);
	EXPECT_STREQ(cd.name, "a-very-long-firmw");
	EXPECT_STREQ(host::printk_log(), KERN_WARNING
		     "File fw/a-very-long-firmware-name.bin exceeding MAX_CPIO_FILE_NAME [18]\n");
}

TEST(EarlyCpio, DamagedArchivesEndTheSearchWithinBounds)
{
	// Each archive is copied to a block of exactly its size, so that any
	// read beyond it is caught.
	auto search = [](const std::vector<unsigned char> &a, const char *path) {
		std::vector<unsigned char> copy(a);
		return find_cpio_data(path, copy.data(), copy.size(), nullptr).data != nullptr;
	};
	cpio_builder good;
	good.entry("f", "data");
	ASSERT_TRUE(search(good.bytes, "f"));

	cpio_builder bad_magic;
	bad_magic.entry("x", "", 0100644, "070703");
	bad_magic.entry("f", "data");
	EXPECT_FALSE(search(bad_magic.bytes, "f"));

	std::vector<unsigned char> bad_hex = good.bytes;
	bad_hex[10] = 'g';
	EXPECT_FALSE(search(bad_hex, "f"));

	// The data runs past the end of the archive.
	std::vector<unsigned char> cut(good.bytes.begin(), good.bytes.end() - 4);
	EXPECT_FALSE(search(cut, "f"));

	// A name size beyond everything, with an unterminated name at the end.
	cpio_builder huge;
	huge.entry("f", "", 0100644, "070701", 0xfffffff0u);
	EXPECT_FALSE(search(huge.bytes, "f"));
	cpio_builder huge_data;
	huge_data.entry("g", std::string(4, 'z'));
	memcpy(&huge_data.bytes[6 + 6 * 8], "FFFFFFFF", 8); // file size
	EXPECT_FALSE(search(huge_data.bytes, "g"));

	// A name size that claims fewer bytes than the name has: the rest of
	// the name is not read as part of it.
	cpio_builder shortname;
	shortname.entry("prefix-name", "", 0100644, "070701", 9);
	std::vector<unsigned char> copy(shortname.bytes);
	struct cpio_data cd = find_cpio_data("prefix-", copy.data(), copy.size(), nullptr);
	EXPECT_STREQ(cd.name, "na");

	// Too short for a header at all.
	std::vector<unsigned char> tiny(good.bytes.begin(), good.bytes.begin() + 110);
	EXPECT_FALSE(search(tiny, "f"));
	EXPECT_EQ(find_cpio_data("f", nullptr, 0, nullptr).data, nullptr);
}

} // namespace
