// The clocksource watchdog against modelled counters: a trusted 1 MHz
// counter watches others whose rate and read delays a case chooses.
#include <gtest/gtest.h>

#include <kavro/clocksource.h>
#include <kavro/jiffies.h>
#include <kavro/string.h>
#include <kavro/timer.h>

#include "bits_services.h"
#include "time_services.h"

namespace {
u64 model_ns; // the true time
u64 wd_read_cost, cs_read_cost;
long cs_reads;

u64 wd_read(struct clocksource *)
{
	u64 v = model_ns / 1000;
	model_ns += wd_read_cost;
	return v;
}

struct watched {
	struct clocksource cs;
	u32 ppm_fast; // how much faster than true time it runs
};

u64 watched_read(struct clocksource *cs)
{
	auto *w = reinterpret_cast<struct watched *>(cs);
	cs_reads++;
	u64 v = model_ns / 1000 + model_ns / 1000 * w->ppm_fast / 1000000;
	model_ns += cs_read_cost;
	return v;
}

class Watchdog : public testing::Test {
protected:
	struct clocksource ref = {};

	void SetUp() override
	{
		host::set_cpus(0xf, 0xf, 0x1, 4); // the timer stays on processor 0
		init_timers();
		model_ns = 1000000000;
		wd_read_cost = cs_read_cost = 0;
		cs_reads = 0;
		ref.read = wd_read;
		ref.mask = CLOCKSOURCE_MASK(32);
		ref.name = "ref";
		ref.rating = 150;
		ref.flags = CLOCK_SOURCE_IS_CONTINUOUS;
		clocksource_done_booting();
		clocksource_register_hz(&ref, 1000000);
	}
	void TearDown() override
	{
		EXPECT_EQ(clocksource_unregister(&ref), 0);
		host::set_cpus(0xf, 0xf, 0xf, 4);
	}
	static void init(struct watched *w, const char *name, int rating, u32 ppm)
	{
		w->cs.read = watched_read;
		w->cs.mask = CLOCKSOURCE_MASK(32);
		w->cs.name = name;
		w->cs.rating = rating;
		w->cs.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY;
		w->ppm_fast = ppm;
	}
	static void tick(int n)
	{
		while (n--) {
			model_ns += 10000000;
			host_advance_jiffies(1);
			run_timer_softirq();
		}
	}
	// Registers a watched clocksource; a timer runs the tick after it is
	// due, so one tick here lines the passes up with the watchdog's.
	static void watch(struct watched *w)
	{
		clocksource_register_hz(&w->cs, 1000000);
		tick(1);
	}
	// Half a second of true time and ticks, with due timers run.
	static void pass(int n = 1) { tick(50 * n); }
};
} // namespace

// The fast and the good clocksource are watched together: the one running
// 1 % fast goes at the second pass and the current choice falls back; the
// good one becomes fit for high resolution and is chosen in its place.
TEST_F(Watchdog, SkewedClocksourceIsDemotedAndAGoodOneTakesOver)
{
	static struct watched fast, good;
	init(&fast, "fast", 300, 10000);
	init(&good, "good", 250, 0);
	EXPECT_EQ(ref.uncertainty_ns, 200000u);
	watch(&good);
	clocksource_register_hz(&fast.cs, 1000000);
	EXPECT_EQ(host_tk.current, &fast.cs);
	EXPECT_FALSE(good.cs.flags & CLOCK_SOURCE_VALID_FOR_HRES);

	pass(); // first reading only
	EXPECT_TRUE(fast.cs.flags & CLOCK_SOURCE_WATCHDOG);
	EXPECT_FALSE(fast.cs.flags & CLOCK_SOURCE_UNSTABLE);
	pass();
	EXPECT_TRUE(fast.cs.flags & CLOCK_SOURCE_UNSTABLE);
	EXPECT_FALSE(fast.cs.flags & CLOCK_SOURCE_VALID_FOR_HRES);
	EXPECT_TRUE(good.cs.flags & CLOCK_SOURCE_VALID_FOR_HRES);
	EXPECT_TRUE(good.cs.flags & CLOCK_SOURCE_RESELECT);
	// Nothing changes until the watchdog thread has run.
	EXPECT_EQ(host_tk.current, &fast.cs);
	host_run_clocksource_rerating();
	EXPECT_EQ(fast.cs.rating, 0);
	EXPECT_FALSE(good.cs.flags & CLOCK_SOURCE_RESELECT);
	EXPECT_EQ(host_tk.current, &good.cs);

	// Further passes leave the demoted one alone.
	pass(2);
	host_run_clocksource_rerating();
	EXPECT_EQ(host_tk.current, &good.cs);
	EXPECT_EQ(clocksource_unregister(&fast.cs), 0);
	EXPECT_EQ(clocksource_unregister(&good.cs), 0);
	EXPECT_EQ(host_tk.current, &ref);
}

// Read delays: a busy machine skips the check and waits five minutes; a
// clocksource whose own read is too slow on every retry is unstable; a
// drift inside both margins (400 us over half a second) is fine.
TEST_F(Watchdog, ReadBackDelaysAndMargins)
{
	struct {
		const char *what;
		u64 wd_cost, cs_cost;
		u32 ppm;
		bool unstable;
		bool skipped;
	} cases[] = {
		{"busy machine", 450000, 0, 10000, false, true},
		{"slow clocksource read", 0, 500000, 0, true, false},
		{"drift within margins", 0, 0, 700, false, false},
		{"drift beyond margins", 0, 0, 900, true, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		static struct watched w;
		w = {};
		init(&w, "w", 300, c.ppm);
		watch(&w);
		pass(); // first reading, taken without costs
		wd_read_cost = c.wd_cost;
		cs_read_cost = c.cs_cost;
		pass();
		wd_read_cost = cs_read_cost = 0;
		EXPECT_EQ(!!(w.cs.flags & CLOCK_SOURCE_UNSTABLE), c.unstable);
		if (c.skipped) {
			// The measurement restarts, and not before 300 s more.
			EXPECT_FALSE(w.cs.flags & CLOCK_SOURCE_WATCHDOG);
			long reads = cs_reads;
			pass(10);
			EXPECT_EQ(cs_reads, reads);
			pass(600);
			EXPECT_GT(cs_reads, reads);
		}
		host_run_clocksource_rerating();
		EXPECT_EQ(clocksource_unregister(&w.cs), 0);
	}
}

// After a resume (or a touch) one pass only takes a new first reading, so
// time that passed unseen is not taken for skew.
TEST_F(Watchdog, TouchRestartsTheMeasurement)
{
	static struct watched w;
	init(&w, "w", 300, 0);
	watch(&w);
	pass(2);
	clocksource_touch_watchdog();
	w.ppm_fast = 50000; // the counter jumps while nobody looks
	pass();
	EXPECT_FALSE(w.cs.flags & CLOCK_SOURCE_UNSTABLE);
	w.ppm_fast = 0;
	EXPECT_EQ(clocksource_unregister(&w.cs), 0);
}

TEST_F(Watchdog, SysfsFiles)
{
	static struct watched w;
	char buf[4096];
	init(&w, "w", 300, 0);
	w.cs.flags = CLOCK_SOURCE_IS_CONTINUOUS;
	watch(&w);
	ASSERT_GT(current_clocksource_show(buf), 0);
	EXPECT_STREQ(buf, "w\n");
	ASSERT_GT(available_clocksource_show(buf), 0);
	EXPECT_STREQ(buf, "w ref jiffies \n");

	EXPECT_EQ(current_clocksource_store("ref\n", 4), 4);
	EXPECT_EQ(host_tk.current, &ref);
	EXPECT_EQ(current_clocksource_store("\n", 1), 1);
	EXPECT_EQ(host_tk.current, &w.cs);

	struct {
		const char *name;
		ssize_t ret;
	} unbind[] = {
		{"nope\n", -19}, {"", -22}, {"0123456789012345678901234567890123", -22}, {"w\n", 2},
	};
	for (auto &u : unbind) {
		SCOPED_TRACE(u.name);
		EXPECT_EQ(unbind_clocksource_store(u.name, strlen(u.name)), u.ret);
	}
	EXPECT_EQ(host_tk.current, &ref);
	ASSERT_GT(available_clocksource_show(buf), 0);
	EXPECT_STREQ(buf, "ref jiffies \n");
	// The watchdog and current one goes when jiffies can take both roles.
	EXPECT_EQ(unbind_clocksource_store("ref", 3), 3);
	EXPECT_STREQ(clocksource_current_name(), "jiffies");
}
