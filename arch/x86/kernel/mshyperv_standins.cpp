// Hyper-V services of the common Hyper-V code, not built yet.
#include <kavro/compiler.h>
#include <x86/mshyperv.h>

// Stand-in until VMBus and the common Hyper-V code exist: nothing to set up late.
__weak void ms_hyperv_late_init() {}
