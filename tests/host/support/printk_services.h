// Host controls for the kernel log: its clock, boot-time memory, the
// syslog capability and the fate of waits for records.
#pragma once

#include <kavro/types.h>

namespace host::printk {
void set_clock(u64 ns);
void set_syslog_capable(bool capable);
// Allocation number n (1 = next) of boot-time memory fails; 0: none.
void fail_early_alloc(int n);
void set_possible_cpus(unsigned int n);
// How many times a reader waiting for a record looks before it counts
// as interrupted (a pending signal).
void set_wait_patience(int tries);
int wake_ups();
} // namespace host::printk
