// Readahead: a per-open-file window that follows sequential readers,
// grows geometrically up to the file's maximum and is pushed forward
// from a marked folio before the reader runs out of cached pages.
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/mm_page.h>
#include <kavro/page_alloc.h>
#include <kavro/pagemap.h>
#include <kavro/sched_mm.h>
#include <kavro/stat.h>
#include <x86/ptrace.h>

namespace {
// The window of a file system without a backing device of its own:
// 128 KiB, and no preferred I/O size.
constexpr unsigned int DEFAULT_RA_PAGES = 32;
constexpr unsigned int DEFAULT_IO_PAGES = 0;
constexpr unsigned long MAX_CHUNK_PAGES = 512;

gfp_t readahead_gfp_mask(struct address_space *mapping)
{
	return mapping_gfp_mask(mapping) | __GFP_NORETRY | __GFP_NOWARN;
}

unsigned long round_up_pow2(unsigned long v)
{
	unsigned long p = 1;
	while (p < v)
		p <<= 1;
	return p;
}

unsigned long get_init_ra_size(unsigned long size, unsigned long max)
{
	const unsigned long newsize = round_up_pow2(size);
	if (newsize <= max / 32)
		return newsize * 4;
	if (newsize <= max / 4)
		return newsize * 2;
	return max;
}

unsigned long get_next_ra_size(const struct file_ra_state *ra, unsigned long max)
{
	const unsigned long cur = ra->size;
	if (cur < max / 16)
		return 4 * cur;
	if (cur <= max / 2)
		return 2 * cur;
	return max;
}

unsigned long ractl_max_pages(struct readahead_control *ractl, unsigned long req_size)
{
	unsigned long max_pages = ractl->ra->ra_pages;
	if (req_size > max_pages && DEFAULT_IO_PAGES > max_pages)
		max_pages = req_size < DEFAULT_IO_PAGES ? req_size : DEFAULT_IO_PAGES;
	return max_pages;
}

struct folio *readahead_folio(struct readahead_control *ractl)
{
	ractl->index += ractl->batch_count;
	ractl->nr_pages -= ractl->batch_count;
	ractl->batch_count = 0;
	if (!ractl->nr_pages)
		return nullptr;
	void *entry = xa_load(&ractl->mapping->pages, ractl->index);
	BUG_ON(!entry || xa_is_value(entry));
	auto *folio = static_cast<struct folio *>(entry);
	ractl->batch_count = static_cast<unsigned int>(folio_nr_pages(folio));
	return folio;
}

void read_pages(struct readahead_control *ractl)
{
	if (!ractl->nr_pages)
		return;
	const struct mapping_operations *aops = ractl->mapping->ops;
	struct folio *folio;
	while ((folio = readahead_folio(ractl)) != nullptr) {
		// The cache holds its own reference; ours from the allocation goes.
		folio_put(folio);
		aops->read_folio(ractl->file, folio);
	}
	BUG_ON(ractl->nr_pages);
}

void do_page_cache_ra(struct readahead_control *ractl, unsigned long nr_to_read, unsigned long lookahead_size)
{
	struct inode *inode = ractl->mapping->host;
	const loff_t isize = i_size_read(inode);
	if (isize == 0)
		return;
	const unsigned long end_index = static_cast<unsigned long>((isize - 1) >> PAGE_SHIFT);
	if (ractl->index > end_index)
		return;
	if (nr_to_read > end_index - ractl->index + 1)
		nr_to_read = end_index - ractl->index + 1;
	page_cache_ra_unbounded(ractl, nr_to_read, lookahead_size);
}
} // namespace

void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping)
{
	*ra = {};
	ra->ra_pages = DEFAULT_RA_PAGES;
	ra->prev_pos = -1;
}

void page_cache_ra_unbounded(struct readahead_control *ractl, unsigned long nr_to_read, unsigned long lookahead_size)
{
	struct address_space *mapping = ractl->mapping;
	const unsigned long index = ractl->index;
	const gfp_t gfp_mask = readahead_gfp_mask(mapping);
	// Folios added below stay locked until read: reclaim must not wait
	// on them from inside this allocation.
	const unsigned int nofs = memalloc_nofs_save();
	filemap_invalidate_lock_shared(mapping);
	const unsigned long mark = nr_to_read - lookahead_size;
	for (unsigned long i = 0; i < nr_to_read; i++) {
		void *entry = xa_load(&mapping->pages, index + i);
		if (entry && !xa_is_value(entry)) {
			// Already cached: submit what was gathered and step past it.
			read_pages(ractl);
			ractl->index++;
			i = ractl->index + ractl->nr_pages - index - 1;
			continue;
		}
		struct page *page = alloc_pages(gfp_mask, 0);
		if (!page)
			break;
		struct folio *folio = page_folio(page);
		const int ret = filemap_add_folio(mapping, folio, index + i, gfp_mask);
		if (ret < 0) {
			folio_put(folio);
			if (ret == -ENOMEM)
				break;
			read_pages(ractl);
			ractl->index++;
			i = ractl->index + ractl->nr_pages - index - 1;
			continue;
		}
		if (i == mark)
			folio_set_readahead(folio);
		ractl->nr_pages += 1;
	}
	// Errors are left to the reader: a folio that did not become up to
	// date is read again synchronously.
	read_pages(ractl);
	filemap_invalidate_unlock_shared(mapping);
	memalloc_nofs_restore(nofs);
}

void force_page_cache_ra(struct readahead_control *ractl, unsigned long nr_to_read)
{
	struct address_space *mapping = ractl->mapping;
	struct file_ra_state *ra = ractl->ra;
	if (!mapping->ops->read_folio)
		return;
	unsigned long max_pages = DEFAULT_IO_PAGES > ra->ra_pages ? DEFAULT_IO_PAGES : ra->ra_pages;
	if (nr_to_read > max_pages)
		nr_to_read = max_pages;
	unsigned long index = ractl->index;
	while (nr_to_read) {
		const unsigned long this_chunk = nr_to_read < MAX_CHUNK_PAGES ? nr_to_read : MAX_CHUNK_PAGES;
		ractl->index = index;
		do_page_cache_ra(ractl, this_chunk, 0);
		index += this_chunk;
		nr_to_read -= this_chunk;
	}
}

void page_cache_ra_order(struct readahead_control *ractl, struct file_ra_state *ra, unsigned int new_order)
{
	// No large page-cache folios: the window is read one page at a time.
	do_page_cache_ra(ractl, ra->size, ra->async_size);
}

void page_cache_sync_ra(struct readahead_control *ractl, unsigned long req_count)
{
	const bool do_forced_ra = ractl->file && (ractl->file->f_mode & FM_RANDOM);
	struct file_ra_state *ra = ractl->ra;
	unsigned long index = ractl->index;
	if (!ra->ra_pages) {
		if (!ractl->file)
			return;
		req_count = 1;
		force_page_cache_ra(ractl, req_count);
		return;
	}
	if (do_forced_ra) {
		force_page_cache_ra(ractl, req_count);
		return;
	}
	const unsigned long max_pages = ractl_max_pages(ractl, req_count);
	const unsigned long prev_index = static_cast<unsigned long>(static_cast<u64>(ra->prev_pos) >> PAGE_SHIFT);
	if (!index || req_count > max_pages || index - prev_index <= 1UL) {
		ra->start = index;
		ra->size = static_cast<unsigned int>(get_init_ra_size(req_count, max_pages));
		ra->async_size = ra->size > req_count ? static_cast<unsigned int>(ra->size - req_count) : ra->size >> 1;
	} else {
		const unsigned long miss = page_cache_prev_miss(ractl->mapping, index - 1, max_pages);
		unsigned long contig = index - miss - 1;
		// Cached pages just before the read would be a stream's trail;
		// without one this is a small random read.
		if (contig <= req_count) {
			do_page_cache_ra(ractl, req_count, 0);
			return;
		}
		if (miss == ULONG_MAX)
			contig *= 2;
		ra->start = index;
		ra->size = static_cast<unsigned int>(contig + req_count < max_pages ? contig + req_count : max_pages);
		ra->async_size = 1;
	}
	ractl->index = ra->start;
	page_cache_ra_order(ractl, ra, 0);
}

void page_cache_async_ra(struct readahead_control *ractl, struct folio *folio, unsigned long req_count)
{
	struct file_ra_state *ra = ractl->ra;
	if (!ra->ra_pages || folio_test_writeback(folio))
		return;
	folio_clear_readahead(folio);
	const unsigned long max_pages = ractl_max_pages(ractl, req_count);
	const unsigned long index = ractl->index;
	const unsigned long nr = folio_nr_pages(folio);
	const unsigned long expected = (ra->start + ra->size - ra->async_size) & ~(nr - 1);
	if (index == expected) {
		ra->start += ra->size;
		const unsigned long next = get_next_ra_size(ra, max_pages);
		if (next > ra->size)
			ra->size = static_cast<unsigned int>(next);
		ra->async_size = ra->size;
	} else {
		// A marker hit without matching state: interleaved streams.
		const unsigned long start = page_cache_next_miss(ractl->mapping, index + 1, max_pages);
		if (!start || start - index > max_pages)
			return;
		ra->start = start;
		ra->size = static_cast<unsigned int>(start - index + req_count);
		ra->size = static_cast<unsigned int>(get_next_ra_size(ra, max_pages));
		ra->async_size = ra->size;
	}
	ractl->index = ra->start;
	page_cache_ra_order(ractl, ra, 0);
}
