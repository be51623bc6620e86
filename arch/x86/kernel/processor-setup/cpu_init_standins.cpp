// Services of the entry and memory code that per-processor set-up points
// the processor at. Every definition is weak: the real one replaces it.
#include <kavro/compiler.h>
#include <x86/desc.h>
#include <x86/processor.h>
#include <x86/setup.h>

// Stand-in until program execution exists: the second hardware-capability word.
__weak u32 elf_hwcap2;
// Stand-in until the trap handlers exist: of the exception set-up only the
// processor's own part runs, its descriptor tables and task-state segment.
