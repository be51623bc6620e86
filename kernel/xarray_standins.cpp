// Processor services the radix tree and its kin call before interrupt
// accounting and CPU hot-plug exist. Weak: the real routines replace them.
#include <kavro/compiler.h>
#include <kavro/cpu.h>
#include <kavro/cpumask.h>

// Stand-in until CPU hot-plug exists: processors never go away, so only the startup callback is ever due, at registration.
__weak int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			       int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
			       bool multi_instance)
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
		return next_dynamic++;
	return state;
}
