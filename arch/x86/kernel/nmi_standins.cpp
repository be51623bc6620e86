// Services the NMI handler calls in subsystems that are not built yet,
// each with the least behaviour that keeps the system correct.
#include <kavro/bug.h>
#include <kavro/compiler.h>
#include <x86/nmi.h>
#include <x86/tsc.h>

// Stand-in until late microcode loading exists: never in NMI mode.
__weak bool microcode_nmi_handler_enabled() { return false; }
__weak bool microcode_nmi_handler() { return false; }
__weak void microcode_offline_nmi_handler() {}
