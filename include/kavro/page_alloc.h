// Whole pages from the page allocator, page frame numbers and the
// sleeping mapping of high-memory pages.
#pragma once

#include <kavro/gfp.h>
#include <kavro/mm_page.h>
#include <kavro/nodemask.h>
#include <kavro/types.h>

// Blocks of 1 << order physically contiguous pages.
struct page *__alloc_pages_noprof(gfp_t gfp, unsigned int order, int preferred_nid, struct nodemask *nodemask);
void __free_pages(struct page *page, unsigned int order);
inline struct page *alloc_pages(gfp_t gfp, unsigned int order) { return __alloc_pages_noprof(gfp, order, -1, nullptr); }

// The same by linear-map address.
unsigned long get_free_pages_noprof(gfp_t gfp, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);

inline struct page *nth_page(struct page *page, unsigned long n) { return page + n; }

// The smallest order whose block holds size bytes.
inline unsigned int get_order(unsigned long size)
{
	unsigned int order = 0;
	size = (size - 1) >> 12;
	while (size) {
		order++;
		size >>= 1;
	}
	return order;
}

struct folio *__folio_alloc_noprof(gfp_t gfp, unsigned int order, int nid, struct nodemask *nodemask);
unsigned long get_zeroed_page_noprof(gfp_t gfp);
inline unsigned long __get_free_pages(gfp_t gfp, unsigned int order) { return get_free_pages_noprof(gfp, order); }
inline unsigned long __get_free_page(gfp_t gfp) { return get_free_pages_noprof(gfp, 0); }
inline unsigned long get_zeroed_page(gfp_t gfp) { return get_zeroed_page_noprof(gfp); }
inline void free_page(unsigned long addr) { free_pages(addr, 0); }
inline void __free_page(struct page *page) { __free_pages(page, 0); }
inline struct page *alloc_page(gfp_t gfp) { return alloc_pages(gfp, 0); }
// Exactly ceil(size / 4096) pages, the rest of the block given back.
void *alloc_pages_exact_noprof(size_t size, gfp_t gfp);
inline void *alloc_pages_exact(size_t size, gfp_t gfp) { return alloc_pages_exact_noprof(size, gfp); }
void free_pages_exact(void *virt, size_t size);
void split_page(struct page *page, unsigned int order);
// Frees a range of pages taken one by one, or one large folio whole.
void free_contig_range(unsigned long pfn, unsigned long nr_pages);
// Pages in the page caches of block devices.
unsigned long nr_blockdev_pages();
// Boot memory given to the allocator.
void free_reserved_page(struct page *page);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
// Releases the initial RAM disk's pages (start and end in the direct mapping).
void free_initrd_mem(unsigned long start, unsigned long end);
void adjust_managed_page_count(struct page *page, long count);
bool has_managed_dma();
bool is_free_buddy_page(const struct page *page);
// The rate-limited allocation failure report.
__printf(3, 4) void warn_alloc(gfp_t gfp, nodemask_t *nodemask, const char *fmt, ...);
extern gfp_t gfp_allowed_mask;

// Bulk allocation of single pages into an array's empty slots or a list.
unsigned long alloc_pages_bulk_noprof(gfp_t gfp, int preferred_nid, struct nodemask *nodemask, int nr_pages,
				      struct list_head *page_list, struct page **page_array);
// Fills the null slots of page_array[0..nr_pages-1]; returns how many
// slots hold a page.
inline unsigned long alloc_pages_bulk_array(gfp_t gfp, unsigned long nr_pages, struct page **page_array)
{
	return alloc_pages_bulk_noprof(gfp, -1, nullptr, static_cast<int>(nr_pages), nullptr, page_array);
}
inline unsigned long alloc_pages_bulk_array_node(gfp_t gfp, int nid, unsigned long nr_pages, struct page **page_array)
{
	return alloc_pages_bulk_noprof(gfp, nid, nullptr, static_cast<int>(nr_pages), nullptr, page_array);
}
// Adds up to nr_pages pages to the head of a list; returns how many.
inline unsigned long alloc_pages_bulk_list(gfp_t gfp, unsigned long nr_pages, struct list_head *list)
{
	return alloc_pages_bulk_noprof(gfp, -1, nullptr, static_cast<int>(nr_pages), list, nullptr);
}

// Small fragments carved from a cached 32 KiB (or single) page block.
struct page_frag_cache {
	void *va;
	unsigned int offset;   // next free byte, counting down from the end
	unsigned int size;
	unsigned int pagecnt_bias;
	bool pfmemalloc;
};
void *__page_frag_alloc_align(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp, unsigned int align_mask);
inline void *page_frag_alloc(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp)
{
	return __page_frag_alloc_align(nc, fragsz, gfp, ~0U);
}
void page_frag_free(void *addr);
void __page_frag_cache_drain(struct page *page, unsigned int count);
void page_frag_cache_drain(struct page_frag_cache *nc);

struct sysinfo_mem {
	unsigned long totalram, sharedram, freeram, bufferram, totalhigh, freehigh;
	unsigned int mem_unit;
};
void si_meminfo(struct sysinfo_mem *val);

// A mapping of a high-memory page that may sleep to get one.
void *kmap_high(struct page *page);
// Drops the permanent mappings no one holds; the page a kernel address maps.
void __kmap_flush_unused();
struct page *__kmap_to_page(void *vaddr);
void kunmap_high(struct page *page);
inline void *kmap(struct page *page) { return PageHighMem(page) ? kmap_high(page) : page_address(page); }
inline void kunmap(struct page *page)
{
	if (PageHighMem(page))
		kunmap_high(page);
}
