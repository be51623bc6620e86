// Hypervisor detection at start-up, and the VMware and Hyper-V platform
// descriptors: their detection through the CPUID hypervisor leaves and the
// platform set-up each one does.
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <x86/cpufeature.h>
#include <x86/hypervisor.h>
#include <x86/msr.h>
#include <x86/nmi.h>
#include <x86/mshyperv.h>
#include <x86/paravirt.h>
#include <x86/processor.h>
#include <x86/tsc.h>
#include <x86/vmware.h>
#include <x86/x86_init.h>
#include <x86/xen/hvm.h>
#include <kavro/delay.h>

struct ms_hyperv_info ms_hyperv;
bool hv_root_partition;
bool hv_nested;
u8 vmware_call_mode;

namespace {

int parse_nopv(char *)
{
	nopv_requested = true;
	return 0;
}

// ---- VMware ----

unsigned long vmware_khz;

unsigned long vmware_get_tsc_khz() { return vmware_khz; }

bool vmware_legacy_x2apic_available()
{
	u32 eax = vmware_hypercall_slow(VMWARE_CMD_GETVCPU_INFO, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr,
					nullptr);
	return !(eax & VMWARE_VCPU_INFO_RESERVED) && (eax & VMWARE_VCPU_LEGACY_X2APIC);
}

u32 vmware_platform()
{
	if (!boot_cpu_has(X86_FEATURE_HYPERVISOR))
		return 0; // the DMI serial-number path needs DMI
	const u32 base = hypervisor_cpuid_base("VMwareVMware", 0);
	if (base != 0x40000000)
		return 0;
	u32 eax, ebx, ecx, edx;
	cpuid(0x40000000, &eax, &ebx, &ecx, &edx);
	u32 mode_ecx = 0;
	if (eax > 0x4000000f) {
		u32 a, b, d;
		cpuid(0x40000010, &a, &b, &mode_ecx, &d);
	}
	vmware_call_mode = vmware_mode_from_cpuid(eax, mode_ecx);
	pr_info("vmware: hypercall mode: 0x%02x\n", vmware_call_mode);
	return 0x40000000;
}

void vmware_platform_setup()
{
	u32 eax, ebx, ecx;
	eax = vmware_hypercall_slow(VMWARE_CMD_GETHZ, 0xffffffffu, 0, 0, 0, &ebx, &ecx, nullptr, nullptr, nullptr);
	if (ebx != 0xffffffffu) {
		const u64 hz = (static_cast<u64>(ebx) << 32) | eax;
		const u64 khz = hz / 1000;
		if (khz >> 32)
			pr_warn("vmware: TSC frequency in kHz does not fit 32 bits\n");
		pr_info("vmware: TSC freq read from hypervisor : %lu.%03lu MHz\n", static_cast<unsigned long>(khz / 1000),
			static_cast<unsigned long>(khz % 1000));
		if (!lpj_fine)
			lpj_fine = static_cast<unsigned long>(hz / 100);
		vmware_khz = static_cast<unsigned long>(khz);
		x86_platform.calibrate_tsc = vmware_get_tsc_khz;
		x86_platform.calibrate_cpu = vmware_get_tsc_khz;
		lapic_timer_period = ecx / 100;
		pr_info("vmware: Host bus clock speed read from hypervisor : %u Hz\n", ecx);
	} else {
		pr_warn("vmware: Failed to get TSC freq from the hypervisor\n");
	}
	pv_info.name = "VMware hypervisor";
	pv_ops.port_delay = paravirt_nop;
	setup_force_cpu_cap(X86_FEATURE_CONSTANT_TSC);
	setup_force_cpu_cap(X86_FEATURE_TSC_RELIABLE);
	if (vmware_khz)
		setup_force_cpu_cap(X86_FEATURE_TSC_KNOWN_FREQ);
	if (vmware_call_mode == VMWARE_CALL_VMCALL)
		setup_force_cpu_cap(X86_FEATURE_VMCALL);
	else if (vmware_call_mode == VMWARE_CALL_VMMCALL)
		setup_force_cpu_cap(X86_FEATURE_VMMCALL);
}

// ---- Hyper-V ----

u32 ms_hyperv_platform()
{
	if (!boot_cpu_has(X86_FEATURE_HYPERVISOR))
		return 0;
	u32 eax, ebx, ecx, edx;
	cpuid(0x40000000, &eax, &ebx, &ecx, &edx);
	u32 features_eax = 0, b, c, d;
	if (eax >= 0x40000003)
		cpuid(0x40000003, &features_eax, &b, &c, &d);
	return ms_hyperv_check_leaves(eax, ebx, ecx, edx, features_eax);
}

// The processor that claimed an unknown NMI for the panic, or -1.
atomic_t unknown_nmi_owner = ATOMIC_INIT(-1);

int hv_nmi_unknown(unsigned int, struct pt_regs *)
{
	return hv_unknown_nmi_claim(&unknown_nmi_owner, static_cast<int>(smp_processor_id()), unknown_nmi_panic);
}

struct nmiaction hv_nmi_unknown_action = {LIST_HEAD_INIT(hv_nmi_unknown_action.list), hv_nmi_unknown, 0,
					  NMI_HANDLER_FIRST, "hv_nmi_unknown"};

unsigned long hv_get_tsc_khz()
{
	u64 freq;
	rdmsrl(HV_X64_MSR_TSC_FREQUENCY, freq);
	return static_cast<unsigned long>(hv_khz_from_hz(freq));
}

void ms_hyperv_init_platform()
{
	pv_info.name = "Hyper-V";
	u32 a, b, c, d;
	cpuid(0x40000003, &a, &b, &c, &d);
	ms_hyperv.features = a;
	ms_hyperv.priv_high = b;
	ms_hyperv.misc_features = d;
	cpuid(0x40000004, &a, &b, &c, &d);
	ms_hyperv.hints = a;
	pr_info("Hyper-V: privilege flags low 0x%x, high 0x%x, hints 0x%x, misc 0x%x\n", ms_hyperv.features,
		ms_hyperv.priv_high, ms_hyperv.hints, ms_hyperv.misc_features);
	cpuid(0x40000005, &a, &b, &c, &d);
	ms_hyperv.max_vp_index = a;
	ms_hyperv.max_lp_index = b;
	if ((ms_hyperv.priv_high & HV_CPU_MANAGEMENT) && !(ms_hyperv.priv_high & HV_ISOLATION)) {
		hv_root_partition = true;
		pr_info("Hyper-V: running as root partition\n");
	}
	if (ms_hyperv.hints & HV_X64_HYPERV_NESTED) {
		hv_nested = true;
		pr_info("Hyper-V: running on a nested hypervisor\n");
	}
	if ((ms_hyperv.features & HV_ACCESS_FREQUENCY_MSRS) && (ms_hyperv.misc_features & HV_FEATURE_FREQUENCY_MSRS_AVAILABLE)) {
		x86_platform.calibrate_tsc = hv_get_tsc_khz;
		x86_platform.calibrate_cpu = hv_get_tsc_khz;
		setup_force_cpu_cap(X86_FEATURE_TSC_KNOWN_FREQ);
	}
	cpuid(0x40000000, &a, &b, &c, &d);
	if (a >= 0x4000000A) {
		u32 na, nb, nc, nd;
		cpuid(0x4000000A, &na, &nb, &nc, &nd);
		ms_hyperv.nested_features = na;
		pr_info("Hyper-V: Nested features: 0x%x\n", ms_hyperv.nested_features);
	}
	if ((ms_hyperv.features & HV_ACCESS_FREQUENCY_MSRS) && (ms_hyperv.misc_features & HV_FEATURE_FREQUENCY_MSRS_AVAILABLE)) {
		u64 hv_lapic_frequency;
		rdmsrl(HV_X64_MSR_APIC_FREQUENCY, hv_lapic_frequency);
		lapic_timer_period = static_cast<unsigned int>(hv_lapic_frequency / 100);
		pr_info("Hyper-V: LAPIC Timer Frequency: %#x\n", lapic_timer_period);
	}
	__register_nmi_handler(NMI_UNKNOWN, &hv_nmi_unknown_action);
	if (ms_hyperv.features & HV_ACCESS_TSC_INVARIANT) {
		wrmsrl(HV_X64_MSR_TSC_INVARIANT_CONTROL, 1);
		setup_force_cpu_cap(X86_FEATURE_TSC_RELIABLE);
	}
}

bool ms_hyperv_x2apic_available() { return false; }

bool ms_hyperv_msi_ext_dest_id()
{
	u32 a, b, c, d;
	cpuid(0x40000081, &a, &b, &c, &d);
	if (a != HYPERV_VS_INTERFACE_EAX_SIGNATURE)
		return false;
	cpuid(0x40000082, &a, &b, &c, &d);
	return a & HYPERV_VS_PROPERTIES_EAX_EXTENDED_IOAPIC_RTE;
}

// A descriptor's hook replaces the platform's only when it has one.
template <typename Hook> void copy_if_set(Hook &slot, Hook hook)
{
	if (hook)
		slot = hook;
}

const struct hypervisor_descriptor *const hypervisors[] = {
	&x86_hyper_xen_hvm,
	&x86_hyper_vmware,
	&x86_hyper_ms_hyperv,
	&x86_hyper_kvm,
};

} // namespace

early_param("nopv", parse_nopv);

const struct hypervisor_descriptor x86_hyper_vmware = {
	.name = "VMware",
	.detect = vmware_platform,
	.type = X86_HYPER_VMWARE,
	.init = {.init_platform = vmware_platform_setup, .x2apic_available = vmware_legacy_x2apic_available},
};

const struct hypervisor_descriptor x86_hyper_ms_hyperv = {
	.name = "Microsoft Hyper-V",
	.detect = ms_hyperv_platform,
	.type = X86_HYPER_MS_HYPERV,
	.init = {.init_platform = ms_hyperv_init_platform,
		 .guest_late_init = ms_hyperv_late_init,
		 .x2apic_available = ms_hyperv_x2apic_available,
		 .msi_ext_dest_id = ms_hyperv_msi_ext_dest_id},
};

// KVM announces itself with the signature "KVMKVMKVM" in its base leaf.
u32 kvm_detect() { return hypervisor_cpuid_base("KVMKVMKVM\0\0\0", 0); }

const struct hypervisor_descriptor x86_hyper_kvm = {
	.name = "KVM",
	.detect = kvm_detect,
	.type = X86_HYPER_KVM,
};

const struct hypervisor_descriptor x86_hyper_xen_hvm = {
	.name = "Xen HVM",
	.detect = xen_platform_hvm,
	.type = X86_HYPER_XEN_HVM,
	.ignore_nopv = true,
};

u32 vmware_hypercall_slow(u32 cmd, u32 in1, u32 in3, u32 in4, u32 in5, u32 *out1, u32 *out2, u32 *out3, u32 *out4,
			  u32 *out5)
{
	u32 eax = VMWARE_HYPERVISOR_MAGIC, ebx = in1, ecx = cmd, edx = in3, esi = in4, edi = in5;
	switch (vmware_call_mode) {
	case VMWARE_CALL_VMCALL:
		asm volatile("vmcall" : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx), "+S"(esi), "+D"(edi)::"memory");
		break;
	case VMWARE_CALL_VMMCALL:
		asm volatile("vmmcall" : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx), "+S"(esi), "+D"(edi)::"memory");
		break;
	default:
		edx = (edx & 0xffff0000u) | VMWARE_HYPERVISOR_PORT;
		asm volatile("inl %%dx, %%eax"
			     : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx), "+S"(esi), "+D"(edi)::"memory");
		break;
	}
	if (out1)
		*out1 = ebx;
	if (out2)
		*out2 = ecx;
	if (out3)
		*out3 = edx;
	if (out4)
		*out4 = esi;
	if (out5)
		*out5 = edi;
	return eax;
}

void init_hypervisor_platform()
{
	const struct hypervisor_descriptor *h =
		detect_hypervisor_vendor(hypervisors, sizeof(hypervisors) / sizeof(hypervisors[0]), nopv_requested);
	if (!h)
		return;
	pr_info("Hypervisor detected: %s\n", h->name);
	copy_if_set(x86_boot_hooks.hyper.init_platform, h->init.init_platform);
	copy_if_set(x86_boot_hooks.hyper.guest_late_init, h->init.guest_late_init);
	copy_if_set(x86_boot_hooks.hyper.x2apic_available, h->init.x2apic_available);
	copy_if_set(x86_boot_hooks.hyper.msi_ext_dest_id, h->init.msi_ext_dest_id);
	copy_if_set(x86_boot_hooks.hyper.init_mem_mapping, h->init.init_mem_mapping);
	copy_if_set(x86_boot_hooks.hyper.init_after_bootmem, h->init.init_after_bootmem);
	copy_if_set(x86_platform.hyper_pin_vcpu, h->runtime.pin_vcpu);
	copy_if_set(x86_platform.hyper_hcall_prepare, h->runtime.sev_es_hcall_prepare);
	copy_if_set(x86_platform.hyper_hcall_finish, h->runtime.sev_es_hcall_finish);
	copy_if_set(x86_platform.is_private_mmio, h->runtime.is_private_mmio);
	x86_hyper_type = h->type;
	x86_boot_hooks.hyper.init_platform();
}

u64 hv_get_non_nested_msr(u32 reg)
{
	u64 value;
	rdmsrl(reg, value);
	return value;
}

void hv_set_non_nested_msr(u32 reg, u64 value) { wrmsrl(reg, value); }

u64 hv_get_msr(u32 reg) { return hv_get_non_nested_msr(hv_msr_redirect(reg, hv_nested)); }

void hv_set_msr(u32 reg, u64 value) { hv_set_non_nested_msr(hv_msr_redirect(reg, hv_nested), value); }

namespace {
void (*vmbus_irq_handler)();
void (*stimer0_irq_handler)();
void (*kexec_cleanup_handler)();
void (*crash_cleanup_handler)(struct pt_regs *regs);
} // namespace

void hv_setup_vmbus_handler(void (*handler)()) { vmbus_irq_handler = handler; }
void hv_remove_vmbus_handler() { vmbus_irq_handler = nullptr; }
void hv_setup_stimer0_handler(void (*handler)()) { stimer0_irq_handler = handler; }
void hv_remove_stimer0_handler() { stimer0_irq_handler = nullptr; }
void hv_setup_kexec_handler(void (*handler)()) { kexec_cleanup_handler = handler; }
void hv_remove_kexec_handler() { kexec_cleanup_handler = nullptr; }
void hv_setup_crash_handler(void (*handler)(struct pt_regs *regs)) { crash_cleanup_handler = handler; }
void hv_remove_crash_handler() { crash_cleanup_handler = nullptr; }

int hv_get_hypervisor_version(u32 version[4])
{
	u32 eax, ebx, ecx, edx;
	cpuid(0x40000000, &eax, &ebx, &ecx, &edx);
	if (eax <= 0x40000001) {
		pr_err("%s: Could not detect Hyper-V version\n", "hv_get_hypervisor_version");
		return -19;
	}
	cpuid(0x40000002, &version[0], &version[1], &version[2], &version[3]);
	return 0;
}
