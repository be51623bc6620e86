// The per-processor 8-byte compare-and-exchange for processors without
// CMPXCHG8B: only interrupts on this processor are kept away.
#include <kavro/dump_stack.h>
#include <kavro/percpu.h>
#include <x86/atomic64.h>

bool this_cpu_cmpxchg8b_emu(u64 *pcp, u64 *old, u64 nval)
{
	unsigned long flags = arch_local_irq_save();
	u64 *p = this_cpu_ptr(pcp);
	const u64 cur = *p;
	const bool equal = cur == *old;

	if (equal)
		*p = nval;
	else
		*old = cur;
	arch_local_irq_restore(flags);
	return equal;
}
