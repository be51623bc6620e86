// Load averages: the 1, 5 and 15 minute averages of runnable and
// uninterruptibly sleeping tasks, in fixed point with 11 fraction bits.
#include <kavro/jiffies.h>
#include "sched.h"

namespace {
constexpr unsigned int FSHIFT = 11;
constexpr unsigned long FIXED_1 = 1ul << FSHIFT;
constexpr unsigned long EXP_1 = 1884, EXP_5 = 2014, EXP_15 = 2037;
constexpr unsigned long LOAD_FREQ = 5 * HZ + 1;

atomic_long_t calc_load_tasks;
unsigned long calc_load_update;

unsigned long fixed_power_int(unsigned long x, unsigned int frac_bits, unsigned int n)
{
	unsigned long result = 1ul << frac_bits;
	if (n) {
		for (;;) {
			if (n & 1) {
				result *= x;
				result += 1ul << (frac_bits - 1);
				result >>= frac_bits;
			}
			n >>= 1;
			if (!n)
				break;
			x *= x;
			x += 1ul << (frac_bits - 1);
			x >>= frac_bits;
		}
	}
	return result;
}
} // namespace

unsigned long avenrun[3];

unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
	unsigned long newload = load * exp + active * (FIXED_1 - exp);
	if (active >= load)
		newload += FIXED_1 - 1;
	return newload / FIXED_1;
}

unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active, unsigned int n)
{
	return calc_load(load, fixed_power_int(exp, FSHIFT, n), active);
}

void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
	loads[0] = (avenrun[0] + offset) << shift;
	loads[1] = (avenrun[1] + offset) << shift;
	loads[2] = (avenrun[2] + offset) << shift;
}

long calc_load_fold_active(struct rq *rq, long adjust)
{
	long nr_active = static_cast<long>(rq->nr_running) - adjust;
	nr_active += static_cast<int>(rq->nr_uninterruptible);
	if (nr_active != rq->calc_load_active) {
		long delta = nr_active - rq->calc_load_active;
		rq->calc_load_active = nr_active;
		return delta;
	}
	return 0;
}

void calc_global_load_tick(struct rq *rq)
{
	if (time_before(jiffies, rq->calc_load_update))
		return;
	long delta = calc_load_fold_active(rq, 0);
	if (delta)
		atomic_long_add(delta, &calc_load_tasks);
	rq->calc_load_update += LOAD_FREQ;
}

void calc_global_load(void)
{
	unsigned long sample_window = READ_ONCE(calc_load_update);
	if (time_before(jiffies, sample_window + 10))
		return;
	long active = atomic_long_read(&calc_load_tasks);
	unsigned long a = active > 0 ? static_cast<unsigned long>(active) * FIXED_1 : 0;
	avenrun[0] = calc_load(avenrun[0], EXP_1, a);
	avenrun[1] = calc_load(avenrun[1], EXP_5, a);
	avenrun[2] = calc_load(avenrun[2], EXP_15, a);
	WRITE_ONCE(calc_load_update, sample_window + LOAD_FREQ);
}

unsigned long calc_load_update_global(void) { return READ_ONCE(calc_load_update); }
void calc_load_add_global(long delta) { atomic_long_add(delta, &calc_load_tasks); }

// Start of the sampling window, set by start-up.
void calc_load_init(unsigned long start)
{
	calc_load_update = start;
}
