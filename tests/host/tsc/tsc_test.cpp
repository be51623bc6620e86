// TSC calibration: the CPUID and model-register sources against recorded
// tables, the fast PIT method against a modelled 8254, the conversion
// records, and the early start-up path that puts them together.
#include <string>
#include <gtest/gtest.h>

#include <kavro/delay.h>
#include <kavro/string.h>
#include <x86/cpufeature.h>
#include <x86/i8259.h>
#include <x86/processor.h>
#include <x86/tsc.h>
#include <x86/x86_init.h>

#include "cpuid_services.h"
#include "host_layer.h"
#include "hwaccess_services.h"
#include "tsc_services.h"

namespace {

// The log without level and continuation markers.
std::string log_text()
{
	std::string out;
	for (const char *p = host::printk_log(); *p; p++) {
		if (*p == '\001' && p[1]) {
			p++;
			continue;
		}
		out += *p;
	}
	return out;
}

// A boot processor of the given make, with the given highest basic leaf.
void processor(u8 vendor, u8 family, u8 model, int level)
{
	memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
	memset(forced_set_mask, 0, sizeof(forced_set_mask));
	boot_cpu_data.vendor = vendor;
	boot_cpu_data.family = family;
	boot_cpu_data.model = model;
	boot_cpu_data.cpuid_level = level;
	host::cpuid_set_table(nullptr, 0);
	host::msr_reset();
	host::printk_clear();
	lapic_timer_period = 0;
}

bool forced(unsigned int bit) { return forced_set_mask[bit / 32] & (1U << (bit % 32)); }

// --- The 8254 model: channel 2, counting at 1193182 Hz of a TSC at tsc_hz ---

struct pit_model {
	u64 tsc_hz = 2000000000ULL;
	u64 io_cycles = 500; // what one port access costs
	bool frozen = false; // a counter that never moves
	bool loaded = false;
	int write_bytes = 0;
	bool high_next = false;
	u16 latched = 0;
	u64 load_tsc = 0;
} pit;

u16 pit_count()
{
	if (!pit.loaded || pit.frozen)
		return 0xffff;
	const u64 ticks = (host::tsc_now() - pit.load_tsc) * 1193182ULL / pit.tsc_hz;
	return static_cast<u16>(0xffff - ticks);
}

bool pit_device(u16 port, bool write, u32 *value, int size)
{
	host::tsc_advance(pit.io_cycles);
	if (port == 0x43 && write) {
		if (*value == 0xb0) {
			pit.loaded = false;
			pit.write_bytes = 0;
			pit.high_next = false;
		}
		return true;
	}
	if (port != 0x42)
		return false;
	if (write) {
		if (++pit.write_bytes == 2) {
			pit.loaded = true;
			pit.load_tsc = host::tsc_now();
		}
		return true;
	}
	if (!pit.high_next)
		pit.latched = pit_count();
	*value = pit.high_next ? pit.latched >> 8 : pit.latched & 0xff;
	pit.high_next = !pit.high_next;
	return false;
}

class Tsc : public ::testing::Test {
protected:
	void SetUp() override
	{
		processor(X86_VENDOR_INTEL, 6, 3, 1);
		pit = pit_model{};
		host::io_reset();
		host::set_port_device(pit_device);
		host::tsc_set(1000000, 20);
		legacy_pic = &default_legacy_pic;
		saved_lpj = loops_per_jiffy;
	}
	void TearDown() override
	{
		host::set_port_device(nullptr);
		legacy_pic = &default_legacy_pic;
		loops_per_jiffy = saved_lpj;
		tsc_khz = 0;
		cpu_khz = 0;
		tsc_early_value = 0;
		tsc_sched_clock_key = false;
		memset(cyc2ns_latches, 0, sizeof(cyc2ns_latches));
	}
	unsigned long saved_lpj = 0;
};

// --- CPUID leaves 0x15 and 0x16 ---

TEST_F(Tsc, CrystalRatioFromCpuid)
{
	struct row {
		const char *what;
		u8 vendor, model;
		int level;
		u32 den, num, crystal_hz, base_mhz;
		unsigned long khz;
		unsigned int lapic_period;
	};
	const row rows[] = {
		{ "crystal reported", X86_VENDOR_INTEL, 0x8e, 0x16, 2, 200, 24000000, 2000, 2400000, 240000 },
		{ "no crystal, model 0x5f: 25 MHz", X86_VENDOR_INTEL, 0x5f, 0x15, 1, 100, 0, 0, 2500000, 250000 },
		{ "no crystal, from the base frequency", X86_VENDOR_INTEL, 0x8e, 0x16, 1, 100, 0, 2000, 2000000, 200000 },
		{ "crystal below 1 kHz counts as unreported", X86_VENDOR_INTEL, 0x8e, 0x16, 3, 250, 999, 1800, 1800000, 216000 },
		{ "no crystal and no leaf 0x16", X86_VENDOR_INTEL, 0x8e, 0x15, 1, 100, 0, 0, 0, 0 },
		{ "base frequency product below numerator", X86_VENDOR_INTEL, 0x8e, 0x16, 1, 100, 0, 0, 0, 0 },
		{ "zero numerator", X86_VENDOR_INTEL, 0x8e, 0x16, 2, 0, 24000000, 2000, 0, 0 },
		{ "zero denominator", X86_VENDOR_INTEL, 0x8e, 0x16, 0, 200, 24000000, 2000, 0, 0 },
		{ "leaf 0x15 beyond the highest leaf", X86_VENDOR_INTEL, 0x8e, 0x14, 2, 200, 24000000, 2000, 0, 0 },
		{ "not Intel", X86_VENDOR_AMD, 0x8e, 0x16, 2, 200, 24000000, 2000, 0, 0 },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		processor(r.vendor, 6, r.model, r.level);
		const host::cpuid_row table[] = {
			{ 0x15, 0, r.den, r.num, r.crystal_hz, 0 },
			{ 0x16, 0, r.base_mhz, 0, 0, 0 },
		};
		host::cpuid_set_table(table, 2);
		EXPECT_EQ(native_calibrate_tsc(), r.khz);
		EXPECT_EQ(lapic_timer_period, r.lapic_period);
		EXPECT_EQ(forced(X86_FEATURE_TSC_KNOWN_FREQ), r.khz != 0);
		EXPECT_FALSE(forced(X86_FEATURE_TSC_RELIABLE));
	}
}

TEST_F(Tsc, GoldmontCrystalIsReliable)
{
	processor(X86_VENDOR_INTEL, 6, 0x5c, 0x15);
	const host::cpuid_row table[] = { { 0x15, 0, 2, 176, 19200000, 0 } };
	host::cpuid_set_table(table, 1);
	EXPECT_EQ(native_calibrate_tsc(), 1689600UL);
	EXPECT_TRUE(forced(X86_FEATURE_TSC_KNOWN_FREQ));
	EXPECT_TRUE(forced(X86_FEATURE_TSC_RELIABLE));
}

// --- Model registers ---

TEST_F(Tsc, FrequencyFromModelRegisters)
{
	struct row {
		const char *what;
		u8 model;
		u64 ratio_msr_value; // in 0xce or 0x198, as the model uses
		u32 fsb_index;
		unsigned long khz;
		unsigned int lapic_period;
	};
	const row rows[] = {
		{ "0x37 mul/div 1/1", 0x37, 20 << 8, 1, 2000000, 1000000 },
		{ "0x37 mul/div 4/3, rounded", 0x37, 11 << 8, 2, 1466667, 1333330 },
		{ "0x4c mul/div 5/6 rounded", 0x4c, 16 << 8, 0, 1333333, 833330 },
		{ "0x4c index uses four bits", 0x4c, 16 << 8, 8 | 0x30, 1400000, 875000 },
		{ "0x37 mask drops bit 3", 0x37, 20 << 8, 9, 2000000, 1000000 },
		{ "0x27 perf status bits 40-44", 0x27, u64(12) << 40 | u64(0x80) << 40, 5, 1198080, 998400 },
		{ "0x35 133.2 MHz", 0x35, u64(10) << 40, 1, 1332000, 1332000 },
		{ "0x75 fixed 78 MHz", 0x75, 30 << 8, 9, 2340000, 780000 },
		{ "0x5a index 3 is 1/1", 0x5a, 24 << 8, 3, 2400000, 1000000 },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		processor(X86_VENDOR_INTEL, 6, r.model, 0xb);
		host::msr_define(0, r.model == 0x27 || r.model == 0x35 ? 0x198 : 0xce, r.ratio_msr_value);
		host::msr_define(0, 0xcd, r.fsb_index | 0xabcd0000ULL);
		EXPECT_EQ(cpu_khz_from_msr(), r.khz);
		EXPECT_EQ(lapic_timer_period, r.lapic_period);
		EXPECT_TRUE(forced(X86_FEATURE_TSC_KNOWN_FREQ));
		EXPECT_TRUE(forced(X86_FEATURE_TSC_RELIABLE));
		EXPECT_EQ(log_text(), "");
	}
}

TEST_F(Tsc, ModelRegistersUnknownIndexOrModel)
{
	processor(X86_VENDOR_INTEL, 6, 0x27, 0xb);
	host::msr_define(0, 0x198, u64(12) << 40);
	host::msr_define(0, 0xcd, 0);
	EXPECT_EQ(cpu_khz_from_msr(), 0UL);
	EXPECT_EQ(log_text(), "tsc: Error MSR_FSB_FREQ index 0 is unknown\n");

	for (u8 vendor : { X86_VENDOR_INTEL, X86_VENDOR_AMD }) {
		processor(vendor, vendor == X86_VENDOR_INTEL ? 6 : 0x17, vendor == X86_VENDOR_INTEL ? 0x8e : 0x37, 0xd);
		host::msr_define(0, 0xce, 20 << 8);
		host::msr_define(0, 0xcd, 1);
		EXPECT_EQ(cpu_khz_from_msr(), 0UL);
		EXPECT_FALSE(forced(X86_FEATURE_TSC_KNOWN_FREQ));
	}
}

// --- Fast PIT calibration ---

TEST_F(Tsc, QuickPitMeasuresTheCounter)
{
	for (u64 hz : { 2000000000ULL, 1000000000ULL, 3333333333ULL }) {
		SCOPED_TRACE(hz);
		SetUp();
		pit.tsc_hz = hz;
		const unsigned long khz = quick_pit_calibrate();
		const unsigned long want = static_cast<unsigned long>(hz / 1000);
		EXPECT_NEAR(static_cast<double>(khz), static_cast<double>(want), want / 1000.0);
		EXPECT_EQ(log_text(), "tsc: Fast TSC calibration using PIT\n");
		// Channel 2 gated on with the speaker off, mode 0 from 0xffff.
		ASSERT_GE(host::io_log_count(), 5);
		EXPECT_EQ(host::port_value(0x61) & 3, 1u);
	}
}

TEST_F(Tsc, QuickPitFailures)
{
	// A counter that never moves.
	pit.frozen = true;
	EXPECT_EQ(quick_pit_calibrate(), 0UL);
	EXPECT_EQ(log_text(), "tsc: Fast TSC calibration failed\n");

	// Port reads so slow that 50 ms cannot reach 500 ppm: silent.
	SetUp();
	pit.io_cycles = 15000;
	EXPECT_EQ(quick_pit_calibrate(), 0UL);
	EXPECT_EQ(log_text(), "");

	// No legacy PIC, no PIT: the ports are left alone.
	SetUp();
	legacy_pic = &null_legacy_pic;
	EXPECT_EQ(quick_pit_calibrate(), 0UL);
	EXPECT_EQ(host::io_log_count(), 0);
}

// --- Conversion records ---

TEST_F(Tsc, WideProductKeepsItsHighBits)
{
	EXPECT_EQ(mul_u64_u32_shr(1ULL << 40, 1U << 31, 31), 1ULL << 40);
	EXPECT_EQ(mul_u64_u32_shr(0xffffffffffULL, 3, 1), 0xffffffffffULL * 3 / 2);
	// x * (2^32 - 1) / 2^32 = x - x / 2^32, rounded down.
	const u64 x = 0x123456789abcULL;
	EXPECT_EQ(mul_u64_u32_shr(x, 0xffffffffU, 32), x - (x >> 32) - 1);
}

TEST_F(Tsc, ShiftOf32IsStoredAs31)
{
	u32 mult, shift;
	clocks_calc_mult_shift(&mult, &shift, 2000000, 1000000, 0);
	ASSERT_EQ(shift, 32u);
	ASSERT_EQ(mult, 1U << 31);

	__set_cyc2ns_scale(2000000, 0, 0);
	struct cyc2ns_data d;
	cyc2ns_read_begin(&d);
	cyc2ns_read_end();
	EXPECT_EQ(d.shift, 31u);
	EXPECT_EQ(d.multiplier, 1U << 30);
	EXPECT_EQ(native_sched_clock_from_tsc(2000000000ULL), 1000000000ULL);
	// Both copies written, sequence moved twice.
	EXPECT_EQ(cyc2ns_latches[0].sequence, 2u);
	EXPECT_EQ(cyc2ns_latches[0].data[0].multiplier, cyc2ns_latches[0].data[1].multiplier);
}

TEST_F(Tsc, ScaleChangeKeepsTheClockContinuous)
{
	const u64 t1 = 5000000000ULL, t2 = 9000000000ULL;
	__set_cyc2ns_scale(2400000, 0, t1);
	EXPECT_EQ(native_sched_clock_from_tsc(t1), 0u);
	const u64 before = native_sched_clock_from_tsc(t2);
	EXPECT_NEAR(static_cast<double>(before), 4e9 / 2.4, 2.0);
	__set_cyc2ns_scale(1000000, 0, t2);
	EXPECT_NEAR(static_cast<double>(native_sched_clock_from_tsc(t2)), static_cast<double>(before), 1.0);
	// One nanosecond per cycle from there on.
	EXPECT_EQ(native_sched_clock_from_tsc(t2 + 1000) - native_sched_clock_from_tsc(t2), 1000u);
	// Another processor's record is untouched.
	EXPECT_EQ(cyc2ns_latches[1].sequence, 0u);
	// No frequency, no change.
	__set_cyc2ns_scale(0, 0, t2);
	EXPECT_EQ(cyc2ns_latches[0].sequence, 4u);
}

// --- Early start-up ---

TEST_F(Tsc, EarlyInitChoosesAndLogs)
{
	struct row {
		const char *what;
		u32 base_mhz;      // leaf 0x16: the processor frequency
		unsigned long early_khz; // "tsc_early_khz"
		unsigned int cpu, tsc;
		const char *log;
	};
	const row rows[] = {
		{ "processor far from TSC takes its value", 2000, 0, 2400000, 2400000,
		  "tsc: Detected 2400.000 MHz processor\n" },
		{ "close values both kept", 2300, 0, 2300000, 2400000,
		  "tsc: Detected 2300.000 MHz processor\ntsc: Detected 2400.000 MHz TSC" },
		{ "early parameter wins over CPUID", 2300, 2299123, 2300000, 2299123,
		  "tsc: Detected 2300.000 MHz processor\ntsc: Detected 2299.123 MHz TSC" },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		TearDown();
		SetUp();
		processor(X86_VENDOR_INTEL, 6, 0x8e, 0x16);
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_TSC);
		const host::cpuid_row table[] = { { 0x15, 0, 2, 200, 24000000, 0 }, { 0x16, 0, r.base_mhz, 0, 0, 0 } };
		host::cpuid_set_table(table, 2);
		tsc_early_value = r.early_khz;
		tsc_early_init();
		EXPECT_EQ(cpu_khz, r.cpu);
		EXPECT_EQ(tsc_khz, r.tsc);
		EXPECT_EQ(log_text(), r.log);
		EXPECT_TRUE(tsc_sched_clock_key);
		EXPECT_EQ(loops_per_jiffy, static_cast<unsigned long>(r.tsc) * 10);
		EXPECT_EQ(cyc2ns_latches[0].sequence, 2u);
	}
}

TEST_F(Tsc, EarlyInitWithoutFrequencyOrCounter)
{
	// A TSC but no way to measure it (no leaves, no model MSRs, no PIC).
	legacy_pic = &null_legacy_pic;
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_TSC);
	const unsigned long lpj = loops_per_jiffy;
	tsc_early_init();
	EXPECT_EQ(tsc_khz, 0u);
	EXPECT_FALSE(tsc_sched_clock_key);
	EXPECT_EQ(loops_per_jiffy, lpj);

	// No TSC at all: nothing is measured.
	processor(X86_VENDOR_INTEL, 6, 0x8e, 0x16);
	const host::cpuid_row table[] = { { 0x15, 0, 2, 200, 24000000, 0 } };
	host::cpuid_set_table(table, 1);
	tsc_early_init();
	EXPECT_EQ(tsc_khz, 0u);
	EXPECT_EQ(host::cpuid_calls(), 0);
}

} // namespace

// --- Boot parameters ---

namespace {

void reset_params()
{
	tsc_reliable_flag = 0;
	tsc_watchdog_requested = 0;
	tsc_watchdog_forbidden = 0;
	tsc_recalibrate_requested = 0;
	tsc_marked_unstable = 0;
	host::printk_clear();
}

TEST_F(Tsc, BootParameters)
{
	struct row {
		const char *what;
		const char *values[2]; // given in order; null ends
		int reliable, requested, forbidden, recalibrate, unstable;
		const char *log;
	};
	const row rows[] = {
		{ "reliable", { "reliable" }, 1, 0, 0, 0, 0, "" },
		{ "unstable", { "unstable" }, 0, 0, 0, 0, 1, "tsc: Marking TSC unstable due to boot parameter\n" },
		{ "recalibrate", { "recalibrate" }, 0, 0, 0, 1, 0, "" },
		{ "watchdog", { "watchdog" }, 0, 1, 0, 0, 0, "" },
		{ "nowatchdog then watchdog keeps it off", { "nowatchdog", "watchdog" }, 0, 0, 1, 0, 0,
		  "tsc: tsc_setup: tsc=watchdog overridden by earlier tsc=nowatchdog\n" },
		{ "watchdog then nowatchdog turns it off", { "watchdog", "nowatchdog" }, 0, 0, 1, 0, 0,
		  "tsc: tsc_setup: Overriding earlier tsc=watchdog with tsc=nowatchdog\n" },
		{ "other values are ignored", { "reliable,unstable", "Reliable" }, 0, 0, 0, 0, 0, "" },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		reset_params();
		for (const char *v : r.values) {
			if (!v)
				break;
			char buf[32];
			strscpy(buf, v, sizeof(buf));
			EXPECT_EQ(tsc_setup(buf), 1);
		}
		EXPECT_EQ(tsc_reliable_flag, r.reliable);
		EXPECT_EQ(tsc_watchdog_requested, r.requested);
		EXPECT_EQ(tsc_watchdog_forbidden, r.forbidden);
		EXPECT_EQ(tsc_recalibrate_requested, r.recalibrate);
		EXPECT_EQ(tsc_marked_unstable, r.unstable);
		EXPECT_EQ(log_text(), r.log);
	}
}

TEST_F(Tsc, MarkedUnstableOnce)
{
	reset_params();
	EXPECT_EQ(notsc_setup(nullptr), 1);
	char buf[] = "unstable";
	tsc_setup(buf);
	EXPECT_EQ(check_tsc_unstable(), 1);
	EXPECT_EQ(log_text(), "tsc: Marking TSC unstable due to boot parameter notsc\n");
	reset_params();
}

} // namespace
