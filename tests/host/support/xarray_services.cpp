// Host versions of the processor services: a settable interrupt state and a
// registry of hot-plug teardown callbacks that tests run on demand. Weak, so
// that the real routines take over once they are part of the library. (The
// current processor comes from bits_services: host::set_this_cpu.)
#include <kavro/compiler.h>
#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/interrupt.h>
#include "xarray_services.h"

namespace {
bool interrupt_context;

constexpr int MAX_STATES = 16;
struct hotplug_state {
	enum cpuhp_state state;
	int (*teardown)(unsigned int cpu);
};
hotplug_state states[MAX_STATES];
int nr_states;
} // namespace

__weak bool in_interrupt(void) { return interrupt_context || (preempt_count() & 0x00ffff00u); }

// With invoke set the startup callback runs at once on every online
// processor; a dynamic state gets a number of its own.
__weak int __cpuhp_setup_state(enum cpuhp_state state, const char *, bool invoke, int (*startup)(unsigned int),
			       int (*teardown)(unsigned int), bool)
{
	static int next_dynamic = CPUHP_AP_ONLINE_DYN;

	if (invoke && startup) {
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
			if (!cpu_online(cpu))
				continue;
			int ret = startup(cpu);
			if (ret)
				return ret;
		}
	}
	if (state == CPUHP_AP_ONLINE_DYN)
		state = static_cast<enum cpuhp_state>(next_dynamic++);
	for (int i = 0; i < nr_states; i++) {
		if (states[i].state == state) {
			states[i].teardown = teardown;
			return state;
		}
	}
	if (nr_states == MAX_STATES)
		return -16;
	states[nr_states++] = { state, teardown };
	return state;
}

// Runs the dead-state teardowns of the real hot-plug engine once it is part
// of the library.
__weak void host_cpu_dead_hook(unsigned int cpu) {}

namespace host {
void set_in_interrupt(bool on) { interrupt_context = on; }
void cpu_dead(unsigned int cpu)
{
	for (int i = 0; i < nr_states; i++) {
		if (states[i].teardown)
			states[i].teardown(cpu);
	}
	host_cpu_dead_hook(cpu);
}
} // namespace host
