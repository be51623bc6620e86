// Arrays of bucket spinlocks sized from the processor count.
#include <kavro/bucket_locks.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/math.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>

int __alloc_bucket_spinlocks(spinlock_word **locks, unsigned int *lock_mask, size_t max_size,
			     unsigned int cpu_mult, gfp_t gfp, const char *name, struct lock_class_key *key)
{
	u64 size = max_size;

	if (cpu_mult) {
		u64 nr_pcpus = min<u64>(cpumask_weight(cpu_possible_mask), 64);
		size = min<u64>(nr_pcpus * cpu_mult, max_size);
	}
	// The size is not rounded to a power of two: hash & (size - 1) never
	// exceeds size - 1, it only reaches fewer locks. No locks at all would
	// leave every index out of range, so there is always one.
	if (!size)
		size = 1;

	size_t bytes;
	if (size > U32_MAX || __builtin_mul_overflow(static_cast<size_t>(size), sizeof(spinlock_word), &bytes))
		return -ENOMEM;
	spinlock_word *tlocks = static_cast<spinlock_word *>(kvmalloc(bytes, gfp));
	if (!tlocks)
		return -ENOMEM;
	for (size_t i = 0; i < size; i++)
		spin_lock_init(&tlocks[i]);

	*locks = tlocks;
	*lock_mask = static_cast<unsigned int>(size - 1);
	return 0;
}

void free_bucket_spinlocks(spinlock_word *locks)
{
	kvfree(locks);
}
