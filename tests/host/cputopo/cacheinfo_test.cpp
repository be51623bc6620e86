// Cache leaves, the AMD legacy cache registers and the leaf 2 descriptors.
#include <gtest/gtest.h>
#include <kavro/errno.h>
#include <kavro/string.h>
#include <x86/cacheinfo.h>
#include <x86/cpufeature.h>
#include <x86/cpuinfo.h>
#include <x86/processor.h>
#include "cpuid_services.h"
#include "host_layer.h"

namespace {

using host::cpuid_row;

// A leaf 4 (or 0x8000001d) row: type, level, sharing processors, ways,
// line size, sets.
constexpr cpuid_row cache_leaf(u32 leaf, u32 sub, u32 type, u32 lvl, u32 sharing, u32 ways, u32 line, u32 sets,
			       u32 cores = 1)
{
	return {leaf, sub, type | (lvl << 5) | (1u << 8) | ((sharing - 1) << 14) | ((cores - 1) << 26),
		(line - 1) | ((ways - 1) << 22), sets - 1, 0};
}

struct CacheTest : ::testing::Test {
	void SetUp() override
	{
		memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
		memset(cpu_info, 0, sizeof(cpu_info));
		memset(x86_cache_summary, 0, sizeof(x86_cache_summary));
		host::printk_clear();
	}
	struct x86_cpu_info *intel(int level)
	{
		struct x86_cpu_info *c = &cpu_info[0];
		c->vendor = boot_cpu_data.vendor = X86_VENDOR_INTEL;
		c->cpuid_level = level;
		c->topology.llc_id = c->topology.l2c_id = TOPO_ID_UNKNOWN;
		return c;
	}
};

TEST_F(CacheTest, DescriptorTable)
{
	EXPECT_EQ(cache_descriptor_lookup(0x2c)->size, 32);
	EXPECT_EQ(cache_descriptor_lookup(0x2c)->level, LVL_1_DATA);
	EXPECT_EQ(cache_descriptor_lookup(0xec)->size, 24576);
	EXPECT_EQ(cache_descriptor_lookup(0x73)->level, LVL_TRACE);
	EXPECT_EQ(cache_descriptor_lookup(0x00), nullptr);
	EXPECT_EQ(cache_descriptor_lookup(0xff), nullptr);
	unsigned int rows = 0;
	for (const struct cache_descriptor *d = cache_descriptor_table; d->level; d++)
		rows++;
	EXPECT_EQ(rows, 72u);
}

TEST_F(CacheTest, Leaf2DescriptorsWithoutLeaf4)
{
	const cpuid_row rows[] = {
		// One round; EAX: count 1, 0x2c (L1d 32K), 0x30 (L1i 32K);
		// EBX has bit 31 set and is ignored; EDX: 0x43 (L2 512K), 0x70 (trace).
		{2, 0, 0x00302c01, 0x80000043, 0, 0x00007043},
	};
	host::cpuid_set_table(rows, 1);
	struct x86_cpu_info *c = intel(2);
	init_intel_cacheinfo(c);

	const struct x86_cache_summary *s = x86_cache_summary_of(c);
	EXPECT_EQ(s->l1d, 32u);
	EXPECT_EQ(s->l1i, 32u);
	EXPECT_EQ(s->l2, 512u); // the 0x43 in EBX does not count
	EXPECT_EQ(s->l3, 0u);
	EXPECT_EQ(c->cache_size, 512u);
	EXPECT_EQ(c->topology.llc_id, c->topology.pkg_id);
	EXPECT_EQ(c->topology.l2c_id, TOPO_ID_UNKNOWN);
}

TEST_F(CacheTest, Leaf4L2WithoutL3)
{
	const cpuid_row rows[] = {
		cache_leaf(4, 0, CTYPE_DATA, 1, 2, 8, 64, 64),     // 32 KB
		cache_leaf(4, 1, CTYPE_INST, 1, 2, 8, 64, 64),     // 32 KB
		cache_leaf(4, 2, CTYPE_UNIFIED, 2, 2, 4, 64, 1024), // 256 KB, two threads
		{2, 0, 0x00002c01, 0, 0, 0},                       // ignored: leaf 4 exists
	};
	host::cpuid_set_table(rows, 4);
	struct x86_cpu_info *c = intel(4);
	c->topology.apicid = 0x13;
	init_intel_cacheinfo(c);

	EXPECT_EQ(x86_cache_summary_of(c)->num_leaves, 3u);
	EXPECT_EQ(x86_cache_summary_of(c)->l1d, 32u);
	EXPECT_EQ(c->cache_size, 256u);
	EXPECT_EQ(c->topology.l2c_id, 0x12u);
	EXPECT_EQ(c->topology.llc_id, c->topology.l2c_id);
}

TEST_F(CacheTest, Leaf4L3IsTheLastLevel)
{
	const cpuid_row rows[] = {
		cache_leaf(4, 0, CTYPE_DATA, 1, 2, 8, 64, 64),
		cache_leaf(4, 1, CTYPE_UNIFIED, 2, 2, 4, 64, 1024),
		cache_leaf(4, 2, CTYPE_UNIFIED, 3, 16, 16, 64, 8192), // 8 MB shared by 16
	};
	host::cpuid_set_table(rows, 3);
	struct x86_cpu_info *c = intel(4);
	c->topology.apicid = 0x35;
	init_intel_cacheinfo(c);
	EXPECT_EQ(c->cache_size, 8192u);
	EXPECT_EQ(c->topology.llc_id, 0x30u);
	EXPECT_EQ(c->topology.l2c_id, 0x34u);

	struct cache_leaf_regs r;
	EXPECT_EQ(cpuid4_cache_lookup_regs(2, &r), 0);
	EXPECT_EQ(r.size, 8u << 20);
	EXPECT_EQ(cpuid4_cache_lookup_regs(3, &r), -EIO);
}

TEST_F(CacheTest, AmdLegacyLeavesEmulateLeaf4)
{
	const cpuid_row rows[] = {
		// L1d 64 KB 2-way 64-byte lines, L1i 64 KB 2-way.
		{0x80000005, 0, 0, 0, 0x40020140, 0x40020140},
		// L2: 16-way (code 8), 1 line per tag, 64-byte lines; L3 4 MB 16-way.
		{0x80000006, 0, 0, 0, 0x02008140, 0x00208140},
	};
	host::cpuid_set_table(rows, 2);
	boot_cpu_data.vendor = X86_VENDOR_AMD;
	cpu_info[0].cache_size = 512;

	struct cache_leaf_regs r;
	ASSERT_EQ(cpuid4_cache_lookup_regs(0, &r), 0);
	EXPECT_EQ(cache_leaf_type(&r), CTYPE_DATA);
	EXPECT_EQ(cache_leaf_level(&r), 1u);
	EXPECT_EQ(r.size, 64u * 1024);

	ASSERT_EQ(cpuid4_cache_lookup_regs(2, &r), 0);
	EXPECT_EQ(cache_leaf_level(&r), 2u);
	EXPECT_EQ(r.size, 512u * 1024); // from the running processor's cache size
	EXPECT_EQ((r.ebx >> 22) + 1, 16u);

	ASSERT_EQ(cpuid4_cache_lookup_regs(3, &r), 0);
	EXPECT_EQ(r.size, 4u << 20);

	// A multi-node processor sees half of the L3 and half its ways.
	boot_cpu_data.capability[3] |= 1u << 27;
	ASSERT_EQ(cpuid4_cache_lookup_regs(3, &r), 0);
	EXPECT_EQ(r.size, 2u << 20);
	EXPECT_EQ((r.ebx >> 22) + 1, 8u);
	EXPECT_EQ(r.eax & 0x1ff, CTYPE_UNIFIED | (3u << 5) | (1u << 8));

	EXPECT_EQ(cpuid4_cache_lookup_regs(4, &r), -EIO);
	init_amd_cacheinfo(&cpu_info[0]);
	EXPECT_EQ(x86_cache_summary_of(&cpu_info[0])->num_leaves, 0u); // max extended leaf unknown
	cpu_info[0].max_extended_leaf = 0x80000008;
	init_amd_cacheinfo(&cpu_info[0]);
	EXPECT_EQ(x86_cache_summary_of(&cpu_info[0])->num_leaves, 4u);
}

TEST_F(CacheTest, AmdLegacyRegistersWithoutGeometryReportNoCache)
{
	const cpuid_row rows[] = {
		{0x80000005, 0, 0, 0, 0x40ff0100, 0}, // associativity code beyond the table, line size 0
		{0x80000006, 0, 0, 0, 0, 0},
	};
	host::cpuid_set_table(rows, 2);
	boot_cpu_data.vendor = X86_VENDOR_AMD;
	struct cache_leaf_regs r;
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(cpuid4_cache_lookup_regs(i, &r), -EIO) << i;
}

TEST_F(CacheTest, AmdLastLevelCacheIds)
{
	const cpuid_row rows[] = {
		{0x80000006, 0, 0, 0, 0, 0x02008140},
		cache_leaf(0x8000001d, 0, CTYPE_DATA, 1, 2, 8, 64, 64),
		cache_leaf(0x8000001d, 1, CTYPE_UNIFIED, 3, 16, 16, 64, 32768),
	};
	host::cpuid_set_table(rows, 3);
	struct x86_cpu_info c = {};
	c.vendor = X86_VENDOR_AMD;
	c.topology.apicid = 0x2b;
	c.topology.llc_id = TOPO_ID_UNKNOWN;

	c.family = 0x15;
	cacheinfo_amd_init_llc_id(&c, 3);
	EXPECT_EQ(c.topology.llc_id, 3u);
	c.family = 0x17;
	c.model = 0x18;
	cacheinfo_amd_init_llc_id(&c, 3);
	EXPECT_EQ(c.topology.llc_id, 0x2bu >> 3);
	c.family = 0x19;
	cacheinfo_amd_init_llc_id(&c, 3);
	EXPECT_EQ(c.topology.llc_id, 0x2bu >> 4); // sixteen sharing processors
	c.vendor = X86_VENDOR_HYGON;
	c.topology.llc_id = TOPO_ID_UNKNOWN;
	cacheinfo_hygon_init_llc_id(&c);
	EXPECT_EQ(c.topology.llc_id, 0x2bu >> 3);

	host::cpuid_patch(0x80000006, 0, 0, 0, 0, 0); // no L3: nothing changes
	c.topology.llc_id = TOPO_ID_UNKNOWN;
	cacheinfo_amd_init_llc_id(&c, 3);
	EXPECT_EQ(c.topology.llc_id, TOPO_ID_UNKNOWN);
}

} // namespace
