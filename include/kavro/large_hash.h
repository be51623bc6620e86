// Kernel-wide hash tables sized from memory at start-up and kept for the
// life of the system.
#pragma once

#include <kavro/types.h>

// Allocate from the boot memory allocator (the page allocator is not
// running yet); zero the table.
constexpr int LARGE_HASH_EARLY = 0x1;
constexpr int LARGE_HASH_ZERO = 0x2;

// A table of a power-of-two number of buckets: numentries (or, when 0, one
// bucket per 2^scale bytes of low memory) rounded up and kept within
// [low_limit, high_limit] (high_limit 0: a sixteenth of free memory).
// Stores log2 of the entry count and the index mask when asked; panics
// when not even one page can be had.
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries, int scale,
			      int flags, unsigned int *hash_shift, unsigned int *hash_mask, unsigned long low_limit,
			      unsigned long high_limit);

// The sizing step alone: log2 of the entry count such a request gets.
unsigned int large_hash_log2(unsigned long bucketsize, unsigned long numentries, int scale, unsigned long low_limit,
			     unsigned long high_limit);
// Whole free frames of the boot memory allocator, all and below the end of
// the Normal zone, counted once by the zone set-up.
extern unsigned long boot_all_free_pages, boot_lowmem_free_pages;

// Counts the free frames once, before the boot allocator hands them over;
// the large tables are sized from the count.
void count_boot_free_pages(unsigned long normal_end_pfn);
