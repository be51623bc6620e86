// Clocksources: free-running counters that timekeeping reads.
#pragma once

#include <kavro/list.h>
#include <kavro/types.h>

struct module;

constexpr unsigned long CLOCK_SOURCE_IS_CONTINUOUS = 0x01;
constexpr unsigned long CLOCK_SOURCE_MUST_VERIFY = 0x02;
constexpr unsigned long CLOCK_SOURCE_WATCHDOG = 0x10;
constexpr unsigned long CLOCK_SOURCE_VALID_FOR_HRES = 0x20;
constexpr unsigned long CLOCK_SOURCE_UNSTABLE = 0x40;
constexpr unsigned long CLOCK_SOURCE_SUSPEND_NONSTOP = 0x80;
constexpr unsigned long CLOCK_SOURCE_RESELECT = 0x100;
constexpr unsigned long CLOCK_SOURCE_VERIFY_PERCPU = 0x200;

// Who a clocksource is, for code that must recognise a particular one.
enum clocksource_ids : int {
	CSID_GENERIC = 0,
	CSID_ARM_ARCH_COUNTER,
	CSID_X86_TSC_EARLY,
	CSID_X86_TSC,
	CSID_X86_KVM_CLK,
	CSID_X86_ART,
};
constexpr int CSID_MAX = 6;
// How the vDSO reads the clock.
enum vdso_clock_mode : int { VDSO_CLOCKMODE_NONE, VDSO_CLOCKMODE_TSC, VDSO_CLOCKMODE_PVCLOCK, VDSO_CLOCKMODE_HVCLOCK };
constexpr int VDSO_CLOCKMODE_MAX = 4;

// A counter that another one is derived from (the TSC from the
// always-running timer): value = counter * numerator / denominator + offset.
struct clocksource_base {
	u32 id;
	u32 freq_khz;
	u64 offset;
	u32 numerator;
	u32 denominator;
};

// The counter mask of a width in bits.
constexpr u64 CLOCKSOURCE_MASK(unsigned int bits) { return bits >= 64 ? ~0ULL : (1ULL << bits) - 1; }

struct clocksource {
	u64 (*read)(struct clocksource *cs);
	u64 mask;
	u32 mult;
	u32 shift;
	u64 max_idle_ns;
	u32 mult_adjust_limit; // the largest steering of mult timekeeping may apply
	u32 uncertainty_ns;
	u64 max_cycles;
	u64 max_delta; // larger masked deltas count as the counter going backwards
	const char *name;
	struct list_head list;
	u32 frequency_khz;
	int rating;
	int id;
	int vdso_mode;
	unsigned long flags;
	void *base;
	int (*enable)(struct clocksource *cs);
	void (*disable)(struct clocksource *cs);
	void (*suspend)(struct clocksource *cs);
	void (*resume)(struct clocksource *cs);
	void (*mark_unstable)(struct clocksource *cs);
	void (*tick_stable)(struct clocksource *cs);
	struct list_head wd_list;
	u64 cs_last;
	u64 wd_last;
	struct module *owner;
};

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 mult_adjust_limit, u64 mask, u64 *max_cycles);
void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq);
int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq);
inline int clocksource_register_hz(struct clocksource *cs, u32 hz) { return __clocksource_register_scale(cs, 1, hz); }
inline int clocksource_register_khz(struct clocksource *cs, u32 khz)
{
	return __clocksource_register_scale(cs, 1000, khz);
}
inline void __clocksource_update_freq_hz(struct clocksource *cs, u32 hz) { __clocksource_update_freq_scale(cs, 1, hz); }
inline void __clocksource_update_frequency_khz(struct clocksource *cs, u32 khz)
{
	__clocksource_update_freq_scale(cs, 1000, khz);
}
void clocksource_change_rating(struct clocksource *cs, int rating);
int clocksource_unregister(struct clocksource *cs);
void clocksource_mark_unstable(struct clocksource *cs);
void clocksource_touch_watchdog(void);
void clocksource_suspend(void);
void clocksource_resume(void);

// The counter delta from last to now in nanoseconds, with the guards
// against counters that step back or run too long.
u64 clocksource_delta_to_ns(const struct clocksource *cs, u64 last, u64 now);

// Mult/shift conversion of a cycle count.
inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift) { return static_cast<s64>((cycles * mult) >> shift); }

// The clocksource timekeeping starts on: the jiffies clocksource.
struct clocksource *clocksource_default_clock(void);
// Selection starts once booting has gone far enough; this step starts it.
int clocksource_done_booting(void);
// The current clocksource's name, or an empty string.
const char *clocksource_current_name(void);
// Sets the name asked for as the clocksource (as "clocksource=" does) and
// reselects; -22 for a name of 0 or more than 31 bytes.
int clocksource_set_override(const char *name, size_t len);

// The processors' view of a clocksource compared (the TSC's check).
void clocksource_verify_percpu(struct clocksource *cs);
// Time slept in ns as measured by the clocksource that keeps counting in
// suspend; the given clocksource and cycles are timekeeping's.
void clocksource_start_suspend_timing(struct clocksource *cs, u64 start_cycles);
u64 clocksource_stop_suspend_timing(struct clocksource *cs, u64 cycle_now);

// The files of the clocksource device: show fills a page-sized buffer,
// store returns the bytes taken or a negative error.
ssize_t current_clocksource_show(char *buf);
ssize_t current_clocksource_store(const char *buf, size_t count);
ssize_t available_clocksource_show(char *buf);
ssize_t unbind_clocksource_store(const char *buf, size_t count);
struct clocksource_sysfs_attr {
	const char *name;
	u16 mode;
	ssize_t (*show)(char *buf);
	ssize_t (*store)(const char *buf, size_t count);
};
// Publishes the files as /sys/devices/system/clocksource/clocksource0.
int clocksource_sysfs_register(const struct clocksource_sysfs_attr *attrs, int n);

// Timekeeping's side of a change of clocksource: 0 when installed.
int timekeeping_notify(struct clocksource *cs);

// The jiffies clocksource and its refined form.
u64 jiffies_read(struct clocksource *cs);
int register_refined_jiffies(long cycles_per_second);

// Drivers of the PC timer hardware.
int clocksource_i8253_init(void);
void clockevent_i8253_init(bool oneshot);
struct clockevent_device;
extern struct clockevent_device i8253_clockevent;
void clockevent_i8253_disable(void);
constexpr u32 PIT_TICK_RATE = 1193182;
constexpr u32 PIT_LATCH = (PIT_TICK_RATE + 100 / 2) / 100;

// Timecounters: device counters turned into nanoseconds by their drivers.
struct cyclecounter {
	u64 (*read)(const struct cyclecounter *cc);
	u64 mask;
	u32 mult;
	u32 shift;
};

struct timecounter {
	const struct cyclecounter *cc;
	u64 cycle_last;
	u64 nsec;
	u64 mask;
	u64 frac;
};

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp);
u64 timecounter_read(struct timecounter *tc);
u64 timecounter_cyc2time(const struct timecounter *tc, u64 cycle_tstamp);
