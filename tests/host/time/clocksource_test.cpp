// Conversion factors and the clocksource registry.
#include <gtest/gtest.h>

#include <kavro/clocksource.h>
#include <kavro/string.h>

#include "time_services.h"

namespace {
u64 fake_counter;
u64 fake_read(struct clocksource *) { return fake_counter; }

bool mult_fits(u32 mult, u32 from, u32 maxsec)
{
	u64 cycles = static_cast<u64>(maxsec) * from, prod;
	return !__builtin_mul_overflow(cycles, static_cast<u64>(mult), &prod);
}
} // namespace

TEST(Clocksource, MultShiftIsPreciseAndSafeForTheRange)
{
	struct {
		u32 from, to, maxsec;
	} cases[] = {{1193182, 1000000000, 3599}, {3579545, 1000000000, 1199}, {3579545, 1000000000, 4},
		     {2000000000, 1000000000, 600}, {1000000000, 10000000, 1}, {100, 1000000000, 42949672}};
	for (auto c : cases) {
		u32 mult, shift;
		clocks_calc_mult_shift(&mult, &shift, c.from, c.to, c.maxsec);
		SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " for " << c.maxsec << " s");
		EXPECT_TRUE(mult_fits(mult, c.from, c.maxsec));
		// One second of input converts to one second of output, to
		// within the rounding of one step of the multiplier.
		u64 one_sec = (static_cast<u64>(c.from) * mult) >> shift;
		u64 err = one_sec > c.to ? one_sec - c.to : c.to - one_sec;
		EXPECT_LE(err, (static_cast<u64>(c.from) >> shift) + 1);
	}
}

TEST(Clocksource, UpdateFreqDerivesLimits)
{
	struct clocksource cs = {};
	cs.read = fake_read;
	cs.mask = CLOCKSOURCE_MASK(32);
	cs.name = "pm32";
	__clocksource_update_freq_scale(&cs, 1, 3579545);
	u32 mult, shift;
	// 0xffffffff / 3579545 = 1199 s: no 600 s cap for a 32-bit counter.
	clocks_calc_mult_shift(&mult, &shift, 3579545, 1000000000, 1199);
	EXPECT_EQ(cs.mult, mult);
	EXPECT_EQ(cs.shift, shift);
	EXPECT_EQ(cs.mult_adjust_limit, static_cast<u32>(static_cast<u64>(cs.mult) * 11 / 100));
	EXPECT_EQ(cs.uncertainty_ns, 200000u);
	EXPECT_EQ(cs.max_delta, 0xdffffffdULL); // seven eighths of the mask
	EXPECT_GT(cs.max_idle_ns, 0u);

	// A delta beyond seven eighths of the range is a counter that went
	// backwards: no time passes.
	EXPECT_EQ(clocksource_delta_to_ns(&cs, 100, 99), 0u);
	EXPECT_EQ(clocksource_delta_to_ns(&cs, 0, 3579545), (3579545ULL * cs.mult) >> cs.shift);

	struct clocksource wide = {};
	wide.read = fake_read;
	wide.mask = CLOCKSOURCE_MASK(64);
	wide.name = "wide";
	__clocksource_update_freq_scale(&wide, 1000, 2000000); // 2 GHz in kHz
	clocks_calc_mult_shift(&mult, &shift, 2000000, 1000000, 600 * 1000);
	EXPECT_EQ(wide.mult, mult);
	EXPECT_EQ(wide.shift, shift);
	EXPECT_EQ(wide.uncertainty_ns, 200000u);
	EXPECT_EQ(clocksource_delta_to_ns(&wide, 0, 2000000000ULL), 1000000000u);
}

TEST(Clocksource, RegistrySelectionAndOverride)
{
	static struct clocksource a = {}, b = {}, c = {}, d = {};
	struct {
		struct clocksource *cs;
		const char *name;
		int rating;
	} defs[] = {{&a, "alpha", 100}, {&b, "beta", 100}, {&c, "gamma", 300}, {&d, "delta", 400}};
	for (auto &def : defs) {
		def.cs->read = fake_read;
		def.cs->mask = CLOCKSOURCE_MASK(32);
		def.cs->name = def.name;
		def.cs->rating = def.rating;
		def.cs->flags = CLOCK_SOURCE_IS_CONTINUOUS;
	}

	// Nothing is chosen before booting has finished.
	clocksource_register_hz(&a, 1000000);
	EXPECT_EQ(host_tk.current, nullptr);
	clocksource_done_booting();
	EXPECT_EQ(host_tk.current, &a);
	EXPECT_STREQ(clocksource_current_name(), "alpha");
	EXPECT_TRUE(a.flags & CLOCK_SOURCE_VALID_FOR_HRES);

	// Equal rating: the earlier registration stays in front.
	clocksource_register_hz(&b, 1000000);
	EXPECT_EQ(host_tk.current, &a);
	clocksource_register_hz(&c, 1000000);
	EXPECT_EQ(host_tk.current, &c);

	EXPECT_EQ(clocksource_set_override("beta\n", 5), 0);
	EXPECT_EQ(host_tk.current, &b);
	char long_name[33];
	memset(long_name, 'x', 32);
	long_name[32] = 0;
	EXPECT_EQ(clocksource_set_override(long_name, 32), -22);
	EXPECT_EQ(clocksource_set_override("", 0), -22);
	EXPECT_EQ(host_tk.current, &b);
	// A lone newline empties the override: the best one again.
	EXPECT_EQ(clocksource_set_override("\n", 1), 0);
	EXPECT_EQ(host_tk.current, &c);

	// Timekeeping refusing a clocksource keeps the old one.
	host_tk.refuse = 1;
	clocksource_register_hz(&d, 1000000);
	EXPECT_EQ(host_tk.current, &c);
	EXPECT_STREQ(clocksource_current_name(), "gamma");
	host_tk.refuse = 0;
	clocksource_change_rating(&d, 50);
	EXPECT_EQ(host_tk.current, &c);

	// Unregistering the current one falls back to the next best.
	EXPECT_EQ(clocksource_unregister(&c), 0);
	EXPECT_EQ(host_tk.current, &a);
	// Marked unstable from outside: re-rated to 0 by the watchdog thread.
	clocksource_mark_unstable(&a);
	EXPECT_TRUE(a.flags & CLOCK_SOURCE_UNSTABLE);
	host_run_clocksource_rerating();
	EXPECT_EQ(a.rating, 0);
	EXPECT_EQ(host_tk.current, &b);
	EXPECT_EQ(clocksource_unregister(&c), 0); // not registered any more
	EXPECT_EQ(clocksource_unregister(&a), 0);
	EXPECT_EQ(clocksource_unregister(&d), 0);
	EXPECT_EQ(clocksource_unregister(&b), 0);
	// Only jiffies is left: it cannot go.
	EXPECT_STREQ(clocksource_current_name(), "jiffies");
	EXPECT_EQ(clocksource_unregister(clocksource_default_clock()), -16);
}
