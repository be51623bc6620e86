// Speculative-execution mitigations against recorded CPUID tables: the bug
// bits of each make, the choices and log lines at start-up, the boot
// parameters and the vulnerability report files.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include <kavro/bootparam.h>
#include <kavro/init.h>
#include <kavro/string.h>
#include <x86/cpufeature.h>
#include <x86/setup.h>
#include <x86/speculation-ctrl.h>

#include "cpuid_services.h"
#include "../cpuid/cpuid_tables.h"
#include "host_layer.h"
#include "hwaccess_services.h"

int mitigations_parse_cmdline(char *arg);

namespace {

// The log without level and continuation markers.
std::string log_text()
{
	std::string out;
	for (const char *p = host::printk_log(); *p; p++) {
		if (*p == '\001' && p[1]) {
			p++;
			continue;
		}
		out += *p;
	}
	return out;
}

// Identifies the model processor from rows, with IA32_ARCH_CAPABILITIES
// when arch_cap is given, and runs the early parameters of cmdline.
void identify_rows(const host::cpuid_row *rows, size_t n, const char *cmdline = "", const u64 *arch_cap = nullptr)
{
	memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
	memset(forced_set_mask, 0, sizeof(forced_set_mask));
	memset(forced_clear_mask, 0, sizeof(forced_clear_mask));
	alternatives_patched = 0;
	host::cpuid_set_flags(true, true);
	host::cpuid_set_table(rows, n);
	host::cr4_set(0);
	host::msr_reset();
	if (arch_cap)
		host::msr_define(-1, MSR_IA32_ARCH_CAPABILITIES, *arch_cap);
	host::msr_define(-1, MSR_IA32_SPEC_CTRL, 0);
	memset(&boot_params, 0, sizeof(boot_params));
	cpu_bugs_reset();
	char off[] = "auto";
	mitigations_parse_cmdline(off);
	strscpy(boot_command_line, cmdline, COMMAND_LINE_SIZE);
	early_cpu_init();
	identify_cpu(&boot_cpu_data);

	// The early parameters, as start-up offers them.
	char copy[COMMAND_LINE_SIZE];
	strscpy(copy, cmdline, sizeof(copy));
	struct {
		const char *name;
		int (*fn)(char *);
	} const params[] = {
		{"mitigations", mitigations_parse_cmdline}, {"l1tf", l1tf_cmdline},
		{"mds", mds_cmdline},                       {"tsx_async_abort", tsx_async_abort_cmdline},
		{"mmio_stale_data", mmio_stale_data_cmdline}, {"reg_file_data_sampling", rfds_cmdline},
		{"srbds", srbds_cmdline},                   {"l1d_flush", l1d_flush_cmdline},
		{"gather_data_sampling", gds_cmdline},      {"spectre_bhi", spectre_bhi_cmdline},
		{"retbleed", retbleed_cmdline},             {"spec_rstack_overflow", srso_cmdline},
		{"indirect_target_selection", its_cmdline}, {"tsa", tsa_cmdline},
		{"vmscape", vmscape_cmdline},               {"nospectre_v1", nospectre_v1_cmdline},
	};
	for (char *word = strtok(copy, " "); word; word = strtok(nullptr, " ")) {
		char *val = strchr(word, '=');
		if (val)
			*val++ = 0;
		for (const auto &p : params)
			if (!strcmp(word, p.name))
				p.fn(val);
	}
	host::printk_clear();
}

template <size_t N>
void identify(const host::cpuid_row (&rows)[N], const char *cmdline = "", const u64 *arch_cap = nullptr)
{
	identify_rows(rows, N, cmdline, arch_cap);
}

template <size_t N>
void boot(const host::cpuid_row (&rows)[N], const char *cmdline = "", const u64 *arch_cap = nullptr)
{
	identify(rows, cmdline, arch_cap);
	cpu_select_mitigations();
	cpu_bugs_smt_update();
}

std::string report(const char *file)
{
	for (const cpu_vuln_file &f : cpu_vuln_files) {
		if (strcmp(f.name, file))
			continue;
		std::vector<char> page(4096);
		const ssize_t n = f.show(nullptr, nullptr, page.data());
		return std::string(page.data(), n > 0 ? static_cast<size_t>(n) : 0);
	}
	ADD_FAILURE() << "no report " << file;
	return {};
}

// The bug names set on the boot processor, in bit order.
std::string bug_names()
{
	std::string out;
	for (unsigned int b = NCAPINTS * 32; b < NCAPWORDS * 32; b++) {
		if (!boot_cpu_has_bug(b) || b == X86_BUG_ESPFIX)
			continue;
		out += out.empty() ? "" : " ";
		out += x86_bug_flags[b - NCAPINTS * 32];
	}
	return out;
}

} // namespace

TEST(SpecBugs, PerVendorFromModelTablesAndLeaves)
{
	identify(tables::qemu32);
	EXPECT_EQ(bug_names(), "cpu_meltdown spectre_v1 spectre_v2 spec_store_bypass l1tf mds swapgs itlb_multihit "
			       "mmio_unknown bhi its");

	identify(tables::qemu_max);
	EXPECT_EQ(bug_names(), "spectre_v1 spectre_v2 spec_store_bypass");

	// Zen 3 under a hypervisor: not exempt from store bypass, listed for
	// SRSO and TSA; VMSCAPE only counts on bare metal.
	identify(tables::amd_epyc_host);
	EXPECT_EQ(bug_names(), "spectre_v1 spectre_v2 spec_store_bypass srso ibpb_no_ret tsa");

	identify(tables::intel_i7_8700);
	EXPECT_EQ(bug_names(), "cpu_meltdown spectre_v1 spectre_v2 spec_store_bypass l1tf mds swapgs taa "
			       "itlb_multihit srbds mmio_stale_data retbleed gds vmscape");

	// Family 4: nothing speculates, but the multi-hit check comes first.
	identify(tables::qemu_486);
	EXPECT_EQ(bug_names(), "itlb_multihit");
}

TEST(SpecBugs, FirstMatchingRowAnswers)
{
	// The same Zen part as family 0x17 falls to the "AMD, any family" row
	// and keeps the store-bypass bug; as family 0x10 the earlier row
	// exempts it.
	struct {
		u32 signature;
		bool ssb;
		const char *extra;
	} const cases[] = {
		{0x00800f12, true, "retbleed"}, // family 0x17
		{0x00100f22, false, nullptr},   // family 0x10
	};
	for (const auto &t : cases) {
		static host::cpuid_row rows[std::size(tables::amd_epyc_host)];
		for (size_t i = 0; i < std::size(rows); i++) {
			rows[i] = tables::amd_epyc_host[i];
			if (rows[i].leaf == 1)
				rows[i].eax = t.signature;
		}
		identify(rows);
		EXPECT_EQ(boot_cpu_has_bug(X86_BUG_SPEC_STORE_BYPASS), t.ssb) << std::hex << t.signature;
		if (t.extra) {
			EXPECT_NE(bug_names().find(t.extra), std::string::npos) << bug_names();
		}
	}
}

TEST(SpecBugs, ArchCapabilitiesClearBugs)
{
	// The i7-8700 as it would be with microcode announcing RDCL_NO,
	// MDS_NO, TAA_NO and the three MMIO "not affected" bits.
	const u64 cap = ARCH_CAP_RDCL_NO | ARCH_CAP_MDS_NO | ARCH_CAP_TAA_NO | ARCH_CAP_SBDR_SSDP_NO |
			ARCH_CAP_FBSDP_NO | ARCH_CAP_PSDP_NO | ARCH_CAP_PSCHANGE_MC_NO;
	identify(tables::intel_i7_8700, "", &cap);
	EXPECT_FALSE(boot_cpu_has_bug(X86_BUG_CPU_MELTDOWN));
	EXPECT_FALSE(boot_cpu_has_bug(X86_BUG_L1TF));
	EXPECT_FALSE(boot_cpu_has_bug(X86_BUG_MDS));
	EXPECT_FALSE(boot_cpu_has_bug(X86_BUG_TAA));
	EXPECT_FALSE(boot_cpu_has_bug(X86_BUG_ITLB_MULTIHIT));
	EXPECT_FALSE(boot_cpu_has_bug(X86_BUG_MMIO_STALE_DATA));
	EXPECT_FALSE(boot_cpu_has_bug(X86_BUG_MMIO_UNKNOWN));
	EXPECT_TRUE(boot_cpu_has_bug(X86_BUG_SRBDS));

	// Enhanced IBRS brings the BHI and PBRSB bugs with it.
	const u64 eibrs = ARCH_CAP_IBRS_ALL;
	identify(tables::intel_i7_8700, "", &eibrs);
	EXPECT_TRUE(boot_cpu_has(X86_FEATURE_IBRS_ENHANCED));
	EXPECT_TRUE(boot_cpu_has_bug(X86_BUG_BHI));
	EXPECT_TRUE(boot_cpu_has_bug(X86_BUG_EIBRS_PBRSB));
}

TEST(SpecSelect, IntelDefaultsAndReports)
{
	boot(tables::qemu32);
	const std::string log = log_text();
	for (const char *line : {
		     "Spectre V1 : Mitigation: usercopy/swapgs barriers and __user pointer sanitization\n",
		     "Spectre V2 : Mitigation: Retpolines\n",
		     "Spectre V2 : Spectre v2 / SpectreRSB: Filling RSB on context switch and VMEXIT\n",
		     "Speculative Store Bypass: Vulnerable\n",
		     "MDS: Vulnerable: Clear CPU buffers attempted, no microcode\n",
		     "MMIO Stale Data: Unknown: No mitigations\n",
		     "ITS: Vulnerable\n",
	     })
		EXPECT_NE(log.find(line), std::string::npos) << line << "in:\n" << log;
	EXPECT_EQ(spectre_v2_mode, SPECTRE_V2_RETPOLINE);

	struct {
		const char *file, *text;
	} const files[] = {
		{"meltdown", "Vulnerable\n"},
		{"spectre_v1", "Mitigation: usercopy/swapgs barriers and __user pointer sanitization\n"},
		{"spectre_v2", "Mitigation: Retpolines; STIBP: disabled; RSB filling; PBRSB-eIBRS: Not affected; "
			       "BHI: Retpoline\n"},
		{"spec_store_bypass", "Vulnerable\n"},
		{"l1tf", "Mitigation: PTE Inversion\n"},
		{"mds", "Vulnerable: Clear CPU buffers attempted, no microcode; SMT Host state unknown\n"},
		{"tsx_async_abort", "Not affected\n"},
		{"itlb_multihit", "KVM: Mitigation: VMX unsupported\n"},
		{"mmio_stale_data", "Unknown: No mitigations\n"},
		{"retbleed", "Not affected\n"},
		{"indirect_target_selection", "Vulnerable\n"},
		{"vmscape", "Not affected\n"},
	};
	for (const auto &f : files)
		EXPECT_EQ(report(f.file), f.text) << f.file;
}

TEST(SpecSelect, IntelWithMicrocodeFeatures)
{
	boot(tables::intel_i7_8700);
	const std::string log = log_text();
	for (const char *line : {
		     "Spectre V2 : Mitigation: Retpolines\n",
		     "Spectre V2 : Enabling Restricted Speculation for firmware calls\n",
		     "RETBleed: WARNING: Spectre v2 mitigation leaves CPU vulnerable to RETBleed attacks, data leaks "
		     "possible!\n",
		     "RETBleed: Vulnerable\n",
		     "Spectre V2 : mitigation: Enabling conditional Indirect Branch Prediction Barrier\n",
		     "Speculative Store Bypass: Mitigation: Speculative Store Bypass disabled via prctl\n",
		     "MDS: Mitigation: Clear CPU buffers\n",
		     "TAA: Mitigation: Clear CPU buffers\n",
		     "MMIO Stale Data: Mitigation: Clear CPU buffers\n",
		     "SRBDS: Vulnerable: No microcode\n",
		     "GDS: Vulnerable: No microcode\n",
		     "VMSCAPE: Mitigation: IBPB before exit to userspace\n",
	     })
		EXPECT_NE(log.find(line), std::string::npos) << line << "in:\n" << log;
	EXPECT_EQ(report("spectre_v2"), "Mitigation: Retpolines; IBPB: conditional; IBRS_FW; STIBP: disabled; RSB "
					"filling; PBRSB-eIBRS: Not affected; BHI: Not affected\n");
	EXPECT_EQ(report("mds"), "Mitigation: Clear CPU buffers; SMT disabled\n");
	EXPECT_EQ(report("tsx_async_abort"), "Mitigation: Clear CPU buffers; SMT disabled\n");
	EXPECT_EQ(report("spec_store_bypass"), "Mitigation: Speculative Store Bypass disabled via prctl\n");
	// The reported cache address bits understate what this model uses.
	EXPECT_EQ(boot_cpu_data.cache_address_bits, 44);
	EXPECT_EQ(report("l1tf"), "Mitigation: PTE Inversion\n");
}

TEST(SpecSelect, EnhancedIbrs)
{
	const u64 cap = ARCH_CAP_IBRS_ALL | ARCH_CAP_RDCL_NO | ARCH_CAP_MDS_NO;
	boot(tables::intel_i7_8700, "", &cap);
	EXPECT_EQ(spectre_v2_mode, SPECTRE_V2_EIBRS);
	EXPECT_TRUE(x86_spec_ctrl_base & SPEC_CTRL_IBRS);
	EXPECT_EQ(host::msr_value(0, MSR_IA32_SPEC_CTRL) & SPEC_CTRL_IBRS, SPEC_CTRL_IBRS);
	EXPECT_EQ(retbleed_mode, RETBLEED_MITIGATION_EIBRS);
	const std::string log = log_text();
	EXPECT_NE(log.find("Spectre V2 : Spectre v2 / PBRSB-eIBRS: Retire a single CALL on VMEXIT\n"),
		  std::string::npos);
	EXPECT_NE(log.find("RETBleed: Mitigation: Enhanced IBRS\n"), std::string::npos);
	EXPECT_EQ(report("spectre_v2"), "Mitigation: Enhanced / Automatic IBRS; IBPB: conditional; PBRSB-eIBRS: "
					"SW sequence; BHI: Vulnerable\n");
}

TEST(SpecSelect, AmdDefaults)
{
	// This Zen 3 has the IBPB-extending microcode and clears the TSA
	// buffers with VERW; safe RET is not built in.
	boot(tables::amd_epyc_host);
	std::string log = log_text();
	for (const char *line : {
		     "Spectre V2 : Mitigation: Retpolines\n",
		     "Speculative Return Stack Overflow: WARNING: kernel not compiled with MITIGATION_SRSO.\n",
		     "Transient Scheduler Attacks: Mitigation: Clear CPU buffers\n",
	     })
		EXPECT_NE(log.find(line), std::string::npos) << line << "in:\n" << log;
	EXPECT_EQ(report("spec_rstack_overflow"), "Vulnerable\n");
	EXPECT_EQ(report("tsa"), "Mitigation: Clear CPU buffers\n");
	EXPECT_EQ(report("meltdown"), "Not affected\n");
	EXPECT_EQ(report("spec_store_bypass"), "Mitigation: Speculative Store Bypass disabled via prctl\n");
	EXPECT_EQ(x86_pred_cmd, PRED_CMD_IBPB);

	// The same part without that microcode.
	static host::cpuid_row rows[std::size(tables::amd_epyc_host)];
	for (size_t i = 0; i < std::size(rows); i++) {
		rows[i] = tables::amd_epyc_host[i];
		if (rows[i].leaf == 0x80000021)
			rows[i].eax = 0;
	}
	identify_rows(rows, std::size(rows));
	cpu_select_mitigations();
	log = log_text();
	for (const char *line : {
		     "Speculative Return Stack Overflow: IBPB-extending microcode not applied!\n",
		     "Speculative Return Stack Overflow: Vulnerable: No microcode\n",
		     "Transient Scheduler Attacks: Forcing mitigation on in a VM\n",
		     "Transient Scheduler Attacks: Vulnerable: Clear CPU buffers attempted, no microcode\n",
	     })
		EXPECT_NE(log.find(line), std::string::npos) << line << "in:\n" << log;
	EXPECT_EQ(report("spec_rstack_overflow"), "Vulnerable: No microcode\n");
}

TEST(SpecSelect, MitigationsOffLeavesEverythingVulnerable)
{
	struct {
		const char *name;
		const host::cpuid_row *rows;
		size_t count;
	} const parts[] = {
		{"qemu32", tables::qemu32, std::size(tables::qemu32)},
		{"i7-8700", tables::intel_i7_8700, std::size(tables::intel_i7_8700)},
		{"epyc", tables::amd_epyc_host, std::size(tables::amd_epyc_host)},
	};
	for (const auto &p : parts) {
		identify_rows(p.rows, p.count, "mitigations=off");
		cpu_select_mitigations();

		// What is still logged only names states without a mitigation.
		const std::string log = log_text();
		EXPECT_EQ(log.find("Mitigation"), std::string::npos) << p.name << ": " << log;
		EXPECT_EQ(log.find("Spectre V1"), std::string::npos) << p.name << ": " << log;
		EXPECT_FALSE(boot_cpu_has(X86_FEATURE(11, 12))) << p.name;
		EXPECT_FALSE(boot_cpu_has(X86_FEATURE(3, 18))) << p.name;
		for (const cpu_vuln_file &f : cpu_vuln_files) {
			const std::string r = report(f.name);
			// PTE inversion costs nothing and stays on.
			const bool ok = r == "Not affected\n" || r.rfind("Vulnerable", 0) == 0 ||
					r.rfind("Unknown", 0) == 0 || r.rfind("KVM: Mitigation: VMX unsupported", 0) == 0 ||
					(!strcmp(f.name, "l1tf") && r == "Mitigation: PTE Inversion\n");
			EXPECT_TRUE(ok) << p.name << " " << f.name << ": " << r;
		}
	}
	EXPECT_EQ(report("spectre_v1"),
		  "Vulnerable: __user pointer sanitization and usercopy barriers only; no swapgs barriers\n");
	EXPECT_EQ(report("spectre_v2"), "Vulnerable; IBPB: disabled; STIBP: disabled; PBRSB-eIBRS: Not affected; "
					"BHI: Not affected\n");
}

TEST(SpecReport, NoBugsReadsNotAffectedEverywhere)
{
	boot(tables::qemu_486);
	boot_cpu_data.capability[22] = boot_cpu_data.capability[23] = 0;
	for (const cpu_vuln_file &f : cpu_vuln_files)
		EXPECT_EQ(report(f.name), "Not affected\n") << f.name;
}

TEST(SpecReport, L1tfVmxForms)
{
	boot(tables::qemu32);
	struct {
		u8 vmx;
		bool smt;
		const char *text;
	} const cases[] = {
		{0, false, "Mitigation: PTE Inversion\n"},
		{4, false, "Mitigation: PTE Inversion; VMX: EPT disabled\n"},
		{2, true, "Mitigation: PTE Inversion; VMX: conditional cache flushes, SMT vulnerable\n"},
		{2, false, "Mitigation: PTE Inversion; VMX: conditional cache flushes, SMT disabled\n"},
	};
	for (const auto &t : cases) {
		l1tf_vmx_mitigation = t.vmx;
		if (t.smt)
			static_key_enable(&sched_smt_present);
		EXPECT_EQ(report("l1tf"), t.text);
		static_key_disable(&sched_smt_present);
	}
	l1tf_vmx_mitigation = 0;
}

TEST(SpecParams, CommandLineChoices)
{
	// "eibrs" without enhanced IBRS falls back to auto: retpolines.
	boot(tables::qemu32, "spectre_v2=eibrs");
	EXPECT_NE(log_text().find("Spectre V2 : eibrs selected but CPU doesn't have Enhanced or Automatic IBRS. "
				  "Switching to AUTO select\n"),
		  std::string::npos);
	EXPECT_EQ(spectre_v2_mode, SPECTRE_V2_RETPOLINE);

	boot(tables::qemu32, "spectre_v2=bogus");
	EXPECT_NE(log_text().find("Spectre V2 : unknown option (bogus). Switching to default mode\n"),
		  std::string::npos);
	EXPECT_EQ(spectre_v2_mode, SPECTRE_V2_RETPOLINE);

	boot(tables::qemu32, "nospectre_v2");
	EXPECT_EQ(spectre_v2_mode, SPECTRE_V2_NONE);
	EXPECT_EQ(report("spectre_v2").rfind("Vulnerable; STIBP: disabled; PBRSB-eIBRS: Not affected; BHI: "
					     "Vulnerable\n",
					     0),
		  0u)
		<< report("spectre_v2");

	// "force" makes an AMD part count as affected; "nosmt" is kept; no
	// return-thunk variant is built in, so it stays vulnerable.
	boot(tables::qemu_max, "retbleed=force,nosmt,bogus");
	EXPECT_TRUE(boot_cpu_has_bug(X86_BUG_RETBLEED));
	EXPECT_TRUE(retbleed_smt_off);
	EXPECT_EQ(report("retbleed"), "Vulnerable\n");
	EXPECT_NE(log_text().find("RETBleed: Vulnerable\n"), std::string::npos);

	boot(tables::intel_i7_8700, "spec_store_bypass_disable=on");
	EXPECT_EQ(store_bypass_mode, SPEC_STORE_BYPASS_DISABLE);
	EXPECT_TRUE(x86_spec_ctrl_base & SPEC_CTRL_SSBD);
	EXPECT_TRUE(host::msr_value(0, MSR_IA32_SPEC_CTRL) & SPEC_CTRL_SSBD);
	EXPECT_EQ(report("spec_store_bypass"), "Mitigation: Speculative Store Bypass disabled\n");

	boot(tables::intel_i7_8700, "mds=off tsx_async_abort=off mmio_stale_data=off");
	// Buffer clearing is still on for none of them, so all stay off.
	EXPECT_EQ(mds_mode, MDS_MITIGATION_OFF);
	EXPECT_EQ(report("mds"), "Vulnerable; SMT disabled\n");

	boot(tables::intel_i7_8700, "mds=off");
	// TAA's buffer clearing serves MDS too, so MDS is switched back on.
	EXPECT_EQ(mds_mode, MDS_MITIGATION_FULL);

	boot(tables::intel_i7_8700, "spectre_v2_user=on");
	EXPECT_EQ(v2_user_ibpb_mode, SPECTRE_V2_USER_STRICT);
	EXPECT_NE(log_text().find("Spectre V2 : mitigation: Enabling always-on Indirect Branch Prediction Barrier\n"),
		  std::string::npos);
	EXPECT_TRUE(static_key_enabled(&mm_switch_ibpb_always));

	// Switching user protection off on an affected part is worth a line.
	boot(tables::intel_i7_8700, "spectre_v2_user=off");
	EXPECT_NE(log_text().find("Spectre V2 : spectre_v2_user=off forced on command line.\n"), std::string::npos);
	EXPECT_NE(log_text().find("Spectre V2 : User space: Vulnerable\n"), std::string::npos);
	EXPECT_EQ(report("spectre_v2"), "Mitigation: Retpolines; IBPB: disabled; IBRS_FW; STIBP: disabled; RSB "
					"filling; PBRSB-eIBRS: Not affected; BHI: Not affected\n");
}

TEST(SpecParams, UnknownValuesAreReported)
{
	struct {
		const char *cmdline, *message;
	} const cases[] = {
		{"tsa=bogus", "Transient Scheduler Attacks: Ignoring unknown tsa=bogus option.\n"},
		{"vmscape=bogus", "VMSCAPE: Ignoring unknown vmscape=bogus option.\n"},
		{"spec_rstack_overflow=bogus", "Speculative Return Stack Overflow: Ignoring unknown SRSO option (bogus)."},
		{"spectre_bhi=bogus", "Spectre V2 : Ignoring unknown spectre_bhi option (bogus)"},
		{"indirect_target_selection=on", "ITS: Mitigation disabled at compile time, ignoring option (on)"},
		{"spectre_v2_user=bogus", "Spectre V2 : Unknown user space protection option (bogus). Switching to default\n"},
		{"spec_store_bypass_disable=bogus",
		 "Speculative Store Bypass: unknown option (bogus). Switching to default mode\n"},
	};
	for (const auto &t : cases) {
		host::printk_clear();
		// The early parameters log while being parsed, so keep the log.
		memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
		host::cpuid_set_table(tables::intel_i7_8700, std::size(tables::intel_i7_8700));
		cpu_bugs_reset();
		early_cpu_init();
		identify_cpu(&boot_cpu_data);
		host::printk_clear();
		char word[64];
		strscpy(word, t.cmdline, sizeof(word));
		char *val = strchr(word, '=');
		*val++ = 0;
		if (!strcmp(word, "tsa"))
			tsa_cmdline(val);
		else if (!strcmp(word, "vmscape"))
			vmscape_cmdline(val);
		else if (!strcmp(word, "spec_rstack_overflow"))
			srso_cmdline(val);
		else if (!strcmp(word, "spectre_bhi"))
			spectre_bhi_cmdline(val);
		else if (!strcmp(word, "indirect_target_selection"))
			its_cmdline(val);
		strscpy(boot_command_line, t.cmdline, COMMAND_LINE_SIZE);
		cpu_select_mitigations();
		EXPECT_NE(log_text().find(t.message), std::string::npos) << t.cmdline << ":\n" << log_text();
	}
	// Parameters that need a value refuse to go without one.
	EXPECT_EQ(l1tf_cmdline(nullptr), boot_cpu_has_bug(X86_BUG_L1TF) ? -22 : 0);
	EXPECT_EQ(tsa_cmdline(nullptr), -22);
	EXPECT_EQ(srbds_cmdline(nullptr), 0);
}

TEST(SpecReport, ModuleWithoutRetpolines)
{
	boot(tables::qemu32);
	EXPECT_TRUE(retpoline_module_ok(true));
	EXPECT_FALSE(unsafe_module_loaded);
	EXPECT_FALSE(retpoline_module_ok(false));
	EXPECT_TRUE(unsafe_module_loaded);
	EXPECT_NE(log_text().find("Spectre V2 : System may be vulnerable to spectre v2\n"), std::string::npos);
	EXPECT_EQ(report("spectre_v2"), "Mitigation: Retpolines; STIBP: disabled; RSB filling; PBRSB-eIBRS: Not "
					"affected; BHI: Retpoline - vulnerable module loaded\n");

	// Nothing to lose without a Spectre V2 mitigation.
	boot(tables::qemu32, "nospectre_v2");
	EXPECT_TRUE(retpoline_module_ok(false));
	EXPECT_FALSE(unsafe_module_loaded);
}

TEST(SpecReport, UnprivilegedBpfWithEnhancedIbrs)
{
	const u64 cap = ARCH_CAP_IBRS_ALL | ARCH_CAP_RDCL_NO | ARCH_CAP_MDS_NO;
	boot(tables::intel_i7_8700, "", &cap);
	host::printk_clear();
	unpriv_ebpf_notify(1);
	EXPECT_EQ(log_text(), "");
	unpriv_ebpf_notify(0);
	EXPECT_NE(log_text().find("Spectre V2 : WARNING: Unprivileged eBPF is enabled with eIBRS on"), std::string::npos);
	sysctl_unprivileged_bpf_disabled = 0;
	EXPECT_EQ(report("spectre_v2"), "Vulnerable: eIBRS with unprivileged eBPF\n");
	sysctl_unprivileged_bpf_disabled = 2;
}

extern unsigned int __max_threads_per_core;

TEST(SpecSmt, StibpFollowsSiblings)
{
	// A Zen 3 with two threads per core prefers STIBP always on.
	const unsigned int saved = __max_threads_per_core;
	__max_threads_per_core = 2;
	boot(tables::amd_epyc_host);
	EXPECT_EQ(v2_user_stibp_mode, SPECTRE_V2_USER_STRICT_PREFERRED);
	EXPECT_NE(log_text().find("Spectre V2 : User space: Mitigation: STIBP always-on protection\n"),
		  std::string::npos);
	EXPECT_FALSE(x86_spec_ctrl_base & SPEC_CTRL_STIBP);

	// A sibling comes online: every processor gets STIBP.
	host::printk_clear();
	static_key_enable(&sched_smt_present);
	cpu_bugs_smt_update();
	EXPECT_TRUE(x86_spec_ctrl_base & SPEC_CTRL_STIBP);
	EXPECT_TRUE(host::msr_value(0, MSR_IA32_SPEC_CTRL) & SPEC_CTRL_STIBP);
	EXPECT_NE(log_text().find("Spectre V2 : Update user space SMT mitigation: STIBP always-on\n"),
		  std::string::npos);
	EXPECT_NE(report("spectre_v2").find("; STIBP: always-on;"), std::string::npos) << report("spectre_v2");

	// And the last one goes away again.
	static_key_disable(&sched_smt_present);
	cpu_bugs_smt_update();
	EXPECT_FALSE(x86_spec_ctrl_base & SPEC_CTRL_STIBP);
	EXPECT_NE(log_text().find("Spectre V2 : Update user space SMT mitigation: STIBP off\n"), std::string::npos);
	__max_threads_per_core = saved;
}
