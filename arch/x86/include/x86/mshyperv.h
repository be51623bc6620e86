// The Hyper-V reference TSC page, as the vDSO maps it.
#pragma once

// The reference TSC page, or null when the hypervisor offers none.
void *hv_get_tsc_page();
