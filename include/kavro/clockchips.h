// Clock event devices: hardware that raises an interrupt at a programmed
// time, periodically or once.
#pragma once

#include <kavro/ktime.h>
#include <kavro/list.h>
#include <kavro/types.h>

struct cpumask;
struct module;

enum clockevent_state {
	STATE_DETACHED = 0,
	STATE_SHUTDOWN = 1,
	STATE_PERIODIC = 2,
	STATE_ONESHOT = 3,
	STATE_ONESHOT_STOPPED = 4,
};

constexpr unsigned int FEAT_PERIODIC = 0x01;
constexpr unsigned int FEAT_ONESHOT = 0x02;
constexpr unsigned int FEAT_KTIME = 0x04;
constexpr unsigned int FEAT_C3STOP = 0x08;
constexpr unsigned int FEAT_DUMMY = 0x10;
constexpr unsigned int FEAT_DYNIRQ = 0x20;
constexpr unsigned int FEAT_PERCPU = 0x40;
constexpr unsigned int FEAT_HRTIMER = 0x80;

struct clockevent_device {
	void (*event_handler)(struct clockevent_device *);
	int (*set_next_event)(unsigned long evt, struct clockevent_device *);
	int (*program_next_ktime)(ktime_t expires, struct clockevent_device *);
	ktime_t next_event;
	u64 max_delta_ns;
	u64 min_delta_ns;
	u32 mult;
	u32 shift;
	enum clockevent_state state;
	unsigned int features;
	unsigned long retries;
	int (*set_state_periodic)(struct clockevent_device *);
	int (*set_state_oneshot)(struct clockevent_device *);
	int (*set_oneshot_stopped)(struct clockevent_device *);
	int (*set_state_shutdown)(struct clockevent_device *);
	int (*tick_resume)(struct clockevent_device *);
	void (*broadcast)(const struct cpumask *mask);
	void (*suspend)(struct clockevent_device *);
	void (*resume)(struct clockevent_device *);
	unsigned long min_ticks;
	unsigned long max_ticks;
	const char *name;
	int rating;
	int irq;
	int bound_cpu;
	const struct cpumask *cpumask;
	struct list_head list;
	struct module *owner;
};

inline enum clockevent_state clockevent_get_state(const struct clockevent_device *dev)
{
	return dev->state;
}
inline bool clockevent_state_shutdown(const struct clockevent_device *dev)
{
	return dev->state == STATE_SHUTDOWN;
}
inline bool clockevent_state_oneshot(const struct clockevent_device *dev)
{
	return dev->state == STATE_ONESHOT;
}
inline bool clockevent_state_periodic(const struct clockevent_device *dev)
{
	return dev->state == STATE_PERIODIC;
}

void clockevents_config_and_register(struct clockevent_device *dev, u32 freq, unsigned long min_delta,
				     unsigned long max_delta);
void clockevents_register_device(struct clockevent_device *dev);
void clockevents_config(struct clockevent_device *dev, u32 freq);
int clockevents_update_freq(struct clockevent_device *dev, u32 freq);
int __clockevents_update_freq(struct clockevent_device *dev, u32 freq);
u64 clockevent_delta2ns(unsigned long latch, struct clockevent_device *evt);
void clockevents_switch_state(struct clockevent_device *dev, enum clockevent_state state);
void clockevents_shutdown(struct clockevent_device *dev);
int clockevents_tick_resume(struct clockevent_device *dev);
int clockevents_program_event(struct clockevent_device *dev, ktime_t expires, bool force);
void clockevents_exchange_device(struct clockevent_device *old, struct clockevent_device *new_dev);
void clockevents_handle_noop(struct clockevent_device *dev);
// Takes a device out of use on processor cpu: an unused one leaves the
// registry, processor cpu's tick device is replaced by the best detached
// one; -16 when it is in use otherwise or nothing can replace it.
int clockevents_unbind_device(struct clockevent_device *dev, int cpu);
void clockevents_suspend(void);
void clockevents_resume(void);
// The clockevents lock, taken around device hand-overs.
unsigned long clockevents_lock_irqsave(void);
void clockevents_unlock_irqrestore(unsigned long flags);
