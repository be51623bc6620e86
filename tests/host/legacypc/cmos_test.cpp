// The I/O delay choice, the locked CMOS register access and the wall clock
// on the CMOS clock.
#include <string.h>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include <kavro/errno.h>
#include <kavro/mc146818rtc.h>
#include <kavro/rtc.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <x86/legacy_pc.h>
#include <x86/legacy_standins.h>
#include <x86/x86_init.h>
#include "host_layer.h"
#include "hwaccess_services.h"

namespace {

// ---- I/O delay ----

class IoDelay : public ::testing::Test {
protected:
	void SetUp() override
	{
		io_delay_type = IO_DELAY_TYPE_0X80;
		io_delay_override = false;
		memset(dmi_ident, 0, sizeof(dmi_ident));
		host::io_reset();
		host::printk_clear();
	}
	void TearDown() override
	{
		io_delay_type = IO_DELAY_TYPE_0X80;
		io_delay_override = false;
		memset(dmi_ident, 0, sizeof(dmi_ident));
	}
	// The ports one delay wrote to.
	static std::vector<unsigned long> delay_ports()
	{
		host::io_reset();
		native_io_delay();
		std::vector<unsigned long> p;
		for (int i = 0; i < host::io_log_count(); i++)
			if (host::io_log(i).port && host::io_log(i).write)
				p.push_back(host::io_log(i).addr);
		return p;
	}
};

TEST_F(IoDelay, ParameterChoosesTheDelay)
{
	static const struct {
		const char *arg;
		int type;
		std::vector<unsigned long> ports;
	} cases[] = {
		{"0x80", IO_DELAY_TYPE_0X80, {0x80}},
		{"0xed", IO_DELAY_TYPE_0XED, {0xed}},
		{"udelay", IO_DELAY_TYPE_UDELAY, {}},
		{"none", IO_DELAY_TYPE_NONE, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.arg);
		io_delay_type = 5;
		io_delay_override = false;
		char arg[16];
		strcpy(arg, c.arg);
		EXPECT_EQ(io_delay_param(arg), 0);
		EXPECT_EQ(io_delay_type, c.type);
		EXPECT_TRUE(io_delay_override);
		EXPECT_EQ(delay_ports(), c.ports);
	}
}

TEST_F(IoDelay, BadParameterChangesNothing)
{
	for (const char *bad : {"", "0x8", "0x80 ", "UDELAY", "0xed0", "udelay\n"}) {
		SCOPED_TRACE(bad);
		char arg[16];
		strcpy(arg, bad);
		EXPECT_EQ(io_delay_param(arg), -EINVAL);
		EXPECT_EQ(io_delay_type, IO_DELAY_TYPE_0X80);
		EXPECT_FALSE(io_delay_override);
	}
	EXPECT_EQ(io_delay_param(nullptr), -EINVAL);
	EXPECT_FALSE(io_delay_override);
}

TEST_F(IoDelay, UnknownTypeBehavesAsPort0x80)
{
	io_delay_type = 7; // as the sysctl may set it
	EXPECT_EQ(delay_ports(), std::vector<unsigned long>{0x80});
	io_delay_type = -1;
	EXPECT_EQ(delay_ports(), std::vector<unsigned long>{0x80});
}

TEST_F(IoDelay, KnownLaptopBoardsUsePort0xed)
{
	static const struct {
		const char *board;
		const char *label;
	} boards[] = {
		{"30B7", "Compaq Presario V6000"}, {"30B9", "HP Pavilion dv9000z"}, {"30B8", "HP Pavilion dv6000"},
		{"30BF", "HP Pavilion tx1000"},    {"30D3", "Presario F700"},
	};
	for (const auto &b : boards) {
		SCOPED_TRACE(b.board);
		io_delay_type = IO_DELAY_TYPE_0X80;
		host::printk_clear();
		dmi_ident[DMI_BOARD_VENDOR] = "Quanta";
		dmi_ident[DMI_BOARD_NAME] = b.board;
		io_delay_init();
		EXPECT_EQ(io_delay_type, IO_DELAY_TYPE_0XED);
		char want[64];
		snprintf(want, sizeof(want), "%s: using 0xed I/O delay port\n", b.label);
		EXPECT_NE(strstr(host::printk_log(), want), nullptr) << host::printk_log();
		EXPECT_EQ(delay_ports(), std::vector<unsigned long>{0xed});
	}
}

TEST_F(IoDelay, OtherBoardsAndTheParameterWinOverTheTable)
{
	dmi_ident[DMI_BOARD_VENDOR] = "Quanta";
	dmi_ident[DMI_BOARD_NAME] = "30C0";
	io_delay_init();
	EXPECT_EQ(io_delay_type, IO_DELAY_TYPE_0X80);

	dmi_ident[DMI_BOARD_VENDOR] = "Other";
	dmi_ident[DMI_BOARD_NAME] = "30BF";
	io_delay_init();
	EXPECT_EQ(io_delay_type, IO_DELAY_TYPE_0X80);

	// "io_delay=udelay" then a matching board: the board is not applied.
	char arg[] = "udelay";
	ASSERT_EQ(io_delay_param(arg), 0);
	dmi_ident[DMI_BOARD_VENDOR] = "Quanta";
	io_delay_init();
	EXPECT_EQ(io_delay_type, IO_DELAY_TYPE_UDELAY);
	EXPECT_EQ(strstr(host::printk_log(), "I/O delay port"), nullptr);
	EXPECT_TRUE(delay_ports().empty());

	// A type already chosen otherwise is not switched either.
	io_delay_override = false;
	io_delay_type = IO_DELAY_TYPE_NONE;
	io_delay_init();
	EXPECT_EQ(io_delay_type, IO_DELAY_TYPE_NONE);
}

// ---- CMOS registers ----

// A model MC146818: 128 registers behind the index and data ports.
u8 cmos[128];
u8 cmos_index;
int uip_reads_left; // register A reads that still show an update in progress

bool cmos_device(u16 port, bool write, u32 *value, int size)
{
	if (port == RTC_PORT_INDEX) {
		if (write)
			cmos_index = *value & 0x7f;
		return write;
	}
	if (port != RTC_PORT_DATA)
		return false;
	if (write) {
		cmos[cmos_index] = static_cast<u8>(*value);
	} else {
		*value = cmos[cmos_index];
		if (cmos_index == RTC_REG_A && uip_reads_left > 0) {
			uip_reads_left--;
			*value |= RTC_UIP;
		}
	}
	return true;
}

class Cmos : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::io_reset();
		host::set_port_device(cmos_device);
		memset(cmos, 0, sizeof(cmos));
		cmos_index = 0;
		uip_reads_left = 0;
		host::printk_clear();
	}
	void TearDown() override { host::io_reset(); }

	static void set_clock(bool binary, bool h24, unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi,
			      unsigned s)
	{
		auto enc = [binary](unsigned v) -> u8 { return binary ? v : ((v / 10) << 4) | (v % 10); };
		cmos[RTC_REG_B] = (binary ? RTC_DM_BINARY : 0) | (h24 ? RTC_24H : 0);
		cmos[RTC_YEAR] = enc(y % 100);
		cmos[RTC_MONTH] = enc(mo);
		cmos[RTC_DAY_OF_MONTH] = enc(d);
		if (h24)
			cmos[RTC_HOURS] = enc(h);
		else
			cmos[RTC_HOURS] = enc(h % 12 ? h % 12 : 12) | (h >= 12 ? 0x80 : 0);
		cmos[RTC_MINUTES] = enc(mi);
		cmos[RTC_SECONDS] = enc(s);
	}
};

TEST_F(Cmos, RegisterAccessGoesThroughIndexAndData)
{
	cmos[0x0e] = 0x5a;
	EXPECT_EQ(rtc_cmos_read(0x0e), 0x5a);
	rtc_cmos_write(0xa5, 0x34);
	EXPECT_EQ(cmos[0x34], 0xa5);
	ASSERT_EQ(host::io_log_count(), 4);
	EXPECT_EQ(host::io_log(0).addr, 0x70UL);
	EXPECT_EQ(host::io_log(0).value, 0x0eU);
	EXPECT_FALSE(host::io_log(1).write);
	EXPECT_EQ(host::io_log(1).addr, 0x71UL);
	EXPECT_EQ(host::io_log(2).value, 0x34U);
	EXPECT_TRUE(host::io_log(3).write);
	EXPECT_EQ(host::io_log(3).addr, 0x71UL);
	EXPECT_EQ(cmos_lock, 0UL);
	EXPECT_EQ(cmos_lock_tag(0, 0x0a), 0x10aUL);
	EXPECT_EQ(cmos_lock_tag(3, 0x7f), 0x47fUL);
}

TEST_F(Cmos, ReaderWaitsWhileAnotherProcessorHoldsTheLock)
{
	cmos[RTC_REG_A] = 0x26;
	cmos_lock = cmos_lock_tag(1, RTC_REG_B);
	unsigned char got = 0;
	std::thread reader([&got] { got = rtc_cmos_read(RTC_REG_A); });
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	// No port was touched while the lock is held elsewhere.
	EXPECT_EQ(host::io_log_count(), 0);
	__atomic_store_n(&cmos_lock, 0UL, __ATOMIC_RELEASE);
	reader.join();
	EXPECT_EQ(got, 0x26);
	EXPECT_EQ(cmos_lock, 0UL);
}

TEST_F(Cmos, WallClockReadsEveryRegisterFormat)
{
	static const struct {
		bool binary, h24;
		unsigned y, mo, d, h, mi, s;
		s64 want;
	} cases[] = {
		{false, true, 2020, 2, 29, 12, 34, 56, 1582979696},
		{true, true, 2020, 2, 29, 12, 34, 56, 1582979696},
		{false, false, 2020, 2, 29, 12, 34, 56, 1582979696}, // 12 PM
		{true, false, 1999, 12, 31, 23, 59, 59, 946684799},
		{false, false, 2038, 1, 19, 0, 14, 8, 2147472848}, // 12 AM
		{false, true, 1970, 1, 1, 0, 0, 0, 0},
		{false, true, 2069, 12, 31, 23, 59, 59, 3155759999},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.y << "-" << c.mo << "-" << c.d << " " << c.h << " binary "
						<< c.binary << " 24h " << c.h24);
		set_clock(c.binary, c.h24, c.y, c.mo, c.d, c.h, c.mi, c.s);
		struct timespec64 ts = {-1, -1};
		read_persistent_clock64(&ts);
		EXPECT_EQ(ts.tv_sec, c.want);
		EXPECT_EQ(ts.tv_nsec, 0);
	}
}

TEST_F(Cmos, UpdateInProgressIsWaitedOutOrReportedAsTimeZero)
{
	set_clock(false, true, 2024, 3, 1, 1, 2, 3);
	uip_reads_left = 5;
	struct timespec64 ts;
	mach_get_cmos_time(&ts);
	EXPECT_EQ(ts.tv_sec, 1709254923);
	EXPECT_EQ(strstr(host::printk_log(), "Unable"), nullptr);

	uip_reads_left = 1 << 30; // the update never ends
	ts = {123, 456};
	mach_get_cmos_time(&ts);
	EXPECT_EQ(ts.tv_sec, 0);
	EXPECT_EQ(ts.tv_nsec, 0);
	EXPECT_NE(strstr(host::printk_log(), "Unable to read current time from RTC\n"), nullptr);
}

TEST_F(Cmos, GarbageRegistersReadAsTimeZero)
{
	set_clock(true, true, 2020, 13, 1, 0, 0, 0); // month 13
	struct timespec64 ts = {5, 5};
	mach_get_cmos_time(&ts);
	EXPECT_EQ(ts.tv_sec, 0);
	EXPECT_NE(strstr(host::printk_log(), "Unable to read current time from RTC\n"), nullptr);
}

TEST_F(Cmos, SetAndReadBack)
{
	for (bool binary : {false, true}) {
		for (bool h24 : {false, true}) {
			SCOPED_TRACE(testing::Message() << "binary " << binary << " 24h " << h24);
			set_clock(binary, h24, 2001, 1, 1, 0, 0, 0);
			const struct timespec64 when = {1582979696 + 9 * 3600, 0}; // 2020-02-29 21:34:56
			EXPECT_EQ(update_persistent_clock64(when), 0);
			EXPECT_EQ(cmos[RTC_REG_B] & RTC_SET, 0);
			struct timespec64 back;
			read_persistent_clock64(&back);
			EXPECT_EQ(back.tv_sec, when.tv_sec);
		}
	}
}

TEST_F(Cmos, UnrepresentableTimeIsRefused)
{
	const struct timespec64 before_1970 = {-86400, 0};
	EXPECT_EQ(mach_set_cmos_time(&before_1970), -EINVAL);
	EXPECT_NE(strstr(host::printk_log(),
			 "mach_set_cmos_time: Invalid RTC value: write of fffffffffffeae80 to RTC failed\n"),
		  nullptr)
		<< host::printk_log();
	EXPECT_EQ(host::io_log_count(), 0);

	host::printk_clear();
	const struct timespec64 year_2100 = {4102444800LL, 0}; // the registers hold 1970 to 2069
	EXPECT_EQ(mach_set_cmos_time(&year_2100), -EINVAL);
	EXPECT_NE(strstr(host::printk_log(), "mach_set_cmos_time: RTC write failed with error -22\n"), nullptr)
		<< host::printk_log();
}

TEST_F(Cmos, PlatformDeviceOnlyWithoutFirmwareDescriptionAndWithLegacyClock)
{
	x86_platform.legacy.rtc = 1;
	EXPECT_EQ(add_rtc_cmos(), 0);
	EXPECT_NE(strstr(host::printk_log(), "registered platform RTC device (no PNP device found)\n"), nullptr);
	host::printk_clear();
	x86_platform.legacy.rtc = 0;
	EXPECT_EQ(add_rtc_cmos(), -ENODEV);
	EXPECT_EQ(strstr(host::printk_log(), "registered"), nullptr);
}

} // namespace
