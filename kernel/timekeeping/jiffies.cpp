// The 64-bit tick counter, its lock, and the jiffies clocksource that
// timekeeping starts on.
#include <kavro/clocksource.h>
#include <kavro/jiffies.h>
#include <kavro/seqlock.h>
#include <kavro/spinlock.h>

#include "tk_internal.h"

u64 jiffies_64 __attribute__((aligned(8))) = INITIAL_JIFFIES;

#ifndef KAVRO_HOST_TEST
// jiffies is the low word of jiffies_64 (the machine is little-endian).
asm(".globl jiffies\n.set jiffies, jiffies_64\n");
#endif

seqcount_t jiffies_seq;

namespace {
DEFINE_SPINLOCK(jiffies_lock);

constexpr u32 JIFFIES_SHIFT = 8;
constexpr u32 NSEC_PER_JIFFY = 1000000000 / HZ;

struct clocksource clocksource_jiffies = {
	.read = jiffies_read,
	.mask = CLOCKSOURCE_MASK(32),
	.mult = NSEC_PER_JIFFY << JIFFIES_SHIFT,
	.shift = JIFFIES_SHIFT,
	.uncertainty_ns = 32 * 1000000,
	.max_cycles = 10,
	.name = "jiffies",
	.rating = 1,
};

struct clocksource refined_jiffies;
bool jiffies_registered;
} // namespace

void jiffies_lock_write_begin(unsigned long *flags)
{
	*flags = _raw_spin_lock_irqsave(&jiffies_lock);
	write_seqcount_begin(&jiffies_seq);
}

void jiffies_lock_write_end(unsigned long flags)
{
	write_seqcount_end(&jiffies_seq);
	_raw_spin_unlock_irqrestore(&jiffies_lock, flags);
}

u64 get_jiffies_64(void)
{
	unsigned int seq;
	u64 ret;

	do {
		seq = read_seqcount_begin(&jiffies_seq);
		ret = jiffies_64;
	} while (read_seqcount_retry(&jiffies_seq, seq));
	return ret;
}

u64 jiffies_read(struct clocksource *cs) { return static_cast<u32>(jiffies); }

struct clocksource *clocksource_default_clock(void)
{
	// Registered on first use: timekeeping asks for it early.
	if (!jiffies_registered) {
		jiffies_registered = true;
		__clocksource_register_scale(&clocksource_jiffies, 1, 0);
	}
	return &clocksource_jiffies;
}

int register_refined_jiffies(long cycles_per_second)
{
	long cycles_per_tick = (cycles_per_second + HZ / 2) / HZ;
	// The tick rate x 256, rounded.
	long shift_hz = ((static_cast<long long>(cycles_per_second) << 8) + cycles_per_tick / 2) / cycles_per_tick;
	long long nsec_per_tick = ((1000000000LL << 8) + shift_hz / 2) / shift_hz;

	refined_jiffies = clocksource_jiffies;
	refined_jiffies.name = "refined-jiffies";
	refined_jiffies.rating++;
	refined_jiffies.mult = static_cast<u32>(nsec_per_tick << JIFFIES_SHIFT);
	INIT_LIST_HEAD(&refined_jiffies.list);
	__clocksource_register_scale(&refined_jiffies, 1, 0);
	return 0;
}

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp)
{
	tc->cc = cc;
	tc->cycle_last = cc->read(cc);
	tc->nsec = start_tstamp;
	tc->mask = (1ULL << cc->shift) - 1;
	tc->frac = 0;
}

u64 timecounter_read(struct timecounter *tc)
{
	u64 now = tc->cc->read(tc->cc);
	u64 delta = (now - tc->cycle_last) & tc->cc->mask;
	u64 v = delta * tc->cc->mult + tc->frac;

	tc->frac = v & tc->mask;
	tc->cycle_last = now;
	tc->nsec += v >> tc->cc->shift;
	return tc->nsec;
}

u64 timecounter_cyc2time(const struct timecounter *tc, u64 cycle_tstamp)
{
	const struct cyclecounter *cc = tc->cc;
	u64 delta = (cycle_tstamp - tc->cycle_last) & cc->mask;

	// Far ahead by the mask's measure means shortly before.
	if (delta > cc->mask / 2) {
		delta = (tc->cycle_last - cycle_tstamp) & cc->mask;
		return tc->nsec - ((delta * cc->mult - tc->frac) >> cc->shift);
	}
	return tc->nsec + ((delta * cc->mult + tc->frac) >> cc->shift);
}
