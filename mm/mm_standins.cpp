// Services the page allocator calls that other subsystems provide.
#include <kavro/mmzone.h>
#include <kavro/oom.h>
#include <kavro/printk.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/mm_types.h>
#include <kavro/sched_mm.h>

// Stand-in until exec keeps the executable file with its writers refused: it cannot be replaced yet.
__weak int replace_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file) { return -EBUSY; }

struct alloc_request;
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

// Stand-in until compaction exists: there is no deferral to reset.
__weak void compaction_defer_reset(struct zone *zone, int order, bool alloc_success) {}

// Stand-in until the memory report exists: each zone's free pages against its watermarks.
__weak void __show_mem(unsigned int filter, nodemask_t *nodemask, int max_zone_idx)
{
	for_each_populated_zone(zone) {
		if (zone_idx(zone) > max_zone_idx)
			continue;
		pr_warn("%s free:%lukB min:%lukB low:%lukB high:%lukB managed:%lukB\n", zone->name,
			zone_page_state(zone, NR_FREE_PAGES) * 4, min_wmark_pages(zone) * 4, low_wmark_pages(zone) * 4,
			high_wmark_pages(zone) * 4, zone_managed_pages(zone) * 4);
	}
}

