// Bulk allocation of single pages: many pages taken from one CPU's list
// under one lock, for callers that fill arrays or lists of pages.
#include <kavro/irqflags.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/smp.h>

namespace {
void store_page(struct page *page, struct list_head *page_list, struct page **page_array, int slot)
{
	if (page_list)
		list_add(&page->lru, page_list);
	else
		page_array[slot] = page;
}

// The first zone of the request able to give count pages and stay above
// its low watermark.
struct zone *bulk_zone(const struct alloc_request *ac, int count)
{
	const int preferred_idx = ac->preferred_zoneref->zone_idx;
	for (struct zoneref *z = ac->preferred_zoneref; z->zone; z++) {
		if (z->zone_idx > ac->highest_zoneidx)
			continue;
		const unsigned long mark = wmark_pages(z->zone, WMARK_LOW) + static_cast<unsigned long>(count);
		if (zone_watermark_quick(z->zone, 0, mark, preferred_idx, AF_WMARK_LOW))
			return z->zone;
	}
	return nullptr;
}
} // namespace

unsigned long alloc_pages_bulk_noprof(gfp_t gfp, int preferred_nid, nodemask_t *nodemask, int nr_pages,
				      struct list_head *page_list, struct page **page_array)
{
	int nr_populated = 0, nr_account = 0;
	// Slots already holding a page at the front are kept.
	if (page_array)
		while (nr_populated < nr_pages && page_array[nr_populated])
			nr_populated++;
	if (nr_pages <= 0 || nr_populated >= nr_pages)
		return static_cast<unsigned long>(nr_populated > 0 ? nr_populated : 0);

	const gfp_t alloc_gfp = gfp;
	struct alloc_request ac = {};
	struct zone *zone = nullptr;
	struct per_cpu_pages *pcp;
	unsigned long irqflags;
	// A single page gains nothing from the batch.
	if (nr_pages - nr_populated == 1)
		goto failed;
	gfp &= gfp_allowed_mask;
	prepare_alloc_pages(gfp, 0, preferred_nid, nodemask, &ac);
	if (!ac.preferred_zoneref)
		goto failed;
	zone = bulk_zone(&ac, nr_pages);
	if (!zone)
		goto failed;

	irqflags = arch_local_irq_save();
	pcp = &zone->pcp[smp_processor_id()];
	if (!spin_trylock(&pcp->lock)) {
		arch_local_irq_restore(irqflags);
		goto failed;
	}
	while (nr_populated < nr_pages) {
		// Holes further on in the array are filled, its pages kept.
		if (page_array && page_array[nr_populated]) {
			nr_populated++;
			continue;
		}
		// Order 0: the list index is the migrate type.
		struct page *page = __rmqueue_pcplist(zone, 0, ac.migratetype, AF_WMARK_LOW, pcp,
						      &pcp->lists[ac.migratetype]);
		if (!page) {
			if (!nr_account) {
				spin_unlock(&pcp->lock);
				arch_local_irq_restore(irqflags);
				goto failed;
			}
			break;
		}
		nr_account++;
		prep_new_page(page, 0, gfp, 0);
		store_page(page, page_list, page_array, nr_populated);
		nr_populated++;
	}
	spin_unlock(&pcp->lock);
	arch_local_irq_restore(irqflags);
	{
		static constexpr enum vm_event_item ev[] = {PGALLOC_DMA, PGALLOC_NORMAL, PGALLOC_HIGH, PGALLOC_MOVABLE};
		count_vm_events(ev[zone_idx(zone)], nr_account);
	}
	return static_cast<unsigned long>(nr_populated);

failed:
	// The ordinary allocator with its slow path, for one page.
	struct page *page = __alloc_pages_noprof(alloc_gfp, 0, preferred_nid, nodemask);
	if (page) {
		store_page(page, page_list, page_array, nr_populated);
		nr_populated++;
	}
	return static_cast<unsigned long>(nr_populated);
}
