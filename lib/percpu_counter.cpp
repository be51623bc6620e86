// Approximate per-processor counters.
//
// A processor changes only its own slot, by a local compare-exchange that an
// interrupt on the same processor cannot tear; the shared count changes only
// under the counter's lock. All counters are on one list, so that the slots
// of a processor that goes away can be folded into their counts.
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/math.h>
#include <kavro/percpu.h>
#include <kavro/percpu_counter.h>
#include <kavro/spinlock.h>

int percpu_counter_batch = 32;

namespace {

LIST_HEAD(percpu_counters);
DEFINE_SPINLOCK(percpu_counters_lock);

// a + b in 64-bit two's complement: a counter that overflows wraps instead
// of being undefined.
s64 wrap_add(s64 a, s64 b) { return static_cast<s64>(static_cast<u64>(a) + static_cast<u64>(b)); }

// |v| < bound (or <= bound), for any v.
bool abs_below(s64 v, s64 bound) { return v != S64_MIN && (v < 0 ? -v : v) < bound; }
bool abs_at_most(s64 v, s64 bound) { return v != S64_MIN && (v < 0 ? -v : v) <= bound; }

// The processors whose slots count: online ones, and those on their way out.
void counted_cpus(struct cpumask *mask) { cpumask_or(mask, cpu_online_mask, cpu_dying_mask); }

// The most the cheap read can be off by.
s64 read_error(s32 batch) { return static_cast<s64>(batch) * num_online_cpus(); }

} // namespace

int __percpu_counter_init_many(struct percpu_counter *fbc, s64 amount, gfp_t gfp, u32 nr_counters,
			       struct lock_class_key *key)
{
	constexpr size_t counter_size = sizeof(*fbc->counters);
	unsigned long flags;
	size_t bytes;

	// No counters: nothing to set up, and no first counter to mark.
	if (!nr_counters)
		return 0;

	s32 *counters = nullptr;
	if (!__builtin_mul_overflow(static_cast<size_t>(nr_counters), counter_size, &bytes))
		counters = static_cast<s32 *>(pcpu_alloc_noprof(bytes, alignof(s32), false, gfp));
	if (!counters) {
		fbc[0].counters = nullptr;
		return -ENOMEM;
	}

	for (u32 i = 0; i < nr_counters; i++) {
		spin_lock_init(&fbc[i].lock);
		fbc[i].count = amount;
		fbc[i].counters = counters + i;
		INIT_LIST_HEAD(&fbc[i].list);
	}

	spin_lock_irqsave(&percpu_counters_lock, flags);
	for (u32 i = 0; i < nr_counters; i++)
		list_add(&fbc[i].list, &percpu_counters);
	spin_unlock_irqrestore(&percpu_counters_lock, flags);
	return 0;
}

void percpu_counter_destroy_many(struct percpu_counter *fbc, u32 nr_counters)
{
	unsigned long flags;

	if (WARN_ON_ONCE(!fbc))
		return;
	if (!nr_counters || !fbc[0].counters)
		return;

	spin_lock_irqsave(&percpu_counters_lock, flags);
	for (u32 i = 0; i < nr_counters; i++)
		list_del(&fbc[i].list);
	spin_unlock_irqrestore(&percpu_counters_lock, flags);

	// The first counter's slot is the start of the shared allocation.
	free_percpu(fbc[0].counters);
	for (u32 i = 0; i < nr_counters; i++)
		fbc[i].counters = nullptr;
}

void percpu_counter_set(struct percpu_counter *fbc, s64 amount)
{
	unsigned long flags;
	unsigned int cpu;

	spin_lock_irqsave(&fbc->lock, flags);
	for_each_possible_cpu(cpu)
		WRITE_ONCE(*per_cpu_ptr(fbc->counters, cpu), 0);
	__percpu_counter_store(fbc, amount);
	spin_unlock_irqrestore(&fbc->lock, flags);
}

void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch)
{
	s32 count = this_cpu_read(*fbc->counters);
	unsigned long flags;

	// Stay in the slot while the delta is small; an interrupt that changed
	// the slot meanwhile makes the exchange fail and hands back its value.
	do {
		s64 sum;
		if (__builtin_add_overflow(static_cast<s64>(count), amount, &sum) || !abs_below(sum, batch)) {
			flags = _raw_spin_lock_irqsave(&fbc->lock);
			// Read again: the slot may have changed before interrupts went off.
			count = __this_cpu_read(*fbc->counters);
			__percpu_counter_store(fbc, wrap_add(fbc->count, wrap_add(count, amount)));
			__this_cpu_sub(*fbc->counters, count);
			_raw_spin_unlock_irqrestore(&fbc->lock, flags);
			return;
		}
	} while (!this_cpu_try_cmpxchg(*fbc->counters, &count, count + amount));
}

void percpu_counter_sync(struct percpu_counter *fbc)
{
	unsigned long flags;

	flags = _raw_spin_lock_irqsave(&fbc->lock);
	s32 count = __this_cpu_read(*fbc->counters);
	__percpu_counter_store(fbc, wrap_add(fbc->count, count));
	__this_cpu_sub(*fbc->counters, count);
	_raw_spin_unlock_irqrestore(&fbc->lock, flags);
}

s64 __percpu_counter_sum(struct percpu_counter *fbc)
{
	struct cpumask cpus;
	unsigned long flags;
	unsigned int cpu;
	s64 ret;

	counted_cpus(&cpus);
	flags = _raw_spin_lock_irqsave(&fbc->lock);
	ret = fbc->count;
	for_each_cpu(cpu, &cpus)
		ret = wrap_add(ret, READ_ONCE(*per_cpu_ptr(fbc->counters, cpu)));
	_raw_spin_unlock_irqrestore(&fbc->lock, flags);
	return ret;
}

int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch)
{
	s64 count = percpu_counter_read(fbc);
	s64 diff;

	// Far enough apart that no outstanding delta can change the answer.
	if (__builtin_sub_overflow(count, rhs, &diff) || !abs_at_most(diff, read_error(batch)))
		return count > rhs ? 1 : -1;

	count = percpu_counter_sum(fbc);
	if (count > rhs)
		return 1;
	if (count < rhs)
		return -1;
	return 0;
}

bool __percpu_counter_limited_add(struct percpu_counter *fbc, s64 limit, s64 amount, s32 batch)
{
	s64 count, unknown;
	unsigned long flags;
	bool good = false;

	if (amount == 0)
		return true;

	flags = arch_local_irq_save();
	unknown = read_error(batch);
	count = __this_cpu_read(*fbc->counters);

	// Within the slot, when even the worst error cannot pass the limit.
	s64 sum;
	if (!__builtin_add_overflow(count, amount, &sum) && abs_at_most(sum, batch)) {
		s64 shared = __percpu_counter_load(fbc);
		if ((amount > 0 && wrap_add(shared, unknown) <= limit) ||
		    (amount < 0 && wrap_add(shared, -unknown) >= limit)) {
			this_cpu_add(*fbc->counters, amount);
			arch_local_irq_restore(flags);
			return true;
		}
	}

	_raw_spin_lock(&fbc->lock);
	count = wrap_add(fbc->count, amount);

	// The shared count may settle it without summing.
	if (amount > 0) {
		if (wrap_add(count, -unknown) > limit)
			goto out;
		if (wrap_add(count, unknown) <= limit)
			good = true;
	} else {
		if (wrap_add(count, unknown) < limit)
			goto out;
		if (wrap_add(count, -unknown) >= limit)
			good = true;
	}

	if (!good) {
		struct cpumask cpus;
		unsigned int cpu;

		counted_cpus(&cpus);
		for_each_cpu(cpu, &cpus)
			count = wrap_add(count, READ_ONCE(*per_cpu_ptr(fbc->counters, cpu)));
		if (amount > 0 ? count > limit : count < limit)
			goto out;
		good = true;
	}

	// Fold this processor's delta together with the amount.
	count = __this_cpu_read(*fbc->counters);
	__percpu_counter_store(fbc, wrap_add(fbc->count, wrap_add(count, amount)));
	__this_cpu_sub(*fbc->counters, static_cast<s32>(count));
out:
	_raw_spin_unlock(&fbc->lock);
	arch_local_irq_restore(flags);
	return good;
}

int compute_batch_value(unsigned int cpu)
{
	int nr = num_online_cpus();

	percpu_counter_batch = max(32, nr * 2);
	return 0;
}

int percpu_counter_cpu_dead(unsigned int cpu)
{
	struct percpu_counter *fbc;

	compute_batch_value(cpu);

	spin_lock_irq(&percpu_counters_lock);
	list_for_each_entry(fbc, &percpu_counters, list) {
		_raw_spin_lock(&fbc->lock);
		s32 *pcount = per_cpu_ptr(fbc->counters, cpu);
		__percpu_counter_store(fbc, wrap_add(fbc->count, *pcount));
		*pcount = 0;
		_raw_spin_unlock(&fbc->lock);
	}
	spin_unlock_irq(&percpu_counters_lock);
	return 0;
}

int percpu_counter_startup(void)
{
	int ret;

	compute_batch_value(0);

	ret = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "lib/percpu_cnt:online", true, compute_batch_value,
				  nullptr, false);
	WARN_ON(ret < 0);
	ret = cpuhp_setup_state_nocalls(CPUHP_PERCPU_CNT_DEAD, "lib/percpu_cnt:dead", nullptr,
					percpu_counter_cpu_dead);
	WARN_ON(ret < 0);
	return 0;
}
// Core level: the hot-plug states it registers are up after the early
// initcalls, and the counters later levels make get the computed batch.
core_initcall(percpu_counter_startup);
