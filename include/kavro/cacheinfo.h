// Processor caches as the driver model describes them: per CPU a list of
// leaves, each a cache of one level and type with its size and the CPUs
// that share it.
#pragma once

#include <kavro/cpumask.h>
#include <kavro/types.h>

enum cache_type : unsigned int {
	CACHE_TYPE_NOCACHE = 0,
	CACHE_TYPE_INST = 1,
	CACHE_TYPE_DATA = 2,
	CACHE_TYPE_SEPARATE = 3,
	CACHE_TYPE_UNIFIED = 4,
};

struct cacheinfo {
	enum cache_type type;
	unsigned int level;
	unsigned int size; // bytes
	struct cpumask shared_cpu_map;
};

struct cpu_cacheinfo {
	struct cacheinfo *info_list;
	unsigned int num_levels;
	unsigned int num_leaves;
};

struct cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu);
