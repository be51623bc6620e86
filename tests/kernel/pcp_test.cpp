// The per-CPU page lists on the processor: bulk allocation from this
// CPU's lists, and a zone's caching switched off and back on.
#include <kavro/cpumask.h>
#include <kavro/ktest.h>
#include <kavro/list.h>
#include <kavro/mmzone.h>
#include <kavro/mutex.h>
#include <kavro/page_alloc.h>

namespace {
int cached_pages(const struct zone *zone)
{
	int count = 0;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu))
			count += READ_ONCE(zone->pcp[cpu].count);
	return count;
}
} // namespace

KTEST(mm, bulk_pages_fill_lists_and_leave_filled_slots)
{
	LIST_HEAD(list);
	KEXPECT_EQ(alloc_pages_bulk_noprof(GFP_KERNEL, -1, nullptr, 8, &list, nullptr), 8UL);
	unsigned int n = 0;
	struct page *page, *next;
	list_for_each_entry_safe(page, next, &list, lru) {
		KEXPECT_EQ(atomic_read(&page->_refcount), 1);
		list_del(&page->lru);
		__free_pages(page, 0);
		n++;
	}
	KEXPECT_EQ(n, 8U);

	// Slots already filled are counted and left alone; with nothing left
	// to fill the filled count comes back at once.
	struct page *filled = alloc_pages(GFP_KERNEL, 0);
	KEXPECT_TRUE(filled != nullptr);
	struct page *pages[3] = {filled, filled, nullptr};
	KEXPECT_EQ(alloc_pages_bulk_noprof(GFP_KERNEL, -1, nullptr, 2, nullptr, pages), 2UL);
	KEXPECT_TRUE(pages[2] == nullptr);
	KEXPECT_EQ(alloc_pages_bulk_noprof(GFP_KERNEL, -1, nullptr, 0, nullptr, pages), 0UL);
	KEXPECT_EQ(alloc_pages_bulk_noprof(GFP_KERNEL, -1, nullptr, 3, nullptr, pages), 3UL);
	KEXPECT_TRUE(pages[2] != nullptr && pages[2] != filled);
	KEXPECT_TRUE(pages[0] == filled);
	if (pages[2])
		__free_pages(pages[2], 0);
	__free_pages(filled, 0);
}

KTEST(mm, disabled_zone_lists_hold_no_pages)
{
	struct page *page = alloc_pages(GFP_KERNEL, 0);
	KEXPECT_TRUE(page != nullptr);
	if (!page)
		return;
	struct zone *zone = page_zone(page);
	__free_pages(page, 0);
	KEXPECT_TRUE(cached_pages(zone) > 0);

	zone_pcp_disable(zone);
	KEXPECT_EQ(cached_pages(zone), 0);
	// Allocations and frees meanwhile pass the lists by.
	page = alloc_pages(GFP_KERNEL, 0);
	KEXPECT_TRUE(page != nullptr && page_zone(page) == zone);
	if (page)
		__free_pages(page, 0);
	KEXPECT_EQ(cached_pages(zone), 0);
	zone_pcp_enable(zone);

	KEXPECT_FALSE(mutex_is_locked(&pcp_batch_high_lock));
	KEXPECT_EQ(zone->pcp[smp_processor_id()].batch, zone->pageset_batch);
	page = alloc_pages(GFP_KERNEL, 0);
	KEXPECT_TRUE(page != nullptr);
	if (page)
		__free_pages(page, 0);
	KEXPECT_TRUE(cached_pages(zone) > 0);
}
