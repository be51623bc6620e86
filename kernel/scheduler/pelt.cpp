// Load tracking: exponentially decaying sums of loaded, runnable and running
// time, in periods of 1024 units of 1024 ns, a period n periods ago
// weighted by y^n with y^32 = 1/2.
#include <kavro/math.h>
#include "sched.h"

namespace {
const u32 runnable_avg_yN_inv[LOAD_AVG_PERIOD] = {
	0xffffffff, 0xfa83b2da, 0xf5257d14, 0xefe4b99a, 0xeac0c6e6, 0xe5b906e6, 0xe0ccdeeb, 0xdbfbb796,
	0xd744fcc9, 0xd2a81d91, 0xce248c14, 0xc9b9bd85, 0xc5672a10, 0xc12c4cc9, 0xbd08a39e, 0xb8fbaf46,
	0xb504f333, 0xb123f581, 0xad583ee9, 0xa9a15ab4, 0xa5fed6a9, 0xa2704302, 0x9ef5325f, 0x9b8d39b9,
	0x9837f050, 0x94f4efa8, 0x91c3d373, 0x8ea4398a, 0x8b95c1e3, 0x88980e80, 0x85aac367, 0x82cd8698,
};

// The top 64 bits of the 96-bit product a * mul.
u64 mul_u64_u32_top64(u64 a, u32 mul)
{
	u64 lo = static_cast<u64>(static_cast<u32>(a)) * mul;
	u64 hi = (a >> 32) * mul;
	return hi + (lo >> 32);
}

u32 __accumulate_pelt_segments(u64 periods, u32 d1, u32 d3)
{
	u32 c1 = static_cast<u32>(decay_load(d1, periods));
	u32 c2 = LOAD_AVG_MAX - static_cast<u32>(decay_load(LOAD_AVG_MAX, periods)) - 1024;
	return c1 + c2 + d3;
}

// Adds delta units of new time and returns the periods crossed. The
// products are formed at 64 bits: a queue of many heavy tasks (47 at nice
// -20 already) would overflow 32-bit products of weight and time.
u32 accumulate_sum(u64 delta, struct sched_avg *sa, unsigned long load, unsigned long runnable, int running)
{
	u32 contrib = static_cast<u32>(delta);
	u64 periods;

	delta += sa->period_contrib;
	periods = delta / 1024;
	if (periods) {
		sa->load_sum = decay_load(sa->load_sum, periods);
		sa->runnable_sum = decay_load(sa->runnable_sum, periods);
		sa->util_sum = static_cast<u32>(decay_load(static_cast<u64>(sa->util_sum), periods));
		delta %= 1024;
		if (load)
			contrib = __accumulate_pelt_segments(periods, 1024 - sa->period_contrib, static_cast<u32>(delta));
	}
	sa->period_contrib = static_cast<u32>(delta);

	if (load)
		sa->load_sum += static_cast<u64>(load) * contrib;
	if (runnable)
		sa->runnable_sum += static_cast<u64>(runnable) * contrib << SCHED_CAPACITY_SHIFT;
	if (running)
		sa->util_sum += contrib << SCHED_CAPACITY_SHIFT;
	return static_cast<u32>(periods);
}

int ___update_load_sum(u64 now, struct sched_avg *sa, unsigned long load, unsigned long runnable, int running)
{
	s64 sdelta = static_cast<s64>(now - sa->last_update_time);
	if (sdelta < 0) {
		sa->last_update_time = now;
		return 0;
	}
	u64 delta = static_cast<u64>(sdelta) >> 10;
	if (!delta)
		return 0;
	sa->last_update_time += delta << 10;
	if (!load)
		runnable = running = 0;
	if (!accumulate_sum(delta, sa, load, runnable, running))
		return 0;
	return 1;
}

void ___update_load_avg(struct sched_avg *sa, unsigned long load)
{
	u32 divider = get_pelt_divider(sa);
	sa->load_avg = static_cast<unsigned long>(div_u64(static_cast<u64>(load) * sa->load_sum, divider));
	sa->runnable_avg = static_cast<unsigned long>(div_u64(sa->runnable_sum, divider));
	sa->util_avg = sa->util_sum / divider;
}
} // namespace

u64 decay_load(u64 val, u64 n)
{
	if (unlikely(n > LOAD_AVG_PERIOD * 63))
		return 0;
	if (unlikely(n >= LOAD_AVG_PERIOD)) {
		unsigned int shift = static_cast<unsigned int>(n / LOAD_AVG_PERIOD);
		val = shift >= 64 ? 0 : val >> shift;
		n %= LOAD_AVG_PERIOD;
	}
	return mul_u64_u32_top64(val, runnable_avg_yN_inv[n]);
}

int __update_load_avg_blocked_se(u64 now, struct sched_entity *se)
{
	if (___update_load_sum(now, &se->avg, 0, 0, 0)) {
		___update_load_avg(&se->avg, se->load.weight);
		return 1;
	}
	return 0;
}

int __update_load_avg_se(u64 now, struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (___update_load_sum(now, &se->avg, !!se->on_rq, se->on_rq && !se->sched_delayed, cfs_rq->curr == se)) {
		___update_load_avg(&se->avg, se->load.weight);
		if (se->avg.util_est & UTIL_AVG_UNCHANGED)
			se->avg.util_est &= ~UTIL_AVG_UNCHANGED;
		return 1;
	}
	return 0;
}

int __update_load_avg_cfs_rq(u64 now, struct cfs_rq *cfs_rq)
{
	if (___update_load_sum(now, &cfs_rq->avg, cfs_rq->load.weight, cfs_rq->h_nr_running - cfs_rq->h_nr_delayed,
			       cfs_rq->curr != nullptr)) {
		___update_load_avg(&cfs_rq->avg, 1);
		return 1;
	}
	return 0;
}

int update_rt_rq_load_avg(u64 now, struct rq *rq, int running)
{
	if (___update_load_sum(now, &rq->avg_rt, running, running, running)) {
		___update_load_avg(&rq->avg_rt, 1);
		return 1;
	}
	return 0;
}

int update_dl_rq_load_avg(u64 now, struct rq *rq, int running)
{
	if (___update_load_sum(now, &rq->avg_dl, running, running, running)) {
		___update_load_avg(&rq->avg_dl, 1);
		return 1;
	}
	return 0;
}

int update_other_load_avgs(struct rq *rq)
{
	u64 now = rq_clock_pelt(rq);
	const struct scheduling_class *curr_class = rq->curr ? rq->curr->sched_class : nullptr;
	int ret = update_rt_rq_load_avg(now, rq, curr_class == &rt_sched_class);
	ret |= update_dl_rq_load_avg(now, rq, curr_class == &dl_sched_class);
	return ret;
}

// The idle task runs: the load-tracking clock catches up with the task
// clock, and the idle stamps are recorded with their copies.
void update_idle_rq_clock_pelt(struct rq *rq)
{
	rq->clock_pelt = rq_clock_task(rq);
	u64 clock_idle = rq_clock(rq);
	WRITE_ONCE(rq->clock_idle, clock_idle);
	smp_wmb();
	WRITE_ONCE(rq->clock_idle_copy, clock_idle);
	u64 pelt_idle = rq_clock_pelt(rq);
	WRITE_ONCE(rq->clock_pelt_idle, pelt_idle);
	smp_wmb();
	WRITE_ONCE(rq->clock_pelt_idle_copy, pelt_idle);
}

// Called when the idle task is picked: a processor that was fully busy
// loses the idle time its scaled clock could not have gained.
void update_rq_clock_pelt_lost_idle(struct rq *rq)
{
	u32 divider = ((LOAD_AVG_MAX - 1024) << SCHED_CAPACITY_SHIFT) - LOAD_AVG_MAX;
	u32 util_sum = rq->cfs.avg.util_sum + rq->avg_rt.util_sum + rq->avg_dl.util_sum;
	if (util_sum >= divider)
		rq->lost_idle_time += rq_clock_task(rq) - rq->clock_pelt;
	update_idle_rq_clock_pelt(rq);
}
