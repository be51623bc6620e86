// The earliest-deadline heap of a root domain: a max-heap of the processors
// that run deadline tasks, keyed by the earliest deadline queued on each
// (the least urgent on top), and the mask of processors with none.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/slab.h>
#include "sched.h"
#include "topology.h"

namespace {
inline bool dl_before(u64 a, u64 b) { return static_cast<s64>(a - b) < 0; }
inline int parent(int i) { return (i - 1) / 2; }
inline int left_child(int i) { return 2 * i + 1; }
inline int right_child(int i) { return 2 * i + 2; }

void place(struct cpudl *cp, int i, u64 dl, int cpu)
{
	cp->elements[i].dl = dl;
	cp->elements[i].cpu = cpu;
	cp->elements[cpu].idx = i;
}

void sift_down(struct cpudl *cp, int i)
{
	if (left_child(i) >= cp->size)
		return;
	int orig_cpu = cp->elements[i].cpu;
	u64 orig_dl = cp->elements[i].dl;
	for (;;) {
		int l = left_child(i), r = right_child(i), largest = i;
		u64 largest_dl = orig_dl;
		if (l < cp->size && dl_before(orig_dl, cp->elements[l].dl)) {
			largest = l;
			largest_dl = cp->elements[l].dl;
		}
		if (r < cp->size && dl_before(largest_dl, cp->elements[r].dl))
			largest = r;
		if (largest == i)
			break;
		place(cp, i, cp->elements[largest].dl, cp->elements[largest].cpu);
		i = largest;
	}
	place(cp, i, orig_dl, orig_cpu);
}

void sift_up(struct cpudl *cp, int i)
{
	if (i == 0)
		return;
	int orig_cpu = cp->elements[i].cpu;
	u64 orig_dl = cp->elements[i].dl;
	while (i != 0 && !dl_before(orig_dl, cp->elements[parent(i)].dl)) {
		int p = parent(i);
		place(cp, i, cp->elements[p].dl, cp->elements[p].cpu);
		i = p;
	}
	place(cp, i, orig_dl, orig_cpu);
}

void heapify(struct cpudl *cp, int i)
{
	if (i > 0 && dl_before(cp->elements[parent(i)].dl, cp->elements[i].dl))
		sift_up(cp, i);
	else
		sift_down(cp, i);
}
} // namespace

// A bandwidth, runtime per period, in units of 2^-20.
unsigned long to_ratio(u64 period, u64 runtime)
{
	if (runtime == RUNTIME_INF)
		return 1ul << BW_SHIFT;
	if (period == 0)
		return 0;
	return static_cast<unsigned long>((runtime << BW_SHIFT) / period);
}

int cpudl_init(struct cpudl *cp)
{
	spin_lock_init(&cp->lock);
	cp->size = 0;
	if (nr_cpu_ids > ~0u / sizeof(struct cpudl_item))
		return -ENOMEM;
	cp->elements = static_cast<struct cpudl_item *>(kzalloc(nr_cpu_ids * sizeof(struct cpudl_item), GFP_KERNEL));
	if (!cp->elements)
		return -ENOMEM;
	cpumask_clear(&cp->free_cpus);
	unsigned int i;
	for_each_possible_cpu(i)
		cp->elements[i].idx = IDX_INVALID;
	return 0;
}

void cpudl_cleanup(struct cpudl *cp)
{
	kfree(cp->elements);
	cp->elements = nullptr;
}

void cpudl_set(struct cpudl *cp, int cpu, u64 dl)
{
	WARN_ON(!cpu_present(cpu));
	unsigned long flags = _raw_spin_lock_irqsave(&cp->lock);
	int old_idx = cp->elements[cpu].idx;
	if (old_idx == IDX_INVALID) {
		int new_idx = cp->size++;
		place(cp, new_idx, dl, cpu);
		sift_up(cp, new_idx);
		cpumask_clear_cpu(cpu, &cp->free_cpus);
	} else {
		cp->elements[old_idx].dl = dl;
		heapify(cp, old_idx);
	}
	_raw_spin_unlock_irqrestore(&cp->lock, flags);
}

void cpudl_clear(struct cpudl *cp, int cpu, bool online)
{
	WARN_ON(!cpu_present(cpu));
	unsigned long flags = _raw_spin_lock_irqsave(&cp->lock);
	int old_idx = cp->elements[cpu].idx;
	if (old_idx != IDX_INVALID) {
		int last = --cp->size;
		place(cp, old_idx, cp->elements[last].dl, cp->elements[last].cpu);
		cp->elements[cpu].idx = IDX_INVALID;
		heapify(cp, old_idx);
	}
	if (online)
		cpumask_set_cpu(cpu, &cp->free_cpus);
	else
		cpumask_clear_cpu(cpu, &cp->free_cpus);
	_raw_spin_unlock_irqrestore(&cp->lock, flags);
}

int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask)
{
	if (later_mask && cpumask_and(later_mask, &cp->free_cpus, p->cpus_ptr)) {
		if (!sched_asym_cpucapacity)
			return 1;
		// Processors too small for the task's density are left out, unless
		// none is big enough: then the biggest of them stays.
		unsigned long need = to_ratio(p->dl.dl_deadline, p->dl.dl_runtime) >> (BW_SHIFT - SCHED_CAPACITY_SHIFT);
		unsigned long max_cap = 0;
		int max_cpu = -1;
		unsigned int cpu;
		for_each_cpu(cpu, later_mask) {
			unsigned long cap = arch_scale_cpu_capacity(static_cast<int>(cpu));
			if (cap >= need)
				continue;
			if (cap > max_cap || (cap == max_cap && cpu == task_cpu(p))) {
				max_cap = cap;
				max_cpu = static_cast<int>(cpu);
			}
			cpumask_clear_cpu(cpu, later_mask);
		}
		if (cpumask_empty(later_mask) && max_cpu >= 0)
			cpumask_set_cpu(max_cpu, later_mask);
		return 1;
	}
	int best = READ_ONCE(cp->elements[0].cpu);
	u64 max_dl = READ_ONCE(cp->elements[0].dl);
	WARN_ON(best != IDX_INVALID && !cpu_present(best));
	if (best >= 0 && cpumask_test_cpu(best, p->cpus_ptr) && dl_before(p->dl.deadline, max_dl)) {
		if (later_mask)
			cpumask_set_cpu(best, later_mask);
		return 1;
	}
	return 0;
}
