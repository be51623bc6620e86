// Host layer for the time tests: the timekeeping side that the wheel,
// hrtimers, clock events and the clocksource registry call, modelled so
// that tests control it.
#pragma once

#include <kavro/ktime.h>
#include <kavro/types.h>

struct clocksource;

struct host_timekeeping {
	struct clocksource *current; // the last clocksource timekeeping took
	int refuse;		      // non-zero: timekeeping_notify refuses
	bool valid_for_hres;
	unsigned int clock_set_seq;
	ktime_t offs_real, offs_boot, offs_tai;
	unsigned long wall_updates; // update_wall_time calls
};

extern struct host_timekeeping host_tk;

// Advances the tick counter as the tick does (both words of it).
void host_advance_jiffies(unsigned long ticks);

// Runs the queued clocksource re-rating work and the "kwatchdog" thread it
// starts, as the work queue and the scheduler would.
void host_run_clocksource_rerating();
