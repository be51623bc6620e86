// The page allocator's entry point with its slow path, and the services
// built on it: allocation by address, exact sizes, freeing by page or
// address, and giving reserved memory to the allocator.
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/sched.h>
#include <kavro/sprintf.h>
#include <kavro/cpu.h>
#include <kavro/irqflags.h>
#include <kavro/memblock.h>
#include <kavro/mutex.h>
#include <kavro/preempt.h>
#include <kavro/task_struct.h>
#include <kavro/timer.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/string.h>
#include <x86/page.h>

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

bool in_task_context() { return !(preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET)); }
bool in_interrupt_context() { return preempt_count() & IRQ_CONTEXT_MASK; }

// The slow path's alloc flags: those of the mask, plus the minimum
// reserve for a real-time or deadline task that may sleep.
unsigned int slowpath_alloc_flags(gfp_t gfp, unsigned int order)
{
	unsigned int flags = gfp_to_alloc_flags(gfp, order);
	if ((gfp & __GFP_DIRECT_RECLAIM) && current->prio <= 99 && in_task_context())
		flags |= AF_MIN_RESERVE;
	return flags;
}

// The no-watermark reserves this context may use (0: none).
unsigned int gfp_pfmemalloc_flags(gfp_t gfp)
{
	if (gfp & __GFP_NOMEMALLOC)
		return 0;
	if (gfp & __GFP_MEMALLOC)
		return AF_NO_WATERMARKS;
	const bool reclaimer = current->flags & PF_MEMALLOC;
	if ((preempt_count() & SOFTIRQ_OFFSET) && reclaimer)
		return AF_NO_WATERMARKS;
	if (!in_interrupt_context() && reclaimer)
		return AF_NO_WATERMARKS;
	return 0;
}

bool is_memory_reclaimer() { return current->flags & PF_MEMALLOC; }

// Marks the task as a memory reclaimer; returns the previous mark.
unsigned int memalloc_enter()
{
	const unsigned int old = current->flags & PF_MEMALLOC;
	current->flags |= PF_MEMALLOC;
	return old;
}
void memalloc_leave(unsigned int old) { current->flags = (current->flags & ~PF_MEMALLOC) | old; }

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
							 zone_page_state_snapshot(z->zone, NR_FREE_PAGES));
		if (__zone_watermark_ok(z->zone, order, min_wmark_pages(z->zone), ac->highest_zoneidx, alloc_flags,
					available)) {
			// Give reclaim elsewhere a chance before trying again.
			if (current->flags & PF_WQ_WORKER)
				schedule_timeout_uninterruptible(1);
			else
				cond_resched();
			return true;
		}
	}
	return unreserve_highatomic_pageblock(ac, true);
}

constexpr int COMPACT_PRIO_SYNC_FULL = 0, COMPACT_PRIO_SYNC_LIGHT = 1, COMPACT_PRIO_ASYNC = 2;
constexpr int COMPACT_DEFERRED = 2, COMPACT_SUCCESS = 8;
constexpr int MAX_COMPACT_RETRIES = 16;

bool compaction_allowed(gfp_t gfp) { return gfp & __GFP_IO; }

bool should_compact_retry(const struct alloc_request *ac, unsigned int order, unsigned int alloc_flags,
			  int compact_result, int *priority, int *retries)
{
	if (!order)
		return false;
	if (__fatal_signal_pending(current))
		return false;
	if (compact_result == COMPACT_SKIPPED)
		return compaction_zonelist_suitable(ac, static_cast<int>(order), alloc_flags);
	if (compact_result == COMPACT_SUCCESS) {
		const int max = order > PAGE_ALLOC_COSTLY_ORDER ? MAX_COMPACT_RETRIES / 4 : MAX_COMPACT_RETRIES;
		if (++*retries <= max)
			return true;
	}
	const int min_priority = order > PAGE_ALLOC_COSTLY_ORDER ? COMPACT_PRIO_SYNC_LIGHT : COMPACT_PRIO_SYNC_FULL;
	if (*priority > min_priority) {
		(*priority)--;
		*retries = 0;
		return true;
	}
	return false;
}

} // namespace

struct page *__alloc_pages_direct_compact(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
					  const struct alloc_request *ac, int prio, int *compact_result)
{
	if (!order)
		return nullptr;
	struct page *page = nullptr;
	const unsigned int mark = memalloc_enter();
	*compact_result = try_to_compact_pages(gfp, order, alloc_flags, ac, prio, &page);
	memalloc_leave(mark);
	if (*compact_result == COMPACT_SKIPPED)
		return nullptr;
	count_vm_events(COMPACTSTALL, 1);
	if (page)
		prep_new_page(page, order, gfp, alloc_flags);
	else
		page = get_page_from_freelist(gfp, order, alloc_flags, ac);
	if (page) {
		struct zone *zone = page_zone(page);
		zone->compact_blockskip_flush = false;
		compaction_defer_reset(zone, static_cast<int>(order), true);
		count_vm_events(COMPACTSUCCESS, 1);
		return page;
	}
	count_vm_events(COMPACTFAIL, 1);
	cond_resched();
	return nullptr;
}

bool gfp_pfmemalloc_allowed(gfp_t gfp) { return gfp_pfmemalloc_flags(gfp) != 0; }

void wake_all_kswapds(unsigned int order, gfp_t gfp, const struct alloc_request *ac)
{
	// One node: its kswapd is woken once, for the first zone that manages pages.
	for (struct zoneref *z = ac->zonelist->_zonerefs; z->zone; z++)
		if (z->zone_idx <= ac->highest_zoneidx && zone_managed_pages(z->zone)) {
			wakeup_kswapd(z->zone, gfp, static_cast<int>(order), ac->highest_zoneidx);
			break;
		}
}

namespace {
// Serialises the out-of-memory decisions.
DEFINE_MUTEX(oom_lock);

struct page *alloc_pages_may_oom(gfp_t gfp, unsigned int order, const struct alloc_request *ac,
				 unsigned long *did_some_progress)
{
	*did_some_progress = 0;
	if (!mutex_trylock(&oom_lock)) {
		*did_some_progress = 1;
		schedule_timeout_uninterruptible(1);
		return nullptr;
	}
	// A parallel kill may have freed enough already.
	struct page *page = get_page_from_freelist((gfp | __GFP_HARDWALL) & ~__GFP_DIRECT_RECLAIM, order,
						   AF_WMARK_HIGH | AF_CPUSET, ac);
	if (page)
		goto out;
	if (order > PAGE_ALLOC_COSTLY_ORDER || (gfp & (__GFP_RETRY_MAYFAIL | __GFP_THISNODE)))
		goto out;
	if (ac->highest_zoneidx <= static_cast<int>(ZONE_DMA))
		goto out;
	if (!(gfp_allowed_mask & __GFP_IO) || !(gfp_allowed_mask & __GFP_FS))
		goto out;
	if (out_of_memory(gfp, static_cast<int>(order)) || (gfp & __GFP_NOFAIL)) {
		*did_some_progress = 1;
		if (gfp & __GFP_NOFAIL) {
			if (!(gfp & __GFP_NOWARN))
				WARN_ON_ONCE(1);
			page = get_page_from_freelist(gfp, order, AF_NO_WATERMARKS | AF_CPUSET, ac);
			if (!page)
				page = get_page_from_freelist(gfp, order, AF_NO_WATERMARKS, ac);
		}
	}
out:
	mutex_unlock(&oom_lock);
	return page;
}

struct page *alloc_pages_slowpath(gfp_t gfp, unsigned int order, struct alloc_request *ac)
{
	const bool can_direct_reclaim = gfp & __GFP_DIRECT_RECLAIM;
	const bool costly = order > PAGE_ALLOC_COSTLY_ORDER;
	int no_progress_loops, compaction_retries, compact_priority, compact_result;
	unsigned int alloc_flags, reserve_flags;
	unsigned long did_some_progress;
	bool drained;
	struct page *page;

	if (gfp & __GFP_NOFAIL)
		WARN_ON_ONCE(order > 1 || !can_direct_reclaim || is_memory_reclaimer());
restart:
	compaction_retries = 0;
	no_progress_loops = 0;
	compact_result = COMPACT_SKIPPED;
	compact_priority = COMPACT_PRIO_SYNC_LIGHT;
	drained = false;
	alloc_flags = slowpath_alloc_flags(gfp, order);
	ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx);
	if (!ac->preferred_zoneref)
		goto nopage;
	if (alloc_flags & AF_KSWAPD)
		wake_all_kswapds(order, gfp, ac);
	page = get_page_from_freelist(gfp, order, alloc_flags, ac);
	if (page)
		return page;

	if (can_direct_reclaim && compaction_allowed(gfp) &&
	    (costly || (order && ac->migratetype != MIGRATE_MOVABLE)) && !gfp_pfmemalloc_flags(gfp)) {
		page = __alloc_pages_direct_compact(gfp, order, alloc_flags, ac, COMPACT_PRIO_ASYNC, &compact_result);
		if (page)
			return page;
		if (costly && (gfp & __GFP_NORETRY)) {
			if (compact_result == COMPACT_SKIPPED || compact_result == COMPACT_DEFERRED)
				goto nopage;
			if (gfp & __GFP_THISNODE)
				goto nopage;
			compact_priority = COMPACT_PRIO_ASYNC;
			compaction_retries = 0;
			no_progress_loops = 0;
		}
	}

	for (;;) {
		if (alloc_flags & AF_KSWAPD)
			wake_all_kswapds(order, gfp, ac);
		reserve_flags = gfp_pfmemalloc_flags(gfp);
		if (reserve_flags)
			alloc_flags = reserve_flags | (alloc_flags & AF_KSWAPD);
		if (!(alloc_flags & AF_CPUSET) || reserve_flags)
			ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx);
		page = get_page_from_freelist(gfp, order, alloc_flags, ac);
		if (page)
			return page;
		if (!can_direct_reclaim)
			goto fail;
		if (is_memory_reclaimer())
			goto nopage;

		// Direct reclaim.
		cond_resched();
		{
			const unsigned int mark = memalloc_enter();
			did_some_progress = try_to_free_pages(ac->zonelist, static_cast<int>(order), gfp, nullptr);
			memalloc_leave(mark);
		}
		count_vm_events(ALLOCSTALL_NORMAL, 1);
		cond_resched();
		if (did_some_progress) {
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

		page = __alloc_pages_direct_compact(gfp, order, alloc_flags, ac, compact_priority, &compact_result);
		if (page)
			return page;

		if (gfp & __GFP_NORETRY)
			goto nopage;
		if (costly && !((gfp & __GFP_RETRY_MAYFAIL) && (gfp & __GFP_IO)))
			goto nopage;
		if (should_reclaim_retry(gfp, order, ac, alloc_flags, did_some_progress, &no_progress_loops))
			continue;
		if (did_some_progress && compaction_allowed(gfp) &&
		    should_compact_retry(ac, order, alloc_flags, compact_result, &compact_priority,
					 &compaction_retries))
			continue;

		// Last resort: the out-of-memory killer.
		page = alloc_pages_may_oom(gfp, order, ac, &did_some_progress);
		if (page)
			return page;
		if (did_some_progress) {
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
		goto restart;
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

namespace {
// Keeps the first ceil(size / 4096) pages of a fresh non-compound block,
// each with its own reference, and gives the rest back.
void *make_alloc_exact(unsigned long addr, unsigned int order, size_t size)
{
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
} // namespace

void *alloc_pages_exact_noprof(size_t size, gfp_t gfp)
{
	const unsigned int order = get_order(size);
	if (WARN_ON_ONCE(gfp & (__GFP_COMP | __GFP_HIGHMEM)))
		gfp &= ~(__GFP_COMP | __GFP_HIGHMEM);
	return make_alloc_exact(get_free_pages_noprof(gfp, order), order, size);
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

void free_contig_range(unsigned long pfn, unsigned long nr_pages)
{
	struct page *head = compound_head(pfn_to_page(pfn));
	if (PageHead(head)) {
		const int expected = 1 << compound_order(head);
		if (nr_pages == static_cast<unsigned long>(expected))
			__free_pages(head, compound_order(head));
		else
			WARN(true, "PFN %lu: nr_pages %lu != expected %d\n", pfn, nr_pages, expected);
		return;
	}
	unsigned long count = 0;
	for (; nr_pages--; pfn++) {
		struct page *page = pfn_to_page(pfn);
		count += atomic_read(&page->_refcount) != 1;
		__free_pages(page, 0);
	}
	WARN(count != 0, "%lu pages are still in use!\n", count);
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
	val->sharedram = global_node_page_state(NR_SHMEM);
	val->freeram = nr_free_pages();
	val->bufferram = nr_blockdev_pages();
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
	// Free memory less the reserves, plus what reclaim could give back
	// without pushing the zones below their low watermarks.
	unsigned long wmark_low = 0;
	for_each_zone(zone)
		wmark_low += low_wmark_pages(zone);
	long available = global_zone_page_state_raw(NR_FREE_PAGES) - static_cast<long>(totalreserve_pages);
	unsigned long pagecache =
		global_zone_page_state(NR_ZONE_ACTIVE_FILE) + global_zone_page_state(NR_ZONE_INACTIVE_FILE);
	pagecache -= pagecache / 2 < wmark_low ? pagecache / 2 : wmark_low;
	available += static_cast<long>(pagecache);
	unsigned long reclaimable = global_node_page_state(NR_SLAB_RECLAIMABLE_B) +
				    global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE);
	reclaimable -= reclaimable / 2 < wmark_low ? reclaimable / 2 : wmark_low;
	available += static_cast<long>(reclaimable);
	return available < 0 ? 0 : static_cast<unsigned long>(available);
}

// Fills the empty slots of an array (or extends a list) with single
// pages taken from this CPU's lists under one lock; returns how many slots
// are filled.
unsigned long alloc_pages_bulk_noprof(gfp_t gfp, int preferred_nid, struct nodemask *nodemask, int nr_pages,
				      struct list_head *page_list, struct page **page_array)
{
	int nr_populated = 0, nr_account = 0;
	while (page_array && nr_populated < nr_pages && page_array[nr_populated])
		nr_populated++;
	if (nr_pages <= 0 || nr_populated >= nr_pages)
		return static_cast<unsigned long>(nr_populated);
	if (nr_pages - nr_populated == 1)
		goto single_page;
	{
		gfp &= gfp_allowed_mask;
		struct alloc_request ac = {};
		ac.zonelist = &contig_page_data.node_zonelists[0];
		ac.highest_zoneidx = gfp_zone(gfp);
		ac.migratetype = gfp_migratetype(gfp);
		ac.preferred_zoneref = first_zones_zonelist(ac.zonelist, ac.highest_zoneidx);
		const unsigned int alloc_flags = AF_WMARK_LOW;
		if (!ac.preferred_zoneref)
			goto single_page;
		// The first zone with room for the whole request.
		struct zone *zone = nullptr;
		for (struct zoneref *z = ac.preferred_zoneref; z->zone; z++) {
			if (z->zone_idx > ac.highest_zoneidx)
				continue;
			const unsigned long mark = low_wmark_pages(z->zone) + static_cast<unsigned long>(nr_pages);
			if (zone_watermark_quick(z->zone, 0, mark, ac.preferred_zoneref->zone_idx, alloc_flags)) {
				zone = z->zone;
				break;
			}
		}
		if (!zone)
			goto single_page;

		const unsigned long irqflags = arch_local_irq_save();
		struct per_cpu_pages *pcp = &zone->pcp[smp_processor_id()];
		if (!spin_trylock(&pcp->lock)) {
			arch_local_irq_restore(irqflags);
			goto single_page;
		}
		struct list_head *list = &pcp->lists[ac.migratetype];
		while (nr_populated < nr_pages) {
			if (page_array && page_array[nr_populated]) {
				nr_populated++;
				continue;
			}
			struct page *page = __rmqueue_pcplist(zone, 0, ac.migratetype, alloc_flags, pcp, list);
			if (!page) {
				// Nothing at all from the lists: try the full path for one.
				if (!nr_account) {
					spin_unlock(&pcp->lock);
					arch_local_irq_restore(irqflags);
					goto single_page;
				}
				break;
			}
			nr_account++;
			prep_new_page(page, 0, gfp, 0);
			if (page_list)
				list_add(&page->lru, page_list);
			else
				page_array[nr_populated] = page;
			nr_populated++;
		}
		spin_unlock(&pcp->lock);
		arch_local_irq_restore(irqflags);
		static constexpr enum vm_event_item ev[] = {PGALLOC_DMA, PGALLOC_NORMAL, PGALLOC_HIGH, PGALLOC_MOVABLE};
		count_vm_events(ev[zone_idx(zone)], nr_account);
		return static_cast<unsigned long>(nr_populated);
	}
single_page:
	struct page *page = __alloc_pages_noprof(gfp, 0, preferred_nid, nodemask);
	if (page) {
		if (page_list)
			list_add(&page->lru, page_list);
		else
			page_array[nr_populated] = page;
		nr_populated++;
	}
	return static_cast<unsigned long>(nr_populated);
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
