// Services the zone set-up, the memory summaries and the page reports ask
// of other subsystems.
#include <kavro/compiler.h>
#include <kavro/crash_dump.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>

// Stand-in until crash-dump kernels exist: this kernel never runs as one.
__weak bool is_kdump_kernel() { return false; }

// Stand-in until block devices exist: no block device caches pages.
__weak unsigned long nr_blockdev_pages() { return 0; }

// Stand-in until buffer heads exist: there is no buffer-head cache to size.
__weak void buffer_init() {}
