// The system clocks: monotonic, real, boot, TAI and raw time.
#pragma once

#include <kavro/ktime.h>
#include <kavro/time64.h>
#include <kavro/types.h>

struct clocksource;

enum tk_offsets { TK_OFFS_REAL = 0, TK_OFFS_BOOT = 1, TK_OFFS_TAI = 2, TK_OFFS_MAX = 3 };

ktime_t ktime_get_with_offset(enum tk_offsets offs);
ktime_t ktime_get_coarse_with_offset(enum tk_offsets offs);
ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs);
ktime_t ktime_get_raw(void);
inline ktime_t ktime_get_real(void) { return ktime_get_with_offset(TK_OFFS_REAL); }
inline ktime_t ktime_get_boottime(void) { return ktime_get_with_offset(TK_OFFS_BOOT); }
inline ktime_t ktime_get_clocktai(void) { return ktime_get_with_offset(TK_OFFS_TAI); }
void ktime_get_real_ts64(struct timespec64 *ts);
void ktime_get_ts64(struct timespec64 *ts);
// The current task's timer slack in nanoseconds (0 for real-time tasks).
u64 task_timer_slack_ns(void);
void ktime_get_raw_ts64(struct timespec64 *ts);
void ktime_get_coarse_real_ts64(struct timespec64 *ts);
void ktime_get_coarse_ts64(struct timespec64 *ts);
time64_t ktime_get_seconds(void);
time64_t ktime_get_real_seconds(void);
time64_t __ktime_get_real_seconds(void);
void getboottime64(struct timespec64 *ts);
struct task_struct;
// Re-arms the process CPU-time limit timer of the task's process after its
// current limit (seconds) changed.
void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new);
u32 ktime_get_resolution_ns(void);
u64 ktime_get_mono_fast_ns(void);
u64 ktime_get_raw_fast_ns(void);
u64 ktime_get_boot_fast_ns(void);
u64 ktime_get_tai_fast_ns(void);
u64 ktime_get_real_fast_ns(void);
// The monotonic, boot and real clocks from one fast (NMI-safe) read.
struct ktime_timestamps {
	u64 mono;
	u64 boot;
	u64 real;
};
void ktime_get_fast_timestamps(struct ktime_timestamps *snap);
ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
				     ktime_t *offs_tai);
bool timekeeping_valid_for_hres(void);
u64 timekeeping_max_deferment(void);
unsigned long random_get_entropy_fallback(void);
void do_timer(unsigned long ticks);
void update_wall_time(void);
void timekeeping_init(void);

// NTP discipline.
struct kernel_timex;
int do_adjtimex(struct kernel_timex *txc);
void ntp_init(void);
void ntp_clear(void);
u64 ntp_tick_length(void);
ktime_t ntp_get_next_leap(void);
int second_overflow(time64_t secs);
void ntp_notify_cmos_timer(bool offset_set);

// The architecture's time set-up: clock hardware and the timer interrupt.
void time_init(void);
// The ACPI PM timer's clocksource (an fs-level initcall).
int init_acpi_pm_clocksource(void);
// Switches the ACPI PM timer to the slow verified read on chipsets that do
// not latch it (unless "acpi_pm_good" was given); true when it did.
bool acpi_pm_check_chipset(u16 vendor, u16 device, u8 revision);

// Suspend and resume of timekeeping, and time slept injected by the RTC layer.
int timekeeping_suspend(void);
void timekeeping_resume(void);
void timekeeping_inject_sleeptime64(const struct timespec64 *delta);
bool timekeeping_rtc_skipresume(void);
bool timekeeping_rtc_skipsuspend(void);
// The arithmetic of suspend: the persistent-clock reading at suspend is
// corrected for the drift seen at earlier suspends (old_delta keeps the
// wall minus persistent difference); the time slept is the suspend
// clocksource's, else the persistent clock's difference; false: unknown.
void timekeeping_suspend_drift(const struct timespec64 *wall, struct timespec64 *suspend_wall,
			       struct timespec64 *old_delta);
bool timekeeping_sleep_length(u64 suspend_cs_ns, const struct timespec64 *persist_now,
			      const struct timespec64 *suspend_wall, struct timespec64 *slept);

// Setting the wall clock: 0, or -22 for a time that is invalid or would put
// the boot instant before the epoch. do_sys_settimeofday64 is the common
// path of the system calls, with their permission and timezone handling.
int do_settimeofday64(const struct timespec64 *ts);
int do_sys_settimeofday64(const struct timespec64 *tv, const struct timezone_rec *tz);

// One reading of the counter and of the real and raw clocks it yields.
struct system_time_snapshot {
	u64 cycles;
	ktime_t real;
	ktime_t raw;
	int cs_id; // enum clocksource_ids
	unsigned int clock_set_sequence;
	u8 source_change_sequence;
};

// A system counter value captured by a device, in cycles of the counter
// with that id, or in nanoseconds of the current clocksource's base clock.
struct system_counterval {
	u64 cycles;
	int cs_id;
	bool use_nsecs;
};

// A device time and the system times of the same instant.
struct system_device_crosststamp {
	ktime_t device;
	ktime_t sys_realtime;
	ktime_t sys_monoraw;
};

// The capture callback of a cross-timestamp: the device time and the system
// counter value of one instant; 0 or an error.
using crosststamp_capture_fn = int (*)(ktime_t *device, struct system_counterval *sys_counter, void *ctx);

void ktime_get_snapshot(struct system_time_snapshot *snap);
// 0, the callback's error, -19 for a counter unrelated to the current
// clocksource, -22 when the value lies before the last update and the
// history cannot cover it, -75 when the interpolation overflows.
int get_device_system_crosststamp(crosststamp_capture_fn get_time_fn, void *ctx,
				  const struct system_time_snapshot *history,
				  struct system_device_crosststamp *xtstamp);
// The base-clock value of a real time; false when it cannot be converted.
bool ktime_real_to_base_clock(ktime_t treal, int base_id, u64 *cycles);
// Whether the current clocksource derives from the base clock with that id
// (a hint, read without locking).
bool timekeeping_clocksource_has_base(int id);
