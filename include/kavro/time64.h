// Seconds since 1970 and their calendar form.
#pragma once

#include <kavro/types.h>

#ifndef __user
#define __user
#endif

using time64_t = s64;

struct tm {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;   // 0 to 11
	long tm_year; // years since 1900
	int tm_wday;  // 0 is Sunday
	int tm_yday;  // 0 to 365
};

// Converts totalsecs + offset seconds since 1970-01-01 00:00:00 into
// calendar time.
void time64_to_tm(time64_t totalsecs, int offset, struct tm *result);

// A point in time: seconds since 1970 and nanoseconds within the second.
struct timespec64 {
	time64_t tv_sec;
	long tv_nsec;
};

// A timer setting: the reload interval, then the time to the first expiry.
struct itimerspec64 {
	struct timespec64 it_interval;
	struct timespec64 it_value;
};

struct timeval_old {
	long tv_sec;
	long tv_usec;
};

constexpr s64 NSEC_PER_SEC = 1000000000;
constexpr s64 NSEC_PER_MSEC = 1000000;
constexpr long USEC_PER_SEC = 1000000;
constexpr long MSEC_PER_SEC = 1000;
constexpr s64 TIME64_MAX = 0x7fffffffffffffffLL;
// Seconds and nanoseconds that a time to be set may have.
constexpr s64 TIME_SETTOD_SEC_MAX = 8277292035LL;

time64_t mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour, unsigned int min,
		  unsigned int sec);
struct timespec64 ns_to_timespec64(s64 nsec);
struct timeval_old ns_to_kernel_old_timeval(s64 nsec);
void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec);
struct timespec64 timespec64_add_safe(struct timespec64 lhs, struct timespec64 rhs);
// User-space time structures (the 64-bit and the old 32-bit layout):
// 0 or -EFAULT (values are not checked here).
int get_timespec64(struct timespec64 *ts, const void __user *uts);
int put_timespec64(const struct timespec64 *ts, void __user *uts);
int get_old_timespec32(struct timespec64 *ts, const void __user *uts);
int put_old_timespec32(const struct timespec64 *ts, void __user *uts);
// Timer settings in both layouts, interval first: 0 or -EFAULT.
int get_itimerspec64(struct itimerspec64 *it, const void __user *uit);
int put_itimerspec64(const struct itimerspec64 *it, void __user *uit);
int get_old_itimerspec32(struct itimerspec64 *it, const void __user *uit);
int put_old_itimerspec32(const struct itimerspec64 *it, void __user *uit);

inline s64 timespec64_to_ns(const struct timespec64 *ts)
{
	if (ts->tv_sec >= TIME64_MAX / NSEC_PER_SEC)
		return TIME64_MAX;
	return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

inline bool timespec64_valid(const struct timespec64 *ts)
{
	return ts->tv_sec >= 0 && static_cast<unsigned long>(ts->tv_nsec) < static_cast<unsigned long>(NSEC_PER_SEC);
}

inline bool timespec64_valid_settod(const struct timespec64 *ts)
{
	return timespec64_valid(ts) && ts->tv_sec <= TIME_SETTOD_SEC_MAX;
}

// The calendar form of user space's time structures.
struct timezone_rec {
	int tz_minuteswest;
	int tz_dsttime;
};
extern struct timezone_rec sys_tz;
