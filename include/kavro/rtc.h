// Broken-down calendar time as real-time clocks keep it.
#pragma once

struct rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;  // 0 to 11
	int tm_year; // years since 1900
	int tm_wday;
	int tm_yday;
	int tm_isdst;
};

#include <kavro/time64.h>

// Calendar conversions of the clock class.
void rtc_time64_to_tm(time64_t time, struct rtc_time *tm);
time64_t rtc_tm_to_time64(const struct rtc_time *tm);
// 0 when every field is in range, else -22.
int rtc_valid_tm(const struct rtc_time *tm);
