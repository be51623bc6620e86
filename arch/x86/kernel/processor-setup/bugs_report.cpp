// The vulnerability reports under /sys/devices/system/cpu/vulnerabilities:
// per vulnerability, whether the machine is affected and how the choice made
// at start-up protects it. The mode texts are also what the log shows.
#include <kavro/bug.h>
#include <kavro/jump_label.h>
#include <kavro/printk.h>
#include <x86/cpufeature.h>
#include <x86/cr-pinning.h>
#include <x86/speculation-ctrl.h>

namespace {
constexpr unsigned int F_RSB_VMEXIT = X86_FEATURE(7, 13);
constexpr unsigned int F_RSB_CTXSW = X86_FEATURE(7, 19);
constexpr unsigned int F_USE_IBRS_FW = X86_FEATURE(7, 22);
constexpr unsigned int F_L1TF_PTEINV = X86_FEATURE(7, 29);
constexpr unsigned int F_MSR_IA32_FEAT_CTL = X86_FEATURE(7, 31);
constexpr unsigned int F_RETPOLINE = X86_FEATURE(11, 12);
constexpr unsigned int F_RETPOLINE_LFENCE = X86_FEATURE(11, 13);
constexpr unsigned int F_RSB_VMEXIT_LITE = X86_FEATURE(11, 17);
constexpr unsigned int F_AUTOIBRS = X86_FEATURE(20, 8);
constexpr unsigned int F_SRSO_NO = X86_FEATURE(20, 29);
constexpr unsigned int F_CLEAR_BHB_LOOP = X86_FEATURE(21, 1);
constexpr unsigned int F_BHI_DIS_S = X86_FEATURE(21, 3);
constexpr unsigned int F_CLEAR_BHB_LOOP_ON_VMEXIT = X86_FEATURE(21, 4);
constexpr unsigned long X86_CR4_VMXE = 0x2000;
constexpr u32 X86_HYPER_XEN_PV = 3;

template <typename E, size_t N> const char *text_of(const char *const (&t)[N], E m)
{
	const size_t i = static_cast<size_t>(m);
	return i < N && t[i] ? t[i] : "";
}

constexpr const char *spectre_v1_strings[] = {
	"Vulnerable: __user pointer sanitization and usercopy barriers only; no swapgs barriers",
	"Mitigation: usercopy/swapgs barriers and __user pointer sanitization",
};
constexpr const char *spectre_v2_strings[] = {
	"Vulnerable",
	"Mitigation: Retpolines",
	"Vulnerable: LFENCE",
	"Mitigation: Enhanced / Automatic IBRS",
	"Mitigation: Enhanced / Automatic IBRS + Retpolines",
	"Mitigation: Enhanced / Automatic IBRS + LFENCE",
	"Mitigation: IBRS",
};
constexpr const char *spectre_v2_user_strings[] = {
	"User space: Vulnerable",
	"User space: Mitigation: STIBP protection",
	"User space: Mitigation: STIBP always-on protection",
	"User space: Mitigation: STIBP via prctl",
	"User space: Mitigation: STIBP via seccomp and prctl",
};
constexpr const char *ssb_strings[] = {
	"Vulnerable",
	"Mitigation: Speculative Store Bypass disabled",
	"Mitigation: Speculative Store Bypass disabled via prctl",
	"Mitigation: Speculative Store Bypass disabled via prctl and seccomp",
};
constexpr const char *l1tf_vmx_states[] = {
	"auto", "vulnerable", "conditional cache flushes", "cache flushes", "EPT disabled", "flush not necessary",
};
constexpr const char *mds_strings[] = {
	"Vulnerable",
	"Mitigation: Clear CPU buffers",
	"Vulnerable: Clear CPU buffers attempted, no microcode",
};
constexpr const char *taa_strings[] = {
	"Vulnerable",
	"Vulnerable: Clear CPU buffers attempted, no microcode",
	"Mitigation: Clear CPU buffers",
	"Mitigation: TSX disabled",
};
constexpr const char *mmio_strings[] = {
	"Vulnerable",
	"Vulnerable: Clear CPU buffers attempted, no microcode",
	"Mitigation: Clear CPU buffers",
};
constexpr const char *rfds_strings[] = {
	"Vulnerable",
	"Mitigation: Clear Register File",
	"Vulnerable: No microcode",
};
constexpr const char *srbds_strings[] = {
	"Vulnerable",
	"Vulnerable: No microcode",
	"Mitigation: Microcode",
	"Mitigation: TSX disabled",
	"Unknown: Dependent on hypervisor status",
};
constexpr const char *gds_strings[] = {
	"Vulnerable",
	"Vulnerable: No microcode",
	"Mitigation: AVX disabled, no microcode",
	"Mitigation: Microcode",
	"Mitigation: Microcode (locked)",
	"Unknown: Dependent on hypervisor status",
};
constexpr const char *retbleed_strings[] = {
	"Vulnerable",
	"Mitigation: untrained return thunk",
	"Mitigation: IBPB",
	"Mitigation: IBRS",
	"Mitigation: Enhanced IBRS",
	"Mitigation: Stuffing",
};
constexpr const char *srso_strings[] = {
	"Vulnerable",
	"Vulnerable: No microcode",
	"Vulnerable: Safe RET, no microcode",
	"Vulnerable: Microcode, no safe RET",
	"Mitigation: Safe RET",
	"Mitigation: IBPB",
	"Mitigation: IBPB on VMEXIT only",
	"Mitigation: Reduced Speculation",
};
constexpr const char *its_strings[] = {
	"Vulnerable",
	"Mitigation: Vulnerable, KVM: Not affected",
	"Mitigation: Aligned branch/return thunks",
	"Mitigation: Retpolines, Stuffing RSB",
};
constexpr const char *tsa_strings[] = {
	"Vulnerable",
	"Vulnerable: Clear CPU buffers attempted, no microcode",
	"Mitigation: Clear CPU buffers: user/kernel boundary",
	"Mitigation: Clear CPU buffers: VM",
	"Mitigation: Clear CPU buffers",
};
constexpr const char *vmscape_strings[] = {
	"Vulnerable",
	nullptr, // auto never remains after selection
	"Mitigation: IBPB before exit to userspace",
	"Mitigation: IBPB on VMEXIT",
};
} // namespace

const char *spectre_v1_text(spectre_v1_mitigation m) { return text_of(spectre_v1_strings, m); }
const char *spectre_v2_text(spectre_v2_mitigation m) { return text_of(spectre_v2_strings, m); }
const char *spectre_v2_user_text(spectre_v2_user_mitigation m) { return text_of(spectre_v2_user_strings, m); }
const char *ssb_text(ssb_mitigation m) { return text_of(ssb_strings, m); }
const char *mds_text(mds_mitigations m) { return text_of(mds_strings, m); }
const char *taa_text(taa_mitigations m) { return text_of(taa_strings, m); }
const char *mmio_text(mmio_mitigations m) { return text_of(mmio_strings, m); }
const char *rfds_text(rfds_mitigations m) { return text_of(rfds_strings, m); }
const char *srbds_text(srbds_mitigations m) { return text_of(srbds_strings, m); }
const char *gds_text(gds_mitigations m) { return text_of(gds_strings, m); }
const char *retbleed_text(retbleed_mitigation m) { return text_of(retbleed_strings, m); }
const char *srso_text(srso_mitigation m) { return text_of(srso_strings, m); }
const char *its_text(its_mitigation m) { return text_of(its_strings, m); }
const char *tsa_text(tsa_mitigations m) { return text_of(tsa_strings, m); }
const char *vmscape_text(vmscape_mitigations m) { return text_of(vmscape_strings, m); }

namespace {
bool smt_present() { return static_key_enabled(&sched_smt_present); }
const char *smt_word() { return smt_present() ? "vulnerable" : "disabled"; }
bool hypervisor() { return boot_cpu_has(X86_FEATURE_HYPERVISOR); }
bool unprivileged_ebpf_enabled() { return !sysctl_unprivileged_bpf_disabled; }

ssize_t not_affected(char *buf) { return sysfs_emit(buf, "Not affected\n"); }

const char *ibpb_state()
{
	if (!boot_cpu_has(X86_FEATURE_IBPB))
		return "";
	if (static_key_enabled(&mm_switch_ibpb_always))
		return "; IBPB: always-on";
	if (static_key_enabled(&mm_switch_ibpb_cond))
		return "; IBPB: conditional";
	return "; IBPB: disabled";
}

const char *stibp_state()
{
	if ((spectre_v2_mode == SPECTRE_V2_EIBRS || spectre_v2_mode == SPECTRE_V2_EIBRS_RETPOLINE ||
	     spectre_v2_mode == SPECTRE_V2_EIBRS_LFENCE) &&
	    !boot_cpu_has(F_AUTOIBRS))
		return "";
	switch (v2_user_stibp_mode) {
	case SPECTRE_V2_USER_NONE:
		return "; STIBP: disabled";
	case SPECTRE_V2_USER_STRICT:
		return "; STIBP: forced";
	case SPECTRE_V2_USER_STRICT_PREFERRED:
		return "; STIBP: always-on";
	case SPECTRE_V2_USER_PRCTL:
	case SPECTRE_V2_USER_SECCOMP:
		if (static_key_enabled(&cond_stibp_key))
			return "; STIBP: conditional";
	}
	return "";
}

const char *pbrsb_eibrs_state()
{
	if (!boot_cpu_has_bug(X86_BUG_EIBRS_PBRSB))
		return "; PBRSB-eIBRS: Not affected";
	if (boot_cpu_has(F_RSB_VMEXIT_LITE) || boot_cpu_has(F_RSB_VMEXIT))
		return "; PBRSB-eIBRS: SW sequence";
	return "; PBRSB-eIBRS: Vulnerable";
}

const char *spectre_bhi_state()
{
	if (!boot_cpu_has_bug(X86_BUG_BHI))
		return "; BHI: Not affected";
	if (boot_cpu_has(F_BHI_DIS_S))
		return "; BHI: BHI_DIS_S";
	if (boot_cpu_has(F_CLEAR_BHB_LOOP))
		return "; BHI: SW loop, KVM: SW loop";
	if (boot_cpu_has(F_RETPOLINE) && !boot_cpu_has(F_RETPOLINE_LFENCE) && rrsba_off_done)
		return "; BHI: Retpoline";
	if (boot_cpu_has(F_CLEAR_BHB_LOOP_ON_VMEXIT))
		return "; BHI: Vulnerable, KVM: SW loop";
	return "; BHI: Vulnerable";
}
} // namespace

ssize_t cpu_show_meltdown(struct device *, struct device_attribute *, char *buf)
{
	if (!boot_cpu_has_bug(X86_BUG_CPU_MELTDOWN))
		return not_affected(buf);
	if (boot_cpu_has(X86_FEATURE_PTI))
		return sysfs_emit(buf, "Mitigation: PTI\n");
	if (x86_hyper_type == X86_HYPER_XEN_PV)
		return sysfs_emit(buf, "Unknown (XEN PV detected, hypervisor mitigation required)\n");
	return sysfs_emit(buf, "Vulnerable\n");
}

ssize_t cpu_show_spectre_v1(struct device *, struct device_attribute *, char *buf)
{
	if (!boot_cpu_has_bug(X86_BUG_SPECTRE_V1))
		return not_affected(buf);
	return sysfs_emit(buf, "%s\n", spectre_v1_text(spectre_v1_mode));
}

ssize_t cpu_show_spectre_v2(struct device *, struct device_attribute *, char *buf)
{
	if (!boot_cpu_has_bug(X86_BUG_SPECTRE_V2))
		return not_affected(buf);
	if (spectre_v2_mode == SPECTRE_V2_EIBRS && unprivileged_ebpf_enabled())
		return sysfs_emit(buf, "Vulnerable: eIBRS with unprivileged eBPF\n");
	if (smt_present() && unprivileged_ebpf_enabled() && spectre_v2_mode == SPECTRE_V2_EIBRS_LFENCE)
		return sysfs_emit(buf, "Vulnerable: eIBRS+LFENCE with unprivileged eBPF and SMT\n");
	return sysfs_emit(buf, "%s%s%s%s%s%s%s%s\n", spectre_v2_text(spectre_v2_mode), ibpb_state(),
			  boot_cpu_has(F_USE_IBRS_FW) ? "; IBRS_FW" : "", stibp_state(),
			  boot_cpu_has(F_RSB_CTXSW) ? "; RSB filling" : "", pbrsb_eibrs_state(), spectre_bhi_state(),
			  unsafe_module_loaded ? " - vulnerable module loaded" : "");
}

ssize_t cpu_show_spec_store_bypass(struct device *, struct device_attribute *, char *buf)
{
	if (!boot_cpu_has_bug(X86_BUG_SPEC_STORE_BYPASS))
		return not_affected(buf);
	return sysfs_emit(buf, "%s\n", ssb_text(store_bypass_mode));
}

ssize_t cpu_show_l1tf(struct device *, struct device_attribute *, char *buf)
{
	if (!boot_cpu_has_bug(X86_BUG_L1TF))
		return not_affected(buf);
	if (!boot_cpu_has(F_L1TF_PTEINV))
		return sysfs_emit(buf, "Vulnerable\n");
	constexpr const char *pte_inv = "Mitigation: PTE Inversion";
	const u8 vmx = l1tf_vmx_mitigation;
	if (vmx == 0)
		return sysfs_emit(buf, "%s\n", pte_inv);
	if (vmx == 4 || (vmx == 1 && smt_present()))
		return sysfs_emit(buf, "%s; VMX: %s\n", pte_inv, text_of(l1tf_vmx_states, vmx));
	return sysfs_emit(buf, "%s; VMX: %s, SMT %s\n", pte_inv, text_of(l1tf_vmx_states, vmx), smt_word());
}

ssize_t cpu_show_mds(struct device *, struct device_attribute *, char *buf)
{
	if (!boot_cpu_has_bug(X86_BUG_MDS))
		return not_affected(buf);
	if (hypervisor())
		return sysfs_emit(buf, "%s; SMT Host state unknown\n", mds_text(mds_mode));
	if (boot_cpu_has(X86_BUG_MSBDS_ONLY))
		return sysfs_emit(buf, "%s; SMT %s\n", mds_text(mds_mode),
				  mds_mode == MDS_MITIGATION_OFF ? "vulnerable"
				  : smt_present()                ? "mitigated"
								 : "disabled");
	return sysfs_emit(buf, "%s; SMT %s\n", mds_text(mds_mode), smt_word());
}

ssize_t cpu_show_tsx_async_abort(struct device *, struct device_attribute *, char *buf)
{
	if (!boot_cpu_has_bug(X86_BUG_TAA))
		return not_affected(buf);
	if (taa_mode == TAA_MITIGATION_OFF || taa_mode == TAA_MITIGATION_TSX_DISABLED)
		return sysfs_emit(buf, "%s\n", taa_text(taa_mode));
	if (hypervisor())
		return sysfs_emit(buf, "%s; SMT Host state unknown\n", taa_text(taa_mode));
	return sysfs_emit(buf, "%s; SMT %s\n", taa_text(taa_mode), smt_word());
}

ssize_t cpu_show_itlb_multihit(struct device *, struct device_attribute *, char *buf)
{
	if (!boot_cpu_has_bug(X86_BUG_ITLB_MULTIHIT))
		return not_affected(buf);
	if (!boot_cpu_has(F_MSR_IA32_FEAT_CTL) || !boot_cpu_has(X86_FEATURE_VMX))
		return sysfs_emit(buf, "KVM: Mitigation: VMX unsupported\n");
	if (!(cr4_read_shadow() & X86_CR4_VMXE))
		return sysfs_emit(buf, "KVM: Mitigation: VMX disabled\n");
	if (itlb_multihit_kvm_mitigation)
		return sysfs_emit(buf, "KVM: Mitigation: Split huge pages\n");
	return sysfs_emit(buf, "KVM: Vulnerable\n");
}

ssize_t cpu_show_srbds(struct device *, struct device_attribute *, char *buf)
{
	if (!boot_cpu_has_bug(X86_BUG_SRBDS))
		return not_affected(buf);
	return sysfs_emit(buf, "%s\n", srbds_text(srbds_mode));
}

ssize_t cpu_show_mmio_stale_data(struct device *, struct device_attribute *, char *buf)
{
	if (!boot_cpu_has_bug(X86_BUG_MMIO_STALE_DATA) && !boot_cpu_has_bug(X86_BUG_MMIO_UNKNOWN))
		return not_affected(buf);
	if (boot_cpu_has_bug(X86_BUG_MMIO_UNKNOWN))
		return sysfs_emit(buf, "Unknown: No mitigations\n");
	if (mmio_mode == MMIO_MITIGATION_OFF)
		return sysfs_emit(buf, "%s\n", mmio_text(mmio_mode));
	if (hypervisor())
		return sysfs_emit(buf, "%s; SMT Host state unknown\n", mmio_text(mmio_mode));
	return sysfs_emit(buf, "%s; SMT %s\n", mmio_text(mmio_mode), smt_word());
}

ssize_t cpu_show_retbleed(struct device *, struct device_attribute *, char *buf)
{
	if (!boot_cpu_has_bug(X86_BUG_RETBLEED))
		return not_affected(buf);
	if (retbleed_mode == RETBLEED_MITIGATION_UNRET || retbleed_mode == RETBLEED_MITIGATION_IBPB) {
		if (boot_cpu_data.vendor != X86_VENDOR_AMD && boot_cpu_data.vendor != X86_VENDOR_HYGON)
			return sysfs_emit(buf, "Vulnerable: untrained return thunk / IBPB on non-AMD based uarch\n");
		const char *smt = !smt_present() ? "disabled"
				  : (v2_user_stibp_mode == SPECTRE_V2_USER_STRICT ||
				     v2_user_stibp_mode == SPECTRE_V2_USER_STRICT_PREFERRED)
					  ? "enabled with STIBP protection"
					  : "vulnerable";
		return sysfs_emit(buf, "%s; SMT %s\n", retbleed_text(retbleed_mode), smt);
	}
	return sysfs_emit(buf, "%s\n", retbleed_text(retbleed_mode));
}

ssize_t cpu_show_spec_rstack_overflow(struct device *, struct device_attribute *, char *buf)
{
	if (!boot_cpu_has_bug(X86_BUG_SRSO))
		return not_affected(buf);
	if (boot_cpu_has(F_SRSO_NO))
		return sysfs_emit(buf, "Mitigation: SMT disabled\n");
	return sysfs_emit(buf, "%s\n", srso_text(srso_mode));
}

ssize_t cpu_show_gds(struct device *, struct device_attribute *, char *buf)
{
	if (!boot_cpu_has_bug(X86_BUG_GDS))
		return not_affected(buf);
	return sysfs_emit(buf, "%s\n", gds_text(gds_mode));
}

ssize_t cpu_show_reg_file_data_sampling(struct device *, struct device_attribute *, char *buf)
{
	if (!boot_cpu_has_bug(X86_BUG_RFDS))
		return not_affected(buf);
	return sysfs_emit(buf, "%s\n", rfds_text(rfds_mode));
}

ssize_t cpu_show_indirect_target_selection(struct device *, struct device_attribute *, char *buf)
{
	if (!boot_cpu_has_bug(X86_BUG_ITS))
		return not_affected(buf);
	return sysfs_emit(buf, "%s\n", its_text(its_mode));
}

ssize_t cpu_show_tsa(struct device *, struct device_attribute *, char *buf)
{
	if (!boot_cpu_has_bug(X86_BUG_TSA))
		return not_affected(buf);
	return sysfs_emit(buf, "%s\n", tsa_text(tsa_mode));
}

ssize_t cpu_show_vmscape(struct device *, struct device_attribute *, char *buf)
{
	if (!boot_cpu_has_bug(X86_BUG_VMSCAPE))
		return not_affected(buf);
	return sysfs_emit(buf, "%s\n", vmscape_text(vmscape_mode));
}

const struct cpu_vuln_file cpu_vuln_files[17] = {
	{"meltdown", cpu_show_meltdown},
	{"spectre_v1", cpu_show_spectre_v1},
	{"spectre_v2", cpu_show_spectre_v2},
	{"spec_store_bypass", cpu_show_spec_store_bypass},
	{"l1tf", cpu_show_l1tf},
	{"mds", cpu_show_mds},
	{"tsx_async_abort", cpu_show_tsx_async_abort},
	{"itlb_multihit", cpu_show_itlb_multihit},
	{"srbds", cpu_show_srbds},
	{"mmio_stale_data", cpu_show_mmio_stale_data},
	{"retbleed", cpu_show_retbleed},
	{"spec_rstack_overflow", cpu_show_spec_rstack_overflow},
	{"gather_data_sampling", cpu_show_gds},
	{"reg_file_data_sampling", cpu_show_reg_file_data_sampling},
	{"indirect_target_selection", cpu_show_indirect_target_selection},
	{"tsa", cpu_show_tsa},
	{"vmscape", cpu_show_vmscape},
};

// --- Notifications from other code ---

bool retpoline_module_ok(bool has_retpoline)
{
	if (has_retpoline || spectre_v2_mode == SPECTRE_V2_NONE)
		return true;
	pr_err("Spectre V2 : System may be vulnerable to spectre v2\n");
	unsafe_module_loaded = true;
	return false;
}

void unpriv_ebpf_notify(int new_state)
{
	if (new_state)
		return;
	if (spectre_v2_mode == SPECTRE_V2_EIBRS)
		pr_err("Spectre V2 : WARNING: Unprivileged eBPF is enabled with eIBRS on, data leaks possible via Spectre v2 BHB attacks!\n");
	else if (spectre_v2_mode == SPECTRE_V2_EIBRS_LFENCE && smt_present())
		pr_err("Spectre V2 : WARNING: Unprivileged eBPF is enabled with eIBRS+LFENCE mitigation and SMT, data leaks possible via Spectre v2 BHB attacks!\n");
}

extern "C" void __warn_thunk()
{
	WARN_ONCE(1, "Unpatched return thunk in use. This should not happen!\n");
}
