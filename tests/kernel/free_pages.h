// The free-page count as tests compare it: with every processor's cached
// pages and LRU batches given back and the per-CPU counter deltas folded in.
#pragma once

#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/swap.h>

inline unsigned long exact_free_pages()
{
	// Folios waiting in LRU batches are still referenced by them.
	lru_add_drain_all();
	drain_all_pages(nullptr);
	refresh_cpu_vm_stats(false);
	return nr_free_pages();
}
