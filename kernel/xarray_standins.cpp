// Processor services the radix tree and its kin call before interrupt
// accounting and CPU hot-plug exist. Weak: the real routines replace them.
#include <kavro/compiler.h>
#include <kavro/cpu.h>

// Stand-in until interrupt accounting exists: no interrupt nesting is counted yet.
__weak bool in_interrupt(void) { return false; }

// Stand-in until CPU hot-plug exists: processors never go away, so teardown callbacks are never due.
__weak int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
			bool multi_instance)
{
	return state;
}
