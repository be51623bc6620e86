// The time-stamp counter after start-up, booted with tsc_early_khz=0x1e8480
// so that the frequency does not depend on how the emulator keeps time: the
// delays and the scheduler clock run on it, and the conversion agrees with it.
#include <kavro/delay.h>
#include <kavro/ktest.h>
#include <x86/cpufeature.h>
#include <x86/delay.h>
#include <x86/tsc.h>

KTEST(tsc, measured_at_start_up)
{
	KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_TSC));
	KEXPECT_EQ(tsc_khz, 2000000u);
	// A measured processor frequency far from it gives way to it.
	KEXPECT_GT(cpu_khz, 1800000u);
	KEXPECT_LT(cpu_khz, 2200001u);
	KEXPECT_TRUE(tsc_sched_clock_key);
	KEXPECT_EQ(loops_per_jiffy, static_cast<unsigned long>(tsc_khz) * 10);
	unsigned long t;
	KEXPECT_EQ(read_current_timer(&t), 0);
}

KTEST(tsc, conversion_follows_the_frequency)
{
	const u64 now = rdtsc();
	const u64 a = native_sched_clock_from_tsc(now);
	// One millisecond of cycles is one million nanoseconds, within a part
	// in a million of rounding in the multiplier.
	const u64 b = native_sched_clock_from_tsc(now + tsc_khz);
	KEXPECT_GE(b - a, 999999u);
	KEXPECT_LE(b - a, 1000001u);
	KEXPECT_GE(native_sched_clock_from_tsc(rdtsc()), a);
}
