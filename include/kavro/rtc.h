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
