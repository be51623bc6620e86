// The number of live objects of a slab cache named name (-1: no such cache),
// for tests that check what a release gives back.
#pragma once

#include <kavro/slab_internal.h>
#include <kavro/string.h>

inline long cache_live(const char *name)
{
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list)
		if (!strcmp(s->name, name))
			return slab_live_objects(s);
	return -1;
}
