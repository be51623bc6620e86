// Processor identification: the CPUID leaves folded into the capability
// words of each processor's record, the vendor choice, the command line's
// feature switches and the feature-dependency rules.
#include <x86/speculation-ctrl.h>
#include <x86/cr-pinning.h>
#include <kavro/bug.h>
#include <kavro/cmdline.h>
#include <kavro/ctype.h>
#include <kavro/delay.h>
#include <kavro/kstrtox.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <x86/cpufeature.h>
#include <x86/cpuid_access.h>
#include <x86/msr.h>

struct x86_cpu_info boot_cpu_data;
struct x86_cpu_info cpu_info[NR_CPUS];

u32 forced_set_mask[NCAPWORDS];
u32 forced_clear_mask[NCAPWORDS];
int disable_serial_number = 1;
int l2_size_override = -1;
u16 tlb_sizes[TLB_NR];

const struct cpu_vendor_ops *vendor_table[X86_VENDOR_TABLE_MAX];
const struct cpu_vendor_ops *current_vendor_ops;

namespace {
constexpr u32 EFLAGS_AC = 0x40000;
constexpr u32 EFLAGS_ID = 0x200000;
constexpr u32 MSR_IA32_BBL_CR_CTL = 0x119;

bool unknown_vendor_printed;
bool umip_printed;

struct feature_min_level {
	u16 feature;
	int level;
};
constexpr feature_min_level cpuid_min_levels[] = {
	{X86_FEATURE_MONITOR, 0x00000005},
	{X86_FEATURE_DCA, 0x00000009},
	{X86_FEATURE_XSAVE, 0x0000000d},
};

inline void cpuid_leaf(u32 leaf, u32 *a, u32 *b, u32 *c, u32 *d) { cpuid_access(leaf, 0, a, b, c, d); }
inline u32 cpuid_eax(u32 leaf)
{
	u32 a, b, c, d;
	cpuid_access(leaf, 0, &a, &b, &c, &d);
	return a;
}

void default_init(struct x86_cpu_info *c)
{
	if (c->cpuid_level == -1) {
		if (c->family == 4)
			strscpy(c->model_name, "486", sizeof(c->model_name));
		else if (c->family == 3)
			strscpy(c->model_name, "386", sizeof(c->model_name));
	}
}

// Without CPUID: the family from the AC flag, the vendor from the first
// vendor hook that recognises the processor.
void identify_cpu_without_cpuid(struct x86_cpu_info *c)
{
	c->family = flag_is_changeable_p(EFLAGS_AC) ? 4 : 3;
	for (int i = 0; i < X86_VENDOR_TABLE_MAX; i++) {
		const struct cpu_vendor_ops *v = vendor_table[i];
		if (!v || !v->identify)
			continue;
		c->vendor_id[0] = 0;
		v->identify(c);
		if (c->vendor_id[0]) {
			get_cpu_vendor(c);
			break;
		}
	}
}

void get_model_name(struct x86_cpu_info *c)
{
	u32 *v = reinterpret_cast<u32 *>(c->model_name);
	cpuid_leaf(0x80000002, &v[0], &v[1], &v[2], &v[3]);
	cpuid_leaf(0x80000003, &v[4], &v[5], &v[6], &v[7]);
	cpuid_leaf(0x80000004, &v[8], &v[9], &v[10], &v[11]);
	c->model_name[48] = 0;

	// Leading blanks go by moving the text to the front; trailing white
	// space is cut after the last non-blank.
	char *p = c->model_name;
	while (*p == ' ')
		p++;
	size_t len = strlen(p);
	memmove(c->model_name, p, len + 1);
	while (len && isspace(c->model_name[len - 1]))
		len--;
	c->model_name[len] = 0;
}

const char *table_lookup_model(const struct x86_cpu_info *c)
{
	if (c->model >= 16 || !current_vendor_ops)
		return nullptr;
	for (const legacy_model_names &row : current_vendor_ops->old_model_names) {
		if (row.family == c->family && row.family)
			return row.model_names[c->model];
	}
	return nullptr;
}

void ppin_init(struct x86_cpu_info *c);
} // namespace

const struct cpu_vendor_ops default_vendor_ops = {
	.vendor_name = "Unknown",
	.ident = {},
	.early_init = nullptr,
	.bsp_init = nullptr,
	.init = default_init,
	.identify = nullptr,
	.detect_tlb = nullptr,
	.vendor_number = X86_VENDOR_UNKNOWN,
	.old_cache_size_fixup = nullptr,
	.old_model_names = {},
};

bool flag_is_changeable_p(u32 flag) { return cpuid_access_flags_toggle(flag); }
bool have_cpuid_p() { return flag_is_changeable_p(EFLAGS_ID); }

void apply_forced_caps(struct x86_cpu_info *c)
{
	for (unsigned i = 0; i < NCAPWORDS; i++) {
		c->capability[i] &= ~forced_clear_mask[i];
		c->capability[i] |= forced_set_mask[i];
	}
}

void setup_force_cpu_cap(unsigned int bit)
{
	// Kernel code has been patched for the features found: a new one
	// comes too late.
	WARN_ON(alternatives_patched && !boot_cpu_has(bit));
	set_cpu_cap(&boot_cpu_data, bit);
	forced_set_mask[bit / 32] |= 1U << (bit % 32);
}
void setup_force_cpu_bug(unsigned int bit) { setup_force_cpu_cap(bit); }

namespace {
void clear_feature(struct x86_cpu_info *c, unsigned int feature)
{
	if (c) {
		clear_bit(feature, reinterpret_cast<volatile unsigned long *>(c->capability));
	} else {
		clear_bit(feature, reinterpret_cast<volatile unsigned long *>(boot_cpu_data.capability));
		forced_clear_mask[feature / 32] |= 1U << (feature % 32);
	}
}
} // namespace

void do_clear_cpu_cap(struct x86_cpu_info *c, unsigned int feature)
{
	if (WARN_ON(feature >= NCAPWORDS * 32))
		return;
	WARN_ON(alternatives_patched && boot_cpu_has(feature));

	u32 disable[NCAPWORDS] = {};
	clear_feature(c, feature);
	disable[feature / 32] |= 1U << (feature % 32);

	bool changed;
	do {
		changed = false;
		for (const feature_dependency *d = cpuid_deps; d->feature; d++) {
			const bool dep_off = disable[d->depends_on / 32] & (1U << (d->depends_on % 32));
			const bool feat_off = disable[d->feature / 32] & (1U << (d->feature % 32));
			if (!dep_off || feat_off)
				continue;
			changed = true;
			disable[d->feature / 32] |= 1U << (d->feature % 32);
			clear_feature(c, d->feature);
		}
	} while (changed);
}

void clear_cpu_cap(struct x86_cpu_info *c, unsigned int feature) { do_clear_cpu_cap(c, feature); }
void setup_clear_cpu_cap(unsigned int feature) { do_clear_cpu_cap(nullptr, feature); }

void get_cpu_vendor(struct x86_cpu_info *c)
{
	for (int i = 0; i < X86_VENDOR_TABLE_MAX; i++) {
		const struct cpu_vendor_ops *v = vendor_table[i];
		if (!v)
			continue;
		if (!strcmp(c->vendor_id, v->ident[0]) || (v->ident[1] && !strcmp(c->vendor_id, v->ident[1]))) {
			current_vendor_ops = v;
			c->vendor = static_cast<u8>(v->vendor_number);
			return;
		}
	}
	if (!unknown_vendor_printed) {
		unknown_vendor_printed = true;
		pr_err("CPU: vendor_id '%s' unknown, using generic init.\nCPU: Your system may be unstable.\n",
		       c->vendor_id);
	}
	c->vendor = X86_VENDOR_UNKNOWN;
	current_vendor_ops = &default_vendor_ops;
}

void cpu_detect(struct x86_cpu_info *c)
{
	u32 a, b, cx, d;
	c->cpuid_level = 0;
	memset(c->vendor_id + 8, 0, 4);
	cpuid_leaf(0, &a, &b, &cx, &d);
	c->cpuid_level = static_cast<int>(a);
	memcpy(c->vendor_id + 0, &b, 4);
	memcpy(c->vendor_id + 4, &d, 4);
	memcpy(c->vendor_id + 8, &cx, 4);
	c->vendor_id[12] = 0;

	c->family = 4;
	if (c->cpuid_level >= 1) {
		u32 tfms, misc, junk, cap0;
		cpuid_leaf(1, &tfms, &misc, &junk, &cap0);
		unsigned family = (tfms >> 8) & 0xf;
		unsigned model = (tfms >> 4) & 0xf;
		if (family == 0xf)
			family += (tfms >> 20) & 0xff;
		if (((tfms >> 8) & 0xf) > 5)
			model += ((tfms >> 16) & 0xf) << 4;
		c->family = static_cast<u8>(family);
		c->model = static_cast<u8>(model);
		c->stepping = tfms & 0xf;
		if (cap0 & (1U << 19)) {
			c->clflush_size = static_cast<u16>(((misc >> 8) & 0xff) * 8);
			c->cache_alignment = c->clflush_size;
		}
	}
}

void get_cpu_cap(struct x86_cpu_info *c)
{
	u32 a, b, cx, d;
	if (c->cpuid_level > 0) {
		cpuid_leaf(1, &a, &b, &cx, &d);
		c->capability[4] = cx;
		c->capability[0] = d;
	}
	if (c->cpuid_level >= 6)
		c->capability[14] = cpuid_eax(6);
	if (c->cpuid_level >= 7) {
		cpuid_access(7, 0, &a, &b, &cx, &d);
		c->capability[9] = b;
		c->capability[16] = cx;
		c->capability[18] = d;
		if (a) {
			u32 a1, b1, c1, d1;
			cpuid_access(7, 1, &a1, &b1, &c1, &d1);
			c->capability[12] = a1;
		}
	}
	if (c->cpuid_level >= 0xd) {
		cpuid_access(0xd, 1, &a, &b, &cx, &d);
		c->capability[10] = a;
	}

	const u32 ext = cpuid_eax(0x80000000);
	c->max_extended_leaf = (ext & 0xffff0000) == 0x80000000 ? ext : 0;
	if (c->max_extended_leaf > 0x80000000) {
		cpuid_leaf(0x80000001, &a, &b, &cx, &d);
		c->capability[6] = cx;
		c->capability[1] = d;
	}
	if (c->max_extended_leaf >= 0x80000007) {
		cpuid_leaf(0x80000007, &a, &b, &cx, &d);
		c->capability[17] = b;
		c->power_flags = d;
	}
	if (c->max_extended_leaf >= 0x80000008) {
		cpuid_leaf(0x80000008, &a, &b, &cx, &d);
		c->capability[13] = b;
	}
	if (c->max_extended_leaf >= 0x8000000a) {
		cpuid_leaf(0x8000000a, &a, &b, &cx, &d);
		c->capability[15] = d;
	}
	if (c->max_extended_leaf >= 0x8000001f)
		c->capability[19] = cpuid_eax(0x8000001f);
	if (c->max_extended_leaf >= 0x80000021)
		c->capability[20] = cpuid_eax(0x80000021);

	init_scattered_cpuid_features(c);

	// Speculation-control bits, derived from the leaves that announce them.
	if (cpu_has(c, X86_FEATURE(18, 26))) {
		set_cpu_cap(c, X86_FEATURE_IBRS);
		set_cpu_cap(c, X86_FEATURE_IBPB);
		set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
	}
	if (cpu_has(c, X86_FEATURE(18, 27)))
		set_cpu_cap(c, X86_FEATURE_STIBP);
	if (cpu_has(c, X86_FEATURE(18, 31)) || cpu_has(c, X86_FEATURE_VIRT_SSBD))
		set_cpu_cap(c, X86_FEATURE_SSBD);
	if (cpu_has(c, X86_FEATURE(13, 14))) {
		set_cpu_cap(c, X86_FEATURE_IBRS);
		set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
	}
	if (cpu_has(c, X86_FEATURE(13, 12)))
		set_cpu_cap(c, X86_FEATURE_IBPB);
	if (cpu_has(c, X86_FEATURE(13, 15))) {
		set_cpu_cap(c, X86_FEATURE_STIBP);
		set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
	}
	if (cpu_has(c, X86_FEATURE(13, 24))) {
		set_cpu_cap(c, X86_FEATURE_SSBD);
		set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
		clear_cpu_cap(c, X86_FEATURE_VIRT_SSBD);
	}

	apply_forced_caps(c);
}

void get_cpu_address_sizes(struct x86_cpu_info *c)
{
	if (cpu_has(c, X86_FEATURE_CPUID) && c->max_extended_leaf > 0x80000007) {
		const u32 eax = cpuid_eax(0x80000008);
		c->phys_bits = eax & 0xff;
		c->virt_bits = (eax >> 8) & 0xff;
		if (!c->clflush_size)
			c->clflush_size = 32;
		c->cache_address_bits = c->phys_bits;
	} else {
		// Physical address extension is always on in this kernel.
		c->virt_bits = 32;
		c->phys_bits = 36;
		c->cache_address_bits = 36;
		c->clflush_size = 32;
	}
	c->cache_alignment = c->clflush_size;
}

void cpu_detect_cache_sizes(struct x86_cpu_info *c)
{
	u32 a, b, ecx, edx;
	if (c->max_extended_leaf > 0x80000004) {
		cpuid_leaf(0x80000005, &a, &b, &ecx, &edx);
		c->cache_size = (ecx >> 24) + (edx >> 24);
	}
	if (c->max_extended_leaf <= 0x80000005)
		return;
	cpuid_leaf(0x80000006, &a, &b, &ecx, &edx);
	unsigned int l2size = ecx >> 16;
	if (current_vendor_ops && current_vendor_ops->old_cache_size_fixup)
		l2size = current_vendor_ops->old_cache_size_fixup(c, l2size);
	if (l2_size_override != -1)
		l2size = static_cast<unsigned int>(l2_size_override);
	if (l2size)
		c->cache_size = l2size;
}

void filter_cpuid_features(struct x86_cpu_info *c, bool warn)
{
	for (const feature_min_level &r : cpuid_min_levels) {
		if (!cpu_has(c, r.feature))
			continue;
		if (r.level >= 0 ? r.level <= c->cpuid_level
				 : static_cast<u32>(r.level) <= c->max_extended_leaf)
			continue;
		clear_cpu_cap(c, r.feature);
		if (warn)
			pr_warn("CPU: CPU feature %s disabled, no CPUID level 0x%x\n", x86_cap_flags[r.feature],
				r.level);
	}
}

void x86_init_rdrand(struct x86_cpu_info *c)
{
	constexpr int SAMPLES = 8, RETRIES = 10;
	u32 a, b, ecx, d;
	if (c->cpuid_level < 1)
		return;
	cpuid_leaf(1, &a, &b, &ecx, &d);
	if (!(ecx & (1U << 30)))
		return;

	unsigned long samples[SAMPLES];
	bool failure = false;
	for (int i = 0; i < SAMPLES && !failure; i++) {
		int tries = 0;
		while (!cpuid_access_rdrand(&samples[i]))
			if (++tries == RETRIES) {
				failure = true;
				break;
			}
	}
	int changes = 0;
	if (!failure)
		for (int i = 1; i < SAMPLES; i++)
			changes += samples[i] != samples[i - 1];
	if (failure || changes < 5) {
		clear_cpu_cap(c, X86_FEATURE_RDRAND);
		clear_cpu_cap(c, X86_FEATURE_RDSEED);
		pr_emerg("RDRAND is not reliable on this platform; disabling.\n");
	}
}

namespace {
struct ppin_descriptor {
	unsigned int feature;
	u32 control_msr;
	u32 ppin_msr;
};
constexpr ppin_descriptor ppin_amd = {X86_FEATURE_AMD_PPIN, 0xc00102f0, 0xc00102f1};
constexpr ppin_descriptor ppin_intel = {X86_FEATURE_INTEL_PPIN, 0x4e, 0x4f};

#define PPIN_ROW(vendor, family, model, feature, data) \
	{vendor, family, model, 0, feature, X86_CPU_MATCH_VALID, reinterpret_cast<unsigned long>(data)}
const x86_cpu_match_entry ppin_cpuids[] = {
	PPIN_ROW(X86_VENDOR_ANY, 0, 0, X86_FEATURE_AMD_PPIN, &ppin_amd),
	PPIN_ROW(X86_VENDOR_ANY, 0, 0, X86_FEATURE_INTEL_PPIN, &ppin_intel),
	PPIN_ROW(X86_VENDOR_INTEL, 6, 0x3e, 0, &ppin_intel),
	PPIN_ROW(X86_VENDOR_INTEL, 6, 0x3f, 0, &ppin_intel),
	PPIN_ROW(X86_VENDOR_INTEL, 6, 0x56, 0, &ppin_intel),
	PPIN_ROW(X86_VENDOR_INTEL, 6, 0x4f, 0, &ppin_intel),
	PPIN_ROW(X86_VENDOR_INTEL, 6, 0x55, 0, &ppin_intel),
	PPIN_ROW(X86_VENDOR_INTEL, 6, 0x6a, 0, &ppin_intel),
	PPIN_ROW(X86_VENDOR_INTEL, 6, 0x6c, 0, &ppin_intel),
	PPIN_ROW(X86_VENDOR_INTEL, 6, 0x8f, 0, &ppin_intel),
	PPIN_ROW(X86_VENDOR_INTEL, 6, 0xcf, 0, &ppin_intel),
	PPIN_ROW(X86_VENDOR_INTEL, 6, 0x57, 0, &ppin_intel),
	PPIN_ROW(X86_VENDOR_INTEL, 6, 0x85, 0, &ppin_intel),
	{},
};

bool match_row(const x86_cpu_match_entry *m, const struct x86_cpu_info *c)
{
	if (m->vendor != X86_VENDOR_ANY && c->vendor != m->vendor)
		return false;
	if (m->family && c->family != m->family)
		return false;
	if (m->model && c->model != m->model)
		return false;
	if (m->steppings && !(m->steppings & (1U << c->stepping)))
		return false;
	if (m->feature && !cpu_has(c, m->feature))
		return false;
	return true;
}

const x86_cpu_match_entry *match_cpu(const x86_cpu_match_entry *m, const struct x86_cpu_info *c)
{
	for (; m->flags & X86_CPU_MATCH_VALID; m++)
		if (match_row(m, c))
			return m;
	return nullptr;
}

void ppin_init(struct x86_cpu_info *c)
{
	const x86_cpu_match_entry *id = match_cpu(ppin_cpuids, c);
	if (!id)
		return;
	const ppin_descriptor *info = reinterpret_cast<const ppin_descriptor *>(id->driver_data);
	u64 val;
	if (rdmsrl_safe(info->control_msr, &val))
		goto clear_ppin;
	// Locked and switched off.
	if ((val & 3UL) == 1UL)
		goto clear_ppin;
	if (!(val & 2UL)) {
		wrmsrl_safe(info->control_msr, val | 2UL);
		if (rdmsrl_safe(info->control_msr, &val) || !(val & 2UL))
			goto clear_ppin;
	}
	if (rdmsrl_safe(info->ppin_msr, &c->ppin))
		goto clear_ppin;
	set_cpu_cap(c, info->feature);
	return;

clear_ppin:
	clear_cpu_cap(c, info->feature);
}
} // namespace

const struct x86_cpu_match_entry *x86_match_cpu(const struct x86_cpu_match_entry *match)
{
	return match_cpu(match, &boot_cpu_data);
}

bool x86_cpu_has_min_microcode_rev(const struct microcode_min_entry *t)
{
	const struct x86_cpu_info *c = &boot_cpu_data;
	for (; t->family || t->model; t++) {
		if (t->family == c->family && t->vendor == c->vendor && t->model == c->model &&
		    t->stepping == c->stepping)
			return t->min_revision <= c->microcode;
	}
	return false;
}

u64 x86_read_arch_cap_msr()
{
	u64 v = 0;
	if (boot_cpu_has(X86_FEATURE_ARCH_CAPABILITIES))
		rdmsrl_safe(MSR_IA32_ARCH_CAPABILITIES, &v);
	return v;
}

void identify_cpu(struct x86_cpu_info *c)
{
	c->loops_per_jiffy = loops_per_jiffy;
	c->stepping = 0;
	c->clflush_size = 32;
	c->vendor = X86_VENDOR_UNKNOWN;
	c->model = 0;
	c->vendor_id[0] = 0;
	c->model_name[0] = 0;
	c->cache_size = 0;
	c->cpuid_level = -1;
	c->virt_bits = 32;
	c->phys_bits = 32;
	c->cache_alignment = 32;
	memset(c->capability, 0, sizeof(c->capability));
	memset(c->vmx_words, 0, sizeof(c->vmx_words));
	c->max_extended_leaf = 0;

	if (!have_cpuid_p()) {
		identify_cpu_without_cpuid(c);
	} else {
		cpu_detect(c);
		get_cpu_vendor(c);
		intel_unlock_cpuid_leafs(c);
		get_cpu_cap(c);
		get_cpu_address_sizes(c);
		if (c->max_extended_leaf >= 0x80000004)
			get_model_name(c);
		set_cpu_bug(c, X86_BUG_ESPFIX);
	}

	cpu_parse_topology(c);
	if (current_vendor_ops->identify)
		current_vendor_ops->identify(c);

	apply_forced_caps(c);
	set_cpu_cap(c, X86_FEATURE_APIC_MSRS_FENCE);

	if (current_vendor_ops->init)
		current_vendor_ops->init(c);

	if (cpu_has(c, X86_FEATURE_PN) && disable_serial_number) {
		u64 v;
		if (!rdmsrl_safe(MSR_IA32_BBL_CR_CTL, &v))
			wrmsrl_safe(MSR_IA32_BBL_CR_CTL, v | (1ULL << 21));
		pr_notice("CPU serial number disabled.\n");
		clear_cpu_cap(c, X86_FEATURE_PN);
		c->cpuid_level = static_cast<int>(cpuid_eax(0));
	}

	if (cpu_has(c, X86_FEATURE_SMEP))
		cr4_update_irqsoff(X86_CR4_SMEP, 0);
	BUG_ON(cpuid_access_eflags_ac());
	if (cpu_has(c, X86_FEATURE_SMAP))
		cr4_update_irqsoff(X86_CR4_SMAP, 0);

	if (boot_cpu_has(X86_FEATURE_UMIP) && cpu_has(c, X86_FEATURE_UMIP)) {
		cr4_update_irqsoff(X86_CR4_UMIP, 0);
		if (!umip_printed) {
			umip_printed = true;
			pr_info("x86/cpu: User Mode Instruction Prevention (UMIP) activated\n");
		}
	} else {
		cr4_update_irqsoff(0, X86_CR4_UMIP);
	}

	filter_cpuid_features(c, true);

	if (!c->model_name[0]) {
		const char *p = table_lookup_model(c);
		if (p) {
			BUG_ON(strlen(p) >= sizeof(c->model_name));
			strscpy(c->model_name, p, sizeof(c->model_name));
		} else {
			snprintf(c->model_name, sizeof(c->model_name), "%02x/%02x", c->family, c->model);
		}
	}

	x86_init_rdrand(c);
	apply_forced_caps(c);

	if (c != &boot_cpu_data) {
		for (unsigned i = 0; i < NCAPINTS; i++)
			boot_cpu_data.capability[i] &= c->capability[i];
		for (unsigned i = NCAPINTS; i < NCAPWORDS; i++)
			c->capability[i] |= boot_cpu_data.capability[i];
	}

	ppin_init(c);
	mcheck_cpu_init(c);
}

void early_cpu_init()
{
	struct x86_cpu_info *c = &boot_cpu_data;

	int n = 0;
	for (const cpu_vendor_ops *const *v = registered_vendor_ops; *v && n < X86_VENDOR_TABLE_MAX; v++)
		vendor_table[n++] = *v;
	for (; n < X86_VENDOR_TABLE_MAX; n++)
		vendor_table[n] = nullptr;
	current_vendor_ops = &default_vendor_ops;

	memset(c->capability, 0, sizeof(c->capability));
	c->max_extended_leaf = 0;

	if (!have_cpuid_p()) {
		c->cpuid_level = -1;
		identify_cpu_without_cpuid(c);
		setup_clear_cpu_cap(X86_FEATURE_CPUID);
		get_cpu_address_sizes(c);
		cpu_init_topology(c);
	} else {
		cpu_detect(c);
		get_cpu_vendor(c);
		intel_unlock_cpuid_leafs(c);
		get_cpu_cap(c);
		setup_force_cpu_cap(X86_FEATURE_CPUID);
		get_cpu_address_sizes(c);
		cpu_parse_early_param(boot_command_line);
		cpu_init_topology(c);
		if (current_vendor_ops->early_init)
			current_vendor_ops->early_init(c);
		c->logical_cpu = 0;
		filter_cpuid_features(c, false);
		if (current_vendor_ops->bsp_init)
			current_vendor_ops->bsp_init(c);
	}

	setup_force_cpu_cap(X86_FEATURE_ALWAYS);
	x86_get_arch_cap_bugs(c);
	sld_setup(c);

	// The 32-bit kernel never turns these on.
	setup_clear_cpu_cap(X86_FEATURE_PCID);
	setup_clear_cpu_cap(X86_FEATURE_LA57);
	setup_clear_cpu_cap(X86_FEATURE_NOPL);
}

void print_cpu_info(const struct x86_cpu_info *c)
{
	const char *vendor = nullptr;
	if (c->vendor < X86_VENDOR_NUM) {
		vendor = "Unknown";
		for (const cpu_vendor_ops *const *v = registered_vendor_ops; *v; v++)
			if ((*v)->vendor_number == c->vendor)
				vendor = (*v)->vendor_name;
	} else if (c->cpuid_level >= 0) {
		vendor = c->vendor_id;
	}
	if (vendor && !strstr(c->model_name, vendor))
		pr_cont("%s ", vendor);
	if (c->model_name[0])
		pr_cont("%s", c->model_name);
	else
		pr_cont("%d86", c->family);
	pr_cont(" (family: 0x%x, model: 0x%x", c->family, c->model);
	if (c->stepping || c->cpuid_level >= 0)
		pr_cont(", stepping: 0x%x)\n", c->stepping);
	else
		pr_cont(")\n");
}

void store_cpu_caps(struct x86_cpu_info *c)
{
	c->cpuid_level = static_cast<int>(cpuid_eax(0));
	memcpy(c->capability, boot_cpu_data.capability, sizeof(c->capability));
	get_cpu_cap(c);
}

void microcode_check(const struct x86_cpu_info *prev)
{
	perf_check_microcode();
	amd_check_microcode();
	struct x86_cpu_info curr = {};
	store_cpu_caps(&curr);
	if (!memcmp(prev->capability, curr.capability, sizeof(curr.capability)))
		return;
	pr_warn("x86/CPU: CPU features have changed after loading microcode, but might not take effect.\n");
	pr_warn("x86/CPU: Please consider either early loading through initrd/built-in or a potential BIOS update.\n");
}
