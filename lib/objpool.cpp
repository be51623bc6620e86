// Object pools: creation, the final release and the dropping of objects.
//
// Every possible CPU gets one block holding its ring and its share of the
// objects, so that a CPU's objects sit next to its ring.
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/math.h>
#include <kavro/objpool.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>

namespace {

// Builds one CPU's ring with its share of the objects.
int objpool_init_ring(struct objpool_state *pool, struct objpool_ring *ring, int nr_objs, void *context,
		      objpool_init_obj_cb objinit)
{
	void *objs = reinterpret_cast<char *>(ring) + sizeof(struct objpool_ring) +
		     static_cast<size_t>(pool->ring_capacity) * sizeof(void *);

	ring->ring_mask = pool->ring_capacity - 1;
	for (int i = 0; i < nr_objs; i++) {
		void *obj = static_cast<char *>(objs) + static_cast<size_t>(i) * pool->object_size;
		if (objinit) {
			int rc = objinit(obj, context);
			if (rc)
				return rc;
		}
		ring->entries[ring->reserve_pos & ring->ring_mask] = obj;
		ring->reserve_pos++;
		ring->publish_pos++;
		pool->object_count++;
	}
	return 0;
}

// Blocking callers get page-granular memory; purely atomic ones, and any
// caller when that fails, get slab memory.
void *objpool_alloc_ring(size_t size, gfp_t gfp)
{
	void *ring = nullptr;

	if ((gfp & (GFP_ATOMIC | GFP_KERNEL)) != GFP_ATOMIC)
		ring = __vmalloc_node(size, sizeof(void *), gfp, NUMA_NO_NODE, __builtin_return_address(0));
	if (!ring)
		ring = kmalloc(size, gfp);
	if (ring)
		memset(ring, 0, size);
	return ring;
}

void objpool_fini_percpu_rings(struct objpool_state *pool)
{
	if (!pool->rings)
		return;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		kvfree(pool->rings[cpu]);
	kfree(pool->rings);
	pool->rings = nullptr;
}

int objpool_init_percpu_rings(struct objpool_state *pool, int nr_objs, void *context, objpool_init_obj_cb objinit)
{
	unsigned int cpu;
	int k = 0;

	for_each_possible_cpu(cpu) {
		// The first (nr_objs mod CPUs) CPUs take one object more.
		int nodes = nr_objs / pool->cpu_count;
		if (k < nr_objs % pool->cpu_count)
			nodes++;
		k++;

		// Large pools can ask for more than the address space holds.
		u64 bytes = sizeof(struct objpool_ring) + static_cast<u64>(pool->ring_capacity) * sizeof(void *) +
			    static_cast<u64>(nodes) * pool->object_size;
		if (bytes > static_cast<size_t>(-1))
			return -ENOMEM;
		auto *ring = static_cast<struct objpool_ring *>(objpool_alloc_ring(static_cast<size_t>(bytes),
										   pool->alloc_flags));
		if (!ring)
			return -ENOMEM;
		pool->rings[cpu] = ring;
		int rc = objpool_init_ring(pool, ring, nodes, context, objinit);
		if (rc)
			return rc;
	}
	return 0;
}

} // namespace

int objpool_init(struct objpool_state *pool, int nr_objs, int object_size, gfp_t gfp, void *context,
		 objpool_init_obj_cb objinit, objpool_fini_cb release)
{
	if (nr_objs <= 0 || nr_objs > OBJPOOL_NR_OBJECT_MAX || object_size <= 0 || object_size > OBJPOOL_OBJECT_SIZE_MAX)
		return -EINVAL;

	memset(pool, 0, sizeof(*pool));
	pool->object_size = (object_size + 3) & ~3;
	pool->cpu_count = cpumask_weight(cpu_possible_mask);
	pool->ring_capacity = static_cast<int>(roundup_pow_of_two(nr_objs));
	pool->alloc_flags = gfp & ~__GFP_ZERO;
	pool->context = context;
	pool->release_fn = release;

	pool->rings = static_cast<struct objpool_ring **>(kzalloc(nr_cpu_ids * sizeof(void *), pool->alloc_flags));
	if (!pool->rings)
		return -ENOMEM;

	int rc = objpool_init_percpu_rings(pool, nr_objs, context, objinit);
	if (rc) {
		objpool_fini_percpu_rings(pool);
		return rc;
	}
	refcount_set(&pool->refs, pool->object_count + 1);
	return 0;
}

void objpool_free(struct objpool_state *pool)
{
	if (!pool->rings)
		return;
	objpool_fini_percpu_rings(pool);
	if (pool->release_fn)
		pool->release_fn(pool, pool->context);
}

int objpool_drop(void *obj, struct objpool_state *pool)
{
	if (!obj || !pool)
		return -EINVAL;
	if (refcount_dec_and_test(&pool->refs)) {
		objpool_free(pool);
		return 0;
	}
	return -EAGAIN;
}

void objpool_fini(struct objpool_state *pool)
{
	int count = 1; // the pool's own reference

	while (objpool_pop(pool))
		count++;
	if (refcount_sub_and_test(count, &pool->refs))
		objpool_free(pool);
}
