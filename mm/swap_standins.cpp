// Services of the LRU lists that the page cache calls before the lists
// exist. Weak: the real ones replace them.
#include <kavro/compiler.h>
#include <kavro/pagemap.h>

// Stand-in until the LRU lists exist: no list holds the folio, and nothing reclaims cached folios.
__weak void folio_add_lru(struct folio *folio) {}
// Stand-in until the LRU lists exist: the access is only noted in the referenced bit.
__weak void folio_mark_accessed(struct folio *folio) { folio_set_referenced(folio); }
// Stand-in until the LRU lists exist: there is no list to move the folio along.
__weak void deactivate_file_folio(struct folio *folio) {}
