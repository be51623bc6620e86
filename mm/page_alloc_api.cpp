// The page allocator's entry point and the services built on it:
// allocation by address, exact sizes, freeing by page or address, and
// giving reserved memory to the allocator.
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
#include <kavro/swap.h>
#include <x86/page.h>

// The request itself is built and served in page_alloc_slowpath.cpp.
struct page *__alloc_pages_noprof(gfp_t gfp, unsigned int order, int preferred_nid, struct nodemask *nodemask)
{
	return __alloc_pages_request(gfp, order, preferred_nid, nodemask);
}

struct folio *__folio_alloc_noprof(gfp_t gfp, unsigned int order, int nid, struct nodemask *nodemask)
{
	return reinterpret_cast<struct folio *>(__alloc_pages_noprof(gfp | __GFP_COMP, order, nid, nodemask));
}

void __free_pages(struct page *page, unsigned int order)
{
	const bool head = PageHead(page);
	if (atomic_sub_return(1, &page->_refcount) == 0) {
		// A folio still on an LRU list leaves it first.
		if (page->flags & (1UL << PG_lru))
			__folio_put(reinterpret_cast<struct folio *>(page));
		else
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

void free_initrd_mem(unsigned long start, unsigned long end)
{
	// The RAM disk was reserved in whole pages.
	free_reserved_area(reinterpret_cast<void *>(start & PAGE_MASK),
			   reinterpret_cast<void *>((end + PAGE_SIZE - 1) & PAGE_MASK), -1, "initrd");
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
		prepare_alloc_pages(gfp, 0, preferred_nid, nodemask, &ac);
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
