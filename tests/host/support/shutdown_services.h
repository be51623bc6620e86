// Controls and records of the host stand-ins that notifier chains and the
// reboot code call: read-write semaphores, SRCU readers and the machine's
// final operations. Include after the standard headers.
#pragma once

namespace host::shutdown {

// Start state: counters zero, no machine operation seen.
void reset();
// Semaphore operations seen (down_read and down_write).
int rwsem_reads();
int rwsem_writes();
// SRCU grace periods waited for.
int srcu_syncs();
// The machine operations the reboot code ended in.
int machine_restarts();
int machine_halts();
int machine_power_offs();
int machine_emergency_restarts();

} // namespace host::shutdown
