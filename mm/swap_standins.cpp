// Services the LRU lists and reclaim call that other parts of memory
// management provide.
#include <kavro/compiler.h>
#include <kavro/mm.h>
#include <kavro/swap.h>

// Stand-in until mlock keeps mlocked folios off the lists: the new folio joins the LRU like any other.
__weak void mlock_new_folio(struct folio *folio) { folio_add_lru(folio); }
