// Device-number maps: ranges of device numbers to the kernel objects that
// serve them, with a fallback probe for numbers nobody registered.
#pragma once

#include <kavro/types.h>

struct kobject;
struct mutex;
struct kobj_map;

using kobj_probe_t = struct kobject *(kdev_t dev, int *index, void *data);

// Enters [dev, dev + range) with get to find the object and lock to pin it
// (null: nothing to pin); 0 or -ENOMEM.
int kobj_map(struct kobj_map *domain, kdev_t dev, unsigned long range, void *module, kobj_probe_t *probe,
	     int (*lock)(kdev_t, void *), void *data);
void kobj_unmap(struct kobj_map *domain, kdev_t dev, unsigned long range);
// The object of the narrowest range holding dev (its index within the range
// in *index), or null after the fallback probe found none.
struct kobject *kobj_lookup(struct kobj_map *domain, kdev_t dev, int *index);
// A map whose every number falls back to base_probe; lock guards it.
struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock);
