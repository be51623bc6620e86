// Seconds since 1970 and their calendar form.
#pragma once

#include <kavro/types.h>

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
