// The operations hypervisor support may replace at start-up, with their
// native defaults, and the guest's name. The queued-spinlock slots live in
// pv_lock_ops beside the lock code.
#pragma once

#include <kavro/spinlock.h>
#include <kavro/types.h>

struct cpumask;
struct tlb_flush_request;
struct tlb_gather;
struct page;
struct mm_struct;

struct paravirt_ops {
	void (*port_delay)();
	void (*idle_enable_halt)();
	void (*idle_halt)();
	void (*tlb_flush_local)();
	void (*tlb_flush_global)();
	void (*tlb_flush_one_address)(unsigned long addr);
	void (*tlb_flush_cpus)(const struct cpumask *cpus, const struct tlb_flush_request *info);
	void (*tlb_free_table_page)(struct tlb_gather *tlb, struct page *table);
	void (*mm_teardown_notice)(struct mm_struct *mm);
	void (*page_encryption_changed)(unsigned long pfn, int npages, bool enc);
	// The lock slots (slow path, release, block, kick, preemption test)
	// are the spinlock's own table, pv_lock_ops.
};
extern struct paravirt_ops pv_ops;

struct pv_info {
	const char *name;
};
extern struct pv_info pv_info;

// An operation that does nothing.
void paravirt_nop();
// The native defaults of the slots that have no other home.
void pv_native_safe_halt();
void native_halt_op();
u64 native_steal_clock(int cpu);

// Makes fn the scheduler clock.
void paravirt_set_sched_clock(u64 (*fn)());
