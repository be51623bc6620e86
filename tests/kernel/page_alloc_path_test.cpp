// The page allocator's entry on the processor: allocation scopes and
// reserve access of the running task, watermarks after start-up, and
// bulk allocation into lists and arrays.
#include <kavro/ktest.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/sched_mm.h>

#include "free_pages.h"

KTEST(mm, allocation_scopes_and_reserves_of_the_running_task)
{
	KEXPECT_FALSE(gfp_pfmemalloc_allowed(GFP_KERNEL));
	const unsigned int noreclaim = memalloc_noreclaim_save();
	KEXPECT_TRUE(gfp_pfmemalloc_allowed(GFP_KERNEL));
	KEXPECT_FALSE(gfp_pfmemalloc_allowed(GFP_KERNEL | __GFP_NOMEMALLOC));
	memalloc_noreclaim_restore(noreclaim);
	KEXPECT_FALSE(gfp_pfmemalloc_allowed(GFP_KERNEL));

	// Inside a no-I/O scope a sleeping request is still served.
	const unsigned int noio = memalloc_noio_save();
	KEXPECT_EQ(current_gfp_context(GFP_KERNEL), GFP_NOIO);
	struct page *page = alloc_pages(GFP_KERNEL, 1);
	KEXPECT_TRUE(page != nullptr);
	if (page)
		__free_pages(page, 1);
	memalloc_noio_restore(noio);
	KEXPECT_EQ(current_gfp_context(GFP_KERNEL), GFP_KERNEL);

	KEXPECT_TRUE(alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_PAGE_ORDER + 1) == nullptr);
}

KTEST(mm, watermarks_are_set_after_start_up)
{
	const struct zone *normal = &contig_page_data.node_zones[ZONE_NORMAL];
	KEXPECT_TRUE(min_free_kbytes >= 128);
	KEXPECT_TRUE(normal->_watermark[WMARK_MIN] > 0);
	KEXPECT_TRUE(normal->_watermark[WMARK_LOW] > normal->_watermark[WMARK_MIN]);
	KEXPECT_TRUE(normal->_watermark[WMARK_HIGH] > normal->_watermark[WMARK_LOW]);
	KEXPECT_TRUE(totalreserve_pages >= high_wmark_pages(normal));
}

KTEST(mm, bulk_pages_into_lists_and_arrays)
{
	const unsigned long before = exact_free_pages();
	LIST_HEAD(list);
	KEXPECT_EQ(alloc_pages_bulk_list(GFP_KERNEL, 40, &list), 40UL);
	struct page *array[40] = {};
	array[0] = alloc_page(GFP_KERNEL);
	KEXPECT_EQ(alloc_pages_bulk_array(GFP_KERNEL | __GFP_HIGHMEM, 40, array), 40UL);
	for (struct page *p : array)
		if (p)
			__free_pages(p, 0);
	int n = 0;
	while (!list_empty(&list)) {
		struct page *p = list_first_entry(&list, struct page, lru);
		list_del(&p->lru);
		__free_pages(p, 0);
		n++;
	}
	KEXPECT_EQ(n, 40);
	KEXPECT_EQ(exact_free_pages(), before);
}
