// Services the TLB code asks of the performance-event and address-space
// code.
#include <kavro/compiler.h>
#include <x86/tlbflush.h>

// Stand-in until performance events exist: reading counters from user mode is governed per address space.
__weak struct static_key rdpmc_always_available_key, rdpmc_never_available_key;

// Stand-in until performance events exist: no counter is ever left dirty.
__weak void perf_clear_dirty_counters() {}
