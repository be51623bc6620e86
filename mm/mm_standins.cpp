// Services the page allocator calls that other subsystems provide.
#include <kavro/mmzone.h>

struct alloc_request;
// Stand-in until reclaim exists: direct reclaim frees nothing.
__weak unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, void *nodemask)
{
	return 0;
}

// Stand-in until reclaim exists: no zone holds reclaimable pages.
__weak unsigned long zone_reclaimable_pages(struct zone *zone) { return 0; }

// Stand-in until reclaim exists: there is no kswapd to wake.
__weak void wakeup_kswapd(struct zone *zone, gfp_t gfp_flags, int order, int highest_zoneidx) {}

// Stand-in until compaction exists: every compaction is skipped (result 1).
__weak int try_to_compact_pages(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
				const struct alloc_request *ac, int prio, struct page **capture)
{
	return 1;
}

// Stand-in until compaction exists: reclaim never makes compaction possible.
__weak bool compaction_zonelist_suitable(const struct alloc_request *ac, int order, unsigned int alloc_flags)
{
	return false;
}

// Stand-in until the out-of-memory killer exists: nothing is killed, so no progress.
__weak bool out_of_memory(gfp_t gfp_mask, int order) { return false; }

// Stand-in until compaction exists: there is no deferral to reset.
__weak void compaction_defer_reset(struct zone *zone, int order, bool alloc_success) {}
