// Processor identification on the processor QEMU models: the boot record
// against CPUID read directly.
#include <kavro/bug.h>
#include <kavro/ktest.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <x86/cpufeature.h>

namespace {
struct raw_cpuid {
	u32 a, b, c, d;
};

raw_cpuid raw(u32 leaf, u32 sub = 0)
{
	raw_cpuid r;
	r.a = leaf;
	r.c = sub;
	native_cpuid(&r.a, &r.b, &r.c, &r.d);
	return r;
}

constexpr u32 bit_of(unsigned int f) { return 1U << (f % 32); }

// The capability words taken whole from one CPUID register.
struct word_source {
	unsigned int word;
	u32 leaf, sub;
	int reg; // 0 eax, 1 ebx, 2 ecx, 3 edx
	bool extended;
};
constexpr word_source word_sources[] = {
	{0, 1, 0, 3, false},          {4, 1, 0, 2, false},          {14, 6, 0, 0, false},
	{9, 7, 0, 1, false},          {16, 7, 0, 2, false},         {18, 7, 0, 3, false},
	{10, 0xd, 1, 0, false},       {1, 0x80000001, 0, 3, true},  {6, 0x80000001, 0, 2, true},
	{17, 0x80000007, 0, 1, true}, {15, 0x8000000a, 0, 3, true}, {19, 0x8000001f, 0, 0, true},
};

u32 reg_of(const raw_cpuid &r, int reg)
{
	const u32 v[4] = {r.a, r.b, r.c, r.d};
	return v[reg];
}

// Checks every directly-sourced word against CPUID, with the bits start-up
// forces off (clear_mask, per word) removed.
void check_words(struct ktest *__kt, const u32 *clear_mask)
{
	const u32 level = raw(0).a;
	u32 ext = raw(0x80000000).a;
	if ((ext & 0xffff0000) != 0x80000000)
		ext = 0;
	for (const word_source &s : word_sources) {
		const bool present = s.extended ? ext >= s.leaf : level >= s.leaf;
		u32 expect = present ? reg_of(raw(s.leaf, s.sub), s.reg) : 0;
		expect &= ~clear_mask[s.word];
		if (boot_cpu_data.capability[s.word] != expect)
			ktest_fail(__kt, __FILE__, __LINE__, "word %u: 0x%08x, CPUID gives 0x%08x", s.word,
				   boot_cpu_data.capability[s.word], expect);
	}
}

void forced_off(u32 *mask)
{
	static constexpr unsigned int off[] = {X86_FEATURE_PCID, X86_FEATURE_LA57, X86_FEATURE_FRED};
	for (unsigned int f : off)
		mask[f / 32] |= bit_of(f);
}
} // namespace

KTEST(cpuid, vendor_family_model)
{
	const raw_cpuid l0 = raw(0), l1 = raw(1);
	char vendor[13];
	memcpy(vendor, &l0.b, 4);
	memcpy(vendor + 4, &l0.d, 4);
	memcpy(vendor + 8, &l0.c, 4);
	vendor[12] = 0;
	KEXPECT_STREQ(boot_cpu_data.vendor_id, vendor);
	KEXPECT_EQ(boot_cpu_data.cpuid_level, static_cast<int>(l0.a));
	if (!strcmp(vendor, "GenuineIntel"))
		KEXPECT_EQ(boot_cpu_data.vendor, X86_VENDOR_INTEL);
	else if (!strcmp(vendor, "AuthenticAMD"))
		KEXPECT_EQ(boot_cpu_data.vendor, X86_VENDOR_AMD);
	else
		ktest_fail(__kt, __FILE__, __LINE__, "unexpected vendor %s", vendor);
	KEXPECT_STREQ(current_vendor_ops->vendor_name, boot_cpu_data.vendor == X86_VENDOR_INTEL ? "Intel" : "AMD");

	const unsigned base = (l1.a >> 8) & 0xf;
	const unsigned family = base == 0xf ? base + ((l1.a >> 20) & 0xff) : base;
	const unsigned model = ((l1.a >> 4) & 0xf) | (base > 5 ? ((l1.a >> 16) & 0xf) << 4 : 0);
	KEXPECT_EQ(boot_cpu_data.family, family);
	KEXPECT_EQ(boot_cpu_data.model, model);
	KEXPECT_EQ(boot_cpu_data.stepping, l1.a & 0xf);
	if (l1.d & (1U << 19))
		KEXPECT_EQ(boot_cpu_data.clflush_size, ((l1.b >> 8) & 0xff) * 8);
	KEXPECT_TRUE(cpu_info[0].filled);
	KEXPECT_EQ(cpu_info[0].family, boot_cpu_data.family);
	KEXPECT_EQ(memcmp(cpu_info[0].capability, boot_cpu_data.capability, sizeof(boot_cpu_data.capability)), 0);
}

KTEST(cpuid, brand_string_is_model_name)
{
	if (raw(0x80000000).a < 0x80000004) {
		KEXPECT_NE(boot_cpu_data.model_name[0], 0);
		return;
	}
	char brand[49];
	u32 *w = reinterpret_cast<u32 *>(brand);
	for (u32 i = 0; i < 3; i++) {
		const raw_cpuid r = raw(0x80000002 + i);
		w[i * 4] = r.a, w[i * 4 + 1] = r.b, w[i * 4 + 2] = r.c, w[i * 4 + 3] = r.d;
	}
	brand[48] = 0;
	const char *p = brand;
	while (*p == ' ')
		p++;
	size_t n = strlen(p);
	while (n && p[n - 1] == ' ')
		n--;
	KEXPECT_EQ(strlen(boot_cpu_data.model_name), n);
	KEXPECT_EQ(memcmp(boot_cpu_data.model_name, p, n), 0);
	print_cpu_info(&boot_cpu_data);
}

KTEST(cpuid, feature_words_match_cpuid)
{
	u32 clear[NCAPWORDS] = {};
	forced_off(clear);
	check_words(__kt, clear);
	KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_CPUID));
	KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_ALWAYS));
	KEXPECT_TRUE(boot_cpu_has_bug(X86_BUG_ESPFIX));
	KEXPECT_FALSE(boot_cpu_has(X86_FEATURE_NOPL));
	KEXPECT_EQ(forced_clear_mask[X86_FEATURE_PCID / 32] & bit_of(X86_FEATURE_PCID), bit_of(X86_FEATURE_PCID));
	// Only AMD processors go without the fence before TSC-deadline writes.
	KEXPECT_EQ(boot_cpu_has(X86_FEATURE_APIC_MSRS_FENCE), boot_cpu_data.vendor != X86_VENDOR_AMD);
	KEXPECT_EQ(get_taint() & (1UL << TAINT_CPU_OUT_OF_SPEC), 0UL);
}

KTEST(cpuid, address_sizes)
{
	const u32 ext = raw(0x80000000).a;
	if (ext >= 0x80000008) {
		const u32 a = raw(0x80000008).a;
		KEXPECT_EQ(boot_cpu_data.phys_bits, a & 0xff);
		KEXPECT_EQ(boot_cpu_data.virt_bits, (a >> 8) & 0xff);
	} else {
		KEXPECT_EQ(boot_cpu_data.phys_bits, 36);
		KEXPECT_EQ(boot_cpu_data.virt_bits, 32);
	}
	KEXPECT_EQ(boot_cpu_data.cache_alignment, static_cast<int>(boot_cpu_data.clflush_size));
}

// Booted with "clearcpuid=avx,123,9999,nosuchflag".
KTEST_MANUAL(cpuid_clear, avx_family_cleared)
{
	u32 clear[NCAPWORDS] = {};
	forced_off(clear);
	static constexpr unsigned int avx_family[] = {X86_FEATURE_AVX, X86_FEATURE_FMA, X86_FEATURE_VAES, X86_FEATURE_VPCLMULQDQ,
			       X86_FEATURE_AVX2, X86_FEATURE_AVX512F, X86_FEATURE_AVX512VL,
			       X86_FEATURE_AVX512_VNNI, X86_FEATURE_AVX512BW, X86_FEATURE_AVX512_FP16,
			       X86_FEATURE_AVX512_VBMI2, X86_FEATURE_AVX512_BF16, X86_FEATURE_AVX512CD,
			       X86_FEATURE_AVX512DQ, X86_FEATURE_AVX512IFMA, X86_FEATURE_AVX512VBMI,
			       X86_FEATURE_AVX512_BITALG, X86_FEATURE_AVX512_VPOPCNTDQ,
			       X86_FEATURE_AVX512_VP2INTERSECT, X86_FEATURE_AVX512_4VNNIW,
			       X86_FEATURE_AVX512_4FMAPS, X86_FEATURE_AVX512PF, X86_FEATURE_AVX512ER};
	for (unsigned int f : avx_family) {
		clear[f / 32] |= bit_of(f);
		KEXPECT_TRUE(forced_clear_mask[f / 32] & bit_of(f));
	}
	// The rest of every word stays as CPUID reports it.
	check_words(__kt, clear);
	KEXPECT_FALSE(boot_cpu_has(X86_FEATURE_AMD_DCM));
	KEXPECT_TRUE(forced_clear_mask[3] & bit_of(X86_FEATURE_AMD_DCM));
	KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_XSAVE));
	KEXPECT_NE(get_taint() & (1UL << TAINT_CPU_OUT_OF_SPEC), 0UL);
}
