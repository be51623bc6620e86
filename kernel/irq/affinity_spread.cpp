// Spreading the interrupt vectors of multi-vector devices over the CPUs:
// which CPUs each vector is bound to, and which vectors are managed.
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/group_cpus.h>
#include <kavro/irq_matrix.h>
#include <kavro/slab.h>

namespace {
void default_calc_sets(struct affinity_request *affd, unsigned int affvecs)
{
	affd->set_count = 1;
	affd->set_sizes[0] = affvecs;
}
} // namespace

struct irq_affinity_request *irq_create_affinity_masks(unsigned int nvecs, struct affinity_request *affd)
{
	unsigned int affvecs, curvec, usedvecs;

	if (nvecs > affd->leading_vectors + affd->trailing_vectors)
		affvecs = nvecs - affd->leading_vectors - affd->trailing_vectors;
	else
		affvecs = 0;
	if (!affd->compute_sets)
		affd->compute_sets = default_calc_sets;
	affd->compute_sets(affd, affvecs);
	if (WARN_ON_ONCE(affd->set_count > IRQ_AFFINITY_MAX_SETS))
		return nullptr;
	if (!affvecs)
		return nullptr;

	auto *masks = static_cast<struct irq_affinity_request *>(
		kzalloc(nvecs * sizeof(struct irq_affinity_request), GFP_KERNEL));
	if (!masks)
		return nullptr;
	for (curvec = 0; curvec < affd->leading_vectors; curvec++)
		cpumask_copy(&masks[curvec].mask, &irq_default_affinity);

	usedvecs = 0;
	for (unsigned int i = 0; i < affd->set_count; i++) {
		const unsigned int this_vecs = affd->set_sizes[i];
		struct cpumask *result = group_cpus_evenly(this_vecs);
		if (!result) {
			kfree(masks);
			return nullptr;
		}
		for (unsigned int j = 0; j < this_vecs; j++)
			cpumask_copy(&masks[curvec + j].mask, &result[j]);
		kfree(result);
		curvec += this_vecs;
		usedvecs += this_vecs;
	}
	curvec = affd->leading_vectors + (usedvecs < affvecs ? usedvecs : affvecs);
	for (; curvec < nvecs; curvec++)
		cpumask_copy(&masks[curvec].mask, &irq_default_affinity);
	for (unsigned int i = affd->leading_vectors; i < nvecs - affd->trailing_vectors; i++)
		masks[i].is_managed = 1;
	return masks;
}

unsigned int irq_calc_affinity_vectors(unsigned int minvec, unsigned int maxvec, const struct affinity_request *affd)
{
	const unsigned int resv = affd->leading_vectors + affd->trailing_vectors;

	if (resv > minvec)
		return 0;
	if (affd->compute_sets)
		return maxvec;
	cpus_read_lock();
	unsigned int set_vecs = cpumask_weight(cpu_possible_mask);
	cpus_read_unlock();
	const unsigned int room = maxvec - resv;
	return resv + (set_vecs < room ? set_vecs : room);
}
