// Controllable host versions of the processor services that the radix tree
// calls: interrupt context and hot-plug teardown. The current processor is
// set with host::set_this_cpu (bits_services.h).
#pragma once

namespace host {

// What in_interrupt() reports (false by default).
void set_in_interrupt(bool on);
// Runs every registered hot-plug teardown callback for cpu, as if it had gone.
void cpu_dead(unsigned int cpu);

} // namespace host
