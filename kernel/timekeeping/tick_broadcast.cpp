// Tick broadcast: one global clock event device ticks for the processors
// whose own device stops in deep idle, and wakes them by inter-processor
// interrupt.
#include <kavro/bug.h>
#include <kavro/clockchips.h>
#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/module.h>
#include <kavro/printk.h>
#include <kavro/spinlock.h>
#include <kavro/tick.h>
#include <kavro/timekeeping.h>

#include "tk_internal.h"

namespace {
struct tick_device tick_broadcast_device;
struct cpumask tick_broadcast_mask;
struct cpumask tick_broadcast_on;
struct cpumask tmpmask;
struct cpumask tick_broadcast_oneshot_mask;
struct cpumask tick_broadcast_pending_mask;
struct cpumask tick_broadcast_force_mask;
int tick_broadcast_forced;
DEFINE_SPINLOCK(tick_broadcast_lock);

void err_broadcast(const struct cpumask *mask)
{
	printk_once(KERN_CRIT "Failed to broadcast timer tick. Some CPUs may be unresponsive.\n");
}

void check_broadcast_fn(struct clockevent_device *dev)
{
	if (!dev->broadcast) {
		pr_warn_once("%s depends on broadcast, but no broadcast function available\n", dev->name);
		dev->broadcast = err_broadcast;
	}
}

bool bc_is_hrtimer(const struct clockevent_device *bc) { return bc && (bc->features & FEAT_HRTIMER); }

// Sends the tick to the processors of mask; true when this processor is
// among them and must run its own handler.
bool do_broadcast(struct cpumask *mask)
{
	unsigned int cpu = smp_processor_id();
	bool local = false;

	if (cpumask_test_cpu(cpu, mask)) {
		struct clockevent_device *bc = tick_broadcast_device.evtdev;
		cpumask_clear_cpu(cpu, mask);
		local = !bc_is_hrtimer(bc);
	}
	if (!cpumask_empty(mask)) {
		struct tick_device *td = tick_get_device(static_cast<int>(cpumask_first(mask)));
		if (td->evtdev && td->evtdev->broadcast)
			td->evtdev->broadcast(mask);
	}
	return local;
}

void handle_periodic_broadcast(struct clockevent_device *dev)
{
	struct tick_device *td = tick_get_device(static_cast<int>(smp_processor_id()));
	bool local;

	_raw_spin_lock(&tick_broadcast_lock);
	if (clockevent_state_shutdown(tick_broadcast_device.evtdev)) {
		_raw_spin_unlock(&tick_broadcast_lock);
		return;
	}
	cpumask_and(&tmpmask, cpu_online_mask, &tick_broadcast_mask);
	local = do_broadcast(&tmpmask);
	if (clockevent_state_oneshot(dev))
		clockevents_program_event(dev, dev->next_event + TICK_LENGTH_NS, true);
	_raw_spin_unlock(&tick_broadcast_lock);
	if (local && td->evtdev && td->evtdev->event_handler)
		td->evtdev->event_handler(td->evtdev);
}

void broadcast_set_event(struct clockevent_device *bc, int cpu, ktime_t expires)
{
	if (!clockevent_state_oneshot(bc))
		clockevents_switch_state(bc, STATE_ONESHOT);
	clockevents_program_event(bc, expires, true);
	(void)cpu;
}

void handle_oneshot_broadcast(struct clockevent_device *dev)
{
	ktime_t now, next_event = KTIME_MAX;
	int next_cpu = 0;
	bool local;

	_raw_spin_lock(&tick_broadcast_lock);
	dev->next_event = KTIME_MAX;
	cpumask_clear(&tmpmask);
	now = ktime_get();
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpumask_test_cpu(cpu, &tick_broadcast_oneshot_mask))
			continue;
		struct tick_device *td = tick_get_device(static_cast<int>(cpu));
		if (!td->evtdev)
			continue;
		if (td->evtdev->next_event <= now) {
			cpumask_set_cpu(cpu, &tmpmask);
			cpumask_set_cpu(cpu, &tick_broadcast_pending_mask);
		} else if (td->evtdev->next_event < next_event) {
			next_event = td->evtdev->next_event;
			next_cpu = static_cast<int>(cpu);
		}
	}
	cpumask_clear_cpu(smp_processor_id(), &tick_broadcast_pending_mask);
	cpumask_or(&tmpmask, &tmpmask, &tick_broadcast_force_mask);
	cpumask_clear(&tick_broadcast_force_mask);
	if (WARN_ON_ONCE(!cpumask_subset(&tmpmask, cpu_online_mask)))
		cpumask_and(&tmpmask, &tmpmask, cpu_online_mask);
	local = do_broadcast(&tmpmask);
	if (next_event != KTIME_MAX)
		broadcast_set_event(dev, next_cpu, next_event);
	_raw_spin_unlock(&tick_broadcast_lock);
	if (local) {
		struct tick_device *td = tick_get_device(static_cast<int>(smp_processor_id()));
		if (td->evtdev && td->evtdev->event_handler)
			td->evtdev->event_handler(td->evtdev);
	}
}

void setup_oneshot(struct clockevent_device *bc, bool from_periodic)
{
	if (bc->event_handler == handle_oneshot_broadcast) {
		cpumask_clear_cpu(smp_processor_id(), &tick_broadcast_oneshot_mask);
		cpumask_clear_cpu(smp_processor_id(), &tick_broadcast_pending_mask);
		return;
	}
	bc->event_handler = handle_oneshot_broadcast;
	bc->next_event = KTIME_MAX;
	ktime_t nexttick = 0;
	if (from_periodic) {
		cpumask_copy(&tmpmask, &tick_broadcast_mask);
		cpumask_clear_cpu(smp_processor_id(), &tmpmask);
		cpumask_or(&tick_broadcast_oneshot_mask, &tick_broadcast_oneshot_mask, &tmpmask);
		nexttick = tick_next_period();
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			if (cpumask_test_cpu(cpu, &tmpmask) && tick_get_device(static_cast<int>(cpu))->evtdev)
				tick_get_device(static_cast<int>(cpu))->evtdev->next_event = nexttick;
		if (clockevent_state_oneshot(bc))
			return;
	}
	if (!cpumask_empty(&tick_broadcast_oneshot_mask))
		broadcast_set_event(bc, static_cast<int>(smp_processor_id()), nexttick);
}
} // namespace

struct clockevent_device *tick_get_broadcast_device_evt(void) { return tick_broadcast_device.evtdev; }
struct tick_device *tick_get_broadcast_device(void) { return &tick_broadcast_device; }

void tick_check_oneshot_broadcast_this_cpu(void)
{
	// Woken from idle by an interrupt before the broadcast reached it: the
	// processor takes its own one-shot device back.
	if (cpumask_test_cpu(smp_processor_id(), &tick_broadcast_oneshot_mask)) {
		struct tick_device *td = tick_get_device(static_cast<int>(smp_processor_id()));
		if (td->mode == TICKDEV_MODE_ONESHOT && td->evtdev)
			clockevents_switch_state(td->evtdev, STATE_ONESHOT);
	}
}
const struct cpumask *tick_get_broadcast_mask(void) { return &tick_broadcast_mask; }
const struct cpumask *tick_get_broadcast_oneshot_mask(void) { return &tick_broadcast_oneshot_mask; }

void tick_install_broadcast_device(struct clockevent_device *dev, int cpu)
{
	struct clockevent_device *cur = tick_broadcast_device.evtdev;
	unsigned long flags = _raw_spin_lock_irqsave(&tick_broadcast_lock);

	if ((dev->features & (FEAT_DUMMY | FEAT_PERCPU | FEAT_C3STOP)) ||
	    (tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT && !(dev->features & FEAT_ONESHOT)) ||
	    (cur && dev->rating <= cur->rating) || !try_module_get(dev->owner)) {
		_raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
		return;
	}
	clockevents_exchange_device(cur, dev);
	if (cur)
		cur->event_handler = clockevents_handle_noop;
	tick_broadcast_device.evtdev = dev;
	if (!cpumask_empty(&tick_broadcast_mask))
		tick_setup_periodic(dev, 1);
	bool oneshot_mode = tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT;
	_raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
	if (dev->features & FEAT_ONESHOT) {
		if (oneshot_mode)
			tick_broadcast_switch_to_oneshot();
		else
			tick_clock_notify();
	}
}

int tick_is_broadcast_device(struct clockevent_device *dev) { return dev && tick_broadcast_device.evtdev == dev; }

int tick_broadcast_update_freq(struct clockevent_device *dev, u32 freq)
{
	if (!tick_is_broadcast_device(dev))
		return -19;
	unsigned long flags = _raw_spin_lock_irqsave(&tick_broadcast_lock);
	int ret = __clockevents_update_freq(dev, freq);
	_raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
	return ret;
}

int tick_device_uses_broadcast(struct clockevent_device *dev, int cpu)
{
	struct clockevent_device *bc = tick_broadcast_device.evtdev;
	unsigned long flags = _raw_spin_lock_irqsave(&tick_broadcast_lock);
	int ret = 0;
	unsigned int c = static_cast<unsigned int>(cpu);

	if (dev->features & FEAT_DUMMY) {
		dev->event_handler = tick_handle_periodic;
		check_broadcast_fn(dev);
		cpumask_set_cpu(c, &tick_broadcast_mask);
		if (bc) {
			if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
				tick_setup_periodic(bc, 1);
			else
				setup_oneshot(bc, false);
		}
		ret = 1;
	} else {
		if (!(dev->features & FEAT_C3STOP))
			cpumask_clear_cpu(c, &tick_broadcast_mask);
		else
			check_broadcast_fn(dev);
		if (!cpumask_test_cpu(c, &tick_broadcast_on))
			cpumask_clear_cpu(c, &tick_broadcast_mask);
		if (tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT) {
			cpumask_clear_cpu(c, &tick_broadcast_oneshot_mask);
			cpumask_clear_cpu(c, &tick_broadcast_pending_mask);
		} else {
			if (cpumask_empty(&tick_broadcast_mask) && bc)
				clockevents_shutdown(bc);
			ret = cpumask_test_cpu(c, &tick_broadcast_mask) && bc && !bc_is_hrtimer(bc);
		}
	}
	_raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
	return ret;
}

void tick_set_periodic_handler(struct clockevent_device *dev, int broadcast)
{
	dev->event_handler = broadcast ? handle_periodic_broadcast : tick_handle_periodic;
}

int tick_receive_broadcast(void)
{
	struct clockevent_device *evt = tick_get_device(static_cast<int>(smp_processor_id()))->evtdev;

	if (!evt)
		return -19;
	if (!evt->event_handler)
		return -22;
	evt->event_handler(evt);
	return 0;
}

int tick_broadcast_oneshot_active(void) { return tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT; }

bool tick_broadcast_oneshot_available(void)
{
	struct clockevent_device *bc = tick_broadcast_device.evtdev;
	return bc && (bc->features & FEAT_ONESHOT);
}

void tick_broadcast_switch_to_oneshot(void)
{
	unsigned long flags = _raw_spin_lock_irqsave(&tick_broadcast_lock);
	bool from_periodic = tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC;

	tick_broadcast_device.mode = TICKDEV_MODE_ONESHOT;
	if (tick_broadcast_device.evtdev)
		setup_oneshot(tick_broadcast_device.evtdev, from_periodic);
	_raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

void tick_suspend_broadcast(void)
{
	unsigned long flags = _raw_spin_lock_irqsave(&tick_broadcast_lock);
	if (tick_broadcast_device.evtdev)
		clockevents_shutdown(tick_broadcast_device.evtdev);
	_raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

bool tick_resume_check_broadcast(void)
{
	if (tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT)
		return false;
	return cpumask_test_cpu(smp_processor_id(), &tick_broadcast_mask);
}

void tick_resume_broadcast(void)
{
	unsigned long flags = _raw_spin_lock_irqsave(&tick_broadcast_lock);
	struct clockevent_device *bc = tick_broadcast_device.evtdev;

	if (bc) {
		clockevents_tick_resume(bc);
		if (!cpumask_empty(&tick_broadcast_mask)) {
			if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
				tick_setup_periodic(bc, 1);
			else
				setup_oneshot(bc, false);
		}
	}
	_raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

void tick_broadcast_init(void)
{
	cpumask_clear(&tick_broadcast_mask);
	cpumask_clear(&tick_broadcast_on);
	cpumask_clear(&tmpmask);
	cpumask_clear(&tick_broadcast_oneshot_mask);
	cpumask_clear(&tick_broadcast_pending_mask);
	cpumask_clear(&tick_broadcast_force_mask);
	tick_broadcast_forced = 0;
}

void tick_broadcast_control(int mode)
{
	unsigned int cpu = smp_processor_id();
	struct clockevent_device *dev = tick_get_device(static_cast<int>(cpu))->evtdev;

	// Only a processor whose timer stops in deep idle needs broadcasts.
	if (!dev || !(dev->features & FEAT_C3STOP) || (dev->features & FEAT_DUMMY))
		return;
	unsigned long flags = _raw_spin_lock_irqsave(&tick_broadcast_lock);
	struct clockevent_device *bc = tick_broadcast_device.evtdev;
	bool was_empty = cpumask_empty(&tick_broadcast_mask);
	bool periodic = tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC;

	switch (mode) {
	case 2: // force
		tick_broadcast_forced = 1;
		[[fallthrough]];
	case 1: // on
		cpumask_set_cpu(cpu, &tick_broadcast_on);
		if (!cpumask_test_and_set_cpu(cpu, &tick_broadcast_mask)) {
			if (bc && !bc_is_hrtimer(bc) && periodic)
				clockevents_shutdown(dev);
		}
		break;
	case 0: // off
		if (tick_broadcast_forced)
			break;
		cpumask_clear_cpu(cpu, &tick_broadcast_on);
		if (cpumask_test_and_clear_cpu(cpu, &tick_broadcast_mask) && periodic)
			tick_setup_periodic(dev, 0);
		break;
	}
	if (bc) {
		if (cpumask_empty(&tick_broadcast_mask)) {
			if (!was_empty)
				clockevents_shutdown(bc);
		} else if (was_empty) {
			if (periodic)
				tick_setup_periodic(bc, 1);
			else
				setup_oneshot(bc, false);
		}
	}
	_raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

int tick_broadcast_oneshot_control(int state)
{
	unsigned int cpu = smp_processor_id();
	struct clockevent_device *dev = tick_get_device(static_cast<int>(cpu))->evtdev;
	int ret = 0;

	if (!dev || !(dev->features & FEAT_C3STOP))
		return 0;
	struct clockevent_device *bc = tick_broadcast_device.evtdev;
	if (!bc)
		return -16;
	_raw_spin_lock(&tick_broadcast_lock);
	if (state == 1) { // entering deep idle
		if (bc_is_hrtimer(bc) && bc->next_event != KTIME_MAX && bc->bound_cpu == static_cast<int>(cpu)) {
			ret = -16;
			goto out;
		}
		if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC) {
			ret = bc_is_hrtimer(bc) ? -16 : 0;
			goto out;
		}
		if (cpumask_test_and_set_cpu(cpu, &tick_broadcast_oneshot_mask))
			goto out;
		WARN_ON_ONCE(cpumask_test_cpu(cpu, &tick_broadcast_pending_mask));
		if (!bc_is_hrtimer(bc) || (bc->bound_cpu != static_cast<int>(cpu) && dev->next_event < bc->next_event))
			clockevents_switch_state(dev, STATE_SHUTDOWN);
		if (cpumask_test_cpu(cpu, &tick_broadcast_force_mask)) {
			ret = -16;
		} else if (dev->next_event < bc->next_event) {
			broadcast_set_event(bc, static_cast<int>(cpu), dev->next_event);
			if (bc_is_hrtimer(bc) && bc->bound_cpu == static_cast<int>(cpu)) {
				cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
				ret = -16;
			}
		}
	} else { // leaving
		if (cpumask_test_and_clear_cpu(cpu, &tick_broadcast_oneshot_mask)) {
			clockevents_switch_state(dev, STATE_ONESHOT);
			if (cpumask_test_and_clear_cpu(cpu, &tick_broadcast_pending_mask))
				goto out;
			if (dev->next_event == KTIME_MAX)
				goto out;
			// An event already due is left to the pending broadcast run,
			// or the processor would bounce between idle and broadcast.
			if (dev->next_event <= ktime_get()) {
				cpumask_set_cpu(cpu, &tick_broadcast_force_mask);
				goto out;
			}
			clockevents_program_event(dev, dev->next_event, true);
		}
	}
out:
	_raw_spin_unlock(&tick_broadcast_lock);
	return ret;
}

int tick_check_broadcast_expired(void)
{
	return cpumask_test_cpu(smp_processor_id(), &tick_broadcast_force_mask);
}

void tick_broadcast_offline(unsigned int cpu)
{
	_raw_spin_lock(&tick_broadcast_lock);
	cpumask_clear_cpu(cpu, &tick_broadcast_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_on);
	cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_pending_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_force_mask);
	if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC && cpumask_empty(&tick_broadcast_mask) &&
	    tick_broadcast_device.evtdev)
		clockevents_shutdown(tick_broadcast_device.evtdev);
	_raw_spin_unlock(&tick_broadcast_lock);
}

void hotplug_cpu__broadcast_tick_pull(int deadcpu)
{
	unsigned long flags = _raw_spin_lock_irqsave(&tick_broadcast_lock);
	struct clockevent_device *bc = tick_broadcast_device.evtdev;

	if (bc_is_hrtimer(bc) && bc->next_event != KTIME_MAX && bc->bound_cpu == deadcpu) {
		unsigned int cpu = smp_processor_id();
		if (cpumask_test_cpu(cpu, &tick_broadcast_force_mask)) {
			cpumask_clear_cpu(cpu, &tick_broadcast_force_mask);
			struct clockevent_device *dev = tick_get_device(static_cast<int>(cpu))->evtdev;
			if (dev)
				clockevents_program_event(dev, dev->next_event, true);
		}
		// Re-arming the hrtimer here moves it, and bound_cpu, to this
		// processor.
		clockevents_program_event(bc, bc->next_event, true);
	}
	_raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}
