// Large hash tables sized from memory at start-up and kept for the life of
// the system.
#include <kavro/bug.h>
#include <kavro/large_hash.h>
#include <kavro/memblock.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/printk.h>
#include <kavro/vmalloc.h>
#include <kavro/vmalloc_internal.h>
#include <x86/pgtable.h>

unsigned long boot_all_free_pages, boot_lowmem_free_pages;

// Counts the free frames once, before the boot allocator hands them over.
void count_boot_free_pages(unsigned long normal_end_pfn)
{
	u64 i;
	phys_addr_t start, end;
	boot_all_free_pages = boot_lowmem_free_pages = 0;
	for_each_free_mem_range(i, -1, MEMBLOCK_NONE, &start, &end, nullptr) {
		const unsigned long s = static_cast<unsigned long>((start + PAGE_SIZE - 1) >> PAGE_SHIFT);
		const unsigned long e = static_cast<unsigned long>(end >> PAGE_SHIFT);
		if (s >= e)
			continue;
		boot_all_free_pages += e - s;
		if (s < normal_end_pfn)
			boot_lowmem_free_pages += (e < normal_end_pfn ? e : normal_end_pfn) - s;
	}
}

unsigned int large_hash_log2(unsigned long bucketsize, unsigned long numentries, int scale, unsigned long low_limit,
			     unsigned long high_limit)
{
	if (!numentries) {
		numentries = (boot_lowmem_free_pages + 255) & ~255UL;
		if (scale > PAGE_SHIFT)
			numentries >>= (scale - PAGE_SHIFT);
		else
			numentries <<= (PAGE_SHIFT - scale);
		if (numentries * bucketsize < PAGE_SIZE)
			numentries = PAGE_SIZE / bucketsize;
	}
	unsigned long n = 1;
	while (n < numentries && n < (1UL << 31))
		n <<= 1;
	numentries = n;
	u64 max = high_limit;
	if (!max)
		max = (static_cast<u64>(boot_all_free_pages) << PAGE_SHIFT) / 16 / bucketsize;
	if (max > (1ULL << 31))
		max = 1ULL << 31;
	if (numentries < low_limit)
		numentries = low_limit;
	if (numentries > max)
		numentries = static_cast<unsigned long>(max);
	unsigned int log2 = 0;
	while ((2UL << log2) <= numentries && log2 < 31)
		log2++;
	return log2;
}

void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries, int scale,
			      int flags, unsigned int *hash_shift, unsigned int *hash_mask, unsigned long low_limit,
			      unsigned long high_limit)
{
	unsigned int log2 = large_hash_log2(bucketsize, numentries, scale, low_limit, high_limit);
	const gfp_t gfp = GFP_ATOMIC | ((flags & LARGE_HASH_ZERO) ? static_cast<gfp_t>(__GFP_ZERO) : 0U);
	void *table = nullptr;
	unsigned long size;
	bool virt;
	do {
		virt = false;
		size = bucketsize << log2;
		if (flags & LARGE_HASH_EARLY) {
			table = (flags & LARGE_HASH_ZERO) ? memblock_alloc_try_nid(size, 128, 0, MEMBLOCK_ALLOC_ACCESSIBLE, -1)
							  : memblock_alloc_try_nid_raw(size, 128, 0, MEMBLOCK_ALLOC_ACCESSIBLE, -1);
		} else if (get_order(size) > MAX_PAGE_ORDER) {
			table = __vmalloc_node_range_noprof(size, 1, VMALLOC_START(), VMALLOC_END(), gfp, PAGE_KERNEL(),
							    VM_ALLOW_HUGE_VMAP, -1, __builtin_return_address(0));
			virt = true;
		} else {
			table = alloc_pages_exact(size, gfp);
		}
	} while (!table && size > PAGE_SIZE && --log2);
	if (!table)
		panic("Failed to allocate %s hash table\n", tablename);
	pr_info("%s hash table entries: %ld (order: %d, %lu bytes, %s)\n", tablename, 1L << log2,
		static_cast<int>(get_order(size)), size, virt ? "vmalloc" : "linear");
	if (hash_shift)
		*hash_shift = log2;
	if (hash_mask)
		*hash_mask = (1U << log2) - 1;
	return table;
}
