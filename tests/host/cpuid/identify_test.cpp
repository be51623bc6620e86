// Processor identification against recorded CPUID tables.
#include <string>
#include <gtest/gtest.h>

#include <kavro/bootparam.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/string.h>
#include <x86/cpufeature.h>
#include <x86/cpuid_access.h>

#include "host_layer.h"
#include "cpuid_services.h"
#include "hwaccess_services.h"
#include "cpuid_tables.h"

namespace {

template <size_t N> void use_table(const host::cpuid_row (&rows)[N]) { host::cpuid_set_table(rows, N); }

// Forgets everything earlier identification left behind.
void reset(const char *cmdline = "")
{
	memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
	memset(cpu_info, 0, sizeof(cpu_info));
	memset(forced_set_mask, 0, sizeof(forced_set_mask));
	memset(forced_clear_mask, 0, sizeof(forced_clear_mask));
	memset(tlb_sizes, 0, sizeof(tlb_sizes));
	alternatives_patched = 0;
	disable_serial_number = 1;
	l2_size_override = -1;
	host::cpuid_set_flags(true, true);
	host::rdrand_set(host::rdrand_mode::fresh);
	host::cr4_set(0);
	host::eflags_ac_set(false);
	host::msr_reset();
	strscpy(boot_command_line, cmdline, COMMAND_LINE_SIZE);
	host::printk_clear();
}

template <size_t N> void boot(const host::cpuid_row (&rows)[N], const char *cmdline = "")
{
	reset(cmdline);
	use_table(rows);
	early_cpu_init();
	identify_cpu(&boot_cpu_data);
}

// The log without its level and continuation markers.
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

u32 leaf_reg(u32 leaf, u32 sub, int reg)
{
	u32 r[4];
	cpuid_access(leaf, sub, &r[0], &r[1], &r[2], &r[3]);
	return r[reg];
}

constexpr u32 bit_of(unsigned int f) { return 1U << (f % 32); }

// Puts a 48-byte brand string into the current table.
void set_brand(const char *text)
{
	char buf[48] = {};
	memcpy(buf, text, strlen(text));
	u32 w[12];
	memcpy(w, buf, sizeof(w));
	for (u32 i = 0; i < 3; i++)
		host::cpuid_patch(0x80000002 + i, 0, w[i * 4], w[i * 4 + 1], w[i * 4 + 2], w[i * 4 + 3]);
}

// Runs first: nothing cleared on the command line, no taint.
TEST(CpuIdent, PlainBootDoesNotTaint)
{
	boot(tables::qemu_max, "clearcpuid=nosuchflag");
	EXPECT_EQ(get_taint() & (1UL << TAINT_CPU_OUT_OF_SPEC), 0UL);
	EXPECT_NE(log_text().find("Clearing CPUID bits: (unknown: nosuchflag)\n"), std::string::npos) << log_text();
}

struct recorded_case {
	const char *what;
	const host::cpuid_row *rows;
	size_t count;
	u8 vendor;
	u8 family, model, stepping;
	const char *model_name;
	u8 phys_bits, virt_bits;
	u16 clflush_size;
	unsigned long cr4;
	const char *banner;
};

#define ROWS(t) tables::t, sizeof(tables::t) / sizeof(tables::t[0])
const recorded_case recorded_cases[] = {
	{"qemu32", ROWS(qemu32), X86_VENDOR_INTEL, 6, 6, 3, "QEMU Virtual CPU version 2.5+", 36, 32, 32, 0,
	 "Intel QEMU Virtual CPU version 2.5+ (family: 0x6, model: 0x6, stepping: 0x3)\n"},
	{"qemu max", ROWS(qemu_max), X86_VENDOR_AMD, 6, 6, 3, "QEMU TCG CPU version 2.5+", 36, 0, 64,
	 0x100000 | 0x200000 | 0x800, "AMD QEMU TCG CPU version 2.5+ (family: 0x6, model: 0x6, stepping: 0x3)\n"},
	{"qemu 486", ROWS(qemu_486), X86_VENDOR_INTEL, 4, 8, 0, "486 DX/4", 36, 32, 32, 0,
	 "Intel 486 DX/4 (family: 0x4, model: 0x8, stepping: 0x0)\n"},
	{"EPYC host", ROWS(amd_epyc_host), X86_VENDOR_AMD, 0x19, 1, 1, "AMD EPYC", 48, 48, 64,
	 0x100000 | 0x200000 | 0x800, "AMD EPYC (family: 0x19, model: 0x1, stepping: 0x1)\n"},
	{"i7-8700", ROWS(intel_i7_8700), X86_VENDOR_INTEL, 6, 0x9e, 0xa, "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz",
	 39, 48, 64, 0x100000 | 0x200000, "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz (family: 0x6, model: 0x9e, stepping: 0xa)\n"},
};

// The words taken whole from one CPUID register: {word, leaf, sub-leaf, register}.
struct word_source {
	unsigned int word;
	u32 leaf, sub;
	int reg;
};
constexpr word_source direct_words[] = {
	{0, 1, 0, 3},   {4, 1, 0, 2},          {14, 6, 0, 0},         {9, 7, 0, 1},          {16, 7, 0, 2},
	{18, 7, 0, 3},  {12, 7, 1, 0},         {10, 0xd, 1, 0},       {1, 0x80000001, 0, 3}, {6, 0x80000001, 0, 2},
	{17, 0x80000007, 0, 1}, {15, 0x8000000a, 0, 3}, {19, 0x8000001f, 0, 0}, {20, 0x80000021, 0, 0},
};

TEST(CpuIdent, RecordedProcessors)
{
	for (const recorded_case &t : recorded_cases) {
		SCOPED_TRACE(t.what);
		reset();
		host::cpuid_set_table(t.rows, t.count);
		early_cpu_init();
		identify_cpu(&boot_cpu_data);
		const x86_cpu_info &c = boot_cpu_data;

		EXPECT_EQ(c.vendor, t.vendor);
		EXPECT_EQ(c.family, t.family);
		EXPECT_EQ(c.model, t.model);
		EXPECT_EQ(c.stepping, t.stepping);
		EXPECT_STREQ(c.model_name, t.model_name);
		EXPECT_EQ(c.phys_bits, t.phys_bits);
		EXPECT_EQ(c.virt_bits, t.virt_bits);
		EXPECT_EQ(c.clflush_size, t.clflush_size);
		EXPECT_EQ(c.cache_alignment, t.clflush_size);
		EXPECT_EQ(host::cr4_value(), t.cr4);
		EXPECT_EQ(c.cpuid_level, static_cast<int>(leaf_reg(0, 0, 0)));

		const u32 level = leaf_reg(0, 0, 0), ext = leaf_reg(0x80000000, 0, 0);
		for (const word_source &s : direct_words) {
			const bool present = s.leaf >= 0x80000000 ? ext >= s.leaf && ext > 0x80000000 : level >= s.leaf;
			u32 expect = present ? leaf_reg(s.leaf, s.sub, s.reg) : 0;
			// Forced off in every 32-bit boot: PCID, LA57, and FRED unless asked for.
			if (s.word == 4)
				expect &= ~bit_of(X86_FEATURE_PCID);
			if (s.word == 16)
				expect &= ~bit_of(X86_FEATURE_LA57);
			if (s.word == 12)
				expect &= ~bit_of(X86_FEATURE_FRED);
			// The SSBD derivation replaces the virtualised form.
			if (s.word == 13)
				expect &= ~bit_of(X86_FEATURE_VIRT_SSBD);
			EXPECT_EQ(c.capability[s.word], expect) << "word " << s.word;
		}
		EXPECT_TRUE(cpu_has(&c, X86_FEATURE_CPUID));
		EXPECT_TRUE(cpu_has(&c, X86_FEATURE_ALWAYS));
		EXPECT_TRUE(cpu_has(&c, X86_BUG_ESPFIX));
		EXPECT_EQ(cpu_has(&c, X86_FEATURE_APIC_MSRS_FENCE), t.vendor != X86_VENDOR_AMD);

		host::printk_clear();
		print_cpu_info(&c);
		EXPECT_EQ(log_text(), t.banner);
	}
}

TEST(CpuIdent, SpeculationControlBitsAreDerived)
{
	// Intel announces them in leaf 7 EDX.
	boot(tables::intel_i7_8700);
	for (unsigned int f : {X86_FEATURE_IBRS, X86_FEATURE_IBPB, X86_FEATURE_STIBP, X86_FEATURE_SSBD,
			       X86_FEATURE_MSR_SPEC_CTRL})
		EXPECT_TRUE(boot_cpu_has(f)) << f;

	// AMD in 0x80000008 EBX, where SSBD replaces the virtualised form.
	boot(tables::amd_epyc_host);
	for (unsigned int f : {X86_FEATURE_IBRS, X86_FEATURE_IBPB, X86_FEATURE_STIBP, X86_FEATURE_SSBD,
			       X86_FEATURE_MSR_SPEC_CTRL})
		EXPECT_TRUE(boot_cpu_has(f)) << f;
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_VIRT_SSBD));

	// QEMU's Intel model announces none.
	boot(tables::qemu32);
	for (unsigned int f : {X86_FEATURE_IBRS, X86_FEATURE_IBPB, X86_FEATURE_STIBP, X86_FEATURE_SSBD,
			       X86_FEATURE_MSR_SPEC_CTRL})
		EXPECT_FALSE(boot_cpu_has(f)) << f;
}

TEST(CpuIdent, ExtendedLevelMustCarryItsPrefix)
{
	// An answer without 0x8000 in its upper half: no extended leaves at all.
	reset();
	use_table(tables::qemu32);
	host::cpuid_patch(0x80000000, 0, 0x00001234, 0, 0, 0);
	early_cpu_init();
	identify_cpu(&boot_cpu_data);
	EXPECT_EQ(boot_cpu_data.max_extended_leaf, 0u);
	EXPECT_EQ(boot_cpu_data.capability[1], 0u);
	EXPECT_EQ(boot_cpu_data.capability[6], 0u);
	// No brand string: the legacy name of family 6 model 6.
	EXPECT_STREQ(boot_cpu_data.model_name, "Mobile Pentium II");

	// Exactly 0x80000000: the level is kept but no further leaf is read.
	reset();
	use_table(tables::qemu32);
	host::cpuid_patch(0x80000000, 0, 0x80000000, 0, 0, 0);
	host::cpuid_patch(0x80000001, 0, 0, 0, 0xffffffff, 0xffffffff);
	early_cpu_init();
	identify_cpu(&boot_cpu_data);
	EXPECT_EQ(boot_cpu_data.max_extended_leaf, 0x80000000u);
	EXPECT_EQ(boot_cpu_data.capability[1], 0u);
	EXPECT_EQ(boot_cpu_data.capability[6], 0u);
}

TEST(CpuIdent, ModelNameFallbacks)
{
	struct {
		u32 signature;
		const char *name;
	} cases[] = {
		{0x00000543, "Pentium MMX"},            // Intel family 5 model 4
		{0x00000f24, "Pentium 4 (Northwood)"},  // family 15 model 2
		{0x00000633, "Pentium II (Klamath)"},
		{0x00000623, "06/02"},                  // no name for model 2
		{0x000306a9, "06/3a"},                  // model above 15
		{0x00000b11, "0b/01"},                  // no table for the family
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.name);
		reset();
		use_table(tables::qemu32);
		host::cpuid_patch(0x80000000, 0, 0, 0, 0, 0);
		host::cpuid_patch(1, 0, t.signature, 0x800, 0, 0x0781abfd);
		early_cpu_init();
		identify_cpu(&boot_cpu_data);
		EXPECT_STREQ(boot_cpu_data.model_name, t.name);
	}
}

TEST(CpuIdent, BrandStringLosesOuterBlanksOnly)
{
	reset();
	use_table(tables::qemu32);
	set_brand("  Kavro  Test CPU  ");
	early_cpu_init();
	identify_cpu(&boot_cpu_data);
	EXPECT_STREQ(boot_cpu_data.model_name, "Kavro  Test CPU");

	// A brand filling all 48 bytes stays whole and terminated.
	reset();
	use_table(tables::qemu32);
	set_brand("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuv");
	early_cpu_init();
	identify_cpu(&boot_cpu_data);
	EXPECT_STREQ(boot_cpu_data.model_name, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuv");
}

TEST(CpuIdent, ClearCpuidListClearsDependantsAndTaints)
{
	boot(tables::qemu_max, "quiet clearcpuid=avx,123,9999,704,nosuchflag,114");
	EXPECT_NE(log_text().find("Clearing CPUID bits: avx amd_dcm (unknown: nosuchflag) 3:18\n"),
		  std::string::npos)
		<< log_text();
	// The recorded processor has these; avx takes its dependants along.
	for (unsigned int f : {X86_FEATURE_AVX, X86_FEATURE_FMA, X86_FEATURE_AVX2, X86_FEATURE_VAES}) {
		EXPECT_FALSE(boot_cpu_has(f)) << f;
		EXPECT_TRUE(forced_clear_mask[f / 32] & bit_of(f)) << f;
	}
	// Features avx depends on stay.
	EXPECT_TRUE(boot_cpu_has(X86_FEATURE_XSAVE));
	EXPECT_TRUE(boot_cpu_has(X86_FEATURE_SSE2));
	EXPECT_TRUE(forced_clear_mask[3] & bit_of(X86_FEATURE_AMD_DCM));
	EXPECT_NE(get_taint() & (1UL << TAINT_CPU_OUT_OF_SPEC), 0UL);
	// Numbers beyond the features (704 is the first) are skipped: the bug
	// bits are out of reach.
	for (unsigned int w = NCAPINTS; w < NCAPWORDS; w++)
		EXPECT_EQ(forced_clear_mask[w], 0u);
}

TEST(CpuIdent, SimpleSwitches)
{
	struct {
		const char *cmdline;
		unsigned int cleared[3];
	} cases[] = {
		{"nofxsr", {X86_FEATURE_FXSR, X86_FEATURE_SSE2, X86_FEATURE_AVX}},
		{"noxsave", {X86_FEATURE_XSAVE, X86_FEATURE_AVX, X86_FEATURE_XSAVEOPT}},
		{"noxsaveopt", {X86_FEATURE_XSAVEOPT, X86_FEATURE_XSAVEOPT, X86_FEATURE_XSAVEOPT}},
		{"noxsaves", {X86_FEATURE_XSAVES, X86_FEATURE_XSAVES, X86_FEATURE_XSAVES}},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.cmdline);
		boot(tables::qemu_max, t.cmdline);
		for (unsigned int f : t.cleared)
			EXPECT_TRUE(forced_clear_mask[f / 32] & bit_of(f)) << f;
		EXPECT_TRUE(boot_cpu_has(X86_FEATURE_FPU));
	}
	boot(tables::qemu32, "no387");
	EXPECT_NE(log_text().find("Option 'no387' required CONFIG_MATH_EMULATION enabled.\n"), std::string::npos);
}

TEST(CpuIdent, FredOnlyWhenAskedFor)
{
	struct {
		const char *cmdline;
		bool kept;
	} cases[] = {{"", false}, {"fred", false}, {"fred=off", false}, {"fred=onion", false}, {"fred=on", true}};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.cmdline);
		reset(t.cmdline);
		use_table(tables::qemu_max);
		host::cpuid_patch(7, 0, 1, 0x01d843a9, 0x8001020c, 0);
		host::cpuid_patch(7, 1, bit_of(X86_FEATURE_FRED) | bit_of(X86_FEATURE_FRED_DEP), 0, 0, 0);
		early_cpu_init();
		identify_cpu(&boot_cpu_data);
		EXPECT_EQ(boot_cpu_has(X86_FEATURE_FRED), t.kept);
		EXPECT_TRUE(boot_cpu_has(X86_FEATURE_FRED_DEP));
	}
}

TEST(CpuIdent, ClearingFollowsDependencies)
{
	x86_cpu_info c = {};
	memset(c.capability, 0xff, sizeof(c.capability));
	clear_cpu_cap(&c, X86_FEATURE_FPU);
	for (unsigned int f : {X86_FEATURE_FPU, X86_FEATURE_FXSR, X86_FEATURE_CMOV, X86_FEATURE_MMX,
			       X86_FEATURE_MMXEXT, X86_FEATURE_FXSR_OPT, X86_FEATURE_XSAVE, X86_FEATURE_SSE,
			       X86_FEATURE_SSE2, X86_FEATURE_PNI, X86_FEATURE_GFNI, X86_FEATURE_AVX,
			       X86_FEATURE_AVX512F, X86_FEATURE_AVX512_FP16, X86_FEATURE_AVX512_BF16,
			       X86_FEATURE_XSAVES, X86_FEATURE_ENQCMD, X86_FEATURE_XFD, X86_FEATURE_AMX_TILE})
		EXPECT_FALSE(cpu_has(&c, f)) << f;
	for (unsigned int f : {X86_FEATURE_TSC, X86_FEATURE_FRED_DEP, X86_FEATURE_FRED, X86_FEATURE_SGX,
			       X86_FEATURE_CQM_LLC})
		EXPECT_TRUE(cpu_has(&c, f)) << f;
	// On a record the forced masks stay untouched.
	for (u32 w : forced_clear_mask)
		EXPECT_EQ(w, 0u);

	// Without a record: the boot record, and forced for later reads.
	reset();
	memset(boot_cpu_data.capability, 0xff, sizeof(boot_cpu_data.capability));
	setup_clear_cpu_cap(X86_FEATURE_SGX);
	for (unsigned int f : {X86_FEATURE_SGX, X86_FEATURE_SGX_LC, X86_FEATURE(11, 8), X86_FEATURE(11, 9),
			       X86_FEATURE(11, 18)}) {
		EXPECT_FALSE(boot_cpu_has(f)) << f;
		EXPECT_TRUE(forced_clear_mask[f / 32] & bit_of(f)) << f;
	}

	// A number beyond the bug bits: a warning and nothing else.
	host::printk_clear();
	const int warnings = host::warn_count();
	clear_cpu_cap(&c, 768);
	EXPECT_EQ(host::warn_count(), warnings + 1);
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_TSC));
}

TEST(CpuIdent, RdrandMustBeReliable)
{
	struct {
		host::rdrand_mode mode;
		int failures;
		bool kept;
	} cases[] = {
		{host::rdrand_mode::fresh, 0, true},
		{host::rdrand_mode::fresh, 9, true},     // succeeds on the tenth try
		{host::rdrand_mode::fresh, 10, false},   // ten failures in a row
		{host::rdrand_mode::fresh, -1, false},
		{host::rdrand_mode::constant, 0, false}, // succeeds but never changes
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.failures);
		reset();
		use_table(tables::intel_i7_8700);
		early_cpu_init();
		host::rdrand_set(t.mode, t.failures);
		identify_cpu(&boot_cpu_data);
		EXPECT_EQ(boot_cpu_has(X86_FEATURE_RDRAND), t.kept);
		EXPECT_EQ(boot_cpu_has(X86_FEATURE_RDSEED), t.kept);
		EXPECT_EQ(log_text().find("RDRAND is not reliable on this platform; disabling.\n") == std::string::npos,
			  t.kept);
	}
}

// Of the 7 steps between 8 samples, at least 5 must change the value.
TEST(CpuIdent, RdrandNeedsFiveChangesInSevenSteps)
{
	for (int changes : {4, 5, 7}) {
		SCOPED_TRACE(changes);
		reset();
		use_table(tables::intel_i7_8700);
		early_cpu_init();
		host::rdrand_set_changes(changes);
		identify_cpu(&boot_cpu_data);
		host::rdrand_set(host::rdrand_mode::fresh);
		EXPECT_EQ(boot_cpu_has(X86_FEATURE_RDRAND), changes >= 5);
	}
}

TEST(CpuIdent, WithoutCpuid)
{
	struct {
		bool ac_toggles;
		u8 family;
		const char *name;
		const char *banner;
	} cases[] = {
		{true, 4, "486", "486 (family: 0x4, model: 0x0)\n"},
		{false, 3, "386", "386 (family: 0x3, model: 0x0)\n"},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.name);
		reset();
		use_table(tables::qemu32);
		host::cpuid_set_flags(false, t.ac_toggles);
		early_cpu_init();
		EXPECT_FALSE(boot_cpu_has(X86_FEATURE_CPUID));
		EXPECT_EQ(boot_cpu_data.phys_bits, 36);
		identify_cpu(&boot_cpu_data);
		EXPECT_EQ(host::cpuid_calls(), 0);
		EXPECT_EQ(boot_cpu_data.cpuid_level, -1);
		EXPECT_EQ(boot_cpu_data.family, t.family);
		EXPECT_EQ(boot_cpu_data.vendor, X86_VENDOR_UNKNOWN);
		EXPECT_STREQ(boot_cpu_data.model_name, t.name);
		EXPECT_FALSE(boot_cpu_has(X86_BUG_ESPFIX));
		host::printk_clear();
		print_cpu_info(&boot_cpu_data);
		EXPECT_EQ(log_text(), t.banner);
	}
}

TEST(CpuIdent, UnknownVendorIsReportedOnce)
{
	reset();
	use_table(tables::qemu32);
	// "KavroVirtCPU" in EBX, EDX, ECX order.
	host::cpuid_patch(0, 0, 4, 0x7276614b, 0x55504374, 0x7269566f);
	early_cpu_init();
	identify_cpu(&boot_cpu_data);
	EXPECT_EQ(boot_cpu_data.vendor, X86_VENDOR_UNKNOWN);
	EXPECT_EQ(current_vendor_ops, &default_vendor_ops);
	const std::string msg = "CPU: vendor_id 'KavroVirtCPU' unknown, using generic init.\nCPU: Your system may be unstable.\n";
	const std::string log = log_text();
	const size_t at = log.find(msg);
	ASSERT_NE(at, std::string::npos) << log;
	EXPECT_EQ(log.find(msg, at + 1), std::string::npos);
	host::printk_clear();
	print_cpu_info(&boot_cpu_data);
	EXPECT_EQ(log_text(), "KavroVirtCPU QEMU Virtual CPU version 2.5+ (family: 0x6, model: 0x6, stepping: 0x3)\n");
}

TEST(CpuIdent, FeatureBeyondCpuidLevelIsDropped)
{
	reset();
	use_table(tables::qemu32);
	// monitor needs level 5; this processor stops at 4.
	host::cpuid_patch(1, 0, 0x663, 0x800, 0x80000009, 0x0781abfd);
	early_cpu_init();
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_MONITOR));
	EXPECT_EQ(log_text().find("disabled, no CPUID level"), std::string::npos);
	identify_cpu(&boot_cpu_data);
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_MONITOR));
	EXPECT_TRUE(boot_cpu_has(X86_FEATURE_PNI));
	EXPECT_NE(log_text().find("CPU: CPU feature monitor disabled, no CPUID level 0x5\n"), std::string::npos);
}

TEST(CpuIdent, SecondaryNarrowsBootFeatures)
{
	boot(tables::intel_i7_8700);
	set_cpu_bug(&boot_cpu_data, X86_BUG_SPECTRE_V1);
	ASSERT_TRUE(boot_cpu_has(X86_FEATURE_AVX2));
	// The second processor lacks AVX2.
	host::cpuid_patch(7, 0, 0, 0x029c6fbf & ~bit_of(X86_FEATURE_AVX2), 0x40000000, 0xbc000400);
	identify_cpu(&cpu_info[1]);
	EXPECT_FALSE(cpu_has(&cpu_info[1], X86_FEATURE_AVX2));
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_AVX2));
	EXPECT_TRUE(boot_cpu_has(X86_FEATURE_AVX));
	EXPECT_TRUE(cpu_has(&cpu_info[1], X86_BUG_SPECTRE_V1));
}

TEST(CpuIdent, ProtectedInventoryNumber)
{
	struct {
		const char *what;
		bool defined;
		u64 control;
		bool read_only;
		bool kept;
	} cases[] = {
		{"no control register", false, 0, false, false},
		{"locked off", true, 1, false, false},
		{"off, enabled by us", true, 0, false, true},
		{"off, refuses enabling", true, 0, true, false},
		{"already on", true, 2, true, true},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.what);
		reset();
		use_table(tables::intel_i7_8700);
		host::cpuid_patch(1, 0, 0x00050654, 0x00100800, 0x7ffafbbf, 0xbfebfbff); // family 6 model 0x55
		if (t.defined) {
			host::msr_define(-1, 0x4e, t.control, t.read_only);
			host::msr_define(-1, 0x4f, 0x123456789abcdefULL, true);
		}
		early_cpu_init();
		identify_cpu(&boot_cpu_data);
		EXPECT_EQ(boot_cpu_has(X86_FEATURE_INTEL_PPIN), t.kept);
		EXPECT_EQ(boot_cpu_data.ppin, t.kept ? 0x123456789abcdefULL : 0);
	}
}

TEST(CpuIdent, MatchTablesAndMicrocode)
{
	boot(tables::intel_i7_8700);
	boot_cpu_data.microcode = 0xca;
	const x86_cpu_match_entry table[] = {
		{X86_VENDOR_AMD, 0, 0, 0, 0, X86_CPU_MATCH_VALID, 1},
		{X86_VENDOR_INTEL, 6, 0x9e, 1U << 9, 0, X86_CPU_MATCH_VALID, 2}, // wrong stepping
		{X86_VENDOR_INTEL, 6, 0x9e, 0, X86_FEATURE_LA57, X86_CPU_MATCH_VALID, 3},
		{X86_VENDOR_ANY, 6, 0, 1U << 10, X86_FEATURE_AVX2, X86_CPU_MATCH_VALID, 4},
		{X86_VENDOR_ANY, 0, 0, 0, 0, X86_CPU_MATCH_VALID, 5},
		{},
	};
	const x86_cpu_match_entry *m = x86_match_cpu(table);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->driver_data, 4u);
	EXPECT_EQ(x86_match_cpu(table + 5), nullptr);
	const x86_cpu_match_entry only_amd[] = {{X86_VENDOR_AMD, 0, 0, 0, 0, X86_CPU_MATCH_VALID, 1}, {}};
	EXPECT_EQ(x86_match_cpu(only_amd), nullptr);

	const microcode_min_entry good[] = {{6, X86_VENDOR_INTEL, 0x9e, 0xa, 0xca}, {}};
	const microcode_min_entry newer[] = {{6, X86_VENDOR_INTEL, 0x9e, 0xa, 0xcb}, {}};
	const microcode_min_entry other[] = {{6, X86_VENDOR_INTEL, 0x9e, 0x9, 0x1}, {}};
	EXPECT_TRUE(x86_cpu_has_min_microcode_rev(good));
	EXPECT_FALSE(x86_cpu_has_min_microcode_rev(newer));
	EXPECT_FALSE(x86_cpu_has_min_microcode_rev(other));
}

TEST(CpuIdent, CacheSizes)
{
	boot(tables::amd_epyc_host);
	cpu_detect_cache_sizes(&boot_cpu_data);
	EXPECT_EQ(boot_cpu_data.cache_size, 512u); // the L2 replaces L1 data + instruction (64)

	char size[] = "1024";
	EXPECT_EQ(cachesize_setup(size), 1);
	cpu_detect_cache_sizes(&boot_cpu_data);
	EXPECT_EQ(boot_cpu_data.cache_size, 1024u);

	l2_size_override = 0;
	cpu_detect_cache_sizes(&boot_cpu_data);
	EXPECT_EQ(boot_cpu_data.cache_size, 64u);
}

TEST(CpuIdent, SerialNumberIsSwitchedOff)
{
	for (bool keep : {false, true}) {
		SCOPED_TRACE(keep);
		reset();
		use_table(tables::qemu32);
		host::cpuid_patch(1, 0, 0x673, 0x800, 0x80000001, 0x0781abfd | bit_of(X86_FEATURE_PN));
		host::msr_define(-1, 0x119, 0);
		if (keep)
			x86_serial_nr_setup(nullptr);
		early_cpu_init();
		identify_cpu(&boot_cpu_data);
		EXPECT_EQ(boot_cpu_has(X86_FEATURE_PN), keep);
		EXPECT_EQ(host::msr_value(0, 0x119), keep ? 0 : 1ULL << 21);
		EXPECT_EQ(log_text().find("CPU serial number disabled.\n") != std::string::npos, !keep);
	}
}

TEST(CpuIdent, MicrocodeCheckSeesChangedFeatures)
{
	boot(tables::intel_i7_8700);
	x86_cpu_info before = {};
	store_cpu_caps(&before);
	host::printk_clear();
	microcode_check(&before);
	EXPECT_EQ(log_text(), "");

	// A microcode update that adds md_clear's neighbour bit.
	host::cpuid_patch(7, 0, 0, 0x029c6fbf, 0x40000000, 0xbc000400 | (1U << 11));
	microcode_check(&before);
	EXPECT_NE(log_text().find("x86/CPU: CPU features have changed after loading microcode, but might not take effect.\n"
				  "x86/CPU: Please consider either early loading through initrd/built-in or a potential BIOS update.\n"),
		  std::string::npos);
}

TEST(CpuIdent, LateParameters)
{
	boot(tables::intel_i7_8700);
	char value[] = "1";
	EXPECT_EQ(x86_noinvpcid_setup(value), -EINVAL);
	EXPECT_TRUE(boot_cpu_has(X86_FEATURE_INVPCID));
	EXPECT_EQ(x86_noinvpcid_setup(nullptr), 0);
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_INVPCID));
	EXPECT_NE(log_text().find("noinvpcid: INVPCID feature disabled\n"), std::string::npos);

	EXPECT_EQ(x86_nofsgsbase_setup(value), 0);
	EXPECT_TRUE(boot_cpu_has(X86_FEATURE_FSGSBASE));
	EXPECT_EQ(x86_nofsgsbase_setup(nullptr), 1);
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_FSGSBASE));
	// Forced: a later read keeps it off.
	identify_cpu(&boot_cpu_data);
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_FSGSBASE));
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_INVPCID));
}

TEST(CpuIdent, NameTables)
{
	EXPECT_STREQ(x86_cap_flags[X86_FEATURE_FPU], "fpu");
	EXPECT_STREQ(x86_cap_flags[X86_FEATURE(6, 8)], "3dnowprefetch");
	EXPECT_STREQ(x86_cap_flags[X86_FEATURE(21, 0)], "amd_lbr_pmc_freeze");
	EXPECT_EQ(x86_cap_flags[X86_FEATURE(0, 10)], nullptr);
	EXPECT_EQ(x86_cap_flags[X86_FEATURE(3, 21)], nullptr);
	EXPECT_STREQ(x86_bug_flags[X86_BUG_F00F - X86_NR_FEATURES], "f00f");
	EXPECT_STREQ(x86_bug_flags[X86_BUG_VMSCAPE - X86_NR_FEATURES], "vmscape");
	EXPECT_EQ(x86_bug_flags[X86_BUG_ESPFIX - X86_NR_FEATURES], nullptr);
	int rows = 0;
	for (const feature_dependency *d = cpuid_deps; d->feature; d++)
		rows++;
	EXPECT_EQ(rows, 63);
}

} // namespace
