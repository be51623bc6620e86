// The page allocator's entry: turning a gfp mask into an allocation
// request, the cheap first attempt, and the slow path that wakes kswapd,
// dips into the reserves the context may use, reclaims and compacts
// directly, retries within bounds, calls the out-of-memory killer as the
// last resort and reports failures.
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/mmzone.h>
#include <kavro/mutex.h>
#include <kavro/nodemask.h>
#include <kavro/oom.h>
#include <kavro/page_alloc.h>
#include <kavro/preempt.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/sched.h>
#include <kavro/sched_mm.h>
#include <kavro/sprintf.h>
#include <kavro/task_struct.h>
#include <kavro/timer.h>

// Sleeping allocations are not possible until the scheduler runs.
gfp_t gfp_allowed_mask = 0xfff33f;

namespace {
constexpr int MAX_COMPACT_RETRIES = 16;
constexpr unsigned long GFP_ZONE_TABLE = 0x1310121;
constexpr int COMPACT_PRIO_SYNC_FULL = 0, COMPACT_PRIO_SYNC_LIGHT = 1, COMPACT_PRIO_ASYNC = 2;
constexpr int COMPACT_SKIPPED = 1, COMPACT_DEFERRED = 2, COMPACT_SUCCESS = 8;

// The first zonelist entry a request may use, null when none. One node:
// the node mask cannot exclude anything.
struct zoneref *first_usable_zoneref(struct zonelist *zonelist, int highest_zoneidx, nodemask_t *nodemask)
{
	struct zoneref *z = zonelist->_zonerefs;
	while (z->zone && z->zone_idx > highest_zoneidx)
		z++;
	return z->zone ? z : nullptr;
}

bool in_task_context() { return !(preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET)); }
bool in_interrupt_context() { return preempt_count() & IRQ_CONTEXT_MASK; }
bool is_memory_reclaimer() { return current->flags & PF_MEMALLOC; }
bool compaction_allowed(gfp_t gfp) { return gfp & __GFP_IO; }

// The slow path's alloc flags: those of the mask, plus the minimum
// reserve for a real-time or deadline task that may sleep.
unsigned int slowpath_alloc_flags(gfp_t gfp, unsigned int order)
{
	unsigned int flags = gfp_to_alloc_flags(gfp, order);
	if ((gfp & __GFP_DIRECT_RECLAIM) && current->prio <= 99 && in_task_context())
		flags |= AF_MIN_RESERVE;
	return flags;
}

// The reserves below the watermarks this context may use (0: none).
unsigned int gfp_pfmemalloc_flags(gfp_t gfp)
{
	if (gfp & __GFP_NOMEMALLOC)
		return 0;
	if (gfp & __GFP_MEMALLOC)
		return AF_NO_WATERMARKS;
	if ((preempt_count() & SOFTIRQ_OFFSET) && is_memory_reclaimer())
		return AF_NO_WATERMARKS;
	if (!in_interrupt_context()) {
		if (is_memory_reclaimer())
			return AF_NO_WATERMARKS;
		if (tsk_is_oom_victim(current))
			return AF_OOM;
	}
	return 0;
}

bool should_reclaim_retry(unsigned int order, struct alloc_request *ac, unsigned int alloc_flags, bool did_progress,
			  int *no_progress_loops)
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

bool should_compact_retry(const struct alloc_request *ac, unsigned int order, unsigned int alloc_flags,
			  int compact_result, int *priority, int *retries)
{
	if (!order || __fatal_signal_pending(current))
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

// Direct reclaim, then one more attempt; when that fails, the high-atomic
// reserve and the per-CPU lists are given back once and it is tried again.
struct page *alloc_pages_direct_reclaim(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
					struct alloc_request *ac, unsigned long *did_some_progress)
{
	cond_resched();
	const unsigned int noreclaim = memalloc_noreclaim_save();
	*did_some_progress = try_to_free_pages(ac->zonelist, static_cast<int>(order), gfp, ac->nodemask);
	memalloc_noreclaim_restore(noreclaim);
	cond_resched();
	if (!*did_some_progress)
		return nullptr;
	struct page *page = get_page_from_freelist(gfp, order, alloc_flags, ac);
	if (!page) {
		unreserve_highatomic_pageblock(ac, false);
		drain_all_pages(nullptr);
		page = get_page_from_freelist(gfp, order, alloc_flags, ac);
	}
	return page;
}

struct page *alloc_pages_may_oom(gfp_t gfp, unsigned int order, struct alloc_request *ac,
				 unsigned long *did_some_progress)
{
	*did_some_progress = 0;
	// Somebody else is deciding; count that as progress and let them.
	if (!mutex_trylock(&oom_lock)) {
		*did_some_progress = 1;
		schedule_timeout_uninterruptible(1);
		return nullptr;
	}
	// A parallel kill may have freed enough already: try high above the
	// watermarks so that a request that only just fits does not hide
	// that memory is short.
	struct page *page = get_page_from_freelist((gfp | __GFP_HARDWALL) & ~__GFP_DIRECT_RECLAIM, order,
						   AF_WMARK_HIGH | AF_CPUSET, ac);
	if (page)
		goto out;
	if (current->flags & PF_DUMPCORE)
		goto out;
	// Killing a task does not make large blocks, and these callers
	// prefer failing to a kill.
	if (order > PAGE_ALLOC_COSTLY_ORDER || (gfp & (__GFP_RETRY_MAYFAIL | __GFP_THISNODE)))
		goto out;
	// The DMA zone is too small for a kill to help it.
	if (ac->highest_zoneidx == static_cast<int>(ZONE_DMA))
		goto out;
	// Storage is suspended: reclaim could not have written anything out.
	if (!(gfp_allowed_mask & __GFP_IO) || !(gfp_allowed_mask & __GFP_FS))
		goto out;
	{
		struct oom_control oc = {ac->zonelist, ac->nodemask, gfp, static_cast<int>(order)};
		bool progress = out_of_memory(&oc);
		if (!progress && (gfp & __GFP_NOFAIL)) {
			// Must not fail: go below the watermarks rather than loop.
			if (!(gfp & __GFP_NOWARN))
				WARN_ON_ONCE(true);
			progress = true;
		}
		if (progress) {
			*did_some_progress = 1;
			if (gfp & __GFP_NOFAIL) {
				page = get_page_from_freelist(gfp, order, AF_NO_WATERMARKS | AF_CPUSET, ac);
				if (!page)
					page = get_page_from_freelist(gfp, order, AF_NO_WATERMARKS, ac);
			}
		}
	}
out:
	mutex_unlock(&oom_lock);
	return page;
}

// The memory report after a failure, limited to the allowed nodes unless
// the task could have used memory beyond them.
void warn_alloc_show_mem(gfp_t gfp, nodemask_t *nodemask)
{
	unsigned int filter = SHOW_MEM_FILTER_NODES;
	if (!(gfp & __GFP_NOMEMALLOC) &&
	    (tsk_is_oom_victim(current) || (current->flags & (PF_MEMALLOC | PF_EXITING))))
		filter &= ~SHOW_MEM_FILTER_NODES;
	if (!in_task_context() || !(gfp & __GFP_DIRECT_RECLAIM))
		filter &= ~SHOW_MEM_FILTER_NODES;
	__show_mem(filter, nodemask, gfp_zone(gfp));
}
} // namespace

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

void prepare_alloc_pages(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask,
			 struct alloc_request *ac)
{
	ac->zonelist = &NODE_DATA(preferred_nid)->node_zonelists[0];
	ac->nodemask = nodemask;
	ac->highest_zoneidx = gfp_zone(gfp);
	ac->migratetype = gfp_migratetype(gfp);
	ac->spread_dirty_pages = gfp & __GFP_WRITE;
	ac->preferred_zoneref = first_usable_zoneref(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
}

struct page *__alloc_pages_direct_compact(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
					  const struct alloc_request *ac, int prio, int *compact_result)
{
	if (!order)
		return nullptr;
	struct page *page = nullptr;
	const unsigned int noreclaim = memalloc_noreclaim_save();
	*compact_result = try_to_compact_pages(gfp, order, alloc_flags, ac, prio, &page);
	memalloc_noreclaim_restore(noreclaim);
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

struct page *__alloc_pages_slowpath(gfp_t gfp, unsigned int order, struct alloc_request *ac)
{
	const bool can_direct_reclaim = gfp & __GFP_DIRECT_RECLAIM;
	const bool costly = order > PAGE_ALLOC_COSTLY_ORDER;
	int no_progress_loops, compaction_retries, compact_priority, compact_result;
	unsigned int alloc_flags, reserve_flags;
	unsigned long did_some_progress = 0;
	struct page *page;

	// A request that must not fail has to be able to wait for memory, and
	// large blocks cannot be promised.
	if (gfp & __GFP_NOFAIL) {
		WARN_ON_ONCE(order > 1);
		WARN_ON_ONCE(!can_direct_reclaim);
		WARN_ON_ONCE(is_memory_reclaimer());
	}
	compaction_retries = 0;
	no_progress_loops = 0;
	compact_result = COMPACT_SKIPPED;
	compact_priority = COMPACT_PRIO_SYNC_LIGHT;
	alloc_flags = slowpath_alloc_flags(gfp, order);
	ac->preferred_zoneref = first_usable_zoneref(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
	if (!ac->preferred_zoneref)
		goto nopage;
	if (alloc_flags & AF_KSWAPD)
		wake_all_kswapds(order, gfp, ac);
	page = get_page_from_freelist(gfp, order, alloc_flags, ac);
	if (page)
		return page;

	// Large blocks, and small ones that must not mix with movable pages,
	// try a cheap compaction before reclaim.
	if (can_direct_reclaim && compaction_allowed(gfp) &&
	    (costly || (order && ac->migratetype != MIGRATE_MOVABLE)) && !gfp_pfmemalloc_flags(gfp)) {
		page = __alloc_pages_direct_compact(gfp, order, alloc_flags, ac, COMPACT_PRIO_ASYNC, &compact_result);
		if (page)
			return page;
		if (costly && (gfp & __GFP_NORETRY)) {
			// Compaction did not even start: reclaim would not help it.
			if (compact_result == COMPACT_SKIPPED || compact_result == COMPACT_DEFERRED)
				goto nopage;
			if (gfp & __GFP_THISNODE)
				goto nopage;
			// One more round of reclaim and cheap compaction only.
			compact_priority = COMPACT_PRIO_ASYNC;
			compaction_retries = 0;
			no_progress_loops = 0;
		}
	}

retry:
	if (alloc_flags & AF_KSWAPD)
		wake_all_kswapds(order, gfp, ac);
	reserve_flags = gfp_pfmemalloc_flags(gfp);
	if (reserve_flags)
		alloc_flags = reserve_flags | (alloc_flags & AF_KSWAPD);
	// Reserves are not bound to the caller's nodes.
	if (!(alloc_flags & AF_CPUSET) || reserve_flags) {
		ac->nodemask = nullptr;
		ac->preferred_zoneref = first_usable_zoneref(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
	}
	page = get_page_from_freelist(gfp, order, alloc_flags, ac);
	if (page)
		return page;
	if (!can_direct_reclaim)
		goto fail;
	// Reclaim must not recurse into itself.
	if (is_memory_reclaimer())
		goto nopage;

	page = alloc_pages_direct_reclaim(gfp, order, alloc_flags, ac, &did_some_progress);
	if (page)
		return page;
	page = __alloc_pages_direct_compact(gfp, order, alloc_flags, ac, compact_priority, &compact_result);
	if (page)
		return page;

	if (gfp & __GFP_NORETRY)
		goto nopage;
	if (costly && !((gfp & __GFP_RETRY_MAYFAIL) && (gfp & __GFP_IO)))
		goto nopage;
	if (should_reclaim_retry(order, ac, alloc_flags, did_some_progress, &no_progress_loops))
		goto retry;
	if (did_some_progress && compaction_allowed(gfp) &&
	    should_compact_retry(ac, order, alloc_flags, compact_result, &compact_priority, &compaction_retries))
		goto retry;

	page = alloc_pages_may_oom(gfp, order, ac, &did_some_progress);
	if (page)
		return page;
	// A victim that has had its share of the reserves gives up.
	if (tsk_is_oom_victim(current) && ((alloc_flags & AF_OOM) || (gfp & __GFP_NOMEMALLOC)))
		goto nopage;
	if (did_some_progress) {
		no_progress_loops = 0;
		goto retry;
	}

nopage:
	if ((gfp & __GFP_NOFAIL) && can_direct_reclaim) {
		// Never fail: a share of the reserve first, then wait and retry.
		page = get_page_from_freelist(gfp, order, AF_MIN_RESERVE | AF_CPUSET, ac);
		if (!page)
			page = get_page_from_freelist(gfp, order, AF_MIN_RESERVE, ac);
		if (page)
			return page;
		cond_resched();
		goto retry;
	}
fail:
	warn_alloc(gfp, ac->nodemask, "page allocation failure: order:%u", order);
	return nullptr;
}

struct page *__alloc_pages_request(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask)
{
	if (order > MAX_PAGE_ORDER) {
		WARN_ON_ONCE(!(gfp & __GFP_NOWARN));
		return nullptr;
	}
	gfp &= gfp_allowed_mask;
	gfp = current_gfp_context(gfp);
	struct alloc_request ac = {};
	prepare_alloc_pages(gfp, order, preferred_nid, nodemask, &ac);
	struct page *page = get_page_from_freelist(gfp, order, AF_WMARK_LOW | (gfp & __GFP_KSWAPD_RECLAIM), &ac);
	if (page)
		return page;
	ac.spread_dirty_pages = false;
	ac.nodemask = nodemask;
	return __alloc_pages_slowpath(gfp, order, &ac);
}

void warn_alloc(gfp_t gfp, nodemask_t *nodemask, const char *fmt, ...)
{
	static DEFINE_RATELIMIT_STATE(nopage_rs, 1000, 1);
	if ((gfp & __GFP_NOWARN) || !__ratelimit(&nopage_rs))
		return;
	if ((gfp & __GFP_DMA) && !zone_managed_pages(&contig_page_data.node_zones[ZONE_DMA]))
		return;
	static const unsigned long no_nodes[1] = {};
	va_list args;
	va_start(args, fmt);
	struct va_format vaf = {fmt, &args};
	pr_warn("%s: %pV, mode:%#x(%pGg), nodemask=%*pbl", current_comm(), &vaf, gfp, &gfp, MAX_NUMNODES,
		nodemask ? nodemask->bits : no_nodes);
	va_end(args);
	pr_cont("\n");
	dump_stack();
	warn_alloc_show_mem(gfp, nodemask);
}
