// Page allocation and high-memory mapping for host tests.
#include <stdlib.h>

#include <kavro/page_alloc.h>
#include <kavro/string.h>
#include "formats_services.h"
#include "host_layer.h"
#include "uaccess_services.h"

namespace {
constexpr unsigned long FIRST = host::HOST_PAGES / 2;
bool used[host::HOST_PAGES];
long in_use, blocks_live, kmaps_live;
// Tests may run several threads as processors: the page table is shared.
int pages_lock;
struct pages_guard {
	pages_guard()
	{
		while (__atomic_exchange_n(&pages_lock, 1, __ATOMIC_ACQUIRE))
			;
	}
	~pages_guard() { __atomic_store_n(&pages_lock, 0, __ATOMIC_RELEASE); }
};
} // namespace

namespace host {
long pages_in_use() { return in_use; }
long free_page_blocks_live() { return blocks_live; }
long kmap_high_live() { return kmaps_live; }
} // namespace host

struct page *__alloc_pages_noprof(gfp_t gfp, unsigned int order, int preferred_nid, struct nodemask *nodemask)
{
	const unsigned long n = 1UL << order;
	pages_guard guard;

	if (host::alloc_should_fail() || order > 5)
		return nullptr;
	for (unsigned long first = FIRST; first + n <= host::HOST_PAGES; first += n) {
		bool free = true;
		for (unsigned long i = 0; i < n; i++)
			free = free && !used[first + i];
		if (!free)
			continue;
		for (unsigned long i = 0; i < n; i++)
			used[first + i] = true;
		in_use += n;
		struct page *p = host::page_array() + first;
		if (gfp & __GFP_ZERO)
			::memset(host::page_memory(first), 0, 4096 * n);
		return p;
	}
	return nullptr;
}

void __free_pages(struct page *page, unsigned int order)
{
	const long first = page - host::page_array();
	pages_guard guard;

	for (unsigned long i = 0; i < (1UL << order); i++) {
		if (first < static_cast<long>(FIRST) || first + i >= host::HOST_PAGES || !used[first + i])
			abort(); // a page freed twice or never handed out
		used[first + i] = false;
	}
	in_use -= 1L << order;
}

unsigned long get_free_pages_noprof(gfp_t gfp, unsigned int order)
{
	if (host::alloc_should_fail())
		return 0;
	void *p = aligned_alloc(4096, 4096UL << order);
	if (p)
		blocks_live++;
	return reinterpret_cast<unsigned long>(p);
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (!addr)
		return;
	blocks_live--;
	free(reinterpret_cast<void *>(addr));
}

void *kmap_high(struct page *page)
{
	kmaps_live++;
	return page_address(page);
}

void kunmap_high(struct page *page) { kmaps_live--; }
