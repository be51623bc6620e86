// The host layer's page allocator for the scatter-gather tests: page
// blocks come from the upper half of the host page array (pages
// HOST_PAGES / 2 and up), so tests may use the lower half by hand.
#pragma once

namespace host {

// Page descriptors handed out and not yet freed.
long pages_in_use();
// Page-sized blocks from get_free_pages_noprof not yet freed.
long free_page_blocks_live();
// Sleeping high-memory mappings not yet released.
long kmap_high_live();

} // namespace host
