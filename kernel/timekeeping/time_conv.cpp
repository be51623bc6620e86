// Conversions between ticks, the SI units, user clock ticks and the
// calendar. Jiffies conversions round up where a timeout is meant, so that
// a sleep never ends early.
#include <kavro/jiffies.h>
#include <kavro/time64.h>
#include <kavro/uaccess.h>

struct timezone_rec sys_tz;

unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned int>(j * (1000 / HZ)); }

unsigned int jiffies_to_usecs(unsigned long j) { return static_cast<unsigned int>(j * (1000000 / HZ)); }

unsigned long __msecs_to_jiffies(unsigned int m)
{
	// A value that is negative as an int asks for "as long as possible".
	if (static_cast<int>(m) < 0)
		return MAX_JIFFY_OFFSET;
	return (m + (1000 / HZ) - 1) / (1000 / HZ);
}

unsigned long __usecs_to_jiffies(unsigned int u)
{
	// The 32-bit product MAX_JIFFY_OFFSET x 10,000: anything above is clamped.
	if (u > 4294947296u)
		return MAX_JIFFY_OFFSET;
	return (u + (1000000 / HZ) - 1) / (1000000 / HZ);
}

unsigned long jiffies_to_clock_t(unsigned long x) { return x; }
unsigned long clock_t_to_jiffies(unsigned long x) { return x; }
u64 jiffies_64_to_clock_t(u64 x) { return x; }
u64 jiffies64_to_nsecs(u64 j) { return j * TICK_NSEC; }
u64 jiffies64_to_msecs(u64 j) { return j * (1000 / HZ); }
unsigned long nsecs_to_jiffies(u64 n) { return static_cast<unsigned long>(n / TICK_NSEC); }
u64 nsecs_to_jiffies64(u64 n) { return n / TICK_NSEC; }
u64 nsec_to_clock_t(u64 x) { return x / TICK_NSEC; }

unsigned long timespec64_to_jiffies(const struct timespec64 *value)
{
	constexpr u64 SEC_JIFFIE_SC = 25;	   // 31 - log2(HZ) rounded
	constexpr s64 NSEC_CONVERSION = 1801439851; // (2^(25+29) / 10^9) * (10^9 / HZ) / 10^7 scaled
	constexpr time64_t MAX_SEC_IN_JIFFIES = 10737418;
	time64_t sec = value->tv_sec;
	long nsec = value->tv_nsec + static_cast<long>(TICK_NSEC) - 1;

	if (sec >= MAX_SEC_IN_JIFFIES)
		return 1073741800;
	u64 whole = (static_cast<u64>(sec) * HZ) << SEC_JIFFIE_SC;
	u64 part = static_cast<u64>((static_cast<s64>(static_cast<s32>(nsec)) * NSEC_CONVERSION) >> 29);
	return static_cast<unsigned long>((whole + part) >> SEC_JIFFIE_SC);
}

void jiffies_to_timespec64(unsigned long j, struct timespec64 *value)
{
	u64 ns = static_cast<u64>(j) * TICK_NSEC;

	value->tv_sec = static_cast<time64_t>(ns / NSEC_PER_SEC);
	value->tv_nsec = static_cast<long>(ns % NSEC_PER_SEC);
}

struct timespec64 ns_to_timespec64(s64 nsec)
{
	struct timespec64 ts = {0, 0};

	if (!nsec)
		return ts;
	s64 sec = nsec / NSEC_PER_SEC;
	s64 rem = nsec % NSEC_PER_SEC;
	if (rem < 0) {
		sec--;
		rem += NSEC_PER_SEC;
	}
	ts.tv_sec = sec;
	ts.tv_nsec = static_cast<long>(rem);
	return ts;
}

struct timeval_old ns_to_kernel_old_timeval(s64 nsec)
{
	struct timespec64 ts = ns_to_timespec64(nsec);
	struct timeval_old tv;

	tv.tv_sec = static_cast<long>(ts.tv_sec);
	tv.tv_usec = ts.tv_nsec / 1000;
	return tv;
}

void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec)
{
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		++sec;
	}
	while (nsec < 0) {
		nsec += NSEC_PER_SEC;
		--sec;
	}
	ts->tv_sec = sec;
	ts->tv_nsec = static_cast<long>(nsec);
}

struct timespec64 timespec64_add_safe(struct timespec64 lhs, struct timespec64 rhs)
{
	struct timespec64 res;
	// Wrapping addition: an overflow shows as a sum below an operand.
	time64_t sec = static_cast<time64_t>(static_cast<u64>(lhs.tv_sec) + static_cast<u64>(rhs.tv_sec));

	set_normalized_timespec64(&res, sec, static_cast<s64>(lhs.tv_nsec) + rhs.tv_nsec);
	if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec) {
		res.tv_sec = TIME64_MAX;
		res.tv_nsec = 0;
	}
	return res;
}

time64_t mktime64(unsigned int year0, unsigned int mon0, unsigned int day, unsigned int hour, unsigned int min,
		  unsigned int sec)
{
	// Gauss' method, with March as the first month so that the leap day
	// comes last.
	int mon = static_cast<int>(mon0) - 2;
	s64 year = year0;

	if (mon <= 0) {
		mon += 12;
		year -= 1;
	}
	s64 days = year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day + year * 365 - 719499;
	return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

void time64_to_tm(time64_t totalsecs, int offset, struct tm *result)
{
	s64 days = totalsecs / 86400;
	s64 rem = totalsecs % 86400;

	if (rem < 0) {
		rem += 86400;
		days--;
	}
	rem += offset;
	while (rem < 0) {
		rem += 86400;
		--days;
	}
	while (rem >= 86400) {
		rem -= 86400;
		++days;
	}

	result->tm_hour = static_cast<int>(rem / 3600);
	rem %= 3600;
	result->tm_min = static_cast<int>(rem / 60);
	result->tm_sec = static_cast<int>(rem % 60);

	// 1970-01-01 was a Thursday.
	int wday = static_cast<int>((4 + days) % 7);
	if (wday < 0)
		wday += 7;
	result->tm_wday = wday;

	// Calendar arithmetic on Euclidean affine functions: a shifted,
	// unsigned day count and years that begin on 1 March.
	u64 udays = static_cast<u64>(days) + 2305843009213814918ULL;
	u64 u64tmp = 4 * udays + 3;
	u64 century = u64tmp / 146097;
	u32 day_of_century = static_cast<u32>((u64tmp % 146097) / 4);

	u64tmp = 2939745ULL * (4ULL * day_of_century + 3);
	u32 year_of_century = static_cast<u32>(u64tmp >> 32);
	u32 day_of_year = static_cast<u32>(u64tmp) / 2939745 / 4;

	u64 year = 100 * century + year_of_century;
	bool is_leap = year_of_century ? !(year_of_century % 4) : !(century % 4);

	u32 u32tmp = 2141 * day_of_year + 132377;
	u32 month = u32tmp >> 16;
	u32 mday = (u32tmp & 0xffff) / 2141;

	bool is_jan_or_feb = day_of_year >= 306;
	year = year + is_jan_or_feb - 6313183731940000ULL;
	month = is_jan_or_feb ? month - 12 : month;
	mday = mday + 1;
	day_of_year += is_jan_or_feb ? -306 : 31 + 28 + is_leap;

	result->tm_year = static_cast<long>(static_cast<s64>(year) - 1900);
	result->tm_mon = static_cast<int>(month);
	result->tm_mday = static_cast<int>(mday);
	result->tm_yday = static_cast<int>(day_of_year);
}

// The user-space layouts of a time: 64-bit seconds and nanoseconds, and the
// old 32-bit pair.
namespace {
struct old_timespec32 {
	s32 tv_sec;
	s32 tv_nsec;
};
struct user_timespec64 {
	s64 tv_sec;
	s64 tv_nsec;
};
} // namespace

int get_timespec64(struct timespec64 *ts, const void __user *uts)
{
	struct user_timespec64 kts;

	if (copy_from_user(&kts, uts, sizeof(kts)))
		return -14;
	ts->tv_sec = kts.tv_sec;
	// Only the low 32 bits of the nanoseconds count.
	ts->tv_nsec = static_cast<long>(static_cast<s32>(kts.tv_nsec));
	return 0;
}

int put_timespec64(const struct timespec64 *ts, void __user *uts)
{
	struct user_timespec64 kts = {ts->tv_sec, ts->tv_nsec};

	return copy_to_user(uts, &kts, sizeof(kts)) ? -14 : 0;
}

int get_old_timespec32(struct timespec64 *ts, const void __user *uts)
{
	struct old_timespec32 t;

	if (copy_from_user(&t, uts, sizeof(t)))
		return -14;
	ts->tv_sec = t.tv_sec;
	ts->tv_nsec = t.tv_nsec;
	return 0;
}

int put_old_timespec32(const struct timespec64 *ts, void __user *uts)
{
	struct old_timespec32 t = {static_cast<s32>(ts->tv_sec), static_cast<s32>(ts->tv_nsec)};

	return copy_to_user(uts, &t, sizeof(t)) ? -14 : 0;
}

// A timer setting is two times of the same layout, the interval first.
int get_itimerspec64(struct itimerspec64 *it, const void __user *uit)
{
	const char __user *p = static_cast<const char __user *>(uit);

	if (get_timespec64(&it->it_interval, p) || get_timespec64(&it->it_value, p + sizeof(struct user_timespec64)))
		return -14;
	return 0;
}

int put_itimerspec64(const struct itimerspec64 *it, void __user *uit)
{
	char __user *p = static_cast<char __user *>(uit);

	if (put_timespec64(&it->it_interval, p) || put_timespec64(&it->it_value, p + sizeof(struct user_timespec64)))
		return -14;
	return 0;
}

int get_old_itimerspec32(struct itimerspec64 *it, const void __user *uit)
{
	const char __user *p = static_cast<const char __user *>(uit);

	if (get_old_timespec32(&it->it_interval, p) ||
	    get_old_timespec32(&it->it_value, p + sizeof(struct old_timespec32)))
		return -14;
	return 0;
}

int put_old_itimerspec32(const struct itimerspec64 *it, void __user *uit)
{
	char __user *p = static_cast<char __user *>(uit);

	if (put_old_timespec32(&it->it_interval, p) ||
	    put_old_timespec32(&it->it_value, p + sizeof(struct old_timespec32)))
		return -14;
	return 0;
}

namespace {
struct timespec64 ts_sub(struct timespec64 a, struct timespec64 b)
{
	struct timespec64 r;
	set_normalized_timespec64(&r, a.tv_sec - b.tv_sec, static_cast<s64>(a.tv_nsec) - b.tv_nsec);
	return r;
}
} // namespace

void timekeeping_suspend_drift(const struct timespec64 *wall, struct timespec64 *suspend_wall,
			       struct timespec64 *old_delta)
{
	struct timespec64 delta = ts_sub(*wall, *suspend_wall);
	struct timespec64 delta_delta = ts_sub(delta, *old_delta);

	if (delta_delta.tv_sec >= 2 || delta_delta.tv_sec <= -2) {
		// Someone set the time: start measuring the drift afresh.
		*old_delta = delta;
	} else {
		// Sub-second drift of the persistent clock against the wall
		// clock: take it back so repeated suspends do not add it up.
		set_normalized_timespec64(suspend_wall, suspend_wall->tv_sec + delta_delta.tv_sec,
					  static_cast<s64>(suspend_wall->tv_nsec) + delta_delta.tv_nsec);
	}
}

bool timekeeping_sleep_length(u64 suspend_cs_ns, const struct timespec64 *persist_now,
			      const struct timespec64 *suspend_wall, struct timespec64 *slept)
{
	if (suspend_cs_ns > 0) {
		*slept = ns_to_timespec64(static_cast<s64>(suspend_cs_ns));
		return true;
	}
	if (persist_now->tv_sec > suspend_wall->tv_sec ||
	    (persist_now->tv_sec == suspend_wall->tv_sec && persist_now->tv_nsec > suspend_wall->tv_nsec)) {
		*slept = ts_sub(*persist_now, *suspend_wall);
		return true;
	}
	return false;
}
