// What the idle loop needs of the processor-idle framework: each
// processor's idle device, the driver that enters its idle states, and the
// governor that chooses among them.
#pragma once

#include <kavro/types.h>

struct cpuidle_state;

struct cpuidle_device {
	unsigned int cpu;
	// How long the last idle period lasted (0 when it was not entered).
	u64 last_residency_ns;
	// While non-zero, the deepest state within this exit latency is entered
	// without asking the governor (forced idle injection).
	u64 forced_idle_latency_limit_ns;
};

struct cpuidle_driver {
	const char *name;
	int state_count;
};

// This processor's idle device, or null.
struct cpuidle_device *cpuidle_get_device(void);
struct cpuidle_driver *cpuidle_get_cpu_driver(struct cpuidle_device *dev);
bool cpuidle_not_available(struct cpuidle_driver *drv, struct cpuidle_device *dev);
int cpuidle_select(struct cpuidle_driver *drv, struct cpuidle_device *dev, bool *stop_tick);
// Enters the state and returns its index (or a negative error), interrupts enabled.
int cpuidle_enter(struct cpuidle_driver *drv, struct cpuidle_device *dev, int index);
void cpuidle_reflect(struct cpuidle_device *dev, int index);
int cpuidle_find_deepest_state(struct cpuidle_driver *drv, struct cpuidle_device *dev, u64 latency_limit_ns);
void cpuidle_use_deepest_state(u64 latency_limit_ns);

// The scheduler's side.
void sched_idle_set_state(struct cpuidle_state *idle_state);
int call_cpuidle(struct cpuidle_driver *drv, struct cpuidle_device *dev, int next_state);
void cpuidle_idle_call(void);
void play_idle_precise(u64 duration_ns, u64 latency_ns);
inline void play_idle(unsigned long duration_us) { play_idle_precise(duration_us * 1000ull, ~0ull); }
