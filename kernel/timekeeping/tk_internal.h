// Services of the scheduler, RCU and the interrupt core that the time code
// calls, and the time code's own internal interfaces.
#pragma once

#include <kavro/interrupt.h>
#include <kavro/task_struct.h>
#include <kavro/types.h>

struct task_struct;


// Per-tick work of other subsystems.
void account_process_tick(struct task_struct *p, int user_tick);
void rcu_sched_clock_irq(int user);
void irq_work_tick(void);
void sched_tick(void);
void run_posix_cpu_timers(void);
void calc_global_load(void);

// Tasks.
int wake_up_process(struct task_struct *p);
bool signal_pending_current(void);
u64 task_timer_slack_ns(void);

// The per-processor local clock in nanoseconds.
u64 local_clock(void);

// The timekeeper's lock and the jiffies lock, shared by the tick code.
void jiffies_lock_write_begin(unsigned long *flags);
void jiffies_lock_write_end(unsigned long flags);

// Timer file descriptors are told when the clocks were set.
void timerfd_clock_was_set(void);

// Processor masks the clock-event code hands out.
struct cpumask;
const struct cpumask *cpumask_of_cpu(unsigned int cpu);
const struct cpumask *cpu_all_mask_ptr(void);
unsigned int num_possible_cpus_count(void);

#include <kavro/seqlock.h>
extern seqcount_t jiffies_seq;

// Whether an interrupt line may be moved to another processor.
bool irq_can_set_affinity(unsigned int irq);

// Entropy from time values.
void add_device_randomness(const void *buf, size_t len);
// Steps the wall clock by delta (setting the time).
struct timespec64;
int timekeeping_inject_offset(const struct timespec64 *delta);

// Whether the TSC's own clocksource watchdog was turned off.
bool tsc_clocksource_watchdog_disabled(void);

// Setting the wall clock.
struct timezone_rec;
int security_settime64(const struct timespec64 *ts, const struct timezone_rec *tz);
int do_settimeofday64(const struct timespec64 *ts);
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

// User-space time structures (the 64-bit and the old 32-bit layout).
int get_timespec64(struct timespec64 *ts, const void __user *uts);
int put_timespec64(const struct timespec64 *ts, void __user *uts);
int get_old_timespec32(struct timespec64 *ts, const void __user *uts);
int put_old_timespec32(const struct timespec64 *ts, void __user *uts);

// Sleeps on the clocks that are not hrtimer-based (CPU-time, alarm and
// dynamic clocks).
long posix_clock_nsleep(int which_clock, int flags, const struct timespec64 *rqtp);

// The hardware clocks NTP writes back to: the platform's persistent clock
// (-19 when it has none), else the first RTC device, which may ask for a
// different write offset (returned in *offset_nsec).
int update_persistent_clock64(struct timespec64 now);
int ntp_update_rtc_device(const struct timespec64 *to_set, unsigned long *offset_nsec);
extern bool persistent_clock_is_local;
