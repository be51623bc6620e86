// The time-stamp counter: its calibration, the cycles-to-nanoseconds
// conversion of the scheduler clock, and its reliability.
#pragma once

#include <kavro/cpu.h>
#include <kavro/types.h>
#include <x86/apic.h>
#include <kavro/clocksource.h>

#ifdef KAVRO_HOST_TEST
// Host layer: the model processor's time-stamp counter.
u64 host_rdtsc();
#endif

// The counter as it stands (not ordered against earlier loads).
u64 rdtsc();
// The counter read after the loads before it have completed.
u64 rdtsc_ordered();

extern unsigned int tsc_khz;   // TSC frequency, 0 while unknown
extern unsigned int cpu_khz;   // processor frequency, 0 while unknown
extern int tsc_marked_unstable;
extern bool tsc_sched_clock_key; // on once the scheduler clock runs on the TSC
extern unsigned long tsc_early_value; // "tsc_early_khz"

// One conversion: ns = offset_ns + ((cycles * multiplier) >> shift).
struct cyc2ns_data {
	u32 multiplier;
	u32 shift;
	u64 offset_ns;
};

// Per processor: two copies, the readers use copy (sequence & 1).
struct cyc2ns_latch {
	struct cyc2ns_data data[2];
	u32 sequence;
};

extern struct cyc2ns_latch cyc2ns_latches[NR_CPUS];

// (cycles * mul) >> shift without losing the product's top bits.
u64 mul_u64_u32_shr(u64 cycles, u32 mul, unsigned int shift);

void cyc2ns_read_begin(struct cyc2ns_data *data);
void cyc2ns_read_end();
u64 native_sched_clock_from_tsc(u64 cycles);
// Sets cpu's conversion to khz, continuous with its old one at tsc_now.
void __set_cyc2ns_scale(unsigned long khz, int cpu, unsigned long long tsc_now);

// Calibration sources, in kHz; 0 when the source cannot tell.
unsigned long native_calibrate_tsc();
unsigned long native_calibrate_cpu_early();
unsigned long cpu_khz_from_msr();
unsigned long quick_pit_calibrate();
void recalibrate_cpu_khz();

void tsc_early_init();
// The full calibration and the early clock source, late in start-up.
void tsc_init();
// The final clock source (device initialisation level).
int init_tsc_clocksource();

// Calibration against the PIT, checked against the HPET or the ACPI PM
// timer; and the processor calibration that falls back to it.
unsigned long pit_hpet_ptimer_calibrate_cpu();
unsigned long native_calibrate_cpu();

extern unsigned long tsc_loops_per_jiffy;
struct clocksource;
extern struct clocksource clocksource_tsc_early, clocksource_tsc;
struct work_item;
void tsc_refine_calibration_work(struct work_item *work);
int unsynchronized_tsc();
// Registers the frequency-change notifier for a TSC that follows the clock.
int cpufreq_register_tsc_scaling();
// Another processor's delay calibration, when this one's would be the same; else 0.
unsigned long calibrate_delay_is_known();
void tsc_save_sched_clock_state();
void tsc_restore_sched_clock_state();
u64 sched_clock();
// The scheduler clock of this processor: the TSC converted once it is
// calibrated, else the tick count.
u64 native_sched_clock();
bool tsc_clocksource_watchdog_disabled();

// The always-running timer the TSC derives from, when it exists.
struct clocksource_base;
extern struct clocksource_base art_base_clk;

// Boot parameters "tsc=" and "notsc", and what they set.
extern int tsc_reliable_flag;
extern int tsc_watchdog_requested;
extern int tsc_watchdog_forbidden;
extern int tsc_recalibrate_requested;
int tsc_setup(char *str);
int notsc_setup(char *str);
void mark_tsc_unstable(const char *reason);
int check_tsc_unstable();

// Services the calibration uses from the local APIC timer, the TSC-adjust
// code, the HPET, the ACPI PM timer and the scheduler clock.
extern unsigned int lapic_timer_period;
bool tsc_store_and_check_tsc_adjust(bool bootcpu);
int is_hpet_enabled();
u32 hpet_readl(u32 offset);
// The ACPI PM timer's 24-bit count, 0 without a PM timer.
u32 acpi_pm_read_early();
void tsc_verify_tsc_adjust(bool resume);
// Marks a vDSO clock mode as used by a clock source.
void vclocks_set_used(unsigned int mode);
void clear_sched_clock_stable();
bool sched_clock_stable();
void sched_clock_tick_stable();
void sched_clock_idle_sleep_event();
void sched_clock_idle_wakeup_event();
extern unsigned int __max_logical_packages;
