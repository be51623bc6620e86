// Speculative-execution mitigations: the choices made once at start-up, the
// speculation-control register values every processor holds, and the
// vulnerability reports that show them.
#pragma once

#include <kavro/cpu.h>
#include <kavro/sysfs.h>
#include <kavro/jump_label.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct task_struct;
struct x86_cpu_info;
struct device;
struct device_attribute;

// Model-specific registers and their bits.
constexpr u32 MSR_IA32_SPEC_CTRL = 0x48;
constexpr u32 MSR_IA32_PRED_CMD = 0x49;
constexpr u32 MSR_IA32_ARCH_CAPABILITIES = 0x10a;
constexpr u32 MSR_IA32_MCU_OPT_CTRL = 0x123;
constexpr u32 MSR_AMD64_LS_CFG = 0xc0011020;
constexpr u32 MSR_AMD64_VIRT_SPEC_CTRL = 0xc001011f;
constexpr u32 MSR_EFER = 0xc0000080;

constexpr u64 SPEC_CTRL_IBRS = 1ULL << 0;
constexpr u64 SPEC_CTRL_STIBP = 1ULL << 1;
constexpr u64 SPEC_CTRL_SSBD = 1ULL << 2;
constexpr u64 SPEC_CTRL_RRSBA_DIS_S = 1ULL << 6;
constexpr u64 SPEC_CTRL_BHI_DIS_S = 1ULL << 10;
constexpr u64 SPEC_CTRL_MITIGATIONS_MASK =
	SPEC_CTRL_IBRS | SPEC_CTRL_STIBP | SPEC_CTRL_SSBD | SPEC_CTRL_RRSBA_DIS_S | SPEC_CTRL_BHI_DIS_S;
constexpr u64 PRED_CMD_IBPB = 1ULL << 0;
constexpr u64 PRED_CMD_SBPB = 1ULL << 7;
constexpr u64 RNGDS_MITG_DIS = 1ULL << 0;
constexpr u64 GDS_MITG_DIS = 1ULL << 4;
constexpr u64 GDS_MITG_LOCKED = 1ULL << 5;
constexpr u64 EFER_AUTOIBRS = 1ULL << 21;

// IA32_ARCH_CAPABILITIES bits.
constexpr u64 ARCH_CAP_RDCL_NO = 1ULL << 0;
constexpr u64 ARCH_CAP_IBRS_ALL = 1ULL << 1;
constexpr u64 ARCH_CAP_RSBA = 1ULL << 2;
constexpr u64 ARCH_CAP_SSB_NO = 1ULL << 4;
constexpr u64 ARCH_CAP_MDS_NO = 1ULL << 5;
constexpr u64 ARCH_CAP_PSCHANGE_MC_NO = 1ULL << 6;
constexpr u64 ARCH_CAP_TSX_CTRL_MSR = 1ULL << 7;
constexpr u64 ARCH_CAP_TAA_NO = 1ULL << 8;
constexpr u64 ARCH_CAP_SBDR_SSDP_NO = 1ULL << 13;
constexpr u64 ARCH_CAP_FBSDP_NO = 1ULL << 14;
constexpr u64 ARCH_CAP_PSDP_NO = 1ULL << 15;
constexpr u64 ARCH_CAP_FB_CLEAR = 1ULL << 17;
constexpr u64 ARCH_CAP_RRSBA = 1ULL << 19;
constexpr u64 ARCH_CAP_PBRSB_NO = 1ULL << 24;
constexpr u64 ARCH_CAP_GDS_CTRL = 1ULL << 25;
constexpr u64 ARCH_CAP_GDS_NO = 1ULL << 26;
constexpr u64 ARCH_CAP_RFDS_NO = 1ULL << 27;
constexpr u64 ARCH_CAP_RFDS_CLEAR = 1ULL << 28;
constexpr u64 ARCH_CAP_ITS_NO = 1ULL << 62;

// The register values.
extern u64 x86_spec_ctrl_base;
extern u64 x86_spec_ctrl_current[NR_CPUS];
extern u64 x86_pred_cmd;
extern u64 ls_cfg_base_value;
extern u64 ls_cfg_ssbd_bits;
extern u64 arch_capabilities_value;

// The chosen modes; the values index the mode texts.
enum spectre_v1_mitigation : u8 { SPECTRE_V1_NONE, SPECTRE_V1_AUTO };
enum spectre_v2_cmd : u8 {
	SPECTRE_V2_CMD_NONE,
	SPECTRE_V2_CMD_AUTO,
	SPECTRE_V2_CMD_FORCE,
	SPECTRE_V2_CMD_RETPOLINE,
	SPECTRE_V2_CMD_RETPOLINE_GENERIC,
	SPECTRE_V2_CMD_RETPOLINE_LFENCE,
	SPECTRE_V2_CMD_EIBRS,
	SPECTRE_V2_CMD_EIBRS_RETPOLINE,
	SPECTRE_V2_CMD_EIBRS_LFENCE,
	SPECTRE_V2_CMD_IBRS,
};
enum spectre_v2_mitigation : u8 {
	SPECTRE_V2_NONE,
	SPECTRE_V2_RETPOLINE,
	SPECTRE_V2_LFENCE,
	SPECTRE_V2_EIBRS,
	SPECTRE_V2_EIBRS_RETPOLINE,
	SPECTRE_V2_EIBRS_LFENCE,
	SPECTRE_V2_IBRS,
};
enum spectre_v2_user_mitigation : u8 {
	SPECTRE_V2_USER_NONE,
	SPECTRE_V2_USER_STRICT,
	SPECTRE_V2_USER_STRICT_PREFERRED,
	SPECTRE_V2_USER_PRCTL,
	SPECTRE_V2_USER_SECCOMP,
};
enum retbleed_cmd : u8 { RETBLEED_CMD_OFF, RETBLEED_CMD_AUTO, RETBLEED_CMD_UNRET, RETBLEED_CMD_IBPB, RETBLEED_CMD_STUFF };
enum retbleed_mitigation : u8 {
	RETBLEED_MITIGATION_NONE,
	RETBLEED_MITIGATION_UNRET,
	RETBLEED_MITIGATION_IBPB,
	RETBLEED_MITIGATION_IBRS,
	RETBLEED_MITIGATION_EIBRS,
	RETBLEED_MITIGATION_STUFF,
};
enum ssb_mitigation : u8 { SPEC_STORE_BYPASS_NONE, SPEC_STORE_BYPASS_DISABLE, SPEC_STORE_BYPASS_PRCTL, SPEC_STORE_BYPASS_SECCOMP };
enum l1tf_mitigations : u8 {
	L1TF_MITIGATION_OFF,
	L1TF_MITIGATION_FLUSH_NOWARN,
	L1TF_MITIGATION_FLUSH,
	L1TF_MITIGATION_FLUSH_NOSMT,
	L1TF_MITIGATION_FULL,
	L1TF_MITIGATION_FULL_FORCE,
};
enum mds_mitigations : u8 { MDS_MITIGATION_OFF, MDS_MITIGATION_FULL, MDS_MITIGATION_VMWERV };
enum taa_mitigations : u8 { TAA_MITIGATION_OFF, TAA_MITIGATION_UCODE_NEEDED, TAA_MITIGATION_VERW, TAA_MITIGATION_TSX_DISABLED };
enum mmio_mitigations : u8 { MMIO_MITIGATION_OFF, MMIO_MITIGATION_UCODE_NEEDED, MMIO_MITIGATION_VERW };
enum rfds_mitigations : u8 { RFDS_MITIGATION_OFF, RFDS_MITIGATION_VERW, RFDS_MITIGATION_UCODE_NEEDED };
enum srbds_mitigations : u8 {
	SRBDS_MITIGATION_OFF,
	SRBDS_MITIGATION_UCODE_NEEDED,
	SRBDS_MITIGATION_FULL,
	SRBDS_MITIGATION_TSX_OFF,
	SRBDS_MITIGATION_HYPERVISOR,
};
enum gds_mitigations : u8 {
	GDS_MITIGATION_OFF,
	GDS_MITIGATION_UCODE_NEEDED,
	GDS_MITIGATION_FORCE,
	GDS_MITIGATION_FULL,
	GDS_MITIGATION_FULL_LOCKED,
	GDS_MITIGATION_HYPERVISOR,
};
enum srso_cmd : u8 { SRSO_CMD_OFF, SRSO_CMD_MICROCODE, SRSO_CMD_SAFE_RET, SRSO_CMD_IBPB, SRSO_CMD_IBPB_ON_VMEXIT };
enum srso_mitigation : u8 {
	SRSO_MITIGATION_NONE,
	SRSO_MITIGATION_UCODE_NEEDED,
	SRSO_MITIGATION_SAFE_RET_UCODE_NEEDED,
	SRSO_MITIGATION_MICROCODE,
	SRSO_MITIGATION_SAFE_RET,
	SRSO_MITIGATION_IBPB,
	SRSO_MITIGATION_IBPB_ON_VMEXIT,
	SRSO_MITIGATION_BP_SPEC_REDUCE,
};
enum its_mitigation : u8 { ITS_MITIGATION_OFF, ITS_MITIGATION_VMEXIT_ONLY, ITS_MITIGATION_ALIGNED_THUNKS, ITS_MITIGATION_RETPOLINE_STUFF };
enum tsa_mitigations : u8 {
	TSA_MITIGATION_NONE,
	TSA_MITIGATION_UCODE_NEEDED,
	TSA_MITIGATION_USER_KERNEL,
	TSA_MITIGATION_VM,
	TSA_MITIGATION_FULL,
};
enum vmscape_mitigations : u8 { VMSCAPE_MITIGATION_NONE, VMSCAPE_MITIGATION_AUTO, VMSCAPE_MITIGATION_IBPB_EXIT_TO_USER, VMSCAPE_MITIGATION_IBPB_ON_VMEXIT };
enum bhi_mitigations : u8 { BHI_MITIGATION_OFF, BHI_MITIGATION_ON, BHI_MITIGATION_VMEXIT_ONLY };

extern spectre_v1_mitigation spectre_v1_mode;
extern spectre_v2_cmd v2_command;
extern spectre_v2_mitigation spectre_v2_mode;
extern spectre_v2_user_mitigation v2_user_ibpb_mode, v2_user_stibp_mode;
extern retbleed_cmd retbleed_command;
extern retbleed_mitigation retbleed_mode;
extern bool retbleed_smt_off;
extern ssb_mitigation store_bypass_mode;
extern l1tf_mitigations l1tf_mitigation;
extern mds_mitigations mds_mode;
extern taa_mitigations taa_mode;
extern mmio_mitigations mmio_mode;
extern rfds_mitigations rfds_mode;
extern bool mds_smt_off, taa_smt_off, mmio_smt_off;
extern srbds_mitigations srbds_mode;
extern bool srbds_disabled_by_param;
extern gds_mitigations gds_mode;
extern srso_cmd srso_command;
extern srso_mitigation srso_mode;
extern u8 its_command;
extern its_mitigation its_mode;
extern tsa_mitigations tsa_mode;
extern vmscape_mitigations vmscape_mode;
extern bhi_mitigations bhi_setting;
extern bool rrsba_off_done;
extern bool l1d_flush_requested;
extern bool unsafe_module_loaded;
// The virtualisation host's L1TF state and its huge-page split switch.
extern u8 l1tf_vmx_mitigation;
extern bool itlb_multihit_kvm_mitigation;

// Patchable switches the context switch, idle and entry code test.
extern struct static_key mm_switch_ibpb_cond, mm_switch_ibpb_always, cond_stibp_key, cpu_buf_idle_clear,
	mmio_stale_data_clear, mm_switch_l1d_flush_cond, bpf_ibpb_key;

// Start-up and processor life cycle.
void x86_get_arch_cap_bugs(struct x86_cpu_info *c);
void cpu_select_mitigations();
void cpu_bugs_smt_update();
void x86_spec_ctrl_setup_ap();
void update_srbds_msr();
void update_gds_msr();
void update_spec_ctrl(u64 val);
struct task_struct;
// The speculation-control state of a task for one kind (prctl), and its
// change: the state word or 0, or a negative error.
int arch_prctl_spec_ctrl_get(struct task_struct *task, unsigned long which);
int arch_prctl_spec_ctrl_set(struct task_struct *task, unsigned long which, unsigned long ctrl);
void update_spec_ctrl_cond(u64 val);

// The speculation controls of the running task (SSBD, conditional STIBP).
struct ssb_core_state {
	struct ssb_core_state *shared; // the record all threads of the core share
	spinlock_word lock;
	unsigned int disable_count;    // threads of the core that want SSBD
	unsigned int local_ssbd;       // bit 0: this thread counts itself
};
extern struct ssb_core_state ssb_state[NR_CPUS];
void speculation_ctrl_update(unsigned long tif);
void speculation_ctrl_update_current();
u32 speculation_ctrl_update_tif(struct task_struct *tsk);
void speculative_store_bypass_ht_init();
// The task's speculation attributes (prctl requests).
bool task_spec_ssb_disable(struct task_struct *tsk);
bool task_spec_ib_disable(struct task_struct *tsk);
void update_stibp_msr(void *unused);
void x86_amd_ssb_disable();
bool gds_ucode_mitigated();

// Boot-parameter handlers (early parameters: they run before selection).
int l1tf_cmdline(char *str);
int mds_cmdline(char *str);
int tsx_async_abort_cmdline(char *str);
int mmio_stale_data_cmdline(char *str);
int rfds_cmdline(char *str);
int srbds_cmdline(char *str);
int l1d_flush_cmdline(char *str);
int gds_cmdline(char *str);
int spectre_bhi_cmdline(char *str);
int retbleed_cmdline(char *str);
int srso_cmdline(char *str);
int its_cmdline(char *str);
int tsa_cmdline(char *str);
int vmscape_cmdline(char *str);
int nospectre_v1_cmdline(char *str);

// The mode texts, as the log and the reports show them.
const char *spectre_v1_text(spectre_v1_mitigation m);
const char *spectre_v2_text(spectre_v2_mitigation m);
const char *spectre_v2_user_text(spectre_v2_user_mitigation m);
const char *ssb_text(ssb_mitigation m);
const char *mds_text(mds_mitigations m);
const char *taa_text(taa_mitigations m);
const char *mmio_text(mmio_mitigations m);
const char *rfds_text(rfds_mitigations m);
const char *srbds_text(srbds_mitigations m);
const char *gds_text(gds_mitigations m);
const char *retbleed_text(retbleed_mitigation m);
const char *srso_text(srso_mitigation m);
const char *its_text(its_mitigation m);
const char *tsa_text(tsa_mitigations m);
const char *vmscape_text(vmscape_mitigations m);

// The vulnerability reports: one line each into buf (a page).
using cpu_show_fn = ssize_t (*)(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_meltdown(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_spectre_v1(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_spectre_v2(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_spec_store_bypass(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_l1tf(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_mds(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_tsx_async_abort(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_itlb_multihit(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_srbds(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_mmio_stale_data(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_retbleed(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_spec_rstack_overflow(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_gds(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_reg_file_data_sampling(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_indirect_target_selection(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_tsa(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_vmscape(struct device *dev, struct device_attribute *attr, char *buf);

// The report files: name and function, in directory order.
struct cpu_vuln_file {
	const char *name;
	cpu_show_fn show;
};
extern const struct cpu_vuln_file cpu_vuln_files[17];

// Notifications: a module without retpolines is about to load (false: it
// leaves the system vulnerable); the unprivileged-BPF setting changed
// (non-zero: disabled); a return went through an unpatched return thunk.
bool retpoline_module_ok(bool has_retpoline);
void unpriv_ebpf_notify(int new_state);
extern "C" void __warn_thunk();

// Services of neighbouring code that the mitigations use.
bool cpu_mitigations_off();
bool cpu_mitigations_auto_nosmt();
void cpu_smt_disable(bool force);
// Whether SMT can be switched on: not force-disabled and supported.
bool cpu_smt_possible();
extern struct static_key sched_smt_present;
extern int sysctl_unprivileged_bpf_disabled;
extern u32 x86_hyper_type;
bool e820__mapped_any(u64 start, u64 end, u32 type);
void bpf_arch_ibpb();

#ifdef KAVRO_HOST_TEST
// Host tests: every choice back to its start-up default.
void cpu_bugs_reset();
#endif
