// Processor frequency changes as the frequency-scaling core announces them.
#pragma once

#include <kavro/notifier.h>
#include <kavro/types.h>

// One transition: the processor, the old and new frequency in kHz, flags.
struct cpufreq_freqs {
	unsigned int cpu;
	unsigned int old_khz;
	unsigned int new_khz;
	u8 flags;
};

// The transition notifier is called before and after each change.
constexpr unsigned long CPUFREQ_PRECHANGE = 0;
constexpr unsigned long CPUFREQ_POSTCHANGE = 1;
constexpr unsigned int CPUFREQ_TRANSITION_NOTIFIER = 0;
// The driver keeps the delay loop's speed across changes.
constexpr u8 CPUFREQ_CONST_LOOPS = 1U << 1;

int cpufreq_register_notifier(struct notifier_entry *nb, unsigned int list);

// old * mult / div, without overflow.
inline unsigned long cpufreq_scale(unsigned long old, unsigned int div, unsigned int mult)
{
	return static_cast<unsigned long>(static_cast<u64>(old) * mult / div);
}
