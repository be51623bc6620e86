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

inline void *vmalloc(size_t size) { return vmalloc_noprof(size); }
inline void *vzalloc(size_t size) { return vzalloc_noprof(size); }
inline void *vzalloc_node(size_t size, int node) { return vzalloc_node_noprof(size, node); }
inline void *__vmalloc_node(size_t size, unsigned long align, gfp_t gfp, int node, const void *caller)
{
	return __vmalloc_node_noprof(size, align, gfp, node, caller);
}
