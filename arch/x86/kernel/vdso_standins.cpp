// Services the vDSO mapping calls in subsystems that are not built yet.
#include <kavro/compiler.h>
#include <x86/mshyperv.h>
#include <x86/pvclock.h>

// Stand-in until the paravirtual clock exists: there is no time-information page.
__weak void *pvclock_get_pvti_cpu0_va() { return nullptr; }
// Stand-in until Hyper-V guest support exists: there is no reference TSC page.
__weak void *hv_get_tsc_page() { return nullptr; }
