// Memory pools: allocators that keep a reserve of elements so that I/O
// paths make progress under memory pressure.
#pragma once

#include <kavro/gfp.h>
#include <kavro/types.h>

struct kmem_cache;

using mempool_alloc_t = void *(gfp_t gfp_mask, void *pool_data);
using mempool_free_t = void(void *element, void *pool_data);

struct mempool_s;
using mempool_t = struct mempool_s;

mempool_t *mempool_create_node_noprof(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
				      void *pool_data, gfp_t gfp_mask, int node_id);
void *mempool_alloc_noprof(mempool_t *pool, gfp_t gfp_mask);
void mempool_free(void *element, mempool_t *pool);
void mempool_destroy(mempool_t *pool);

// Element operations backed by a slab cache (the pool data).
void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);

inline mempool_t *mempool_create_slab_pool(int min_nr, struct kmem_cache *cache)
{
	return mempool_create_node_noprof(min_nr, mempool_alloc_slab, mempool_free_slab, cache, GFP_KERNEL, -1);
}
inline void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask) { return mempool_alloc_noprof(pool, gfp_mask); }
