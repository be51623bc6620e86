// Processor numbering and topology sets before SMP bring-up exists. Weak:
// the bring-up code's definitions replace these.
#include <kavro/cpu.h>
#include <x86/smp.h>

// Stand-in until SMP bring-up exists: the boot processor, number 0, is the only one running.
__weak unsigned int smp_processor_id(void) { return 0; }

// Stand-in until SMP bring-up exists: every processor is alone on its core.
__weak struct cpumask cpu_sibling_map[NR_CPUS] = {{{0x1}}, {{0x2}}, {{0x4}}, {{0x8}}};
