// CPU reverse maps. Each processor records its nearest object and the
// distance to it: 0 inside the object's affinity, 1 through an SMT
// sibling, 2 through the package, 3 through the node (every processor
// here), unknown otherwise.
#include <kavro/container_of.h>
#include <kavro/cpu_rmap.h>
#include <kavro/errno.h>
#include <kavro/interrupt.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <x86/smp.h>

namespace {
void cpu_rmap_release(struct kref *ref) { kfree(container_of(ref, struct cpu_rmap, refcount)); }

void cpu_rmap_get(struct cpu_rmap *rmap) { kref_get(&rmap->refcount); }

// Copies the nearest object of the first neighbour in mask that is at
// most dist away, when that brings cpu closer than it is.
bool cpu_rmap_copy_neigh(struct cpu_rmap *rmap, unsigned int cpu, const struct cpumask *mask, u16 dist)
{
	unsigned int neigh;

	for_each_cpu(neigh, mask) {
		if (rmap->near[cpu].distance > dist && rmap->near[neigh].distance <= dist) {
			rmap->near[cpu].index = rmap->near[neigh].index;
			rmap->near[cpu].distance = dist;
			return true;
		}
	}
	return false;
}

// The one memory node holds every online processor.
const struct cpumask *node_cpumask() { return cpu_online_mask; }
} // namespace

struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags)
{
	struct cpu_rmap *rmap;
	unsigned int cpu;

	// Processors are spread over the objects round-robin: at least one is needed.
	if (!size || size > 0xffff)
		return nullptr;
	const size_t obj_offset = (sizeof(struct cpu_rmap) + NR_CPUS * sizeof(rmap->near[0]) + sizeof(void *) - 1) &
				  ~(sizeof(void *) - 1);
	rmap = static_cast<struct cpu_rmap *>(kzalloc(obj_offset + size * sizeof(rmap->obj[0]), flags));
	if (!rmap)
		return nullptr;
	kref_init(&rmap->refcount);
	rmap->obj = reinterpret_cast<void **>(reinterpret_cast<char *>(rmap) + obj_offset);
	// Until affinities are known, each processor takes an object in turn.
	for_each_possible_cpu(cpu) {
		rmap->near[cpu].index = static_cast<u16>(cpu % size);
		rmap->near[cpu].distance = CPU_RMAP_DIST_INF;
	}
	rmap->size = static_cast<u16>(size);
	return rmap;
}

bool cpu_rmap_put(struct cpu_rmap *rmap) { return kref_put(&rmap->refcount, cpu_rmap_release); }

int cpu_rmap_add(struct cpu_rmap *rmap, void *obj)
{
	for (u16 index = 0; index < rmap->size; index++) {
		if (!rmap->obj[index]) {
			rmap->obj[index] = obj;
			return index;
		}
	}
	return -ENOSPC;
}

int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity)
{
	struct cpumask update_mask;
	unsigned int cpu;

	if (index >= rmap->size)
		return -EINVAL;
	cpumask_clear(&update_mask);

	// Processors that had this object as nearest lose their distance and
	// are looked at again.
	for_each_online_cpu(cpu) {
		if (rmap->near[cpu].index == index) {
			rmap->near[cpu].distance = CPU_RMAP_DIST_INF;
			cpumask_set_cpu(cpu, &update_mask);
		}
	}
	// The object's own processors are at distance 0; their node is looked at again.
	for_each_cpu(cpu, affinity) {
		rmap->near[cpu].index = index;
		rmap->near[cpu].distance = 0;
		cpumask_or(&update_mask, &update_mask, node_cpumask());
	}
	for_each_cpu(cpu, &update_mask) {
		if (cpu_rmap_copy_neigh(rmap, cpu, topology_sibling_cpumask(cpu), 1))
			continue;
		if (cpu_rmap_copy_neigh(rmap, cpu, topology_core_cpumask(cpu), 2))
			continue;
		cpu_rmap_copy_neigh(rmap, cpu, node_cpumask(), 3);
	}
	return 0;
}

namespace {
// An interrupt as an object of the map.
struct irq_glue {
	struct irq_affinity_notify notify;
	struct cpu_rmap *rmap;
	u16 index;
};

void irq_cpu_rmap_notify(struct irq_affinity_notify *notify, const struct cpumask *mask)
{
	struct irq_glue *glue = container_of(notify, struct irq_glue, notify);
	int rc = cpu_rmap_update(glue->rmap, glue->index, mask);

	if (rc)
		pr_warn("irq_cpu_rmap_notify: update failed: %d\n", rc);
}

void irq_cpu_rmap_release(struct kref *ref)
{
	struct irq_glue *glue = container_of(ref, struct irq_glue, notify.kref);

	glue->rmap->obj[glue->index] = nullptr;
	cpu_rmap_put(glue->rmap);
	kfree(glue);
}
} // namespace

void free_irq_cpu_rmap(struct cpu_rmap *rmap)
{
	if (!rmap)
		return;
	for (u16 index = 0; index < rmap->size; index++) {
		auto *glue = static_cast<struct irq_glue *>(rmap->obj[index]);
		if (glue)
			irq_set_affinity_notifier(glue->notify.irq, nullptr);
	}
	cpu_rmap_put(rmap);
}

int irq_cpu_rmap_remove(struct cpu_rmap *rmap, int irq) { return irq_set_affinity_notifier(irq, nullptr); }

int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq)
{
	auto *glue = static_cast<struct irq_glue *>(kzalloc(sizeof(struct irq_glue), GFP_KERNEL));
	int rc;

	if (!glue)
		return -ENOMEM;
	glue->notify.notify = irq_cpu_rmap_notify;
	glue->notify.release = irq_cpu_rmap_release;
	glue->rmap = rmap;
	cpu_rmap_get(rmap);
	rc = cpu_rmap_add(rmap, glue);
	if (rc < 0)
		goto err_add;
	glue->index = static_cast<u16>(rc);
	rc = irq_set_affinity_notifier(irq, &glue->notify);
	if (rc)
		goto err_set;
	return 0;

err_set:
	rmap->obj[glue->index] = nullptr;
err_add:
	cpu_rmap_put(glue->rmap);
	kfree(glue);
	return rc;
}
