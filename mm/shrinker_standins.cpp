// The shrinker registry: memory reclaim calls these when it exists.
#include <kavro/bug.h>
#include <kavro/shrinker.h>
#include <kavro/slab.h>

// Stand-in until the shrinker registry exists: a zeroed shrinker that no reclaim pass ever calls.
__attribute__((weak)) struct shrinker *shrinker_alloc(unsigned int flags, const char *, ...)
{
	auto *s = static_cast<struct shrinker *>(kzalloc(sizeof(struct shrinker), GFP_KERNEL));
	if (!s)
		return nullptr;
	s->recreate_cost = 2;
	s->flags = (flags | SHRINKER_ALLOCATED) & ~SHRINKER_PER_GROUP;
	return s;
}

// Stand-in until the shrinker registry exists: marked registered; nothing reclaims yet.
__attribute__((weak)) void shrinker_register(struct shrinker *s)
{
	if (WARN(!(s->flags & SHRINKER_ALLOCATED), "Must use shrinker_alloc() to dynamically allocate the shrinker"))
		return;
	s->flags |= SHRINKER_REGISTERED;
}

// Stand-in until the shrinker registry exists: nothing calls the shrinker, so freeing it is all there is.
__attribute__((weak)) void shrinker_free(struct shrinker *s) { kfree(s); }

// Stand-in until the shrinker registry exists: no shrinker is on any list, so there is nothing to shrink.
__attribute__((weak)) void drop_slab(void) {}
