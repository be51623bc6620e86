// Free page reporting as the buddy allocator sees it: the switch that is
// on while a reporting device is registered, the smallest order worth
// reporting, and the request for a reporting pass.
#pragma once

#include <kavro/jump_label.h>

extern struct static_key page_reporting_enabled;
// Unset (all ones) until a device is registered or the parameter is written.
extern unsigned int page_reporting_order;
void __page_reporting_notify();

inline bool page_reporting_active() { return static_branch_unlikely(&page_reporting_enabled); }
