// Services the vmap areas call whose subsystems are not built yet.
#include <kavro/shrinker.h>
#include <kavro/slab.h>

// Stand-in until the shrinker registry exists: a zeroed shrinker that
// reclaim never calls.
__attribute__((weak)) struct shrinker *shrinker_alloc(unsigned int flags, const char *, ...)
{
	auto *s = static_cast<struct shrinker *>(kzalloc(sizeof(struct shrinker), GFP_KERNEL));
	if (!s)
		return nullptr;
	s->recreate_cost = 2;
	s->flags = (flags | SHRINKER_ALLOCATED) & ~SHRINKER_MEMCG_AWARE;
	return s;
}

// Stand-in until the shrinker registry exists: marks the shrinker live.
__attribute__((weak)) void shrinker_register(struct shrinker *shrinker) { shrinker->flags |= SHRINKER_REGISTERED; }
