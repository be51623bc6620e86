// Services the buddy allocator and its per-CPU lists call that other
// subsystems provide.
#include <kavro/cacheinfo.h>
#include <kavro/compiler.h>
#include <kavro/mmzone.h>
#include <kavro/page_reporting.h>
#include <kavro/swap.h>

// Stand-in until writeback exists: no page is ever dirty, so every node is within its limit.
__weak bool node_dirty_ok(struct pglist_data *pgdat) { return true; }

// Stand-in until the driver model describes caches: no processor has a cache leaf.
__weak struct cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu)
{
	static struct cpu_cacheinfo no_leaves;
	return &no_leaves;
}

// Stand-in until free page reporting exists: reporting stays off, no order is set, and no pass is asked for.
__weak struct static_key page_reporting_enabled = STATIC_KEY_INIT_FALSE;
__weak unsigned int page_reporting_order = ~0U;
__weak void __page_reporting_notify() {}
