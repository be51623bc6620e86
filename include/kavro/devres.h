// Managed device resources: records attached to a device and released with it.
#pragma once

#include <kavro/slab.h>

struct device;

using dr_release_t = void (*)(struct device *dev, void *res);

// A record with size bytes of payload whose release runs when the device
// goes; returns the payload or null.
void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name);
void devres_add(struct device *dev, void *res);
// Frees a record that was never attached.
void devres_free(void *res);

#define devres_alloc(release, size, gfp) __devres_alloc_node(release, size, gfp, NUMA_NO_NODE, #release)

// Picks one of a device's records with the given release function.
using dr_match_t = int (*)(struct device *dev, void *res, void *match_data);
// The payload of the device's record made with release for which match
// (when given) answers non-zero, or null.
void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);

// Registers action(data) to run when the device's driver unbinds; 0 or -ENOMEM.
int __devm_add_action(struct device *dev, void (*action)(void *), void *data, const char *name);
