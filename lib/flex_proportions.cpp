// Flexible proportions on per-processor counters.
//
// Declaring a new period halves the global event count once per period; a
// source's own count is brought up to date lazily, the next time it is used,
// by halving it once per period it missed.
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/dump_stack.h>
#include <kavro/flex_proportions.h>
#include <kavro/math.h>
#include <kavro/percpu_counter.h>
#include <kavro/seqlock.h>
#include <kavro/spinlock.h>

int fprop_source_batch(void) { return 8 * (1 + ilog2(nr_cpu_ids)); }

int fprop_global_init(struct fprop_global *p, gfp_t gfp)
{
	p->period = 0;
	// Starting at 1 keeps the denominator of every share above 0.
	int err = percpu_counter_init(&p->events, 1, gfp);
	if (err)
		return err;
	seqcount_init(&p->sequence);
	return 0;
}

void fprop_global_destroy(struct fprop_global *p)
{
	percpu_counter_destroy(&p->events);
}

bool fprop_new_period(struct fprop_global *p, int periods)
{
	s64 events = percpu_counter_sum(&p->events);
	unsigned long flags;

	if (events <= 1 || periods < 0)
		return false;

	flags = arch_local_irq_save();
	write_seqcount_begin(&p->sequence);
	// The amount to remove, so that events / 2^periods remain.
	if (periods < 64)
		events -= events >> periods;
	// Added, not set: events counted meanwhile on other processors stay.
	percpu_counter_add(&p->events, -events);
	p->period += periods;
	write_seqcount_end(&p->sequence);
	arch_local_irq_restore(flags);
	return true;
}

int fprop_local_init_percpu(struct fprop_source *pl, gfp_t gfp)
{
	int err = percpu_counter_init(&pl->events, 0, gfp);
	if (err)
		return err;
	pl->period = 0;
	spin_lock_init(&pl->lock);
	return 0;
}

void fprop_local_destroy_percpu(struct fprop_source *pl)
{
	percpu_counter_destroy(&pl->events);
}

namespace {

// Ages the source's events by the periods declared since it was last used.
void fprop_reflect_period_percpu(struct fprop_global *p, struct fprop_source *pl)
{
	unsigned int period = READ_ONCE(p->period);
	unsigned long flags;

	if (READ_ONCE(pl->period) == period)
		return;

	flags = _raw_spin_lock_irqsave(&pl->lock);
	// Someone else brought it up to date meanwhile.
	if (pl->period == period) {
		_raw_spin_unlock_irqrestore(&pl->lock, flags);
		return;
	}

	const unsigned int gap = period - pl->period;
	if (gap < 32) {
		const int batch = fprop_source_batch();
		s64 val = percpu_counter_read(&pl->events);

		// A small count is mostly outstanding deltas: count it exactly.
		if (val < static_cast<s64>(nr_cpu_ids) * batch)
			val = percpu_counter_sum(&pl->events);
		percpu_counter_add_batch(&pl->events, -val + (val >> gap), batch);
	} else {
		percpu_counter_set(&pl->events, 0);
	}
	pl->period = period;
	_raw_spin_unlock_irqrestore(&pl->lock, flags);
}

} // namespace

void __fprop_add_percpu(struct fprop_global *p, struct fprop_source *pl, long nr)
{
	fprop_reflect_period_percpu(p, pl);
	percpu_counter_add_batch(&pl->events, nr, fprop_source_batch());
	percpu_counter_add(&p->events, nr);
}

void fprop_fraction_percpu(struct fprop_global *p, struct fprop_source *pl, unsigned long *numerator,
			   unsigned long *denominator)
{
	unsigned int seq;
	s64 num, den;

	// Both counts from the same period.
	do {
		seq = read_seqcount_begin(&p->sequence);
		fprop_reflect_period_percpu(p, pl);
		num = percpu_counter_read_positive(&pl->events);
		den = percpu_counter_read_positive(&p->events);
	} while (read_seqcount_retry(&p->sequence, seq));

	// The cheap reads are approximate: keep the share at most 1 and the
	// denominator above 0.
	if (den <= num) {
		if (num)
			den = num;
		else
			den = 1;
	}
	*denominator = static_cast<unsigned long>(den);
	*numerator = static_cast<unsigned long>(num);
}

void __fprop_add_percpu_max(struct fprop_global *p, struct fprop_source *pl, int max_frac, long nr)
{
	if (unlikely(max_frac < FPROP_FRAC_BASE)) {
		unsigned long numerator, denominator;

		fprop_fraction_percpu(p, pl, &numerator, &denominator);
		// How far the share is from the maximum, in events x FPROP_FRAC_BASE.
		s64 t = static_cast<s64>(denominator) * max_frac - (static_cast<s64>(numerator) << FPROP_FRAC_SHIFT);
		if (t < 0)
			return;
		// Each event raises the numerator by 1 and the denominator by 1:
		// add just enough to reach the maximum.
		const s64 step = FPROP_FRAC_BASE - max_frac;
		if (t < static_cast<s64>(nr) * step)
			nr = static_cast<long>(div64_s64(t + step - 1, step));
	}
	__fprop_add_percpu(p, pl, nr);
}
