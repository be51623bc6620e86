// The MC146818-compatible CMOS clock: register numbers and the library that
// reads and sets its time.
#pragma once

#include <kavro/rtc.h>
#include <kavro/spinlock.h>

constexpr unsigned RTC_SECONDS = 0;
constexpr unsigned RTC_SECONDS_ALARM = 1;
constexpr unsigned RTC_MINUTES = 2;
constexpr unsigned RTC_MINUTES_ALARM = 3;
constexpr unsigned RTC_HOURS = 4;
constexpr unsigned RTC_HOURS_ALARM = 5;
constexpr unsigned RTC_DAY_OF_WEEK = 6;
constexpr unsigned RTC_DAY_OF_MONTH = 7;
constexpr unsigned RTC_MONTH = 8;
constexpr unsigned RTC_YEAR = 9;
constexpr unsigned RTC_REG_A = 10;
constexpr unsigned RTC_REG_B = 11;
constexpr unsigned RTC_REG_C = 12;
constexpr unsigned RTC_REG_D = 13;

constexpr unsigned char RTC_UIP = 0x80;       // register A: update in progress
constexpr unsigned char RTC_SET = 0x80;       // register B: updates stopped for setting
constexpr unsigned char RTC_DM_BINARY = 0x04; // register B: binary, not BCD
constexpr unsigned char RTC_24H = 0x02;       // register B: 24-hour mode

// Taken around multi-register sequences of the clock.
extern spinlock_t rtc_lock;

// Reads the clock, waiting up to timeout milliseconds for an update in
// progress to finish: 0 or a negative error.
int mc146818_get_time(struct rtc_time *time, int timeout);
// Sets the clock: 0 or a negative error.
int mc146818_set_time(struct rtc_time *time);
