// Services the page-fault handler calls in subsystems that are not built
// yet, each with the least behaviour that keeps the system correct.
#include <kavro/compiler.h>
#include <x86/fault.h>
#include <x86/setup.h>

extern unsigned long mapped_frame_limit;

// Stand-in until the debug sysctls exist: exception tracing is on (its default).
__weak bool exception_trace_enabled() { return true; }
// Stand-in until the low and high memory split is set: low memory is what
// the start-up page tables map.
__weak unsigned long low_memory_end_pfn() { return mapped_frame_limit; }
// Stand-in until the vmalloc area exists: no kernel fault is a vmalloc fault.
__weak int vmalloc_fault(unsigned long) { return -1; }
