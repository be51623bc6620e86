// Object pools: a fixed population of preallocated objects kept in one
// lock-free ring per possible CPU, for paths that must not call an
// allocator. Pop and push run with interrupts off on the calling CPU; pop
// moves on to the other CPUs' rings when the local one is empty.
#pragma once

#include <kavro/atomic.h>
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/dump_stack.h>
#include <kavro/gfp.h>
#include <kavro/refcount.h>
#include <kavro/types.h>

// One CPU's ring: free-running positions, the entries, and (in the same
// allocation, after the entries) that CPU's share of the objects.
struct objpool_ring {
	u32 take_pos;    // next entry to take
	u32 reserve_pos; // next entry reserved for a push
	u32 publish_pos; // end of the published entries
	u32 ring_mask;   // ring_capacity - 1
	void *entries[];
};

struct objpool_state;

// Initialises one object when the pool is made; non-zero stops the pool's
// creation with that error.
using objpool_init_obj_cb = int (*)(void *obj, void *context);
// Called once when the pool is freed.
using objpool_fini_cb = int (*)(struct objpool_state *pool, void *context);

struct objpool_state {
	int object_size;   // rounded up to a multiple of 4
	int object_count;  // objects created
	int cpu_count;     // possible CPUs
	int ring_capacity; // entries per ring: a power of two
	gfp_t alloc_flags;
	refcount_t refs;   // one per object and one for the pool
	unsigned long flags;
	struct objpool_ring **rings; // one per CPU id
	objpool_fini_cb release_fn;
	void *context;
};

// Objects a pool can hold, and the largest object size.
constexpr int OBJPOOL_NR_OBJECT_MAX = 1 << 24;
constexpr int OBJPOOL_OBJECT_SIZE_MAX = 1 << 16;

int objpool_init(struct objpool_state *pool, int nr_objs, int object_size, gfp_t gfp, void *context,
		 objpool_init_obj_cb objinit, objpool_fini_cb release);
void objpool_fini(struct objpool_state *pool);
int objpool_drop(void *obj, struct objpool_state *pool);
void objpool_free(struct objpool_state *pool);

// Takes the oldest published entry of one CPU's ring, or null.
inline void *__objpool_try_get_slot(struct objpool_state *pool, unsigned int cpu)
{
	struct objpool_ring *ring = pool->rings[cpu];
	u32 head = __atomic_load_n(&ring->take_pos, __ATOMIC_ACQUIRE);

	while (head != READ_ONCE(ring->publish_pos)) {
		// A take position read long before the publish position can
		// look further away than the ring holds: read it again. When it
		// has not moved the ring really is over-full (an object pushed
		// twice), and the entry is taken rather than spinning forever.
		if (unlikely(READ_ONCE(ring->publish_pos) - head - 1 >= static_cast<u32>(pool->object_count))) {
			u32 again = READ_ONCE(ring->take_pos);
			if (again != head) {
				head = again;
				continue;
			}
		}
		void *obj = READ_ONCE(ring->entries[head & ring->ring_mask]);
		if (__atomic_compare_exchange_n(&ring->take_pos, &head, head + 1, false, __ATOMIC_RELEASE,
						__ATOMIC_RELAXED))
			return obj;
	}
	return nullptr;
}

// An object from this CPU's ring or, failing that, from the other CPUs'
// rings in turn; null when the pool is empty.
inline void *objpool_pop(struct objpool_state *pool)
{
	void *obj = nullptr;
	unsigned long flags = arch_local_irq_save();
	unsigned int cpu = smp_processor_id();

	for (int i = 0; i < pool->cpu_count; i++) {
		if (cpu < nr_cpu_ids && pool->rings[cpu]) {
			obj = __objpool_try_get_slot(pool, cpu);
			if (obj)
				break;
		}
		cpu = cpumask_next(cpu, cpu_possible_mask);
		if (cpu >= nr_cpu_ids)
			cpu = cpumask_first(cpu_possible_mask);
	}
	arch_local_irq_restore(flags);
	return obj;
}

// Puts an object back on this CPU's ring.
inline void __objpool_try_add_slot(void *obj, struct objpool_state *pool, unsigned int cpu)
{
	struct objpool_ring *ring = pool->rings[cpu];
	u32 tail = READ_ONCE(ring->reserve_pos);

	do {
		u32 head = READ_ONCE(ring->take_pos);
		// More objects in a ring than the pool has means a double push.
		WARN_ON_ONCE(tail - head > static_cast<u32>(pool->object_count));
	} while (!__atomic_compare_exchange_n(&ring->reserve_pos, &tail, tail + 1, false, __ATOMIC_ACQUIRE,
					      __ATOMIC_RELAXED));
	WRITE_ONCE(ring->entries[tail & ring->ring_mask], obj);
	__atomic_store_n(&ring->publish_pos, tail + 1, __ATOMIC_RELEASE);
}

inline int objpool_push(void *obj, struct objpool_state *pool)
{
	unsigned long flags = arch_local_irq_save();

	__objpool_try_add_slot(obj, pool, smp_processor_id());
	arch_local_irq_restore(flags);
	return 0;
}
