// Clock-event services for as long as the time subsystem is not built.
#include <kavro/clockchips.h>
#include <kavro/compiler.h>
#include <kavro/math.h>

// Stand-in until clock events exist: a registered device is left as it is;
// nobody programs it.
__weak void clockevents_register_device(struct clock_event_device *) {}
// Stand-in until clock events exist: the multiplier for the frequency
// (shift 32) and the delta limits, then registration.
__weak void clockevents_config_and_register(struct clock_event_device *dev, u32 freq, unsigned long min_delta,
					    unsigned long max_delta)
{
	dev->shift = 32;
	dev->mult = static_cast<u32>(div_u64(static_cast<u64>(freq) << 32, 1000000000));
	dev->min_delta_ticks = min_delta;
	dev->max_delta_ticks = max_delta;
	dev->min_delta_ns = clockevent_delta2ns(min_delta, dev);
	dev->max_delta_ns = clockevent_delta2ns(max_delta, dev);
	clockevents_register_device(dev);
}
__weak u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt)
{
	if (!evt->mult)
		return 0;
	return div_u64(static_cast<u64>(latch) << evt->shift, evt->mult);
}
// Stand-in until the PIT or HPET is registered as a clock-event device: none.
__weak struct clock_event_device *global_clock_event_device() { return nullptr; }
// Stand-in until clock events exist: the new frequency is configured in place.
__weak int clockevents_update_freq(struct clock_event_device *dev, u32 freq)
{
	dev->mult = static_cast<u32>(div_u64(static_cast<u64>(freq) << 32, 1000000000));
	return 0;
}
