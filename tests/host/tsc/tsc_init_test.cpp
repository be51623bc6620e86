// The slow TSC calibration against the PIT with the HPET or PM timer as
// reference, the late start-up path, and the clock sources with their
// refinement pass, against modelled timers.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include <kavro/clocksource.h>
#include <kavro/cpufreq.h>
#include <kavro/cpumask.h>
#include <kavro/string.h>
#include <kavro/workqueue.h>
#include <x86/cpufeature.h>
#include <x86/i8259.h>
#include <x86/tsc.h>
#include <x86/x86_init.h>

#include "cpuid_services.h"
#include "host_layer.h"
#include "hwaccess_services.h"
#include "tsc_services.h"

namespace {

// The modelled machine: a TSC at tsc_hz, channel 2 of the PIT signalling
// its terminal count on port 0x61 bit 5, and a reference timer.
struct machine {
	u64 tsc_hz = 2000000000ULL;
	u64 io_cycles = 500;
	// Every measurement gets one poll this many cycles long (0: none).
	u64 spike_cycles = 0;
	int spike_at_poll = 100;
	bool pm_timer = false;
	u64 pm_hz = 3579545; // the rate the PM timer really counts at
	bool hpet = false;
	u32 hpet_period_fs = 10000000; // 100 MHz
	u32 latch = 0;
	int latch_bytes = 0;
	u64 load_tsc = 0;
	int polls = 0;
	std::vector<u32> latches;
} m;

bool pit_device(u16 port, bool write, u32 *value, int size)
{
	host::tsc_advance(m.io_cycles);
	if (port == 0x43 && write) {
		m.latch_bytes = 0;
		return true;
	}
	if (port == 0x42 && write) {
		m.latch = m.latch_bytes++ ? (m.latch & 0xff) | (*value << 8) : *value;
		if (m.latch_bytes == 2) {
			m.load_tsc = host::tsc_now();
			m.polls = 0;
			m.latches.push_back(m.latch);
		}
		return true;
	}
	if (port == 0x61 && !write) {
		if (m.spike_cycles && ++m.polls == m.spike_at_poll)
			host::tsc_advance(m.spike_cycles);
		const u64 ticks = (host::tsc_now() - m.load_tsc) * 1193182ULL / m.tsc_hz;
		*value = (*value & ~0x20u) | (m.latch_bytes == 2 && ticks >= m.latch ? 0x20u : 0);
		return false;
	}
	return false;
}

// Clock-source registrations, in order.
std::vector<std::string> cs_events;

void reset_machine()
{
	m = machine{};
	host::io_reset();
	host::set_port_device(pit_device);
	host::tsc_set(1000000, 20);
	host::printk_clear();
	legacy_pic = &default_legacy_pic;
	cs_events.clear();
	memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
	memset(forced_set_mask, 0, sizeof(forced_set_mask));
	memset(forced_clear_mask, 0, sizeof(forced_clear_mask));
	boot_cpu_data.vendor = X86_VENDOR_INTEL;
	boot_cpu_data.family = 6;
	boot_cpu_data.model = 3;
	boot_cpu_data.cpuid_level = 1;
	host::cpuid_set_table(nullptr, 0);
	host::msr_reset();
	tsc_khz = cpu_khz = 0;
	tsc_marked_unstable = 0;
	tsc_reliable_flag = tsc_watchdog_forbidden = tsc_watchdog_requested = tsc_recalibrate_requested = 0;
	clocksource_tsc_early.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY;
	clocksource_tsc.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_VALID_FOR_HRES |
				CLOCK_SOURCE_MUST_VERIFY | CLOCK_SOURCE_VERIFY_PERCPU;
	x86_platform.calibrate_cpu = native_calibrate_cpu_early;
}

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

bool logged(const char *text) { return log_text().find(text) != std::string::npos; }

class TscSlow : public ::testing::Test {
protected:
	void SetUp() override { reset_machine(); }
	void TearDown() override
	{
		host::set_port_device(nullptr);
		tsc_khz = cpu_khz = 0;
		tsc_marked_unstable = 0;
		tsc_sched_clock_key = false;
		x86_platform.calibrate_cpu = native_calibrate_cpu_early;
	}
};

} // namespace

// The reference timers and the clock-source registry, as the test machine has them.
u32 acpi_pm_read_early()
{
	if (!m.pm_timer)
		return 0;
	return static_cast<u32>(host::tsc_now() * m.pm_hz / m.tsc_hz) & 0xffffff;
}
int is_hpet_enabled() { return m.hpet; }
u32 hpet_readl(u32 offset)
{
	if (offset == 0x004)
		return m.hpet_period_fs;
	if (offset == 0x0f0)
		return static_cast<u32>(host::tsc_now() * (1000000000000000ULL / m.hpet_period_fs) / m.tsc_hz);
	return 0;
}
// The registry calls of the code under test are redirected here by the link
// (see link-options.cmake beside this file).
extern "C" int record_register(struct clocksource *cs, u32 scale, u32 freq)
	__asm__("__wrap__Z28__clocksource_register_scaleP11clocksourcejj");
extern "C" int record_unregister(struct clocksource *cs) __asm__("__wrap__Z22clocksource_unregisterP11clocksource");
extern "C" int record_register(struct clocksource *cs, u32 scale, u32 freq)
{
	cs_events.push_back(std::string("register ") + cs->name + " " + std::to_string(freq));
	return 0;
}
extern "C" int record_unregister(struct clocksource *cs)
{
	cs_events.push_back(std::string("unregister ") + cs->name);
	return 0;
}

TEST_F(TscSlow, PitMatchesReference)
{
	struct {
		const char *what;
		bool hpet;
		const char *line;
	} const cases[] = {
		{"PM timer", false, "tsc: PIT calibration matches PMTIMER. 1 loops\n"},
		{"HPET", true, "tsc: PIT calibration matches HPET. 1 loops\n"},
	};
	for (const auto &t : cases) {
		reset_machine();
		m.pm_timer = !t.hpet;
		m.hpet = t.hpet;
		const unsigned long khz = pit_hpet_ptimer_calibrate_cpu();
		EXPECT_TRUE(logged(t.line)) << t.what << ":\n" << log_text();
		EXPECT_NEAR(static_cast<double>(khz), 2000000.0, 2000.0) << t.what;
		EXPECT_EQ(m.latches.size(), 1u);
		EXPECT_EQ(m.latches[0], 11931u);
	}
}

TEST_F(TscSlow, DisturbedPitFallsBackToReference)
{
	// One poll of every measurement is stretched, as by system-management
	// mode: the PIT fails three times, the last time with the long latch.
	m.spike_cycles = 10000000;
	m.pm_timer = true;
	const unsigned long khz = pit_hpet_ptimer_calibrate_cpu();
	EXPECT_TRUE(logged("tsc: Unable to calibrate against PIT\n")) << log_text();
	EXPECT_TRUE(logged("tsc: using PMTIMER reference calibration\n")) << log_text();
	EXPECT_NEAR(static_cast<double>(khz), 2000000.0, 2000.0);
	ASSERT_EQ(m.latches.size(), 3u);
	EXPECT_EQ(m.latches[1], 11931u);
	EXPECT_EQ(m.latches[2], 59659u);
}

TEST_F(TscSlow, OutcomesWithoutAgreement)
{
	struct {
		const char *what;
		bool pit_ok, pm;
		u64 pm_hz;
		unsigned long khz_min, khz_max;
		const char *lines[2];
	} const cases[] = {
		{"PIT only", true, false, 0, 1998000, 2000000, {"tsc: Using PIT calibration value\n", nullptr}},
		{"nothing", false, false, 0, 0, 0,
		 {"tsc: Unable to calibrate against PIT\n", "tsc: No reference (HPET/PMTIMER) available\n"}},
		// The reference finds 2209.8 MHz: the PIT is at 90.5% of it and matches.
		{"90 percent", true, true, 3239729, 2209000, 2210500, {"tsc: PIT calibration matches PMTIMER. 1 loops\n", nullptr}},
		// The reference says 1785714 kHz: 112%, no match.
		{"112 percent", true, true, 4009090, 1998000, 2000000,
		 {"tsc: PIT calibration deviates from PMTIMER: ", "tsc: Using PIT calibration value\n"}},
	};
	for (const auto &t : cases) {
		reset_machine();
		if (!t.pit_ok)
			m.spike_cycles = 10000000;
		m.pm_timer = t.pm;
		if (t.pm_hz)
			m.pm_hz = t.pm_hz;
		const unsigned long khz = pit_hpet_ptimer_calibrate_cpu();
		EXPECT_GE(khz, t.khz_min) << t.what;
		EXPECT_LE(khz, t.khz_max) << t.what;
		for (const char *line : t.lines) {
			if (line) {
				EXPECT_TRUE(logged(line)) << t.what << ": " << line << "\n" << log_text();
			}
		}
	}
}

TEST_F(TscSlow, WithoutLegacyPicThePitFails)
{
	legacy_pic = &null_legacy_pic;
	m.pm_timer = true;
	EXPECT_GT(pit_hpet_ptimer_calibrate_cpu(), 0UL);
	EXPECT_TRUE(logged("tsc: Unable to calibrate against PIT\n")) << log_text();
	EXPECT_TRUE(logged("tsc: using PMTIMER reference calibration\n")) << log_text();
	EXPECT_TRUE(m.latches.empty());
}

TEST_F(TscSlow, LateStartUpRegistersTheEarlyClockSource)
{
	boot_cpu_data.capability[0] |= 1U << (X86_FEATURE_TSC % 32);
	m.pm_timer = true;
	tsc_init();
	EXPECT_EQ(x86_platform.calibrate_cpu, native_calibrate_cpu);
	EXPECT_TRUE(logged("tsc: Detected ")) << log_text();
	EXPECT_NEAR(static_cast<double>(tsc_khz), 2000000.0, 2000.0);
	EXPECT_TRUE(tsc_sched_clock_key);
	EXPECT_EQ(tsc_loops_per_jiffy, static_cast<unsigned long>(tsc_khz) * 10);
	ASSERT_EQ(cs_events.size(), 1u);
	EXPECT_EQ(cs_events[0], "register tsc-early " + std::to_string(tsc_khz));
	EXPECT_TRUE(clocksource_tsc_early.flags & CLOCK_SOURCE_MUST_VERIFY);

	// The refinement: one sample now, one a second later. Within 1% the
	// longer measurement wins; further off, the start-up value stays.
	struct {
		unsigned int start_khz;
		bool refined;
	} const cases[] = {{1990000, true}, {1900000, false}};
	for (const auto &t : cases) {
		cs_events.clear();
		host::printk_clear();
		tsc_khz = t.start_khz;
		init_tsc_clocksource();
		tsc_refine_calibration_work(nullptr);
		EXPECT_TRUE(cs_events.empty());
		host::tsc_advance(m.tsc_hz);
		tsc_refine_calibration_work(nullptr);
		EXPECT_EQ(logged("tsc: Refined TSC clocksource calibration: "), t.refined) << log_text();
		if (t.refined) {
			EXPECT_NEAR(static_cast<double>(tsc_khz), 2000000.0, 200.0);
		} else {
			EXPECT_EQ(tsc_khz, t.start_khz);
		}
		ASSERT_EQ(cs_events.size(), 2u);
		EXPECT_EQ(cs_events[0], "register tsc " + std::to_string(tsc_khz));
		EXPECT_EQ(cs_events[1], "unregister tsc-early");
	}
}

TEST_F(TscSlow, NoFrequencyLeavesTheTscUnstable)
{
	boot_cpu_data.capability[0] |= 1U << (X86_FEATURE_TSC % 32);
	boot_cpu_data.capability[4] |= 1U << (X86_FEATURE_TSC_DEADLINE_TIMER % 32);
	legacy_pic = &null_legacy_pic;
	tsc_init();
	EXPECT_TRUE(logged("tsc: No reference (HPET/PMTIMER) available\n")) << log_text();
	EXPECT_TRUE(logged("tsc: Marking TSC unstable due to could not calculate TSC khz\n")) << log_text();
	EXPECT_TRUE(check_tsc_unstable());
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER));
	EXPECT_TRUE(clocksource_tsc.flags & CLOCK_SOURCE_UNSTABLE);
	EXPECT_TRUE(cs_events.empty());
	// Nothing to register later either, only the early source to drop.
	init_tsc_clocksource();
	EXPECT_TRUE(cs_events.empty());
}

TEST_F(TscSlow, KnownFrequencyRegistersAtOnce)
{
	tsc_khz = 2400000;
	boot_cpu_data.capability[0] |= 1U << (X86_FEATURE_TSC % 32);
	setup_force_cpu_cap(X86_FEATURE_TSC_KNOWN_FREQ);
	init_tsc_clocksource();
	ASSERT_EQ(cs_events.size(), 2u);
	EXPECT_EQ(cs_events[0], "register tsc 2400000");
	EXPECT_EQ(cs_events[1], "unregister tsc-early");
}

TEST_F(TscSlow, Synchronisation)
{
	boot_cpu_data.capability[0] |= 1U << (X86_FEATURE_TSC % 32);
	struct {
		u8 vendor;
		bool constant;
		unsigned int packages;
		int unsynchronized;
	} const cases[] = {
		{X86_VENDOR_AMD, false, 1, 0},
		{X86_VENDOR_AMD, false, 2, 1},
		{X86_VENDOR_AMD, true, 2, 0},
		{X86_VENDOR_INTEL, false, 2, 0},
	};
	const unsigned int saved = __max_logical_packages;
	for (const auto &t : cases) {
		boot_cpu_data.vendor = t.vendor;
		if (t.constant)
			boot_cpu_data.capability[3] |= 1U << (X86_FEATURE_CONSTANT_TSC % 32);
		else
			boot_cpu_data.capability[3] &= ~(1U << (X86_FEATURE_CONSTANT_TSC % 32));
		__max_logical_packages = t.packages;
		EXPECT_EQ(unsynchronized_tsc(), t.unsynchronized) << int(t.vendor) << " " << t.packages;
	}
	__max_logical_packages = saved;
	mark_tsc_unstable("test");
	EXPECT_EQ(unsynchronized_tsc(), 1);
}

namespace {
struct notifier_entry *cpufreq_nb;
}
int cpufreq_register_notifier(struct notifier_entry *nb, unsigned int list)
{
	cpufreq_nb = nb;
	return 0;
}

TEST_F(TscSlow, FrequencyChangesFollowTheClock)
{
	boot_cpu_data.capability[0] |= 1U << (X86_FEATURE_TSC % 32);
	cpufreq_nb = nullptr;
	tsc_khz = 2000000;
	boot_cpu_data.loops_per_jiffy = 20000000;
	cpufreq_register_tsc_scaling();
	ASSERT_NE(cpufreq_nb, nullptr);
	auto notify = [](unsigned long when, unsigned int old_khz, unsigned int new_khz) {
		cpufreq_freqs f = {0, old_khz, new_khz, 0};
		cpufreq_nb->notifier_call(cpufreq_nb, when, &f);
	};

	// With two processors online their TSCs would drift apart.
	const int online = atomic_read(&__num_online_cpus);
	atomic_set(&__num_online_cpus, 2);
	notify(CPUFREQ_POSTCHANGE, 2000000, 1000000);
	EXPECT_EQ(tsc_khz, 2000000u);
	EXPECT_TRUE(logged("tsc: Marking TSC unstable due to cpufreq changes on SMP\n")) << log_text();
	atomic_set(&__num_online_cpus, 1);
	tsc_marked_unstable = 0;
	host::printk_clear();

	// A decrease is applied after the change, an increase before it.
	notify(CPUFREQ_PRECHANGE, 2000000, 1000000);
	EXPECT_EQ(tsc_khz, 2000000u);
	notify(CPUFREQ_POSTCHANGE, 2000000, 1000000);
	EXPECT_EQ(tsc_khz, 1000000u);
	EXPECT_EQ(boot_cpu_data.loops_per_jiffy, 10000000u);
	EXPECT_TRUE(logged("tsc: Marking TSC unstable due to cpufreq changes\n")) << log_text();
	notify(CPUFREQ_PRECHANGE, 1000000, 1500000);
	EXPECT_EQ(tsc_khz, 1500000u);
	notify(CPUFREQ_POSTCHANGE, 1000000, 1500000);
	EXPECT_EQ(tsc_khz, 1500000u);
	atomic_set(&__num_online_cpus, online);

	// A constant-rate TSC needs no notifier.
	cpufreq_nb = nullptr;
	boot_cpu_data.capability[3] |= 1U << (X86_FEATURE_CONSTANT_TSC % 32);
	cpufreq_register_tsc_scaling();
	EXPECT_EQ(cpufreq_nb, nullptr);
}

TEST_F(TscSlow, DelayCalibrationReuse)
{
	memset(cpu_info, 0, sizeof(cpu_info));
	cpu_info[0].loops_per_jiffy = 12345;
	EXPECT_EQ(calibrate_delay_is_known(), 0UL);
	cpu_info[0].capability[3] |= 1U << (X86_FEATURE_CONSTANT_TSC % 32);
	EXPECT_EQ(calibrate_delay_is_known(), 12345UL);
	memset(cpu_info, 0, sizeof(cpu_info));
}

TEST_F(TscSlow, SchedulerClockContinuesAcrossSuspend)
{
	tsc_khz = 2000000;
	tsc_sched_clock_key = true;
	memset(cyc2ns_latches, 0, sizeof(cyc2ns_latches));
	__set_cyc2ns_scale(tsc_khz, 0, host::tsc_now());
	host::tsc_advance(2000000000ULL); // a second
	tsc_save_sched_clock_state();
	const u64 before = sched_clock();
	// The counter restarts from a low value on resume.
	host::tsc_set(1000, 20);
	tsc_restore_sched_clock_state();
	const u64 after = sched_clock();
	EXPECT_GE(after, before);
	EXPECT_LT(after - before, 1000000u);
	memset(cyc2ns_latches, 0, sizeof(cyc2ns_latches));
}
