// The buddy page allocator: free lists per zone, order and mobility,
// merging and splitting, fallback between mobility types, the zone walk of
// one allocation attempt and the free paths.
#include <kavro/irqflags.h>
#include <kavro/bug.h>
#include <kavro/compaction.h>
#include <kavro/dump_stack.h>
#include <kavro/cpumask.h>
#include <kavro/memblock.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/mutex.h>
#include <kavro/sysctl.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/page_reporting.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/string.h>

struct pglist_data contig_page_data;
bool mobility_grouping_off;
atomic_t _totalram_pages;
unsigned long totalreserve_pages;
unsigned long max_low_pfn, max_pfn, max_mapnr, min_low_pfn;
int watermark_boost_factor = 15000;

namespace {
constexpr unsigned int PB_migrate_mask = 7;
constexpr unsigned int NR_PAGEBLOCK_BITS = 4;

const int fallbacks[MIGRATE_PCPTYPES][2] = {
	{MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE},     // Unmovable
	{MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE},   // Movable
	{MIGRATE_UNMOVABLE, MIGRATE_MOVABLE},       // Reclaimable
};

unsigned long *pageblock_word(const struct zone *zone, unsigned long pfn, unsigned int *bitidx)
{
	const unsigned long idx = ((pfn - (zone->zone_start_pfn & ~(pageblock_nr_pages - 1))) >> pageblock_order);
	const unsigned long bit = idx * NR_PAGEBLOCK_BITS;
	*bitidx = bit % 32;
	return &zone->pageblock_flags[bit / 32];
}

inline unsigned long page_pfn(const struct page *p) { return static_cast<unsigned long>(p - mem_map); }

void count_free_pages(struct zone *zone, long nr, int migratetype)
{
	__mod_zone_page_state(zone, NR_FREE_PAGES, nr);
	if (migratetype == MIGRATE_HIGHATOMIC)
		atomic_add(static_cast<int>(nr), &zone->nr_free_highatomic);
}

void set_buddy(struct page *page, unsigned int order)
{
	page->private_data = order;
	page->page_type = PAGE_BUDDY_MAPCOUNT_VALUE;
}

void add_to_free_list(struct page *page, struct zone *zone, unsigned int order, int mt, bool tail)
{
	struct free_area *area = &zone->free_area[order];
	if (tail)
		list_add_tail(&page->lru, &area->free_list[mt]);
	else
		list_add(&page->lru, &area->free_list[mt]);
	area->nr_free++;
}

// Unlinks a free block and clears its buddy mark.
void take_off_free_list(struct page *page, struct zone *zone, unsigned int order)
{
	list_del(&page->lru);
	page->flags &= ~(1UL << PG_reported);
	page->page_type = PAGE_TYPE_NONE;
	page->private_data = 0;
	zone->free_area[order].nr_free--;
}

void move_to_free_list(struct page *page, struct zone *zone, unsigned int order, int old_mt, int new_mt)
{
	list_del(&page->lru);
	list_add_tail(&page->lru, &zone->free_area[order].free_list[new_mt]);
	count_free_pages(zone, -(1L << order), old_mt);
	count_free_pages(zone, 1L << order, new_mt);
}

bool buddy_mergeable(const struct page *page, const struct page *buddy, unsigned int order)
{
	return PageBuddy(buddy) && buddy_order(buddy) == order && page_zonenum(buddy) == page_zonenum(page);
}

struct page *first_free(struct free_area *area, int mt)
{
	if (list_empty(&area->free_list[mt]))
		return nullptr;
	return list_first_entry(&area->free_list[mt], struct page, lru);
}

// Halves a block of order high down to low, the upper halves going onto
// the free lists; returns the pages so added.
unsigned long split_to_order(struct zone *zone, struct page *page, unsigned int low, unsigned int high, int mt)
{
	unsigned long added = 0;
	while (high > low) {
		high--;
		const unsigned long size = 1UL << high;
		add_to_free_list(&page[size], zone, high, mt, false);
		set_buddy(&page[size], high);
		added += size;
	}
	return added;
}

void take_and_split(struct zone *zone, struct page *page, unsigned int order, unsigned int high, int list_mt,
		    int split_mt)
{
	take_off_free_list(page, zone, high);
	const unsigned long added = split_to_order(zone, page, order, high, split_mt);
	count_free_pages(zone, -static_cast<long>((1UL << high) - added), list_mt);
	if (split_mt != list_mt) {
		count_free_pages(zone, -static_cast<long>(added), list_mt);
		count_free_pages(zone, static_cast<long>(added), split_mt);
	}
}

void retype_block_range(struct page *page, unsigned int order, int mt)
{
	const unsigned long nr = order >= pageblock_order ? 1UL << (order - pageblock_order) : 1;
	for (unsigned long i = 0; i < nr; i++)
		set_pageblock_migratetype(page + i * pageblock_nr_pages, mt);
}

unsigned long __move_freepages_block(struct zone *zone, unsigned long start_pfn, int old_mt, int new_mt)
{
	unsigned long pfn = start_pfn, moved = 0;
	const unsigned long end = start_pfn + pageblock_nr_pages;
	while (pfn < end) {
		struct page *page = pfn_to_page(pfn);
		if (!PageBuddy(page)) {
			pfn++;
			continue;
		}
		const unsigned int order = buddy_order(page);
		move_to_free_list(page, zone, order, old_mt, new_mt);
		pfn += 1UL << order;
		moved += 1UL << order;
	}
	set_pageblock_migratetype(pfn_to_page(start_pfn), new_mt);
	return moved;
}

bool block_in_zone(const struct zone *zone, unsigned long start)
{
	return start >= zone->zone_start_pfn && start + pageblock_nr_pages <= zone_end_pfn(zone);
}

long move_freepages_block(struct zone *zone, struct page *page, int old_mt, int new_mt)
{
	const unsigned long start = page_pfn(page) & ~(pageblock_nr_pages - 1);
	if (!block_in_zone(zone, start))
		return -1;
	return static_cast<long>(__move_freepages_block(zone, start, old_mt, new_mt));
}

void raise_watermark_boost(struct zone *zone, unsigned int alloc_flags)
{
	if (!watermark_boost_factor || zone_managed_pages(zone) < 4 * pageblock_nr_pages)
		return;
	const unsigned long high = zone->_watermark[WMARK_HIGH];
	const unsigned long f = static_cast<unsigned long>(watermark_boost_factor);
	const unsigned long scaled = (high / 10000) * f + (high % 10000) * f / 10000;
	if (!scaled)
		return;
	const unsigned long cap = scaled > pageblock_nr_pages ? scaled : pageblock_nr_pages;
	zone->watermark_boost = zone->watermark_boost + pageblock_nr_pages < cap ? zone->watermark_boost + pageblock_nr_pages : cap;
	if (alloc_flags & AF_KSWAPD)
		__atomic_fetch_or(&zone->flags, 1UL << ZONE_BOOSTED_WATERMARK, __ATOMIC_RELAXED);
}

// Tries to claim the whole pageblock of a fallback block for the request type.
struct page *try_to_steal_block(struct zone *zone, struct page *page, unsigned int current_order, unsigned int order,
				int start_type, unsigned int alloc_flags)
{
	const int block_type = get_pageblock_migratetype(page);
	if (block_type == MIGRATE_HIGHATOMIC)
		return nullptr;
	if (current_order >= pageblock_order) {
		take_off_free_list(page, zone, current_order);
		count_free_pages(zone, -(1L << current_order), block_type);
		retype_block_range(page, current_order, start_type);
		const unsigned long added = split_to_order(zone, page, order, current_order, start_type);
		count_free_pages(zone, static_cast<long>(added), start_type);
		return page;
	}
	raise_watermark_boost(zone, alloc_flags);
	const unsigned long start = page_pfn(page) & ~(pageblock_nr_pages - 1);
	if (!block_in_zone(zone, start))
		return nullptr;
	unsigned long free_pages = 0, movable = 0;
	for (unsigned long pfn = start; pfn < start + pageblock_nr_pages;) {
		struct page *p = pfn_to_page(pfn);
		if (PageBuddy(p)) {
			free_pages += 1UL << buddy_order(p);
			pfn += 1UL << buddy_order(p);
			continue;
		}
		const struct page *head = compound_head(p);
		if ((head->flags & (1UL << PG_lru)) || (p->mapping & 3) == 2)
			movable++;
		pfn++;
	}
	unsigned long alike;
	if (start_type == MIGRATE_MOVABLE)
		alike = movable;
	else
		alike = block_type == MIGRATE_MOVABLE ? pageblock_nr_pages - (free_pages + movable) : 0;
	if (free_pages + alike >= pageblock_nr_pages / 2 || mobility_grouping_off) {
		__move_freepages_block(zone, start, block_type, start_type);
		return take_smallest_of_type(zone, order, start_type);
	}
	return nullptr;
}

struct page *claim_fallback_block(struct zone *zone, unsigned int order, int start_type, unsigned int alloc_flags)
{
	bool can_claim;
	for (int o = MAX_PAGE_ORDER; o >= static_cast<int>(order); o--) {
		const int fb = find_suitable_fallback(&zone->free_area[o], o, start_type, false, &can_claim);
		if (fb == -1)
			continue;
		if (!can_claim)
			break;
		struct page *page = first_free(&zone->free_area[o], fb);
		struct page *got = try_to_steal_block(zone, page, o, order, start_type, alloc_flags);
		if (got)
			return got;
	}
	return nullptr;
}

// Takes the smallest block of another type without claiming its pageblock.
struct page *steal_fallback_block(struct zone *zone, unsigned int order, int start_type)
{
	bool can_claim;
	for (unsigned int o = order; o < NR_PAGE_ORDERS; o++) {
		const int fb = find_suitable_fallback(&zone->free_area[o], o, start_type, false, &can_claim);
		if (fb == -1)
			continue;
		struct page *page = first_free(&zone->free_area[o], fb);
		take_and_split(zone, page, order, o, fb, fb);
		return page;
	}
	return nullptr;
}

struct page *take_fallback_block(struct zone *zone, unsigned int order, int start_type, unsigned int alloc_flags)
{
	struct page *page = claim_fallback_block(zone, order, start_type, alloc_flags);
	return page ? page : steal_fallback_block(zone, order, start_type);
}

// How a refill of the per-CPU lists found its last block: a batch that
// had to steal without claiming goes on stealing; a claim starts the next
// block with the request's own type again.
enum class refill_mode { own_type, stealing };

struct page *take_refill_block(struct zone *zone, unsigned int order, int mt, unsigned int alloc_flags,
			       refill_mode *mode)
{
	if (*mode == refill_mode::stealing)
		return steal_fallback_block(zone, order, mt);
	struct page *page = take_smallest_of_type(zone, order, mt);
	if (page)
		return page;
	page = claim_fallback_block(zone, order, mt, alloc_flags);
	if (page)
		return page;
	page = steal_fallback_block(zone, order, mt);
	if (page)
		*mode = refill_mode::stealing;
	return page;
}

// The capture record of a compaction run by the current task, if the run
// works on this zone and has not caught a block yet.
struct capture_control *task_capture_for(const struct zone *zone)
{
	struct task_struct *task = get_current();
	struct capture_control *capc = task ? task_capture_control(task) : nullptr;
	if (!capc || !capc->cc || capc->page || capc->cc->zone != zone)
		return nullptr;
	if (task_flags(task) & PF_KTHREAD)
		return nullptr;
	return capc;
}

// Hands a block of the run's order to the waiting compaction instead of
// the free lists; a movable block goes only to a run for movable pages.
bool capture_for_compaction(struct capture_control *capc, struct page *page, unsigned int order, int mt)
{
	if (!capc || order != capc->cc->order)
		return false;
	if (mt == MIGRATE_MOVABLE && capc->cc->migratetype != MIGRATE_MOVABLE)
		return false;
	capc->page = page;
	return true;
}

bool higher_buddy_free(struct page *page, unsigned long pfn, unsigned int order)
{
	if (order >= MAX_PAGE_ORDER - 1)
		return false;
	const unsigned long higher = (pfn & ~(1UL << order)) ^ (1UL << (order + 1));
	if (higher >= max_mapnr)
		return false;
	const struct page *hb = pfn_to_page(higher);
	return buddy_mergeable(page, hb, order + 1);
}

void reserve_atomic_block(struct page *page, unsigned int order, struct zone *zone)
{
	const unsigned long managed = zone_managed_pages(zone);
	if (managed / 100 < pageblock_nr_pages)
		return;
	const unsigned long limit = (managed / 100 + pageblock_nr_pages - 1) & ~(pageblock_nr_pages - 1);
	if (zone->nr_reserved_highatomic >= limit)
		return;
	unsigned long flags;
	spin_lock_irqsave(&zone->lock, flags);
	const int mt = get_pageblock_migratetype(page);
	if (zone->nr_reserved_highatomic < limit && mt < MIGRATE_PCPTYPES) {
		if (order < pageblock_order) {
			if (move_freepages_block(zone, page, mt, MIGRATE_HIGHATOMIC) != -1)
				zone->nr_reserved_highatomic += pageblock_nr_pages;
		} else {
			retype_block_range(page, order, MIGRATE_HIGHATOMIC);
			zone->nr_reserved_highatomic += 1UL << order;
		}
	}
	spin_unlock_irqrestore(&zone->lock, flags);
}
} // namespace

unsigned long get_pfnblock_flags_mask(const struct page *page, unsigned long pfn, unsigned long mask)
{
	unsigned int bit;
	const unsigned long *w = pageblock_word(page_zone(page), pfn, &bit);
	return (READ_ONCE(*w) >> bit) & mask;
}

void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn, unsigned long mask)
{
	unsigned int bit;
	unsigned long *w = pageblock_word(page_zone(page), pfn, &bit);
	unsigned long old = READ_ONCE(*w);
	while (!__atomic_compare_exchange_n(w, &old, (old & ~(mask << bit)) | ((flags & mask) << bit), false,
					    __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
	}
}

int get_pageblock_migratetype(const struct page *page)
{
	return static_cast<int>(get_pfnblock_flags_mask(page, page_pfn(page), PB_migrate_mask));
}

void set_pageblock_migratetype(struct page *page, int mt)
{
	if (mobility_grouping_off && mt < MIGRATE_PCPTYPES)
		mt = MIGRATE_UNMOVABLE;
	set_pfnblock_flags_mask(page, static_cast<unsigned long>(mt), page_pfn(page), PB_migrate_mask);
}

void init_zone_free_lists(struct zone *zone)
{
	for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++) {
		for (unsigned int t = 0; t < MIGRATE_TYPES; t++)
			INIT_LIST_HEAD(&zone->free_area[o].free_list[t]);
		zone->free_area[o].nr_free = 0;
	}
	zone->initialized = true;
}

void __init_single_page(struct page *page, unsigned long pfn, unsigned long zone)
{
	memset(page, 0, sizeof(*page));
	page->flags = zone << PAGE_ZONE_SHIFT;
	atomic_set(&page->_refcount, 1);
	page->page_type = PAGE_TYPE_NONE;
	INIT_LIST_HEAD(&page->lru);
}

void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order, int mt,
		     unsigned int fpi)
{
	struct capture_control *capc = task_capture_for(zone);
	count_free_pages(zone, 1L << order, mt);
	while (order < MAX_PAGE_ORDER) {
		if (capture_for_compaction(capc, page, order, mt)) {
			count_free_pages(zone, -(1L << order), mt);
			return;
		}
		const unsigned long buddy_pfn = pfn ^ (1UL << order);
		if (buddy_pfn >= max_mapnr)
			break;
		struct page *buddy = page + (static_cast<long>(buddy_pfn) - static_cast<long>(pfn));
		if (!buddy_mergeable(page, buddy, order))
			break;
		take_off_free_list(buddy, zone, order);
		const unsigned long combined = buddy_pfn & pfn;
		page = page + (static_cast<long>(combined) - static_cast<long>(pfn));
		pfn = combined;
		order++;
	}
	set_buddy(page, order);
	const bool tail = (fpi & FREE_TO_TAIL) || (order <= MAX_PAGE_ORDER - 2 && higher_buddy_free(page, pfn, order));
	add_to_free_list(page, zone, order, mt, tail);
	if (!(fpi & FREE_NO_REPORT) && page_reporting_active() && order >= page_reporting_order)
		__page_reporting_notify();
}

struct page *take_smallest_of_type(struct zone *zone, unsigned int order, int mt)
{
	for (unsigned int o = order; o < NR_PAGE_ORDERS; o++) {
		struct page *page = first_free(&zone->free_area[o], mt);
		if (!page)
			continue;
		take_and_split(zone, page, order, o, mt, mt);
		return page;
	}
	return nullptr;
}

unsigned long __isolate_free_page(struct page *page, unsigned int order)
{
	struct zone *zone = page_zone(page);
	const int mt = get_pageblock_migratetype(page);
	// Leave the zone its minimum reserve, boost aside.
	if (!zone_watermark_ok(zone, 0, zone->_watermark[WMARK_MIN] + (1UL << order), 0, 0))
		return 0;
	take_off_free_list(page, zone, order);
	count_free_pages(zone, -(1L << order), mt);
	// A consumer of whole pageblocks makes them Movable so that they
	// group with what it will put there.
	if (order >= pageblock_order - 1) {
		const struct page *end = page + (1UL << order) - 1;
		for (struct page *p = page; p < end; p += pageblock_nr_pages) {
			const int block_mt = get_pageblock_migratetype(p);
			if (block_mt < MIGRATE_PCPTYPES)
				move_freepages_block(zone, p, block_mt, MIGRATE_MOVABLE);
		}
	}
	return 1UL << order;
}

void __putback_isolated_page(struct page *page, unsigned int order, int migratetype)
{
	__free_one_page(page, page_pfn(page), page_zone(page), order, migratetype, FREE_NO_REPORT | FREE_TO_TAIL);
}

int find_suitable_fallback(struct free_area *area, unsigned int order, int mt, bool only_claim, bool *can_claim)
{
	if (!area->nr_free || mt >= MIGRATE_PCPTYPES)
		return -1;
	for (int fb : fallbacks[mt]) {
		if (list_empty(&area->free_list[fb]))
			continue;
		*can_claim = order >= pageblock_order / 2 || mt == MIGRATE_UNMOVABLE || mt == MIGRATE_RECLAIMABLE ||
			     mobility_grouping_off;
		if (!only_claim || *can_claim)
			return fb;
	}
	return -1;
}

// Takes a block of the request's order under the zone lock.
struct page *take_from_buddy_lists(struct zone *zone, unsigned int order, int mt, unsigned int alloc_flags)
{
	struct page *page = nullptr;
	if (alloc_flags & AF_HIGHATOMIC)
		page = take_smallest_of_type(zone, order, MIGRATE_HIGHATOMIC);
	if (!page)
		page = take_smallest_of_type(zone, order, mt);
	if (!page)
		page = take_fallback_block(zone, order, mt, alloc_flags);
	if (!page && (alloc_flags & (AF_OOM | AF_NON_BLOCK)))
		page = take_smallest_of_type(zone, order, MIGRATE_HIGHATOMIC);
	return page;
}

void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order, unsigned int fpi)
{
	unsigned long flags;
	spin_lock_irqsave(&zone->lock, flags);
	const unsigned long end = pfn + (1UL << order);
	while (pfn < end) {
		const unsigned int step = order < pageblock_order ? order : pageblock_order;
		__free_one_page(page, pfn, zone, step, get_pageblock_migratetype(page), fpi);
		pfn += 1UL << step;
		page += 1UL << step;
	}
	spin_unlock_irqrestore(&zone->lock, flags);
	count_vm_events(PGFREE, 1L << order);
}

void __free_pages_ok(struct page *page, unsigned int order, unsigned int fpi)
{
	if (free_pages_prepare(page, order))
		free_one_page(page_zone(page), page, page_pfn(page), order, fpi);
}

void __free_pages_core(struct page *page, unsigned int order)
{
	const unsigned long nr = 1UL << order;
	for (unsigned long i = 0; i < nr; i++) {
		page[i].flags &= ~(1UL << PG_reserved);
		atomic_set(&page[i]._refcount, 0);
	}
	atomic_add(static_cast<int>(nr), &page_zone(page)->managed_pages);
	__free_pages_ok(page, order, FREE_TO_TAIL);
}

void memblock_free_pages(struct page *page, unsigned long pfn, unsigned int order) { __free_pages_core(page, order); }

bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
			 unsigned int alloc_flags, long free_pages)
{
	long min = static_cast<long>(mark);
	free_pages -= (1L << order) - 1;
	if (!(alloc_flags & AF_RESERVES)) {
		free_pages -= atomic_read(&z->nr_free_highatomic);
	} else {
		if (alloc_flags & AF_MIN_RESERVE) {
			min -= min / 2;
			if (alloc_flags & AF_NON_BLOCK)
				min -= min / 4;
		}
		if (alloc_flags & AF_OOM)
			min -= min / 2;
	}
	if (free_pages <= min + z->lowmem_reserve[highest_zoneidx])
		return false;
	if (!order)
		return true;
	for (unsigned int o = order; o < NR_PAGE_ORDERS; o++) {
		struct free_area *area = &z->free_area[o];
		if (!area->nr_free)
			continue;
		for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
			if (!list_empty(&area->free_list[mt]))
				return true;
		if ((alloc_flags & (AF_HIGHATOMIC | AF_OOM)) && !list_empty(&area->free_list[MIGRATE_HIGHATOMIC]))
			return true;
	}
	return false;
}

bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
		       unsigned int alloc_flags)
{
	long free_pages = static_cast<long>(zone_page_state(z, NR_FREE_PAGES));
	return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, free_pages);
}

bool zone_watermark_quick(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
			  unsigned int alloc_flags)
{
	long free_pages = static_cast<long>(zone_page_state(z, NR_FREE_PAGES));
	if (free_pages < 0)
		free_pages = 0;
	if (!order) {
		long usable = free_pages;
		if (!(alloc_flags & AF_RESERVES)) {
			const long ha = atomic_read(&z->nr_free_highatomic);
			usable -= ha < usable ? ha : usable;
		}
		if (static_cast<unsigned long>(static_cast<long>(mark) + z->lowmem_reserve[highest_zoneidx]) <
		    static_cast<unsigned long>(usable))
			return true;
	}
	if (__zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, free_pages))
		return true;
	if (!order && (alloc_flags & AF_MIN_RESERVE) && z->watermark_boost && (alloc_flags & AF_WMARK_MASK) == WMARK_MIN)
		return __zone_watermark_ok(z, order, z->_watermark[WMARK_MIN], highest_zoneidx, alloc_flags,
					   free_pages);
	return false;
}

namespace {
struct page *rmqueue_pcplist(struct zone *zone, unsigned int order, int mt, unsigned int alloc_flags);
struct page *zone_take_block(struct zone *zone, unsigned int order, int mt, unsigned int alloc_flags)
{
	struct page *page = nullptr;
	if (order <= PAGE_ALLOC_COSTLY_ORDER)
		page = rmqueue_pcplist(zone, order, mt, alloc_flags);
	while (!page) {
		unsigned long flags;
		spin_lock_irqsave(&zone->lock, flags);
		page = take_from_buddy_lists(zone, order, mt, alloc_flags);
		spin_unlock_irqrestore(&zone->lock, flags);
		if (!page)
			return nullptr;
		if (!check_new_pages(page, order))
			page = nullptr;
	}
	static constexpr enum vm_event_item ev[] = {PGALLOC_DMA, PGALLOC_NORMAL, PGALLOC_HIGH, PGALLOC_MOVABLE};
	count_vm_events(ev[zone_idx(zone)], 1L << order);
	return page;
}
} // namespace

struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
				    const struct alloc_request *ac)
{
	if (!ac->preferred_zoneref)
		return nullptr;
	// Writers of dirty pages are spread over the nodes below their dirty
	// limit; the answer holds for every zone of one node.
	struct pglist_data *dirty_checked = nullptr;
	bool dirty_ok = true;
	for (struct zoneref *z = ac->preferred_zoneref; z->zone; z++) {
		if (z->zone_idx > ac->highest_zoneidx)
			continue;
		struct zone *zone = z->zone;
		if (ac->spread_dirty_pages) {
			if (zone->zone_pgdat != dirty_checked) {
				dirty_checked = zone->zone_pgdat;
				dirty_ok = node_dirty_ok(dirty_checked);
			}
			if (!dirty_ok)
				continue;
		}
		bool ok = false;
		if (!(READ_ONCE(zone->flags) & (1UL << ZONE_BELOW_HIGH))) {
			ok = zone_watermark_quick(zone, order, high_wmark_pages(zone), ac->highest_zoneidx, alloc_flags);
			if (!ok)
				__atomic_fetch_or(&zone->flags, 1UL << ZONE_BELOW_HIGH, __ATOMIC_RELAXED);
		}
		if (!ok) {
			const unsigned long mark = wmark_pages(zone, static_cast<enum zone_watermarks>(alloc_flags & AF_WMARK_MASK));
			ok = zone_watermark_quick(zone, order, mark, ac->highest_zoneidx, alloc_flags) ||
			     (alloc_flags & AF_NO_WATERMARKS);
		}
		if (!ok)
			continue;
		struct page *page = zone_take_block(zone, order, ac->migratetype, alloc_flags);
		if ((alloc_flags & AF_KSWAPD) && (READ_ONCE(zone->flags) & (1UL << ZONE_BOOSTED_WATERMARK))) {
			__atomic_fetch_and(&zone->flags, ~(1UL << ZONE_BOOSTED_WATERMARK), __ATOMIC_RELAXED);
			wakeup_kswapd(zone, 0, 0, zone_idx(zone));
		}
		if (page) {
			prep_new_page(page, order, gfp_mask, alloc_flags);
			if (alloc_flags & AF_HIGHATOMIC)
				reserve_atomic_block(page, order, zone);
			return page;
		}
	}
	return nullptr;
}

unsigned int gfp_to_alloc_flags(gfp_t gfp, unsigned int order)
{
	unsigned int flags = AF_WMARK_MIN | AF_CPUSET | (gfp & (__GFP_HIGH | __GFP_KSWAPD_RECLAIM));
	if (!(gfp & __GFP_DIRECT_RECLAIM)) {
		if (!(gfp & __GFP_NOMEMALLOC)) {
			flags |= AF_NON_BLOCK;
			if (order > 0 && (gfp & __GFP_HIGH))
				flags |= AF_HIGHATOMIC;
		}
		if (flags & AF_MIN_RESERVE)
			flags &= ~AF_CPUSET;
	}
	return flags;
}

bool unreserve_highatomic_pageblock(const struct alloc_request *ac, bool force)
{
	for (struct zoneref *z = ac->zonelist->_zonerefs; z->zone; z++) {
		struct zone *zone = z->zone;
		if (z->zone_idx > ac->highest_zoneidx)
			continue;
		if (!force && zone->nr_reserved_highatomic <= pageblock_nr_pages)
			continue;
		unsigned long flags;
		spin_lock_irqsave(&zone->lock, flags);
		for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++) {
			struct page *page = first_free(&zone->free_area[o], MIGRATE_HIGHATOMIC);
			if (!page)
				continue;
			if (get_pageblock_migratetype(page) == MIGRATE_HIGHATOMIC) {
				const unsigned long r = zone->nr_reserved_highatomic;
				zone->nr_reserved_highatomic -= r < pageblock_nr_pages ? r : pageblock_nr_pages;
			}
			long moved;
			if (o < pageblock_order) {
				moved = move_freepages_block(zone, page, MIGRATE_HIGHATOMIC, ac->migratetype);
				WARN_ON_ONCE(moved == -1);
			} else {
				move_to_free_list(page, zone, o, MIGRATE_HIGHATOMIC, ac->migratetype);
				retype_block_range(page, o, ac->migratetype);
				moved = 1L << o;
			}
			if (moved > 0) {
				spin_unlock_irqrestore(&zone->lock, flags);
				return true;
			}
		}
		spin_unlock_irqrestore(&zone->lock, flags);
	}
	return false;
}

// The per-CPU page lists.
int percpu_pagelist_high_fraction;
// Serialises changes of the per-CPU lists' limits.
DEFINE_MUTEX(pcp_batch_high_lock);

namespace {
constexpr int BATCH_SCALE_MAX = 5;

unsigned int order_to_pindex(int mt, unsigned int order) { return order * MIGRATE_PCPTYPES + mt; }

int clamp_high(struct per_cpu_pages *pcp)
{
	int high = pcp->high;
	if (high < pcp->high_min)
		high = pcp->high_min;
	if (high > pcp->high_max)
		high = pcp->high_max;
	return pcp->high = high;
}

int nr_pcp_alloc(struct per_cpu_pages *pcp, struct zone *zone, unsigned int order)
{
	int high = clamp_high(pcp);
	if (high < pcp->batch)
		return 1;
	int batch = order ? pcp->batch : pcp->batch << pcp->alloc_factor;
	if (pcp->high_min != pcp->high_max && !(READ_ONCE(zone->flags) & (1UL << ZONE_BELOW_HIGH))) {
		high = high + batch < pcp->high_max ? high + batch : pcp->high_max;
		pcp->high = high;
	}
	if (!order) {
		int room = high - pcp->count - pcp->batch;
		if (room < pcp->batch)
			room = pcp->batch;
		if (batch <= room && pcp->alloc_factor < BATCH_SCALE_MAX)
			pcp->alloc_factor++;
		if (batch > room)
			batch = room;
	}
	if (batch > 1) {
		batch >>= order;
		if (batch < 2)
			batch = 2;
	}
	return batch;
}

} // namespace

struct page *__rmqueue_pcplist(struct zone *zone, unsigned int order, int mt, unsigned int alloc_flags,
			       struct per_cpu_pages *pcp, struct list_head *list)
{
	struct page *page = nullptr;
	do {
		if (list_empty(list)) {
			const int batch = nr_pcp_alloc(pcp, zone, order);
			unsigned long flags;
			spin_lock_irqsave(&zone->lock, flags);
			refill_mode mode = refill_mode::own_type;
			for (int i = 0; i < batch; i++) {
				struct page *p = take_refill_block(zone, order, mt, alloc_flags, &mode);
				if (!p)
					break;
				list_add_tail(&p->lru, list);
				pcp->count += 1 << order;
			}
			spin_unlock_irqrestore(&zone->lock, flags);
			if (list_empty(list))
				return nullptr;
		}
		page = list_first_entry(list, struct page, lru);
		list_del(&page->lru);
		pcp->count -= 1 << order;
		if (!check_new_pages(page, order))
			page = nullptr;
	} while (!page);
	return page;
}

namespace {
struct page *rmqueue_pcplist(struct zone *zone, unsigned int order, int mt, unsigned int alloc_flags)
{
	struct per_cpu_pages *pcp = &zone->pcp[smp_processor_id()];
	unsigned long irqflags;
	local_irq_save(irqflags);
	if (!spin_trylock(&pcp->lock)) {
		local_irq_restore(irqflags);
		return nullptr;
	}
	pcp->free_count >>= 1;
	struct page *page = __rmqueue_pcplist(zone, order, mt, alloc_flags, pcp,
					      &pcp->lists[order_to_pindex(mt, order)]);
	spin_unlock(&pcp->lock);
	local_irq_restore(irqflags);
	return page;
}
} // namespace

// Gives up to count pages of the record back to the buddy lists.
void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp, unsigned int pindex)
{
	if (count > pcp->count)
		count = pcp->count;
	unsigned long flags;
	spin_lock_irqsave(&zone->lock, flags);
	while (count > 0) {
		struct list_head *list = &pcp->lists[pindex];
		if (list_empty(list)) {
			pindex = (pindex + 1) % NR_PCP_LISTS;
			continue;
		}
		const unsigned int order = pindex / MIGRATE_PCPTYPES;
		while (count > 0 && !list_empty(list)) {
			struct page *page = list_last_entry(list, struct page, lru);
			list_del(&page->lru);
			count -= 1 << order;
			pcp->count -= 1 << order;
			__free_one_page(page, page_pfn(page), zone, order, get_pageblock_migratetype(page), 0);
		}
	}
	spin_unlock_irqrestore(&zone->lock, flags);
}

void free_unref_page_commit(struct zone *zone, struct per_cpu_pages *pcp, struct page *page, int mt,
			    unsigned int order)
{
	pcp->alloc_factor >>= 1;
	count_vm_events(PGFREE, 1L << order);
	const unsigned int pindex = order_to_pindex(mt, order);
	list_add(&page->lru, &pcp->lists[pindex]);
	pcp->count += 1 << order;
	bool free_high = false;
	if (order && order <= PAGE_ALLOC_COSTLY_ORDER) {
		free_high = pcp->free_count >= pcp->batch && (pcp->flags & PCPF_PREV_FREE_HIGH_ORDER) &&
			    (!(pcp->flags & PCPF_FREE_HIGH_BATCH) || pcp->count >= pcp->batch);
		pcp->flags |= PCPF_PREV_FREE_HIGH_ORDER;
	} else {
		pcp->flags &= ~PCPF_PREV_FREE_HIGH_ORDER;
	}
	if (pcp->free_count < pcp->batch * 32)
		pcp->free_count += 1 << order;
	int high = clamp_high(pcp), target;
	auto lower = [&](int by) {
		high = high - by > pcp->high_min ? high - by : pcp->high_min;
		pcp->high = high;
	};
	const int f = pcp->free_count > pcp->batch ? pcp->free_count : pcp->batch;
	if (!high) {
		target = 0;
	} else if (free_high) {
		lower(pcp->batch * 32);
		target = 0;
	} else if (READ_ONCE(zone->flags) & (1UL << ZONE_RECLAIM_ACTIVE)) {
		lower(f);
		target = pcp->batch * 4 < high ? pcp->batch * 4 : high;
	} else if (pcp->high_min == pcp->high_max) {
		target = high;
	} else if (READ_ONCE(zone->flags) & (1UL << ZONE_BELOW_HIGH)) {
		lower(f);
		target = pcp->count > pcp->high_min ? pcp->count : pcp->high_min;
	} else {
		target = high;
		if (pcp->count >= high && high < pcp->free_count + pcp->batch) {
			int h = pcp->free_count + pcp->batch;
			pcp->high = h < pcp->high_min ? pcp->high_min : (h > pcp->high_max ? pcp->high_max : h);
		}
	}
	if (pcp->count >= target) {
		int n;
		if (free_high)
			n = pcp->count < pcp->batch * 32 ? pcp->count : pcp->batch * 32;
		else if (target < pcp->batch)
			n = 1;
		else {
			n = pcp->free_count;
			if (n > target - pcp->batch)
				n = target - pcp->batch;
			if (n < pcp->batch)
				n = pcp->batch;
		}
		free_pcppages_bulk(zone, n, pcp, pindex);
		if ((READ_ONCE(zone->flags) & (1UL << ZONE_BELOW_HIGH)) &&
		    static_cast<long>(zone_page_state(zone, NR_FREE_PAGES)) - atomic_read(&zone->nr_free_highatomic) >
			    static_cast<long>(high_wmark_pages(zone)) + zone->lowmem_reserve[ZONE_MOVABLE])
			__atomic_fetch_and(&zone->flags, ~(1UL << ZONE_BELOW_HIGH), __ATOMIC_RELAXED);
	}
}

namespace {
int zone_batchsize(struct zone *zone)
{
	const unsigned long managed = zone_managed_pages(zone);
	if (managed <= 4095)
		return 1;
	unsigned long b = managed >> 10;
	if (b > 256)
		b = 256;
	b /= 4;
	b = b + b / 2;
	unsigned long p = 1;
	while (p * 2 <= b)
		p *= 2;
	b = p - 1;
	return b < 1 ? 1 : static_cast<int>(b);
}

} // namespace

int zone_highsize(struct zone *zone, int batch, int cpu_online, int fraction)
{
	unsigned long total = fraction ? zone_managed_pages(zone) / static_cast<unsigned long>(fraction)
				       : low_wmark_pages(zone);
	int cpus = static_cast<int>(num_online_cpus()) + cpu_online;
	if (cpus <= 0)
		cpus = static_cast<int>(num_online_cpus());
	if (cpus <= 0)
		cpus = 1;
	const int high = static_cast<int>(total / static_cast<unsigned long>(cpus));
	return high > batch * 4 ? high : batch * 4;
}

void per_cpu_pages_init(struct per_cpu_pages *pcp)
{
	memset(pcp, 0, sizeof(*pcp));
	spin_lock_init(&pcp->lock);
	for (auto &l : pcp->lists)
		INIT_LIST_HEAD(&l);
	pcp->batch = 1;
}

void zone_set_pageset_high_and_batch(struct zone *zone, int cpu_online)
{
	const int batch = zone_batchsize(zone);
	int high_min, high_max;
	if (percpu_pagelist_high_fraction) {
		high_min = high_max = zone_highsize(zone, batch, cpu_online, percpu_pagelist_high_fraction);
	} else {
		high_min = zone_highsize(zone, batch, cpu_online, 0);
		high_max = zone_highsize(zone, batch, cpu_online, 8);
	}
	if (zone->pageset_high_min == high_min && zone->pageset_high_max == high_max && zone->pageset_batch == batch)
		return;
	zone->pageset_high_min = high_min;
	zone->pageset_high_max = high_max;
	zone->pageset_batch = batch;
	__zone_set_pageset_high_and_batch(zone, high_min, high_max, batch);
}

void __zone_set_pageset_high_and_batch(struct zone *zone, int high_min, int high_max, int batch)
{
	// high itself is brought within the new bounds on the record's next use.
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		struct per_cpu_pages *pcp = &zone->pcp[cpu];
		WRITE_ONCE(pcp->batch, batch);
		WRITE_ONCE(pcp->high_min, high_min);
		WRITE_ONCE(pcp->high_max, high_max);
	}
}

void free_unref_page(struct page *page, unsigned int order)
{
	if (order > PAGE_ALLOC_COSTLY_ORDER) {
		__free_pages_ok(page, order, 0);
		return;
	}
	if (!free_pages_prepare(page, order))
		return;
	int mt = get_pageblock_migratetype(page);
	if (mt == MIGRATE_HIGHATOMIC)
		mt = MIGRATE_MOVABLE;
	struct zone *zone = page_zone(page);
	unsigned long irqflags;
	local_irq_save(irqflags);
	struct per_cpu_pages *pcp = &zone->pcp[smp_processor_id()];
	if (spin_trylock(&pcp->lock)) {
		free_unref_page_commit(zone, pcp, page, mt, order);
		spin_unlock(&pcp->lock);
	} else {
		free_one_page(zone, page, page_pfn(page), order, 0);
	}
	local_irq_restore(irqflags);
}

void drain_pages_zone(unsigned int cpu, struct zone *zone)
{
	struct per_cpu_pages *pcp = &zone->pcp[cpu];
	int count;
	do {
		unsigned long irqflags;
		local_irq_save(irqflags);
		spin_lock(&pcp->lock);
		count = pcp->count;
		if (count) {
			const int n = count < pcp->batch * 32 ? count : pcp->batch * 32;
			free_pcppages_bulk(zone, n, pcp, 0);
			count -= n;
		}
		spin_unlock(&pcp->lock);
		local_irq_restore(irqflags);
	} while (count > 0);
}

void drain_local_pages(struct zone *zone)
{
	const unsigned int cpu = smp_processor_id();
	if (zone) {
		drain_pages_zone(cpu, zone);
		return;
	}
	for_each_populated_zone(z)
		drain_pages_zone(cpu, z);
}

namespace {
// Serialises the drains of every CPU's lists.
DEFINE_MUTEX(pcpu_drain_mutex);

bool cpu_has_cached_pages(unsigned int cpu, const struct zone *zone)
{
	if (zone)
		return READ_ONCE(zone->pcp[cpu].count) != 0;
	for_each_populated_zone(z)
		if (READ_ONCE(z->pcp[cpu].count))
			return true;
	return false;
}
} // namespace

void __drain_all_pages(struct zone *zone, bool force_all_cpus)
{
	// A drain of every zone already under way does the work of this one.
	if (!mutex_trylock(&pcpu_drain_mutex)) {
		if (!zone)
			return;
		mutex_lock(&pcpu_drain_mutex);
	}
	unsigned int cpus = 0;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu) && (force_all_cpus || cpu_has_cached_pages(cpu, zone)))
			cpus |= 1U << cpu;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!(cpus & (1U << cpu)))
			continue;
		if (zone)
			drain_pages_zone(cpu, zone);
		else
			for_each_populated_zone(z)
				drain_pages_zone(cpu, z);
	}
	mutex_unlock(&pcpu_drain_mutex);
}

void drain_all_pages(struct zone *zone) { __drain_all_pages(zone, false); }

int decay_pcp_high(struct zone *zone, struct per_cpu_pages *pcp)
{
	const int high_min = READ_ONCE(pcp->high_min), batch = READ_ONCE(pcp->batch);
	int todo = 0;
	int high = READ_ONCE(pcp->high);
	if (high > high_min) {
		int h = pcp->count - batch * 32;
		if (h < high - high / 8)
			h = high - high / 8;
		if (h < high_min)
			h = high_min;
		WRITE_ONCE(pcp->high, h);
		if (h > high_min)
			todo++;
	}
	int to_drain = pcp->count - pcp->high;
	while (to_drain > 0) {
		const int n = to_drain < batch ? to_drain : batch;
		unsigned long irqflags;
		local_irq_save(irqflags);
		spin_lock(&pcp->lock);
		free_pcppages_bulk(zone, n, pcp, 0);
		spin_unlock(&pcp->lock);
		local_irq_restore(irqflags);
		todo++;
		to_drain = pcp->count - pcp->high;
	}
	return todo ? 1 : 0;
}

// Watermarks and reserves.
int min_free_kbytes = 1024;
int watermark_scale_factor = 10;
int lowmem_reserve_ratio[MAX_NR_ZONES] = {256, 32, 0, 0};
namespace {
constexpr int MIN_PERCPU_PAGELIST_HIGH_FRACTION = 8;
int user_min_free_kbytes = -1;

void calculate_totalreserve_pages()
{
	unsigned long total = 0;
	struct pglist_data *pgdat = &contig_page_data;
	pgdat->totalreserve_pages = 0;
	for_each_zone(zone) {
		long m = 0;
		for (long r : zone->lowmem_reserve)
			if (r > m)
				m = r;
		unsigned long mm = static_cast<unsigned long>(m) + high_wmark_pages(zone);
		if (mm > zone_managed_pages(zone))
			mm = zone_managed_pages(zone);
		pgdat->totalreserve_pages += mm;
		total += mm;
	}
	totalreserve_pages = total;
}

void setup_per_zone_lowmem_reserve()
{
	for (unsigned int i = 0; i < MAX_NR_ZONES - 1; i++) {
		struct zone *zone = &contig_page_data.node_zones[i];
		const int ratio = lowmem_reserve_ratio[i];
		const bool clear = ratio < 1 || !zone_managed_pages(zone);
		unsigned long cumulative = 0;
		for (unsigned int j = i + 1; j < MAX_NR_ZONES; j++) {
			cumulative += zone_managed_pages(&contig_page_data.node_zones[j]);
			zone->lowmem_reserve[j] = clear ? 0 : static_cast<long>(cumulative / static_cast<unsigned long>(ratio));
		}
	}
	calculate_totalreserve_pages();
}

unsigned long int_sqrt(unsigned long x)
{
	unsigned long r = 0;
	for (unsigned long bit = 1UL << 30; bit; bit >>= 2) {
		if (x >= r + bit) {
			x -= r + bit;
			r = (r >> 1) + bit;
		} else {
			r >>= 1;
		}
	}
	return r;
}
} // namespace

unsigned long nr_free_zone_pages(int offset)
{
	unsigned long sum = 0;
	for (struct zoneref *z = contig_page_data.node_zonelists[0]._zonerefs; z->zone; z++) {
		if (z->zone_idx > offset)
			continue;
		const unsigned long size = zone_managed_pages(z->zone), high = high_wmark_pages(z->zone);
		if (size > high)
			sum += size - high;
	}
	return sum;
}

unsigned long nr_free_buffer_pages() { return nr_free_zone_pages(ZONE_NORMAL); }

void calculate_min_free_kbytes()
{
	const unsigned long lowmem_kbytes = nr_free_buffer_pages() * 4;
	const int new_min = static_cast<int>(int_sqrt(lowmem_kbytes * 16));
	if (new_min > user_min_free_kbytes)
		min_free_kbytes = new_min < 128 ? 128 : (new_min > 262144 ? 262144 : new_min);
	else
		pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n", new_min,
			user_min_free_kbytes);
}

bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx)
{
	long free_pages = static_cast<long>(zone_page_state(z, NR_FREE_PAGES));
	if (z->percpu_drift_mark && static_cast<unsigned long>(free_pages) < z->percpu_drift_mark)
		free_pages = static_cast<long>(zone_page_state_snapshot(z, NR_FREE_PAGES));
	return __zone_watermark_ok(z, order, mark, highest_zoneidx, 0, free_pages);
}

namespace {
// Serialises recomputations of the watermarks.
DEFINE_SPINLOCK(wmark_lock);
} // namespace

void setup_per_zone_wmarks()
{
	unsigned long irqflags;
	spin_lock_irqsave(&wmark_lock, irqflags);
	const unsigned long pages_min = static_cast<unsigned long>(min_free_kbytes) >> 2;
	unsigned long lowmem = 0;
	for_each_zone(zone)
		if (!is_highmem(zone) && zone_idx(zone) != ZONE_MOVABLE)
			lowmem += zone_managed_pages(zone);
	for_each_zone(zone) {
		const unsigned long managed = zone_managed_pages(zone);
		const u64 tmp = lowmem ? static_cast<u64>(pages_min) * managed / lowmem : 0;
		unsigned long flags;
		spin_lock_irqsave(&zone->lock, flags);
		unsigned long min;
		if (is_highmem(zone) || zone_idx(zone) == ZONE_MOVABLE) {
			min = managed / 1024;
			min = min < 32 ? 32 : (min > 128 ? 128 : min);
		} else {
			min = static_cast<unsigned long>(tmp);
		}
		const unsigned long f = static_cast<unsigned long>(watermark_scale_factor);
		unsigned long step = (managed / 10000) * f + (managed % 10000) * f / 10000;
		if (tmp / 4 > step)
			step = static_cast<unsigned long>(tmp / 4);
		zone->watermark_boost = 0;
		zone->_watermark[WMARK_MIN] = min;
		zone->_watermark[WMARK_LOW] = min + step;
		zone->_watermark[WMARK_HIGH] = min + 2 * step;
		zone->_watermark[WMARK_PROMO] = min + 3 * step;
		spin_unlock_irqrestore(&zone->lock, flags);
	}
	calculate_totalreserve_pages();
	spin_unlock_irqrestore(&wmark_lock, irqflags);
	mutex_lock(&pcp_batch_high_lock);
	for_each_zone(zone)
		zone_set_pageset_high_and_batch(zone, 0);
	mutex_unlock(&pcp_batch_high_lock);
}

int init_per_zone_wmark_min()
{
	calculate_min_free_kbytes();
	setup_per_zone_wmarks();
	refresh_zone_stat_thresholds();
	setup_per_zone_lowmem_reserve();
	return 0;
}
core_initcall(init_per_zone_wmark_min);

// The vm sysctls of the page allocator.
int min_free_kbytes_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				   loff_t *ppos)
{
	const int rc = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (rc)
		return rc;
	if (write) {
		user_min_free_kbytes = min_free_kbytes;
		setup_per_zone_wmarks();
	}
	return 0;
}

int watermark_scale_factor_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					  loff_t *ppos)
{
	const int rc = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (rc)
		return rc;
	if (write)
		setup_per_zone_wmarks();
	return 0;
}

int lowmem_reserve_ratio_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					loff_t *ppos)
{
	proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	for (int &ratio : lowmem_reserve_ratio)
		if (ratio < 1)
			ratio = 0;
	setup_per_zone_lowmem_reserve();
	return 0;
}

int percpu_pagelist_high_fraction_sysctl_handler(const struct ctl_table *table, int write, void *buffer,
						 size_t *lenp, loff_t *ppos)
{
	mutex_lock(&pcp_batch_high_lock);
	const int old = percpu_pagelist_high_fraction;
	int rc = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (write && !rc) {
		// Fractions below 8 would let each CPU hoard too much of a zone.
		if (percpu_pagelist_high_fraction && percpu_pagelist_high_fraction < MIN_PERCPU_PAGELIST_HIGH_FRACTION) {
			percpu_pagelist_high_fraction = old;
			rc = -EINVAL;
		} else if (percpu_pagelist_high_fraction != old) {
			for_each_populated_zone(zone)
				zone_set_pageset_high_and_batch(zone, 0);
		}
	}
	mutex_unlock(&pcp_batch_high_lock);
	return rc;
}

const struct ctl_table page_alloc_sysctl_table[] = {
	{"min_free_kbytes", &min_free_kbytes, sizeof(int), 0644, min_free_kbytes_sysctl_handler, nullptr, SYSCTL_ZERO,
	 nullptr},
	{"watermark_boost_factor", &watermark_boost_factor, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, nullptr},
	{"watermark_scale_factor", &watermark_scale_factor, sizeof(int), 0644, watermark_scale_factor_sysctl_handler,
	 nullptr, SYSCTL_ONE, SYSCTL_THREE_THOUSAND},
	{"percpu_pagelist_high_fraction", &percpu_pagelist_high_fraction, sizeof(int), 0644,
	 percpu_pagelist_high_fraction_sysctl_handler, nullptr, SYSCTL_ZERO, nullptr},
	{"lowmem_reserve_ratio", lowmem_reserve_ratio, sizeof(lowmem_reserve_ratio), 0644,
	 lowmem_reserve_ratio_sysctl_handler, nullptr, nullptr, nullptr},
};
const size_t page_alloc_sysctl_table_size = sizeof(page_alloc_sysctl_table) / sizeof(page_alloc_sysctl_table[0]);
