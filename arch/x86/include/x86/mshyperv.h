// The Hyper-V reference TSC page, as the vDSO maps it.
#pragma once

// The reference TSC page, or null when the hypervisor offers none.
void *hv_get_tsc_page();

#include <kavro/atomic.h>
#include <kavro/types.h>

struct pt_regs;

// What Hyper-V offers this guest, from its CPUID leaves.
struct ms_hyperv_info {
	u32 features;	     // 0x40000003 EAX: privileges, low half
	u32 priv_high;	     // 0x40000003 EBX
	u32 misc_features;   // 0x40000003 EDX
	u32 hints;	     // 0x40000004 EAX
	u32 nested_features; // 0x4000000A EAX
	u32 max_vp_index;
	u32 max_lp_index;
	u8 vtl;
	u32 isolation_config_a;
	u32 isolation_config_b;
	u64 shared_gpa_boundary;
};
extern struct ms_hyperv_info ms_hyperv;
extern bool hv_root_partition;
extern bool hv_nested;

// Bits of features.
constexpr u32 HV_MSR_HYPERCALL_AVAILABLE = 1u << 5, HV_MSR_VP_INDEX_AVAILABLE = 1u << 6,
	      HV_MSR_REFERENCE_TSC_AVAILABLE = 1u << 9, HV_ACCESS_FREQUENCY_MSRS = 1u << 11,
	      HV_ACCESS_REENLIGHTENMENT = 1u << 13, HV_ACCESS_TSC_INVARIANT = 1u << 15;
// Bits of priv_high.
constexpr u32 HV_ACCESS_PARTITION_ID = 1u << 1, HV_CPU_MANAGEMENT = 1u << 12, HV_ISOLATION = 1u << 22;
// Bits of misc_features.
constexpr u32 HV_FEATURE_FREQUENCY_MSRS_AVAILABLE = 1u << 8, HV_FEATURE_GUEST_CRASH_MSR_AVAILABLE = 1u << 10,
	      HV_STIMER_DIRECT_MODE_AVAILABLE = 1u << 19;
// Bits of hints.
constexpr u32 HV_X64_REMOTE_TLB_FLUSH_RECOMMENDED = 1u << 2, HV_X64_APIC_ACCESS_RECOMMENDED = 1u << 3,
	      HV_DEPRECATING_AEOI_RECOMMENDED = 1u << 9, HV_X64_EX_PROCESSOR_MASKS_RECOMMENDED = 1u << 11,
	      HV_X64_HYPERV_NESTED = 1u << 12, HV_X64_ENLIGHTENED_VMCS_RECOMMENDED = 1u << 14;

// Synthetic MSRs.
constexpr u32 HV_X64_MSR_TSC_FREQUENCY = 0x40000022, HV_X64_MSR_APIC_FREQUENCY = 0x40000023,
	      HV_X64_MSR_SCONTROL = 0x40000080, HV_X64_MSR_EOM = 0x40000084, HV_X64_MSR_SINT0 = 0x40000090,
	      HV_X64_MSR_SINT15 = 0x4000009f, HV_X64_MSR_TSC_INVARIANT_CONTROL = 0x40000118;
// The nested hypervisor's copy of a SynIC register lies this far above it.
constexpr u32 HV_NESTED_MSR_OFFSET = 0x1000;
// The virtualisation-stack leaves.
constexpr u32 HYPERV_VS_INTERFACE_EAX_SIGNATURE = 0x31235356, HYPERV_VS_PROPERTIES_EAX_EXTENDED_IOAPIC_RTE = 1u << 2;

// The detection priority from the base leaf (maximum leaf, signature
// registers) and the features word: 0x40000000, or 0 when this is not a
// usable Hyper-V.
u32 ms_hyperv_check_leaves(u32 max_leaf, u32 ebx, u32 ecx, u32 edx, u32 features);
// The register a synthetic MSR access reaches: a SynIC register under a
// nested hypervisor is redirected to the nested copy.
u32 hv_msr_redirect(u32 reg, bool nested);
// An unknown NMI under Hyper-V: 0 (not handled) without unknown_nmi_panic;
// otherwise the first processor to claim owner (from -1) gets 0 and goes on
// to the panic, every other gets 1 (handled).
int hv_unknown_nmi_claim(atomic_t *owner, int cpu, bool panic_on_unknown);
// The TSC frequency in kHz from the frequency MSR's value in Hz.
u64 hv_khz_from_hz(u64 hz);
// Synthetic MSR access for all Hyper-V code.
u64 hv_get_msr(u32 reg);
void hv_set_msr(u32 reg, u64 value);
u64 hv_get_non_nested_msr(u32 reg);
void hv_set_non_nested_msr(u32 reg, u64 value);
// Handlers the VMBus, timer, kexec and crash code install (null: none).
void hv_setup_vmbus_handler(void (*handler)());
void hv_remove_vmbus_handler();
void hv_setup_stimer0_handler(void (*handler)());
void hv_remove_stimer0_handler();
void hv_setup_kexec_handler(void (*handler)());
void hv_remove_kexec_handler();
void hv_setup_crash_handler(void (*handler)(struct pt_regs *regs));
void hv_remove_crash_handler();
// The hypervisor's version words (CPUID 0x40000002); 0, or -19 when the
// version leaf is missing.
int hv_get_hypervisor_version(u32 version[4]);
// Hyper-V's late guest set-up (VMBus and the common code).
void ms_hyperv_late_init();
