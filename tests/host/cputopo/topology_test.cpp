// Topology parsing from recorded CPUID tables.
#include <string.h>
#include <gtest/gtest.h>
#include <kavro/string.h>
#include <x86/cpufeature.h>
#include <x86/cpuinfo.h>
#include <x86/msr.h>
#include <x86/processor.h>
#include <x86/topology.h>
#include "cpuid_services.h"
#include "hwaccess_services.h"
#include "host_layer.h"

namespace {

using host::cpuid_row;

// Leaf n of a topology leaf: shift, CPUs at this level, level type, x2APIC ID.
constexpr cpuid_row level(u32 leaf, u32 sub, u32 shift, u32 ncpus, u32 type, u32 x2apic)
{
	return {leaf, sub, shift, ncpus, (type << 8) | sub, x2apic};
}

struct TopologyTest : ::testing::Test {
	struct x86_cpu_info c = {};
	struct topology_scan scan = {};

	void SetUp() override
	{
		memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
		host::printk_clear();
		host::msr_reset();
		topology_registry_reset();
		scan.c = &c;
	}
	void use(const cpuid_row *rows, size_t n, u8 vendor, int level, u32 max_ext = 0)
	{
		host::cpuid_set_table(rows, n);
		c.vendor = vendor;
		c.cpuid_level = level;
		c.max_extended_leaf = max_ext;
	}
	void expect_dom(unsigned int d, unsigned int shift, unsigned int ncpus)
	{
		EXPECT_EQ(scan.dom_shifts[d], shift) << "domain " << d;
		EXPECT_EQ(scan.dom_ncpus[d], ncpus) << "domain " << d;
	}
};

TEST(TopologyHelpers, CountOrder)
{
	const unsigned int cases[][2] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {16, 4}, {17, 5}, {256, 8}};
	for (auto &t : cases)
		EXPECT_EQ(topo_count_order(t[0]), t[1]) << t[0];
}

TEST_F(TopologyTest, Leaf1fFillsEveryDomainAboveEachLevel)
{
	const cpuid_row rows[] = {
		{1, 0, 0, 0x05100800, 0, 1u << 28},
		level(0x1f, 0, 1, 2, 1, 5),
		level(0x1f, 1, 4, 16, 2, 5),
		level(0x1f, 2, 6, 32, 5, 5),
		level(0x1f, 3, 0, 0, 0, 5),
	};
	use(rows, 5, X86_VENDOR_INTEL, 0x1f);
	parse_topology(&scan, true);

	expect_dom(TOPO_SMT_DOMAIN, 1, 2);
	expect_dom(TOPO_CORE_DOMAIN, 4, 16);
	expect_dom(TOPO_MODULE_DOMAIN, 4, 16);
	expect_dom(TOPO_TILE_DOMAIN, 4, 16);
	expect_dom(TOPO_DIE_DOMAIN, 6, 32);
	expect_dom(TOPO_DIEGRP_DOMAIN, 6, 32);
	expect_dom(TOPO_PKG_DOMAIN, 6, 32);
	EXPECT_EQ(c.topology.initial_apicid, 5u); // the x2APIC ID replaces the 8-bit one
	EXPECT_EQ(c.topology.apicid, 5u);       // early: taken from CPUID leaf 1
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_XTOPOLOGY));
	EXPECT_EQ(c.topology.llc_id, TOPO_ID_UNKNOWN);
	EXPECT_EQ(c.topology.l2c_id, TOPO_ID_UNKNOWN);
	EXPECT_EQ(c.topology.cu_id, TOPO_ID_UNKNOWN);
	EXPECT_STREQ(host::printk_log(), "");
}

TEST_F(TopologyTest, UnknownLevelTypeLandsAboveLastKnownAndIsReportedOnce)
{
	const cpuid_row rows[] = {
		{1, 0, 0, 0, 0, 0},
		level(0x1f, 0, 1, 2, 1, 0),
		level(0x1f, 1, 3, 8, 2, 0),
		level(0x1f, 2, 5, 32, 9, 0),
		level(0x1f, 3, 7, 64, 9, 0),
	};
	use(rows, 5, X86_VENDOR_INTEL, 0x1f);
	parse_topology(&scan, true);

	expect_dom(TOPO_CORE_DOMAIN, 3, 8);
	// Both unknown levels go to Module, the domain above Core; the second one wins.
	expect_dom(TOPO_MODULE_DOMAIN, 7, 64);
	expect_dom(TOPO_PKG_DOMAIN, 7, 64);
	const char *log = host::printk_log();
	const char msg[] = "Topology: leaf 0x1f:2 Unknown domain type 9\n";
	const char *first = strstr(log, msg);
	ASSERT_NE(first, nullptr) << log;
	EXPECT_EQ(strstr(first + sizeof(msg) - 1, "Unknown domain type"), nullptr) << log;
}

TEST_F(TopologyTest, Leaf0bThreadLevelWithShiftZeroIsFixedUp)
{
	const cpuid_row rows[] = {
		{1, 0, 0, 0, 0, 0},
		level(0x0b, 0, 0, 2, 1, 0),
		level(0x0b, 1, 4, 16, 2, 0),
	};
	use(rows, 3, X86_VENDOR_INTEL, 0xb);
	parse_topology(&scan, true);

	expect_dom(TOPO_SMT_DOMAIN, 1, 2);
	expect_dom(TOPO_CORE_DOMAIN, 4, 16);
	EXPECT_NE(strstr(host::printk_log(),
			 "[Firmware Bug]: CPUID leaf 0xb subleaf 0 has shift level 0 but 2 CPUs. Fixing it up.\n"),
		  nullptr);
}

TEST_F(TopologyTest, MismatchingX2apicIdOfHigherLevelIsReported)
{
	const cpuid_row rows[] = {
		{1, 0, 0, 0, 0, 0},
		level(0x0b, 0, 1, 2, 1, 3),
		level(0x0b, 1, 4, 16, 2, 7),
	};
	use(rows, 3, X86_VENDOR_INTEL, 0xb);
	parse_topology(&scan, true);
	EXPECT_EQ(c.topology.initial_apicid, 3u);
	EXPECT_NE(strstr(host::printk_log(), "[Firmware Bug]: CPUID leaf 0xb subleaf 1 APIC ID mismatch 7 != 3\n"),
		  nullptr);
}

TEST_F(TopologyTest, LegacyParse)
{
	struct legacy_case {
		bool ht;
		u32 ebx1_count; // CPUID 1 EBX[23:16]
		u32 leaf4_eax;
		unsigned int smt_shift, smt_n, core_shift, core_n;
	} cases[] = {
		{false, 0, (3u << 26) | 1, 0, 1, 2, 4}, // four cores, no HT
		{true, 8, (3u << 26) | 1, 1, 2, 3, 8},  // four cores with two threads each
		{true, 2, 0, 1, 2, 1, 2},               // no leaf 4: one core, two threads
		{true, 2, (3u << 26) | 1, 0, 1, 2, 4},  // HT count too small: treated as no HT
	};
	for (auto &t : cases) {
		SCOPED_TRACE(t.ebx1_count);
		const cpuid_row rows[] = {
			{1, 0, 0, t.ebx1_count << 16, 0, t.ht ? 1u << 28 : 0},
			{4, 0, t.leaf4_eax, 0, 0, 0},
		};
		c = {};
		use(rows, 2, X86_VENDOR_INTEL, 4);
		c.capability[0] = t.ht ? 1u << 28 : 0;
		parse_topology(&scan, true);
		expect_dom(TOPO_SMT_DOMAIN, t.smt_shift, t.smt_n);
		expect_dom(TOPO_CORE_DOMAIN, t.core_shift, t.core_n);
		expect_dom(TOPO_PKG_DOMAIN, t.core_shift, t.core_n);
		EXPECT_FALSE(cpu_has(&c, X86_FEATURE_XTOPOLOGY));
	}
}

TEST_F(TopologyTest, NoCpuidKeepsTheResetTopology)
{
	use(nullptr, 0, X86_VENDOR_INTEL, -1);
	c.topology.core_id = 9;
	parse_topology(&scan, false);
	EXPECT_EQ(c.topology.core_id, 0u);
	EXPECT_EQ(c.topology.llc_id, TOPO_ID_UNKNOWN);
	for (unsigned int d = 0; d < TOPO_MAX_DOMAIN; d++)
		expect_dom(d, 0, 1);
}

TEST_F(TopologyTest, IdsFromSystemShifts)
{
	struct topology_scan sys = {};
	sys.dom_shifts[TOPO_SMT_DOMAIN] = 1;
	for (unsigned int d = TOPO_CORE_DOMAIN; d < TOPO_MAX_DOMAIN; d++)
		sys.dom_shifts[d] = 4;
	topology_set_system(&sys);

	c.topology.apicid = 0x25;
	topo_set_ids(&scan, true);
	EXPECT_EQ(c.topology.pkg_id, 2u);
	EXPECT_EQ(c.topology.die_id, 2u);
	EXPECT_EQ(c.topology.core_id, 2u);
	EXPECT_EQ(x86_topo_system.dom_size[TOPO_SMT_DOMAIN], 2u);
	EXPECT_EQ(x86_topo_system.dom_size[TOPO_CORE_DOMAIN], 8u);
	EXPECT_EQ(x86_topo_system.dom_size[TOPO_PKG_DOMAIN], 1u);
}

TEST_F(TopologyTest, AmdExtendedLeavesGiveNodeAndLastLevelCache)
{
	const cpuid_row rows[] = {
		{1, 0, 0, 0x0a000000, 0, 0},
		level(0x0b, 0, 1, 2, 1, 0x0a),
		level(0x0b, 1, 6, 32, 2, 0x0a),
		{0x80000006, 0, 0, 0, 0, 0x20000000},           // an L3 exists
		{0x8000001d, 0, 0x00004121, 0, 0, 0},
		{0x8000001d, 1, 0x00004143, 0, 0, 0},
		{0x8000001d, 2, 0x0001c163, 0, 0, 0},           // L3 shared by 8
		{0x8000001e, 0, 0x0a, 0x0105, 0x0103, 0},       // node 3, two nodes per package
	};
	use(rows, 8, X86_VENDOR_AMD, 0x10, 0x8000001f);
	c.family = 0x19;
	c.capability[6] = 1u << 22; // topoext
	boot_cpu_data.capability[6] = 1u << 22;
	parse_topology(&scan, true);

	EXPECT_EQ(scan.amd_nodes_per_pkg, 2u);
	EXPECT_EQ(scan.amd_node_id, 3u);
	EXPECT_EQ(c.topology.llc_id, 0x0au >> 3);
	EXPECT_EQ(c.topology.cu_id, TOPO_ID_UNKNOWN); // only family 0x15 has compute units
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_AMD_DCM));
	expect_dom(TOPO_CORE_DOMAIN, 6, 32);
}

TEST_F(TopologyTest, AmdWithoutTopologyLeavesUsesCoreCount)
{
	const cpuid_row rows[] = {
		{1, 0, 0, 0x05000000, 0, 0},
		{0x80000008, 0, 0, 0, 0x00000005, 0}, // six cores, no shift given
	};
	use(rows, 2, X86_VENDOR_AMD, 6, 0x80000008);
	c.family = 0x10;
	parse_topology(&scan, true);

	expect_dom(TOPO_SMT_DOMAIN, 0, 1);
	expect_dom(TOPO_CORE_DOMAIN, 3, 6);
	EXPECT_EQ(c.topology.llc_id, 5u >> 3);
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_AMD_DCM));

	// The family 0x10 node MSR without topology extensions.
	host::msr_define(-1, 0xc001100c, (1u << 3) | 1);
	boot_cpu_data.capability[6] = 1u << 19; // nodeid_msr
	c = {};
	use(rows, 2, X86_VENDOR_AMD, 6, 0x80000008);
	c.family = 0x10;
	parse_topology(&scan, true);
	EXPECT_EQ(scan.amd_nodes_per_pkg, 2u);
	EXPECT_EQ(scan.amd_node_id, 1u);
	EXPECT_EQ(c.topology.llc_id, 1u);
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_AMD_DCM));
}

TEST_F(TopologyTest, ScatteredFeatureBits)
{
	const cpuid_row rows[] = {
		{0, 0, 0x10, 0, 0, 0},
		{6, 0, 0, 0, 0x9, 0},         // aperfmperf, epb
		{0x10, 1, 0, 0, 0x4, 0},      // cdp_l3
		{0x12, 0, 0x1, 0, 0, 0},      // leaf above the maximum: ignored
		{0x80000000, 0, 0x80000008, 0, 0, 0},
		{0x80000007, 0, 0, 0, 0, 1u << 9}, // cpb
		{0x80000022, 0, 0x7, 0, 0, 0},     // beyond the extended maximum
	};
	use(rows, 7, X86_VENDOR_INTEL, 0x10);
	init_scattered_cpuid_features(&c);

	EXPECT_TRUE(cpu_has(&c, X86_FEATURE(3, 28)));
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE(7, 3)));
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE(7, 6)));
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE(7, 2)));
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE(11, 8)));
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE(7, 20)));
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE(3, 17)));
}

TEST_F(TopologyTest, PerProcessorParseChecksFirmwareApicIds)
{
	const cpuid_row rows[] = {
		{1, 0, 0, 0x03000000, 0, 0},
		level(0x0b, 0, 1, 2, 1, 3),
		level(0x0b, 1, 3, 8, 2, 3),
	};
	topology_register_boot_apic(0);
	topology_register_apic(2, 2, true); // the firmware's CPU 1
	host::cpuid_set_table(rows, 3);
	struct x86_cpu_info *c1 = &cpu_info[1];
	memset(c1, 0, sizeof(*c1));
	c1->vendor = X86_VENDOR_INTEL;
	c1->cpuid_level = 0xb;
	cpu_parse_topology(c1);

	const char *log = host::printk_log();
	EXPECT_NE(strstr(log, "[Firmware Bug]: CPU   1: APIC ID mismatch. Firmware: 0x0002 APIC: 0x0003\n"), nullptr)
		<< log;
	// The system shifts (all 0 here) stay in force; the differences are reported.
	EXPECT_NE(strstr(log, "[Firmware Bug]: CPU1: Topology domain 0 shift 1 != 0\n"), nullptr) << log;
	EXPECT_NE(strstr(log, "[Firmware Bug]: CPU1: Topology domain 6 shift 3 != 0\n"), nullptr) << log;
	EXPECT_EQ(c1->topology.core_id, 0u); // the ids follow the system shifts
	EXPECT_EQ(c1->topology.pkg_id, 3u);
	EXPECT_EQ(c1->topology.logical_pkg_id, 0u);

	// A number the firmware never enumerated has nothing to disagree with.
	host::printk_clear();
	struct x86_cpu_info *c3 = &cpu_info[3];
	memset(c3, 0, sizeof(*c3));
	c3->vendor = X86_VENDOR_UNKNOWN;
	c3->cpuid_level = 1;
	cpu_parse_topology(c3);
	EXPECT_STREQ(host::printk_log(), "");
}

} // namespace

