// The tick: each processor's tick device, the processor that advances
// jiffies, periodic and one-shot ticking, and the tick as an hrtimer once
// the processor runs in high-resolution mode.
#include <kavro/bug.h>
#include <kavro/container_of.h>
#include <kavro/clockchips.h>
#include <kavro/clocksource.h>
#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/hrtimer.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kstrtox.h>
#include <kavro/module.h>
#include <kavro/printk.h>
#include <kavro/seqlock.h>
#include <kavro/spinlock.h>
#include <kavro/tick.h>
#include <kavro/timekeeping.h>
#include <kavro/timer.h>

#include <x86/irq.h>
#include <x86/ptrace.h>

#include "tk_internal.h"

int tick_do_timer_cpu = TICK_DO_TIMER_BOOT;

namespace {
// Whether the tick interrupted user mode (the interrupt's saved registers).
int tick_interrupted_user(void)
{
	const struct pt_regs *regs = get_irq_regs();
	return regs && user_mode(regs);
}
} // namespace

namespace {
struct tick_sched {
	unsigned int flags;
	unsigned int stalled_jiffies;
	unsigned long last_tick_jiffies;
	struct hrtimer sched_timer;
	ktime_t next_tick;
	unsigned int idle_tick_seen;
	unsigned long check_clocks;
};
constexpr unsigned int TS_FLAG_INIDLE = 0x01;
constexpr unsigned int TS_FLAG_STOPPED = 0x02;
constexpr unsigned int TS_FLAG_NOHZ = 0x10;
constexpr unsigned int TS_FLAG_HIGHRES = 0x20;

struct tick_device tick_cpu_device[NR_CPUS];
struct tick_sched tick_cpu_sched[NR_CPUS];
ktime_t tick_next_period_time;
ktime_t last_jiffies_update;
int sched_skew_tick;

unsigned int this_cpu() { return smp_processor_id(); }

ktime_t read_next_period(void)
{
	unsigned int seq;
	ktime_t t;

	do {
		seq = read_seqcount_begin(&jiffies_seq);
		t = tick_next_period_time;
	} while (read_seqcount_retry(&jiffies_seq, seq));
	return t;
}

void tick_periodic(int cpu)
{
	if (tick_do_timer_cpu == cpu) {
		unsigned long flags;
		jiffies_lock_write_begin(&flags);
		tick_next_period_time += TICK_LENGTH_NS;
		do_timer(1);
		jiffies_lock_write_end(flags);
		update_wall_time();
	}
	update_process_times(tick_interrupted_user());
}

void tick_setup_oneshot(struct clockevent_device *newdev, void (*handler)(struct clockevent_device *),
			ktime_t next_event)
{
	newdev->event_handler = handler;
	clockevents_switch_state(newdev, STATE_ONESHOT);
	clockevents_program_event(newdev, next_event, true);
}

void tick_setup_device(struct tick_device *td, struct clockevent_device *newdev, int cpu,
		       const struct cpumask *cpumask)
{
	void (*handler)(struct clockevent_device *) = nullptr;
	ktime_t next_event = 0;

	if (!td->evtdev) {
		// The first processor with a tick device advances jiffies.
		if (tick_do_timer_cpu == TICK_DO_TIMER_BOOT) {
			tick_do_timer_cpu = cpu;
			tick_next_period_time = ktime_get();
		}
		td->mode = TICKDEV_MODE_PERIODIC;
	} else {
		handler = td->evtdev->event_handler;
		next_event = td->evtdev->next_event;
		td->evtdev->event_handler = clockevents_handle_noop;
	}
	td->evtdev = newdev;
	if (tick_device_uses_broadcast(newdev, cpu))
		return;
	if (td->mode == TICKDEV_MODE_PERIODIC)
		tick_setup_periodic(newdev, 0);
	else
		tick_setup_oneshot(newdev, handler, next_event);
}

bool cpumask_is_only(const struct cpumask *mask, unsigned int cpu) { return cpumask_equal(mask, cpumask_of_cpu(cpu)); }

enum hrtimer_restart tick_nohz_handler(struct hrtimer *timer)
{
	struct tick_sched *ts = container_of(timer, struct tick_sched, sched_timer);
	ktime_t now = ktime_get();
	int cpu = static_cast<int>(this_cpu());

	if (tick_do_timer_cpu == cpu)
		tick_do_update_jiffies64(now);
	// Whoever holds the duty may have stopped; five ticks without
	// progress and this processor advances jiffies itself.
	if (ts->last_tick_jiffies != jiffies) {
		ts->stalled_jiffies = 0;
		ts->last_tick_jiffies = jiffies;
	} else if (++ts->stalled_jiffies == 5) {
		tick_do_update_jiffies64(now);
		ts->stalled_jiffies = 0;
		ts->last_tick_jiffies = jiffies;
	}
	if (ts->flags & TS_FLAG_INIDLE)
		ts->idle_tick_seen = 1;
	update_process_times(tick_interrupted_user());
	if (ts->flags & TS_FLAG_STOPPED)
		return HRTIMER_NORESTART;
	hrtimer_forward(timer, now, TICK_LENGTH_NS);
	return HRTIMER_RESTART;
}
} // namespace

struct tick_device *tick_get_device(int cpu) { return &tick_cpu_device[cpu]; }

int tick_is_oneshot_available(void)
{
	struct clockevent_device *dev = tick_cpu_device[this_cpu()].evtdev;

	if (!dev || !(dev->features & FEAT_ONESHOT))
		return 0;
	if (!(dev->features & FEAT_C3STOP))
		return 1;
	return tick_broadcast_oneshot_available();
}

void tick_handle_periodic(struct clockevent_device *dev)
{
	int cpu = static_cast<int>(this_cpu());
	ktime_t next = dev->next_event;

	tick_periodic(cpu);
	if (dev->event_handler != tick_handle_periodic)
		return;
	if (!clockevent_state_oneshot(dev))
		return;
	for (;;) {
		next += TICK_LENGTH_NS;
		if (!clockevents_program_event(dev, next, false))
			return;
		// Replay a missed tick only when time does not come from jiffies
		// themselves, or the loop would feed itself.
		if (timekeeping_valid_for_hres())
			tick_periodic(cpu);
	}
}

void tick_setup_periodic(struct clockevent_device *dev, int broadcast)
{
	tick_set_periodic_handler(dev, broadcast);
	if (dev->features & FEAT_DUMMY)
		return;
	if ((dev->features & FEAT_PERIODIC) && !tick_broadcast_oneshot_active()) {
		clockevents_switch_state(dev, STATE_PERIODIC);
		return;
	}
	ktime_t next = read_next_period();
	clockevents_switch_state(dev, STATE_ONESHOT);
	for (;;) {
		if (!clockevents_program_event(dev, next, false))
			return;
		next += TICK_LENGTH_NS;
	}
}

bool tick_check_replacement(struct clockevent_device *curdev, struct clockevent_device *newdev)
{
	unsigned int cpu = this_cpu();

	if (!cpumask_test_cpu(cpu, newdev->cpumask))
		return false;
	if (!cpumask_is_only(newdev->cpumask, cpu)) {
		if (newdev->irq >= 0 && !irq_can_set_affinity(static_cast<unsigned int>(newdev->irq)))
			return false;
		if (curdev && cpumask_is_only(curdev->cpumask, cpu))
			return false;
	}
	if (!(newdev->features & FEAT_ONESHOT)) {
		if (curdev && (curdev->features & FEAT_ONESHOT))
			return false;
		if (tick_cpu_device[cpu].mode == TICKDEV_MODE_ONESHOT)
			return false;
	}
	return !curdev || newdev->rating > curdev->rating || !cpumask_equal(curdev->cpumask, newdev->cpumask);
}

void tick_check_new_device(struct clockevent_device *newdev)
{
	unsigned int cpu = this_cpu();
	struct tick_device *td = &tick_cpu_device[cpu];
	struct clockevent_device *curdev = td->evtdev;

	if (!tick_check_replacement(curdev, newdev)) {
		tick_install_broadcast_device(newdev, static_cast<int>(cpu));
		return;
	}
	if (!try_module_get(newdev->owner))
		return;
	if (curdev && tick_is_broadcast_device(curdev)) {
		clockevents_shutdown(curdev);
		curdev = nullptr;
	}
	clockevents_exchange_device(curdev, newdev);
	tick_setup_device(td, newdev, static_cast<int>(cpu), cpumask_of_cpu(cpu));
	if (newdev->features & FEAT_ONESHOT)
		tick_cpu_sched[cpu].check_clocks |= 1;
}

void tick_install_replacement(struct clockevent_device *newdev)
{
	unsigned int cpu = this_cpu();
	struct tick_device *td = &tick_cpu_device[cpu];

	clockevents_exchange_device(td->evtdev, newdev);
	tick_setup_device(td, newdev, static_cast<int>(cpu), cpumask_of_cpu(cpu));
	if (newdev->features & FEAT_ONESHOT)
		tick_cpu_sched[cpu].check_clocks |= 1;
}

int tick_program_event(ktime_t expires, int force)
{
	struct clockevent_device *dev = tick_cpu_device[this_cpu()].evtdev;

	if (!dev)
		return -19;
	if (expires == KTIME_MAX) {
		clockevents_switch_state(dev, STATE_ONESHOT_STOPPED);
		dev->next_event = KTIME_MAX;
		return 0;
	}
	if (clockevent_get_state(dev) == STATE_ONESHOT_STOPPED)
		clockevents_switch_state(dev, STATE_ONESHOT);
	return clockevents_program_event(dev, expires, force);
}

int tick_switch_to_oneshot(void (*handler)(struct clockevent_device *))
{
	struct tick_device *td = &tick_cpu_device[this_cpu()];
	struct clockevent_device *dev = td->evtdev;

	if (!dev || !(dev->features & FEAT_ONESHOT) || (dev->features & FEAT_DUMMY)) {
		pr_info("Clockevents: could not switch to one-shot mode:");
		if (!dev)
			pr_cont(" no tick device\n");
		else if (dev->features & FEAT_DUMMY)
			pr_cont(" %s is not functional.\n", dev->name);
		else
			pr_cont(" %s does not support one-shot mode.\n", dev->name);
		return -22;
	}
	td->mode = TICKDEV_MODE_ONESHOT;
	dev->event_handler = handler;
	clockevents_switch_state(dev, STATE_ONESHOT);
	tick_broadcast_switch_to_oneshot();
	return 0;
}

int tick_init_highres(void) { return tick_switch_to_oneshot(hrtimer_interrupt); }

bool tick_oneshot_mode_active(void)
{
	return tick_cpu_device[this_cpu()].mode == TICKDEV_MODE_ONESHOT;
}

void tick_clock_notify(void)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		__atomic_or_fetch(&tick_cpu_sched[cpu].check_clocks, 1ul, __ATOMIC_RELAXED);
}

int tick_check_oneshot_change(int allow_nohz)
{
	struct tick_sched *ts = &tick_cpu_sched[this_cpu()];

	if (!(__atomic_fetch_and(&ts->check_clocks, ~1ul, __ATOMIC_RELAXED) & 1))
		return 0;
	if (ts->flags & TS_FLAG_NOHZ)
		return 0;
	if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available())
		return 0;
	return allow_nohz ? 0 : 1;
}

void tick_do_update_jiffies64(ktime_t now)
{
	unsigned long flags;

	if (now < read_next_period())
		return;
	jiffies_lock_write_begin(&flags);
	if (now < tick_next_period_time) {
		jiffies_lock_write_end(flags);
		return;
	}
	u64 ticks = 1;
	ktime_t delta = now - tick_next_period_time;
	if (delta >= TICK_LENGTH_NS) {
		ticks += static_cast<u64>(delta / TICK_LENGTH_NS);
		last_jiffies_update += static_cast<ktime_t>(ticks) * TICK_LENGTH_NS;
	} else {
		last_jiffies_update += TICK_LENGTH_NS;
	}
	jiffies_64 += ticks;
	tick_next_period_time = last_jiffies_update + TICK_LENGTH_NS;
	calc_global_load();
	jiffies_lock_write_end(flags);
	update_wall_time();
}

ktime_t tick_next_period(void) { return read_next_period(); }

void tick_setup_sched_timer(bool use_hrtimer)
{
	unsigned int cpu = this_cpu();
	struct tick_sched *ts = &tick_cpu_sched[cpu];
	unsigned long flags;

	hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS | HRTIMER_MODE_HARD);
	if (use_hrtimer) {
		ts->flags |= TS_FLAG_HIGHRES;
		ts->sched_timer.function = tick_nohz_handler;
	}
	jiffies_lock_write_begin(&flags);
	if (!last_jiffies_update) {
		ktime_t rem = tick_next_period_time % TICK_LENGTH_NS;
		if (rem)
			tick_next_period_time += TICK_LENGTH_NS - rem;
		last_jiffies_update = tick_next_period_time;
	}
	ktime_t start = last_jiffies_update;
	jiffies_lock_write_end(flags);
	hrtimer_set_expires(&ts->sched_timer, start);
	if (sched_skew_tick) {
		u64 offset = static_cast<u64>(TICK_LENGTH_NS / 2) / num_possible_cpus_count();
		start += static_cast<ktime_t>(offset * cpu);
		hrtimer_set_expires(&ts->sched_timer, start);
	}
	hrtimer_forward(&ts->sched_timer, ktime_get(), TICK_LENGTH_NS);
	if (use_hrtimer)
		hrtimer_start_range_ns(&ts->sched_timer, hrtimer_get_softexpires(&ts->sched_timer),
				       static_cast<u64>(hrtimer_get_expires(&ts->sched_timer) -
							hrtimer_get_softexpires(&ts->sched_timer)),
				       HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED | HRTIMER_MODE_HARD);
	else
		tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);
}

void tick_sched_timer_dying(int cpu)
{
	struct tick_sched *ts = &tick_cpu_sched[cpu];
	struct clockevent_device *dev = tick_cpu_device[cpu].evtdev;

	if (ts->flags & TS_FLAG_HIGHRES)
		hrtimer_cancel(&ts->sched_timer);
	else if ((ts->flags & TS_FLAG_NOHZ) && dev)
		tick_program_event(KTIME_LIMIT, 1);
	if ((ts->flags & TS_FLAG_NOHZ) && dev)
		dev->event_handler = clockevents_handle_noop;
	// A later bring-up starts from a clean record.
	memset(static_cast<void *>(ts), 0, sizeof(*ts));
}

int tick_cpu_dying(unsigned int dying_cpu)
{
	// Hand the jiffies duty on before this processor stops.
	if (tick_do_timer_cpu == static_cast<int>(dying_cpu))
		tick_do_timer_cpu = static_cast<int>(cpumask_first(cpu_online_mask));
	tick_sched_timer_dying(static_cast<int>(dying_cpu));
	tick_offline_cpu(dying_cpu);
	return 0;
}

void tick_assert_timekeeping_handover(void)
{
	WARN_ON_ONCE(tick_do_timer_cpu == static_cast<int>(this_cpu()));
}

void tick_irq_enter(void) { tick_check_oneshot_broadcast_this_cpu(); }

void tick_get_sched_report(unsigned int cpu, struct tick_sched_report *r)
{
	const struct tick_sched *ts = &tick_cpu_sched[cpu];

	r->nohz = ts->flags & TS_FLAG_NOHZ;
	r->highres = ts->flags & TS_FLAG_HIGHRES;
	r->tick_stopped = ts->flags & TS_FLAG_STOPPED;
	r->last_tick = hrtimer_get_expires(&ts->sched_timer);
	r->last_jiffies = ts->last_tick_jiffies;
}

void tick_shutdown(unsigned int cpu)
{
	struct tick_device *td = &tick_cpu_device[cpu];
	struct clockevent_device *dev = td->evtdev;

	td->mode = TICKDEV_MODE_PERIODIC;
	if (dev) {
		// Its processor is gone: no callback can reach the device.
		dev->state = STATE_DETACHED;
		clockevents_exchange_device(dev, nullptr);
		dev->event_handler = clockevents_handle_noop;
		td->evtdev = nullptr;
	}
}

void tick_suspend_local(void)
{
	struct clockevent_device *dev = tick_cpu_device[this_cpu()].evtdev;

	if (dev)
		clockevents_shutdown(dev);
}

void tick_resume_local(void)
{
	struct tick_device *td = &tick_cpu_device[this_cpu()];
	bool bc = tick_resume_check_broadcast();

	if (td->evtdev) {
		clockevents_tick_resume(td->evtdev);
		if (!bc) {
			if (td->mode == TICKDEV_MODE_PERIODIC) {
				tick_setup_periodic(td->evtdev, 0);
			} else {
				clockevents_switch_state(td->evtdev, STATE_ONESHOT);
				tick_program_event(ktime_get(), 1);
			}
		}
	}
	hrtimers_resume_local();
}

void tick_suspend(void)
{
	tick_suspend_local();
	tick_suspend_broadcast();
}

void tick_resume(void)
{
	tick_resume_broadcast();
	tick_resume_local();
}

void tick_init(void) { tick_broadcast_init(); }

namespace {
int __init skew_tick_setup(char *str)
{
	if (!str)
		return 0;
	sched_skew_tick = static_cast<int>(simple_strtol(str, nullptr, 0));
	return 0;
}
} // namespace

early_param("skew_tick", skew_tick_setup);
