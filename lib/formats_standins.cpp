// Services of the networking and crypto subsystems that the attribute,
// firmware-package and scatter-gather code call before those subsystems
// are built. Every definition is weak: the real one replaces it.
#include <kavro/mempool.h>
#include <kavro/page_alloc.h>
#include <kavro/scatterlist.h>
#include <kavro/slab.h>
#include <kavro/pci.h>
#include <kavro/types.h>
#include <net/netlink.h>
#include <net/skbuff.h>

// Stand-in until socket buffers exist: appends to the linear area, which the caller has checked for room.
__weak void *skb_put(struct sk_buff *skb, unsigned int len)
{
	void *tmp = skb->tail;

	skb->tail += len;
	skb->len += len;
	return tmp;
}

// Stand-in until netlink tracing exists: the hook has nothing to report to.
__weak void do_trace_netlink_extack(const char *msg) {}

// Stand-in until the PCI core exists: no device is a PCI function yet.
__weak struct pci_dev *to_pci_dev(struct device *dev) { return nullptr; }

// Stand-in until virtual memory exists: user pages are never pinned yet, so there is nothing to release.
__weak void unpin_user_page(struct page *page) {}

// Stand-in until the allocators provide memory pools: a pool keeps min_nr
// elements in reserve and hands them out when the allocator fails.
struct mempool_s {
	int min_nr, curr_nr;
	void **elements;
	mempool_alloc_t *alloc;
	mempool_free_t *free;
	void *pool_data;
};

__weak void mempool_destroy(mempool_t *pool)
{
	if (!pool)
		return;
	while (pool->curr_nr)
		pool->free(pool->elements[--pool->curr_nr], pool->pool_data);
	kfree(pool->elements);
	kfree(pool);
}

__weak mempool_t *mempool_create_node_noprof(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
					     void *pool_data, gfp_t gfp_mask, int node_id)
{
	if (min_nr < 0)
		return nullptr;
	auto *pool = static_cast<mempool_t *>(kzalloc(sizeof(mempool_t), gfp_mask));
	if (!pool)
		return nullptr;
	pool->min_nr = min_nr;
	pool->alloc = alloc_fn;
	pool->free = free_fn;
	pool->pool_data = pool_data;
	pool->elements = static_cast<void **>(kmalloc((min_nr ? min_nr : 1) * sizeof(void *), gfp_mask));
	if (!pool->elements) {
		kfree(pool);
		return nullptr;
	}
	while (pool->curr_nr < min_nr) {
		void *element = alloc_fn(gfp_mask, pool_data);
		if (!element) {
			mempool_destroy(pool);
			return nullptr;
		}
		pool->elements[pool->curr_nr++] = element;
	}
	return pool;
}

__weak void *mempool_alloc_noprof(mempool_t *pool, gfp_t gfp_mask)
{
	void *element = pool->alloc(gfp_mask | __GFP_NOWARN, pool->pool_data);

	if (!element && pool->curr_nr)
		element = pool->elements[--pool->curr_nr];
	return element;
}

__weak void mempool_free(void *element, mempool_t *pool)
{
	if (!element)
		return;
	if (pool->curr_nr < pool->min_nr)
		pool->elements[pool->curr_nr++] = element;
	else
		pool->free(element, pool->pool_data);
}

__weak void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
	return kmem_cache_alloc(static_cast<struct kmem_cache *>(pool_data), gfp_mask);
}

__weak void mempool_free_slab(void *element, void *pool_data)
{
	kmem_cache_free(static_cast<struct kmem_cache *>(pool_data), element);
}
