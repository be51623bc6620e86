// Which hypervisor the kernel runs under, decided once at start-up on the
// boot processor, and the descriptors through which each supported one
// installs its hooks.
#pragma once

#include <kavro/types.h>
#include <x86/x86_init.h>

enum x86_hypervisor_type : u32 {
	X86_HYPER_NATIVE = 0,
	X86_HYPER_VMWARE = 1,
	X86_HYPER_MS_HYPERV = 2,
	X86_HYPER_XEN_PV = 3,
	X86_HYPER_XEN_HVM = 4,
	X86_HYPER_KVM = 5,
};


// Run-time hooks a hypervisor may replace, in slot order.
struct x86_hyper_runtime {
	void (*pin_vcpu)(int cpu);
	void (*sev_es_hcall_prepare)(void *ghcb, struct pt_regs *regs);
	bool (*sev_es_hcall_finish)(void *ghcb, struct pt_regs *regs);
	bool (*is_private_mmio)(u64 addr);
};

struct hypervisor_descriptor {
	const char *name;
	// The priority of this hypervisor; 0 when it is absent.
	u32 (*detect)();
	enum x86_hypervisor_type type;
	struct x86_hyper_init init;
	struct x86_hyper_runtime runtime;
	bool ignore_nopv;
};

// 0 when no hypervisor was chosen, else the chosen descriptor's type.
extern u32 x86_hyper_type;
// Set by "nopv": only descriptors that ignore it are tried.
extern bool nopv_requested;

// The descriptor with the strictly highest non-zero priority, the first
// of equals; null when none is present. Skips those that do not ignore
// "nopv" when nopv is set.
const struct hypervisor_descriptor *detect_hypervisor_vendor(const struct hypervisor_descriptor *const *table,
							     unsigned int count, bool nopv);
// Chooses the hypervisor and lets it install its hooks (boot processor,
// after identification).
void init_hypervisor_platform();

// The CPUID leaves of a hypervisor: the base leaf (from 0x40000000 in steps
// of 0x100) whose signature is sig and whose maximum leaf is at least
// base + leaves, else 0.
u32 hypervisor_cpuid_base(const char *sig, u32 leaves);

// Descriptors specified with their guests.
u32 kvm_detect();
extern const struct hypervisor_descriptor x86_hyper_xen_hvm;
extern const struct hypervisor_descriptor x86_hyper_kvm;
extern const struct hypervisor_descriptor x86_hyper_vmware;
extern const struct hypervisor_descriptor x86_hyper_ms_hyperv;
