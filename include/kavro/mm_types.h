// The address-space record. Only what switching and TLB flushing need is
// here so far; the address-space code adds its mappings, counters and
// locks to the same structure.
#pragma once

#include <kavro/cpumask.h>
#include <kavro/types.h>
#include <x86/atomic64.h>

struct mmu_notifier_subscriptions;

// The processor layer's per-address-space state.
struct mm_context {
	u64 ctx_id;                       // unique per address space, never reused
	atomic64_t tlb_gen;               // raised by every flush request
	unsigned long next_trim_cpumask;  // jiffies: when to drop stale CPU-mask bits
	atomic_t perf_rdpmc_allowed;      // reading performance counters from user mode
};

struct mm_struct {
	u64 *pgd;                         // the page directory (four PAE entries)
	struct mm_context context;
	// Secondary TLB users (IOMMU, virtualisation) told of flushes, or null.
	struct mmu_notifier_subscriptions *notifier_subscriptions;
	// Processors that may hold translations of this address space.
	struct cpumask cpu_bitmap;
};

inline struct cpumask *mm_cpumask(struct mm_struct *mm) { return &mm->cpu_bitmap; }

// The kernel's own address space: the reference page directory, borrowed by
// kernel threads that never had another.
extern struct mm_struct init_mm;

struct task_struct;
// Gives a new address space its context id and an empty CPU mask.
int init_new_context(struct task_struct *tsk, struct mm_struct *mm);
