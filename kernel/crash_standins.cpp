// What the kernel needs of crash-kernel memory before the crashkernel=
// reservation exists.
#include <kavro/compiler.h>
#include <kavro/crash_reserve.h>

// Stand-in until crash-kernel memory is reserved: the crash region is empty.
__weak struct resource crash_region = {0, 0, "Crash kernel", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
