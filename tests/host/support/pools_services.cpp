// Host versions of the services the special-memory and object pools use:
// virtually contiguous memory and the lookup of a device's managed records.
// Weak, so that the real routines take over once they are part of the
// library, and so that a test program can keep device records of its own.
#include <kavro/devres.h>
#include <kavro/slab.h>
#include <kavro/vmalloc.h>
#include "host_layer.h"

// Virtually contiguous memory comes from the host allocator through kmalloc,
// so that failure injection and the live-allocation count cover it.
__weak void *vmalloc_noprof(size_t size) { return size ? kmalloc(size, GFP_KERNEL) : nullptr; }
__weak void *vzalloc_noprof(size_t size) { return size ? kzalloc(size, GFP_KERNEL) : nullptr; }
__weak void *vzalloc_node_noprof(size_t size, int node) { return vzalloc_noprof(size); }
__weak void *__vmalloc_node_noprof(size_t size, unsigned long align, gfp_t gfp, int node, const void *caller)
{
	return size ? kmalloc(size, gfp) : nullptr;
}
__weak void vfree(const void *addr) { kfree(addr); }

// The library's host devres records are not kept per device, so none is found.
__weak void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	return nullptr;
}
