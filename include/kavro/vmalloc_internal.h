// Kernel virtual areas: the ranges of the vmalloc window and the
// descriptors of the areas registered in it.
#pragma once

#include <kavro/gfp.h>
#include <kavro/list.h>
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

struct vmap_area {
	unsigned long va_start;
	unsigned long va_end;
	struct list_head list;
	struct vm_struct *vm;
	unsigned long flags;
};

bool vmap_initialized();
struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
				  unsigned long vend, int node, gfp_t gfp, unsigned long va_flags,
				  struct vm_struct *vm);
void free_vmap_area_noflush(struct vmap_area *va);
struct vmap_area *find_vmap_area(unsigned long addr);
struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long shift,
				     unsigned long flags, unsigned long start, unsigned long end, int node,
				     gfp_t gfp, const void *caller);
struct vm_struct *get_vm_area(unsigned long size, unsigned long flags);
struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
struct vm_struct *find_vm_area(const void *addr);
struct vm_struct *remove_vm_area(const void *addr);
void free_vm_area(struct vm_struct *area);
void vm_unmap_aliases();
bool is_vmalloc_addr(const void *addr);
unsigned long vmalloc_nr_pages();
// Pages of lazily freed areas not yet purged, and the purge threshold.
unsigned long vmap_lazy_pages();
unsigned long lazy_max_pages();
bool purge_vmap_area_lazy();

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
void *execmem_alloc(int type, size_t size);
void execmem_free(void *ptr);
