// Shared by the topology, cache and processor-information code: CPUID
// reads and feature-bit changes on an identification record.
#pragma once

#include <kavro/types.h>
#include <x86/cpufeature.h>
#include <x86/cpufeatures.h>
#include <x86/processor.h>

#include <x86/cpuid_access.h>

namespace topo {

struct cpuid_regs {
	u32 eax, ebx, ecx, edx;
};

inline struct cpuid_regs cpuid_count(u32 leaf, u32 subleaf)
{
	struct cpuid_regs r;
	cpuid_access(leaf, subleaf, &r.eax, &r.ebx, &r.ecx, &r.edx);
	return r;
}
inline struct cpuid_regs cpuid(u32 leaf) { return cpuid_count(leaf, 0); }

// Feature numbers used here that have no name of their own.
constexpr unsigned int F_MSR_IA32_FEAT_CTL = X86_FEATURE(7, 31);

inline bool has(const struct x86_cpu_info *c, unsigned int f)
{
	return (__atomic_load_n(&c->capability[f / 32], __ATOMIC_RELAXED) >> (f % 32)) & 1;
}
inline void set_cap(struct x86_cpu_info *c, unsigned int f)
{
	__atomic_fetch_or(&c->capability[f / 32], 1u << (f % 32), __ATOMIC_RELAXED);
}
inline void clear_cap(struct x86_cpu_info *c, unsigned int f)
{
	__atomic_fetch_and(&c->capability[f / 32], ~(1u << (f % 32)), __ATOMIC_RELAXED);
}

} // namespace topo
