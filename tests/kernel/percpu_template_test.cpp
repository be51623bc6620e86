// The per-CPU template: a variable placed in its section lies between the
// template's bounds, and every processor's area starts as a copy of it.
#include <kavro/ktest.h>
#include <kavro/percpu.h>

extern "C" char __per_cpu_start[], __per_cpu_end[];

namespace {
__attribute__((section(".data..percpu"), used)) u32 pcpu_probe = 0x5eed1e55;
} // namespace

KTEST(percpu_template, variables_land_in_the_template)
{
	const auto a = reinterpret_cast<unsigned long>(&pcpu_probe);
	KEXPECT_GE(a, reinterpret_cast<unsigned long>(__per_cpu_start));
	KEXPECT_LT(a, reinterpret_cast<unsigned long>(__per_cpu_end));
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		KEXPECT_EQ(*per_cpu_ptr(&pcpu_probe, cpu), 0x5eed1e55U);
		KEXPECT_NE(reinterpret_cast<unsigned long>(per_cpu_ptr(&pcpu_probe, cpu)), a);
	}
}
