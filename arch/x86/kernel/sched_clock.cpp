// The scheduler clock in nanoseconds.
#include <x86/idle.h>
#include <x86/tsc.h>

#include "patching_internal.h"

u64 jiffies_sched_clock_ns(u64 jiffies64)
{
	return (jiffies64 - INITIAL_JIFFIES_64) * (1000000000ULL / 100);
}

u64 native_sched_clock()
{
	if (tsc_sched_clock_key)
		return native_sched_clock_from_tsc(rdtsc());
	return jiffies_sched_clock_ns(get_jiffies_64());
}
