// Page cache without a file for in-kernel tests: clean folios that only
// the cache holds, and the node counters after the per-CPU deltas settle.
#pragma once

#include <kavro/fs.h>
#include <kavro/mm_page.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/pagemap.h>
#include <kavro/vmstat.h>

namespace ktest_cache {
// A file's page cache without a file: clean data nobody else holds.
struct test_cache {
	struct inode host;
	struct address_space mapping;
	test_cache() : host{}, mapping{}
	{
		spin_lock_init(&host.i_lock);
		host.i_mapping = &mapping;
		address_space_init_once(&mapping);
		mapping.host = &host;
		mapping.ops = &empty_aops;
		mapping_set_gfp_mask(&mapping, GFP_KERNEL);
	}
	~test_cache() { truncate_inode_pages(&mapping, 0); }
};

// A clean, up-to-date folio at index, owned by the cache alone; null when
// memory is out. The caller keeps no reference.
inline struct folio *add_clean(struct test_cache *c, unsigned long index)
{
	struct page *page = alloc_pages(GFP_KERNEL, 0);
	if (!page)
		return nullptr;
	struct folio *folio = page_folio(page);
	if (filemap_add_folio(&c->mapping, folio, index, GFP_KERNEL)) {
		folio_put(folio);
		return nullptr;
	}
	folio_mark_uptodate(folio);
	folio_unlock(folio);
	folio_put(folio);
	return folio;
}

inline unsigned long node_count(enum node_stat_item item)
{
	refresh_cpu_vm_stats(false);
	return node_page_state(&contig_page_data, item);
}
} // namespace ktest_cache
