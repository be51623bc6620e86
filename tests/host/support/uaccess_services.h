// The host layer's picture of user memory: fake user arenas mapped at fixed
// addresses, whose pages can be made inaccessible (and are then really
// PROT_NONE) to put a fault boundary anywhere. An access that touches an
// inaccessible arena page, or the first page of the address space, faults;
// other addresses are ordinary host memory.
#pragma once

namespace host {

// Maps pages accessible pages at the fixed address base; returns base, or
// 0 when the range cannot be had.
unsigned long user_arena_map(unsigned long base, unsigned long pages);
// Unmaps every arena.
void user_arena_unmap_all();
// Makes the arena pages that [addr, addr + len) touches accessible or not.
void user_arena_protect(unsigned long addr, unsigned long len, bool accessible);
// Ends every block copy after limit bytes, as if the next byte faulted;
// -1 turns the limit off.
void set_uaccess_copy_limit(long limit);
// What nmi_uaccess_okay answers (true at start).
void set_nmi_uaccess_okay(bool ok);

} // namespace host

struct page;

namespace host {

// A flat array of page descriptors backed by host memory: page n's bytes
// are page_memory(n). Resetting clears every descriptor and the counters.
constexpr unsigned long HOST_PAGES = 64;
struct page *page_array();
unsigned char *page_memory(unsigned long n);
void reset_pages();
// Local page mappings not yet released.
long live_page_maps();
// Whether the movable zone counts as high memory.
void set_movable_highmem(bool highmem);
// The user-page lookup: the page of a user address in the low arena
// starting at base is page_array()[first + (address - base) / 4096]; the
// flags of the last lookup and whether it was a pin are kept.
void set_user_page_window(unsigned long base, unsigned long first);
unsigned int last_gup_flags();
bool last_gup_was_pin();

} // namespace host
