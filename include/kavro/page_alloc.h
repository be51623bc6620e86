// Whole pages from the page allocator, page frame numbers and the
// sleeping mapping of high-memory pages.
#pragma once

#include <kavro/gfp.h>
#include <kavro/mm_page.h>
#include <kavro/types.h>

struct nodemask;

// Blocks of 1 << order physically contiguous pages.
struct page *__alloc_pages_noprof(gfp_t gfp, unsigned int order, int preferred_nid, struct nodemask *nodemask);
void __free_pages(struct page *page, unsigned int order);
inline struct page *alloc_pages(gfp_t gfp, unsigned int order) { return __alloc_pages_noprof(gfp, order, -1, nullptr); }

// The same by linear-map address.
unsigned long get_free_pages_noprof(gfp_t gfp, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);

// Page descriptors form one flat array starting at mem_map.
extern struct page *mem_map;
inline unsigned long page_to_pfn(const struct page *page)
{
	return (reinterpret_cast<unsigned long>(page) - reinterpret_cast<unsigned long>(mem_map)) / sizeof(struct page);
}
inline struct page *nth_page(struct page *page, unsigned long n) { return page + n; }

// A mapping of a high-memory page that may sleep to get one.
void *kmap_high(struct page *page);
void kunmap_high(struct page *page);
inline void *kmap(struct page *page) { return PageHighMem(page) ? kmap_high(page) : page_address(page); }
inline void kunmap(struct page *page)
{
	if (PageHighMem(page))
		kunmap_high(page);
}
