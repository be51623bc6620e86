// Speculative-execution mitigations: the bug bits from the processor model
// tables and IA32_ARCH_CAPABILITIES, the choice of a counter-measure for
// each vulnerability at start-up, the speculation-control registers every
// processor holds, and the re-tuning when SMT siblings come and go.
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/cmdline.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <x86/cpufeature.h>
#include <x86/msr.h>
#include <x86/processor.h>
#include <x86/speculation-ctrl.h>

namespace {
// Kernel-defined feature bits without a name.
constexpr unsigned int F_CLEAR_CPU_BUF = X86_FEATURE(3, 18);
constexpr unsigned int F_KERNEL_IBRS = X86_FEATURE(7, 12);
constexpr unsigned int F_RSB_VMEXIT = X86_FEATURE(7, 13);
constexpr unsigned int F_RSB_CTXSW = X86_FEATURE(7, 19);
constexpr unsigned int F_USE_IBPB = X86_FEATURE(7, 21);
constexpr unsigned int F_USE_IBRS_FW = X86_FEATURE(7, 22);
constexpr unsigned int F_SPEC_STORE_BYPASS_DISABLE = X86_FEATURE(7, 23);
constexpr unsigned int F_LS_CFG_SSBD = X86_FEATURE(7, 24);
constexpr unsigned int F_ZEN = X86_FEATURE(7, 28);
constexpr unsigned int F_L1TF_PTEINV = X86_FEATURE(7, 29);
constexpr unsigned int F_FENCE_SWAPGS_USER = X86_FEATURE(11, 4);
constexpr unsigned int F_FENCE_SWAPGS_KERNEL = X86_FEATURE(11, 5);
constexpr unsigned int F_ENTRY_IBPB = X86_FEATURE(11, 10);
constexpr unsigned int F_RRSBA_CTRL = X86_FEATURE(11, 11);
constexpr unsigned int F_RETPOLINE = X86_FEATURE(11, 12);
constexpr unsigned int F_RETPOLINE_LFENCE = X86_FEATURE(11, 13);
constexpr unsigned int F_RETHUNK = X86_FEATURE(11, 14);
constexpr unsigned int F_UNRET = X86_FEATURE(11, 15);
constexpr unsigned int F_USE_IBPB_FW = X86_FEATURE(11, 16);
constexpr unsigned int F_RSB_VMEXIT_LITE = X86_FEATURE(11, 17);
constexpr unsigned int F_CALL_DEPTH = X86_FEATURE(11, 19);
constexpr unsigned int F_IBPB_ON_VMEXIT = X86_FEATURE(11, 26);
constexpr unsigned int F_AMD_SSBD = X86_FEATURE(13, 24);
constexpr unsigned int F_AMD_SSB_NO = X86_FEATURE(13, 26);
constexpr unsigned int F_AMD_IBPB = X86_FEATURE(13, 12);
constexpr unsigned int F_AMD_STIBP_ALWAYS_ON = X86_FEATURE(13, 17);
constexpr unsigned int F_AMD_IBRS_RETBLEED_NO = X86_FEATURE(13, 29);
constexpr unsigned int F_AMD_IBPB_RET = X86_FEATURE(13, 30);
constexpr unsigned int F_SRBDS_CTRL = X86_FEATURE(18, 9);
constexpr unsigned int F_SPEC_CTRL_SSBD = X86_FEATURE(18, 31);
constexpr unsigned int F_LFENCE_RDTSC = X86_FEATURE(20, 2);
constexpr unsigned int F_VERW_CLEAR = X86_FEATURE(20, 5);
constexpr unsigned int F_AUTOIBRS = X86_FEATURE(20, 8);
constexpr unsigned int F_SBPB = X86_FEATURE(20, 27);
constexpr unsigned int F_IBPB_BRTYPE = X86_FEATURE(20, 28);
constexpr unsigned int F_SRSO_NO = X86_FEATURE(20, 29);
constexpr unsigned int F_SRSO_USER_KERNEL_NO = X86_FEATURE(20, 30);
constexpr unsigned int F_SRSO_BP_SPEC_REDUCE = X86_FEATURE(20, 31);
constexpr unsigned int F_CLEAR_BHB_LOOP = X86_FEATURE(21, 1);
constexpr unsigned int F_BHI_CTRL = X86_FEATURE(21, 2);
constexpr unsigned int F_TSA_SQ_NO = X86_FEATURE(21, 11);
constexpr unsigned int F_TSA_L1_NO = X86_FEATURE(21, 12);
constexpr unsigned int F_CLEAR_CPU_BUF_VM = X86_FEATURE(21, 13);
constexpr unsigned int F_IBPB_EXIT_TO_USER = X86_FEATURE(21, 14);
} // namespace

u64 x86_spec_ctrl_base;
u64 x86_spec_ctrl_current[NR_CPUS];
u64 x86_pred_cmd = PRED_CMD_IBPB;
u64 ls_cfg_base_value;
u64 ls_cfg_ssbd_bits;
u64 arch_capabilities_value;

spectre_v1_mitigation spectre_v1_mode = SPECTRE_V1_AUTO;
spectre_v2_cmd v2_command;
spectre_v2_mitigation spectre_v2_mode;
spectre_v2_user_mitigation v2_user_ibpb_mode, v2_user_stibp_mode;
retbleed_cmd retbleed_command = RETBLEED_CMD_AUTO;
retbleed_mitigation retbleed_mode;
bool retbleed_smt_off;
ssb_mitigation store_bypass_mode;
l1tf_mitigations l1tf_mitigation = L1TF_MITIGATION_FLUSH;
mds_mitigations mds_mode = MDS_MITIGATION_FULL;
taa_mitigations taa_mode = TAA_MITIGATION_VERW;
mmio_mitigations mmio_mode = MMIO_MITIGATION_VERW;
rfds_mitigations rfds_mode = RFDS_MITIGATION_VERW;
bool mds_smt_off, taa_smt_off, mmio_smt_off;
srbds_mitigations srbds_mode = SRBDS_MITIGATION_FULL;
bool srbds_disabled_by_param;
gds_mitigations gds_mode = GDS_MITIGATION_FULL;
srso_cmd srso_command = SRSO_CMD_SAFE_RET;
srso_mitigation srso_mode;
u8 its_command;
its_mitigation its_mode = ITS_MITIGATION_ALIGNED_THUNKS;
tsa_mitigations tsa_mode = TSA_MITIGATION_FULL;
vmscape_mitigations vmscape_mode = VMSCAPE_MITIGATION_AUTO;
bhi_mitigations bhi_setting = BHI_MITIGATION_ON;
bool rrsba_off_done;
bool l1d_flush_requested;
bool unsafe_module_loaded;

DEFINE_STATIC_KEY_FALSE(mm_switch_ibpb_cond);
DEFINE_STATIC_KEY_FALSE(mm_switch_ibpb_always);
DEFINE_STATIC_KEY_FALSE(cond_stibp_key);
DEFINE_STATIC_KEY_FALSE(cpu_buf_idle_clear);
DEFINE_STATIC_KEY_FALSE(mmio_stale_data_clear);
DEFINE_STATIC_KEY_FALSE(mm_switch_l1d_flush_cond);
DEFINE_STATIC_KEY_FALSE(bpf_ibpb_key);

namespace {
DEFINE_MUTEX(spec_ctrl_mutex);

// --- Bug bits ---

enum vuln_flags : unsigned long {
	NO_SPECULATION = 1UL << 0,
	NO_MELTDOWN = 1UL << 1,
	NO_SSB = 1UL << 2,
	NO_L1TF = 1UL << 3,
	NO_MDS = 1UL << 4,
	MSBDS_ONLY = 1UL << 5,
	NO_SWAPGS = 1UL << 6,
	NO_ITLB_MULTIHIT = 1UL << 7,
	NO_MMIO = 1UL << 8,
	NO_EIBRS_PBRSB = 1UL << 9,
	NO_BHI = 1UL << 10,
	NO_SPECTRE_V2 = 1UL << 11,

	SRBDS = 1UL << 0,
	MMIO = 1UL << 1,
	MMIO_SBDS = 1UL << 2,
	RETBLEED = 1UL << 3,
	SMT_RSB = 1UL << 4,
	SRSO = 1UL << 5,
	GDS = 1UL << 6,
	ITS = 1UL << 7,
	ITS_NATIVE_ONLY = 1UL << 8,
	RFDS = 1UL << 9,
	TSA = 1UL << 10,
	VMSCAPE = 1UL << 11,
};

constexpr x86_cpu_match_entry row(u16 vendor, u16 family, u16 model, unsigned long flags, u16 steppings = 0)
{
	return {vendor, family, model, steppings, 0, X86_CPU_MATCH_VALID, flags};
}
constexpr x86_cpu_match_entry intel6(u16 model, unsigned long flags, u16 steppings = 0)
{
	return row(X86_VENDOR_INTEL, 6, model, flags, steppings);
}

constexpr unsigned long ATOM_OLD = NO_SPECULATION | NO_ITLB_MULTIHIT;
constexpr unsigned long ATOM_SILVERMONT = NO_SSB | NO_L1TF | MSBDS_ONLY | NO_SWAPGS | NO_ITLB_MULTIHIT;
constexpr unsigned long ATOM_GOLDMONT = NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT | NO_MMIO;
constexpr unsigned long AMD_OLD = NO_MELTDOWN | NO_SSB | NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT | NO_MMIO | NO_BHI;
constexpr unsigned long AMD_ANY =
	NO_MELTDOWN | NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT | NO_MMIO | NO_EIBRS_PBRSB | NO_BHI;
constexpr unsigned long VIA_NEW = NO_SWAPGS | NO_SPECTRE_V2 | NO_MMIO | NO_BHI;

const x86_cpu_match_entry cpu_vuln_whitelist[] = {
	row(X86_VENDOR_ANY, 4, 0, NO_SPECULATION),
	row(X86_VENDOR_CENTAUR, 5, 0, NO_SPECULATION),
	row(X86_VENDOR_INTEL, 5, 0, NO_SPECULATION),
	row(X86_VENDOR_NSC, 5, 0, NO_SPECULATION),
	row(X86_VENDOR_VORTEX, 5, 0, NO_SPECULATION),
	row(X86_VENDOR_VORTEX, 6, 0, NO_SPECULATION),
	intel6(0x8d, NO_MMIO),
	intel6(0x8c, NO_MMIO),
	intel6(0x97, NO_MMIO),
	intel6(0x9a, NO_MMIO),
	intel6(0x36, ATOM_OLD),
	intel6(0x35, ATOM_OLD),
	intel6(0x27, ATOM_OLD),
	intel6(0x1c, ATOM_OLD),
	intel6(0x26, ATOM_OLD),
	intel6(0x37, ATOM_SILVERMONT),
	intel6(0x4d, ATOM_SILVERMONT),
	intel6(0x4a, ATOM_SILVERMONT),
	intel6(0x4c, ATOM_SILVERMONT),
	intel6(0x57, ATOM_SILVERMONT),
	intel6(0x85, ATOM_SILVERMONT),
	intel6(0x5a, ATOM_SILVERMONT),
	intel6(0x0e, NO_SSB),
	intel6(0x75, NO_SSB | NO_L1TF | NO_SWAPGS | NO_ITLB_MULTIHIT),
	intel6(0x5c, ATOM_GOLDMONT),
	intel6(0x5f, ATOM_GOLDMONT),
	intel6(0x7a, ATOM_GOLDMONT | NO_EIBRS_PBRSB),
	intel6(0x96, NO_EIBRS_PBRSB),
	intel6(0x9c, NO_EIBRS_PBRSB),
	intel6(0x86, NO_ITLB_MULTIHIT | NO_EIBRS_PBRSB),
	row(X86_VENDOR_AMD, 15, 0, AMD_OLD),
	row(X86_VENDOR_AMD, 16, 0, AMD_OLD),
	row(X86_VENDOR_AMD, 17, 0, AMD_OLD),
	row(X86_VENDOR_AMD, 18, 0, AMD_OLD),
	row(X86_VENDOR_AMD, 0, 0, AMD_ANY),
	row(X86_VENDOR_HYGON, 0, 0, AMD_ANY),
	row(X86_VENDOR_CENTAUR, 7, 0, VIA_NEW),
	row(X86_VENDOR_ZHAOXIN, 7, 0, VIA_NEW),
	{},
};

constexpr unsigned long SKL_ALL = SRBDS | MMIO | RETBLEED | GDS | VMSCAPE;
const x86_cpu_match_entry cpu_vuln_blacklist[] = {
	intel6(0x2d, VMSCAPE),
	intel6(0x2a, VMSCAPE),
	intel6(0x3e, VMSCAPE),
	intel6(0x3a, SRBDS | VMSCAPE),
	intel6(0x3c, SRBDS | VMSCAPE),
	intel6(0x45, SRBDS | VMSCAPE),
	intel6(0x46, SRBDS | VMSCAPE),
	intel6(0x3f, MMIO | VMSCAPE),
	intel6(0x56, MMIO | VMSCAPE),
	intel6(0x4f, MMIO | VMSCAPE),
	intel6(0x47, SRBDS | VMSCAPE),
	intel6(0x3d, SRBDS | VMSCAPE),
	intel6(0x55, MMIO | RETBLEED | GDS | VMSCAPE, 0x3f),
	intel6(0x55, MMIO | RETBLEED | GDS | ITS | VMSCAPE),
	intel6(0x4e, SKL_ALL),
	intel6(0x5e, SKL_ALL),
	intel6(0x8e, SKL_ALL, 0xfff),
	intel6(0x9e, SKL_ALL, 0x1fff),
	intel6(0x8e, SKL_ALL | ITS),
	intel6(0x9e, SKL_ALL | ITS),
	intel6(0x66, RETBLEED | VMSCAPE),
	intel6(0x7e, MMIO | MMIO_SBDS | RETBLEED | GDS | ITS | ITS_NATIVE_ONLY),
	intel6(0x6c, MMIO | GDS | ITS | ITS_NATIVE_ONLY),
	intel6(0x6a, MMIO | GDS | ITS | ITS_NATIVE_ONLY),
	intel6(0xa5, MMIO | MMIO_SBDS | RETBLEED | GDS | ITS | VMSCAPE),
	intel6(0xa6, MMIO | RETBLEED | ITS | VMSCAPE, 0x1),
	intel6(0xa6, MMIO | MMIO_SBDS | RETBLEED | GDS | ITS | VMSCAPE),
	intel6(0x8c, GDS | ITS | ITS_NATIVE_ONLY),
	intel6(0x8d, GDS | ITS | ITS_NATIVE_ONLY),
	intel6(0x8a, MMIO | MMIO_SBDS | RETBLEED),
	intel6(0xa7, MMIO | RETBLEED | GDS | ITS | ITS_NATIVE_ONLY),
	intel6(0x97, RFDS | VMSCAPE),
	intel6(0x9a, RFDS | VMSCAPE),
	intel6(0xb7, RFDS | VMSCAPE),
	intel6(0xba, RFDS | VMSCAPE),
	intel6(0xbf, RFDS | VMSCAPE),
	intel6(0xaa, VMSCAPE),
	intel6(0xc5, VMSCAPE),
	intel6(0xc6, VMSCAPE),
	intel6(0xb5, VMSCAPE),
	intel6(0xbd, VMSCAPE),
	intel6(0x8f, VMSCAPE),
	intel6(0xad, VMSCAPE),
	intel6(0xcf, VMSCAPE),
	intel6(0xbe, RFDS | VMSCAPE),
	intel6(0x96, MMIO | MMIO_SBDS | RFDS),
	intel6(0x9c, MMIO | MMIO_SBDS | RFDS),
	intel6(0x86, MMIO | RFDS),
	intel6(0x5c, RFDS),
	intel6(0x5f, RFDS),
	intel6(0x7a, RFDS),
	intel6(0xaf, VMSCAPE),
	row(X86_VENDOR_AMD, 21, 0, RETBLEED),
	row(X86_VENDOR_AMD, 22, 0, RETBLEED),
	row(X86_VENDOR_AMD, 23, 0, RETBLEED | SMT_RSB | SRSO | VMSCAPE),
	row(X86_VENDOR_HYGON, 24, 0, RETBLEED | SMT_RSB | SRSO | VMSCAPE),
	row(X86_VENDOR_AMD, 25, 0, SRSO | TSA | VMSCAPE),
	row(X86_VENDOR_AMD, 26, 0, SRSO | VMSCAPE),
	{},
};

// The flags of the first row matching the processor; a question about one
// flag is answered by that row alone.
bool cpu_matches(const x86_cpu_match_entry *table, const struct x86_cpu_info *c, unsigned long which)
{
	for (const x86_cpu_match_entry *m = table; m->flags & X86_CPU_MATCH_VALID; m++) {
		if (m->vendor != X86_VENDOR_ANY && m->vendor != c->vendor)
			continue;
		if (m->family && m->family != c->family)
			continue;
		if (m->model && m->model != c->model)
			continue;
		if (m->steppings && !(m->steppings & (1U << c->stepping)))
			continue;
		return m->driver_data & which;
	}
	return false;
}

bool vendor_is_amd_like(const struct x86_cpu_info *c)
{
	return c->vendor == X86_VENDOR_AMD || c->vendor == X86_VENDOR_HYGON;
}
} // namespace

void x86_get_arch_cap_bugs(struct x86_cpu_info *c)
{
	const u64 ia32_cap = x86_read_arch_cap_msr();
	auto exempt = [c](unsigned long f) { return cpu_matches(cpu_vuln_whitelist, c, f); };
	auto listed = [c](unsigned long f) { return cpu_matches(cpu_vuln_blacklist, c, f); };
	const bool hv = cpu_has(c, X86_FEATURE_HYPERVISOR);

	if (!exempt(NO_ITLB_MULTIHIT) && !(ia32_cap & ARCH_CAP_PSCHANGE_MC_NO))
		setup_force_cpu_bug(X86_BUG_ITLB_MULTIHIT);
	if (exempt(NO_SPECULATION))
		return;

	setup_force_cpu_bug(X86_BUG_SPECTRE_V1);
	if (!exempt(NO_SPECTRE_V2))
		setup_force_cpu_bug(X86_BUG_SPECTRE_V2);
	if (!exempt(NO_SSB) && !(ia32_cap & ARCH_CAP_SSB_NO) && !cpu_has(c, F_AMD_SSB_NO))
		setup_force_cpu_bug(X86_BUG_SPEC_STORE_BYPASS);

	if ((ia32_cap & ARCH_CAP_IBRS_ALL) || cpu_has(c, F_AUTOIBRS)) {
		setup_force_cpu_cap(X86_FEATURE_IBRS_ENHANCED);
		if (!exempt(NO_EIBRS_PBRSB) && !(ia32_cap & ARCH_CAP_PBRSB_NO))
			setup_force_cpu_bug(X86_BUG_EIBRS_PBRSB);
	}
	if (!exempt(NO_MDS) && !(ia32_cap & ARCH_CAP_MDS_NO)) {
		setup_force_cpu_bug(X86_BUG_MDS);
		if (exempt(MSBDS_ONLY))
			setup_force_cpu_bug(X86_BUG_MSBDS_ONLY);
	}
	if (!exempt(NO_SWAPGS))
		setup_force_cpu_bug(X86_BUG_SWAPGS);
	if (!(ia32_cap & ARCH_CAP_TAA_NO) && (cpu_has(c, X86_FEATURE_RTM) || (ia32_cap & ARCH_CAP_TSX_CTRL_MSR)))
		setup_force_cpu_bug(X86_BUG_TAA);
	if ((cpu_has(c, X86_FEATURE_RDRAND) || cpu_has(c, X86_FEATURE_RDSEED)) && listed(SRBDS | MMIO_SBDS))
		setup_force_cpu_bug(X86_BUG_SRBDS);

	constexpr u64 not_mmio = ARCH_CAP_SBDR_SSDP_NO | ARCH_CAP_FBSDP_NO | ARCH_CAP_PSDP_NO;
	if ((ia32_cap & not_mmio) != not_mmio) {
		if (listed(MMIO))
			setup_force_cpu_bug(X86_BUG_MMIO_STALE_DATA);
		else if (!exempt(NO_MMIO))
			setup_force_cpu_bug(X86_BUG_MMIO_UNKNOWN);
	}
	if (!cpu_has(c, F_AMD_IBRS_RETBLEED_NO) && (listed(RETBLEED) || (ia32_cap & ARCH_CAP_RSBA)))
		setup_force_cpu_bug(X86_BUG_RETBLEED);
	if (listed(SMT_RSB))
		setup_force_cpu_bug(X86_BUG_SMT_RSB);
	if (!cpu_has(c, F_SRSO_NO) && listed(SRSO))
		setup_force_cpu_bug(X86_BUG_SRSO);
	if (listed(GDS) && !(ia32_cap & ARCH_CAP_GDS_NO) && cpu_has(c, X86_FEATURE_AVX))
		setup_force_cpu_bug(X86_BUG_GDS);
	if (!(ia32_cap & ARCH_CAP_RFDS_NO) && ((ia32_cap & ARCH_CAP_RFDS_CLEAR) || listed(RFDS)))
		setup_force_cpu_bug(X86_BUG_RFDS);
	if (!exempt(NO_BHI) && (cpu_has(c, X86_FEATURE_IBRS_ENHANCED) || hv))
		setup_force_cpu_bug(X86_BUG_BHI);
	if (cpu_has(c, F_AMD_IBPB) && !cpu_has(c, F_AMD_IBPB_RET))
		setup_force_cpu_bug(X86_BUG_IBPB_NO_RET);
	if (c->vendor == X86_VENDOR_INTEL && !(ia32_cap & ARCH_CAP_ITS_NO) && !cpu_has(c, F_BHI_CTRL) &&
	    (hv || listed(ITS))) {
		setup_force_cpu_bug(X86_BUG_ITS);
		if (listed(ITS_NATIVE_ONLY))
			setup_force_cpu_bug(X86_BUG_ITS_NATIVE_ONLY);
	}
	if (c->vendor == X86_VENDOR_AMD && !(cpu_has(c, F_TSA_SQ_NO) && cpu_has(c, F_TSA_L1_NO)) &&
	    (listed(TSA) || (hv && cpu_has(c, F_ZEN))))
		setup_force_cpu_bug(X86_BUG_TSA);
	if (listed(VMSCAPE) && !hv)
		setup_force_cpu_bug(X86_BUG_VMSCAPE);

	if (exempt(NO_MELTDOWN) || (ia32_cap & ARCH_CAP_RDCL_NO))
		return;
	setup_force_cpu_bug(X86_BUG_CPU_MELTDOWN);
	if (!exempt(NO_L1TF))
		setup_force_cpu_bug(X86_BUG_L1TF);
}

// --- Speculation-control registers ---

void update_spec_ctrl(u64 val)
{
	const unsigned long flags = arch_local_irq_save();
	x86_spec_ctrl_current[smp_processor_id()] = val;
	// A virtual processor may announce controls without the register.
	wrmsrl_safe(MSR_IA32_SPEC_CTRL, val);
	arch_local_irq_restore(flags);
}

void update_spec_ctrl_cond(u64 val)
{
	const unsigned long flags = arch_local_irq_save();
	u64 &cur = x86_spec_ctrl_current[smp_processor_id()];
	if (cur != val) {
		cur = val;
		// With IBRS on in the kernel the exit path writes the register.
		if (!boot_cpu_has(F_KERNEL_IBRS))
			wrmsrl_safe(MSR_IA32_SPEC_CTRL, val);
	}
	arch_local_irq_restore(flags);
}

void update_stibp_msr(void *)
{
	const u64 val = x86_spec_ctrl_current[smp_processor_id()] | (x86_spec_ctrl_base & SPEC_CTRL_STIBP);
	update_spec_ctrl(val);
}

void x86_amd_ssb_disable()
{
	if (boot_cpu_has(X86_FEATURE_VIRT_SSBD))
		wrmsrl_safe(MSR_AMD64_VIRT_SPEC_CTRL, SPEC_CTRL_SSBD);
	else if (boot_cpu_has(F_LS_CFG_SSBD))
		wrmsrl_safe(MSR_AMD64_LS_CFG, ls_cfg_base_value | ls_cfg_ssbd_bits);
}

bool gds_ucode_mitigated() { return gds_mode == GDS_MITIGATION_FULL || gds_mode == GDS_MITIGATION_FULL_LOCKED; }

void x86_spec_ctrl_setup_ap()
{
	if (boot_cpu_has(X86_FEATURE_MSR_SPEC_CTRL))
		update_spec_ctrl(x86_spec_ctrl_base);
	if (store_bypass_mode == SPEC_STORE_BYPASS_DISABLE)
		x86_amd_ssb_disable();
}

void update_srbds_msr()
{
	if (!boot_cpu_has_bug(X86_BUG_SRBDS) || boot_cpu_has(X86_FEATURE_HYPERVISOR))
		return;
	if (srbds_mode == SRBDS_MITIGATION_UCODE_NEEDED || !boot_cpu_has(F_SRBDS_CTRL))
		return;
	u64 mcu_ctrl;
	if (rdmsrl_safe(MSR_IA32_MCU_OPT_CTRL, &mcu_ctrl))
		return;
	switch (srbds_mode) {
	case SRBDS_MITIGATION_OFF:
	case SRBDS_MITIGATION_TSX_OFF:
		mcu_ctrl |= RNGDS_MITG_DIS;
		break;
	case SRBDS_MITIGATION_FULL:
		mcu_ctrl &= ~RNGDS_MITG_DIS;
		break;
	default:
		break;
	}
	wrmsrl_safe(MSR_IA32_MCU_OPT_CTRL, mcu_ctrl);
}

void update_gds_msr()
{
	u64 mcu_ctrl, after;
	if (rdmsrl_safe(MSR_IA32_MCU_OPT_CTRL, &mcu_ctrl))
		return;
	switch (gds_mode) {
	case GDS_MITIGATION_OFF:
		mcu_ctrl |= GDS_MITG_DIS;
		break;
	case GDS_MITIGATION_FULL:
	case GDS_MITIGATION_FULL_LOCKED:
		mcu_ctrl &= ~GDS_MITG_DIS;
		break;
	default:
		return;
	}
	wrmsrl_safe(MSR_IA32_MCU_OPT_CTRL, mcu_ctrl);
	// The lock bit can make the write ineffective.
	if (!rdmsrl_safe(MSR_IA32_MCU_OPT_CTRL, &after))
		WARN_ON_ONCE(after != mcu_ctrl);
}

// --- Boot parameters ---

int l1tf_cmdline(char *str)
{
	if (!boot_cpu_has_bug(X86_BUG_L1TF))
		return 0;
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "off"))
		l1tf_mitigation = L1TF_MITIGATION_OFF;
	else if (!strcmp(str, "flush,nowarn"))
		l1tf_mitigation = L1TF_MITIGATION_FLUSH_NOWARN;
	else if (!strcmp(str, "flush"))
		l1tf_mitigation = L1TF_MITIGATION_FLUSH;
	else if (!strcmp(str, "flush,nosmt"))
		l1tf_mitigation = L1TF_MITIGATION_FLUSH_NOSMT;
	else if (!strcmp(str, "full"))
		l1tf_mitigation = L1TF_MITIGATION_FULL;
	else if (!strcmp(str, "full,force"))
		l1tf_mitigation = L1TF_MITIGATION_FULL_FORCE;
	return 0;
}

namespace {
// "off", "full" and "full,nosmt" for the three buffer-clearing bugs.
template <typename Mode>
int verw_cmdline(char *str, unsigned int bug, Mode *mode, Mode full, bool *nosmt)
{
	if (!boot_cpu_has_bug(bug))
		return 0;
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "off")) {
		*mode = static_cast<Mode>(0);
	} else if (!strcmp(str, "full")) {
		*mode = full;
	} else if (!strcmp(str, "full,nosmt")) {
		*mode = full;
		*nosmt = true;
	}
	return 0;
}
} // namespace

int mds_cmdline(char *str) { return verw_cmdline(str, X86_BUG_MDS, &mds_mode, MDS_MITIGATION_FULL, &mds_smt_off); }
int tsx_async_abort_cmdline(char *str)
{
	return verw_cmdline(str, X86_BUG_TAA, &taa_mode, TAA_MITIGATION_VERW, &taa_smt_off);
}
int mmio_stale_data_cmdline(char *str)
{
	return verw_cmdline(str, X86_BUG_MMIO_STALE_DATA, &mmio_mode, MMIO_MITIGATION_VERW, &mmio_smt_off);
}

int rfds_cmdline(char *str)
{
	if (!str)
		return -EINVAL;
	if (!boot_cpu_has_bug(X86_BUG_RFDS))
		return 0;
	if (!strcmp(str, "off"))
		rfds_mode = RFDS_MITIGATION_OFF;
	else if (!strcmp(str, "on"))
		rfds_mode = RFDS_MITIGATION_VERW;
	return 0;
}

int srbds_cmdline(char *str)
{
	if (!str)
		return 0;
	if (!boot_cpu_has_bug(X86_BUG_SRBDS))
		return 0;
	srbds_disabled_by_param = !strcmp(str, "off");
	return 0;
}

int l1d_flush_cmdline(char *str)
{
	if (str && !strcmp(str, "on"))
		l1d_flush_requested = true;
	return 0;
}

int gds_cmdline(char *str)
{
	if (!str)
		return -EINVAL;
	if (!boot_cpu_has_bug(X86_BUG_GDS))
		return 0;
	if (!strcmp(str, "off"))
		gds_mode = GDS_MITIGATION_OFF;
	else if (!strcmp(str, "force"))
		gds_mode = GDS_MITIGATION_FORCE;
	return 0;
}

int spectre_bhi_cmdline(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "off"))
		bhi_setting = BHI_MITIGATION_OFF;
	else if (!strcmp(str, "on"))
		bhi_setting = BHI_MITIGATION_ON;
	else if (!strcmp(str, "vmexit"))
		bhi_setting = BHI_MITIGATION_VMEXIT_ONLY;
	else
		pr_err("Spectre V2 : Ignoring unknown spectre_bhi option (%s)", str);
	return 0;
}

int retbleed_cmdline(char *str)
{
	if (!str)
		return -EINVAL;
	while (str) {
		char *next = strchr(str, ',');
		if (next)
			*next++ = 0;
		if (!strcmp(str, "off"))
			retbleed_command = RETBLEED_CMD_OFF;
		else if (!strcmp(str, "auto"))
			retbleed_command = RETBLEED_CMD_AUTO;
		else if (!strcmp(str, "unret"))
			retbleed_command = RETBLEED_CMD_UNRET;
		else if (!strcmp(str, "ibpb"))
			retbleed_command = RETBLEED_CMD_IBPB;
		else if (!strcmp(str, "stuff"))
			retbleed_command = RETBLEED_CMD_STUFF;
		else if (!strcmp(str, "nosmt"))
			retbleed_smt_off = true;
		else if (!strcmp(str, "force"))
			setup_force_cpu_bug(X86_BUG_RETBLEED);
		else
			pr_err("RETBleed: Ignoring unknown retbleed option (%s).", str);
		str = next;
	}
	return 0;
}

int srso_cmdline(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "off"))
		srso_command = SRSO_CMD_OFF;
	else if (!strcmp(str, "microcode"))
		srso_command = SRSO_CMD_MICROCODE;
	else if (!strcmp(str, "safe-ret"))
		srso_command = SRSO_CMD_SAFE_RET;
	else if (!strcmp(str, "ibpb"))
		srso_command = SRSO_CMD_IBPB;
	else if (!strcmp(str, "ibpb-vmexit"))
		srso_command = SRSO_CMD_IBPB_ON_VMEXIT;
	else
		pr_err("Speculative Return Stack Overflow: Ignoring unknown SRSO option (%s).", str);
	return 0;
}

int its_cmdline(char *str)
{
	if (!str)
		return -EINVAL;
	pr_err("ITS: Mitigation disabled at compile time, ignoring option (%s)", str);
	return 0;
}

int tsa_cmdline(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "off"))
		tsa_mode = TSA_MITIGATION_NONE;
	else if (!strcmp(str, "on"))
		tsa_mode = TSA_MITIGATION_FULL;
	else if (!strcmp(str, "user"))
		tsa_mode = TSA_MITIGATION_USER_KERNEL;
	else if (!strcmp(str, "vm"))
		tsa_mode = TSA_MITIGATION_VM;
	else
		pr_err("Transient Scheduler Attacks: Ignoring unknown tsa=%s option.\n", str);
	return 0;
}

int vmscape_cmdline(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "off")) {
		vmscape_mode = VMSCAPE_MITIGATION_NONE;
	} else if (!strcmp(str, "ibpb")) {
		vmscape_mode = VMSCAPE_MITIGATION_IBPB_EXIT_TO_USER;
	} else if (!strcmp(str, "force")) {
		setup_force_cpu_bug(X86_BUG_VMSCAPE);
		vmscape_mode = VMSCAPE_MITIGATION_AUTO;
	} else {
		pr_err("VMSCAPE: Ignoring unknown vmscape=%s option.\n", str);
	}
	return 0;
}

int nospectre_v1_cmdline(char *)
{
	spectre_v1_mode = SPECTRE_V1_NONE;
	return 0;
}

early_param("l1tf", l1tf_cmdline);
early_param("mds", mds_cmdline);
early_param("tsx_async_abort", tsx_async_abort_cmdline);
early_param("mmio_stale_data", mmio_stale_data_cmdline);
early_param("reg_file_data_sampling", rfds_cmdline);
early_param("srbds", srbds_cmdline);
early_param("l1d_flush", l1d_flush_cmdline);
early_param("gather_data_sampling", gds_cmdline);
early_param("spectre_bhi", spectre_bhi_cmdline);
early_param("retbleed", retbleed_cmdline);
early_param("spec_rstack_overflow", srso_cmdline);
early_param("indirect_target_selection", its_cmdline);
early_param("tsa", tsa_cmdline);
early_param("vmscape", vmscape_cmdline);
early_param("nospectre_v1", nospectre_v1_cmdline);

// --- Selection ---

namespace {
bool unprivileged_ebpf_enabled() { return !sysctl_unprivileged_bpf_disabled; }
bool smt_present() { return static_key_enabled(&sched_smt_present); }
bool eibrs_mode(spectre_v2_mitigation m)
{
	return m == SPECTRE_V2_EIBRS || m == SPECTRE_V2_EIBRS_RETPOLINE || m == SPECTRE_V2_EIBRS_LFENCE;
}
// The eIBRS modes keep STIBP out of the picture, except with automatic IBRS.
bool stibp_not_needed() { return eibrs_mode(spectre_v2_mode) && !boot_cpu_has(F_AUTOIBRS); }

constexpr const char SPECTRE_V2_EIBRS_EBPF_MSG[] =
	"Spectre V2 : WARNING: Unprivileged eBPF is enabled with eIBRS on, data leaks possible via Spectre v2 BHB attacks!\n";

void spectre_v1_select_mitigation()
{
	if (!boot_cpu_has_bug(X86_BUG_SPECTRE_V1) || cpu_mitigations_off()) {
		spectre_v1_mode = SPECTRE_V1_NONE;
		return;
	}
	if (spectre_v1_mode == SPECTRE_V1_AUTO) {
		if (boot_cpu_has(X86_FEATURE_FSGSBASE) || !boot_cpu_has(X86_FEATURE_SMAP) ||
		    boot_cpu_has_bug(X86_BUG_CPU_MELTDOWN)) {
			if (boot_cpu_has_bug(X86_BUG_SWAPGS) && !boot_cpu_has(X86_FEATURE_PTI))
				setup_force_cpu_cap(F_FENCE_SWAPGS_USER);
			setup_force_cpu_cap(F_FENCE_SWAPGS_KERNEL);
		}
	}
	pr_info("Spectre V1 : %s\n", spectre_v1_text(spectre_v1_mode));
}

struct v2_option {
	const char *option;
	spectre_v2_cmd cmd;
	bool secure;
};
constexpr v2_option v2_options[] = {
	{"off", SPECTRE_V2_CMD_NONE, false},
	{"on", SPECTRE_V2_CMD_FORCE, true},
	{"retpoline", SPECTRE_V2_CMD_RETPOLINE, false},
	{"retpoline,amd", SPECTRE_V2_CMD_RETPOLINE_LFENCE, false},
	{"retpoline,lfence", SPECTRE_V2_CMD_RETPOLINE_LFENCE, false},
	{"retpoline,generic", SPECTRE_V2_CMD_RETPOLINE_GENERIC, false},
	{"eibrs", SPECTRE_V2_CMD_EIBRS, false},
	{"eibrs,lfence", SPECTRE_V2_CMD_EIBRS_LFENCE, false},
	{"eibrs,retpoline", SPECTRE_V2_CMD_EIBRS_RETPOLINE, false},
	{"auto", SPECTRE_V2_CMD_AUTO, false},
	{"ibrs", SPECTRE_V2_CMD_IBRS, false},
};

spectre_v2_cmd spectre_v2_parse_cmdline()
{
	char arg[20];
	if (cmdline_find_option_bool(boot_command_line, "nospectre_v2") > 0 || cpu_mitigations_off())
		return SPECTRE_V2_CMD_NONE;
	const int ret = cmdline_find_option(boot_command_line, "spectre_v2", arg, sizeof(arg));
	if (ret < 0)
		return SPECTRE_V2_CMD_AUTO;

	const v2_option *o = nullptr;
	for (const v2_option &opt : v2_options)
		if (!strcmp(arg, opt.option)) {
			o = &opt;
			break;
		}
	if (!o) {
		pr_err("Spectre V2 : unknown option (%s). Switching to default mode\n", arg);
		return SPECTRE_V2_CMD_AUTO;
	}
	const spectre_v2_cmd cmd = o->cmd;
	if ((cmd == SPECTRE_V2_CMD_EIBRS || cmd == SPECTRE_V2_CMD_EIBRS_LFENCE ||
	     cmd == SPECTRE_V2_CMD_EIBRS_RETPOLINE) &&
	    !boot_cpu_has(X86_FEATURE_IBRS_ENHANCED)) {
		pr_err("Spectre V2 : %s selected but CPU doesn't have Enhanced or Automatic IBRS. Switching to AUTO select\n",
		       o->option);
		return SPECTRE_V2_CMD_AUTO;
	}
	if ((cmd == SPECTRE_V2_CMD_RETPOLINE_LFENCE || cmd == SPECTRE_V2_CMD_EIBRS_LFENCE) &&
	    !boot_cpu_has(F_LFENCE_RDTSC)) {
		pr_err("Spectre V2 : %s selected, but CPU doesn't have a serializing LFENCE. Switching to AUTO select\n",
		       o->option);
		return SPECTRE_V2_CMD_AUTO;
	}
	if (cmd == SPECTRE_V2_CMD_IBRS) {
		pr_err("Spectre V2 : %s selected but not compiled in. Switching to AUTO select\n", o->option);
		return SPECTRE_V2_CMD_AUTO;
	}
	if (o->secure != boot_cpu_has_bug(X86_BUG_SPECTRE_V2))
		pr_info("Spectre V2 : %s selected on command line.\n", o->option);
	return cmd;
}

void disable_rrsba()
{
	if (rrsba_off_done)
		return;
	if (!(arch_capabilities_value & ARCH_CAP_RRSBA)) {
		rrsba_off_done = true;
		return;
	}
	if (boot_cpu_has(F_RRSBA_CTRL)) {
		x86_spec_ctrl_base |= SPEC_CTRL_RRSBA_DIS_S;
		update_spec_ctrl(x86_spec_ctrl_base);
		rrsba_off_done = true;
	}
}

void spectre_v2_select_mitigation()
{
	const spectre_v2_cmd cmd = spectre_v2_parse_cmdline();
	v2_command = cmd;
	spectre_v2_mitigation mode = SPECTRE_V2_NONE;

	if (cmd == SPECTRE_V2_CMD_NONE || (!boot_cpu_has_bug(X86_BUG_SPECTRE_V2) && cmd == SPECTRE_V2_CMD_AUTO))
		return;

	switch (cmd) {
	case SPECTRE_V2_CMD_AUTO:
	case SPECTRE_V2_CMD_FORCE:
		mode = boot_cpu_has(X86_FEATURE_IBRS_ENHANCED) ? SPECTRE_V2_EIBRS : SPECTRE_V2_RETPOLINE;
		break;
	case SPECTRE_V2_CMD_RETPOLINE:
	case SPECTRE_V2_CMD_RETPOLINE_GENERIC:
		mode = SPECTRE_V2_RETPOLINE;
		break;
	case SPECTRE_V2_CMD_RETPOLINE_LFENCE:
		pr_err("Spectre V2 : WARNING: LFENCE mitigation is not recommended for this CPU, data leaks possible!\n");
		mode = SPECTRE_V2_LFENCE;
		break;
	case SPECTRE_V2_CMD_EIBRS:
		mode = SPECTRE_V2_EIBRS;
		break;
	case SPECTRE_V2_CMD_EIBRS_RETPOLINE:
		mode = SPECTRE_V2_EIBRS_RETPOLINE;
		break;
	case SPECTRE_V2_CMD_EIBRS_LFENCE:
		mode = SPECTRE_V2_EIBRS_LFENCE;
		break;
	default:
		break;
	}
	if (mode == SPECTRE_V2_EIBRS && unprivileged_ebpf_enabled())
		pr_err("%s", SPECTRE_V2_EIBRS_EBPF_MSG);

	if (eibrs_mode(mode) || mode == SPECTRE_V2_IBRS) {
		if (boot_cpu_has(F_AUTOIBRS)) {
			u64 efer;
			if (!rdmsrl_safe(MSR_EFER, &efer))
				wrmsrl_safe(MSR_EFER, efer | EFER_AUTOIBRS);
		} else {
			x86_spec_ctrl_base |= SPEC_CTRL_IBRS;
			update_spec_ctrl(x86_spec_ctrl_base);
		}
	}

	if (mode == SPECTRE_V2_LFENCE || mode == SPECTRE_V2_EIBRS_LFENCE)
		setup_force_cpu_cap(F_RETPOLINE_LFENCE);
	if (mode == SPECTRE_V2_LFENCE || mode == SPECTRE_V2_EIBRS_LFENCE || mode == SPECTRE_V2_RETPOLINE ||
	    mode == SPECTRE_V2_EIBRS_RETPOLINE)
		setup_force_cpu_cap(F_RETPOLINE);
	if (mode == SPECTRE_V2_RETPOLINE || mode == SPECTRE_V2_EIBRS_RETPOLINE || mode == SPECTRE_V2_EIBRS_LFENCE)
		disable_rrsba();
	if (boot_cpu_has_bug(X86_BUG_BHI) && bhi_setting != BHI_MITIGATION_OFF && boot_cpu_has(F_RETPOLINE) &&
	    !boot_cpu_has(F_RETPOLINE_LFENCE))
		disable_rrsba();

	spectre_v2_mode = mode;
	pr_info("Spectre V2 : %s\n", spectre_v2_text(mode));

	if (mode == SPECTRE_V2_RETPOLINE || mode == SPECTRE_V2_LFENCE) {
		pr_info("Spectre V2 : Spectre v2 / SpectreRSB: Filling RSB on context switch and VMEXIT\n");
		setup_force_cpu_cap(F_RSB_CTXSW);
		setup_force_cpu_cap(F_RSB_VMEXIT);
	} else if ((eibrs_mode(mode) || mode == SPECTRE_V2_IBRS) && boot_cpu_has_bug(X86_BUG_EIBRS_PBRSB)) {
		pr_info("Spectre V2 : Spectre v2 / PBRSB-eIBRS: Retire a single CALL on VMEXIT\n");
		setup_force_cpu_cap(F_RSB_VMEXIT_LITE);
	}

	if (boot_cpu_has_bug(X86_BUG_RETBLEED) && boot_cpu_has(X86_FEATURE_IBPB) &&
	    vendor_is_amd_like(&boot_cpu_data) && retbleed_command != RETBLEED_CMD_IBPB) {
		setup_force_cpu_cap(F_USE_IBPB_FW);
		pr_info("Spectre V2 : Enabling Speculation Barrier for firmware calls\n");
	} else if (boot_cpu_has(X86_FEATURE_IBRS) && !(eibrs_mode(mode) || mode == SPECTRE_V2_IBRS)) {
		setup_force_cpu_cap(F_USE_IBRS_FW);
		pr_info("Spectre V2 : Enabling Restricted Speculation for firmware calls\n");
	}

	if ((!boot_cpu_has(F_RETPOLINE) || boot_cpu_has(F_RETPOLINE_LFENCE)) && boot_cpu_has(X86_FEATURE_IBPB)) {
		cpus_read_lock();
		static_key_enable(&bpf_ibpb_key);
		cpus_read_unlock();
		pr_info("Spectre V2 : Enabling IBPB for BPF\n");
	}
}

void retbleed_select_mitigation()
{
	if (!boot_cpu_has_bug(X86_BUG_RETBLEED) || cpu_mitigations_off() || retbleed_command == RETBLEED_CMD_OFF)
		return;

	switch (retbleed_command) {
	case RETBLEED_CMD_UNRET:
		pr_err("RETBleed: WARNING: kernel not compiled with MITIGATION_UNRET_ENTRY.\n");
		break;
	case RETBLEED_CMD_IBPB:
		if (!boot_cpu_has(X86_FEATURE_IBPB))
			pr_err("RETBleed: WARNING: CPU does not support IBPB.\n");
		else
			pr_err("RETBleed: WARNING: kernel not compiled with MITIGATION_IBPB_ENTRY.\n");
		break;
	case RETBLEED_CMD_STUFF:
		pr_err("RETBleed: WARNING: kernel not compiled with MITIGATION_CALL_DEPTH_TRACKING.\n");
		break;
	default:
		break;
	}

	// None of the return-thunk variants is built in, so only the
	// barrier variant (a mode handed in by Spectre V2 selection) can
	// be left to act on here.
	if (retbleed_mode == RETBLEED_MITIGATION_IBPB) {
		setup_force_cpu_cap(F_ENTRY_IBPB);
		setup_force_cpu_cap(F_IBPB_ON_VMEXIT);
		setup_clear_cpu_cap(F_UNRET);
		setup_clear_cpu_cap(F_RETHUNK);
		setup_clear_cpu_cap(F_RSB_VMEXIT);
	}
	if ((retbleed_mode == RETBLEED_MITIGATION_UNRET || retbleed_mode == RETBLEED_MITIGATION_IBPB) &&
	    !boot_cpu_has(X86_FEATURE_STIBP) && (retbleed_smt_off || cpu_mitigations_auto_nosmt()))
		cpu_smt_disable(false);

	if (boot_cpu_data.vendor == X86_VENDOR_INTEL) {
		switch (spectre_v2_mode) {
		case SPECTRE_V2_EIBRS:
		case SPECTRE_V2_EIBRS_RETPOLINE:
		case SPECTRE_V2_EIBRS_LFENCE:
			retbleed_mode = RETBLEED_MITIGATION_EIBRS;
			break;
		case SPECTRE_V2_IBRS:
			retbleed_mode = RETBLEED_MITIGATION_IBRS;
			break;
		default:
			if (retbleed_mode != RETBLEED_MITIGATION_STUFF) {
				retbleed_mode = RETBLEED_MITIGATION_NONE;
				pr_err("RETBleed: WARNING: Spectre v2 mitigation leaves CPU vulnerable to RETBleed attacks, data leaks possible!\n");
			}
		}
	}
	pr_info("RETBleed: %s\n", retbleed_text(retbleed_mode));
}

struct v2_user_option {
	const char *option;
	int cmd; // 0 none, 1 auto, 2 force, 3 prctl, 4 prctl,ibpb, 5 seccomp, 6 seccomp,ibpb
	bool secure;
};
enum { V2U_NONE, V2U_AUTO, V2U_FORCE, V2U_PRCTL, V2U_PRCTL_IBPB, V2U_SECCOMP, V2U_SECCOMP_IBPB };
constexpr v2_user_option v2_user_options[] = {
	{"auto", V2U_AUTO, false},
	{"off", V2U_NONE, false},
	{"on", V2U_FORCE, true},
	{"prctl", V2U_PRCTL, false},
	{"prctl,ibpb", V2U_PRCTL_IBPB, false},
	{"seccomp", V2U_SECCOMP, false},
	{"seccomp,ibpb", V2U_SECCOMP_IBPB, false},
};

int spectre_v2_user_parse_cmdline()
{
	char arg[20];
	if (v2_command == SPECTRE_V2_CMD_NONE)
		return V2U_NONE;
	if (v2_command == SPECTRE_V2_CMD_FORCE)
		return V2U_FORCE;
	if (cmdline_find_option(boot_command_line, "spectre_v2_user", arg, sizeof(arg)) < 0)
		return V2U_AUTO;
	for (const v2_user_option &o : v2_user_options) {
		if (strcmp(arg, o.option))
			continue;
		if (o.secure != boot_cpu_has_bug(X86_BUG_SPECTRE_V2))
			pr_info("Spectre V2 : spectre_v2_user=%s forced on command line.\n", o.option);
		return o.cmd;
	}
	pr_err("Spectre V2 : Unknown user space protection option (%s). Switching to default\n", arg);
	return V2U_AUTO;
}

void spectre_v2_user_select_mitigation()
{
	if (!boot_cpu_has(X86_FEATURE_IBPB) && !boot_cpu_has(X86_FEATURE_STIBP))
		return;

	const int cmd = spectre_v2_user_parse_cmdline();
	spectre_v2_user_mitigation mode = SPECTRE_V2_USER_NONE;
	switch (cmd) {
	case V2U_NONE:
		pr_info("Spectre V2 : %s\n", spectre_v2_user_text(SPECTRE_V2_USER_NONE));
		return;
	case V2U_FORCE:
		mode = SPECTRE_V2_USER_STRICT;
		break;
	default:
		mode = SPECTRE_V2_USER_PRCTL;
		break;
	}

	if (boot_cpu_has(X86_FEATURE_IBPB)) {
		setup_force_cpu_cap(F_USE_IBPB);
		v2_user_ibpb_mode = mode;
		const bool always = cmd == V2U_FORCE || cmd == V2U_PRCTL_IBPB || cmd == V2U_SECCOMP_IBPB;
		if (always) {
			static_key_enable(&mm_switch_ibpb_always);
			v2_user_ibpb_mode = SPECTRE_V2_USER_STRICT;
		} else {
			static_key_enable(&mm_switch_ibpb_cond);
		}
		pr_info("Spectre V2 : mitigation: Enabling %s Indirect Branch Prediction Barrier\n",
			always ? "always-on" : "conditional");
	}

	if (!boot_cpu_has(X86_FEATURE_STIBP) || !cpu_smt_possible() || stibp_not_needed())
		return;

	if (mode != SPECTRE_V2_USER_STRICT && boot_cpu_has(F_AMD_STIBP_ALWAYS_ON))
		mode = SPECTRE_V2_USER_STRICT_PREFERRED;
	if (retbleed_mode == RETBLEED_MITIGATION_UNRET || retbleed_mode == RETBLEED_MITIGATION_IBPB) {
		if (mode != SPECTRE_V2_USER_STRICT && mode != SPECTRE_V2_USER_STRICT_PREFERRED)
			pr_info("Spectre V2 : Selecting STIBP always-on mode to complement retbleed mitigation\n");
		mode = SPECTRE_V2_USER_STRICT_PREFERRED;
	}
	v2_user_stibp_mode = mode;
	pr_info("Spectre V2 : %s\n", spectre_v2_user_text(mode));
}

void ssb_select_mitigation()
{
	if (!boot_cpu_has(X86_FEATURE_SSBD)) {
		store_bypass_mode = SPEC_STORE_BYPASS_NONE;
	} else {
		enum { SSB_NONE, SSB_AUTO, SSB_ON, SSB_PRCTL, SSB_SECCOMP } cmd = SSB_AUTO;
		char arg[20];
		if (cmdline_find_option_bool(boot_command_line, "nospec_store_bypass_disable") > 0 ||
		    cpu_mitigations_off()) {
			cmd = SSB_NONE;
		} else if (cmdline_find_option(boot_command_line, "spec_store_bypass_disable", arg, sizeof(arg)) >= 0) {
			if (!strcmp(arg, "auto"))
				cmd = SSB_AUTO;
			else if (!strcmp(arg, "on"))
				cmd = SSB_ON;
			else if (!strcmp(arg, "off"))
				cmd = SSB_NONE;
			else if (!strcmp(arg, "prctl"))
				cmd = SSB_PRCTL;
			else if (!strcmp(arg, "seccomp"))
				cmd = SSB_SECCOMP;
			else
				pr_err("Speculative Store Bypass: unknown option (%s). Switching to default mode\n", arg);
		}
		if (!boot_cpu_has_bug(X86_BUG_SPEC_STORE_BYPASS) && (cmd == SSB_NONE || cmd == SSB_AUTO))
			cmd = SSB_NONE;

		switch (cmd) {
		case SSB_ON:
			store_bypass_mode = SPEC_STORE_BYPASS_DISABLE;
			setup_force_cpu_cap(F_SPEC_STORE_BYPASS_DISABLE);
			if (boot_cpu_has(F_SPEC_CTRL_SSBD) || boot_cpu_has(F_AMD_SSBD)) {
				x86_spec_ctrl_base |= SPEC_CTRL_SSBD;
				update_spec_ctrl(x86_spec_ctrl_base);
			} else {
				x86_amd_ssb_disable();
			}
			break;
		case SSB_AUTO:
		case SSB_PRCTL:
		case SSB_SECCOMP:
			store_bypass_mode = SPEC_STORE_BYPASS_PRCTL;
			break;
		default:
			store_bypass_mode = SPEC_STORE_BYPASS_NONE;
		}
	}
	if (boot_cpu_has_bug(X86_BUG_SPEC_STORE_BYPASS))
		pr_info("Speculative Store Bypass: %s\n", ssb_text(store_bypass_mode));
}

void l1tf_select_mitigation()
{
	if (!boot_cpu_has_bug(X86_BUG_L1TF))
		return;
	if (cpu_mitigations_off())
		l1tf_mitigation = L1TF_MITIGATION_OFF;
	else if (cpu_mitigations_auto_nosmt())
		l1tf_mitigation = L1TF_MITIGATION_FLUSH_NOSMT;

	// These models report fewer cache address bits than they use.
	constexpr u8 low_bits_models[] = {0x1e, 0x25, 0x2a, 0x3a, 0x3c, 0x3d, 0x45,
					  0x46, 0x47, 0x4e, 0x5e, 0x8e, 0x9e};
	struct x86_cpu_info *c = &boot_cpu_data;
	if (c->vendor == X86_VENDOR_INTEL && c->family == 6) {
		for (u8 m : low_bits_models)
			if (c->model == m && c->cache_address_bits <= 43)
				c->cache_address_bits = 44;
	}

	switch (l1tf_mitigation) {
	case L1TF_MITIGATION_FLUSH_NOSMT:
	case L1TF_MITIGATION_FULL:
		cpu_smt_disable(false);
		break;
	case L1TF_MITIGATION_FULL_FORCE:
		cpu_smt_disable(true);
		break;
	default:
		break;
	}

	const u64 half_pa = 1ULL << (c->cache_address_bits - 1);
	if (l1tf_mitigation != L1TF_MITIGATION_OFF && e820__mapped_any(half_pa, ~0ULL, 0)) {
		pr_warn("L1TF: System has more than MAX_PA/2 memory. L1TF mitigation not effective.\n");
		pr_info("L1TF: You may make it effective by booting the kernel with mem=%llu parameter.\n", half_pa);
		pr_info("L1TF: However, doing so will make a part of your RAM unusable.\n");
		pr_info("L1TF: Reading the L1TF documentation of this kernel might help you decide.\n");
		return;
	}
	setup_force_cpu_cap(F_L1TF_PTEINV);
}

void mds_select_mitigation()
{
	if (!boot_cpu_has_bug(X86_BUG_MDS) || cpu_mitigations_off()) {
		mds_mode = MDS_MITIGATION_OFF;
		return;
	}
	if (mds_mode == MDS_MITIGATION_FULL) {
		if (!boot_cpu_has(X86_FEATURE_MD_CLEAR))
			mds_mode = MDS_MITIGATION_VMWERV;
		setup_force_cpu_cap(F_CLEAR_CPU_BUF);
		if (!boot_cpu_has(X86_BUG_MSBDS_ONLY) && (mds_smt_off || cpu_mitigations_auto_nosmt()))
			cpu_smt_disable(false);
	}
}

void taa_select_mitigation()
{
	if (!boot_cpu_has_bug(X86_BUG_TAA)) {
		taa_mode = TAA_MITIGATION_OFF;
		return;
	}
	if (!boot_cpu_has(X86_FEATURE_RTM)) {
		taa_mode = TAA_MITIGATION_TSX_DISABLED;
		return;
	}
	if (cpu_mitigations_off()) {
		taa_mode = TAA_MITIGATION_OFF;
		return;
	}
	if (taa_mode == TAA_MITIGATION_OFF && mds_mode == MDS_MITIGATION_OFF)
		return;
	taa_mode = boot_cpu_has(X86_FEATURE_MD_CLEAR) ? TAA_MITIGATION_VERW : TAA_MITIGATION_UCODE_NEEDED;
	if ((arch_capabilities_value & ARCH_CAP_MDS_NO) && !(arch_capabilities_value & ARCH_CAP_TSX_CTRL_MSR))
		taa_mode = TAA_MITIGATION_UCODE_NEEDED;
	setup_force_cpu_cap(F_CLEAR_CPU_BUF);
	if (taa_smt_off || cpu_mitigations_auto_nosmt())
		cpu_smt_disable(false);
}

void mmio_select_mitigation()
{
	if (!boot_cpu_has_bug(X86_BUG_MMIO_STALE_DATA) || boot_cpu_has_bug(X86_BUG_MMIO_UNKNOWN) ||
	    cpu_mitigations_off()) {
		mmio_mode = MMIO_MITIGATION_OFF;
		return;
	}
	if (mmio_mode == MMIO_MITIGATION_OFF)
		return;
	if (boot_cpu_has_bug(X86_BUG_MDS) || (boot_cpu_has_bug(X86_BUG_TAA) && boot_cpu_has(X86_FEATURE_RTM)))
		setup_force_cpu_cap(F_CLEAR_CPU_BUF);
	if (boot_cpu_has(F_CLEAR_CPU_BUF))
		static_key_disable(&mmio_stale_data_clear);
	else
		static_key_enable(&mmio_stale_data_clear);
	if (!(arch_capabilities_value & ARCH_CAP_FBSDP_NO))
		static_key_enable(&cpu_buf_idle_clear);
	if ((arch_capabilities_value & ARCH_CAP_FB_CLEAR) ||
	    (boot_cpu_has(X86_FEATURE_MD_CLEAR) && boot_cpu_has(X86_FEATURE_FLUSH_L1D) &&
	     !(arch_capabilities_value & ARCH_CAP_MDS_NO)))
		mmio_mode = MMIO_MITIGATION_VERW;
	else
		mmio_mode = MMIO_MITIGATION_UCODE_NEEDED;
	if (mmio_smt_off || cpu_mitigations_auto_nosmt())
		cpu_smt_disable(false);
}

void rfds_select_mitigation()
{
	if (!boot_cpu_has_bug(X86_BUG_RFDS) || cpu_mitigations_off()) {
		rfds_mode = RFDS_MITIGATION_OFF;
		return;
	}
	if (rfds_mode == RFDS_MITIGATION_OFF)
		return;
	if (arch_capabilities_value & ARCH_CAP_RFDS_CLEAR)
		setup_force_cpu_cap(F_CLEAR_CPU_BUF);
	else
		rfds_mode = RFDS_MITIGATION_UCODE_NEEDED;
}

void md_clear_select_mitigation()
{
	if (!cpu_mitigations_off() && boot_cpu_has(F_CLEAR_CPU_BUF)) {
		if (boot_cpu_has_bug(X86_BUG_MDS) && mds_mode == MDS_MITIGATION_OFF) {
			mds_mode = MDS_MITIGATION_FULL;
			mds_select_mitigation();
		}
		if (boot_cpu_has_bug(X86_BUG_TAA) && taa_mode == TAA_MITIGATION_OFF) {
			taa_mode = TAA_MITIGATION_VERW;
			taa_select_mitigation();
		}
		if (boot_cpu_has_bug(X86_BUG_MMIO_STALE_DATA)) {
			mmio_mode = MMIO_MITIGATION_VERW;
			mmio_select_mitigation();
		}
		if (boot_cpu_has_bug(X86_BUG_RFDS) && rfds_mode == RFDS_MITIGATION_OFF) {
			rfds_mode = RFDS_MITIGATION_VERW;
			rfds_select_mitigation();
		}
	}
	if (cpu_mitigations_off())
		return;
	if (boot_cpu_has_bug(X86_BUG_MDS))
		pr_info("MDS: %s\n", mds_text(mds_mode));
	if (boot_cpu_has_bug(X86_BUG_TAA))
		pr_info("TAA: %s\n", taa_text(taa_mode));
	if (boot_cpu_has_bug(X86_BUG_MMIO_STALE_DATA))
		pr_info("MMIO Stale Data: %s\n", mmio_text(mmio_mode));
	else if (boot_cpu_has_bug(X86_BUG_MMIO_UNKNOWN))
		pr_info("MMIO Stale Data: Unknown: No mitigations\n");
	if (boot_cpu_has_bug(X86_BUG_RFDS))
		pr_info("Register File Data Sampling: %s\n", rfds_text(rfds_mode));
}

void srbds_select_mitigation()
{
	if (!boot_cpu_has_bug(X86_BUG_SRBDS))
		return;
	if ((arch_capabilities_value & ARCH_CAP_MDS_NO) && !boot_cpu_has(X86_FEATURE_RTM) &&
	    !boot_cpu_has_bug(X86_BUG_MMIO_STALE_DATA))
		srbds_mode = SRBDS_MITIGATION_TSX_OFF;
	else if (boot_cpu_has(X86_FEATURE_HYPERVISOR))
		srbds_mode = SRBDS_MITIGATION_HYPERVISOR;
	else if (!boot_cpu_has(F_SRBDS_CTRL))
		srbds_mode = SRBDS_MITIGATION_UCODE_NEEDED;
	else if (cpu_mitigations_off() || srbds_disabled_by_param)
		srbds_mode = SRBDS_MITIGATION_OFF;
	update_srbds_msr();
	pr_info("SRBDS: %s\n", srbds_text(srbds_mode));
}

void l1d_flush_select_mitigation()
{
	if (!l1d_flush_requested || !boot_cpu_has(X86_FEATURE_FLUSH_L1D))
		return;
	static_key_enable(&mm_switch_l1d_flush_cond);
	pr_info("L1D Flush : Conditional flush on switch_mm() enabled\n");
}

void srso_select_mitigation()
{
	if (!boot_cpu_has_bug(X86_BUG_SRSO) || cpu_mitigations_off() || srso_command == SRSO_CMD_OFF) {
		if (boot_cpu_has(F_SBPB))
			x86_pred_cmd = PRED_CMD_SBPB;
		return;
	}

	const bool has_microcode = boot_cpu_has(F_IBPB_BRTYPE);
	if (!has_microcode) {
		pr_warn("Speculative Return Stack Overflow: IBPB-extending microcode not applied!\n");
		pr_warn("Speculative Return Stack Overflow: See the SRSO documentation of this kernel for mitigation options.\n");
		srso_mode = SRSO_MITIGATION_UCODE_NEEDED;
	} else {
		if (boot_cpu_data.family <= 0x18 && !cpu_smt_possible()) {
			setup_force_cpu_cap(F_SRSO_NO);
			goto out;
		}
		if (retbleed_mode == RETBLEED_MITIGATION_IBPB) {
			srso_mode = SRSO_MITIGATION_IBPB;
			goto out;
		}
	}

	switch (srso_command) {
	case SRSO_CMD_MICROCODE:
		if (has_microcode) {
			srso_mode = SRSO_MITIGATION_MICROCODE;
			pr_warn("Speculative Return Stack Overflow: See the SRSO documentation of this kernel for mitigation options.\n");
		}
		break;
	case SRSO_CMD_SAFE_RET:
		if (!boot_cpu_has(F_SRSO_USER_KERNEL_NO)) {
			pr_err("Speculative Return Stack Overflow: WARNING: kernel not compiled with MITIGATION_SRSO.\n");
			break;
		}
		[[fallthrough]];
	case SRSO_CMD_IBPB_ON_VMEXIT:
		if (boot_cpu_has(F_SRSO_BP_SPEC_REDUCE)) {
			pr_notice("Speculative Return Stack Overflow: Reducing speculation to address VM/HV SRSO attack vector.\n");
			srso_mode = SRSO_MITIGATION_BP_SPEC_REDUCE;
			break;
		}
		pr_err("Speculative Return Stack Overflow: WARNING: kernel not compiled with MITIGATION_IBPB_ENTRY.\n");
		break;
	case SRSO_CMD_IBPB:
		pr_err("Speculative Return Stack Overflow: WARNING: kernel not compiled with MITIGATION_IBPB_ENTRY.\n");
		break;
	default:
		break;
	}

out:
	if (srso_mode != SRSO_MITIGATION_BP_SPEC_REDUCE)
		setup_clear_cpu_cap(F_SRSO_BP_SPEC_REDUCE);
	if (srso_mode != SRSO_MITIGATION_NONE)
		pr_info("Speculative Return Stack Overflow: %s\n", srso_text(srso_mode));
}

void gds_select_mitigation()
{
	if (!boot_cpu_has_bug(X86_BUG_GDS))
		return;
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR)) {
		gds_mode = GDS_MITIGATION_HYPERVISOR;
		goto out;
	}
	if (cpu_mitigations_off())
		gds_mode = GDS_MITIGATION_OFF;

	if (!(arch_capabilities_value & ARCH_CAP_GDS_CTRL)) {
		if (gds_mode == GDS_MITIGATION_FORCE) {
			setup_clear_cpu_cap(X86_FEATURE_AVX);
			pr_warn("GDS: Microcode update needed! Disabling AVX as mitigation.\n");
		} else {
			gds_mode = GDS_MITIGATION_UCODE_NEEDED;
		}
		goto out;
	}
	if (gds_mode == GDS_MITIGATION_FORCE)
		gds_mode = GDS_MITIGATION_FULL;
	{
		u64 mcu_ctrl = 0;
		rdmsrl_safe(MSR_IA32_MCU_OPT_CTRL, &mcu_ctrl);
		if (mcu_ctrl & GDS_MITG_LOCKED) {
			if (gds_mode == GDS_MITIGATION_OFF)
				pr_warn("GDS: Mitigation locked. Disable failed.\n");
			gds_mode = GDS_MITIGATION_FULL_LOCKED;
		}
	}
	update_gds_msr();
out:
	pr_info("GDS: %s\n", gds_text(gds_mode));
}

void its_select_mitigation()
{
	if (!boot_cpu_has_bug(X86_BUG_ITS) || cpu_mitigations_off()) {
		its_mode = ITS_MITIGATION_OFF;
		return;
	}
	if (boot_cpu_has(F_RETPOLINE) && boot_cpu_has(F_CALL_DEPTH))
		its_mode = ITS_MITIGATION_RETPOLINE_STUFF;
	else
		// The aligned-thunk variant is not built in.
		its_mode = ITS_MITIGATION_OFF;
	pr_info("ITS: %s\n", its_text(its_mode));
}

void tsa_select_mitigation()
{
	if (tsa_mode == TSA_MITIGATION_NONE)
		return;
	if (cpu_mitigations_off() || !boot_cpu_has_bug(X86_BUG_TSA)) {
		tsa_mode = TSA_MITIGATION_NONE;
		return;
	}
	if (!boot_cpu_has(F_VERW_CLEAR))
		tsa_mode = TSA_MITIGATION_UCODE_NEEDED;

	switch (tsa_mode) {
	case TSA_MITIGATION_UCODE_NEEDED:
		if (!boot_cpu_has(X86_FEATURE_HYPERVISOR))
			break;
		pr_notice("Transient Scheduler Attacks: Forcing mitigation on in a VM\n");
		setup_force_cpu_cap(F_CLEAR_CPU_BUF);
		setup_force_cpu_cap(F_CLEAR_CPU_BUF_VM);
		break;
	case TSA_MITIGATION_USER_KERNEL:
		setup_force_cpu_cap(F_CLEAR_CPU_BUF);
		break;
	case TSA_MITIGATION_VM:
		setup_force_cpu_cap(F_CLEAR_CPU_BUF_VM);
		break;
	case TSA_MITIGATION_FULL:
		setup_force_cpu_cap(F_CLEAR_CPU_BUF);
		setup_force_cpu_cap(F_CLEAR_CPU_BUF_VM);
		break;
	default:
		break;
	}
	pr_info("Transient Scheduler Attacks: %s\n", tsa_text(tsa_mode));
}

void vmscape_select_mitigation()
{
	if (cpu_mitigations_off() || !boot_cpu_has_bug(X86_BUG_VMSCAPE) || !boot_cpu_has(X86_FEATURE_IBPB)) {
		vmscape_mode = VMSCAPE_MITIGATION_NONE;
		return;
	}
	if (vmscape_mode == VMSCAPE_MITIGATION_AUTO)
		vmscape_mode = VMSCAPE_MITIGATION_IBPB_EXIT_TO_USER;
	if (retbleed_mode == RETBLEED_MITIGATION_IBPB || srso_mode == SRSO_MITIGATION_IBPB_ON_VMEXIT)
		vmscape_mode = VMSCAPE_MITIGATION_IBPB_ON_VMEXIT;
	if (vmscape_mode == VMSCAPE_MITIGATION_IBPB_EXIT_TO_USER)
		setup_force_cpu_cap(F_IBPB_EXIT_TO_USER);
	pr_info("VMSCAPE: %s\n", vmscape_text(vmscape_mode));
}
} // namespace

void cpu_select_mitigations()
{
	if (boot_cpu_has(X86_FEATURE_MSR_SPEC_CTRL)) {
		rdmsrl_safe(MSR_IA32_SPEC_CTRL, &x86_spec_ctrl_base);
		x86_spec_ctrl_base &= ~SPEC_CTRL_MITIGATIONS_MASK;
	}
	arch_capabilities_value = x86_read_arch_cap_msr();

	spectre_v1_select_mitigation();
	spectre_v2_select_mitigation();
	retbleed_select_mitigation();
	spectre_v2_user_select_mitigation();
	ssb_select_mitigation();
	l1tf_select_mitigation();
	mds_select_mitigation();
	taa_select_mitigation();
	mmio_select_mitigation();
	rfds_select_mitigation();
	md_clear_select_mitigation();
	srbds_select_mitigation();
	l1d_flush_select_mitigation();
	srso_select_mitigation();
	gds_select_mitigation();
	its_select_mitigation();
	tsa_select_mitigation();
	vmscape_select_mitigation();
}

// --- SMT changes ---

namespace {
void update_stibp_strict()
{
	u64 mask = x86_spec_ctrl_base & ~SPEC_CTRL_STIBP;
	if (smt_present())
		mask |= SPEC_CTRL_STIBP;
	if (mask == x86_spec_ctrl_base)
		return;
	pr_info("Spectre V2 : Update user space SMT mitigation: STIBP %s\n",
		mask & SPEC_CTRL_STIBP ? "always-on" : "off");
	x86_spec_ctrl_base = mask;
	on_each_cpu(update_stibp_msr, nullptr, 1);
}

void update_indir_branch_cond()
{
	if (smt_present())
		static_key_enable(&cond_stibp_key);
	else
		static_key_disable(&cond_stibp_key);
}

bool ebpf_smt_warned, mds_smt_warned, taa_smt_warned, mmio_smt_warned, vmscape_smt_warned;
void warn_once(bool &done, const char *msg)
{
	if (done)
		return;
	done = true;
	pr_warn("%s", msg);
}
} // namespace

void cpu_bugs_smt_update()
{
	mutex_lock(&spec_ctrl_mutex);

	if (smt_present() && unprivileged_ebpf_enabled() && spectre_v2_mode == SPECTRE_V2_EIBRS_LFENCE)
		warn_once(ebpf_smt_warned,
			  "WARNING: Unprivileged eBPF is enabled with eIBRS+LFENCE mitigation and SMT, data leaks possible via Spectre v2 BHB attacks!\n");

	switch (v2_user_stibp_mode) {
	case SPECTRE_V2_USER_STRICT:
	case SPECTRE_V2_USER_STRICT_PREFERRED:
		update_stibp_strict();
		break;
	case SPECTRE_V2_USER_PRCTL:
	case SPECTRE_V2_USER_SECCOMP:
		update_indir_branch_cond();
		break;
	default:
		break;
	}

	if (mds_mode == MDS_MITIGATION_FULL || mds_mode == MDS_MITIGATION_VMWERV) {
		if (smt_present() && !boot_cpu_has(X86_BUG_MSBDS_ONLY))
			warn_once(mds_smt_warned,
				  "MDS CPU bug present and SMT on, data leak possible. See the MDS documentation of this kernel for more details.\n");
		if (boot_cpu_has(X86_BUG_MSBDS_ONLY)) {
			if (smt_present())
				static_key_enable(&cpu_buf_idle_clear);
			else if (mmio_mode == MMIO_MITIGATION_OFF || (arch_capabilities_value & ARCH_CAP_FBSDP_NO))
				static_key_disable(&cpu_buf_idle_clear);
		}
	}
	if ((taa_mode == TAA_MITIGATION_UCODE_NEEDED || taa_mode == TAA_MITIGATION_VERW) && smt_present())
		warn_once(taa_smt_warned,
			  "TAA CPU bug present and SMT on, data leak possible. See the TAA documentation of this kernel for more details.\n");
	if ((mmio_mode == MMIO_MITIGATION_UCODE_NEEDED || mmio_mode == MMIO_MITIGATION_VERW) && smt_present())
		warn_once(mmio_smt_warned,
			  "MMIO Stale Data CPU bug present and SMT on, data leak possible. See the MMIO Stale Data documentation of this kernel for more details.\n");
	if (tsa_mode != TSA_MITIGATION_NONE) {
		if (smt_present())
			static_key_enable(&cpu_buf_idle_clear);
		else
			static_key_disable(&cpu_buf_idle_clear);
	}
	if ((vmscape_mode == VMSCAPE_MITIGATION_IBPB_EXIT_TO_USER ||
	     vmscape_mode == VMSCAPE_MITIGATION_IBPB_ON_VMEXIT) &&
	    smt_present() && v2_user_stibp_mode != SPECTRE_V2_USER_STRICT &&
	    v2_user_stibp_mode != SPECTRE_V2_USER_STRICT_PREFERRED && !stibp_not_needed())
		warn_once(vmscape_smt_warned,
			  "VMSCAPE: SMT on, STIBP is required for full protection. See the VMSCAPE documentation of this kernel for more details.\n");

	mutex_unlock(&spec_ctrl_mutex);
}

#ifdef KAVRO_HOST_TEST
void cpu_bugs_reset()
{
	x86_spec_ctrl_base = 0;
	for (u64 &v : x86_spec_ctrl_current)
		v = 0;
	x86_pred_cmd = PRED_CMD_IBPB;
	ls_cfg_base_value = ls_cfg_ssbd_bits = arch_capabilities_value = 0;
	spectre_v1_mode = SPECTRE_V1_AUTO;
	v2_command = SPECTRE_V2_CMD_NONE;
	spectre_v2_mode = SPECTRE_V2_NONE;
	v2_user_ibpb_mode = v2_user_stibp_mode = SPECTRE_V2_USER_NONE;
	retbleed_command = RETBLEED_CMD_AUTO;
	retbleed_mode = RETBLEED_MITIGATION_NONE;
	retbleed_smt_off = false;
	store_bypass_mode = SPEC_STORE_BYPASS_NONE;
	l1tf_mitigation = L1TF_MITIGATION_FLUSH;
	mds_mode = MDS_MITIGATION_FULL;
	taa_mode = TAA_MITIGATION_VERW;
	mmio_mode = MMIO_MITIGATION_VERW;
	rfds_mode = RFDS_MITIGATION_VERW;
	mds_smt_off = taa_smt_off = mmio_smt_off = false;
	srbds_mode = SRBDS_MITIGATION_FULL;
	srbds_disabled_by_param = false;
	gds_mode = GDS_MITIGATION_FULL;
	srso_command = SRSO_CMD_SAFE_RET;
	srso_mode = SRSO_MITIGATION_NONE;
	its_command = 0;
	its_mode = ITS_MITIGATION_ALIGNED_THUNKS;
	tsa_mode = TSA_MITIGATION_FULL;
	vmscape_mode = VMSCAPE_MITIGATION_AUTO;
	bhi_setting = BHI_MITIGATION_ON;
	rrsba_off_done = l1d_flush_requested = unsafe_module_loaded = false;
	ebpf_smt_warned = mds_smt_warned = taa_smt_warned = mmio_smt_warned = vmscape_smt_warned = false;
	struct static_key *const keys[] = {&mm_switch_ibpb_cond,   &mm_switch_ibpb_always, &cond_stibp_key,
					   &cpu_buf_idle_clear,    &mmio_stale_data_clear, &mm_switch_l1d_flush_cond,
					   &bpf_ibpb_key};
	for (struct static_key *k : keys)
		static_key_disable(k);
}
#endif
