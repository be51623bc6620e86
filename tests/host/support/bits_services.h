// Controllable host versions of the services that the bitmap, arithmetic
// and CPU-grouping code call: the processor sets, the calling processor's
// number, SMT siblings and managed-device actions.
#pragma once

#include <stddef.h>

struct device;

namespace host {

// Replaces the possible, present and online processor sets (bit masks) and
// the CPU-id limit; the online count follows the online set. The default is
// four processors, all possible, present and online.
void set_cpus(unsigned long possible, unsigned long present, unsigned long online, unsigned int nr_ids = 4);
// Makes each listed group of processors (bit masks) SMT siblings of one
// another; processors in no group have only themselves.
void set_smt_siblings(const unsigned long *groups, size_t count);
// The number smp_processor_id reports to the calling thread.
void set_this_cpu(int cpu);

// Managed-device actions: the next registration fails when asked to;
// release_devm_actions runs and forgets every action registered for dev and
// returns how many ran.
void fail_next_devm_action();
int devm_action_count(struct device *dev);
int release_devm_actions(struct device *dev);

} // namespace host
