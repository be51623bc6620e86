// The ACPI PM timer driver against a modelled chipset: configuration space
// with one bridge function, the PM timer port and PIT channel 2.
#include <gtest/gtest.h>

#include <kavro/clocksource.h>
#include <kavro/timekeeping.h>

#include "hwaccess_services.h"
#include "time_services.h"

extern u32 pmtmr_ioport;

namespace {
constexpr u16 PMTMR_PORT = 0x608;

// The chipset: a bridge at bus 0, slot 7, function 3.
u16 chip_vendor, chip_device;
u8 chip_rev;
u32 conf_addr;

// Time advances 10 us per access of port 0x61; the timer runs at rate_pct
// per cent of its nominal 3.579545 MHz. A list of values, if given, is read
// out first. PIT channel 2 counts 30 ms down from 35,795 once loaded; its
// count can be latched and read low byte first.
u64 model_ns;
u64 pit_deadline;
u32 pit_latched;
int pit_latch_byte;
unsigned int rate_pct;
const u32 *pm_script;
int pm_script_len, pm_script_pos;

bool chipset(u16 port, bool write, u32 *value, int size)
{
	if (port == 0xcf8 && write) {
		conf_addr = *value;
		return true;
	}
	if (port >= 0xcfc && port < 0xd00 && !write) {
		u32 slot = (conf_addr >> 11) & 0x1f, func = (conf_addr >> 8) & 7, reg = conf_addr & 0xfc;
		u32 v = 0xffffffff;
		if (slot == 7 && (func == 0 || func == 3)) {
			if (reg == 0)
				v = func == 3 ? (static_cast<u32>(chip_device) << 16) | chip_vendor : 0x70008086;
			else if (reg == 8)
				v = func == 3 ? chip_rev : 0;
			else if (reg == 0x0c)
				v = 0x800000; // multi-function
		}
		*value = v >> (8 * (port & 3));
		return false;
	}
	if (port == 0x42 && write) {
		pit_deadline = model_ns + 30000000;
		return false;
	}
	if (port == 0x43 && write && *value == 0x80) {
		const u64 start = pit_deadline - 30000000;
		pit_latched = (35795 - static_cast<u32>((model_ns - start) * 1193182 / 1000000000)) & 0xffff;
		pit_latch_byte = 0;
		return false;
	}
	if (port == 0x42 && !write) {
		*value = (pit_latched >> (8 * pit_latch_byte++)) & 0xff;
		return false;
	}
	if (port == 0x61 && !write) {
		model_ns += 10000;
		*value = model_ns >= pit_deadline ? 0x20 : 0;
		return false;
	}
	if (port == PMTMR_PORT && !write) {
		if (pm_script_pos < pm_script_len) {
			*value = pm_script[pm_script_pos++];
		} else {
			model_ns += 300; // a port read takes a while
			*value = static_cast<u32>(model_ns * 3579545ULL / 1000000000ULL * rate_pct / 100);
		}
		return false;
	}
	return false;
}

void model(u16 vendor, u16 device, u8 rev, unsigned int rate, const u32 *script = nullptr, int len = 0)
{
	host::io_reset();
	host::set_port_device(chipset);
	chip_vendor = vendor;
	chip_device = device;
	chip_rev = rev;
	model_ns = 1000000000;
	pit_deadline = ~0ULL;
	rate_pct = rate;
	pm_script = script;
	pm_script_len = len;
	pm_script_pos = 0;
	pmtmr_ioport = PMTMR_PORT;
}

// The clocksource the registry chose: the driver's once it registered.
struct clocksource *chosen()
{
	clocksource_done_booting();
	return host_tk.current;
}

int pm_reads()
{
	int n = 0;
	for (int i = 0; i < host::io_log_count(); i++)
		n += host::io_log(i).port && host::io_log(i).addr == PMTMR_PORT;
	return n;
}
} // namespace

TEST(AcpiPm, ChipsetQuirks)
{
	struct {
		u16 vendor, device;
		u8 rev;
		bool workaround;
	} cases[] = {
		{0x8086, 0x7113, 2, true},  {0x8086, 0x7113, 3, false}, {0x8086, 0x24c0, 5, true},
		{0x1166, 0x0009, 0, true},  {0x8086, 0x7000, 0, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << c.vendor << ":" << c.device << " rev " << int(c.rev));
		EXPECT_EQ(acpi_pm_check_chipset(c.vendor, c.device, c.rev), c.workaround);
	}
}

// A PIIX4 of revision 2 found in configuration space: the verified read,
// which reads until three values are in order, and the lower rating.
TEST(AcpiPm, WorkaroundFoundAtStartUpReadsThreeTimes)
{
	model(0x8086, 0x7113, 2, 100);
	ASSERT_EQ(init_acpi_pm_clocksource(), 0);
	struct clocksource *cs = chosen();
	ASSERT_NE(cs, nullptr);
	EXPECT_STREQ(cs->name, "acpi_pm");
	EXPECT_EQ(cs->rating, 120);

	// A torn read (0x300) between two good ones is retried.
	static const u32 torn[] = {0x100, 0x300, 0x102, 0x103, 0x104, 0x105};
	model(0x8086, 0x7113, 2, 100, torn, 6);
	EXPECT_EQ(cs->read(cs), 0x104u);
	EXPECT_EQ(pm_reads(), 6);
}

// The start-up checks: the counter must move forward (a wrap near zero is
// fine) and run at its rate against PIT channel 2.
TEST(AcpiPm, StartUpChecks)
{
	static const u32 wraps[] = {0xfffff0, 0x000010};
	static const u32 backwards[] = {0x800000, 0x700000};
	// whole: the rate check takes its whole 30 ms window, because the rate
	// after 3 ms is not clearly inside the limits.
	struct {
		const char *what;
		unsigned int rate;
		const u32 *script;
		int len;
		int ret;
		bool whole;
	} cases[] = {
		{"nominal rate", 100, nullptr, 0, 0, false},
		{"3 % slow", 97, nullptr, 0, 0, false},
		{"4 % fast", 104, nullptr, 0, 0, true},
		{"6 % slow", 94, nullptr, 0, -19, true},
		{"130 %", 130, nullptr, 0, -19, true},
		{"wrap near zero", 100, wraps, 2, 0, false},
		{"counter went back", 100, backwards, 2, -22, false},
		{"counter stands still", 0, nullptr, 0, -19, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		model(0x8086, 0x7000, 0, c.rate, c.script, c.len);
		const u64 t0 = model_ns;
		EXPECT_EQ(init_acpi_pm_clocksource(), c.ret);
		if (c.ret != -22 && c.rate) {
			EXPECT_EQ(model_ns - t0 >= 30000000, c.whole) << (model_ns - t0) << " ns";
		}
		EXPECT_EQ(pmtmr_ioport, c.ret ? 0u : PMTMR_PORT);
		if (!c.ret) {
			struct clocksource *cs = chosen();
			EXPECT_STREQ(cs->name, "acpi_pm");
			EXPECT_EQ(clocksource_unregister(cs), 0);
		}
	}
	host::io_reset();
}
