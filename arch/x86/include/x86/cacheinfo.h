// Cache geometry from the CPUID cache leaves (leaf 4, AMD 0x8000001d or
// the AMD legacy leaves) and the leaf 2 descriptors.
#pragma once

#include <kavro/cpu.h>
#include <kavro/types.h>

struct x86_cpu_info;
struct amd_northbridge;

// One cache leaf in the format of CPUID leaf 4.
struct cache_leaf_regs {
	u32 eax; // 4:0 type, 7:5 level, 8 self-init, 9 fully assoc., 25:14 sharing - 1, 31:26 cores - 1
	u32 ebx; // 11:0 line size - 1, 21:12 partitions - 1, 31:22 ways - 1
	u32 ecx; // sets - 1
	unsigned int id;
	unsigned long size; // bytes
	struct amd_northbridge *nb;
};

enum cache_leaf_type : unsigned int {
	CTYPE_NULL = 0,
	CTYPE_DATA = 1,
	CTYPE_INST = 2,
	CTYPE_UNIFIED = 3,
};

inline unsigned int cache_leaf_type(const struct cache_leaf_regs *r) { return r->eax & 0x1f; }
inline unsigned int cache_leaf_level(const struct cache_leaf_regs *r) { return (r->eax >> 5) & 7; }
inline unsigned int cache_leaf_sharing(const struct cache_leaf_regs *r) { return ((r->eax >> 14) & 0xfff) + 1; }

// Associativity by AMD's 4-bit code; 0xffff is fully associative.
extern const unsigned short amd_cache_assoc[16];

// One row of the leaf 2 descriptor table.
struct cache_descriptor {
	u8 descriptor;
	u8 level; // cache_descriptor_level
	u16 size; // KB
};
enum cache_descriptor_level : u8 {
	LVL_1_INST = 1,
	LVL_1_DATA,
	LVL_2,
	LVL_3,
	LVL_TRACE,
};
extern const struct cache_descriptor cache_descriptor_table[];
// Finds a descriptor byte; null when the table has none.
const struct cache_descriptor *cache_descriptor_lookup(u8 descriptor);

// 0, or -EIO when the leaf describes no cache.
int cpuid4_cache_lookup_regs(int index, struct cache_leaf_regs *regs);

void init_intel_cacheinfo(struct x86_cpu_info *c);
void init_amd_cacheinfo(struct x86_cpu_info *c);
void init_hygon_cacheinfo(struct x86_cpu_info *c);
void cacheinfo_amd_init_llc_id(struct x86_cpu_info *c, u16 die_id);
void cacheinfo_hygon_init_llc_id(struct x86_cpu_info *c);

// Per processor: the cache-leaf count (kept here until the generic cache
// description exists) and the sizes found by init_intel_cacheinfo.
struct x86_cache_summary {
	unsigned int num_leaves;
	unsigned int l1i, l1d, l2, l3; // KB
};
extern struct x86_cache_summary x86_cache_summary[NR_CPUS];
struct x86_cache_summary *x86_cache_summary_of(const struct x86_cpu_info *c);

// The processor number a record describes.
unsigned int x86_record_cpu(const struct x86_cpu_info *c);

// Sets up the L3 cache of an AMD northbridge for the cache leaf index.
void amd_init_l3_cache(struct cache_leaf_regs *regs, int index);
