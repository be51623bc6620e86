// Parsing the CPUID topology leaves into a processor's topology record, and
// the feature bits that live in scattered CPUID leaves.
#include <kavro/cpu.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <x86/cacheinfo.h>
#include <x86/cpuinfo.h>
#include <x86/msr.h>
#include <x86/processor.h>
#include <x86/topology.h>
#include "topo_internal.h"

using namespace topo;

constinit struct x86_topology_system x86_topo_system = {
	{0, 0, 0, 0, 0, 0, 0},
	{1, 1, 1, 1, 1, 1, 1},
};
constinit unsigned int __amd_nodes_per_pkg = 1;

// The number of the processor a record describes.
unsigned int x86_record_cpu(const struct x86_cpu_info *c)
{
	if (c >= &cpu_info[0] && c < &cpu_info[NR_CPUS])
		return static_cast<unsigned int>(c - &cpu_info[0]);
	return smp_processor_id();
}

void topology_set_dom(struct topology_scan *tscan, unsigned int dom, unsigned int shift, unsigned int ncpus)
{
	for (; dom < TOPO_MAX_DOMAIN; dom++) {
		tscan->dom_shifts[dom] = shift;
		tscan->dom_ncpus[dom] = ncpus;
	}
}

namespace {

enum topo_leaf : unsigned int {
	LEAF_0B,
	LEAF_1F,
	LEAF_AMD_26,
	NR_LEAVES,
};

struct leaf_desc {
	u32 leaf;
	unsigned int types;         // level types below this are accepted
	unsigned char domain[7];    // level type -> domain (index 0 unused)
};

constexpr struct leaf_desc topo_leaves[NR_LEAVES] = {
	[LEAF_0B] = {0x0b, 3, {0, TOPO_SMT_DOMAIN, TOPO_CORE_DOMAIN}},
	[LEAF_1F] = {0x1f, 7, {0, TOPO_SMT_DOMAIN, TOPO_CORE_DOMAIN, TOPO_MODULE_DOMAIN,
			       TOPO_TILE_DOMAIN, TOPO_DIE_DOMAIN, TOPO_DIEGRP_DOMAIN}},
	[LEAF_AMD_26] = {0x80000026, 5, {0, TOPO_SMT_DOMAIN, TOPO_CORE_DOMAIN, TOPO_TILE_DOMAIN,
				       TOPO_DIE_DOMAIN}},
};

bool parse_topology_leaf(struct topology_scan *tscan, enum topo_leaf which)
{
	const struct leaf_desc &d = topo_leaves[which];
	struct cpuinfo_topology *t = &tscan->c->topology;
	unsigned int last_dom = ~0u;
	bool found = false;
	unsigned int thread_ncpus = 1;
	bool thread_seen = false;

	for (int sub = 0;; sub++) {
		struct cpuid_regs r = cpuid_count(d.leaf, sub);
		unsigned int ncpus = r.ebx & 0xffff;
		unsigned int type = (r.ecx >> 8) & 0xff;
		unsigned int shift = r.eax & 0x1f;
		if (!ncpus || !type)
			break;

		unsigned int dom;
		if (type < d.types) {
			dom = d.domain[type];
			last_dom = dom;
		} else {
			pr_err_once("Topology: leaf 0x%x:%d Unknown domain type %u\n", d.leaf, sub, type);
			dom = last_dom == ~0u ? TOPO_CORE_DOMAIN : last_dom + 1;
			if (dom >= TOPO_MAX_DOMAIN)
				dom = TOPO_MAX_DOMAIN - 1;
		}

		if (dom == TOPO_SMT_DOMAIN) {
			t->initial_apicid = r.edx;
			thread_ncpus = ncpus;
			thread_seen = true;
		} else if (r.edx != t->initial_apicid) {
			pr_warn_once("[Firmware Bug]: CPUID leaf 0x%x subleaf %d APIC ID mismatch %x != %x\n",
				     d.leaf, sub, r.edx, t->initial_apicid);
		}
		topology_set_dom(tscan, dom, shift, ncpus);
		found = true;
	}
	if (!found)
		return false;

	if (thread_seen && !tscan->dom_shifts[TOPO_SMT_DOMAIN] && tscan->dom_ncpus[TOPO_SMT_DOMAIN] > 1) {
		pr_warn_once("[Firmware Bug]: CPUID leaf 0x%x subleaf 0 has shift level 0 but %u CPUs. Fixing it up.\n",
			     d.leaf, tscan->dom_ncpus[TOPO_SMT_DOMAIN]);
		tscan->dom_shifts[TOPO_SMT_DOMAIN] = topo_count_order(thread_ncpus);
	}
	set_cap(tscan->c, X86_FEATURE_XTOPOLOGY);
	return true;
}

void parse_legacy(struct topology_scan *tscan)
{
	struct x86_cpu_info *c = tscan->c;
	unsigned int cores = 1, core_shift = 0;
	unsigned int thread_shift = 0, threads = 1;
	unsigned int core_dom_shift, core_dom_ncpus;

	if (c->cpuid_level >= 4) {
		u32 eax = cpuid_count(4, 0).eax;
		if (eax & 0x1f) {
			cores = (eax >> 26) + 1;
			core_shift = topo_count_order(cores);
		}
	}

	bool ht = has(c, X86_FEATURE_HT);
	if (ht && tscan->ebx1_shift < static_cast<int>(core_shift)) {
		pr_warn_once("x86/cpu: Inconsistent thread and core counts: HT ignored\n");
		ht = false;
	}
	if (ht) {
		thread_shift = tscan->ebx1_shift - core_shift;
		threads = 1u << thread_shift;
		core_dom_shift = tscan->ebx1_shift;
		core_dom_ncpus = cores << thread_shift;
	} else {
		core_dom_shift = core_shift;
		core_dom_ncpus = cores;
	}
	topology_set_dom(tscan, TOPO_SMT_DOMAIN, thread_shift, threads);
	topology_set_dom(tscan, TOPO_CORE_DOMAIN, core_dom_shift, core_dom_ncpus);
}

// Whether the boot processor has a feature; early on the record being
// parsed is the boot processor's own.
bool boot_has(const struct topology_scan *tscan, unsigned int f)
{
	return has(&boot_cpu_data, f) || (tscan->c == &boot_cpu_data && has(tscan->c, f));
}

void parse_8000_001e(struct topology_scan *tscan, bool have_ext)
{
	struct x86_cpu_info *c = tscan->c;
	struct cpuid_regs r = cpuid(0x8000001e);

	if (!have_ext) {
		c->topology.initial_apicid = r.eax;
		if (c->family > 0x16) {
			unsigned int n = ((r.ebx >> 8) & 0xff) + 1;
			tscan->dom_shifts[TOPO_SMT_DOMAIN] = topo_count_order(n);
			tscan->dom_ncpus[TOPO_SMT_DOMAIN] = n;
		}
	}

	tscan->amd_nodes_per_pkg = ((r.ecx >> 8) & 0x7) + 1;
	tscan->amd_node_id = r.ecx & 0xff;

	if (c->vendor == X86_VENDOR_AMD) {
		if (c->family == 0x15)
			c->topology.cu_id = r.ebx & 0xff;
		cacheinfo_amd_init_llc_id(c, tscan->amd_node_id);
	} else {
		if (!boot_has(tscan, X86_FEATURE_HYPERVISOR) && c->model <= 3)
			topology_set_dom(tscan, TOPO_CORE_DOMAIN, 6, tscan->dom_ncpus[TOPO_CORE_DOMAIN]);
		cacheinfo_hygon_init_llc_id(c);
	}
}

void parse_fam10h_node_id(struct topology_scan *tscan)
{
	if (boot_has(tscan, X86_FEATURE_TOPOEXT) || !boot_has(tscan, X86_FEATURE_NODEID_MSR))
		return;
	int err;
	u64 v = native_read_msr_safe(0xc001100c, &err);
	if (err)
		return;
	tscan->amd_nodes_per_pkg = ((v >> 3) & 7) + 1;
	tscan->amd_node_id = v & 7;
	tscan->c->topology.llc_id = v & 7;
}

void try_enable_topoext(struct topology_scan *tscan)
{
	struct x86_cpu_info *c = tscan->c;
	if (c->vendor != X86_VENDOR_AMD || c->family != 0x15 || c->model < 0x10 || c->model > 0x6f ||
	    has(c, X86_FEATURE_TOPOEXT))
		return;
	int err;
	u64 old = native_read_msr_safe(0xc0011005, &err);
	if (err || (old & (1ull << 54)))
		return;
	u64 v = old | (1ull << 54);
	if (native_write_msr_safe(0xc0011005, static_cast<u32>(v), static_cast<u32>(v >> 32)))
		return;
	u64 now = native_read_msr_safe(0xc0011005, &err);
	if (!err && (now & (1ull << 54))) {
		set_cap(c, X86_FEATURE_TOPOEXT);
		pr_info_once("[Firmware Info]: CPU: Re-enabling disabled Topology Extensions Support.\n");
	}
}

} // namespace

bool cpu_parse_topology_ext(struct topology_scan *tscan)
{
	struct x86_cpu_info *c = tscan->c;
	if (c->cpuid_level >= 0x1f && parse_topology_leaf(tscan, LEAF_1F))
		return true;
	if (c->max_extended_leaf >= 0x80000026 && parse_topology_leaf(tscan, LEAF_AMD_26))
		return true;
	return c->cpuid_level >= 0xb && parse_topology_leaf(tscan, LEAF_0B);
}

void cpu_parse_topology_amd(struct topology_scan *tscan)
{
	struct x86_cpu_info *c = tscan->c;
	bool has_ext;

	tscan->amd_nodes_per_pkg = 1;
	try_enable_topoext(tscan);

	has_ext = cpu_parse_topology_ext(tscan);
	if (has_ext) {
		if (boot_has(tscan, X86_FEATURE_TOPOEXT))
			parse_8000_001e(tscan, true);
		else
			parse_fam10h_node_id(tscan);
	} else if (c->max_extended_leaf >= 0x80000008) {
		u32 ecx = cpuid(0x80000008).ecx;
		unsigned int n = ecx & 0xff;
		unsigned int core_shift = (ecx >> 12) & 0xf;
		if (!core_shift)
			core_shift = topo_count_order(n + 1);
		topology_set_dom(tscan, TOPO_SMT_DOMAIN, 0, 1);
		topology_set_dom(tscan, TOPO_CORE_DOMAIN, core_shift, n + 1);
		if (boot_has(tscan, X86_FEATURE_TOPOEXT))
			parse_8000_001e(tscan, false);
		else
			parse_fam10h_node_id(tscan);
	}

	if (c->topology.llc_id == TOPO_ID_UNKNOWN)
		c->topology.llc_id = c->topology.initial_apicid >> tscan->dom_shifts[TOPO_CORE_DOMAIN];
	if (tscan->amd_nodes_per_pkg > 1)
		set_cap(c, X86_FEATURE_AMD_DCM);
}

void parse_topology(struct topology_scan *tscan, bool early)
{
	struct x86_cpu_info *c = tscan->c;
	struct cpuinfo_topology *t = &c->topology;

	memset(t, 0, sizeof(*t));
	t->cu_id = t->llc_id = t->l2c_id = TOPO_ID_UNKNOWN;
	for (unsigned int d = 0; d < TOPO_MAX_DOMAIN; d++) {
		tscan->dom_shifts[d] = 0;
		tscan->dom_ncpus[d] = 1;
	}
	tscan->ebx1_shift = -1;
	tscan->amd_nodes_per_pkg = 1;
	tscan->amd_node_id = 0;

	if (c->cpuid_level <= 0)
		return;

	u32 ebx = cpuid(1).ebx;
	t->initial_apicid = ebx >> 24;
	t->apicid = early ? t->initial_apicid : read_apic_id();
	unsigned int n = (ebx >> 16) & 0xff;
	tscan->ebx1_shift = n ? static_cast<int>(topo_count_order(n)) : -1;

	switch (c->vendor) {
	case X86_VENDOR_INTEL:
		if (!cpu_parse_topology_ext(tscan))
			parse_legacy(tscan);
		break;
	case X86_VENDOR_AMD:
	case X86_VENDOR_HYGON:
		cpu_parse_topology_amd(tscan);
		break;
	case X86_VENDOR_CENTAUR:
	case X86_VENDOR_ZHAOXIN:
		parse_legacy(tscan);
		break;
	default:
		break;
	}
}

void topo_set_ids(struct topology_scan *tscan, bool early)
{
	struct x86_cpu_info *c = tscan->c;
	struct cpuinfo_topology *t = &c->topology;
	const unsigned int *shifts = x86_topo_system.dom_shifts;
	u32 apicid = t->apicid;

	t->pkg_id = apicid >> shifts[TOPO_DIEGRP_DOMAIN];
	t->die_id = apicid >> shifts[TOPO_TILE_DOMAIN];
	if (!early) {
		int id = topology_get_logical_id(apicid, TOPO_PKG_DOMAIN);
		t->logical_pkg_id = id < 0 ? 0 : id;
		id = topology_get_logical_id(apicid, TOPO_DIE_DOMAIN);
		t->logical_die_id = id < 0 ? 0 : id;
	}
	u32 pkg_mask = shifts[TOPO_PKG_DOMAIN] >= 32 ? ~0u : (1u << shifts[TOPO_PKG_DOMAIN]) - 1;
	t->core_id = (apicid & pkg_mask) >> shifts[TOPO_SMT_DOMAIN];
	t->amd_node_id = tscan->amd_node_id;

	// AMD: on older families the core number counts within the node.
	if (c->vendor == X86_VENDOR_AMD && c->family <= 0x16 && tscan->amd_nodes_per_pkg > 1) {
		unsigned int per_node = tscan->dom_ncpus[TOPO_CORE_DOMAIN] / tscan->amd_nodes_per_pkg;
		if (per_node)
			t->core_id %= per_node;
	}
}

void topology_set_system(const struct topology_scan *tscan)
{
	for (unsigned int d = 0; d < TOPO_MAX_DOMAIN; d++) {
		x86_topo_system.dom_shifts[d] = tscan->dom_shifts[d];
		x86_topo_system.dom_size[d] = d ? 1u << (tscan->dom_shifts[d] - tscan->dom_shifts[d - 1])
						: 1u << tscan->dom_shifts[d];
	}
	__amd_nodes_per_pkg = tscan->amd_nodes_per_pkg;
}

void cpu_parse_topology(struct x86_cpu_info *c)
{
	struct topology_scan tscan = {};
	unsigned int cpu = x86_record_cpu(c);

	tscan.c = c;
	tscan.cpu = cpu;
	parse_topology(&tscan, false);

	const struct cpuinfo_topology *t = &c->topology;
	if (t->initial_apicid != t->apicid)
		pr_err("[Firmware Bug]: CPU%4u: APIC ID mismatch. CPUID: 0x%04x APIC: 0x%04x\n", cpu,
		       t->initial_apicid, t->apicid);

	// Only an APIC the firmware enumerated for this number can disagree.
	if (cpu < NR_CPUS && cpu_apic_ids[cpu] != TOPO_BAD_APICID && cpu_apic_ids[cpu] != t->apicid)
		pr_err("[Firmware Bug]: CPU%4u: APIC ID mismatch. Firmware: 0x%04x APIC: 0x%04x\n", cpu,
		       cpu_apic_ids[cpu], t->apicid);

	for (unsigned int d = 0; d < TOPO_MAX_DOMAIN; d++) {
		if (tscan.dom_shifts[d] == x86_topo_system.dom_shifts[d])
			continue;
		pr_err("[Firmware Bug]: CPU%d: Topology domain %u shift %u != %u\n", cpu, d, tscan.dom_shifts[d],
		       x86_topo_system.dom_shifts[d]);
	}
	topo_set_ids(&tscan, false);
}

namespace {

struct cpuid_bit {
	u16 feature;
	u8 reg;
	u8 bit;
	u32 level;
	u32 sub_leaf;
};

enum : u8 { R_EAX, R_EBX, R_ECX, R_EDX };

constexpr struct cpuid_bit scattered_features[] = {
	{3 * 32 + 28, R_ECX, 0, 0x00000006, 0},
	{7 * 32 + 3, R_ECX, 3, 0x00000006, 0},
	{7 * 32 + 14, R_EBX, 0, 0x00000007, 1},
	{11 * 32 + 11, R_EDX, 2, 0x00000007, 2},
	{21 * 32 + 2, R_EDX, 4, 0x00000007, 2},
	{11 * 32 + 0, R_EDX, 1, 0x0000000f, 0},
	{11 * 32 + 1, R_EDX, 0, 0x0000000f, 1},
	{11 * 32 + 2, R_EDX, 1, 0x0000000f, 1},
	{11 * 32 + 3, R_EDX, 2, 0x0000000f, 1},
	{7 * 32 + 4, R_EBX, 1, 0x00000010, 0},
	{7 * 32 + 5, R_EBX, 2, 0x00000010, 0},
	{7 * 32 + 6, R_ECX, 2, 0x00000010, 1},
	{7 * 32 + 15, R_ECX, 2, 0x00000010, 2},
	{7 * 32 + 18, R_EBX, 3, 0x00000010, 0},
	{11 * 32 + 7, R_ECX, 0, 0x00000010, 3},
	{11 * 32 + 8, R_EAX, 0, 0x00000012, 0},
	{11 * 32 + 9, R_EAX, 1, 0x00000012, 0},
	{11 * 32 + 18, R_EAX, 11, 0x00000012, 0},
	{7 * 32 + 8, R_EDX, 7, 0x80000007, 0},
	{7 * 32 + 2, R_EDX, 9, 0x80000007, 0},
	{7 * 32 + 9, R_EDX, 11, 0x80000007, 0},
	{21 * 32 + 5, R_EDX, 15, 0x80000007, 0},
	{7 * 32 + 18, R_EBX, 6, 0x80000008, 0},
	{8 * 32 + 4, R_EBX, 31, 0x8000001f, 0},
	{11 * 32 + 21, R_EBX, 2, 0x80000020, 0},
	{11 * 32 + 22, R_EBX, 3, 0x80000020, 0},
	{21 * 32 + 11, R_ECX, 1, 0x80000021, 0},
	{21 * 32 + 12, R_ECX, 2, 0x80000021, 0},
	{7 * 32 + 20, R_EAX, 0, 0x80000022, 0},
	{3 * 32 + 17, R_EAX, 1, 0x80000022, 0},
	{21 * 32 + 0, R_EAX, 2, 0x80000022, 0},
	{0, 0, 0, 0, 0},
};

} // namespace

void init_scattered_cpuid_features(struct x86_cpu_info *c)
{
	for (const struct cpuid_bit *cb = scattered_features; cb->feature; cb++) {
		u32 max_level = cpuid(cb->level & 0xffff0000).eax;
		if (max_level < cb->level || max_level > (cb->level | 0xffff))
			continue;
		struct cpuid_regs r = cpuid_count(cb->level, cb->sub_leaf);
		const u32 regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
		if (regs[cb->reg] & (1u << cb->bit))
			set_cap(c, cb->feature);
	}
}

// Start-up on the boot processor: parse on a scratch copy of the record,
// publish the result as the system topology and give the boot processor
// its identifiers.
void cpu_init_topology(struct x86_cpu_info *c)
{
	static struct x86_cpu_info scratch;
	struct topology_scan tscan = {};

	scratch = *c;
	tscan.c = &scratch;
	tscan.cpu = 0;
	parse_topology(&tscan, true);
	topology_set_system(&tscan);
	c->topology = scratch.topology;
	tscan.c = c;
	topo_set_ids(&tscan, true);
}
