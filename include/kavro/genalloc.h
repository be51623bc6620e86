// Special-memory pools: allocations carved out of regions of memory the
// general allocators do not manage (device-local memory, reserved record
// areas). Each region (chunk) is tracked by a bitmap of 2^order-byte
// granules; allocation and release are lock-free and run under RCU.
#pragma once

#include <kavro/atomic.h>
#include <kavro/list.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct device;
struct gen_pool;

// A bus address as a device sees it (the same type the scatter-gather
// code uses).
using dma_addr_t = u64;

// A fit function: the first granule of a run of nr free granules in map
// (size granules, starting the search at start), or a value >= size when
// there is none. start_addr is the chunk's first byte.
using genpool_algo_t = unsigned long (*)(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
					 void *data, struct gen_pool *pool, unsigned long start_addr);

struct gen_pool {
	spinlock_word lock;      // serialises chunk additions
	struct list_head chunks; // read under RCU
	int granule_order;
	genpool_algo_t fit_fn;
	void *fit_data;
	const char *name;
};

struct gen_pool_region {
	struct list_head next_chunk;
	atomic_long_t free_bytes;
	phys_addr_t phys_base;
	void *owner;
	unsigned long first_byte;
	unsigned long last_byte;
	unsigned long bits[]; // one bit per granule, set = allocated
};

// Data of gen_pool_first_fit_align: the alignment in bytes.
struct genpool_data_align {
	int align;
};

// Data of gen_pool_fixed_alloc: the offset from the chunk start in bytes.
struct genpool_data_fixed {
	unsigned long offset;
};

struct gen_pool *gen_pool_create(int min_alloc_order, int nid);
int gen_pool_add_owner(struct gen_pool *pool, unsigned long addr, phys_addr_t phys, size_t size, int nid, void *owner);
void gen_pool_destroy(struct gen_pool *pool);
unsigned long gen_pool_alloc_algo_owner(struct gen_pool *pool, size_t size, genpool_algo_t algo, void *data,
					void **owner);
void gen_pool_free_owner(struct gen_pool *pool, unsigned long addr, size_t size, void **owner);
phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr);
void gen_pool_for_each_chunk(struct gen_pool *pool,
			     void (*func)(struct gen_pool *pool, struct gen_pool_region *chunk, void *data), void *data);
bool gen_pool_has_addr(struct gen_pool *pool, unsigned long start, size_t size);
size_t gen_pool_avail(struct gen_pool *pool);
size_t gen_pool_size(struct gen_pool *pool);
void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data);

void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, dma_addr_t *dma);
void *gen_pool_dma_alloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo, void *data);
void *gen_pool_dma_alloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align);
void *gen_pool_dma_zalloc(struct gen_pool *pool, size_t size, dma_addr_t *dma);
void *gen_pool_dma_zalloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo, void *data);
void *gen_pool_dma_zalloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align);

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
				 void *data, struct gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
				       void *data, struct gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
				   void *data, struct gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size, unsigned long start,
					     unsigned int nr, void *data, struct gen_pool *pool,
					     unsigned long start_addr);
unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
				void *data, struct gen_pool *pool, unsigned long start_addr);

struct gen_pool *devm_gen_pool_create(struct device *dev, int min_alloc_order, int nid, const char *name);
struct gen_pool *gen_pool_get(struct device *dev, const char *name);
void devm_gen_pool_release(struct device *dev, void *res);
int devm_gen_pool_match(struct device *dev, void *res, void *data);

// The common forms.
inline int gen_pool_add_virt(struct gen_pool *pool, unsigned long addr, phys_addr_t phys, size_t size, int nid)
{
	return gen_pool_add_owner(pool, addr, phys, size, nid, nullptr);
}
inline int gen_pool_add(struct gen_pool *pool, unsigned long addr, size_t size, int nid)
{
	return gen_pool_add_owner(pool, addr, ~static_cast<phys_addr_t>(0), size, nid, nullptr);
}
inline unsigned long gen_pool_alloc_owner(struct gen_pool *pool, size_t size, void **owner)
{
	return gen_pool_alloc_algo_owner(pool, size, pool->fit_fn, pool->fit_data, owner);
}
inline unsigned long gen_pool_alloc_algo(struct gen_pool *pool, size_t size, genpool_algo_t algo, void *data)
{
	return gen_pool_alloc_algo_owner(pool, size, algo, data, nullptr);
}
inline unsigned long gen_pool_alloc(struct gen_pool *pool, size_t size)
{
	return gen_pool_alloc_algo_owner(pool, size, pool->fit_fn, pool->fit_data, nullptr);
}
inline void gen_pool_free(struct gen_pool *pool, unsigned long addr, size_t size)
{
	gen_pool_free_owner(pool, addr, size, nullptr);
}
