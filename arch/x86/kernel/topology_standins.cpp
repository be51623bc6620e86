// Package sets before SMP bring-up exists. Weak: the bring-up code's
// definitions replace these.
#include <x86/smp.h>

// Stand-in until SMP bring-up exists: all processors sit in one package.
__weak struct cpumask cpu_core_map[NR_CPUS] = {{{0xf}}, {{0xf}}, {{0xf}}, {{0xf}}};
