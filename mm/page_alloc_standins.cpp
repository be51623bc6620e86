// Services the buddy allocator calls that other subsystems provide.
#include <kavro/compiler.h>
#include <kavro/mmzone.h>
#include <kavro/page_reporting.h>

// Stand-in until writeback exists: no page is ever dirty, so every node is within its limit.
__weak bool node_dirty_ok(struct pglist_data *pgdat) { return true; }

// Stand-in until free page reporting exists: reporting stays off, no order is set, and no pass is asked for.
__weak struct static_key page_reporting_enabled = STATIC_KEY_INIT_FALSE;
__weak unsigned int page_reporting_order = ~0U;
__weak void __page_reporting_notify() {}
