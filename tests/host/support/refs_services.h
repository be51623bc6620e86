// Controllable host versions of the services that the reference counts,
// per-CPU counters and run-once blocks call: sleeping, static keys and the
// allocation dump. The current processor is set with host::set_this_cpu
// (bits_services.h), the processor sets with host::set_cpus, work items run
// with host::run_pending_work (hashq_services.h) and hot-plug teardowns with
// host::cpu_dead (xarray_services.h).
#pragma once

namespace host {

// schedule() counts its calls and runs the hook, as if the task had slept
// while the hook's events happened. The default hook (also restored by a
// null hook) declares an RCU grace period.
void set_schedule_hook(void (*hook)());
long schedule_calls();

// Calls of mem_dump_obj and the object the last one was given.
long mem_dump_calls();
const void *last_mem_dump();

// Whether the static-key machinery counts as set up (true by default).
void set_static_key_initialized(bool on);

} // namespace host
