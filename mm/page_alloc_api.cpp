// The page allocator's entry point and the services built on it:
// allocation by address, exact sizes, freeing by page or address, and
// giving reserved memory to the allocator.
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/sched.h>
#include <kavro/sprintf.h>
#include <kavro/cpu.h>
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
