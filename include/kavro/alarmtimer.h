// Alarm timers: high-resolution timers on the realtime or boot-time clock
// that, given a wake-capable real-time clock, also wake the machine.
#pragma once

#include <kavro/hrtimer.h>
#include <kavro/ktime.h>
#include <kavro/timerqueue.h>
#include <kavro/types.h>

struct rtc_device;

enum alarmtimer_type : int {
	ALARM_REALTIME = 0,
	ALARM_BOOTTIME = 1,
	ALARM_NUMTYPE = 2,
};

enum alarmtimer_restart : int {
	ALARMTIMER_NORESTART = 0,
	ALARMTIMER_RESTART = 1,
};

constexpr unsigned int ALARMTIMER_STATE_ENQUEUED = 0x01;

struct alarm {
	struct timerqueue_entry node;
	struct hrtimer timer;
	enum alarmtimer_restart (*function)(struct alarm *alarm, ktime_t now);
	enum alarmtimer_type type;
	int state;
	void *data;
};

void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
		enum alarmtimer_restart (*function)(struct alarm *, ktime_t));
void alarm_start(struct alarm *alarm, ktime_t start);
void alarm_start_relative(struct alarm *alarm, ktime_t start);
void alarm_restart(struct alarm *alarm);
// 0 not active, 1 cancelled, -1 its callback is running.
int alarm_try_to_cancel(struct alarm *alarm);
int alarm_cancel(struct alarm *alarm);
// Moves the expiry past now by whole intervals: the number of intervals.
u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval);
u64 alarm_forward_now(struct alarm *alarm, ktime_t interval);
ktime_t alarm_expires_remaining(const struct alarm *alarm);
// The wake-capable real-time clock alarms are programmed into, or null.
struct rtc_device *alarmtimer_get_rtcdev(void);
