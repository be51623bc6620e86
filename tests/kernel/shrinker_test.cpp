// Shrinkers: registration, the scan target from count, priority and cost,
// batches, carried-over work, scan_stop and drop_slab.
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/ktest.h>
#include <kavro/shrinker.h>

namespace {
struct fake_cache {
	unsigned long objects;   // what count reports
	unsigned long calls;     // scan calls
	unsigned long scanned;   // objects asked for in all
	unsigned long stop_after; // scan_stop from this call on (0: never)
	bool frees;              // scanning frees what it is asked for
};

unsigned long fake_count(struct shrinker *s, struct shrink_request *)
{
	return static_cast<struct fake_cache *>(s->owner_data)->objects;
}

unsigned long fake_scan(struct shrinker *s, struct shrink_request *req)
{
	auto *c = static_cast<struct fake_cache *>(s->owner_data);
	c->calls++;
	if (c->stop_after && c->calls >= c->stop_after)
		return scan_stop;
	c->scanned += req->scan_target;
	if (!c->frees)
		return 0;
	const unsigned long n = req->scan_target < c->objects ? req->scan_target : c->objects;
	c->objects -= n;
	return n;
}

struct shrinker *make(struct fake_cache *c)
{
	struct shrinker *s = shrinker_alloc(SHRINKER_PER_GROUP, "fake-%d", 1);
	if (!s)
		return nullptr;
	s->count_fn = fake_count;
	s->scan_fn = fake_scan;
	s->owner_data = c;
	shrinker_register(s);
	return s;
}
} // namespace

KTEST(shrinker, scan_targets_batches_and_deferred_work)
{
	struct fake_cache c = {1000, 0, 0, 0, false};
	struct shrinker *s = make(&c);
	KEXPECT_TRUE(s);
	if (!s)
		return;
	KEXPECT_EQ(s->flags, SHRINKER_ALLOCATED | SHRINKER_REGISTERED);
	KEXPECT_EQ(s->recreate_cost, 2);
	// Priority 12: (1000 >> 12) * 4 / 2 = 0: nothing, nothing deferred.
	shrink_slab(GFP_KERNEL, 0, nullptr, 12);
	KEXPECT_EQ(c.calls, 0UL);
	KEXPECT_EQ(atomic_long_read(s->deferred), 0L);
	// Priority 0: 2000 asked, in batches of 128 while 128 or more remain
	// and 1000 or more remain: 15 calls; 80 carried over.
	shrink_slab(GFP_KERNEL, 0, nullptr, 0);
	KEXPECT_EQ(c.calls, 15UL);
	KEXPECT_EQ(c.scanned, 1920UL);
	KEXPECT_EQ(atomic_long_read(s->deferred), 80L);
	// A small cache is asked for its whole target in one call.
	atomic_long_set(s->deferred, 0);
	c = {50, 0, 0, 0, false};
	shrink_slab(GFP_KERNEL, 0, nullptr, 0);
	KEXPECT_EQ(c.calls, 1UL);
	KEXPECT_EQ(c.scanned, 100UL);
	// scan_stop ends the call; the work stays deferred.
	atomic_long_set(s->deferred, 0);
	c = {1000, 0, 0, 3, false};
	shrink_slab(GFP_KERNEL, 0, nullptr, 0);
	KEXPECT_EQ(c.calls, 3UL);
	KEXPECT_EQ(c.scanned, 256UL);
	KEXPECT_EQ(atomic_long_read(s->deferred), 2000L - 256);
	// Cheap objects: half the cache per call.
	atomic_long_set(s->deferred, 0);
	s->recreate_cost = 0;
	c = {1000, 0, 0, 0, false};
	shrink_slab(GFP_KERNEL, 0, nullptr, 12);
	KEXPECT_EQ(c.scanned, 384UL);
	// An empty cache is passed over.
	c = {count_empty, 0, 0, 0, false};
	shrink_slab(GFP_KERNEL, 0, nullptr, 0);
	KEXPECT_EQ(c.calls, 0UL);
	shrinker_free(s);
	// Once freed it is not called any more.
	c = {1000, 0, 0, 0, false};
	shrink_slab(GFP_KERNEL, 0, nullptr, 0);
	KEXPECT_EQ(c.calls, 0UL);
	shrinker_free(nullptr);
}

KTEST(shrinker, drop_slab_empties_the_caches)
{
	struct fake_cache c = {5000, 0, 0, 0, true};
	struct shrinker *s = make(&c);
	KEXPECT_TRUE(s);
	if (!s)
		return;
	drop_slab();
	KEXPECT_EQ(c.objects, 0UL);
	shrinker_free(s);
	// A shrinker not made by shrinker_alloc is refused.
	struct shrinker local = {};
	shrinker_register(&local);
	KEXPECT_FALSE(local.flags & SHRINKER_REGISTERED);
}
