// The paravirtual clock's time information, as the vDSO maps it.
#pragma once

// The page holding processor 0's time-information record, or null.
void *pvclock_get_pvti_cpu0_va();
