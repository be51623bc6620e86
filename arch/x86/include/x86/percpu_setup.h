// The x86 side of the per-CPU areas: each processor reaches its own copy
// through the FS segment, whose descriptor base is the processor's
// per-CPU offset.
#pragma once

#include <kavro/percpu.h>

// The processor's own offset and number, in its own copy.
DECLARE_PER_CPU(unsigned long, this_cpu_off);
DECLARE_PER_CPU(int, cpu_number);

// Writes the per-CPU data segment of the processor's descriptor table:
// base its per-CPU offset, 4 GiB limit, 32-bit writable data.
void setup_percpu_segment(unsigned int cpu);
