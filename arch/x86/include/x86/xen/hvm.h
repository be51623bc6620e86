// The Xen HVM guest as hypervisor detection sees it.
#pragma once

#include <kavro/types.h>

// The detection priority of Xen HVM; 0 when not running on it.
u32 xen_platform_hvm();
