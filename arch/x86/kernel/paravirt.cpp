// The paravirtual operation table with its native defaults, the guest's
// name, and the capability flags that decide which lock paths are patched in.
#include <kavro/printk.h>
#include <kavro/mm.h>
#include <kavro/static_call.h>
#include <x86/cpufeature.h>
#include <x86/idle.h>
#include <x86/legacy_pc.h>
#include <x86/paravirt.h>
#include <x86/pgtable.h>
#include <x86/processor.h>
#include <x86/setup.h>
#include <x86/tlbflush.h>

#include "patching_internal.h"

namespace {
void native_flush_tlb_global() { __flush_tlb_all(); }
void nop_mm(struct mm_struct *) {}
void nop_enc(unsigned long, int, bool) {}
} // namespace

void paravirt_nop() {}

void pv_native_safe_halt() { asm volatile("sti; hlt" ::: "memory"); }

void native_halt_op() { native_halt(); }

u64 native_steal_clock(int) { return 0; }

struct paravirt_ops pv_ops = {
	.port_delay = native_io_delay,
	.idle_enable_halt = pv_native_safe_halt,
	.idle_halt = native_halt_op,
	.tlb_flush_local = flush_tlb_local,
	.tlb_flush_global = native_flush_tlb_global,
	.tlb_flush_one_address = flush_tlb_one_user,
	.tlb_flush_cpus = native_flush_tlb_multi,
	.tlb_free_table_page = tlb_remove_table,
	.mm_teardown_notice = nop_mm,
	.page_encryption_changed = nop_enc,
};

struct pv_info pv_info = {"bare hardware"};

void paravirt_set_sched_clock(u64 (*fn)())
{
	// Slots change only during single-threaded start-up.
	static_call_update(pv_sched_clock, fn);
}

void paravirt_set_cap()
{
	if (!pv_is_native_spin_unlock())
		setup_force_cpu_cap(X86_FEATURE_PVUNLOCK);
	if (!pv_is_native_vcpu_is_preempted())
		setup_force_cpu_cap(X86_FEATURE_VCPUPREEMPT);
}

void default_banner() { pr_info("Booting paravirtualized kernel on %s\n", pv_info.name); }
