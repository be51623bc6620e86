// The layout of the per-CPU first chunk: how large each processor's unit
// is, where the dynamic space begins inside it, and how large the first
// chunk's maps are. Computed from the size of the static per-CPU data, so
// any amount of static data gets a unit that holds it.
#pragma once

#include <kavro/cpu.h>
#include <kavro/types.h>

constexpr size_t PCPU_MIN_ALLOC_SIZE = 4;        // one bit of the allocation map
constexpr size_t PCPU_MIN_UNIT_SIZE = 32768;     // also the largest allocation
constexpr size_t PCPU_MIN_DYN_SIZE = 20480;      // dynamic space the first chunk always has
constexpr size_t PCPU_PAGE_SIZE = 4096;
constexpr unsigned int PCPU_UNIT_NO_CPU = NR_CPUS; // a unit no processor uses

struct pcpu_group_info {
	unsigned int nr_units;
	unsigned long base_offset;         // from the first unit of the chunk
	unsigned int cpu_map[NR_CPUS];     // processor of each unit, or PCPU_UNIT_NO_CPU
};

struct pcpu_alloc_info {
	size_t static_size;
	size_t reserved_size;
	size_t dyn_size;
	size_t unit_size;
	size_t atom_size;
	size_t alloc_size;
	int nr_groups;
	struct pcpu_group_info groups[1];
};

// Where the allocator's maps of the first chunk begin and end inside a unit.
struct pcpu_first_chunk_geometry {
	size_t start_offset;     // first dynamic byte: static + reserved, rounded to 4
	size_t end_offset;       // unusable bytes between the dynamic end and the page end
	unsigned int nr_pages;   // pages the maps cover
	unsigned int nr_bits;    // bits of the allocation map
	size_t alloc_map_bytes;
	size_t bound_map_bytes;  // one bit more than the allocation map
};

// The unit of each CPU number below NR_CPUS is CPU number x unit size;
// possible CPUs below nr_cpu_ids are named in the unit map, the other
// units are kept as spare copies. 0, or -EINVAL (-22) for a bad atom or
// sizes that do not fit the address space.
int pcpu_build_alloc_info(size_t static_size, size_t reserved_size, size_t dyn_size, size_t atom_size,
			  unsigned long possible_mask, unsigned int nr_ids, struct pcpu_alloc_info *ai);
void pcpu_first_chunk_geometry(const struct pcpu_alloc_info *ai, struct pcpu_first_chunk_geometry *g);
// The first condition the layout breaks, or null when it is sound.
const char *pcpu_check_alloc_info(const struct pcpu_alloc_info *ai, unsigned long static_start,
				  unsigned long possible_mask, unsigned int nr_ids);

#ifndef KAVRO_HOST_TEST
// The first chunk, set up once at start-up: unit 0's address and each
// CPU's unit offset from it.
extern unsigned long pcpu_base_addr;
extern unsigned long pcpu_unit_offsets[NR_CPUS];
// Builds the first chunk in boot memory with every unit in one block.
// 0 or a negative error.
int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size);
// Sets up the allocator around a first chunk at base; a layout that breaks
// a condition is fatal.
void pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base);
void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai);
#endif
