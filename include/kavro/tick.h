// The tick: each processor's tick device, periodic or one-shot, and the
// broadcast of ticks to processors whose own device stops in deep idle.
#pragma once

#include <kavro/ktime.h>
#include <kavro/types.h>

struct clockevent_device;
struct cpumask;

enum tick_device_mode { TICKDEV_MODE_PERIODIC = 0, TICKDEV_MODE_ONESHOT = 1 };

struct tick_device {
	struct clockevent_device *evtdev;
	enum tick_device_mode mode;
};

constexpr s64 TICK_LENGTH_NS = 10000000;
constexpr int TICK_DO_TIMER_BOOT = -2;
constexpr int TICK_DO_TIMER_NONE = -1;

extern int tick_do_timer_cpu;

void tick_check_new_device(struct clockevent_device *dev);
bool tick_check_replacement(struct clockevent_device *curdev, struct clockevent_device *newdev);
void tick_install_replacement(struct clockevent_device *dev);
struct tick_device *tick_get_device(int cpu);
int tick_is_oneshot_available(void);
void tick_handle_periodic(struct clockevent_device *dev);
void tick_setup_periodic(struct clockevent_device *dev, int broadcast);
int tick_program_event(ktime_t expires, int force);
int tick_switch_to_oneshot(void (*handler)(struct clockevent_device *));
int tick_init_highres(void);
int tick_check_oneshot_change(int allow_nohz);
bool tick_oneshot_mode_active(void);
void tick_clock_notify(void);
void tick_setup_sched_timer(bool hrtimer);
void tick_do_update_jiffies64(ktime_t now);
ktime_t tick_next_period(void);
void tick_shutdown(unsigned int cpu);
// Processor hot-unplug: the "tick:dying" step on the dying processor, and
// its parts.
int tick_cpu_dying(unsigned int dying_cpu);
void tick_sched_timer_dying(int cpu);
void tick_assert_timekeeping_handover(void);
void tick_offline_cpu(unsigned int cpu);
// What the timer-list dump shows of a processor's tick. Without tickless
// idle there are no idle statistics.
struct tick_sched_report {
	bool nohz, highres, tick_stopped;
	ktime_t last_tick;
	unsigned long last_jiffies;
};
void tick_get_sched_report(unsigned int cpu, struct tick_sched_report *r);
// The broadcast tick device and its processor masks.
struct tick_device *tick_get_broadcast_device(void);
// At interrupt entry from idle: a processor left in the one-shot broadcast
// mask switches its own device back to one-shot.
void tick_check_oneshot_broadcast_this_cpu(void);
const struct cpumask *tick_get_broadcast_mask(void);
const struct cpumask *tick_get_broadcast_oneshot_mask(void);
// Prints the timers, clock bases and tick devices of every processor to the
// kernel log (SysRq).
void sysrq_timer_list_show(void);
// On a survivor after a processor died: its tick device and the devices
// that served only it leave the registry.
void tick_cleanup_dead_cpu(unsigned int cpu);
void hotplug_cpu__broadcast_tick_pull(int deadcpu);
// Registers the broadcast device built on an hrtimer.
void tick_setup_hrtimer_broadcast(void);
void tick_suspend_local(void);
void tick_resume_local(void);
void tick_suspend(void);
void tick_resume(void);
void tick_init(void);

// Broadcast.
void tick_install_broadcast_device(struct clockevent_device *dev, int cpu);
int tick_is_broadcast_device(struct clockevent_device *dev);
int tick_device_uses_broadcast(struct clockevent_device *dev, int cpu);
void tick_set_periodic_handler(struct clockevent_device *dev, int broadcast);
int tick_receive_broadcast(void);
int tick_broadcast_oneshot_active(void);
bool tick_broadcast_oneshot_available(void);
void tick_broadcast_switch_to_oneshot(void);
int tick_broadcast_update_freq(struct clockevent_device *dev, u32 freq);
void tick_suspend_broadcast(void);
bool tick_resume_check_broadcast(void);
void tick_resume_broadcast(void);
void tick_broadcast_init(void);
struct clockevent_device *tick_get_broadcast_device_evt(void);
void tick_broadcast_control(int mode);
int tick_broadcast_oneshot_control(int state);
int tick_check_broadcast_expired(void);
void tick_broadcast_offline(unsigned int cpu);
