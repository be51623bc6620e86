// The clock event device registry: conversions between nanoseconds and
// device ticks, state changes through the devices' callbacks, programming
// with back-off for devices that cannot meet a deadline, and hand-over of
// devices to the tick layer.
#include <kavro/bug.h>
#include <kavro/clockchips.h>
#include <kavro/clocksource.h>
#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/dump_stack.h>
#include <kavro/module.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/tick.h>
#include <kavro/timekeeping.h>

#include "tk_internal.h"

namespace {
LIST_HEAD(clockevent_devices);
LIST_HEAD(clockevents_released);
DEFINE_SPINLOCK(clockevents_lock);
DEFINE_MUTEX(clockevents_unbind_mutex);

constexpr u64 NSEC_PER_SEC_U = 1000000000;

constexpr struct cpumask single_masks[NR_CPUS] = {{{1ul}}, {{2ul}}, {{4ul}}, {{8ul}}};
constexpr struct cpumask all_mask = {{~0ul}};

void tk_list_move(struct list_head *entry, struct list_head *head)
{
	list_del(entry);
	list_add(entry, head);
}

u64 cev_delta2ns(unsigned long latch, struct clockevent_device *evt, bool ismax)
{
	u64 clc = static_cast<u64>(latch) << evt->shift;

	if (WARN_ON(!evt->mult))
		evt->mult = 1;
	u64 rnd = static_cast<u64>(evt->mult) - 1;
	// An overflowing shift means "as long as possible".
	if ((clc >> evt->shift) != static_cast<u64>(latch))
		clc = ~0ULL;
	// Round up for the minimum, but not for the maximum of a device
	// faster than 1 GHz, so that the maximum stays within the device.
	if ((~0ULL - clc > rnd) && (!ismax || evt->mult <= (1ULL << evt->shift)))
		clc += rnd;
	clc /= evt->mult;
	return clc > 1000 ? clc : 1000;
}

int set_state(struct clockevent_device *dev, enum clockevent_state state)
{
	if (dev->features & FEAT_DUMMY)
		return 0;
	switch (state) {
	case STATE_DETACHED:
	case STATE_SHUTDOWN:
		return dev->set_state_shutdown ? dev->set_state_shutdown(dev) : 0;
	case STATE_PERIODIC:
		if (!(dev->features & FEAT_PERIODIC))
			return -38;
		return dev->set_state_periodic ? dev->set_state_periodic(dev) : 0;
	case STATE_ONESHOT:
		if (!(dev->features & FEAT_ONESHOT))
			return -38;
		return dev->set_state_oneshot ? dev->set_state_oneshot(dev) : 0;
	case STATE_ONESHOT_STOPPED:
		if (WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", clockevent_get_state(dev)))
			return -22;
		return dev->set_oneshot_stopped ? dev->set_oneshot_stopped(dev) : -38;
	}
	return -38;
}

int program_min_delta(struct clockevent_device *dev)
{
	for (;;) {
		for (int i = 0; i < 3; i++) {
			dev->next_event = ktime_get() + static_cast<ktime_t>(dev->min_delta_ns);
			if (clockevent_state_shutdown(dev))
				return 0;
			dev->retries++;
			unsigned long clc = static_cast<unsigned long>((dev->min_delta_ns * dev->mult) >> dev->shift);
			if (dev->set_next_event(clc, dev) == 0)
				return 0;
		}
		// Three failures: the device needs more time than it claims.
		if (dev->min_delta_ns >= 10000000) {
			printk_deferred(KERN_WARNING "CE: Reprogramming failure. Giving up\n");
			dev->next_event = KTIME_MAX;
			return -62;
		}
		if (dev->min_delta_ns < 5000)
			dev->min_delta_ns = 5000;
		else
			dev->min_delta_ns += dev->min_delta_ns >> 1;
		if (dev->min_delta_ns > 10000000)
			dev->min_delta_ns = 10000000;
		printk_deferred(KERN_WARNING "CE: %s increased min_delta_ns to %llu nsec\n", dev->name ? dev->name : "?",
				static_cast<unsigned long long>(dev->min_delta_ns));
	}
}

void notify_released(void)
{
	while (!list_empty(&clockevents_released)) {
		struct clockevent_device *dev = list_entry(clockevents_released.next, struct clockevent_device, list);
		tk_list_move(&dev->list, &clockevent_devices);
		tick_check_new_device(dev);
	}
}
} // namespace

const struct cpumask *cpumask_of_cpu(unsigned int cpu) { return &single_masks[cpu]; }
const struct cpumask *cpu_all_mask_ptr(void) { return &all_mask; }
unsigned int num_possible_cpus_count(void) { return cpumask_weight(cpu_possible_mask); }

unsigned long clockevents_lock_irqsave(void) { return _raw_spin_lock_irqsave(&clockevents_lock); }
void clockevents_unlock_irqrestore(unsigned long flags) { _raw_spin_unlock_irqrestore(&clockevents_lock, flags); }

u64 clockevent_delta2ns(unsigned long latch, struct clockevent_device *evt) { return cev_delta2ns(latch, evt, false); }

void clockevents_switch_state(struct clockevent_device *dev, enum clockevent_state state)
{
	if (clockevent_get_state(dev) == state)
		return;
	if (set_state(dev, state))
		return;
	dev->state = state;
	if (clockevent_state_oneshot(dev) && WARN_ONCE(!dev->mult, "Current state: %d\n", state))
		dev->mult = 1;
}

void clockevents_shutdown(struct clockevent_device *dev)
{
	clockevents_switch_state(dev, STATE_SHUTDOWN);
	dev->next_event = KTIME_MAX;
}

int clockevents_tick_resume(struct clockevent_device *dev) { return dev->tick_resume ? dev->tick_resume(dev) : 0; }

int clockevents_program_event(struct clockevent_device *dev, ktime_t expires, bool force)
{
	if (WARN_ON_ONCE(expires < 0))
		return -62;
	dev->next_event = expires;
	if (clockevent_state_shutdown(dev))
		return 0;
	WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", clockevent_get_state(dev));
	if (dev->features & FEAT_KTIME)
		return dev->program_next_ktime(expires, dev);

	s64 delta = expires - ktime_get();
	if (delta <= 0)
		return force ? program_min_delta(dev) : -62;
	u64 d = static_cast<u64>(delta);
	if (d > dev->max_delta_ns)
		d = dev->max_delta_ns;
	if (d < dev->min_delta_ns)
		d = dev->min_delta_ns;
	unsigned long clc = static_cast<unsigned long>((d * dev->mult) >> dev->shift);
	int rc = dev->set_next_event(clc, dev);
	return (rc && force) ? program_min_delta(dev) : rc;
}

void clockevents_config(struct clockevent_device *dev, u32 freq)
{
	if (!(dev->features & FEAT_ONESHOT))
		return;
	u64 sec = dev->max_ticks;
	sec /= freq;
	if (!sec)
		sec = 1;
	else if (sec > 600 && dev->max_ticks > 0xffffffffUL)
		sec = 600;
	clocks_calc_mult_shift(&dev->mult, &dev->shift, static_cast<u32>(NSEC_PER_SEC_U), freq, static_cast<u32>(sec));
	dev->min_delta_ns = cev_delta2ns(dev->min_ticks, dev, false);
	dev->max_delta_ns = cev_delta2ns(dev->max_ticks, dev, true);
}

void clockevents_register_device(struct clockevent_device *dev)
{
	dev->state = STATE_DETACHED;
	if (!dev->cpumask) {
		WARN_ON(num_possible_cpus_count() > 1);
		dev->cpumask = cpumask_of_cpu(smp_processor_id());
	}
	if (dev->cpumask == cpu_all_mask_ptr()) {
		WARN(1, "%s cpumask == cpu_all_mask, using cpu_possible_mask instead\n", dev->name);
		dev->cpumask = cpu_possible_mask;
	}
	unsigned long flags = _raw_spin_lock_irqsave(&clockevents_lock);
	list_add(&dev->list, &clockevent_devices);
	tick_check_new_device(dev);
	notify_released();
	_raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}

void clockevents_config_and_register(struct clockevent_device *dev, u32 freq, unsigned long min_delta,
				     unsigned long max_delta)
{
	dev->min_ticks = min_delta;
	dev->max_ticks = max_delta;
	clockevents_config(dev, freq);
	clockevents_register_device(dev);
}

int __clockevents_update_freq(struct clockevent_device *dev, u32 freq)
{
	clockevents_config(dev, freq);
	if (clockevent_state_oneshot(dev))
		return clockevents_program_event(dev, dev->next_event, false);
	if (clockevent_state_periodic(dev)) {
		if (dev->features & FEAT_DUMMY)
			return 0;
		if (!(dev->features & FEAT_PERIODIC))
			return -38;
		return dev->set_state_periodic ? dev->set_state_periodic(dev) : 0;
	}
	return 0;
}

int clockevents_update_freq(struct clockevent_device *dev, u32 freq)
{
	unsigned long flags = arch_local_irq_save();
	int ret = tick_broadcast_update_freq(dev, freq);

	if (ret == -19)
		ret = __clockevents_update_freq(dev, freq);
	arch_local_irq_restore(flags);
	return ret;
}

void clockevents_handle_noop(struct clockevent_device *dev) {}

void tick_offline_cpu(unsigned int cpu)
{
	_raw_spin_lock(&clockevents_lock);
	tick_broadcast_offline(cpu);
	_raw_spin_unlock(&clockevents_lock);
}

void clockevents_exchange_device(struct clockevent_device *old, struct clockevent_device *new_dev)
{
	if (old) {
		clockevents_switch_state(old, STATE_DETACHED);
		tk_list_move(&old->list, &clockevents_released);
		module_put(old->owner);
	}
	if (new_dev) {
		WARN_ON(!(clockevent_get_state(new_dev) == STATE_DETACHED));
		clockevents_shutdown(new_dev);
	}
}

void clockevents_suspend(void)
{
	for (struct list_head *p = clockevent_devices.prev; p != &clockevent_devices; p = p->prev) {
		struct clockevent_device *dev = list_entry(p, struct clockevent_device, list);
		if (dev->suspend && !(clockevent_get_state(dev) == STATE_DETACHED))
			dev->suspend(dev);
	}
}

void clockevents_resume(void)
{
	for (struct list_head *p = clockevent_devices.next; p != &clockevent_devices; p = p->next) {
		struct clockevent_device *dev = list_entry(p, struct clockevent_device, list);
		if (dev->resume && !(clockevent_get_state(dev) == STATE_DETACHED))
			dev->resume(dev);
	}
}

void tick_cleanup_dead_cpu(unsigned int cpu)
{
	unsigned long flags = _raw_spin_lock_irqsave(&clockevents_lock);

	tick_shutdown(cpu);
	// Released devices and those that served only the dead processor leave
	// the registry; their drivers still own them.
	while (!list_empty(&clockevents_released))
		list_del_init(clockevents_released.next);
	struct clockevent_device *bc = tick_get_broadcast_device_evt();
	for (struct list_head *p = clockevent_devices.next, *n = p->next; p != &clockevent_devices; p = n, n = p->next) {
		struct clockevent_device *dev = list_entry(p, struct clockevent_device, list);
		if (cpumask_equal(dev->cpumask, cpumask_of_cpu(cpu)) && dev != bc) {
			WARN_ON(clockevent_get_state(dev) != STATE_DETACHED);
			list_del_init(&dev->list);
		}
	}
	_raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}

namespace {
struct unbind_request {
	struct clockevent_device *dev;
	int res;
};

// On the processor the device serves, clockevents lock held: the best
// detached device that may take over, installed; -16 when there is none.
int replace_tick_device(struct clockevent_device *ced)
{
	struct clockevent_device *newdev = nullptr;

	for (struct list_head *p = clockevent_devices.next; p != &clockevent_devices; p = p->next) {
		struct clockevent_device *dev = list_entry(p, struct clockevent_device, list);
		if (dev == ced || clockevent_get_state(dev) != STATE_DETACHED)
			continue;
		if (!tick_check_replacement(newdev, dev))
			continue;
		if (!try_module_get(dev->owner))
			continue;
		if (newdev)
			module_put(newdev->owner);
		newdev = dev;
	}
	if (!newdev)
		return -16;
	tick_install_replacement(newdev);
	list_del_init(&ced->list);
	return 0;
}

void unbind_on_cpu(void *arg)
{
	auto *req = static_cast<struct unbind_request *>(arg);
	unsigned int cpu = smp_processor_id();

	_raw_spin_lock(&clockevents_lock);
	if (clockevent_get_state(req->dev) == STATE_DETACHED) {
		// Unused: it just leaves the registry.
		list_del_init(&req->dev->list);
		req->res = 0;
	} else if (req->dev == tick_get_device(static_cast<int>(cpu))->evtdev) {
		req->res = replace_tick_device(req->dev);
	} else {
		req->res = -16;
	}
	_raw_spin_unlock(&clockevents_lock);
}
} // namespace

int clockevents_unbind_device(struct clockevent_device *ced, int cpu)
{
	struct unbind_request req = {ced, -19};

	mutex_lock(&clockevents_unbind_mutex);
	smp_call_function_single(cpu, unbind_on_cpu, &req, 1);
	mutex_unlock(&clockevents_unbind_mutex);
	return req.res;
}
