// Special-memory pools.
//
// A pool is a list of chunks of caller-supplied memory, each with a bitmap
// of granules. Allocation searches the chunks under RCU with the pool's fit
// function and claims the granules with compare-and-exchange on the bitmap
// words, so allocation and release never take a lock; only adding a chunk
// does.
#include <kavro/bitmap.h>
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/devres.h>
#include <kavro/errno.h>
#include <kavro/genalloc.h>
#include <kavro/math.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>

namespace {

inline size_t chunk_size(const struct gen_pool_region *chunk)
{
	return chunk->last_byte - chunk->first_byte + 1;
}

// Sets the bits of mask in *p unless one of them is set already; true
// when one was.
bool set_bits_ll(unsigned long *p, unsigned long mask)
{
	unsigned long val = __atomic_load_n(p, __ATOMIC_RELAXED);

	do {
		if (val & mask)
			return true;
	} while (!__atomic_compare_exchange_n(p, &val, val | mask, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
	return false;
}

// Clears the bits of mask in *p unless one of them is clear already; true
// when one was.
bool clear_bits_ll(unsigned long *p, unsigned long mask)
{
	unsigned long val = __atomic_load_n(p, __ATOMIC_RELAXED);

	do {
		if ((val & mask) != mask)
			return true;
	} while (!__atomic_compare_exchange_n(p, &val, val & ~mask, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
	return false;
}

// Sets nr bits from start word by word; on a word whose part is taken the
// number of bits left unset (including that word's) is returned, else 0.
unsigned long bitmap_set_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned long end = start + nr;
	unsigned long bits_to_set = BITS_PER_LONG - (start % BITS_PER_LONG);
	unsigned long mask = BITMAP_FIRST_WORD_MASK(start);

	while (nr >= bits_to_set) {
		if (set_bits_ll(p, mask))
			return nr;
		nr -= bits_to_set;
		bits_to_set = BITS_PER_LONG;
		mask = ~0UL;
		p++;
	}
	if (nr) {
		mask &= BITMAP_LAST_WORD_MASK(end);
		if (set_bits_ll(p, mask))
			return nr;
	}
	return 0;
}

// The same for clearing: the number of bits left set, else 0.
unsigned long bitmap_clear_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned long end = start + nr;
	unsigned long bits_to_clear = BITS_PER_LONG - (start % BITS_PER_LONG);
	unsigned long mask = BITMAP_FIRST_WORD_MASK(start);

	while (nr >= bits_to_clear) {
		if (clear_bits_ll(p, mask))
			return nr;
		nr -= bits_to_clear;
		bits_to_clear = BITS_PER_LONG;
		mask = ~0UL;
		p++;
	}
	if (nr) {
		mask &= BITMAP_LAST_WORD_MASK(end);
		if (clear_bits_ll(p, mask))
			return nr;
	}
	return 0;
}

} // namespace

struct gen_pool *gen_pool_create(int min_alloc_order, int nid)
{
	auto *pool = static_cast<struct gen_pool *>(kmalloc(sizeof(struct gen_pool), GFP_KERNEL));

	if (!pool)
		return nullptr;
	spin_lock_init(&pool->lock);
	INIT_LIST_HEAD(&pool->chunks);
	pool->granule_order = min_alloc_order;
	pool->fit_fn = gen_pool_first_fit;
	pool->fit_data = nullptr;
	pool->name = nullptr;
	return pool;
}

int gen_pool_add_owner(struct gen_pool *pool, unsigned long addr, phys_addr_t phys, size_t size, int nid, void *owner)
{
	unsigned long nbits = size >> pool->granule_order;
	size_t nbytes = sizeof(struct gen_pool_region) + BITS_TO_LONGS(nbits) * sizeof(unsigned long);

	auto *chunk = static_cast<struct gen_pool_region *>(vzalloc_node(nbytes, nid));
	if (!chunk)
		return -ENOMEM;
	chunk->phys_base = phys;
	chunk->first_byte = addr;
	chunk->last_byte = addr + size - 1;
	chunk->owner = owner;
	atomic_long_set(&chunk->free_bytes, size);

	spin_lock(&pool->lock);
	list_add_rcu(&chunk->next_chunk, &pool->chunks);
	spin_unlock(&pool->lock);
	return 0;
}

phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr)
{
	struct gen_pool_region *chunk;
	phys_addr_t paddr = ~static_cast<phys_addr_t>(0);

	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
		if (addr >= chunk->first_byte && addr <= chunk->last_byte) {
			paddr = chunk->phys_base + (addr - chunk->first_byte);
			break;
		}
	}
	rcu_read_unlock();
	return paddr;
}

void gen_pool_destroy(struct gen_pool *pool)
{
	int order = pool->granule_order;

	while (!list_empty(&pool->chunks)) {
		auto *chunk = list_first_entry(&pool->chunks, struct gen_pool_region, next_chunk);
		list_del(&chunk->next_chunk);
		unsigned long end_bit = chunk_size(chunk) >> order;
		// Memory still handed out would outlive its pool.
		BUG_ON(find_next_bit(chunk->bits, end_bit, 0) < end_bit);
		vfree(chunk);
	}
	kfree_const(pool->name);
	kfree(pool);
}

unsigned long gen_pool_alloc_algo_owner(struct gen_pool *pool, size_t size, genpool_algo_t algo, void *data,
					void **owner)
{
	struct gen_pool_region *chunk;
	unsigned long addr = 0;
	int order = pool->granule_order;

	if (owner)
		*owner = nullptr;
	if (size == 0)
		return 0;
	// Sizes near the top of the address space cannot be served.
	if (size > ~0UL - ((1UL << order) - 1))
		return 0;
	unsigned long nbits = (size + (1UL << order) - 1) >> order;

	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
		if (size > static_cast<unsigned long>(atomic_long_read(&chunk->free_bytes)))
			continue;
		unsigned long end_bit = chunk_size(chunk) >> order;
		unsigned long start_bit = 0;
		for (;;) {
			start_bit = algo(chunk->bits, end_bit, start_bit, nbits, data, pool, chunk->first_byte);
			if (start_bit >= end_bit)
				break;
			unsigned long remain = bitmap_set_ll(chunk->bits, start_bit, nbits);
			if (remain) {
				// Someone else took part of the run: give back what
				// this attempt set and search again.
				remain = bitmap_clear_ll(chunk->bits, start_bit, nbits - remain);
				BUG_ON(remain);
				continue;
			}
			addr = chunk->first_byte + (start_bit << order);
			atomic_long_sub(nbits << order, &chunk->free_bytes);
			if (owner)
				*owner = chunk->owner;
			break;
		}
		if (addr)
			break;
	}
	rcu_read_unlock();
	return addr;
}

void gen_pool_free_owner(struct gen_pool *pool, unsigned long addr, size_t size, void **owner)
{
	struct gen_pool_region *chunk;
	int order = pool->granule_order;

	if (owner)
		*owner = nullptr;
	unsigned long nbits = size ? ((size - 1) >> order) + 1 : 0;

	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
		if (addr < chunk->first_byte || addr > chunk->last_byte)
			continue;
		// The range must lie within the chunk and be allocated.
		BUG_ON(size && size - 1 > chunk->last_byte - addr);
		unsigned long start_bit = (addr - chunk->first_byte) >> order;
		unsigned long end_bit = chunk_size(chunk) >> order;
		BUG_ON(start_bit > end_bit || nbits > end_bit - start_bit);
		unsigned long remain = bitmap_clear_ll(chunk->bits, start_bit, nbits);
		BUG_ON(remain);
		atomic_long_add(nbits << order, &chunk->free_bytes);
		if (owner)
			*owner = chunk->owner;
		rcu_read_unlock();
		return;
	}
	rcu_read_unlock();
	// An address that no chunk holds was never handed out by this pool.
	BUG();
}

void gen_pool_for_each_chunk(struct gen_pool *pool,
			     void (*func)(struct gen_pool *pool, struct gen_pool_region *chunk, void *data), void *data)
{
	struct gen_pool_region *chunk;

	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
		func(pool, chunk, data);
	rcu_read_unlock();
}

bool gen_pool_has_addr(struct gen_pool *pool, unsigned long start, size_t size)
{
	struct gen_pool_region *chunk;
	bool found = false;

	if (!size || size - 1 > ~0UL - start)
		return false;
	unsigned long end = start + size - 1;
	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
		if (start >= chunk->first_byte && end <= chunk->last_byte) {
			found = true;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

size_t gen_pool_avail(struct gen_pool *pool)
{
	struct gen_pool_region *chunk;
	size_t avail = 0;

	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
		avail += atomic_long_read(&chunk->free_bytes);
	rcu_read_unlock();
	return avail;
}

size_t gen_pool_size(struct gen_pool *pool)
{
	struct gen_pool_region *chunk;
	size_t size = 0;

	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
		size += chunk_size(chunk);
	rcu_read_unlock();
	return size;
}

void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data)
{
	rcu_read_lock();
	pool->fit_fn = algo ? algo : gen_pool_first_fit;
	pool->fit_data = data;
	rcu_read_unlock();
}

void *gen_pool_dma_alloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo, void *data)
{
	if (!pool)
		return nullptr;
	unsigned long vaddr = gen_pool_alloc_algo(pool, size, algo, data);
	if (!vaddr)
		return nullptr;
	if (dma)
		*dma = gen_pool_virt_to_phys(pool, vaddr);
	return reinterpret_cast<void *>(vaddr);
}

void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, dma_addr_t *dma)
{
	if (!pool)
		return nullptr;
	return gen_pool_dma_alloc_algo(pool, size, dma, pool->fit_fn, pool->fit_data);
}

void *gen_pool_dma_alloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
	struct genpool_data_align data = {align};

	return gen_pool_dma_alloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

void *gen_pool_dma_zalloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo, void *data)
{
	void *vaddr = gen_pool_dma_alloc_algo(pool, size, dma, algo, data);

	if (vaddr)
		memset(vaddr, 0, size);
	return vaddr;
}

void *gen_pool_dma_zalloc(struct gen_pool *pool, size_t size, dma_addr_t *dma)
{
	if (!pool)
		return nullptr;
	return gen_pool_dma_zalloc_algo(pool, size, dma, pool->fit_fn, pool->fit_data);
}

void *gen_pool_dma_zalloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
	struct genpool_data_align data = {align};

	return gen_pool_dma_zalloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
				 void *data, struct gen_pool *pool, unsigned long start_addr)
{
	return bitmap_find_next_zero_area(map, size, start, nr, 0);
}

unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
				       void *data, struct gen_pool *pool, unsigned long start_addr)
{
	auto *alignment = static_cast<struct genpool_data_align *>(data);
	int order = pool ? pool->granule_order : 0;
	unsigned long align = alignment->align > 0 ? alignment->align : 1;

	unsigned long align_mask = ((align + (1UL << order) - 1) >> order) - 1;
	unsigned long align_off = (start_addr & (align - 1)) >> order;
	return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, align_off);
}

unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
				   void *data, struct gen_pool *pool, unsigned long start_addr)
{
	auto *fixed = static_cast<struct genpool_data_fixed *>(data);
	int order = pool ? pool->granule_order : 0;

	unsigned long offset_bit = fixed->offset >> order;
	if (WARN_ON(fixed->offset & ((1UL << order) - 1)))
		return size;
	unsigned long start_bit = bitmap_find_next_zero_area(map, size, start + offset_bit, nr, 0);
	if (start_bit != offset_bit)
		start_bit = size;
	return start_bit;
}

unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size, unsigned long start,
					     unsigned int nr, void *data, struct gen_pool *pool,
					     unsigned long start_addr)
{
	unsigned long align_mask = roundup_pow_of_two(nr) - 1;

	return bitmap_find_next_zero_area(map, size, start, nr, align_mask);
}

unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
				void *data, struct gen_pool *pool, unsigned long start_addr)
{
	unsigned long start_bit = size;
	unsigned long len = size + 1;
	unsigned long index = bitmap_find_next_zero_area(map, size, start, nr, 0);

	while (index < size) {
		unsigned long next_bit = find_next_bit(map, size, index + nr);
		if (next_bit - index < len) {
			len = next_bit - index;
			start_bit = index;
			if (len == nr)
				return start_bit;
		}
		index = bitmap_find_next_zero_area(map, size, next_bit + 1, nr, 0);
	}
	return start_bit;
}

void devm_gen_pool_release(struct device *dev, void *res)
{
	gen_pool_destroy(*static_cast<struct gen_pool **>(res));
}

int devm_gen_pool_match(struct device *dev, void *res, void *data)
{
	struct gen_pool **p = static_cast<struct gen_pool **>(res);
	const char *name = static_cast<const char *>(data);

	// A null name matches only an unnamed pool.
	if (!name || !(*p)->name)
		return !name && !(*p)->name;
	return !strcmp((*p)->name, name);
}

struct gen_pool *gen_pool_get(struct device *dev, const char *name)
{
	auto *p = static_cast<struct gen_pool **>(
		devres_find(dev, devm_gen_pool_release, devm_gen_pool_match, const_cast<char *>(name)));
	return p ? *p : nullptr;
}

struct gen_pool *devm_gen_pool_create(struct device *dev, int min_alloc_order, int nid, const char *name)
{
	const char *pool_name = nullptr;

	// The name must pick one pool of the device.
	if (gen_pool_get(dev, name))
		return ERR_PTR<struct gen_pool>(-EINVAL);
	if (name) {
		pool_name = kstrdup_const(name, GFP_KERNEL);
		if (!pool_name)
			return ERR_PTR<struct gen_pool>(-ENOMEM);
	}
	auto **ptr = static_cast<struct gen_pool **>(devres_alloc(devm_gen_pool_release, sizeof(struct gen_pool *),
								  GFP_KERNEL));
	if (!ptr)
		goto free_name;
	{
		struct gen_pool *pool = gen_pool_create(min_alloc_order, nid);
		if (!pool)
			goto free_devres;
		*ptr = pool;
		pool->name = pool_name;
		devres_add(dev, ptr);
		return pool;
	}

free_devres:
	devres_free(ptr);
free_name:
	kfree_const(pool_name);
	return ERR_PTR<struct gen_pool>(-ENOMEM);
}
