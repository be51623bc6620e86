// Clock-event devices: per-processor timers that the tick and the
// high-resolution timers program.
#pragma once

#include <kavro/cpumask.h>
#include <kavro/types.h>

constexpr unsigned int CLOCK_EVT_FEAT_PERIODIC = 0x1;
constexpr unsigned int CLOCK_EVT_FEAT_ONESHOT = 0x2;
constexpr unsigned int CLOCK_EVT_FEAT_C3STOP = 0x8;
constexpr unsigned int CLOCK_EVT_FEAT_DUMMY = 0x10;

struct clock_event_device {
	void (*event_handler)(struct clock_event_device *dev);
	int (*set_next_event)(unsigned long delta, struct clock_event_device *dev);
	s64 next_event;
	u64 max_delta_ns;
	u64 min_delta_ns;
	u32 mult;
	u32 shift;
	unsigned int features;
	unsigned long max_delta_ticks;
	unsigned long min_delta_ticks;
	const char *name;
	int rating;
	int irq;
	int (*set_state_periodic)(struct clock_event_device *dev);
	int (*set_state_oneshot)(struct clock_event_device *dev);
	int (*set_state_oneshot_stopped)(struct clock_event_device *dev);
	int (*set_state_shutdown)(struct clock_event_device *dev);
	void (*broadcast)(const struct cpumask *mask);
	const struct cpumask *cpumask;
};

void clockevents_register_device(struct clock_event_device *dev);
void clockevents_config_and_register(struct clock_event_device *dev, u32 freq, unsigned long min_delta,
				     unsigned long max_delta);
u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt);
// The global (broadcast) clock-event device, or null.
struct clock_event_device *global_clock_event_device();
