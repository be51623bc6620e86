// Where a processor sits in the machine: thread, core, module, tile, die,
// die group and package, parsed from the CPUID topology leaves.
#pragma once

#include <kavro/types.h>
#include <x86/apic.h>

struct x86_cpu_info;

// The topology part of a processor's identification record.
struct cpuinfo_topology {
	u32 apicid;           // APIC ID of the local APIC (initial ID while parsing early)
	u32 initial_apicid;   // APIC ID reported by CPUID
	u32 pkg_id;           // APIC ID >> DieGrp shift
	u32 die_id;           // APIC ID >> Tile shift
	u32 cu_id;            // AMD family 0x15 compute unit; 0xff when unknown
	u32 core_id;          // core number within the package
	u32 logical_pkg_id;   // dense package number
	u32 logical_die_id;   // dense die number
	u32 amd_node_id;      // AMD/Hygon node number
	u32 llc_id;           // last-level cache domain; 0xff when unknown
	u32 l2c_id;           // level-2 cache domain; 0xff when unknown
};

#define TOPO_ID_UNKNOWN 0xffu

enum x86_topology_domains : unsigned int {
	TOPO_SMT_DOMAIN,
	TOPO_CORE_DOMAIN,
	TOPO_MODULE_DOMAIN,
	TOPO_TILE_DOMAIN,
	TOPO_DIE_DOMAIN,
	TOPO_DIEGRP_DOMAIN,
	TOPO_PKG_DOMAIN,
	TOPO_MAX_DOMAIN,
};

// System-wide shifts and sizes, taken from the boot processor's parse.
struct x86_topology_system {
	unsigned int dom_shifts[TOPO_MAX_DOMAIN];
	unsigned int dom_size[TOPO_MAX_DOMAIN];
};
extern struct x86_topology_system x86_topo_system;

// The working record of one parse.
struct topology_scan {
	struct x86_cpu_info *c;
	unsigned int dom_shifts[TOPO_MAX_DOMAIN];
	unsigned int dom_ncpus[TOPO_MAX_DOMAIN];
	int ebx1_shift; // count order of CPUID 1 EBX[23:16]; -1 when that is 0
	u16 amd_nodes_per_pkg;
	u16 amd_node_id;
	unsigned int cpu; // processor being parsed, for messages
};

// 0 for n <= 1, else the number of bits needed to hold n - 1.
constexpr unsigned int topo_count_order(unsigned int n)
{
	unsigned int order = 0;
	if (n <= 1)
		return 0;
	for (n -= 1; n; n >>= 1)
		order++;
	return order;
}

// Sets domain d and every domain above it to (shift, ncpus).
void topology_set_dom(struct topology_scan *tscan, unsigned int dom, unsigned int shift, unsigned int ncpus);

void parse_topology(struct topology_scan *tscan, bool early);
void topo_set_ids(struct topology_scan *tscan, bool early);
bool cpu_parse_topology_ext(struct topology_scan *tscan);
void cpu_parse_topology_amd(struct topology_scan *tscan);
// Per processor while it is identified.
void cpu_parse_topology(struct x86_cpu_info *c);
// Takes the system-wide shifts and sizes from a scan (the boot processor's).
void topology_set_system(const struct topology_scan *tscan);
// Start-up parse of the boot processor that publishes the system topology.
void cpu_init_topology(struct x86_cpu_info *c);

// Feature bits that live in scattered CPUID leaves.
void init_scattered_cpuid_features(struct x86_cpu_info *c);

// Nodes per package found by the AMD parse of the boot processor.
extern unsigned int __amd_nodes_per_pkg;

// The APIC ID the local APIC reports for the running processor.

// What the local APIC and firmware-table code found: whether the firmware
// described the processors, and whether the local APIC is disabled.
extern int firmware_smp_config;
extern int local_apic_disabled;
// Whether the kernel runs as a paravirtualised Xen guest.
bool xen_pv_domain(void);
