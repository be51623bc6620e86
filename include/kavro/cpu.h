// Which processor runs the caller, whether it runs in interrupt context, and
// processor hot-plug callbacks.
#pragma once

#include <kavro/types.h>

// The kernel is built for at most this many processors.
// A plain literal, so that signed and unsigned processor numbers both compare with it.
#define NR_CPUS 4

// The number of the processor the caller runs on (0 to NR_CPUS - 1).
unsigned int smp_processor_id(void);
// True in hard-interrupt, softirq or NMI context.
bool in_interrupt(void);
// True in hard-interrupt context, in NMI context, or while serving softirqs.
bool in_hardirq(void);
bool in_nmi(void);
bool in_serving_softirq(void);

// Hot-plug states with fixed numbers. Teardown callbacks of the dead states
// run on a surviving processor after the processor has gone.
enum cpuhp_state : int {
	CPUHP_INVALID = -1,
	CPUHP_OFFLINE = 0,
	CPUHP_RADIX_DEAD,
	CPUHP_PERCPU_CNT_DEAD,
	// Dynamic online states: a number is handed out on registration.
	CPUHP_AP_ONLINE_DYN = 64,
};

// Registers startup and teardown callbacks for a state; with invoke set the
// startup callback runs at once on every online processor. Returns the state
// (or a positive dynamic state number) or a negative error.
int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
			bool multi_instance);

inline int cpuhp_setup_state_nocalls(enum cpuhp_state state, const char *name,
				     int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}
