// Services the LRU lists and reclaim call that other parts of memory
// management provide.
#include <kavro/compiler.h>
#include <kavro/mm.h>
#include <kavro/swap.h>

// Stand-in until mlock keeps mlocked folios off the lists: the new folio joins the LRU like any other.
__weak void mlock_new_folio(struct folio *folio) { folio_add_lru(folio); }

// Stand-in until reverse mapping walks a file's mappings: a mapped folio counts as referenced by one mapping.
__weak int folio_referenced(struct folio *folio, int is_locked, void *group, unsigned long *vm_flags)
{
	*vm_flags = 0;
	return folio_mapped(folio) ? 1 : 0;
}

// Stand-in until reverse mapping walks a file's mappings: nothing is unmapped, so a mapped folio stays.
__weak void try_to_unmap(struct folio *folio, unsigned int flags) {}
