// The boot-time memory block allocator: physical memory as two sorted lists
// of ranges (all RAM, and what of it is in use) until the page allocator
// takes over.
#pragma once

#include <kavro/types.h>

enum : u32 {
	MEMBLOCK_NONE = 0x0,
	MEMBLOCK_HOTPLUG = 0x1,
	MEMBLOCK_MIRROR = 0x2,
	MEMBLOCK_NOMAP = 0x4,
	MEMBLOCK_DRIVER_MANAGED = 0x8,
	MEMBLOCK_RSRV_NOINIT = 0x10,
};

struct memblock_entry {
	phys_addr_t base;
	phys_addr_t size;
	u32 flags;
};

struct memblock_list {
	unsigned long count;
	unsigned long capacity;
	phys_addr_t total;
	struct memblock_entry *entries;
	const char *name;
};

struct memblock_state {
	bool bottom_up;
	phys_addr_t current_limit;
	struct memblock_list memory;
	struct memblock_list reserved;
};

extern struct memblock_state memblock;
extern bool memblock_verbose;
// Whether some memory is mirrored (fault-tolerant); allocations prefer it.
bool memblock_has_mirror();

constexpr phys_addr_t MEMBLOCK_ALLOC_ANYWHERE = ~static_cast<phys_addr_t>(0);
constexpr phys_addr_t MEMBLOCK_ALLOC_ACCESSIBLE = 0;
constexpr phys_addr_t MEMBLOCK_ALLOC_NOLEAKTRACE = 1;
constexpr unsigned long INIT_MEMBLOCK_REGIONS = 128;

int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid, u32 flags);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_phys_free(phys_addr_t base, phys_addr_t size);
void memblock_free(void *ptr, size_t size);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size);
int memblock_clear_nomap(phys_addr_t base, phys_addr_t size);
int memblock_reserved_mark_noinit(phys_addr_t base, phys_addr_t size);
int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_list *list, int nid);

void memblock_set_current_limit(phys_addr_t limit);
phys_addr_t memblock_get_current_limit();
void memblock_allow_resize();
void memblock_trim_memory(phys_addr_t align);
void memblock_enforce_memory_limit(phys_addr_t limit);
void memblock_mem_limit_remove_map(phys_addr_t limit);
void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size);
// Marks mirrored (reliable) memory; does nothing unless the kernel was
// asked to live in mirrored memory.
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size);
bool memblock_addrs_overlap(phys_addr_t base1, phys_addr_t size1, phys_addr_t base2, phys_addr_t size2);
bool memblock_validate_numa_coverage(unsigned long threshold_bytes);

phys_addr_t memblock_phys_mem_size();
phys_addr_t memblock_reserved_size();
phys_addr_t memblock_start_of_DRAM();
phys_addr_t memblock_end_of_DRAM();
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_reserved(phys_addr_t addr);
bool memblock_is_map_memory(phys_addr_t addr);
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
bool memblock_overlaps_region(struct memblock_list *list, phys_addr_t base, phys_addr_t size);
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn);
unsigned long memblock_estimated_nr_free_pages();

phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
					phys_addr_t end, int nid, u32 flags);
// A page-aligned free range in [start, end), mirrored memory first.
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size);
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				     phys_addr_t end, int nid, bool exact_nid);
phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end);
phys_addr_t memblock_phys_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);
void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
			     int nid);
void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				 phys_addr_t max_addr, int nid);
// Like the raw form, without falling back from the node asked for.
void *memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				   phys_addr_t max_addr, int nid);
inline void *memblock_alloc(phys_addr_t size, phys_addr_t align)
{
	return memblock_alloc_try_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, -1);
}
inline void *memblock_alloc_raw(phys_addr_t size, phys_addr_t align)
{
	return memblock_alloc_try_nid_raw(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, -1);
}

// Free ranges (memory entries minus reserved entries), upwards and
// downwards; the index starts and ends as all ones.
void __next_mem_range(u64 *idx, int nid, u32 flags, struct memblock_list *a, struct memblock_list *b,
		      phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid);
void __next_mem_range_rev(u64 *idx, int nid, u32 flags, struct memblock_list *a, struct memblock_list *b,
			  phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid);
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn, unsigned long *out_end_pfn,
			  int *out_nid);

#define for_each_free_mem_range(i, nid, flags, p_start, p_end, p_nid)                                 \
	for (i = ~0ULL, __next_mem_range(&i, nid, flags, &memblock.memory, &memblock.reserved, p_start, \
					 p_end, p_nid);                                                  \
	     i != ~0ULL;                                                                                   \
	     __next_mem_range(&i, nid, flags, &memblock.memory, &memblock.reserved, p_start, p_end, p_nid))
#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid)                                   \
	for (i = -1, __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid); i >= 0; \
	     __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid))

// Hand-over to the page allocator.
void memblock_free_all();
void memblock_free_late(phys_addr_t base, phys_addr_t size);
void reset_all_zones_managed_pages();
void memblock_discard();
void memblock_dump_all();
// Gives the free frames [start, end) to the page allocator in the largest
// naturally aligned blocks (order 10 at most); returns the frames given.
unsigned long __free_memory_core_range(unsigned long start_pfn, unsigned long end_pfn);

// Whether the slab allocator serves allocations yet.
bool slab_is_available();

// Named blocks kept by the "reserve_mem=" boot parameter.
constexpr unsigned int RESERVE_MEM_MAX_ENTRIES = 8;
struct reserve_mem_entry {
	char name[16];
	phys_addr_t start;
	phys_addr_t size;
};
extern struct reserve_mem_entry reserve_mem_table[RESERVE_MEM_MAX_ENTRIES];
extern int reserve_mem_count;
// The "reserve_mem=" handler: 1 when the block was reserved, else -EINVAL,
// -EBUSY (table full or name taken) or -ENOMEM.
int reserve_mem(char *p);
// 1 with the block's start and size when one by that name was reserved, else 0.
int reserve_mem_find_by_name(const char *name, phys_addr_t *start, phys_addr_t *size);
