// Services of the scheduler, RCU and the interrupt core that the time code
// calls, and the time code's own internal interfaces.
#pragma once

#include <kavro/clocksource.h>
#include <kavro/interrupt.h>
#include <kavro/kernel_stat.h>
#include <kavro/ktime.h>
#include <kavro/random.h>
#include <kavro/time64.h>
#include <kavro/timekeeper_internal.h>
#include <kavro/task_struct.h>
#include <kavro/types.h>

struct task_struct;


// Per-tick work of other subsystems (accounting: <kavro/kernel_stat.h>).
void run_posix_cpu_timers(void);

// Tasks: the timer slack is read through <kavro/timekeeping.h>.

// The timekeeper's lock and the jiffies lock, shared by the tick code.
void jiffies_lock_write_begin(unsigned long *flags);
void jiffies_lock_write_end(unsigned long flags);

// Timer file descriptors are told when the clocks were set.
#include <kavro/timerfd.h>

// Processor masks the clock-event code hands out.
struct cpumask;
const struct cpumask *cpumask_of_cpu(unsigned int cpu);
const struct cpumask *cpu_all_mask_ptr(void);
unsigned int num_possible_cpus_count(void);

#include <kavro/seqlock.h>
#include <kavro/sched.h>
#include <x86/fault.h>
#include <x86/legacy_pc.h>
#include <x86/tsc.h>
#include <kavro/irq.h>
#include <kavro/irq_work.h>
#include <kavro/kthread.h>
#include <kavro/rcupdate.h>
#include <kavro/timekeeping.h>
#include "../scheduler/sched.h"
extern seqcount_t jiffies_seq;

// Steps the wall clock by delta (setting the time).
struct timespec64;
int timekeeping_inject_offset(const struct timespec64 *delta);

// Setting the wall clock.
struct timezone_rec;
int security_settime64(const struct timespec64 *ts, const struct timezone_rec *tz);
void timekeeping_warp_clock(void);

// (a x mul + add) >> shift with the product kept in 128 bits, for shift
// below 64: the long-delta conversions.
inline u64 mul_u64_u32_add_u64_shr(u64 a, u32 mul, u64 add, unsigned int shift)
{
	u64 lo_part = static_cast<u64>(static_cast<u32>(a)) * mul;
	u64 hi_part = (a >> 32) * mul; // weight 2^32
	// Sum as a 128-bit value hi:lo.
	u64 lo = lo_part + (hi_part << 32);
	u64 hi = (hi_part >> 32) + (lo < lo_part ? 1 : 0);
	u64 lo2 = lo + add;
	hi += lo2 < lo ? 1 : 0;
	if (!shift)
		return lo2;
	return (lo2 >> shift) | (hi << (64 - shift));
}

// Nanoseconds of a read base at a counter value: one multiply and shift, the
// 128-bit product only for long deltas; a counter read behind the last
// update (on another processor) gives no forward motion.
inline u64 tk_delta_ns(const struct tk_read_base *tkr, u64 cycles)
{
	u64 delta = (cycles - tkr->cycles_at_update) & tkr->mask;

	if (delta <= tkr->clock->max_cycles)
		return (delta * tkr->mult + tkr->shifted_ns) >> tkr->shift;
	if (delta & ~(tkr->mask >> 1))
		return tkr->shifted_ns >> tkr->shift;
	return mul_u64_u32_add_u64_shr(delta, tkr->mult, tkr->shifted_ns, tkr->shift);
}

// Folds whole seconds of both shifted nanosecond counts into their seconds.
inline void tk_normalize(struct timekeeper *tk)
{
	const u64 nsec = 1000000000;

	while (tk->mono.shifted_ns >= (nsec << tk->mono.shift)) {
		tk->mono.shifted_ns -= nsec << tk->mono.shift;
		tk->real_seconds++;
	}
	while (tk->raw.shifted_ns >= (nsec << tk->raw.shift)) {
		tk->raw.shifted_ns -= nsec << tk->raw.shift;
		tk->raw_seconds++;
	}
}

// A time as ktime, saturated at the largest value.
inline ktime_t timespec64_to_ktime_sat(struct timespec64 ts)
{
	if (ts.tv_sec >= KTIME_SEC_MAX)
		return KTIME_MAX;
	return ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
}

// The user-space timespec and timer-setting layouts are read and written by
// <kavro/time64.h>.

// The old 32-bit clock-adjustment record: 0 or -EFAULT.
struct kernel_timex;
int get_old_timex32(struct kernel_timex *txc, const void __user *utp);
int put_old_timex32(void __user *utp, const struct kernel_timex *txc);

// The hardware clocks NTP writes back to: the platform's persistent clock
// (-19 when it has none), else the first RTC device, which may ask for a
// different write offset (returned in *offset_nsec).
int ntp_update_rtc_device(const struct timespec64 *to_set, unsigned long *offset_nsec);
extern bool persistent_clock_is_local;

// The I/O base of the SCx200 configuration block; 0 without the chip.
extern u32 scx200_cb_base;
// The SCx200 high-resolution timer's clocksource (a device initcall), and
// its parameters: the 27 MHz clock instead of 1 MHz, and a rate correction
// in parts per million.
int init_hrt_clocksource(void);
extern int scx200_hrt_mhz27;
extern int scx200_hrt_ppm;
