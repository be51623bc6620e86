// Shrinkers: the registry of caches outside the page lists, and the scan
// that asks each for objects in proportion to its size and the pressure.
#include <kavro/bug.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/shrinker.h>
#include <kavro/slab.h>
#include <kavro/task_struct.h>
#include <kavro/vmstat.h>

namespace {
constexpr long SHRINK_BATCH = 128;
LIST_HEAD(shrinker_registry);
DEFINE_MUTEX(registry_mutex);

void shrinker_put(struct shrinker *s)
{
	if (refcount_dec_and_test(&s->ref_count))
		complete(&s->done);
}

void shrinker_free_rcu(struct rcu_callback *head)
{
	struct shrinker *s = container_of(head, struct shrinker, rcu);
	kfree(s->deferred);
	kfree(s);
}

unsigned long do_shrink_slab(struct shrink_request *req, struct shrinker *s, int priority)
{
	const long batch = s->batch_size ? s->batch_size : SHRINK_BATCH;
	const unsigned long freeable = s->count_fn(s, req);
	if (freeable == 0 || freeable == count_empty)
		return freeable;
	const long nr = atomic_long_xchg(s->deferred, 0);
	u64 delta;
	if (s->recreate_cost)
		delta = (static_cast<u64>(freeable >> priority) * 4) / static_cast<u64>(s->recreate_cost);
	else
		delta = freeable / 2;
	u64 total = static_cast<u64>(nr >> priority) + delta;
	if (total > 2ULL * freeable)
		total = 2ULL * freeable;
	unsigned long freed = 0;
	u64 scanned = 0;
	while (total >= static_cast<u64>(batch) || total >= freeable) {
		const unsigned long nr_to_scan =
			static_cast<unsigned long>(total < static_cast<u64>(batch) ? total : static_cast<u64>(batch));
		req->scan_target = nr_to_scan;
		req->scanned = nr_to_scan;
		const unsigned long ret = s->scan_fn(s, req);
		if (ret == scan_stop)
			break;
		freed += ret;
		count_vm_events(SLABS_SCANNED, static_cast<long>(req->scanned));
		total -= req->scanned < total ? req->scanned : total;
		scanned += req->scanned;
		cond_resched();
	}
	// What this call left undone waits for the next one, bounded.
	s64 next = static_cast<s64>(nr) + static_cast<s64>(delta) - static_cast<s64>(scanned);
	if (next < 0)
		next = 0;
	if (static_cast<u64>(next) > 2ULL * freeable)
		next = static_cast<s64>(2ULL * freeable);
	atomic_long_add(static_cast<long>(next), s->deferred);
	return freed;
}
} // namespace

struct shrinker *shrinker_alloc(unsigned int flags, const char *fmt, ...)
{
	auto *s = static_cast<struct shrinker *>(kzalloc(sizeof(struct shrinker), GFP_KERNEL));
	if (!s)
		return nullptr;
	s->deferred = static_cast<atomic_long_t *>(kzalloc(sizeof(atomic_long_t), GFP_KERNEL));
	if (!s->deferred) {
		kfree(s);
		return nullptr;
	}
	s->recreate_cost = 2;
	// Memory groups do not exist: a group-aware shrinker is a plain one.
	s->flags = (flags | SHRINKER_ALLOCATED) & ~SHRINKER_PER_GROUP;
	INIT_LIST_HEAD(&s->list_link);
	return s;
}

void shrinker_register(struct shrinker *s)
{
	if (WARN(!(s->flags & SHRINKER_ALLOCATED), "Must use shrinker_alloc() to dynamically allocate the shrinker"))
		return;
	mutex_lock(&registry_mutex);
	list_add_tail_rcu(&s->list_link, &shrinker_registry);
	s->flags |= SHRINKER_REGISTERED;
	mutex_unlock(&registry_mutex);
	init_completion(&s->done);
	refcount_set(&s->ref_count, 1);
}

void shrinker_free(struct shrinker *s)
{
	if (!s)
		return;
	if (s->flags & SHRINKER_REGISTERED) {
		// Running scans finish first.
		shrinker_put(s);
		wait_for_completion(&s->done);
		mutex_lock(&registry_mutex);
		list_del_rcu(&s->list_link);
		s->flags &= ~SHRINKER_REGISTERED;
		mutex_unlock(&registry_mutex);
	}
	call_rcu(&s->rcu, shrinker_free_rcu);
}

unsigned long shrink_slab(gfp_t gfp_mask, int nid, void *group, int priority)
{
	unsigned long freed = 0;
	struct shrinker *s;
	rcu_read_lock();
	list_for_each_entry_rcu(s, &shrinker_registry, list_link) {
		if (!refcount_inc_not_zero(&s->ref_count))
			continue;
		rcu_read_unlock();
		struct shrink_request req = {gfp_mask, nid, 0, 0, nullptr};
		const unsigned long ret = do_shrink_slab(&req, s, priority);
		if (ret != count_empty)
			freed += ret;
		rcu_read_lock();
		shrinker_put(s);
	}
	rcu_read_unlock();
	cond_resched();
	return freed;
}

void drop_slab(void)
{
	unsigned int shift = 0;
	unsigned long freed;
	do {
		if (fatal_signal_pending(get_current()))
			return;
		freed = shrink_slab(GFP_KERNEL, 0, nullptr, 0);
	} while ((freed >> shift++) > 1);
}
