// Services the vmalloc code calls that other parts of the kernel provide.
#include <kavro/errno.h>
#include <kavro/execmem.h>
#include <kavro/mm_types.h>
#include <kavro/vmalloc_internal.h>

// Stand-in until the architecture describes its executable-memory ranges.
__attribute__((weak)) struct execmem_info *execmem_arch_setup() { return nullptr; }
