// Services that processor identification calls before their own code is
// built. Every definition is weak: the real one replaces it when linked in.
#include <kavro/cpu.h>
#include <kavro/smp.h>
#include <kavro/utsname.h>
#include <x86/cpufeature.h>
#include <x86/cacheinfo.h>
#include <x86/cpuid_access.h>
#include <x86/topology.h>

namespace {
void vendor_hook_standin(struct x86_cpu_info *) {}
} // namespace

// Stand-in until the Intel set-up code exists: no Intel-specific early set-up.
__weak void early_init_intel(struct x86_cpu_info *c) { vendor_hook_standin(c); }
// Stand-in until the Intel set-up code exists: nothing to do for the boot processor.
__weak void bsp_init_intel(struct x86_cpu_info *c) { vendor_hook_standin(c); }
// Stand-in until the Intel set-up code exists: no Intel-specific set-up.
__weak void init_intel(struct x86_cpu_info *c) { vendor_hook_standin(c); }
// Stand-in until the Intel set-up code exists: TLB sizes stay unknown (0).
__weak void intel_detect_tlb(struct x86_cpu_info *c) { vendor_hook_standin(c); }
// Stand-in until the Intel set-up code exists: the reported L2 size is kept.
__weak unsigned int intel_size_cache(struct x86_cpu_info *, unsigned int size) { return size; }
// Stand-in until the Intel set-up code exists: the CPUID limit is left as firmware set it.
__weak void intel_unlock_cpuid_leafs(struct x86_cpu_info *c) { vendor_hook_standin(c); }

// Stand-in until the AMD set-up code exists: no AMD-specific early set-up.
__weak void early_init_amd(struct x86_cpu_info *c) { vendor_hook_standin(c); }
// Stand-in until the AMD set-up code exists: nothing to do for the boot processor.
__weak void bsp_init_amd(struct x86_cpu_info *c) { vendor_hook_standin(c); }
// Stand-in until the AMD set-up code exists: only drops the fence before TSC-deadline writes, which AMD processors do not need.
__weak void init_amd(struct x86_cpu_info *c) { clear_cpu_cap(c, X86_FEATURE_APIC_MSRS_FENCE); }
// Stand-in until the AMD set-up code exists: TLB sizes stay unknown (0).
__weak void cpu_detect_tlb_amd(struct x86_cpu_info *c) { vendor_hook_standin(c); }
// Stand-in until the AMD set-up code exists: the reported L2 size is kept.
__weak unsigned int amd_size_cache(struct x86_cpu_info *, unsigned int size) { return size; }
// Stand-in until the Hygon set-up code exists: no Hygon-specific early set-up.
__weak void early_init_hygon(struct x86_cpu_info *c) { vendor_hook_standin(c); }
// Stand-in until the Hygon set-up code exists: nothing to do for the boot processor.
__weak void bsp_init_hygon(struct x86_cpu_info *c) { vendor_hook_standin(c); }
// Stand-in until the Hygon set-up code exists: only drops the fence before TSC-deadline writes, which Hygon processors do not need.
__weak void init_hygon(struct x86_cpu_info *c) { clear_cpu_cap(c, X86_FEATURE_APIC_MSRS_FENCE); }
// Stand-in until the Hygon set-up code exists: TLB sizes stay unknown (0).
__weak void cpu_detect_tlb_hygon(struct x86_cpu_info *c) { vendor_hook_standin(c); }

// Stand-in until the Geode, Cyrix, Centaur, Transmeta and Zhaoxin set-up code exists: no vendor-specific set-up.
__weak void init_nsc(struct x86_cpu_info *c) { vendor_hook_standin(c); }
__weak void early_init_cyrix(struct x86_cpu_info *c) { vendor_hook_standin(c); }
__weak void init_cyrix(struct x86_cpu_info *c) { vendor_hook_standin(c); }
// Stand-in until the Cyrix set-up code exists: no processor without CPUID is recognised as a Cyrix.
__weak void cyrix_identify(struct x86_cpu_info *c) { vendor_hook_standin(c); }
__weak void early_init_centaur(struct x86_cpu_info *c) { vendor_hook_standin(c); }
__weak void init_centaur(struct x86_cpu_info *c) { vendor_hook_standin(c); }
__weak unsigned int centaur_size_cache(struct x86_cpu_info *, unsigned int size) { return size; }
__weak void early_init_transmeta(struct x86_cpu_info *c) { vendor_hook_standin(c); }
__weak void init_transmeta(struct x86_cpu_info *c) { vendor_hook_standin(c); }
__weak void early_init_zhaoxin(struct x86_cpu_info *c) { vendor_hook_standin(c); }
__weak void init_zhaoxin(struct x86_cpu_info *c) { vendor_hook_standin(c); }
__weak unsigned int zhaoxin_size_cache(struct x86_cpu_info *, unsigned int size) { return size; }

// Stand-in until the Intel set-up code exists: split-lock detection stays off.
__weak void sld_setup(struct x86_cpu_info *c) {}
// Stand-in until the machine-check code exists: machine checks are not set up.
__weak void mcheck_cpu_init(struct x86_cpu_info *c) {}

// Stand-in until frequency scaling exists: no driver knows a frequency.
__weak unsigned int cpufreq_quick_get(unsigned int cpu) { return 0; }

// Stand-in until the cache-leaf export exists: the L3 of a northbridge needs no set-up.
__weak void amd_init_l3_cache(struct cache_leaf_regs *regs, int index) {}

// Stand-in until the performance-event and AMD set-up code exist: no errata to re-check.
__weak void perf_check_microcode() {}
__weak void amd_check_microcode() {}

// Stand-in until the Intel set-up code exists: TSX stays as firmware left it.
__weak void tsx_init() {}
// Stand-in until processor hot-plug control exists: SMT thread counts are not recorded.
__weak void cpu_smt_set_num_threads(unsigned int num_threads, unsigned int max_threads) {}

// Stand-ins until the local APIC and firmware-table code exist: the firmware
// described the processors and the local APIC is enabled.
__weak int firmware_smp_config = 1;
__weak int local_apic_disabled;
// Stand-in until start-up option handling exists: no "maxcpus=" limit.
__weak unsigned int setup_max_cpus = NR_CPUS;
// Stand-in until Xen guest support exists: not a paravirtualised guest.
__weak bool xen_pv_domain(void) { return false; }
