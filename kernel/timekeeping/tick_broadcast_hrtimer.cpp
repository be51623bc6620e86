// A broadcast device made of an hrtimer, for machines whose only global
// timer stops in deep idle: the processor that runs the hrtimer stays awake
// (the broadcast layer refuses it deep idle) and wakes the others.
#include <kavro/clockchips.h>
#include <kavro/cpumask.h>
#include <kavro/hrtimer.h>
#include <kavro/tick.h>

namespace {
struct hrtimer bctimer;

int bc_shutdown(struct clockevent_device *evt)
{
	// Called with the broadcast lock held, possibly from the hrtimer's own
	// callback: waiting for it would deadlock, so only try.
	hrtimer_try_to_cancel(&bctimer);
	return 0;
}

int bc_set_next(ktime_t expires, struct clockevent_device *bc)
{
	// Pinned: the timer runs here, and bound_cpu tells the broadcast layer
	// which processor must not go into deep idle.
	hrtimer_start(&bctimer, expires, HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED | HRTIMER_MODE_HARD);
	bc->bound_cpu = static_cast<int>(bctimer.base->cpu_base->cpu);
	return 0;
}

struct clockevent_device ce_broadcast_hrtimer = {
	.program_next_ktime = bc_set_next,
	.max_delta_ns = static_cast<u64>(KTIME_LIMIT),
	.min_delta_ns = 1,
	.mult = 1,
	.shift = 0,
	.features = FEAT_ONESHOT | FEAT_KTIME | FEAT_HRTIMER,
	.set_state_shutdown = bc_shutdown,
	.min_ticks = 1,
	.max_ticks = ~0UL,
	.name = "bc_hrtimer",
	.rating = 0,
	.bound_cpu = -1,
};

enum hrtimer_restart bc_handler(struct hrtimer *t)
{
	ce_broadcast_hrtimer.event_handler(&ce_broadcast_hrtimer);
	return HRTIMER_NORESTART;
}
} // namespace

void tick_setup_hrtimer_broadcast(void)
{
	hrtimer_init(&bctimer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS | HRTIMER_MODE_HARD);
	bctimer.function = bc_handler;
	ce_broadcast_hrtimer.cpumask = cpu_possible_mask;
	clockevents_register_device(&ce_broadcast_hrtimer);
}
