// Host versions of the area allocator, page tables and TLB flushes that
// the vmap blocks call. Weak, so that the real routines take over once
// they are part of the library.
#include "vmalloc_services.h"

#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/radix-tree.h>
#include <kavro/slab.h>
#include <x86/pgtable.h>

namespace host {
vmap_state vmap_fake;

void vmap_reset()
{
	if (!vmap_area_cachep) {
		vmap_area_cachep = kmem_cache_create("vmap_area", sizeof(struct vmap_area), 4, SLAB_PANIC, nullptr);
		radix_tree_init(); // the block index is an xarray
	}
	// VMALLOC_START() comes out as the window's start.
	high_memory = reinterpret_cast<void *>(VMAP_WINDOW_START - VMALLOC_OFFSET);
	vmap_tree_init(&vmap_fake.free_tree);
	vmap_tree_init(&vmap_fake.busy_tree);
	vmap_tree_init(&vmap_fake.lazy_tree);
	vmap_fake.lazy_pages = 0;
	vmap_fake.ptes.clear();
	vmap_fake.flushes.clear();
	vmap_fake.fail_map_after = -1;
	vmap_fake.spare = nullptr;
	auto *all = static_cast<struct vmap_area *>(kmem_cache_zalloc(vmap_area_cachep, GFP_KERNEL));
	all->va_start = VMAP_WINDOW_START;
	all->va_end = VMAP_WINDOW_END;
	insert_vmap_area_augment(all, &vmap_fake.free_tree);
}

bool vmap_teardown()
{
	__purge_vmap_area_lazy(~0UL, 0, false);
	bool whole = false;
	if (!list_empty(&vmap_fake.free_tree.head)) {
		auto *va = list_first_entry(&vmap_fake.free_tree.head, struct vmap_area, list);
		whole = va->va_start == VMAP_WINDOW_START && va->va_end == VMAP_WINDOW_END &&
			va->list.next == &vmap_fake.free_tree.head;
	}
	while (!list_empty(&vmap_fake.free_tree.head)) {
		auto *va = list_first_entry(&vmap_fake.free_tree.head, struct vmap_area, list);
		unlink_vmap_area_augment(va, &vmap_fake.free_tree);
		kmem_cache_free(vmap_area_cachep, va);
	}
	kmem_cache_free(vmap_area_cachep, vmap_fake.spare);
	vmap_fake.spare = nullptr;
	return whole;
}
} // namespace host

using host::vmap_fake;

__weak unsigned long __FIXADDR_TOP = 0xfffff000UL;

__weak struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
					 unsigned long vend, int, gfp_t gfp, unsigned long va_flags, struct vm_struct *vm)
{
	auto *va = static_cast<struct vmap_area *>(kmem_cache_zalloc(vmap_area_cachep, gfp));
	if (!va)
		return ERR_PTR<struct vmap_area>(-ENOMEM);
	const unsigned long addr = va_alloc(&vmap_fake.free_tree, size, align, vstart, vend, &vmap_fake.spare);
	if (addr == VA_ALLOC_FAILED) {
		kmem_cache_free(vmap_area_cachep, va);
		return ERR_PTR<struct vmap_area>(-EBUSY);
	}
	va->va_start = addr;
	va->va_end = addr + size;
	va->vm = vm;
	va->flags = va_flags;
	insert_vmap_area(va, &vmap_fake.busy_tree);
	return va;
}

__weak struct vmap_area *find_unlink_vmap_area(unsigned long addr)
{
	struct vmap_area *va = vmap_tree_find(&vmap_fake.busy_tree, addr);
	if (va)
		unlink_vmap_area(va, &vmap_fake.busy_tree);
	return va;
}

__weak void free_vmap_area(struct vmap_area *va)
{
	unlink_vmap_area(va, &vmap_fake.busy_tree);
	merge_or_add_vmap_area_augment(va, &vmap_fake.free_tree);
}

__weak void free_vmap_area_noflush(struct vmap_area *va)
{
	vmap_fake.lazy_pages += va_size(va) / PAGE_SIZE;
	insert_vmap_area(va, &vmap_fake.lazy_tree);
}

__weak void vunmap_range_noflush(unsigned long start, unsigned long end)
{
	for (unsigned long a = start; a < end; a += PAGE_SIZE)
		vmap_fake.ptes.erase(a);
}

__weak void free_unmap_vmap_area(struct vmap_area *va)
{
	vunmap_range_noflush(va->va_start, va->va_end);
	free_vmap_area_noflush(va);
}

__weak int vmap_pages_range(unsigned long addr, unsigned long end, u64, struct page **pages, unsigned int)
{
	for (unsigned long i = 0; addr + i * PAGE_SIZE < end; i++) {
		if (vmap_fake.fail_map_after == 0)
			return -ENOMEM;
		if (vmap_fake.fail_map_after > 0)
			vmap_fake.fail_map_after--;
		if (WARN_ON(vmap_fake.ptes.count(addr + i * PAGE_SIZE)))
			return -EBUSY;
		vmap_fake.ptes[addr + i * PAGE_SIZE] = pages[i];
	}
	return 0;
}

__weak void flush_tlb_kernel_range(unsigned long start, unsigned long end) { vmap_fake.flushes.emplace_back(start, end); }

__weak void vmap_purge_lock() {}
__weak void vmap_purge_unlock() {}

__weak bool __purge_vmap_area_lazy(unsigned long start, unsigned long end, bool)
{
	if (list_empty(&vmap_fake.lazy_tree.head))
		return false;
	const unsigned long s = list_first_entry(&vmap_fake.lazy_tree.head, struct vmap_area, list)->va_start;
	const unsigned long e = list_last_entry(&vmap_fake.lazy_tree.head, struct vmap_area, list)->va_end;
	flush_tlb_kernel_range(s < start ? s : start, e > end ? e : end);
	while (!list_empty(&vmap_fake.lazy_tree.head)) {
		auto *va = list_first_entry(&vmap_fake.lazy_tree.head, struct vmap_area, list);
		unlink_vmap_area(va, &vmap_fake.lazy_tree);
		vmap_fake.lazy_pages -= va_size(va) / PAGE_SIZE;
		merge_or_add_vmap_area_augment(va, &vmap_fake.free_tree);
	}
	return true;
}

// The window readers a block read hands its pieces to: the block tests
// read nothing, so they take every piece whole.
__weak size_t aligned_vread_iter(struct iov_iter *, const char *, size_t count) { return count; }
__weak size_t vread_zero_iter(struct iov_iter *, size_t count) { return count; }
