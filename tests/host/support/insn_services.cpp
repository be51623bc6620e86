// Processor state the instruction evaluation code reads, for host tests.
#include <kavro/types.h>
#include <x86/segment.h>
#include "insn_services.h"

namespace {

const u64 *gdt_table;
unsigned gdt_entries;
u16 gs_selector;

} // namespace

void host_store_gdt(struct desc_ptr *dtr)
{
	dtr->address = reinterpret_cast<unsigned long>(gdt_table);
	// The limit is the table's size less one (an empty table: limit 0).
	dtr->size = gdt_entries ? (u16)(gdt_entries * 8 - 1) : 0;
}

u16 host_read_gs() { return gs_selector; }

namespace host {

void set_gdt(const u64 *table, unsigned entries)
{
	gdt_table = table;
	gdt_entries = entries;
}

void set_gs_selector(u16 sel) { gs_selector = sel; }

} // namespace host
