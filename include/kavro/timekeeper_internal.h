// The timekeeper record: shared by timekeeping, NTP, the vDSO writer and
// the consumers of the paravirtual-clock notifier chain.
#pragma once

#include <kavro/ktime.h>
#include <kavro/time64.h>
#include <kavro/types.h>

struct clocksource;

struct tk_read_base {
	struct clocksource *clock;
	u64 mask;
	u64 cycles_at_update;
	u32 mult;
	u32 shift;
	u64 shifted_ns; // in units of 2^-shift ns
	ktime_t base;
	ktime_t real_base;
};

struct timekeeper {
	struct tk_read_base mono;
	struct tk_read_base raw;
	time64_t real_seconds;
	unsigned long mono_seconds;
	struct timespec64 real_to_mono;
	ktime_t mono_to_real_offset;
	ktime_t mono_to_boot_offset;
	ktime_t mono_to_tai_offset;
	s32 tai_seconds_offset;
	unsigned int clock_set_sequence;
	u8 source_change_sequence;
	ktime_t next_leap_time;
	u64 raw_seconds;
	struct timespec64 mono_to_boot_ts;
	u64 cycles_per_tick;
	u64 shifted_ns_per_tick;
	s64 shifted_ns_remainder;
	u64 raw_shifted_ns_per_tick;
	u64 ntp_tick;
	s64 ntp_drift_error;
	u32 ntp_drift_shift;
	u32 ntp_mult_nudge;
	u32 skip_second_step;
};

// Changing the clocks from outside the tick (NTP, setting the time): the
// core timekeeper under its lock and sequence counter.
struct timekeeper *timekeeper_core_for_update(unsigned long *flags);
void timekeeper_core_update_done(unsigned int clocks_set, unsigned long flags);
void timekeeper_set_tai_offset(struct timekeeper *tk, s32 tai);
// The advance that applies a new NTP frequency at once; true when the
// clocks were set by it.
bool timekeeping_advance_freq(void);

struct notifier_entry;
int pvclock_gtod_register_notifier(struct notifier_entry *nb);
int pvclock_gtod_unregister_notifier(struct notifier_entry *nb);
