// CPU reverse maps: for each processor, which of a set of objects (usually
// queue interrupts) is nearest to it.
#pragma once

#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/gfp.h>
#include <kavro/kref.h>
#include <kavro/types.h>

constexpr u16 CPU_RMAP_DIST_INF = 0xffff;

struct cpu_rmap {
	struct kref refcount;
	u16 size;  // object capacity
	void **obj;
	struct {
		u16 index;    // nearest object
		u16 distance; // CPU_RMAP_DIST_INF when unknown
	} near[];
};

// A map for size objects (1 to 65535), or null.
struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags);
// Drops a reference; true when the map was freed.
bool cpu_rmap_put(struct cpu_rmap *rmap);
// Claims the first free slot for obj: its index, or -ENOSPC.
int cpu_rmap_add(struct cpu_rmap *rmap, void *obj);
// Object index has the given affinity: recomputes the nearest object of
// every processor concerned. 0, or -EINVAL for an index outside the map.
int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity);

inline u16 cpu_rmap_lookup_index(const struct cpu_rmap *rmap, unsigned int cpu) { return rmap->near[cpu].index; }
inline void *cpu_rmap_lookup_obj(const struct cpu_rmap *rmap, unsigned int cpu)
{
	return rmap->obj[rmap->near[cpu].index];
}

// Interrupts as objects: each registered interrupt's affinity changes
// update the map.
int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq);
int irq_cpu_rmap_remove(struct cpu_rmap *rmap, int irq);
void free_irq_cpu_rmap(struct cpu_rmap *rmap);
inline struct cpu_rmap *alloc_irq_cpu_rmap(unsigned int size) { return alloc_cpu_rmap(size, GFP_KERNEL); }
