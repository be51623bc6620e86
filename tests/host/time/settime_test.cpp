// Changing the timekeeper from outside the tick (setting and stepping the
// wall clock, the timezone warp, sleep time) and relating device clocks to
// system time (snapshots, cross-timestamps, base clocks), on a timekeeper
// record whose counter runs at one nanosecond per cycle.
#include <gtest/gtest.h>

#include <string>

#include <kavro/clocksource.h>
#include <kavro/string.h>
#include <kavro/time64.h>
#include <kavro/timekeeper_internal.h>
#include <kavro/timekeeping.h>

#include "../../../kernel/timekeeping/tk_internal.h"

namespace {
constexpr s64 NS = 1000000000;
constexpr u32 SHIFT = 10;
constexpr u32 MULT = 1u << SHIFT; // one ns per cycle

struct clocksource test_cs;
struct clocksource_base test_base;
struct timekeeper tk;

s64 ts_ns(const struct timespec64 &ts) { return ts.tv_sec * NS + ts.tv_nsec; }
s64 wall_ns() { return tk.real_seconds * NS + static_cast<s64>(tk.mono.shifted_ns >> tk.mono.shift); }
s64 mono_ns() { return wall_ns() + ts_ns(tk.real_to_mono); }

// The bases as the timekeeper's update step derives them.
void refresh_bases()
{
	tk.mono.base = (tk.real_seconds + tk.real_to_mono.tv_sec) * NS + tk.real_to_mono.tv_nsec;
	tk.mono.real_base = tk.mono.base + tk.mono_to_real_offset;
	tk.raw.base = static_cast<ktime_t>(tk.raw_seconds) * NS;
}

// Wall clock 1,700,000,000.5 s, 100 s after boot, TAI 37 s ahead, the
// counter at 5,000,000 at the last update.
void reset_timekeeper()
{
	memset(&test_cs, 0, sizeof(test_cs));
	test_cs.mask = ~0ULL;
	test_cs.max_cycles = 1ULL << 40;
	test_cs.mult = MULT;
	test_cs.shift = SHIFT;
	test_cs.id = CSID_X86_TSC;
	test_cs.frequency_khz = 2000000; // 2 GHz
	test_cs.name = "test";
	memset(&tk, 0, sizeof(tk));
	for (struct tk_read_base *b : {&tk.mono, &tk.raw}) {
		b->clock = &test_cs;
		b->mask = ~0ULL;
		b->mult = MULT;
		b->shift = SHIFT;
		b->cycles_at_update = 5000000;
	}
	tk.real_seconds = 1700000000;
	tk.mono.shifted_ns = 500000000ULL << SHIFT;
	tk.raw_seconds = 100;
	tk_set_real_to_mono(&tk, {-1699999901, 500000000});
	tk_set_tai_offset(&tk, 37);
	tk.clock_set_sequence = 7;
	tk.source_change_sequence = 3;
	refresh_bases();
}

class Timekeeper : public ::testing::Test {
protected:
	void SetUp() override { reset_timekeeper(); }
};
} // namespace

// The timezone warp steps the fixture's timekeeper.
int timekeeping_inject_offset(const struct timespec64 *delta) { return tk_inject_offset(&tk, delta); }

TEST_F(Timekeeper, OffsetsFollowRealToMono)
{
	EXPECT_EQ(mono_ns(), 100 * NS);
	EXPECT_EQ(tk.mono_to_real_offset, 1699999900 * NS + 500000000);
	EXPECT_EQ(tk.mono_to_tai_offset, tk.mono_to_real_offset + 37 * NS);
}

// Setting the wall clock moves real time and TAI, never monotonic time;
// a time before the boot instant's epoch or an invalid one changes nothing.
TEST_F(Timekeeper, SetWallTime)
{
	struct {
		struct timespec64 ts;
		int ret;
	} cases[] = {
		{{2000000000, 250}, 0},
		{{100, 0}, 0},		     // exactly the monotonic time: the epoch is the boot instant
		{{99, 999999999}, -22},	     // the boot instant would precede the epoch
		{{8277292035, 999999999}, 0}, // the latest time that may be set
		{{8277292036, 0}, -22},
		{{2000000000, -1}, -22},
		{{2000000000, 1000000000}, -22},
		{{-1, 0}, -22},
	};
	for (auto &c : cases) {
		reset_timekeeper();
		const s64 mono = mono_ns(), wall = wall_ns();
		EXPECT_EQ(tk_set_wall_time(&tk, &c.ts), c.ret) << c.ts.tv_sec << "." << c.ts.tv_nsec;
		EXPECT_EQ(mono_ns(), mono) << c.ts.tv_sec;
		EXPECT_EQ(wall_ns(), c.ret ? wall : ts_ns(c.ts)) << c.ts.tv_sec;
		EXPECT_EQ(tk.mono_to_real_offset, wall_ns() - mono) << c.ts.tv_sec;
		EXPECT_EQ(tk.mono_to_tai_offset, tk.mono_to_real_offset + 37 * NS) << c.ts.tv_sec;
		EXPECT_GE(tk.real_to_mono.tv_nsec, 0);
		EXPECT_LT(tk.real_to_mono.tv_nsec, NS);
	}
}

// Stepping by an offset: nanoseconds must be normalised, the result must be
// a time that may be set and the monotonic clock must stay at or after the
// epoch.
TEST_F(Timekeeper, InjectOffset)
{
	struct {
		struct timespec64 off;
		int ret;
	} cases[] = {
		{{3600, 0}, 0},
		{{-3601, 500000000}, 0},	     // back 3600.5 s
		{{-1699999901, 500000000}, 0},   // back to the monotonic time exactly
		{{-1699999901, 499999999}, -22}, // one nanosecond further
		{{0, 1000000000}, -22},
		{{0, -1}, -22},
		{{6577292035, 500000000}, -22}, // past the latest time that may be set
		{{6577292035, 0}, 0},
	};
	for (auto &c : cases) {
		reset_timekeeper();
		const s64 mono = mono_ns(), wall = wall_ns();
		EXPECT_EQ(tk_inject_offset(&tk, &c.off), c.ret) << c.off.tv_sec << "." << c.off.tv_nsec;
		EXPECT_EQ(mono_ns(), mono) << c.off.tv_sec;
		EXPECT_EQ(wall_ns(), c.ret ? wall : wall + ts_ns(c.off)) << c.off.tv_sec;
		EXPECT_EQ(tk.mono_to_real_offset, wall_ns() - mono) << c.off.tv_sec;
		EXPECT_LT(tk.mono.shifted_ns, static_cast<u64>(NS) << SHIFT);
	}
}

// A persistent clock in local time: the first timezone set moves the wall
// clock by the minutes west.
TEST_F(Timekeeper, WarpByTheTimezone)
{
	struct timezone_rec saved = sys_tz;
	bool saved_local = persistent_clock_is_local;
	for (int west : {-120, 330, 0}) {
		reset_timekeeper();
		persistent_clock_is_local = false;
		sys_tz.tz_minuteswest = west;
		const s64 mono = mono_ns(), wall = wall_ns();
		timekeeping_warp_clock();
		EXPECT_EQ(wall_ns(), wall + west * 60 * NS) << west;
		EXPECT_EQ(mono_ns(), mono) << west;
		EXPECT_EQ(persistent_clock_is_local, west != 0) << west;
	}
	sys_tz = saved;
	persistent_clock_is_local = saved_local;
}

// Sleep moves the wall and boot clocks together and is counted in the
// histogram; an invalid delta changes nothing.
TEST_F(Timekeeper, SleepTimeMovesWallAndBootClocks)
{
	const s64 mono = mono_ns(), wall = wall_ns();
	const unsigned int bin2 = tk_debug_sleep_time_count(2);
	const unsigned int bin0 = tk_debug_sleep_time_count(0);
	struct timespec64 three = {3, 250000000}, half = {0, 500000000}, bad = {-1, 0};

	tk_inject_sleeptime(&tk, &three);
	EXPECT_EQ(wall_ns(), wall + 3250000000LL);
	EXPECT_EQ(mono_ns(), mono);
	EXPECT_EQ(tk.mono_to_boot_offset, 3250000000LL);
	EXPECT_EQ(tk.mono_to_boot_ts.tv_sec, 3);
	EXPECT_EQ(tk.mono_to_boot_ts.tv_nsec, 250000000);
	tk_inject_sleeptime(&tk, &half);
	tk_inject_sleeptime(&tk, &bad);
	EXPECT_EQ(tk.mono_to_boot_offset, 3750000000LL);
	EXPECT_EQ(wall_ns(), wall + 3750000000LL);
	EXPECT_EQ(tk_debug_sleep_time_count(2), bin2 + 1);
	EXPECT_EQ(tk_debug_sleep_time_count(0), bin0 + 1);

	char buf[2048];
	size_t n = tk_debug_sleep_time_show(buf, sizeof(buf));
	std::string text(buf, n);
	EXPECT_EQ(text.rfind("      time (secs)        count\n------------------------------\n", 0), 0u) << text;
	EXPECT_NE(text.find("         2 - 4          "), std::string::npos) << text;
	EXPECT_NE(text.find("         0 - 1          "), std::string::npos) << text;
}

TEST_F(Timekeeper, SnapshotReadsOneCounterValue)
{
	struct system_time_snapshot snap;

	tk.raw.shifted_ns = 250ULL << SHIFT;
	tk_snapshot(&tk, 5000000 + 1234, &snap);
	EXPECT_EQ(snap.cycles, 5001234u);
	EXPECT_EQ(snap.real, wall_ns() + 1234);
	EXPECT_EQ(snap.raw, 100 * NS + 250 + 1234);
	EXPECT_EQ(snap.cs_id, CSID_X86_TSC);
	EXPECT_EQ(snap.clock_set_sequence, 7u);
	EXPECT_EQ(snap.source_change_sequence, 3u);
}

// A device counter value becomes clocksource cycles: the clocksource's own
// as is, a base clock's through its ratio and offset, anything else -19.
TEST_F(Timekeeper, CounterValueConversion)
{
	test_base = {CSID_X86_ART, 0, 1000, 3, 2};
	test_cs.base = &test_base;
	struct {
		struct system_counterval scv;
		int ret;
		u64 cycles;
	} cases[] = {
		{{777, CSID_X86_TSC, false}, 0, 777},
		{{10, CSID_X86_ART, false}, 0, 1015},	  // 10 * 3 / 2 + 1000
		{{11, CSID_X86_ART, false}, 0, 1016},	  // the fraction is dropped
		{{1ULL << 62, CSID_X86_ART, false}, 0, (1ULL << 62) / 2 * 3 + 1000}, // no overflow
		{{500, CSID_X86_ART, true}, 0, 2000},	  // 500 ns at 2 GHz + 1000
		{{10, CSID_GENERIC, false}, -19, 0},
		{{10, CSID_X86_KVM_CLK, false}, -19, 0},
	};
	for (auto &c : cases) {
		u64 cycles;
		EXPECT_EQ(tk_counterval_to_cycles(&test_cs, &c.scv, &cycles), c.ret) << c.scv.cycles;
		if (!c.ret) {
			EXPECT_EQ(cycles, c.cycles) << c.scv.cycles;
		}
	}
	u64 cycles;
	struct system_counterval art = {10, CSID_X86_ART, false};
	test_base.numerator = 0;
	EXPECT_EQ(tk_counterval_to_cycles(&test_cs, &art, &cycles), -19);
	test_cs.base = nullptr;
	test_base.numerator = 3;
	EXPECT_EQ(tk_counterval_to_cycles(&test_cs, &art, &cycles), -19);
}

TEST(CrossTimestamp, CounterIntervalsWrap)
{
	EXPECT_TRUE(tk_cycles_in_interval(10, 20, 10));
	EXPECT_TRUE(tk_cycles_in_interval(10, 20, 20));
	EXPECT_FALSE(tk_cycles_in_interval(10, 20, 9));
	EXPECT_FALSE(tk_cycles_in_interval(10, 20, 21));
	EXPECT_TRUE(tk_cycles_in_interval(~0ULL - 5, 5, 2));
	EXPECT_TRUE(tk_cycles_in_interval(~0ULL - 5, 5, ~0ULL));
	EXPECT_FALSE(tk_cycles_in_interval(~0ULL - 5, 5, 6));
}

// A counter value after the last update gives the system times directly; one
// before it needs a history snapshot to interpolate back from the update.
TEST_F(Timekeeper, CrossTimestampWithinTheCurrentInterval)
{
	struct system_device_crosststamp xts;
	struct tk_crosststamp_state st;
	struct system_counterval scv = {5000400, CSID_X86_TSC, false};
	const s64 wall = wall_ns();

	ASSERT_EQ(tk_crosststamp(&tk, &scv, 5001000, &xts, &st), 0);
	EXPECT_FALSE(st.interpolate);
	EXPECT_EQ(xts.sys_realtime, wall + 400);
	EXPECT_EQ(xts.sys_monoraw, 100 * NS + 400);

	scv.cycles = 4999000;
	ASSERT_EQ(tk_crosststamp(&tk, &scv, 5001000, &xts, &st), 0);
	EXPECT_TRUE(st.interpolate);
	EXPECT_EQ(st.cycles, 4999000u);
	EXPECT_EQ(st.cycles_at_update, 5000000u);
	EXPECT_EQ(xts.sys_realtime, wall);
	// Without history the value cannot be placed.
	EXPECT_EQ(tk_crosststamp_interpolate(nullptr, &st, &xts), -22);

	scv.cs_id = CSID_GENERIC;
	EXPECT_EQ(tk_crosststamp(&tk, &scv, 5001000, &xts, &st), -19);
}

// Interpolation over a history: the history at cycle 1,000,000, the update
// at 5,000,000, the clocks running one nanosecond per cycle in between.
TEST(CrossTimestamp, InterpolationOverAHistory)
{
	const ktime_t real_h = 1700000000LL * NS, raw_h = 50 * NS;
	const struct system_time_snapshot history = {1000000, real_h, raw_h, CSID_X86_TSC, 7, 3};
	struct tk_crosststamp_state st = {true, 0, 5000000, 7, 3, 1024, 1024};
	struct {
		u64 cycles;
		int ret;
	} cases[] = {
		{4000000, 0}, // near the update: backward from the result
		{1500000, 0}, // near the history: forward from it
		{3000000, 0}, // halfway
		{5000000, 0},
		{1000000, 0},
		{999999, -22}, // before the history
	};
	for (auto &c : cases) {
		st.cycles = c.cycles;
		struct system_device_crosststamp xts = {0, real_h + 4000000, raw_h + 4000000};
		EXPECT_EQ(tk_crosststamp_interpolate(&history, &st, &xts), c.ret) << c.cycles;
		if (c.ret)
			continue;
		const s64 d = static_cast<s64>(c.cycles) - 1000000;
		EXPECT_EQ(xts.sys_monoraw, raw_h + d) << c.cycles;
		EXPECT_EQ(xts.sys_realtime, real_h + d) << c.cycles;
	}

	// The clocksource changed since the history was taken.
	st.cycles = 4000000;
	st.source_change_sequence = 4;
	struct system_device_crosststamp xts = {0, real_h + 4000000, raw_h + 4000000};
	EXPECT_EQ(tk_crosststamp_interpolate(&history, &st, &xts), -22);

	// The clock was set since: the real correction is the raw one at the
	// steered rate, taken back from the result (real moved 1 h forward).
	st.source_change_sequence = 3;
	st.clock_set_sequence = 8;
	st.mono_mult = 1030;
	xts = {0, real_h + 3600 * NS + 4000000, raw_h + 4000000};
	ASSERT_EQ(tk_crosststamp_interpolate(&history, &st, &xts), 0);
	EXPECT_EQ(xts.sys_monoraw, raw_h + 3000000);
	EXPECT_EQ(xts.sys_realtime, real_h + 3600 * NS + 4000000 - 1000000LL * 1030 / 1024);
}

TEST(CrossTimestamp, ScalingReportsOverflow)
{
	u64 v = 1000;
	EXPECT_EQ(tk_scale64_check_overflow(3, 4, &v), 0);
	EXPECT_EQ(v, 750u);
	v = (1ULL << 62) + 12345;
	EXPECT_EQ(tk_scale64_check_overflow(1ULL << 61, 1ULL << 62, &v), -75);

	// The same through an interpolation over a long history.
	const struct system_time_snapshot history = {0, 0, 0, CSID_X86_TSC, 1, 1};
	struct tk_crosststamp_state st = {true, 1ULL << 61, 1ULL << 62, 1, 1, 1024, 1024};
	struct system_device_crosststamp xts = {0, static_cast<ktime_t>((1ULL << 62) + 12345),
						static_cast<ktime_t>((1ULL << 62) + 12345)};
	EXPECT_EQ(tk_crosststamp_interpolate(&history, &st, &xts), -75);
}

// Real time to a base clock's value: the inverse of the conversion above.
TEST_F(Timekeeper, RealTimeToBaseClock)
{
	test_base = {CSID_X86_ART, 0, 1000, 3, 2};
	test_cs.base = &test_base;
	tk.mono.shifted_ns = 500ULL << SHIFT; // the update was 500 ns into its second
	refresh_bases();
	const ktime_t at_update = tk.mono.real_base + 500;
	u64 v;

	ASSERT_TRUE(tk_real_to_base_clock(&tk.mono, at_update + 3000, CSID_X86_ART, &v));
	EXPECT_EQ(v, (5000000 + 3000 - 1000) * 2 / 3);
	// Between the read base and the update: before the update's counter value.
	ASSERT_TRUE(tk_real_to_base_clock(&tk.mono, at_update - 300, CSID_X86_ART, &v));
	EXPECT_EQ(v, (5000000 - 300 - 1000) * 2 / 3);
	EXPECT_FALSE(tk_real_to_base_clock(&tk.mono, tk.mono.real_base - 1, CSID_X86_ART, &v));
	EXPECT_FALSE(tk_real_to_base_clock(&tk.mono, at_update, CSID_X86_KVM_CLK, &v));
	// delta << shift would not leave a byte of headroom.
	EXPECT_FALSE(tk_real_to_base_clock(&tk.mono, tk.mono.real_base + (1LL << 47), CSID_X86_ART, &v));
	EXPECT_TRUE(tk_real_to_base_clock(&tk.mono, tk.mono.real_base + (1LL << 45), CSID_X86_ART, &v));
	test_cs.base = nullptr;
	EXPECT_FALSE(tk_real_to_base_clock(&tk.mono, at_update, CSID_X86_ART, &v));
}
