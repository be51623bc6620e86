// Folio batches: a small array of folios handed on together (freeing,
// LRU moves).
#pragma once

#include <kavro/types.h>

struct folio;

constexpr unsigned int PAGEVEC_SIZE = 31;

struct folio_batch {
	unsigned char nr;
	unsigned char i;
	bool percpu_pvec_drained;
	struct folio *folios[PAGEVEC_SIZE];
};

inline void folio_batch_init(struct folio_batch *fbatch)
{
	fbatch->nr = 0;
	fbatch->i = 0;
	fbatch->percpu_pvec_drained = false;
}
inline void folio_batch_reinit(struct folio_batch *fbatch)
{
	fbatch->nr = 0;
	fbatch->i = 0;
}
inline unsigned int folio_batch_count(const struct folio_batch *fbatch) { return fbatch->nr; }
inline unsigned int folio_batch_space(const struct folio_batch *fbatch) { return PAGEVEC_SIZE - fbatch->nr; }
// Adds a folio; returns the room left (0: the batch is full).
inline unsigned int folio_batch_add(struct folio_batch *fbatch, struct folio *folio)
{
	fbatch->folios[fbatch->nr++] = folio;
	return folio_batch_space(fbatch);
}
