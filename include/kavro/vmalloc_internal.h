// Kernel virtual areas: the ranges of the vmalloc window and the
// descriptors of the areas registered in it.
#pragma once

#include <kavro/gfp.h>
#include <kavro/list.h>
#include <kavro/rbtree.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct page;

enum : unsigned long {
	VM_IOREMAP = 0x1,
	VM_ALLOC = 0x2,
	VM_MAP = 0x4,
	VM_USERMAP = 0x8,
	VM_DMA_COHERENT = 0x10,
	VM_UNINITIALIZED = 0x20,
	VM_NO_GUARD = 0x40,
	VM_FLUSH_RESET_PERMS = 0x100,
	VM_MAP_PUT_PAGES = 0x200,
	VM_ALLOW_HUGE_VMAP = 0x400,
	VM_SPARSE = 0x1000,
};

struct vm_struct {
	struct vm_struct *next;
	void *addr;
	unsigned long size;       // guard page included unless VM_NO_GUARD
	unsigned long flags;
	struct page **pages;
	unsigned int nr_pages;
	phys_addr_t phys_addr;
	const void *caller;
	unsigned long requested_size;
};

// A range [va_start, va_end) of kernel virtual address space. It sits in
// exactly one address-ordered tree (free, busy or lazy) with the list that
// accompanies that tree, or in a purge or pool list.
struct vmap_area {
	unsigned long va_start;
	unsigned long va_end;
	struct rb_node rb_node;
	struct list_head list;
	union {
		unsigned long subtree_max_size; // in the free tree
		struct vm_struct *vm;           // while busy
	};
	unsigned long flags;
};
static_assert(sizeof(struct vmap_area) == 36, "a vmap area is nine words");

// Area flags: a vm_map_ram area, a vmap block; bits 8 and up hold the node
// id + 1 of the pool the range came from (0: none).
enum : unsigned long {
	VMAP_RAM = 0x1,
	VMAP_BLOCK = 0x2,
	VMAP_FLAGS_MASK = 0x3,
};
constexpr unsigned int VMAP_NODE_ID_SHIFT = 8;

// Descriptor flags restricted to what may be used to allocate them.
constexpr gfp_t GFP_RECLAIM_MASK = 0xbece0;

struct notifier_entry;

bool vmap_initialized();
struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
				  unsigned long vend, int node, gfp_t gfp, unsigned long va_flags,
				  struct vm_struct *vm);
void free_vmap_area_noflush(struct vmap_area *va);
struct vmap_area *find_vmap_area(unsigned long addr);
struct vmap_area *find_unlink_vmap_area(unsigned long addr);
// The busy area with the lowest start among those ending above addr, in
// *va; returns the busy lock that now guards it (the caller releases it),
// or null when there is none.
spinlock_t *find_vmap_area_exceed_addr_lock(unsigned long addr, struct vmap_area **va);
// Gives back a range that was never mapped: out of the busy tree and
// straight into the free tree.
void free_vmap_area(struct vmap_area *va);
// Unmaps the range's page tables and frees it lazily.
void free_unmap_vmap_area(struct vmap_area *va);
struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long shift,
				     unsigned long flags, unsigned long start, unsigned long end, int node,
				     gfp_t gfp, const void *caller);
struct vm_struct *get_vm_area(unsigned long size, unsigned long flags);
struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
				       unsigned long end, const void *caller);
// Registers an area before vmalloc_init; it becomes busy then.
void vm_area_add_early(struct vm_struct *vm);
struct vm_struct *find_vm_area(const void *addr);
struct vm_struct *remove_vm_area(const void *addr);
void free_vm_area(struct vm_struct *area);
void vm_unmap_aliases();
bool is_vmalloc_addr(const void *addr);
bool is_vmalloc_or_module_addr(const void *addr);
unsigned long vmalloc_nr_pages();
// Pages of lazily freed areas not yet purged, and the purge threshold.
unsigned long vmap_lazy_pages();
unsigned long lazy_max_pages();
// Purges every lazily freed range now; true when there was any.
bool purge_vmap_area_lazy();
// The purge itself, run under vmap_purge_lock: [start, end) is widened to
// the purged ranges and flushed once; full_pool_decay empties the pools.
bool __purge_vmap_area_lazy(unsigned long start, unsigned long end, bool full_pool_decay);
void vmap_purge_lock();
void vmap_purge_unlock();
int register_vmap_purge_notifier(struct notifier_entry *nb);
int unregister_vmap_purge_notifier(struct notifier_entry *nb);
// Areas at congruent offsets, placed as high as possible in the window.
struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms,
				     size_t align);
void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms);
bool vmalloc_dump_obj(void *object);
// Free address space inside [start, end) in bytes, and the number of free
// ranges there.
unsigned long vmap_free_space(unsigned long start, unsigned long end, unsigned long *nr_ranges);

// Short-lived mappings of up to VMAP_MAX_ALLOC pages come from per-CPU
// blocks of VMAP_BBMAP_BITS pages.
constexpr unsigned int VMAP_MAX_ALLOC = 32;
constexpr unsigned long VMAP_BBMAP_BITS = 512;
constexpr unsigned long VMAP_BLOCK_SIZE = VMAP_BBMAP_BITS << 12;
constexpr unsigned long VMAP_PURGE_THRESHOLD = VMAP_BBMAP_BITS / 4;

struct iov_iter;
// Reading the window (vread_iter): count bytes at addr of mapped pages,
// holes as zeros, and count zeros; each returns the bytes the iterator
// took, fewer than asked only when it could take no more.
size_t aligned_vread_iter(struct iov_iter *iter, const char *addr, size_t count);
size_t vread_zero_iter(struct iov_iter *iter, size_t count);
// The same inside a vmap block: only the pages in use are read.
size_t vmap_block_vread_iter(struct iov_iter *iter, const char *addr, size_t count);

void *vm_map_ram(struct page **pages, unsigned int count, int node);
void vm_unmap_ram(const void *mem, unsigned int count);
void _vm_unmap_aliases(unsigned long start, unsigned long end, int flush);
// Gives back the vmap blocks of every CPU whose pages are all either
// unused or freed (reclaim before an allocation retries).
void purge_fragmented_blocks_allcpus();
// Start-up of a CPU's block queue and of its deferred-free list.
void vmap_block_queue_init(unsigned int cpu);
void vfree_deferred_init(unsigned int cpu);
int vmap_pages_range(unsigned long addr, unsigned long end, u64 prot, struct page **pages,
		     unsigned int page_shift);

void *__vmalloc_node_range_noprof(unsigned long size, unsigned long align, unsigned long start,
				  unsigned long end, gfp_t gfp, u64 prot, unsigned long vm_flags, int node,
				  const void *caller);
void *vmap(struct page **pages, unsigned int count, unsigned long flags, u64 prot);
void vunmap(const void *addr);
int vmap_pages_range_noflush(unsigned long start, unsigned long end, u64 prot, struct page **pages,
			     unsigned int page_shift);
void vunmap_range_noflush(unsigned long start, unsigned long end);
void vunmap_range(unsigned long start, unsigned long end);
int vmap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, u64 prot);
