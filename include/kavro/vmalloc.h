// Virtually contiguous kernel memory: any size, mapped page by page.
#pragma once

#include <kavro/gfp.h>
#include <kavro/types.h>

void *vmalloc_noprof(size_t size);
void *vzalloc_noprof(size_t size);
// Zeroed memory on the given node (-1: any), or null.
void *vzalloc_node_noprof(size_t size, int node);
// The general form: alignment, allocation flags, node and the caller to
// charge the allocation to.
void *__vmalloc_node_noprof(size_t size, unsigned long align, gfp_t gfp, int node, const void *caller);
// Frees a block of any of the above; null is ignored.
void vfree(const void *addr);
// Frees later from a work item: for callers that may not sleep.
void vfree_atomic(const void *addr);

void *vmalloc_node_noprof(size_t size, int node);
void *__vmalloc_noprof(size_t size, gfp_t gfp);
// Zeroed, page-aligned and mappable into user space.
void *vmalloc_user_noprof(size_t size);
void *vmalloc_32_noprof(size_t size);
void *vmalloc_32_user_noprof(size_t size);
// Asks for huge mappings where the processor allows them; here it is
// plain vmalloc with the caller's flags.
void *vmalloc_huge_noprof(size_t size, gfp_t gfp);
// Resizes a block, keeping its contents; the same address when it fits.
void *vrealloc_noprof(const void *p, size_t size, gfp_t gfp);

inline void *vmalloc(size_t size) { return vmalloc_noprof(size); }
inline void *vmalloc_user(size_t size) { return vmalloc_user_noprof(size); }
inline void *vmalloc_32_user(size_t size) { return vmalloc_32_user_noprof(size); }
inline void *vrealloc(const void *p, size_t size, gfp_t gfp) { return vrealloc_noprof(p, size, gfp); }
inline void *vzalloc(size_t size) { return vzalloc_noprof(size); }
inline void *vzalloc_node(size_t size, int node) { return vzalloc_node_noprof(size, node); }
inline void *__vmalloc_node(size_t size, unsigned long align, gfp_t gfp, int node, const void *caller)
{
	return __vmalloc_node_noprof(size, align, gfp, node, caller);
}

struct iov_iter;
struct vm_area_struct;

// Copies count bytes of the kernel virtual range at addr into iter, holes
// and unreadable areas as zeros: the bytes delivered, fewer only when the
// iterator could not take them all.
long vread_iter(struct iov_iter *iter, const char *addr, size_t count);
// Maps size bytes of the user-mappable area at kaddr, from page pgoff on,
// at uaddr of a user mapping: 0, -EINVAL or the page insertion's error.
int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr, unsigned long pgoff,
				unsigned long size);
// The same for the whole user mapping.
int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff);

// Sets up the kernel's virtual areas once the slab allocator runs.
void vmalloc_init();
