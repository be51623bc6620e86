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

// The arithmetic of changing a timekeeper record from outside the tick.
// The caller holds the timekeeper lock and, for the core record, the write
// side of its sequence counter, and has forwarded the record to now.
void tk_set_real_to_mono(struct timekeeper *tk, struct timespec64 wtm);
void tk_set_tai_offset(struct timekeeper *tk, s32 tai_offset);
void tk_wall_time(const struct timekeeper *tk, struct timespec64 *ts);
// Sets the wall clock; -22 (nothing changed) when the monotonic clock would
// then precede the epoch.
int tk_set_wall_time(struct timekeeper *tk, const struct timespec64 *ts);
// Steps the wall clock by offset, keeping the monotonic clock; -22 (nothing
// changed) for an invalid offset or resulting time.
int tk_inject_offset(struct timekeeper *tk, const struct timespec64 *offset);
// Adds time slept to the wall and boot clocks; an invalid delta is reported
// and ignored.
void tk_inject_sleeptime(struct timekeeper *tk, const struct timespec64 *delta);

// Snapshots and cross-timestamps from one counter value, read inside a
// sequence read section of the core record.
struct system_time_snapshot;
struct system_counterval;
struct system_device_crosststamp;
void tk_snapshot(const struct timekeeper *tk, u64 cycles, struct system_time_snapshot *snap);

// What a cross-timestamp taken before the last update needs for the
// interpolation over a history snapshot.
struct tk_crosststamp_state {
	bool interpolate;
	u64 cycles;	      // the device's counter value on the clocksource
	u64 cycles_at_update; // where the result was computed instead
	unsigned int clock_set_sequence;
	u8 source_change_sequence;
	u32 mono_mult, raw_mult;
};
// Converts a system counter value to cycles of clocksource cs; -19 when the
// counter is not cs nor a base clock of it.
int tk_counterval_to_cycles(const struct clocksource *cs, const struct system_counterval *scv, u64 *cycles);
// The system times of the counter value; now is a fresh counter read.
// -19 for an unrelated counter.
int tk_crosststamp(const struct timekeeper *tk, const struct system_counterval *scv, u64 now,
		   struct system_device_crosststamp *xts, struct tk_crosststamp_state *st);
// Moves a result computed at cycles_at_update back to the device's counter
// value by interpolating over the history: 0, -22 or -75.
int tk_crosststamp_interpolate(const struct system_time_snapshot *history, const struct tk_crosststamp_state *st,
			       struct system_device_crosststamp *xts);
// base * mult / div with the quotient and the remainder scaled separately;
// -75 when either product does not fit 64 bits.
int tk_scale64_check_overflow(u64 mult, u64 div, u64 *base);
// Whether cycles lies in [start, end] of a counter that may have wrapped.
bool tk_cycles_in_interval(u64 start, u64 end, u64 cycles);
// The base-clock value of a real time on the monotonic read base.
bool tk_real_to_base_clock(const struct tk_read_base *tkr, ktime_t treal, int base_id, u64 *cycles);

// The sleep-time histogram: one suspend of length t counted; the count of
// a bin; its text ("time (secs)" ranges and counts) into buf, whose used
// length is returned.
void tk_debug_account_sleep_time(const struct timespec64 *t);
unsigned int tk_debug_sleep_time_count(int bin);
size_t tk_debug_sleep_time_show(char *buf, size_t size);

struct notifier_entry;
int pvclock_gtod_register_notifier(struct notifier_entry *nb);
int pvclock_gtod_unregister_notifier(struct notifier_entry *nb);

// The NTP part of adjtimex, under the timekeeper lock: applies the request
// to the NTP state and returns the clock state.
int __do_adjtimex(struct kernel_timex *txc, const struct timespec64 *ts, s32 *time_tai);
