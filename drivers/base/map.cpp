// Device-number maps: per major a chain of ranges, narrowest first, ending
// in the map's fallback probe that covers every number.
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/kobj_map.h>
#include <kavro/module.h>
#include <kavro/mutex.h>
#include <kavro/slab.h>

namespace {
constexpr unsigned int KOBJ_MAP_CHAINS = 255;

struct probe {
	struct probe *next;
	kdev_t dev;
	unsigned long range;
	void *owner;
	kobj_probe_t *get;
	int (*lock)(kdev_t, void *);
	void *data;
};

// The majors a range touches, at most one per chain.
unsigned int majors_of(kdev_t dev, unsigned long range)
{
	const unsigned int n = MAJOR(static_cast<kdev_t>(dev + range - 1)) - MAJOR(dev) + 1;
	return n > KOBJ_MAP_CHAINS ? KOBJ_MAP_CHAINS : n;
}
} // namespace

struct kobj_map {
	struct probe *probes[KOBJ_MAP_CHAINS];
	struct mutex *lock;
};

int kobj_map(struct kobj_map *domain, kdev_t dev, unsigned long range, void *module, kobj_probe_t *probe,
	     int (*lock)(kdev_t, void *), void *data)
{
	const unsigned int n = majors_of(dev, range);
	unsigned int index = MAJOR(dev);
	auto *p = static_cast<struct probe *>(kmalloc(n * sizeof(struct probe), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	for (unsigned int i = 0; i < n; i++) {
		p[i].owner = module;
		p[i].get = probe;
		p[i].lock = lock;
		p[i].dev = dev;
		p[i].range = range;
		p[i].data = data;
	}
	mutex_lock(domain->lock);
	for (unsigned int i = 0; i < n; i++, index++) {
		struct probe **s = &domain->probes[index % KOBJ_MAP_CHAINS];
		while (*s && (*s)->range < range)
			s = &(*s)->next;
		p[i].next = *s;
		*s = &p[i];
	}
	mutex_unlock(domain->lock);
	return 0;
}

void kobj_unmap(struct kobj_map *domain, kdev_t dev, unsigned long range)
{
	const unsigned int n = majors_of(dev, range);
	unsigned int index = MAJOR(dev);
	struct probe *found = nullptr;
	mutex_lock(domain->lock);
	for (unsigned int i = 0; i < n; i++, index++) {
		for (struct probe **s = &domain->probes[index % KOBJ_MAP_CHAINS]; *s; s = &(*s)->next) {
			struct probe *p = *s;
			if (p->dev == dev && p->range == range) {
				*s = p->next;
				if (!found)
					found = p;
				break;
			}
		}
	}
	mutex_unlock(domain->lock);
	kfree(found);
}

struct kobject *kobj_lookup(struct kobj_map *domain, kdev_t dev, int *index)
{
	unsigned long best = ~0UL;
retry:
	mutex_lock(domain->lock);
	for (struct probe *p = domain->probes[MAJOR(dev) % KOBJ_MAP_CHAINS]; p; p = p->next) {
		if (p->dev > dev || p->dev + p->range - 1 < dev)
			continue;
		// Chains are sorted by width: a wider range than one already
		// tried cannot serve better.
		if (p->range - 1 >= best)
			break;
		if (!try_module_get(static_cast<struct module *>(p->owner)))
			continue;
		void *owner = p->owner;
		void *data = p->data;
		kobj_probe_t *probe = p->get;
		best = p->range - 1;
		*index = static_cast<int>(dev - p->dev);
		if (p->lock && p->lock(dev, data) < 0) {
			module_put(static_cast<struct module *>(owner));
			continue;
		}
		mutex_unlock(domain->lock);
		struct kobject *kobj = probe(dev, index, data);
		module_put(static_cast<struct module *>(owner));
		if (kobj)
			return kobj;
		goto retry;
	}
	mutex_unlock(domain->lock);
	return nullptr;
}

struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock)
{
	auto *p = static_cast<struct kobj_map *>(kmalloc(sizeof(struct kobj_map), GFP_KERNEL));
	auto *base = static_cast<struct probe *>(kzalloc(sizeof(struct probe), GFP_KERNEL));
	if (!p || !base) {
		kfree(p);
		kfree(base);
		return nullptr;
	}
	base->dev = 1;
	base->range = ~0UL;
	base->get = base_probe;
	for (struct probe *&chain : p->probes)
		chain = base;
	p->lock = lock;
	return p;
}
