// The boot processor's topology, cache leaves and /proc/cpuinfo block,
// checked against CPUID read directly on the processor.
#include <kavro/ktest.h>
#include <kavro/printk.h>
#include <kavro/seq_buf.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <x86/cacheinfo.h>
#include <x86/cpufeature.h>
#include <x86/cpuinfo.h>
#include <x86/processor.h>
#include <x86/topology.h>

namespace {

struct regs {
	u32 a, b, c, d;
};

regs raw_cpuid(u32 leaf, u32 sub)
{
	regs r = {leaf, 0, sub, 0};
	asm volatile("cpuid" : "+a"(r.a), "=b"(r.b), "+c"(r.c), "=d"(r.d));
	return r;
}

// The topology leaf the parser uses for this processor, 0 when none.
u32 topology_leaf()
{
	const struct x86_cpu_info *c = &boot_cpu_data;
	if (c->vendor != X86_VENDOR_INTEL && c->vendor != X86_VENDOR_AMD && c->vendor != X86_VENDOR_HYGON)
		return 0;
	if (c->cpuid_level >= 0x1f && raw_cpuid(0x1f, 0).b & 0xffff)
		return 0x1f;
	if (c->vendor != X86_VENDOR_INTEL && c->max_extended_leaf >= 0x80000026 &&
	    raw_cpuid(0x80000026, 0).b & 0xffff)
		return 0x80000026;
	if (c->cpuid_level >= 0xb && raw_cpuid(0xb, 0).b & 0xffff)
		return 0xb;
	return 0;
}

} // namespace

KTEST(cputopo, boot_processor_topology_matches_cpuid)
{
	const struct x86_cpu_info *c = &cpu_info[0];
	const struct cpuinfo_topology *t = &c->topology;
	const u32 apic8 = raw_cpuid(1, 0).b >> 24;

	KEXPECT_TRUE(c->filled);
	u32 leaf = topology_leaf();
	if (leaf) {
		regs l0 = raw_cpuid(leaf, 0), l1 = raw_cpuid(leaf, 1);
		KEXPECT_EQ(t->initial_apicid, l0.d);
		KEXPECT_EQ(x86_topo_system.dom_shifts[TOPO_SMT_DOMAIN], l0.a & 0x1f);
		KEXPECT_EQ(x86_topo_system.dom_shifts[TOPO_CORE_DOMAIN], l1.a & 0x1f);
		KEXPECT_EQ(x86_topo_system.dom_shifts[TOPO_PKG_DOMAIN], l1.a & 0x1f);
		KEXPECT_TRUE(cpu_has(c, X86_FEATURE_XTOPOLOGY));
	} else {
		KEXPECT_EQ(t->initial_apicid, apic8);
	}
	// Without a local APIC driver the APIC ID is the one CPUID reports.
	KEXPECT_EQ(t->apicid, t->initial_apicid);
	KEXPECT_EQ(apic8, t->initial_apicid & 0xff);

	const unsigned int *sh = x86_topo_system.dom_shifts;
	printk(KERN_INFO "cputopo: leaf %#x apicid %u thread shift %u core shift %u llc_id %u\n", leaf, t->apicid,
	       sh[TOPO_SMT_DOMAIN], sh[TOPO_CORE_DOMAIN], t->llc_id);
	KEXPECT_EQ(t->pkg_id, t->apicid >> sh[TOPO_DIEGRP_DOMAIN]);
	KEXPECT_EQ(t->die_id, t->apicid >> sh[TOPO_TILE_DOMAIN]);
	KEXPECT_EQ(t->core_id, (t->apicid & ((1u << sh[TOPO_PKG_DOMAIN]) - 1)) >> sh[TOPO_SMT_DOMAIN]);
	for (unsigned int d = 1; d < TOPO_MAX_DOMAIN; d++)
		KEXPECT_TRUE(sh[d] >= sh[d - 1]);
	KEXPECT_TRUE(t->llc_id != TOPO_ID_UNKNOWN);

	// A second parse on the same processor gives the same record.
	struct x86_cpu_info copy = *c;
	struct topology_scan scan = {};
	scan.c = &copy;
	parse_topology(&scan, false);
	topo_set_ids(&scan, false);
	for (unsigned int d = 0; d < TOPO_MAX_DOMAIN; d++)
		KEXPECT_EQ(scan.dom_shifts[d], sh[d]);
	KEXPECT_EQ(copy.topology.core_id, t->core_id);
	KEXPECT_EQ(copy.topology.pkg_id, t->pkg_id);
}

KTEST(cputopo, first_cache_leaf_matches_cpuid)
{
	struct cache_leaf_regs r;
	const struct x86_cpu_info *c = &boot_cpu_data;
	bool amd = c->vendor == X86_VENDOR_AMD || c->vendor == X86_VENDOR_HYGON;

	int err = cpuid4_cache_lookup_regs(0, &r);
	KEXPECT_EQ(err, 0);
	if (err)
		return;
	KEXPECT_EQ(cache_leaf_level(&r), 1u);
	KEXPECT_EQ(cache_leaf_type(&r), static_cast<unsigned int>(CTYPE_DATA));
	if (amd && !cpu_has(c, X86_FEATURE_TOPOEXT)) {
		KEXPECT_EQ(r.size, (raw_cpuid(0x80000005, 0).c >> 24) * 1024);
	} else {
		regs l = raw_cpuid(amd ? 0x8000001d : 4, 0);
		KEXPECT_EQ(r.eax, l.a);
		KEXPECT_EQ(r.size, (l.c + 1) * ((l.b & 0xfff) + 1) * (((l.b >> 12) & 0x3ff) + 1) * ((l.b >> 22) + 1));
	}
	KEXPECT_TRUE(r.size >= 1024);
}

KTEST(cputopo, cpuinfo_block_of_boot_processor)
{
	static char buf[8192];
	struct seq_buf s;
	struct cpuinfo_view v;
	char line[64];

	seq_buf_init(&s, buf, sizeof(buf));
	cpuinfo_fill_view(&cpu_info[0], &v);
	cpuinfo_render(&s, &v);
	KEXPECT_FALSE(seq_buf_has_overflowed(&s));
	const char *text = seq_buf_str(&s);
	printk(KERN_INFO "%s", text);

	KEXPECT_EQ(strncmp(text, "processor\t: 0\nvendor_id\t: ", 26), 0);
	snprintf(line, sizeof(line), "\ninitial apicid\t: %u\n", cpu_info[0].topology.initial_apicid);
	KEXPECT_NE(strstr(text, line), nullptr);
	snprintf(line, sizeof(line), "\ncpuid level\t: %d\n", boot_cpu_data.cpuid_level);
	KEXPECT_NE(strstr(text, line), nullptr);
	KEXPECT_NE(strstr(text, "\nflags\t\t: fpu "), nullptr);
	KEXPECT_EQ(strcmp(text + strlen(text) - 2, "\n\n"), 0);
}
