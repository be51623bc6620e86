// Memory for code written at run time (modules, probes, trace trampolines,
// the BPF JIT): one address range per use, set up at start-up from what
// the architecture supplies.
#pragma once

#include <kavro/types.h>

enum execmem_type : int {
	EXECMEM_DEFAULT = 0,
	EXECMEM_MODULE_TEXT = EXECMEM_DEFAULT,
	EXECMEM_KPROBES = 1,
	EXECMEM_FTRACE = 2,
	EXECMEM_BPF = 3,
	EXECMEM_MODULE_DATA = 4,
	EXECMEM_TYPE_MAX = 5,
};

// A range of kernel addresses to allocate from, with a second range to
// try when the first is full (fallback_start 0: none).
struct execmem_range {
	unsigned long start;
	unsigned long end;
	unsigned long fallback_start;
	unsigned long fallback_end;
	u64 pgprot;
	unsigned int alignment;
	int flags;
};
static_assert(sizeof(struct execmem_range) == 32, "an executable-memory range is 32 bytes");

struct execmem_info {
	struct execmem_range ranges[EXECMEM_TYPE_MAX];
};

// The architecture's ranges, or null for the default (the vmalloc window).
struct execmem_info *execmem_arch_setup();
void execmem_init();
// The range allocations of the given type come from.
const struct execmem_range *execmem_get_range(int type);
void *execmem_alloc(int type, size_t size);
void execmem_free(void *ptr);
