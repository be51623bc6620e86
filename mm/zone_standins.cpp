// Services the zone set-up asks of other subsystems.
#include <kavro/compiler.h>
#include <kavro/crash_dump.h>

// Stand-in until crash-dump kernels exist: this kernel never runs as one.
__weak bool is_kdump_kernel() { return false; }
