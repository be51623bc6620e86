// Address-space switching and the TLB state behind it: each processor
// remembers which address space it has loaded, whether it only borrows it
// for a kernel thread (lazy), and up to which flush generation its
// translations of each address space are current.
#pragma once

#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/jump_label.h>
#include <kavro/mm_types.h>
#include <kavro/types.h>

struct task_struct;

constexpr unsigned int TLB_NR_DYN_ASIDS = 6;
constexpr unsigned long TLB_FLUSH_ALL = ~0UL;
// The loaded address space while a switch is under way.
#define LOADED_MM_SWITCHING (reinterpret_cast<struct mm_struct *>(1))
// Low bits of the last user address-space token.
constexpr unsigned long LAST_USER_MM_IBPB = 0x1;
constexpr unsigned long LAST_USER_MM_L1D_FLUSH = 0x2;
// Task flag bits asking for those at a switch.
constexpr unsigned int TIF_SPEC_IB = 9;
constexpr unsigned int TIF_SPEC_L1D_FLUSH = 10;
constexpr unsigned long X86_CR4_PGE = 0x80;
constexpr unsigned long X86_CR4_PCE = 0x100;

struct tlb_context {
	u64 ctx_id;
	u64 tlb_gen;
};

// Touched only by its own processor, with interrupts off; other
// processors only read loaded_mm.
struct tlb_state {
	struct mm_struct *loaded_mm;
	unsigned long last_user_mm_spec;
	u16 loaded_mm_asid;
	u16 next_asid;
	bool invalidate_other;
	struct tlb_context ctxs[TLB_NR_DYN_ASIDS];
};

// Read by other processors.
struct tlb_state_shared {
	bool is_lazy;
};

struct tlb_state_table {
	struct tlb_state cpu[NR_CPUS];
};
extern struct tlb_state_table cpu_tlbstate;
extern struct tlb_state_shared cpu_tlbstate_shared[NR_CPUS];

// One flush request, in the requester's per-processor slot while it waits.
struct tlb_flush_request {
	struct mm_struct *mm;   // null: kernel addresses or everything
	unsigned long start, end;
	u64 new_tlb_gen;        // 0: none
	int initiating_cpu;
	u8 stride_shift;
	bool freed_tables;
	bool trim_cpumask;
};

extern struct tlb_flush_request cpu_tlb_flush_requests[NR_CPUS];

#include <x86/tlbbatch.h>

void switch_mm_irqs_off(struct mm_struct *unused, struct mm_struct *next, struct task_struct *tsk);
void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk);
void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk);
void leave_mm();
void flush_tlb_one_user(unsigned long addr);
void flush_tlb_multi(const struct cpumask *cpumask, const struct tlb_flush_request *info);
void native_flush_tlb_multi(const struct cpumask *cpumask, const struct tlb_flush_request *info);
bool should_flush_tlb(int cpu, void *info);
void flush_tlb_func(void *info);
void arch_tlbbatch_flush(struct arch_tlbflush_unmap_batch *batch);
void initialize_tlbstate_and_flush();
unsigned long __get_current_cr3_fast();
void cr4_update_pce(void *ignored);

// Whether user mode may read the performance counters: always, never, or
// per address space (the performance-event code owns these switches).
extern struct static_key rdpmc_always_available_key, rdpmc_never_available_key;
void perf_clear_dirty_counters();
