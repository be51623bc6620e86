// Host versions of what the mapping-tree code asks of the page tables, the
// TLB gathering and the commit accounting: nothing is mapped, the calls
// are counted, and the committed pages are kept in one count.
#pragma once

namespace host::vm {
// Pages committed through __vm_enough_memory and not given back.
long committed_pages();
// Refuse commit charges (as the "never" overcommit policy would when full).
void set_refuse_commit(bool refuse);
// Ranges zapped through unmap_vmas since the last reset, and their pages.
int zap_calls();
unsigned long zapped_pages();
void reset_counts();
} // namespace host::vm
