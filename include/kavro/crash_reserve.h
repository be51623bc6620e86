// Memory reserved at start-up for a crash kernel.
#pragma once

#include <kavro/ioport.h>

// The crash region ("Crash kernel" in the I/O memory tree): physical
// [start, end], empty (end 0) unless reserved.
extern struct resource crash_region;
