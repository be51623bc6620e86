// The file read path and file-mapping faults: buffered reads through the
// page cache, the fault and fault-around operations of file mappings, the
// synchronous read-one-folio family and hole/data seeking over the cache.
#include <kavro/bug.h>
#include <kavro/file.h>
#include <kavro/sched_mm.h>
#include <kavro/shmem_fs.h>
#include <kavro/fs.h>
#include <kavro/mm.h>
#include <kavro/mm_page.h>
#include <kavro/page_alloc.h>
#include <kavro/pagemap.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include <kavro/uio.h>
#include <kavro/vmstat.h>
#include <x86/pgtable.h>

namespace {
bool current_fatal_signal() { return fatal_signal_pending(get_current()); }

void file_accessed(struct file *file)
{
	if (!(file->f_flags & O_KEEP_ATIME))
		touch_atime(&file->f_path);
}

// Whether byte positions a and b lie in the same folio-sized block.
bool pos_same_folio(loff_t a, loff_t b, const struct folio *folio)
{
	const unsigned int shift = PAGE_SHIFT + folio_order_of(folio);
	return (a >> shift) == (b >> shift);
}

void drop_batch_last(struct folio_batch *fbatch)
{
	fbatch->nr--;
}
} // namespace

int filemap_read_folio(struct file *file, int (*filler)(struct file *, struct folio *), struct folio *folio)
{
	int error = filler(file, folio);
	if (error)
		return error;
	error = folio_wait_locked_killable(folio);
	if (error)
		return error;
	if (folio_test_uptodate(folio))
		return 0;
	// A read error shrinks the readahead window.
	if (file)
		file_ra(file)->ra_pages /= 4;
	return -EIO;
}

namespace {
int filemap_create_folio(struct file *file, struct address_space *mapping, unsigned long index,
			 struct folio_batch *fbatch)
{
	struct page *page = alloc_pages(mapping_gfp_mask(mapping), 0);
	if (!page)
		return -ENOMEM;
	struct folio *folio = page_folio(page);
	// Held shared so that truncation cannot remove the folio while it is
	// filled, nor see it re-added behind it.
	filemap_invalidate_lock_shared(mapping);
	int error = filemap_add_folio(mapping, folio, index, mapping_gfp_mask(mapping) & GFP_KERNEL);
	if (error == -EEXIST)
		error = AOP_TRUNCATED_PAGE;
	if (!error)
		error = filemap_read_folio(file, mapping->ops->read_folio, folio);
	filemap_invalidate_unlock_shared(mapping);
	if (error) {
		folio_put(folio);
		return error;
	}
	folio_batch_add(fbatch, folio);
	return 0;
}

bool filemap_range_uptodate(struct address_space *mapping, loff_t pos, size_t count, struct folio *folio,
			    bool need_uptodate)
{
	if (folio_test_uptodate(folio))
		return true;
	if (need_uptodate || !mapping->ops->is_partially_uptodate)
		return false;
	if (mapping->host->i_blkbits >= PAGE_SHIFT + folio_order_of(folio))
		return false;
	size_t from, len;
	if (folio_pos(folio) > pos) {
		len = count - static_cast<size_t>(folio_pos(folio) - pos);
		from = 0;
	} else {
		from = static_cast<size_t>(pos - folio_pos(folio));
		len = count;
	}
	return mapping->ops->is_partially_uptodate(folio, from, len);
}

// Brings the batch's last (not up-to-date) folio up to date.
int filemap_update_page(struct kiocb *iocb, struct address_space *mapping, size_t count, struct folio *folio,
			bool need_uptodate)
{
	int error;
	if (iocb->ki_flags & IOCB_NOWAIT) {
		if (!down_read_trylock(&mapping->invalidate_lock))
			return -EAGAIN;
	} else {
		filemap_invalidate_lock_shared(mapping);
	}
	if (!folio_trylock(folio)) {
		error = -EAGAIN;
		if (iocb->ki_flags & (IOCB_NOWAIT | IOCB_NOIO))
			goto unlock_mapping;
		if (!(iocb->ki_flags & IOCB_WAITQ)) {
			filemap_invalidate_unlock_shared(mapping);
			// Wait for the reader holding the lock (readahead I/O in
			// flight), then look the folio up again.
			folio_wait_bit_common(folio, PG_locked, TASK_KILLABLE, FOLIO_WAIT_DROP);
			return AOP_TRUNCATED_PAGE;
		}
		// No asynchronous re-drive exists for waitq reads here: they
		// are told to come back.
		goto unlock_mapping;
	}
	error = AOP_TRUNCATED_PAGE;
	if (!folio_mapping_of(folio))
		goto unlock;
	error = 0;
	if (filemap_range_uptodate(mapping, iocb->ki_pos, count, folio, need_uptodate))
		goto unlock;
	error = -EAGAIN;
	if (iocb->ki_flags & (IOCB_NOIO | IOCB_NOWAIT | IOCB_WAITQ))
		goto unlock;
	error = filemap_read_folio(iocb->ki_filp, mapping->ops->read_folio, folio);
	goto unlock_mapping;
unlock:
	folio_unlock(folio);
unlock_mapping:
	filemap_invalidate_unlock_shared(mapping);
	if (error == AOP_TRUNCATED_PAGE)
		folio_put(folio);
	return error;
}
} // namespace

int filemap_get_pages(struct kiocb *iocb, size_t count, struct folio_batch *fbatch, bool need_uptodate)
{
	struct file *filp = iocb->ki_filp;
	struct address_space *mapping = filp->f_mapping;
	struct file_ra_state *ra = file_ra(filp);
	unsigned long index = static_cast<unsigned long>(iocb->ki_pos >> PAGE_SHIFT);
	const unsigned long last_index =
		static_cast<unsigned long>((iocb->ki_pos + static_cast<loff_t>(count) + PAGE_SIZE - 1) >> PAGE_SHIFT);
	int err;
retry:
	if (current_fatal_signal())
		return -EINTR;
	filemap_get_read_batch(mapping, index, last_index - 1, fbatch);
	if (!folio_batch_count(fbatch)) {
		if (iocb->ki_flags & IOCB_NOIO)
			return -EAGAIN;
		unsigned int saved = 0;
		if (iocb->ki_flags & IOCB_NOWAIT)
			saved = memalloc_noio_save();
		struct readahead_control ractl = {filp, mapping, ra, index, 0, 0};
		page_cache_sync_ra(&ractl, last_index - index);
		if (iocb->ki_flags & IOCB_NOWAIT)
			memalloc_noio_restore(saved);
		filemap_get_read_batch(mapping, index, last_index - 1, fbatch);
	}
	if (!folio_batch_count(fbatch)) {
		if (iocb->ki_flags & (IOCB_NOWAIT | IOCB_WAITQ))
			return -EAGAIN;
		err = filemap_create_folio(filp, mapping, static_cast<unsigned long>(iocb->ki_pos >> PAGE_SHIFT), fbatch);
		if (err == AOP_TRUNCATED_PAGE)
			goto retry;
		return err;
	}
	{
		struct folio *folio = fbatch->folios[folio_batch_count(fbatch) - 1];
		if (folio_test_readahead(folio)) {
			if (iocb->ki_flags & IOCB_NOIO) {
				err = -EAGAIN;
				goto err;
			}
			struct readahead_control ractl = {filp, mapping, ra, folio_index(folio), 0, 0};
			page_cache_async_ra(&ractl, folio, last_index - folio_index(folio));
		}
		if (!folio_test_uptodate(folio)) {
			if ((iocb->ki_flags & IOCB_WAITQ) && folio_batch_count(fbatch) > 1)
				iocb->ki_flags |= IOCB_NOWAIT;
			err = filemap_update_page(iocb, mapping, count, folio, need_uptodate);
			if (err)
				goto err;
		}
	}
	return 0;
err:
	if (err < 0)
		folio_put(fbatch->folios[folio_batch_count(fbatch) - 1]);
	drop_batch_last(fbatch);
	if (folio_batch_count(fbatch))
		return 0;
	if (err == AOP_TRUNCATED_PAGE)
		goto retry;
	return err;
}

ssize_t filemap_read(struct kiocb *iocb, struct iov_iter *iter, ssize_t already_read)
{
	struct file *filp = iocb->ki_filp;
	struct file_ra_state *ra = file_ra(filp);
	struct address_space *mapping = filp->f_mapping;
	struct inode *inode = mapping->host;
	const loff_t maxbytes = inode->i_sb->s_maxbytes;
	struct folio_batch fbatch;
	int error = 0;
	if (iocb->ki_pos >= maxbytes || !iov_iter_count(iter))
		return 0;
	if (static_cast<u64>(iov_iter_count(iter)) > static_cast<u64>(maxbytes - iocb->ki_pos))
		iov_iter_truncate(iter, static_cast<size_t>(maxbytes - iocb->ki_pos));
	folio_batch_init(&fbatch);
	loff_t last_pos = ra->prev_pos;
	loff_t isize;
	do {
		cond_resched();
		if ((iocb->ki_flags & IOCB_WAITQ) && already_read)
			iocb->ki_flags |= IOCB_NOWAIT;
		if (iocb->ki_pos >= i_size_read(inode))
			break;
		error = filemap_get_pages(iocb, iov_iter_count(iter), &fbatch, false);
		if (error < 0)
			break;
		// The size is read again after the folios were found: a
		// truncation meanwhile must not let stale data be seen.
		isize = i_size_read(inode);
		if (iocb->ki_pos >= isize)
			goto put_folios;
		{
			loff_t end_offset = iocb->ki_pos + static_cast<loff_t>(iov_iter_count(iter));
			if (end_offset > isize)
				end_offset = isize;
			if (!pos_same_folio(iocb->ki_pos, last_pos - 1, fbatch.folios[0]))
				folio_mark_accessed(fbatch.folios[0]);
			for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
				struct folio *folio = fbatch.folios[i];
				const size_t fsize = folio_size(folio);
				const size_t offset = static_cast<size_t>(iocb->ki_pos & static_cast<loff_t>(fsize - 1));
				if (end_offset <= folio_pos(folio))
					break;
				size_t bytes = fsize - offset;
				if (static_cast<u64>(end_offset - iocb->ki_pos) < bytes)
					bytes = static_cast<size_t>(end_offset - iocb->ki_pos);
				if (i > 0)
					folio_mark_accessed(folio);
				const size_t copied = copy_page_to_iter(&folio->page, offset, bytes, iter);
				already_read += static_cast<ssize_t>(copied);
				iocb->ki_pos += static_cast<loff_t>(copied);
				last_pos = iocb->ki_pos;
				if (copied < bytes) {
					error = -EFAULT;
					break;
				}
			}
		}
	put_folios:
		folio_batch_release(&fbatch);
	} while (iov_iter_count(iter) && iocb->ki_pos < isize && !error);
	file_accessed(filp);
	ra->prev_pos = last_pos;
	return already_read ? already_read : error;
}

ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	size_t count = iov_iter_count(iter);
	ssize_t retval = 0;
	if (!count)
		return 0;
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	if ((iocb->ki_flags & KIO_DIRECT) && mapping->ops->direct_IO) {
		struct inode *inode = mapping->host;
		retval = kiocb_write_and_wait(iocb, count);
		if (retval < 0)
			return retval;
		file_accessed(file);
		retval = mapping->ops->direct_IO(iocb, iter);
		if (retval >= 0) {
			iocb->ki_pos += retval;
			count -= static_cast<size_t>(retval);
		}
		if (retval != -EIOCBQUEUED)
			iov_iter_revert(iter, count - iov_iter_count(iter));
		if (retval < 0 || !count || iocb->ki_pos >= i_size_read(inode))
			return retval;
	}
	return filemap_read(iocb, iter, retval);
}

// ---- Mapping files ----

const struct vma_operations generic_file_vm_ops = {
	.fault = filemap_fault,
	.map_pages = filemap_map_pages,
	.page_mkwrite = filemap_page_mkwrite,
};

int generic_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	if (!file->f_mapping->ops->read_folio)
		return -ENOEXEC;
	file_accessed(file);
	vma->ops = &generic_file_vm_ops;
	return 0;
}

int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma)
{
	if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE))
		return -EINVAL;
	return generic_file_mmap(file, vma);
}

namespace {
// Releases mmap_lock for I/O once per fault when the fault may be
// retried; the file is pinned meanwhile. Returns the pinned file or null.
struct file *maybe_unlock_mmap_for_io(struct vm_fault_ctx *vmf, struct file *fpin)
{
	const unsigned int flags = vmf->flags;
	if (fpin)
		return fpin;
	if ((flags & (FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT)) == FAULT_FLAG_ALLOW_RETRY &&
	    !(flags & FAULT_FLAG_TRIED)) {
		fpin = get_file(vmf->vma->file);
		mmap_read_unlock(vmf->vma->owner_mm);
	}
	return fpin;
}

// Locks the folio, possibly releasing mmap_lock: false when the fault
// must be retried (*fpin tells whether the lock was released).
bool lock_folio_maybe_drop_mmap(struct vm_fault_ctx *vmf, struct folio *folio, struct file **fpin)
{
	if (folio_trylock(folio))
		return true;
	if (vmf->flags & FAULT_FLAG_RETRY_NOWAIT)
		return false;
	*fpin = maybe_unlock_mmap_for_io(vmf, *fpin);
	if (vmf->flags & FAULT_FLAG_KILLABLE) {
		if (__folio_lock_killable(folio)) {
			if (!*fpin)
				mmap_read_unlock(vmf->vma->owner_mm);
			return false;
		}
	} else {
		__folio_lock(folio);
	}
	return true;
}

struct file *do_sync_mmap_readahead(struct vm_fault_ctx *vmf)
{
	struct file *file = vmf->vma->file;
	struct file_ra_state *ra = file_ra(file);
	struct file *fpin = nullptr;
	const unsigned long vm_flags = vmf->vma->vm_flags;
	if ((vm_flags & VM_RAND_READ) || !ra->ra_pages)
		return fpin;
	struct readahead_control ractl = {file, file->f_mapping, ra, vmf->pgoff, 0, 0};
	if (vm_flags & VM_SEQ_READ) {
		fpin = maybe_unlock_mmap_for_io(vmf, fpin);
		page_cache_sync_ra(&ractl, ra->ra_pages);
		return fpin;
	}
	unsigned int mmap_miss = READ_ONCE(ra->mmap_miss);
	if (mmap_miss < 1000)
		WRITE_ONCE(ra->mmap_miss, ++mmap_miss);
	// A file that misses this often does not pay for read-around.
	if (mmap_miss > 100)
		return fpin;
	fpin = maybe_unlock_mmap_for_io(vmf, fpin);
	ra->start = vmf->pgoff > ra->ra_pages / 2 ? vmf->pgoff - ra->ra_pages / 2 : 0;
	ra->size = ra->ra_pages;
	ra->async_size = ra->ra_pages / 4;
	ractl.index = ra->start;
	page_cache_ra_order(&ractl, ra, 0);
	return fpin;
}

struct file *do_async_mmap_readahead(struct vm_fault_ctx *vmf, struct folio *folio)
{
	struct file *file = vmf->vma->file;
	struct file_ra_state *ra = file_ra(file);
	struct file *fpin = nullptr;
	if ((vmf->vma->vm_flags & VM_RAND_READ) || !ra->ra_pages)
		return fpin;
	const unsigned int mmap_miss = READ_ONCE(ra->mmap_miss);
	if (mmap_miss)
		WRITE_ONCE(ra->mmap_miss, mmap_miss - 1);
	if (folio_test_readahead(folio)) {
		fpin = maybe_unlock_mmap_for_io(vmf, fpin);
		struct readahead_control ractl = {file, file->f_mapping, ra, vmf->pgoff, 0, 0};
		page_cache_async_ra(&ractl, folio, ra->ra_pages);
	}
	return fpin;
}

unsigned long pages_in_file(struct inode *inode)
{
	return static_cast<unsigned long>((i_size_read(inode) + PAGE_SIZE - 1) >> PAGE_SHIFT);
}
} // namespace

vm_fault_t filemap_fault(struct vm_fault_ctx *vmf)
{
	struct file *file = vmf->vma->file;
	struct file *fpin = nullptr;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	const unsigned long index = vmf->pgoff;
	struct folio *folio = nullptr;
	vm_fault_t ret = 0;
	bool mapping_locked = false;
	int error;

	if (index >= pages_in_file(inode))
		return VM_FAULT_SIGBUS;
	folio = static_cast<struct folio *>(filemap_get_entry(mapping, index));
	if (xa_is_value(folio))
		folio = nullptr;
	if (folio) {
		if (!(vmf->flags & FAULT_FLAG_TRIED))
			fpin = do_async_mmap_readahead(vmf, folio);
		if (!folio_test_uptodate(folio)) {
			filemap_invalidate_lock_shared(mapping);
			mapping_locked = true;
		}
	} else {
		count_vm_event(PGMAJFAULT);
		ret = VM_FAULT_MAJOR;
		fpin = do_sync_mmap_readahead(vmf);
	retry_find:
		if (!mapping_locked) {
			filemap_invalidate_lock_shared(mapping);
			mapping_locked = true;
		}
		folio = __filemap_get_folio(mapping, index, FGP_CREAT | FGP_FOR_MMAP, vmf->gfp);
		if (IS_ERR(folio)) {
			folio = nullptr;
			if (fpin)
				goto out_retry;
			filemap_invalidate_unlock_shared(mapping);
			return VM_FAULT_OOM;
		}
	}
	if (!lock_folio_maybe_drop_mmap(vmf, folio, &fpin))
		goto out_retry;
	// Truncated meanwhile?
	if (folio_mapping_of(folio) != mapping) {
		folio_unlock(folio);
		folio_put(folio);
		folio = nullptr;
		goto retry_find;
	}
	if (!folio_test_uptodate(folio)) {
		if (!mapping_locked) {
			// It was up to date when found, and no longer is.
			folio_unlock(folio);
			folio_put(folio);
			folio = nullptr;
			goto retry_find;
		}
		fpin = maybe_unlock_mmap_for_io(vmf, fpin);
		folio_clear_readahead(folio);
		error = filemap_read_folio(file, mapping->ops->read_folio, folio);
		folio_put(folio);
		folio = nullptr;
		if (fpin)
			goto out_retry;
		if (!error || error == AOP_TRUNCATED_PAGE)
			goto retry_find;
		filemap_invalidate_unlock_shared(mapping);
		return VM_FAULT_SIGBUS;
	}
	if (fpin) {
		folio_unlock(folio);
		goto out_retry;
	}
	if (mapping_locked)
		filemap_invalidate_unlock_shared(mapping);
	// The size again, under the folio lock: a truncation that raced with
	// this fault must not let a page beyond the end be mapped.
	if (index >= pages_in_file(inode)) {
		folio_unlock(folio);
		folio_put(folio);
		return VM_FAULT_SIGBUS;
	}
	vmf->page = folio_page(folio, index - folio_index(folio));
	return ret | VM_FAULT_LOCKED;

out_retry:
	if (folio)
		folio_put(folio);
	if (mapping_locked)
		filemap_invalidate_unlock_shared(mapping);
	if (fpin)
		fput(fpin);
	return ret | VM_FAULT_RETRY;
}

namespace {
// The next folio at or after the cursor, up to end_pgoff, that can be
// mapped without sleeping: up to date, not marked for readahead, inside the
// file, and locked by us. Null when there is none.
struct folio *next_uptodate_folio(struct xa_cursor *xas, struct address_space *mapping, unsigned long end_pgoff)
{
	for (void *entry = xas_find(xas, end_pgoff); entry; entry = xas_find(xas, end_pgoff)) {
		if (xas_retry(xas, entry) || xa_is_value(entry))
			continue;
		auto *folio = static_cast<struct folio *>(entry);
		if (folio_test_locked(folio) || !folio_try_get(folio))
			continue;
		if (folio != xa_load(&mapping->pages, xas->index) || !folio_test_uptodate(folio) ||
		    folio_test_readahead(folio) || !folio_trylock(folio)) {
			folio_put(folio);
			continue;
		}
		if (folio_mapping_of(folio) == mapping && folio_test_uptodate(folio) &&
		    xas->index < pages_in_file(mapping->host))
			return folio;
		folio_unlock(folio);
		folio_put(folio);
	}
	return nullptr;
}
} // namespace

vm_fault_t filemap_map_pages(struct vm_fault_ctx *vmf, unsigned long start_pgoff, unsigned long end_pgoff)
{
	struct vm_area_struct *vma = vmf->vma;
	struct file *file = vma->file;
	struct address_space *mapping = file->f_mapping;
	struct mm_struct *mm = vma->owner_mm;
	const unsigned long nr_file = pages_in_file(mapping->host);
	if (!nr_file)
		return 0;
	const unsigned long file_end = nr_file - 1;
	if (end_pgoff > file_end)
		end_pgoff = file_end;
	vm_fault_t ret = 0;
	unsigned long hits = 0;
	long rss = 0;
	XA_STATE(xas, &mapping->pages, start_pgoff);
	rcu_read_lock();
	struct folio *folio = next_uptodate_folio(&xas, mapping, end_pgoff);
	if (!folio)
		goto out;
	if (pmd_none(*vmf->pmd_slot)) {
		// No table is made for the file's last page: a fault beyond the
		// end must still reach the fault handler and its bus error.
		if ((shmem_mapping(mapping) || file_end >= folio_next_index(folio)) && vmf->prealloc_table)
			pmd_install(mm, vmf->pmd_slot, &vmf->prealloc_table);
	}
	{
		const u64 pmdval = *vmf->pmd_slot;
		if (pmd_none(pmdval) || !(pmdval & _PAGE_PRESENT)) {
			folio_unlock(folio);
			folio_put(folio);
			goto out;
		}
		const unsigned long fault_addr = vmf->addr;
		const unsigned long start_addr = vma->start_addr + ((start_pgoff - vma->page_offset) << PAGE_SHIFT);
		u64 *base = pte_offset_map(pmdval, start_addr);
		vmf->addr = start_addr;
		vmf->pte_slot = base;
		spin_lock(&mm->table_lock);
		do {
			const unsigned long idx = folio_index(folio);
			const unsigned long addr = start_addr + ((idx - start_pgoff) << PAGE_SHIFT);
			// Recently evicted pages do not count: read-around may still
			// be switched off for a file that thrashes.
			if (!folio_test_workingset(folio))
				hits++;
			if (pte_none(base[idx - start_pgoff])) {
				set_pte_range(vmf, folio, folio_page(folio, 0), 1, addr);
				folio_get(folio);
				rss++;
				if (addr == fault_addr)
					ret = VM_FAULT_NOPAGE;
			}
			folio_unlock(folio);
			folio_put(folio);
		} while ((folio = next_uptodate_folio(&xas, mapping, end_pgoff)) != nullptr);
		spin_unlock(&mm->table_lock);
		pte_unmap(base);
		vmf->pte_slot = nullptr;
		vmf->addr = fault_addr;
		add_mm_counter(mm, MM_FILEPAGES, rss);
	}
out:
	rcu_read_unlock();
	{
		struct file_ra_state *ra = file_ra(file);
		const unsigned int miss = READ_ONCE(ra->mmap_miss);
		WRITE_ONCE(ra->mmap_miss, miss > hits ? miss - static_cast<unsigned int>(hits) : 0);
	}
	return ret;
}

vm_fault_t filemap_page_mkwrite(struct vm_fault_ctx *vmf)
{
	struct file *file = vmf->vma->file;
	struct folio *folio = page_folio(vmf->page);
	file_update_time(file);
	folio_lock(folio);
	if (folio_mapping_of(folio) != file->f_mapping) {
		folio_unlock(folio);
		return VM_FAULT_NOPAGE;
	}
	// Dirtied now, so that writeback started meanwhile cannot miss it.
	folio_mark_dirty(folio);
	folio_wait_stable(folio);
	return VM_FAULT_LOCKED;
}

// ---- Reading one folio synchronously ----

namespace {
struct folio *do_read_cache_folio(struct address_space *mapping, unsigned long index,
				  int (*filler)(struct file *, struct folio *), struct file *file, gfp_t gfp)
{
	if (!filler)
		filler = mapping->ops->read_folio;
	for (;;) {
		struct folio *folio = filemap_get_folio(mapping, index);
		if (IS_ERR(folio)) {
			struct page *page = alloc_pages(gfp, 0);
			if (!page)
				return ERR_PTR<struct folio>(-ENOMEM);
			folio = page_folio(page);
			int err = filemap_add_folio(mapping, folio, index, gfp);
			if (err) {
				folio_put(folio);
				if (err == -EEXIST)
					continue;
				return ERR_PTR<struct folio>(err);
			}
		} else if (folio_test_uptodate(folio)) {
			folio_mark_accessed(folio);
			return folio;
		} else {
			if (!folio_trylock(folio)) {
				folio_wait_bit_common(folio, PG_locked, TASK_UNINTERRUPTIBLE, FOLIO_WAIT_DROP);
				continue;
			}
			if (!folio_mapping_of(folio)) {
				folio_unlock(folio);
				folio_put(folio);
				continue;
			}
			if (folio_test_uptodate(folio)) {
				folio_unlock(folio);
				folio_mark_accessed(folio);
				return folio;
			}
		}
		const int err = filemap_read_folio(file, filler, folio);
		if (err) {
			folio_put(folio);
			if (err == AOP_TRUNCATED_PAGE)
				continue;
			return ERR_PTR<struct folio>(err);
		}
		folio_mark_accessed(folio);
		return folio;
	}
}
} // namespace

struct folio *read_cache_folio(struct address_space *mapping, unsigned long index,
			       int (*filler)(struct file *, struct folio *), struct file *file)
{
	return do_read_cache_folio(mapping, index, filler, file, mapping_gfp_mask(mapping));
}

struct folio *mapping_read_folio_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp)
{
	return do_read_cache_folio(mapping, index, nullptr, nullptr, gfp);
}

loff_t mapping_seek_hole_data(struct address_space *mapping, loff_t start, loff_t end, int whence)
{
	constexpr int SEEK_DATA = 3; // SEEK_HOLE is 4
	if (end <= start)
		return -ENXIO;
	const unsigned long max = static_cast<unsigned long>((end - 1) >> PAGE_SHIFT);
	const bool seek_data = whence == SEEK_DATA;
	XA_STATE(xas, &mapping->pages, static_cast<unsigned long>(start >> PAGE_SHIFT));
	rcu_read_lock();
	for (void *entry = xas_find(&xas, max); entry; entry = xas_find(&xas, max)) {
		if (xas_retry(&xas, entry))
			continue;
		const loff_t pos = static_cast<loff_t>(xas.index) << PAGE_SHIFT;
		if (start < pos) {
			if (!seek_data)
				goto unlock;
			start = pos;
		}
		const loff_t size = xa_is_value(entry) ? static_cast<loff_t>(PAGE_SIZE)
						       : static_cast<loff_t>(folio_size(static_cast<struct folio *>(entry)));
		const loff_t next = (pos + size) & ~(size - 1);
		const bool is_data = xa_is_value(entry) || folio_test_uptodate(static_cast<struct folio *>(entry));
		if (is_data == seek_data)
			goto unlock;
		start = next;
		if (start >= end)
			break;
	}
	if (seek_data)
		start = -ENXIO;
unlock:
	rcu_read_unlock();
	if (start > end)
		return end;
	return start;
}
