// Xen HVM guest services before the HVM guest code exists.
#include <kavro/compiler.h>
#include <x86/xen/hvm.h>

// Stand-in until the Xen HVM guest exists: it is never chosen.
__weak u32 xen_platform_hvm() { return 0; }
