// Virtually contiguous memory before the virtual allocator exists.
#include <kavro/slab.h>
#include <kavro/vmalloc.h>

// Stand-in until vmalloc is built: virtually contiguous memory comes from kmalloc, which is physically contiguous as well.
__weak void *vmalloc_noprof(size_t size) { return size ? kmalloc(size, GFP_KERNEL) : nullptr; }
__weak void *vzalloc_noprof(size_t size) { return size ? kzalloc(size, GFP_KERNEL) : nullptr; }
__weak void *vzalloc_node_noprof(size_t size, int node) { return vzalloc_noprof(size); }
__weak void *__vmalloc_node_noprof(size_t size, unsigned long align, gfp_t gfp, int node, const void *caller)
{
	return size ? kmalloc(size, gfp) : nullptr;
}
__weak void vfree(const void *addr) { kfree(addr); }
