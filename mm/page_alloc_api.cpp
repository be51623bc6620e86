// The page allocator's entry point with its slow path, and the services
// built on it: allocation by address, exact sizes, freeing by page or
// address, and giving reserved memory to the allocator.
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/sched.h>
#include <kavro/sprintf.h>
#include <kavro/cpu.h>
#include <kavro/memblock.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/string.h>
#include <x86/page.h>

unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, void *nodemask);
unsigned long zone_reclaimable_pages(struct zone *zone);
void wakeup_kswapd(struct zone *zone, gfp_t gfp_flags, int order, int highest_zoneidx);
int try_to_compact_pages(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
			 const struct alloc_request *ac, int prio, struct page **capture);
bool compaction_zonelist_suitable(const struct alloc_request *ac, int order, unsigned int alloc_flags);
bool out_of_memory(gfp_t gfp_mask, int order);

// Sleeping allocations are not possible until the scheduler runs.
gfp_t gfp_allowed_mask = 0xfff33f;

namespace {
constexpr int MAX_RECLAIM_RETRIES = 16;
constexpr unsigned long GFP_ZONE_TABLE = 0x1310121;
constexpr int COMPACT_SKIPPED = 1;

int gfp_zone(gfp_t gfp)
{
	const unsigned int bits = gfp & (__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32 | __GFP_MOVABLE);
	return static_cast<int>((GFP_ZONE_TABLE >> (bits * 2)) & 3);
}

int gfp_migratetype(gfp_t gfp)
{
	if (mobility_grouping_off)
		return MIGRATE_UNMOVABLE;
	return static_cast<int>((gfp >> 3) & 3);
}

struct zoneref *first_zones_zonelist(struct zonelist *zl, int highest)
{
	struct zoneref *z = zl->_zonerefs;
	while (z->zone && z->zone_idx > highest)
		z++;
	return z->zone ? z : nullptr;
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

unsigned int gfp_pfmemalloc_flags(gfp_t gfp)
{
	if (gfp & __GFP_NOMEMALLOC)
		return 0;
	if (gfp & __GFP_MEMALLOC)
		return AF_NO_WATERMARKS;
	return 0;
}

void wake_all_kswapds(unsigned int order, gfp_t gfp, const struct alloc_request *ac)
{
	for (struct zoneref *z = ac->zonelist->_zonerefs; z->zone; z++)
		if (z->zone_idx <= ac->highest_zoneidx && zone_managed_pages(z->zone)) {
			wakeup_kswapd(z->zone, gfp, static_cast<int>(order), ac->highest_zoneidx);
			break;
		}
}

bool should_reclaim_retry(gfp_t gfp, unsigned int order, const struct alloc_request *ac, unsigned int alloc_flags,
			  bool did_progress, int *no_progress_loops)
{
	if (did_progress && order <= PAGE_ALLOC_COSTLY_ORDER)
		*no_progress_loops = 0;
	else
		(*no_progress_loops)++;
	if (*no_progress_loops > MAX_RECLAIM_RETRIES)
		return unreserve_highatomic_pageblock(ac, true);
	for (struct zoneref *z = ac->preferred_zoneref; z && z->zone; z++) {
		if (z->zone_idx > ac->highest_zoneidx)
			continue;
		const long available = static_cast<long>(zone_reclaimable_pages(z->zone) +
							 zone_page_state(z->zone, NR_FREE_PAGES));
		if (__zone_watermark_ok(z->zone, order, min_wmark_pages(z->zone), ac->highest_zoneidx, alloc_flags,
					available))
			return true;
	}
	return unreserve_highatomic_pageblock(ac, true);
}

struct page *alloc_pages_slowpath(gfp_t gfp, unsigned int order, struct alloc_request *ac)
{
	const bool can_direct_reclaim = gfp & __GFP_DIRECT_RECLAIM;
	int no_progress_loops = 0;
	bool drained = false;
	struct page *page;

	if (gfp & __GFP_NOFAIL)
		WARN_ON_ONCE(order > 1 || !can_direct_reclaim);
retry_restart:
	no_progress_loops = 0;
	unsigned int alloc_flags = gfp_to_alloc_flags(gfp, order);
	ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx);
	if (!ac->preferred_zoneref)
		goto nopage;
	if (alloc_flags & AF_KSWAPD)
		wake_all_kswapds(order, gfp, ac);
	page = get_page_from_freelist(gfp, order, alloc_flags, ac);
	if (page)
		return page;
	if (can_direct_reclaim && (gfp & __GFP_IO) && !gfp_pfmemalloc_flags(gfp) &&
	    (order > PAGE_ALLOC_COSTLY_ORDER || (order && ac->migratetype != MIGRATE_MOVABLE))) {
		const int result = try_to_compact_pages(gfp, order, alloc_flags, ac, 2, nullptr);
		if (result != COMPACT_SKIPPED) {
			page = get_page_from_freelist(gfp, order, alloc_flags, ac);
			if (page)
				return page;
		}
		if (order > PAGE_ALLOC_COSTLY_ORDER && (gfp & __GFP_NORETRY))
			goto nopage;
	}
	for (;;) {
		if (alloc_flags & AF_KSWAPD)
			wake_all_kswapds(order, gfp, ac);
		if (const unsigned int reserve = gfp_pfmemalloc_flags(gfp)) {
			alloc_flags = reserve | (alloc_flags & AF_KSWAPD);
			ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx);
		}
		page = get_page_from_freelist(gfp, order, alloc_flags, ac);
		if (page)
			return page;
		if (!can_direct_reclaim)
			goto fail;
		const unsigned long progress = try_to_free_pages(ac->zonelist, static_cast<int>(order), gfp, nullptr);
		if (progress) {
			page = get_page_from_freelist(gfp, order, alloc_flags, ac);
			if (!page && !drained) {
				unreserve_highatomic_pageblock(ac, false);
				drain_all_pages(nullptr);
				drained = true;
				page = get_page_from_freelist(gfp, order, alloc_flags, ac);
			}
			if (page)
				return page;
		}
		if (order)
			try_to_compact_pages(gfp, order, alloc_flags, ac, 1, nullptr);
		if (gfp & __GFP_NORETRY)
			goto nopage;
		if (order > PAGE_ALLOC_COSTLY_ORDER && !((gfp & __GFP_RETRY_MAYFAIL) && (gfp & __GFP_IO)))
			goto nopage;
		if (should_reclaim_retry(gfp, order, ac, alloc_flags, progress, &no_progress_loops))
			continue;
		if (progress && order && compaction_zonelist_suitable(ac, static_cast<int>(order), alloc_flags))
			continue;
		// Last resort: the out-of-memory killer.
		bool oom_progress = false;
		page = get_page_from_freelist((gfp | __GFP_HARDWALL) & ~__GFP_DIRECT_RECLAIM, order,
					      AF_WMARK_HIGH | AF_CPUSET, ac);
		if (page)
			return page;
		if (order <= PAGE_ALLOC_COSTLY_ORDER && !(gfp & (__GFP_RETRY_MAYFAIL | __GFP_THISNODE)) &&
		    ac->highest_zoneidx != ZONE_DMA && (gfp_allowed_mask & __GFP_IO) && (gfp_allowed_mask & __GFP_FS)) {
			oom_progress = out_of_memory(gfp, static_cast<int>(order));
			if (gfp & __GFP_NOFAIL) {
				oom_progress = true;
				page = get_page_from_freelist(gfp, order, AF_NO_WATERMARKS | AF_CPUSET, ac);
				if (!page)
					page = get_page_from_freelist(gfp, order, AF_NO_WATERMARKS, ac);
				if (page)
					return page;
			}
		}
		if (oom_progress) {
			no_progress_loops = 0;
			continue;
		}
		break;
	}
nopage:
	if ((gfp & __GFP_NOFAIL) && can_direct_reclaim) {
		page = get_page_from_freelist(gfp, order, AF_MIN_RESERVE | AF_CPUSET, ac);
		if (!page)
			page = get_page_from_freelist(gfp, order, AF_MIN_RESERVE, ac);
		if (page)
			return page;
		cond_resched();
		goto retry_restart;
	}
fail:
	warn_alloc(gfp, nullptr, "page allocation failure: order:%u", order);
	return nullptr;
}
} // namespace

void warn_alloc(gfp_t gfp, void *nodemask, const char *fmt, ...)
{
	static DEFINE_RATELIMIT_STATE(nopage_rs, 1000, 1);
	if ((gfp & __GFP_NOWARN) || !__ratelimit(&nopage_rs))
		return;
	if ((gfp & __GFP_DMA) && !zone_managed_pages(&contig_page_data.node_zones[ZONE_DMA]))
		return;
	va_list args;
	va_start(args, fmt);
	struct va_format vaf = {fmt, &args};
	pr_warn("%s: %pV, mode:%#x(%pGg), nodemask=%s", current_comm(), &vaf, gfp, &gfp, "(null)");
	va_end(args);
	pr_cont("\n");
	dump_stack();
	for_each_populated_zone(zone)
		pr_warn("%s free:%lukB min:%lukB low:%lukB high:%lukB managed:%lukB\n", zone->name,
			zone_page_state(zone, NR_FREE_PAGES) * 4, min_wmark_pages(zone) * 4, low_wmark_pages(zone) * 4,
			high_wmark_pages(zone) * 4, zone_managed_pages(zone) * 4);
}

struct page *__alloc_pages_noprof(gfp_t gfp, unsigned int order, int preferred_nid, struct nodemask *nodemask)
{
	if (order > MAX_PAGE_ORDER) {
		WARN_ON_ONCE(!(gfp & __GFP_NOWARN));
		return nullptr;
	}
	gfp &= gfp_allowed_mask;
	struct alloc_request ac = {};
	ac.zonelist = &contig_page_data.node_zonelists[0];
	ac.highest_zoneidx = gfp_zone(gfp);
	ac.migratetype = gfp_migratetype(gfp);
	ac.spread_dirty_pages = gfp & __GFP_WRITE;
	ac.preferred_zoneref = first_zones_zonelist(ac.zonelist, ac.highest_zoneidx);
	struct page *page = get_page_from_freelist(gfp, order, AF_WMARK_LOW | (gfp & __GFP_KSWAPD_RECLAIM), &ac);
	if (page)
		return page;
	ac.spread_dirty_pages = false;
	return alloc_pages_slowpath(gfp, order, &ac);
}

struct folio *__folio_alloc_noprof(gfp_t gfp, unsigned int order, int nid, struct nodemask *nodemask)
{
	return reinterpret_cast<struct folio *>(__alloc_pages_noprof(gfp | __GFP_COMP, order, nid, nodemask));
}

void __free_pages(struct page *page, unsigned int order)
{
	const bool head = PageHead(page);
	if (atomic_sub_return(1, &page->_refcount) == 0) {
		free_unref_page(page, order);
		return;
	}
	if (!head)
		while (order-- > 0)
			free_unref_page(page + (1UL << order), order);
}

unsigned long get_free_pages_noprof(gfp_t gfp, unsigned int order)
{
	struct page *page = __alloc_pages_noprof(gfp & ~__GFP_HIGHMEM, order, -1, nullptr);
	return page ? reinterpret_cast<unsigned long>(page_address(page)) : 0;
}

unsigned long get_zeroed_page_noprof(gfp_t gfp) { return get_free_pages_noprof(gfp | __GFP_ZERO, 0); }

void free_pages(unsigned long addr, unsigned int order)
{
	if (addr)
		__free_pages(virt_to_page(reinterpret_cast<void *>(addr)), order);
}

void *alloc_pages_exact_noprof(size_t size, gfp_t gfp)
{
	const unsigned int order = get_order(size);
	if (WARN_ON_ONCE(gfp & (__GFP_COMP | __GFP_HIGHMEM)))
		gfp &= ~(__GFP_COMP | __GFP_HIGHMEM);
	const unsigned long addr = get_free_pages_noprof(gfp, order);
	if (!addr)
		return nullptr;
	struct page *page = virt_to_page(reinterpret_cast<void *>(addr));
	const unsigned long n = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	for (unsigned long i = 1; i < n; i++)
		atomic_set(&page[i]._refcount, 1);
	for (unsigned long i = n; i < (1UL << order); i++)
		__free_pages_ok(page + i, 0, FREE_TO_TAIL);
	return reinterpret_cast<void *>(addr);
}

void free_pages_exact(void *virt, size_t size)
{
	unsigned long addr = reinterpret_cast<unsigned long>(virt);
	const unsigned long end = addr + ((size + PAGE_SIZE - 1) & PAGE_MASK);
	for (; addr < end; addr += PAGE_SIZE)
		free_pages(addr, 0);
}

void split_page(struct page *page, unsigned int order)
{
	for (unsigned long i = 1; i < (1UL << order); i++)
		atomic_set(&page[i]._refcount, 1);
}

void adjust_managed_page_count(struct page *page, long count)
{
	atomic_add(static_cast<int>(count), &page_zone(page)->managed_pages);
	totalram_pages_add(count);
}

void free_reserved_page(struct page *page)
{
	page->flags &= ~(1UL << PG_reserved);
	atomic_set(&page->_refcount, 1);
	__free_pages(page, 0);
	adjust_managed_page_count(page, 1);
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
	unsigned long pages = 0;
	const unsigned long first = (reinterpret_cast<unsigned long>(start) + PAGE_SIZE - 1) & PAGE_MASK;
	const unsigned long last = reinterpret_cast<unsigned long>(end) & PAGE_MASK;
	for (unsigned long a = first; a < last; a += PAGE_SIZE, pages++) {
		if (poison >= 0 && poison <= 0xff)
			memset(reinterpret_cast<void *>(a), poison, PAGE_SIZE);
		free_reserved_page(virt_to_page(reinterpret_cast<void *>(a)));
	}
	if (pages && s)
		pr_info("Freeing %s memory: %ldK\n", s, static_cast<long>(pages << (PAGE_SHIFT - 10)));
	return pages;
}

bool has_managed_dma() { return zone_managed_pages(&contig_page_data.node_zones[ZONE_DMA]) != 0; }

bool is_free_buddy_page(const struct page *page)
{
	const unsigned long pfn = static_cast<unsigned long>(page - mem_map);
	for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
		const struct page *head = page - (pfn & ((1UL << order) - 1));
		if (PageBuddy(head) && buddy_order(head) >= order)
			return true;
	}
	return false;
}

void si_meminfo(struct sysinfo_mem *val)
{
	val->totalram = totalram_pages();
	val->freeram = nr_free_pages();
	val->totalhigh = val->freehigh = 0;
	// The Movable zone counts as high memory when carved from it.
	for (unsigned int z = ZONE_HIGHMEM; z < MAX_NR_ZONES; z++) {
		struct zone *zone = &contig_page_data.node_zones[z];
		if (!is_highmem(zone))
			continue;
		val->totalhigh += zone_managed_pages(zone);
		val->freehigh += zone_page_state(zone, NR_FREE_PAGES);
	}
	val->mem_unit = PAGE_SIZE;
}

unsigned long si_mem_available()
{
	long available = static_cast<long>(nr_free_pages()) - static_cast<long>(totalreserve_pages);
	return available < 0 ? 0 : static_cast<unsigned long>(available);
}

// Fills the empty slots of an array (or extends a list) with single
// pages; returns how many slots are filled.
unsigned long alloc_pages_bulk_noprof(gfp_t gfp, int preferred_nid, struct nodemask *nodemask, int nr_pages,
				      struct list_head *page_list, struct page **page_array)
{
	int filled = 0;
	if (page_array)
		while (filled < nr_pages && page_array[filled])
			filled++;
	if (nr_pages <= 0 || filled >= nr_pages)
		return static_cast<unsigned long>(filled);
	for (int i = filled; i < nr_pages; i++) {
		if (page_array && page_array[i]) {
			filled++;
			continue;
		}
		struct page *page = __alloc_pages_noprof(gfp, 0, preferred_nid, nodemask);
		if (!page)
			break;
		if (page_list)
			list_add(&page->lru, page_list);
		else
			page_array[i] = page;
		filled++;
	}
	return static_cast<unsigned long>(filled);
}

namespace {
constexpr unsigned int PAGE_FRAG_CACHE_MAX_ORDER = 3;
constexpr unsigned int PAGE_FRAG_CACHE_MAX_SIZE = PAGE_SIZE << PAGE_FRAG_CACHE_MAX_ORDER;

struct page *page_frag_refill(struct page_frag_cache *nc, gfp_t gfp)
{
	struct page *page = __alloc_pages_noprof((gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN |
							 __GFP_NORETRY | __GFP_NOMEMALLOC,
						 PAGE_FRAG_CACHE_MAX_ORDER, -1, nullptr);
	nc->size = page ? PAGE_FRAG_CACHE_MAX_SIZE : PAGE_SIZE;
	if (!page)
		page = __alloc_pages_noprof(gfp, 0, -1, nullptr);
	nc->va = page ? page_address(page) : nullptr;
	return page;
}

unsigned int frag_order(const struct page *page) { return PageHead(page) ? compound_order(page) : 0; }
} // namespace

void *__page_frag_alloc_align(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp, unsigned int align_mask)
{
	struct page *page;
	if (!nc->va) {
	refill:
		page = page_frag_refill(nc, gfp);
		if (!page)
			return nullptr;
		atomic_add(PAGE_FRAG_CACHE_MAX_SIZE, &page->_refcount);
		nc->pfmemalloc = reinterpret_cast<unsigned long>(page->lru.next) == 2;
		nc->pagecnt_bias = PAGE_FRAG_CACHE_MAX_SIZE + 1;
		nc->offset = nc->size;
	}
	int offset = static_cast<int>(nc->offset) - static_cast<int>(fragsz);
	if (offset < 0) {
		page = virt_to_page(nc->va);
		if (atomic_sub_return(static_cast<int>(nc->pagecnt_bias), &page->_refcount) != 0)
			goto refill;
		if (nc->pfmemalloc) {
			free_unref_page(page, frag_order(page));
			goto refill;
		}
		atomic_set(&page->_refcount, PAGE_FRAG_CACHE_MAX_SIZE + 1);
		nc->pagecnt_bias = PAGE_FRAG_CACHE_MAX_SIZE + 1;
		offset = static_cast<int>(nc->size) - static_cast<int>(fragsz);
		if (offset < 0)
			return nullptr;
	}
	nc->pagecnt_bias--;
	offset &= static_cast<int>(align_mask);
	nc->offset = static_cast<unsigned int>(offset);
	return static_cast<char *>(nc->va) + offset;
}

void page_frag_free(void *addr)
{
	struct page *page = compound_head(virt_to_page(addr));
	if (atomic_sub_return(1, &page->_refcount) == 0)
		free_unref_page(page, frag_order(page));
}

void __page_frag_cache_drain(struct page *page, unsigned int count)
{
	if (atomic_sub_return(static_cast<int>(count), &page->_refcount) == 0)
		free_unref_page(page, frag_order(page));
}

void page_frag_cache_drain(struct page_frag_cache *nc)
{
	if (!nc->va)
		return;
	__page_frag_cache_drain(virt_to_page(nc->va), nc->pagecnt_bias);
	nc->va = nullptr;
}
