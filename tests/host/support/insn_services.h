// The host layer's processor state for the instruction evaluation tests: the
// global descriptor table SGDT reports and the live GS selector.
#pragma once

#include <kavro/types.h>

namespace host {

// Makes SGDT report a table of entries 8-byte descriptors at table (the
// caller keeps it alive); entries 0 reports an empty table.
void set_gdt(const u64 *table, unsigned entries);
// What reading the GS register gives.
void set_gs_selector(u16 sel);

} // namespace host
