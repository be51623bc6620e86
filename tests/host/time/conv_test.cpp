// Conversions between ticks, SI units and the calendar.
#include <gtest/gtest.h>

#include <kavro/jiffies.h>
#include <kavro/time64.h>
#include <kavro/timekeeping.h>

TEST(TimeConv, MillisecondsAndMicrosecondsRoundUp)
{
	struct {
		unsigned int ms;
		unsigned long j;
	} ms_cases[] = {{0, 0}, {1, 1}, {10, 1}, {11, 2}, {1000, 100}, {0x7fffffff, 214748365}, {0x80000000u, 0x3ffffffe}};
	for (auto c : ms_cases)
		EXPECT_EQ(__msecs_to_jiffies(c.ms), c.j) << c.ms;

	struct {
		unsigned int us;
		unsigned long j;
	} us_cases[] = {{1, 1}, {10000, 1}, {10001, 2}, {4294947296u, 429495}, {4294947297u, 0x3ffffffe}};
	for (auto c : us_cases)
		EXPECT_EQ(__usecs_to_jiffies(c.us), c.j) << c.us;

	EXPECT_EQ(jiffies_to_msecs(7), 70u);
	EXPECT_EQ(jiffies_to_usecs(7), 70000u);
	EXPECT_EQ(nsecs_to_jiffies64(29999999), 2u);
	EXPECT_EQ(jiffies64_to_nsecs(3), 30000000u);
}

TEST(TimeConv, TimespecToJiffiesRoundsUpAndSaturates)
{
	struct {
		struct timespec64 ts;
		unsigned long j;
	} cases[] = {
		{{0, 1}, 1},	     {{1, 0}, 100},	     {{0, 10000000}, 1},	 {{0, 10000001}, 2},
		{{2, 999999999}, 300}, {{10737417, 0}, 1073741700}, {{10737418, 0}, 1073741800}, {{1LL << 40, 0}, 1073741800},
	};
	for (auto &c : cases)
		EXPECT_EQ(timespec64_to_jiffies(&c.ts), c.j) << c.ts.tv_sec << "." << c.ts.tv_nsec;

	struct timespec64 ts;
	jiffies_to_timespec64(250, &ts);
	EXPECT_EQ(ts.tv_sec, 2);
	EXPECT_EQ(ts.tv_nsec, 500000000);
}

TEST(TimeConv, NanosecondsSplitWithNonNegativeRemainder)
{
	struct {
		s64 ns;
		time64_t sec;
		long nsec;
	} cases[] = {{0, 0, 0}, {-1, -1, 999999999}, {1500000000, 1, 500000000}, {-1500000000, -2, 500000000},
		     {-1000000000, -1, 0}};
	for (auto c : cases) {
		struct timespec64 ts = ns_to_timespec64(c.ns);
		EXPECT_EQ(ts.tv_sec, c.sec) << c.ns;
		EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ns;
	}
	struct timeval_old tv = ns_to_kernel_old_timeval(-1);
	EXPECT_EQ(tv.tv_sec, -1);
	EXPECT_EQ(tv.tv_usec, 999999);

	struct timespec64 n;
	set_normalized_timespec64(&n, 5, -2500000000LL);
	EXPECT_EQ(n.tv_sec, 2);
	EXPECT_EQ(n.tv_nsec, 500000000);
}

TEST(TimeConv, AddSafeSaturatesOnOverflow)
{
	struct timespec64 r = timespec64_add_safe({1, 600000000}, {2, 500000000});
	EXPECT_EQ(r.tv_sec, 4);
	EXPECT_EQ(r.tv_nsec, 100000000);
	r = timespec64_add_safe({TIME64_MAX - 1, 0}, {5, 0});
	EXPECT_EQ(r.tv_sec, TIME64_MAX);
	EXPECT_EQ(r.tv_nsec, 0);
}

TEST(TimeConv, CalendarBothWays)
{
	EXPECT_EQ(mktime64(1970, 1, 1, 0, 0, 0), 0);
	EXPECT_EQ(mktime64(2000, 3, 1, 0, 0, 0), 951868800);
	EXPECT_EQ(mktime64(2000, 2, 29, 0, 0, 0), 951782400);
	// Hour 24 is midnight of the next day.
	EXPECT_EQ(mktime64(1999, 12, 31, 24, 0, 0), mktime64(2000, 1, 1, 0, 0, 0));
	EXPECT_EQ(mktime64(2038, 1, 19, 3, 14, 8), 2147483648LL);

	struct {
		time64_t t;
		int offset;
		long year;
		int mon, mday, hour, min, sec, wday, yday;
	} cases[] = {
		{0, 0, 70, 0, 1, 0, 0, 0, 4, 0},
		{951782400, 0, 100, 1, 29, 0, 0, 0, 2, 59},
		{-1, 0, 69, 11, 31, 23, 59, 59, 3, 364},
		{0, -3600, 69, 11, 31, 23, 0, 0, 3, 364},
		{4107542399LL, 0, 200, 1, 28, 23, 59, 59, 0, 58}, // 2100 is not a leap year
		{951868800, 86400 * 306, 101, 0, 1, 0, 0, 0, 1, 0},
	};
	for (auto &c : cases) {
		struct tm tm;
		time64_to_tm(c.t, c.offset, &tm);
		EXPECT_EQ(tm.tm_year, c.year) << c.t;
		EXPECT_EQ(tm.tm_mon, c.mon) << c.t;
		EXPECT_EQ(tm.tm_mday, c.mday) << c.t;
		EXPECT_EQ(tm.tm_hour, c.hour) << c.t;
		EXPECT_EQ(tm.tm_min, c.min) << c.t;
		EXPECT_EQ(tm.tm_sec, c.sec) << c.t;
		EXPECT_EQ(tm.tm_wday, c.wday) << c.t;
		EXPECT_EQ(tm.tm_yday, c.yday) << c.t;
	}
	// Round trip over four centuries of first-of-month dates.
	for (unsigned int y = 1900; y < 2300; y += 7)
		for (unsigned int m = 1; m <= 12; m++) {
			struct tm tm;
			time64_to_tm(mktime64(y, m, 1, 12, 0, 0), 0, &tm);
			ASSERT_EQ(tm.tm_year + 1900, static_cast<long>(y));
			ASSERT_EQ(tm.tm_mon + 1, static_cast<int>(m));
			ASSERT_EQ(tm.tm_mday, 1);
		}
}

// The suspend arithmetic: the persistent clock's reading at suspend is
// corrected for its drift against the wall clock unless the difference
// changed by whole seconds (someone set the time).
TEST(SuspendTime, DriftAndSleepLength)
{
	struct {
		const char *what;
		struct timespec64 wall, persist, old_delta;
		struct timespec64 suspend_wall, new_old_delta;
	} drift[] = {
		// 20 minutes after a suspend whose difference was 0: the
		// persistent clock fell 0.4 s behind, so its reading is moved.
		{"sub-second drift", {2200, 0}, {2199, 600000000}, {0, 0}, {2200, 0}, {0, 0}},
		{"drift the other way", {2200, 0}, {2200, 400000000}, {0, 0}, {2200, 0}, {0, 0}},
		{"time was set", {2203, 0}, {2200, 0}, {0, 0}, {2200, 0}, {3, 0}},
		{"no change", {2200, 0}, {2100, 0}, {100, 0}, {2100, 0}, {100, 0}},
	};
	for (auto &c : drift) {
		SCOPED_TRACE(c.what);
		struct timespec64 sw = c.persist, od = c.old_delta;
		timekeeping_suspend_drift(&c.wall, &sw, &od);
		EXPECT_EQ(sw.tv_sec, c.suspend_wall.tv_sec);
		EXPECT_EQ(sw.tv_nsec, c.suspend_wall.tv_nsec);
		EXPECT_EQ(od.tv_sec, c.new_old_delta.tv_sec);
		EXPECT_EQ(od.tv_nsec, c.new_old_delta.tv_nsec);
	}

	struct {
		const char *what;
		u64 cs_ns;
		struct timespec64 now, at_suspend;
		bool known;
		struct timespec64 slept;
	} sleeps[] = {
		{"suspend clocksource wins", 5000000000ULL, {3000, 0}, {1000, 0}, true, {5, 0}},
		{"persistent clock", 0, {1012, 500}, {1000, 0}, true, {12, 500}},
		{"persistent clock did not move", 0, {1000, 0}, {1000, 0}, false, {0, 0}},
		{"no clock at all", 0, {0, 0}, {0, 0}, false, {0, 0}},
	};
	for (auto &c : sleeps) {
		SCOPED_TRACE(c.what);
		struct timespec64 slept = {0, 0};
		EXPECT_EQ(timekeeping_sleep_length(c.cs_ns, &c.now, &c.at_suspend, &slept), c.known);
		EXPECT_EQ(slept.tv_sec, c.slept.tv_sec);
		EXPECT_EQ(slept.tv_nsec, c.slept.tv_nsec);
	}
}
