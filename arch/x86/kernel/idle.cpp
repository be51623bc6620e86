// What an idle processor runs (HLT or MWAIT), the choice between them at
// start-up, and the scheduler clock.
#include <x86/thread.h>
#include <x86/tsc.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/jump_label.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/static_call.h>
#include <kavro/string.h>
#include <x86/cpufeature.h>
#include <x86/cpuid_access.h>
#include <x86/cpuinfo.h>
#include <x86/idle.h>
#include <x86/processor.h>

#include "patching_internal.h"

DEFINE_STATIC_CALL_NULL(x86_idle, void());
DEFINE_STATIC_CALL(pv_sched_clock, native_sched_clock);

namespace {
u32 *thread_flags() { return task_thread_flags(get_current()); }

void mds_idle_clear_cpu_buffers()
{
	static const u16 ds = 0x7b; // any writable data selector will do
	if (static_branch_unlikely(&cpu_buf_idle_clear))
		asm volatile("verw %0" : : "m"(ds) : "cc");
}

void __monitor(const void *eax, unsigned long ecx, unsigned long edx)
{
	asm volatile(".byte 0x0f, 0x01, 0xc8" : : "a"(eax), "c"(ecx), "d"(edx)); // MONITOR
}

// STI immediately before MWAIT: an interrupt pending since the check wakes it.
void __sti_mwait(unsigned long eax, unsigned long ecx)
{
	asm volatile("sti; .byte 0x0f, 0x01, 0xc9" : : "a"(eax), "c"(ecx) : "memory"); // MWAIT
}

bool x86_idle_set() { return static_call_query(x86_idle) != nullptr; }
} // namespace

void default_idle()
{
	asm volatile("sti; hlt" ::: "memory");
	local_irq_disable();
}

void mwait_idle()
{
	u32 *flags = thread_flags();

	if (need_resched())
		return;
	mds_idle_clear_cpu_buffers();
	__atomic_fetch_or(flags, 1U << TH_POLLING, __ATOMIC_SEQ_CST);
	if (need_resched()) {
		__atomic_fetch_and(flags, ~(1U << TH_POLLING), __ATOMIC_SEQ_CST);
		return;
	}
	if (boot_cpu_has_bug(X86_BUG_CLFLUSH_MONITOR)) {
		asm volatile("mfence" ::: "memory");
		asm volatile("clflush %0" : "+m"(*flags));
		asm volatile("mfence" ::: "memory");
	}
	__monitor(flags, 0, 0);
	if (!need_resched())
		__sti_mwait(0, 0);
	local_irq_disable();
	__atomic_fetch_and(flags, ~(1U << TH_POLLING), __ATOMIC_SEQ_CST);
}

void arch_cpu_idle() { static_call(x86_idle)(); }

void select_idle_routine()
{
	if (boot_option_idle_override == IDLE_POLL) {
		if (__max_threads_per_core > 1)
			pr_warn_once("process: WARNING: polling idle and HT enabled, performance may degrade\n");
		return;
	}
	if (x86_idle_set())
		return;

	u32 eax = 0, ebx = 0, ecx = 0, edx = 0;
	if (boot_cpu_data.cpuid_level >= 5)
		cpuid_access(5, 0, &eax, &ebx, &ecx, &edx);
	if (prefer_mwait_c1_over_halt(&boot_cpu_data, ecx, edx)) {
		pr_info("process: using mwait in idle threads\n");
		static_call_update(x86_idle, mwait_idle);
	} else {
		static_call_update(x86_idle, default_idle);
	}
}

bool xen_set_default_idle()
{
	const bool was_set = x86_idle_set();
	static_call_update(x86_idle, default_idle);
	return was_set;
}


u64 sched_clock_noinstr() { return static_call(pv_sched_clock)(); }
