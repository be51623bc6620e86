// The per-CPU page lists around their fast paths: switching a zone's
// caching off and back on, start-up state, the cache-size hint, processor
// hot-plug and freeing batches of folios.
#include <kavro/bug.h>
#include <kavro/cacheinfo.h>
#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/irqflags.h>
#include <kavro/mmzone.h>
#include <kavro/mutex.h>
#include <kavro/pagevec.h>
#include <kavro/spinlock.h>
#include <kavro/swap.h>

namespace {
void zone_pcp_update(struct zone *zone, int cpu_online)
{
	mutex_lock(&pcp_batch_high_lock);
	zone_set_pageset_high_and_batch(zone, cpu_online);
	mutex_unlock(&pcp_batch_high_lock);
}

// The CPU's share of its last-level data cache, in bytes (0: unknown).
unsigned long cpu_data_slice_size(unsigned int cpu)
{
	const struct cpu_cacheinfo *cci = get_cpu_cacheinfo(cpu);
	if (!cci || !cci->num_leaves || !cci->info_list)
		return 0;
	const struct cacheinfo *llc = &cci->info_list[cci->num_leaves - 1];
	if (llc->type != CACHE_TYPE_DATA && llc->type != CACHE_TYPE_UNIFIED)
		return 0;
	const unsigned int shared = cpumask_weight(&llc->shared_cpu_map);
	return shared ? llc->size / shared : 0;
}
} // namespace

void zone_pcp_disable(struct zone *zone)
{
	mutex_lock(&pcp_batch_high_lock);
	__zone_set_pageset_high_and_batch(zone, 0, 0, 1);
	__drain_all_pages(zone, true);
}

void zone_pcp_enable(struct zone *zone)
{
	__zone_set_pageset_high_and_batch(zone, zone->pageset_high_min, zone->pageset_high_max, zone->pageset_batch);
	mutex_unlock(&pcp_batch_high_lock);
}

void zone_pcp_reset(struct zone *zone)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		// Whatever the lists still hold goes back to the buddy lists
		// rather than being lost with the records' state.
		drain_pages_zone(cpu, zone);
		struct per_cpu_pages *pcp = &zone->pcp[cpu];
		const unsigned long irqflags = arch_local_irq_save();
		spin_lock(&pcp->lock);
		pcp->high = pcp->high_min = pcp->high_max = 0;
		pcp->batch = 1;
		pcp->flags = 0;
		pcp->alloc_factor = 0;
		pcp->free_count = 0;
		spin_unlock(&pcp->lock);
		arch_local_irq_restore(irqflags);
		drain_zonestat(zone, &zone->per_cpu_zonestats[cpu]);
		zone->per_cpu_zonestats[cpu].stat_threshold = 0;
	}
	zone->pageset_high_min = zone->pageset_high_max = 0;
	zone->pageset_batch = 1;
}

void setup_pcp_cacheinfo(unsigned int cpu)
{
	const unsigned long slice_pages = cpu_data_slice_size(cpu) >> 12;
	for_each_populated_zone(zone) {
		struct per_cpu_pages *pcp = &zone->pcp[cpu];
		const unsigned long irqflags = arch_local_irq_save();
		spin_lock(&pcp->lock);
		if (slice_pages > 3UL * static_cast<unsigned long>(pcp->batch))
			pcp->flags |= PCPF_FREE_HIGH_BATCH;
		else
			pcp->flags &= ~PCPF_FREE_HIGH_BATCH;
		spin_unlock(&pcp->lock);
		arch_local_irq_restore(irqflags);
	}
}

int page_alloc_cpu_online(unsigned int cpu)
{
	for_each_populated_zone(zone)
		zone_pcp_update(zone, 1);
	return 0;
}

int page_alloc_cpu_dead(unsigned int cpu)
{
	lru_add_drain_cpu(static_cast<int>(cpu));
	mlock_drain_remote(static_cast<int>(cpu));
	for_each_populated_zone(zone)
		drain_pages_zone(cpu, zone);
	// The processor's event counts and statistics deltas go to the totals.
	vm_events_fold_cpu(cpu);
	cpu_vm_stats_fold(cpu);
	for_each_populated_zone(zone)
		zone_pcp_update(zone, 0);
	return 0;
}

void page_alloc_init_cpuhp()
{
	const int ret = cpuhp_setup_state_nocalls(CPUHP_PAGE_ALLOC, "mm/page_alloc:pcp", page_alloc_cpu_online,
						  page_alloc_cpu_dead);
	WARN_ON(ret < 0);
}

void free_unref_folios(struct folio_batch *folios)
{
	// First pass: check and prepare; large blocks go straight to the
	// buddy lists, the others keep their order in the private word.
	unsigned int kept = 0;
	for (unsigned int i = 0; i < folio_batch_count(folios); i++) {
		struct folio *folio = folios->folios[i];
		struct page *page = &folio->page;
		const unsigned int order = folio_order_of(folio);
		if (!free_pages_prepare(page, order))
			continue;
		if (order > PAGE_ALLOC_COSTLY_ORDER) {
			free_one_page(page_zone(page), page, page_to_pfn(page), order, 0);
			continue;
		}
		page->private_data = order;
		folios->folios[kept++] = folio;
	}
	folios->nr = static_cast<unsigned char>(kept);

	// Second pass: onto this CPU's lists, one record lock held while
	// consecutive folios share a zone.
	struct zone *locked_zone = nullptr;
	struct per_cpu_pages *pcp = nullptr;
	const unsigned long irqflags = arch_local_irq_save();
	for (unsigned int i = 0; i < kept; i++) {
		struct page *page = &folios->folios[i]->page;
		struct zone *zone = page_zone(page);
		const unsigned int order = static_cast<unsigned int>(page->private_data);
		page->private_data = 0;
		if (zone != locked_zone) {
			if (pcp)
				spin_unlock(&pcp->lock);
			locked_zone = nullptr;
			pcp = &zone->pcp[smp_processor_id()];
			if (!spin_trylock(&pcp->lock)) {
				pcp = nullptr;
				free_one_page(zone, page, page_to_pfn(page), order, 0);
				continue;
			}
			locked_zone = zone;
		}
		int mt = get_pageblock_migratetype(page);
		if (mt == MIGRATE_HIGHATOMIC)
			mt = MIGRATE_MOVABLE;
		free_unref_page_commit(zone, pcp, page, mt, order);
	}
	if (pcp)
		spin_unlock(&pcp->lock);
	arch_local_irq_restore(irqflags);
	folio_batch_reinit(folios);
}
