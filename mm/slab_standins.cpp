// Services the slab allocator's /sys/kernel/slab directory needs from the
// sysfs tree.
#include <kavro/compiler.h>
#include <kavro/slab_internal.h>

// Stand-in until the sysfs tree exists: a cache gets no directory.
__weak int sysfs_slab_add(struct kmem_cache *s) { return 0; }

// Stand-in until the sysfs tree exists: a merged cache's name gets no link.
__weak int sysfs_slab_alias(struct kmem_cache *s, const char *name) { return 0; }
