// Taking folios out of a file's cache: truncation (everything in a range
// goes, edges zeroed), strict invalidation (for direct I/O) and
// opportunistic invalidation (clean, unmapped, unlocked folios only); and
// the file's list of mappings, through which mapped pages are taken out
// of every process first.
#include <kavro/bug.h>
#include <kavro/fs.h>
#include <kavro/mm.h>
#include <kavro/mm_page.h>
#include <kavro/pagemap.h>
#include <kavro/swap.h>
#include <kavro/sched.h>

// ---- The file's mappings ----

void vma_link_file_after(struct vm_area_struct *vma, struct vm_area_struct *prev)
{
	if (!vma->file)
		return;
	struct address_space *mapping = vma->file->f_mapping;
	down_write(&mapping->i_mmap_rwsem);
	if ((vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE))
		atomic_inc(&mapping->writable_map_count);
	if (prev && vma_file_linked(prev) && prev->file->f_mapping == mapping)
		vma_interval_tree_insert_after(vma, prev, &mapping->i_mmap);
	else
		vma_interval_tree_insert(vma, &mapping->i_mmap);
	up_write(&mapping->i_mmap_rwsem);
}

void vma_link_file(struct vm_area_struct *vma) { vma_link_file_after(vma, nullptr); }

void vma_unlink_file(struct vm_area_struct *vma)
{
	if (!vma->file || !vma_file_linked(vma))
		return;
	struct address_space *mapping = vma->file->f_mapping;
	down_write(&mapping->i_mmap_rwsem);
	if ((vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE))
		atomic_dec(&mapping->writable_map_count);
	vma_interval_tree_remove(vma, &mapping->i_mmap);
	vma->file_tree_node = {};
	up_write(&mapping->i_mmap_rwsem);
}

void unmap_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long nr, bool even_cows)
{
	const unsigned long first = start;
	unsigned long last = start + nr - 1;
	if (last < first)
		last = ULONG_MAX;
	down_read(&mapping->i_mmap_rwsem);
	struct vm_area_struct *vma;
	vma_interval_tree_foreach(vma, &mapping->i_mmap, first, last) {
		const unsigned long vstart = vma->page_offset;
		const unsigned long vlast = vstart + vma_pages(vma) - 1;
		const unsigned long zstart = first > vstart ? first : vstart;
		const unsigned long zlast = last < vlast ? last : vlast;
		const unsigned long addr = vma->start_addr + ((zstart - vstart) << PAGE_SHIFT);
		const unsigned long end = vma->start_addr + ((zlast - vstart + 1) << PAGE_SHIFT);
		zap_file_range(vma, addr, end, even_cows);
	}
	up_read(&mapping->i_mmap_rwsem);
}

void unmap_mapping_range(struct address_space *mapping, loff_t const holebegin, loff_t const holelen,
			 int even_cows)
{
	const unsigned long hba = static_cast<unsigned long>(static_cast<u64>(holebegin) >> PAGE_SHIFT);
	unsigned long hlen = static_cast<unsigned long>(static_cast<u64>(holelen + PAGE_SIZE - 1) >> PAGE_SHIFT);
	// Past what a page number can say: to the end.
	if (holelen <= 0 || static_cast<u64>(holebegin + holelen) >> PAGE_SHIFT > ULONG_MAX)
		hlen = ULONG_MAX - hba + 1;
	unmap_mapping_pages(mapping, hba, hlen, even_cows);
}

namespace {
void unmap_mapping_folio(struct folio *folio)
{
	struct address_space *mapping = folio_mapping_of(folio);
	if (mapping)
		unmap_mapping_pages(mapping, folio_index(folio), folio_nr_pages(folio), false);
}

void folio_invalidate(struct folio *folio, size_t offset, size_t length)
{
	struct address_space *mapping = folio_mapping_of(folio);
	if (mapping && mapping->ops->invalidate_folio)
		mapping->ops->invalidate_folio(folio, offset, length);
}

bool folio_needs_release(struct folio *folio)
{
	struct address_space *mapping = folio_mapping_of(folio);
	return folio_test_private(folio) || folio_test_private_2(folio) ||
	       (mapping && test_bit(AS_RELEASE_ALWAYS, &mapping->flags));
}

void truncate_cleanup_folio(struct folio *folio)
{
	if (folio_mapped(folio))
		unmap_mapping_folio(folio);
	if (folio_needs_release(folio))
		folio_invalidate(folio, 0, folio_size(folio));
	// After invalidation: some file systems dirty the folio again there.
	folio_cancel_dirty(folio);
}

int truncate_inode_folio(struct address_space *mapping, struct folio *folio)
{
	if (folio_mapping_of(folio) != mapping)
		return -EIO;
	truncate_cleanup_folio(folio);
	filemap_remove_folio(folio);
	return 0;
}

bool truncate_inode_partial_folio(struct folio *folio, loff_t start, loff_t end)
{
	const loff_t pos = folio_pos(folio);
	const size_t size = folio_size(folio);
	size_t offset = pos < start ? static_cast<size_t>(start - pos) : 0;
	size_t length = size;
	if (pos + static_cast<loff_t>(size) <= end)
		length = size - offset;
	else
		length = static_cast<size_t>(end + 1 - pos) - offset;
	folio_wait_writeback(folio);
	if (length == size) {
		truncate_inode_folio(folio_mapping_of(folio), folio);
		return true;
	}
	if (!test_bit(AS_INACCESSIBLE, &folio_mapping_of(folio)->flags))
		folio_zero_range(folio, offset, offset + length);
	if (folio_needs_release(folio))
		folio_invalidate(folio, offset, length);
	return true;
}

// Takes the shadow (value) entries of the batch out of the index.
void clear_shadow_entries(struct address_space *mapping, struct folio_batch *fbatch, unsigned long *indices)
{
	bool any = false;
	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++)
		any |= xa_is_value(fbatch->folios[i]);
	if (!any)
		return;
	struct inode *host = mapping->host;
	spin_lock(&host->i_lock);
	xa_lock_irq(&mapping->pages);
	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++) {
		void *entry = fbatch->folios[i];
		if (!xa_is_value(entry))
			continue;
		XA_STATE(xas, &mapping->pages, indices[i]);
		xas_set_update(&xas, workingset_update_node);
		if (xas_load(&xas) == entry)
			xas_store(&xas, nullptr);
	}
	xa_unlock_irq(&mapping->pages);
	spin_unlock(&host->i_lock);
}

// Drops the value entries from the batch (they hold no reference).
void remove_values(struct folio_batch *fbatch, unsigned long *indices)
{
	unsigned int j = 0;
	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++) {
		if (xa_is_value(fbatch->folios[i]))
			continue;
		fbatch->folios[j] = fbatch->folios[i];
		indices[j] = indices[i];
		j++;
	}
	fbatch->nr = static_cast<unsigned char>(j);
}
} // namespace

void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	if (mapping_empty(mapping))
		return;
	unsigned long indices[PAGEVEC_SIZE];
	struct folio_batch fbatch;
	const unsigned long start = static_cast<unsigned long>((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
	unsigned long end;
	if (lend == -1) {
		end = ULONG_MAX;
		// To the end: every comparison below sees the largest offset.
		lend = S64_MAX;
	} else {
		end = static_cast<unsigned long>((lend + 1) >> PAGE_SHIFT);
	}

	// Whole pages that can be locked at once.
	folio_batch_init(&fbatch);
	unsigned long index = start;
	while (index < end && find_lock_entries(mapping, &index, end - 1, &fbatch, indices)) {
		clear_shadow_entries(mapping, &fbatch, indices);
		remove_values(&fbatch, indices);
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			struct folio *folio = fbatch.folios[i];
			truncate_cleanup_folio(folio);
			filemap_remove_folio(folio);
			folio_unlock(folio);
		}
		folio_batch_release(&fbatch);
		cond_resched();
	}

	// The partial pages at the edges.
	bool same_folio = (lstart >> PAGE_SHIFT) == (lend >> PAGE_SHIFT);
	struct folio *folio = __filemap_get_folio(mapping, static_cast<unsigned long>(lstart >> PAGE_SHIFT), FGP_LOCK, 0);
	if (!IS_ERR(folio)) {
		same_folio = lend < folio_pos(folio) + static_cast<loff_t>(folio_size(folio));
		if (folio_mapping_of(folio) == mapping)
			truncate_inode_partial_folio(folio, lstart, lend);
		folio_unlock(folio);
		folio_put(folio);
	}
	if (!same_folio && lend != S64_MAX) {
		folio = __filemap_get_folio(mapping, static_cast<unsigned long>(lend >> PAGE_SHIFT), FGP_LOCK, 0);
		if (!IS_ERR(folio)) {
			if (folio_mapping_of(folio) == mapping)
				truncate_inode_partial_folio(folio, lstart, lend);
			folio_unlock(folio);
			folio_put(folio);
		}
	}

	// Whatever the fast pass skipped, sleeping on locks and writeback.
	index = start;
	while (index < end) {
		cond_resched();
		if (!find_get_entries(mapping, &index, end - 1, &fbatch, indices)) {
			if (index == start)
				break;
			index = start;
			continue;
		}
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			struct folio *f = fbatch.folios[i];
			if (xa_is_value(f))
				continue;
			folio_lock(f);
			folio_wait_writeback(f);
			truncate_inode_folio(mapping, f);
			folio_unlock(f);
		}
		clear_shadow_entries(mapping, &fbatch, indices);
		remove_values(&fbatch, indices);
		folio_batch_release(&fbatch);
	}
}

void truncate_inode_pages(struct address_space *mapping, loff_t lstart)
{
	truncate_inode_pages_range(mapping, lstart, -1);
}

void truncate_inode_pages_final(struct address_space *mapping)
{
	mapping_set_exiting(mapping);
	if (!mapping_empty(mapping)) {
		// Every index change begun before the flag was visible is over.
		xa_lock_irq(&mapping->pages);
		xa_unlock_irq(&mapping->pages);
	}
	truncate_inode_pages(mapping, 0);
}

void truncate_pagecache(struct inode *inode, loff_t newsize)
{
	struct address_space *mapping = inode->i_mapping;
	const loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~static_cast<loff_t>(PAGE_SIZE - 1);
	// Private copies are taken out too, and once more after the cache:
	// a copy can be made while the truncation runs.
	unmap_mapping_range(mapping, holebegin, 0, 1);
	truncate_inode_pages(mapping, newsize);
	unmap_mapping_range(mapping, holebegin, 0, 1);
}

void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to)
{
	const unsigned int bsize = 1U << inode->i_blkbits;
	WARN_ON(to > i_size_read(inode));
	if (from >= to || bsize >= PAGE_SIZE)
		return;
	const loff_t rounded = (from + bsize - 1) & ~static_cast<loff_t>(bsize - 1);
	if (to <= rounded || !(rounded & (PAGE_SIZE - 1)))
		return;
	struct folio *folio = filemap_lock_folio(inode->i_mapping, static_cast<unsigned long>(from >> PAGE_SHIFT));
	if (IS_ERR(folio))
		return;
	// The blocks past the old end were never allocated: take the page out
	// of every mapping so that the next write through one faults.
	if (folio_mapped(folio)) {
		unmap_mapping_folio(folio);
		folio_mark_dirty(folio);
	}
	folio_unlock(folio);
	folio_put(folio);
}

void truncate_setsize(struct inode *inode, loff_t newsize)
{
	const loff_t oldsize = inode->i_size;
	i_size_write(inode, newsize);
	if (newsize > oldsize)
		pagecache_isize_extended(inode, oldsize, newsize);
	truncate_pagecache(inode, newsize);
}

void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend)
{
	struct address_space *mapping = inode->i_mapping;
	const loff_t unmap_start = (lstart + PAGE_SIZE - 1) & ~static_cast<loff_t>(PAGE_SIZE - 1);
	const loff_t unmap_end = ((lend + 1) & ~static_cast<loff_t>(PAGE_SIZE - 1)) - 1;
	// Private copies survive a hole punch.
	if (unmap_end > unmap_start)
		unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
	truncate_inode_pages_range(mapping, lstart, lend);
}

// ---- Invalidation ----

namespace {
// Removes a clean, unused folio (locked); 1 if it went.
long mapping_evict_folio(struct address_space *mapping, struct folio *folio)
{
	if (!mapping || folio_test_dirty(folio) || folio_test_writeback(folio))
		return 0;
	int refs = static_cast<int>(folio_nr_pages(folio)) + 1;
	if (folio_test_private(folio) || folio_test_private_2(folio))
		refs++;
	if (folio_ref_count(folio) > refs || folio_mapped(folio))
		return 0;
	if (!filemap_release_folio(folio, 0))
		return 0;
	struct inode *host = mapping->host;
	spin_lock(&host->i_lock);
	xa_lock_irq(&mapping->pages);
	if (folio_test_dirty(folio) || folio_ref_count(folio) > refs) {
		xa_unlock_irq(&mapping->pages);
		spin_unlock(&host->i_lock);
		return 0;
	}
	__filemap_remove_folio(folio, nullptr);
	xa_unlock_irq(&mapping->pages);
	spin_unlock(&host->i_lock);
	filemap_free_folio(mapping, folio);
	return 1;
}
} // namespace

unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long end)
{
	return mapping_try_invalidate(mapping, start, end, nullptr);
}

unsigned long mapping_try_invalidate(struct address_space *mapping, unsigned long start, unsigned long end,
				     unsigned long *nr_failed)
{
	unsigned long indices[PAGEVEC_SIZE];
	struct folio_batch fbatch;
	unsigned long count = 0;
	unsigned long index = start;
	folio_batch_init(&fbatch);
	while (find_lock_entries(mapping, &index, end, &fbatch, indices)) {
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			struct folio *folio = fbatch.folios[i];
			if (xa_is_value(folio)) {
				count++;
				continue;
			}
			const long ret = mapping_evict_folio(mapping, folio);
			folio_unlock(folio);
			if (!ret) {
				deactivate_file_folio(folio);
				if (nr_failed)
					(*nr_failed)++;
			}
			count += static_cast<unsigned long>(ret);
		}
		clear_shadow_entries(mapping, &fbatch, indices);
		remove_values(&fbatch, indices);
		folio_batch_release(&fbatch);
		cond_resched();
	}
	return count;
}

int invalidate_inode_pages2_range(struct address_space *mapping, unsigned long start, unsigned long end)
{
	unsigned long indices[PAGEVEC_SIZE];
	struct folio_batch fbatch;
	int ret = 0;
	bool unmapped_all = false;
	if (mapping_empty(mapping))
		return 0;
	folio_batch_init(&fbatch);
	unsigned long index = start;
	while (find_get_entries(mapping, &index, end, &fbatch, indices)) {
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			struct folio *folio = fbatch.folios[i];
			if (xa_is_value(folio))
				continue;
			if (!unmapped_all && folio_mapped(folio)) {
				unmap_mapping_pages(mapping, indices[i], end - indices[i] + 1, false);
				unmapped_all = true;
			}
			folio_lock(folio);
			if (folio_mapping_of(folio) != mapping) {
				folio_unlock(folio);
				continue;
			}
			folio_wait_writeback(folio);
			if (folio_mapped(folio))
				unmap_mapping_folio(folio);
			BUG_ON(folio_mapped(folio));
			int ret2 = 0;
			if (!filemap_release_folio(folio, GFP_KERNEL)) {
				ret2 = -EBUSY;
			} else {
				struct inode *host = mapping->host;
				spin_lock(&host->i_lock);
				xa_lock_irq(&mapping->pages);
				if (folio_test_dirty(folio)) {
					ret2 = -EBUSY;
					xa_unlock_irq(&mapping->pages);
					spin_unlock(&host->i_lock);
				} else {
					__filemap_remove_folio(folio, nullptr);
					xa_unlock_irq(&mapping->pages);
					spin_unlock(&host->i_lock);
					filemap_free_folio(mapping, folio);
				}
			}
			if (ret2 < 0)
				ret = ret2;
			folio_unlock(folio);
		}
		clear_shadow_entries(mapping, &fbatch, indices);
		remove_values(&fbatch, indices);
		folio_batch_release(&fbatch);
		cond_resched();
	}
	return ret;
}
