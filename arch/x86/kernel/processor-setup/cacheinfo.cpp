// Cache geometry: the CPUID cache leaves, the AMD legacy cache leaves
// emulated in leaf 4 format, the leaf 2 descriptors, and the cache-domain
// identifiers of the topology record.
#include <kavro/cpu.h>
#include <kavro/errno.h>
#include <kavro/printk.h>
#include <x86/cacheinfo.h>
#include <x86/cpuinfo.h>
#include <x86/processor.h>
#include <x86/topology.h>
#include "topo_internal.h"

using namespace topo;

constinit const unsigned short amd_cache_assoc[16] = {
	0, 1, 2, 0, 4, 0, 8, 0, 16, 0, 32, 48, 64, 96, 128, 0xffff,
};

constinit const struct cache_descriptor cache_descriptor_table[] = {
	{0x06, LVL_1_INST, 8}, {0x08, LVL_1_INST, 16}, {0x09, LVL_1_INST, 32}, {0x0a, LVL_1_DATA, 8},
	{0x0c, LVL_1_DATA, 16}, {0x0d, LVL_1_DATA, 16}, {0x0e, LVL_1_DATA, 24}, {0x21, LVL_2, 256},
	{0x22, LVL_3, 512}, {0x23, LVL_3, 1024}, {0x25, LVL_3, 2048}, {0x29, LVL_3, 4096},
	{0x2c, LVL_1_DATA, 32}, {0x30, LVL_1_INST, 32}, {0x39, LVL_2, 128}, {0x3a, LVL_2, 192},
	{0x3b, LVL_2, 128}, {0x3c, LVL_2, 256}, {0x3d, LVL_2, 384}, {0x3e, LVL_2, 512},
	{0x3f, LVL_2, 256}, {0x41, LVL_2, 128}, {0x42, LVL_2, 256}, {0x43, LVL_2, 512},
	{0x44, LVL_2, 1024}, {0x45, LVL_2, 2048}, {0x46, LVL_3, 4096}, {0x47, LVL_3, 8192},
	{0x48, LVL_2, 3072}, {0x49, LVL_3, 4096}, {0x4a, LVL_3, 6144}, {0x4b, LVL_3, 8192},
	{0x4c, LVL_3, 12288}, {0x4d, LVL_3, 16384}, {0x4e, LVL_2, 6144}, {0x60, LVL_1_DATA, 16},
	{0x66, LVL_1_DATA, 8}, {0x67, LVL_1_DATA, 16}, {0x68, LVL_1_DATA, 32}, {0x70, LVL_TRACE, 12},
	{0x71, LVL_TRACE, 16}, {0x72, LVL_TRACE, 32}, {0x73, LVL_TRACE, 64}, {0x78, LVL_2, 1024},
	{0x79, LVL_2, 128}, {0x7a, LVL_2, 256}, {0x7b, LVL_2, 512}, {0x7c, LVL_2, 1024},
	{0x7d, LVL_2, 2048}, {0x7f, LVL_2, 512}, {0x80, LVL_2, 512}, {0x82, LVL_2, 256},
	{0x83, LVL_2, 512}, {0x84, LVL_2, 1024}, {0x85, LVL_2, 2048}, {0x86, LVL_2, 512},
	{0x87, LVL_2, 1024}, {0xd0, LVL_3, 512}, {0xd1, LVL_3, 1024}, {0xd2, LVL_3, 2048},
	{0xd6, LVL_3, 1024}, {0xd7, LVL_3, 2048}, {0xd8, LVL_3, 4096}, {0xdc, LVL_3, 2048},
	{0xdd, LVL_3, 4096}, {0xde, LVL_3, 8192}, {0xe2, LVL_3, 2048}, {0xe3, LVL_3, 4096},
	{0xe4, LVL_3, 8192}, {0xea, LVL_3, 12288}, {0xeb, LVL_3, 18432}, {0xec, LVL_3, 24576},
	{0x00, 0, 0},
};

constinit struct x86_cache_summary x86_cache_summary[NR_CPUS];

struct x86_cache_summary *x86_cache_summary_of(const struct x86_cpu_info *c)
{
	unsigned int cpu = x86_record_cpu(c);
	return &x86_cache_summary[cpu < NR_CPUS ? cpu : 0];
}

const struct cache_descriptor *cache_descriptor_lookup(u8 descriptor)
{
	for (const struct cache_descriptor *d = cache_descriptor_table; d->level; d++)
		if (d->descriptor == descriptor)
			return d;
	return nullptr;
}

namespace {

// The AMD legacy cache registers decoded into leaf 4 format.
void legacy_amd_cpuid4(int index, struct cache_leaf_regs *out)
{
	static constexpr u8 levels[] = {1, 1, 2, 3};
	static constexpr u8 types[] = {CTYPE_DATA, CTYPE_INST, CTYPE_UNIFIED, CTYPE_UNIFIED};
	struct cpuid_regs l1 = cpuid(0x80000005), l2 = cpuid(0x80000006);
	unsigned int size_kb = 0, assoc = 0, lines_per_tag = 0, line_size = 0;
	u32 reg;

	out->eax = out->ebx = out->ecx = 0;
	switch (index) {
	case 0:
	case 1:
		reg = index ? l1.edx : l1.ecx;
		if (!reg)
			return;
		size_kb = reg >> 24;
		// The L1 associativity byte is used as a table index; codes the
		// table cannot hold count as unknown.
		assoc = ((reg >> 16) & 0xff) < 16 ? amd_cache_assoc[(reg >> 16) & 0xff] : 0;
		lines_per_tag = (reg >> 8) & 0xff;
		line_size = reg & 0xff;
		break;
	case 2:
		reg = l2.ecx;
		if (!reg)
			return;
		size_kb = cpu_data(smp_processor_id()).cache_size;
		assoc = amd_cache_assoc[(reg >> 12) & 0xf];
		lines_per_tag = (reg >> 8) & 0xf;
		line_size = reg & 0xff;
		break;
	case 3:
		reg = l2.edx;
		if (!reg)
			return;
		size_kb = (reg >> 18) * 512;
		assoc = amd_cache_assoc[(reg >> 12) & 0xf];
		lines_per_tag = (reg >> 8) & 0xf;
		line_size = reg & 0xff;
		break;
	default:
		return;
	}
	// Without a line size or a known associativity there is no geometry
	// to report; a line-per-tag count of 0 means one.
	if (!line_size || !assoc)
		return;
	if (!lines_per_tag)
		lines_per_tag = 1;

	if (index == 3 && has(&boot_cpu_data, X86_FEATURE_AMD_DCM)) {
		size_kb /= 2;
		assoc /= 2;
		if (!assoc)
			return;
	}
	out->eax = types[index] | (levels[index] << 5) | (1u << 8) |
		   ((__num_cores_per_package ? __num_cores_per_package - 1 : 0) << 26);
	if (assoc == 0xffff)
		out->eax |= 1u << 9;
	out->ebx = (line_size - 1) | ((lines_per_tag - 1) << 12) | ((assoc - 1) << 22);
	unsigned long ways = (assoc - 1) % 1024 + 1;
	unsigned long sets = static_cast<unsigned long>(size_kb) * 1024 / line_size / ways;
	out->ecx = sets ? sets - 1 : 0;
}

// Counts the sub-leaves of a cache leaf until one reports no cache.
unsigned int count_cache_leaves(u32 leaf)
{
	unsigned int i = 0;
	while (i < 64 && (cpuid_count(leaf, i).eax & 0x1f))
		i++;
	return i;
}

u32 cache_leaf_for(const struct x86_cpu_info *c)
{
	return c->vendor == X86_VENDOR_AMD || c->vendor == X86_VENDOR_HYGON ? 0x8000001d : 4;
}

} // namespace

int cpuid4_cache_lookup_regs(int index, struct cache_leaf_regs *regs)
{
	u8 vendor = boot_cpu_data.vendor;

	regs->nb = nullptr;
	regs->id = 0;
	regs->size = 0;
	if ((vendor == X86_VENDOR_AMD && has(&boot_cpu_data, X86_FEATURE_TOPOEXT)) || vendor == X86_VENDOR_HYGON) {
		struct cpuid_regs r = cpuid_count(0x8000001d, index);
		regs->eax = r.eax, regs->ebx = r.ebx, regs->ecx = r.ecx;
		if (index > 2)
			amd_init_l3_cache(regs, index);
	} else if (vendor == X86_VENDOR_AMD) {
		legacy_amd_cpuid4(index, regs);
		if (index > 2)
			amd_init_l3_cache(regs, index);
	} else {
		struct cpuid_regs r = cpuid_count(4, index);
		regs->eax = r.eax, regs->ebx = r.ebx, regs->ecx = r.ecx;
	}

	if (cache_leaf_type(regs) == CTYPE_NULL)
		return -EIO;
	regs->size = static_cast<unsigned long>(regs->ecx + 1) * ((regs->ebx & 0xfff) + 1) *
		     (((regs->ebx >> 12) & 0x3ff) + 1) * ((regs->ebx >> 22) + 1);
	return 0;
}

void init_amd_cacheinfo(struct x86_cpu_info *c)
{
	struct x86_cache_summary *s = x86_cache_summary_of(c);

	if (has(&boot_cpu_data, X86_FEATURE_TOPOEXT))
		s->num_leaves = count_cache_leaves(cache_leaf_for(c));
	else if (c->max_extended_leaf > 0x80000005)
		s->num_leaves = (cpuid(0x80000006).edx & 0xf000) ? 4 : 3;
}

void init_hygon_cacheinfo(struct x86_cpu_info *c)
{
	x86_cache_summary_of(c)->num_leaves = count_cache_leaves(cache_leaf_for(c));
}

void cacheinfo_amd_init_llc_id(struct x86_cpu_info *c, u16 die_id)
{
	if (!cpuid(0x80000006).edx)
		return;
	if (c->family <= 0x16) {
		c->topology.llc_id = die_id;
	} else if (c->family == 0x17 && c->model <= 0x1f) {
		c->topology.llc_id = c->topology.apicid >> 3;
	} else {
		u32 leaf = cache_leaf_for(c);
		unsigned int n = count_cache_leaves(leaf);
		if (!n)
			return;
		u32 eax = cpuid_count(leaf, n - 1).eax;
		if (!eax)
			return;
		c->topology.llc_id = c->topology.apicid >> topo_count_order(((eax >> 14) & 0xfff) + 1);
	}
}

void cacheinfo_hygon_init_llc_id(struct x86_cpu_info *c)
{
	if (!cpuid(0x80000006).edx)
		return;
	c->topology.llc_id = c->topology.apicid >> 3;
}

void init_intel_cacheinfo(struct x86_cpu_info *c)
{
	struct x86_cache_summary *s = x86_cache_summary_of(c);
	unsigned int l1i = 0, l1d = 0, l2 = 0, l3 = 0;
	unsigned int l1i_d = 0, l1d_d = 0, l2_d = 0, l3_d = 0;
	unsigned int l2_id = TOPO_ID_UNKNOWN, l3_id = TOPO_ID_UNKNOWN;
	struct cpuinfo_topology *t = &c->topology;

	if (c->cpuid_level > 3) {
		if (!s->num_leaves)
			s->num_leaves = count_cache_leaves(cache_leaf_for(c));
		for (unsigned int i = 0; i < s->num_leaves; i++) {
			struct cache_leaf_regs r;
			if (cpuid4_cache_lookup_regs(i, &r))
				continue;
			unsigned int kb = r.size / 1024;
			unsigned int id = t->apicid & ~((1u << topo_count_order(cache_leaf_sharing(&r))) - 1);
			switch (cache_leaf_level(&r)) {
			case 1:
				if (cache_leaf_type(&r) == CTYPE_DATA)
					l1d = kb;
				else if (cache_leaf_type(&r) == CTYPE_INST)
					l1i = kb;
				break;
			case 2:
				l2 = kb;
				l2_id = id;
				break;
			case 3:
				l3 = kb;
				l3_id = id;
				break;
			}
		}
	}

	if (!s->num_leaves && c->cpuid_level > 1) {
		unsigned int n = cpuid(2).eax & 0xff;
		for (unsigned int i = 0; i < n; i++) {
			struct cpuid_regs r = cpuid(2);
			u32 regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
			for (u32 &v : regs)
				if (v & 0x80000000)
					v = 0;
			const u8 *bytes = reinterpret_cast<const u8 *>(regs);
			// Byte 0 is the repeat count, not a descriptor.
			for (unsigned int b = 1; b < 16; b++) {
				const struct cache_descriptor *d = cache_descriptor_lookup(bytes[b]);
				if (!d)
					continue;
				switch (d->level) {
				case LVL_1_INST: l1i_d += d->size; break;
				case LVL_1_DATA: l1d_d += d->size; break;
				case LVL_2: l2_d += d->size; break;
				case LVL_3: l3_d += d->size; break;
				default: break; // trace caches are not counted
				}
			}
		}
	}

	if (!l1i)
		l1i = l1i_d;
	if (!l1d)
		l1d = l1d_d;
	bool l2_leaf = l2 != 0, l3_leaf = l3 != 0;
	if (!l2)
		l2 = l2_d;
	if (!l3)
		l3 = l3_d;

	if (l2_leaf)
		t->llc_id = t->l2c_id = l2_id;
	if (l3_leaf)
		t->llc_id = l3_id;
	if (t->llc_id == TOPO_ID_UNKNOWN)
		t->llc_id = t->pkg_id;

	s->l1i = l1i, s->l1d = l1d, s->l2 = l2, s->l3 = l3;
	c->cache_size = l3 ? l3 : (l2 ? l2 : l1i + l1d);
	if (!l2)
		cpu_detect_cache_sizes(c);
}
