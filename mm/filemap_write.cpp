// The buffered write loop and the generic write_iter built on it, the
// direct write that keeps the cache coherent, and starting and waiting
// for writeback over byte ranges.
#include <kavro/bug.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/mm_page.h>
#include <kavro/pagemap.h>
#include <kavro/read_write.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include <kavro/uio.h>
#include <x86/page.h>

namespace {
constexpr loff_t LLONG_MAX_POS = S64_MAX;

bool mapping_has_pages(const struct address_space *mapping) { return mapping->nr_pages != 0; }

} // namespace

int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int mode)
{
	// Only file systems with a writepages operation write anything back;
	// the others keep their dirty pages in memory.
	if (!mapping->ops->writepages || !xa_marked(&mapping->pages, PAGECACHE_TAG_DIRTY))
		return 0;
	struct {
		long nr_to_write;
		loff_t range_start, range_end;
		int sync_mode;
	} wbc = {0x7fffffff, start, end, mode};
	return mapping->ops->writepages(mapping, &wbc);
}

namespace {

void __filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	unsigned long index = static_cast<unsigned long>(start_byte >> PAGE_SHIFT);
	const unsigned long end = static_cast<unsigned long>(end_byte >> PAGE_SHIFT);
	if (end_byte < start_byte)
		return;
	struct folio_batch fbatch;
	folio_batch_init(&fbatch);
	while (index <= end) {
		const unsigned int nr = filemap_get_folios_tag(mapping, &index, end, PAGECACHE_TAG_WRITEBACK, &fbatch);
		if (!nr)
			break;
		for (unsigned int i = 0; i < nr; i++)
			folio_wait_writeback(fbatch.folios[i]);
		folio_batch_release(&fbatch);
		cond_resched();
	}
}

} // namespace

int filemap_fdatawrite(struct address_space *mapping)
{
	return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX_POS, WB_SYNC_ALL);
}

int filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	__filemap_fdatawait_range(mapping, start_byte, end_byte);
	return filemap_check_errors(mapping);
}

namespace {
// Writes the range back and waits for it; the error of starting writeback.
// An -EIO there skips the wait (the recorded errors are still consumed by
// the callers).
int write_and_wait_pages(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	if (!mapping_has_pages(mapping))
		return 0;
	const int err = __filemap_fdatawrite_range(mapping, lstart, lend, WB_SYNC_ALL);
	if (err != -EIO)
		__filemap_fdatawait_range(mapping, lstart, lend);
	return err;
}
} // namespace

int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	if (lend < lstart)
		return 0;
	const int err = write_and_wait_pages(mapping, lstart, lend);
	const int err2 = filemap_check_errors(mapping);
	return err ? err : err2;
}

int file_write_and_wait_range(struct file *file, loff_t lstart, loff_t lend)
{
	if (lend < lstart)
		return 0;
	const int err = write_and_wait_pages(file->f_mapping, lstart, lend);
	const int err2 = file_check_and_advance_wb_err(file);
	return err ? err : err2;
}

int kiocb_write_and_wait(struct kiocb *iocb, size_t count)
{
	struct address_space *mapping = iocb->ki_filp->f_mapping;
	const loff_t pos = iocb->ki_pos;
	const loff_t end = pos + static_cast<loff_t>(count) - 1;
	if (iocb->ki_flags & IOCB_NOWAIT) {
		if (mapping_has_pages(mapping) &&
		    (xa_marked(&mapping->pages, PAGECACHE_TAG_DIRTY) ||
		     xa_marked(&mapping->pages, PAGECACHE_TAG_WRITEBACK)) &&
		    filemap_range_has_writeback(mapping, pos, end))
			return -EAGAIN;
		return 0;
	}
	return filemap_write_and_wait_range(mapping, pos, end);
}

namespace {
int filemap_invalidate_pages(struct address_space *mapping, loff_t pos, loff_t end, bool nowait)
{
	if (nowait) {
		if (filemap_range_has_page(mapping, pos, end))
			return -EAGAIN;
	} else if (end >= pos) {
		const int ret = filemap_write_and_wait_range(mapping, pos, end);
		if (ret)
			return ret;
	}
	return invalidate_inode_pages2_range(mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT),
					     static_cast<unsigned long>(end >> PAGE_SHIFT));
}

ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	loff_t pos = iocb->ki_pos;
	size_t write_len = iov_iter_count(from);
	int err = filemap_invalidate_pages(mapping, pos, pos + static_cast<loff_t>(write_len) - 1,
					   iocb->ki_flags & IOCB_NOWAIT);
	if (err) {
		// A page that cannot be dropped: the caller writes through the cache.
		return err == -EBUSY ? 0 : err;
	}
	ssize_t written = mapping->ops->direct_IO(iocb, from);
	if (written > 0) {
		// Pages read or faulted in during the write are stale now.
		if (mapping_has_pages(mapping) &&
		    invalidate_inode_pages2_range(mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT),
						  static_cast<unsigned long>((pos + written - 1) >> PAGE_SHIFT)))
			mapping_set_error(mapping, -EIO);
		pos += written;
		write_len -= static_cast<size_t>(written);
		if (pos > i_size_read(inode) && !S_ISBLK(inode->i_mode)) {
			i_size_write(inode, pos);
			__mark_inode_dirty(inode, INS_DIRTY_ALL);
		}
		iocb->ki_pos = pos;
	}
	if (written != -EIOCBQUEUED)
		iov_iter_revert(from, write_len - iov_iter_count(from));
	return written;
}
} // namespace

ssize_t generic_perform_write(struct kiocb *iocb, struct iov_iter *i)
{
	struct file *file = iocb->ki_filp;
	loff_t pos = iocb->ki_pos;
	struct address_space *mapping = file->f_mapping;
	const struct mapping_operations *a_ops = mapping->ops;
	size_t chunk = PAGE_SIZE;
	ssize_t written = 0;
	ssize_t status = 0;
	do {
		size_t offset = static_cast<size_t>(pos & static_cast<loff_t>(chunk - 1));
		size_t bytes = chunk - offset;
		if (bytes > iov_iter_count(i))
			bytes = iov_iter_count(i);
	retry:
		balance_dirty_pages_ratelimited(mapping);
		// Fault the source in before locking the destination: copying
		// from a page of this very file under its lock would deadlock.
		if (fault_in_iov_iter_readable(i, bytes) == bytes) {
			status = -EFAULT;
			break;
		}
		if (fatal_signal_pending(get_current())) {
			status = -EINTR;
			break;
		}
		struct folio *folio;
		void *fsdata = nullptr;
		status = a_ops->write_begin(file, mapping, pos, static_cast<unsigned int>(bytes), &folio, &fsdata);
		if (status < 0)
			break;
		offset = static_cast<size_t>(pos - folio_pos(folio));
		if (bytes > folio_size(folio) - offset)
			bytes = folio_size(folio) - offset;
		if (mapping_writably_mapped(mapping))
			smp_mb();
		const size_t copied = copy_page_from_iter_atomic(&folio->page, offset, bytes, i);
		status = a_ops->write_end(file, mapping, pos, static_cast<unsigned int>(bytes),
					  static_cast<unsigned int>(copied), folio, fsdata);
		if (status != static_cast<ssize_t>(copied)) {
			iov_iter_revert(i, copied - static_cast<size_t>(status > 0 ? status : 0));
			if (status < 0)
				break;
		}
		cond_resched();
		if (status == 0) {
			if (copied) {
				// A short copy the file system rejected: try again
				// with what could be copied.
				bytes = copied;
				goto retry;
			}
		} else {
			pos += status;
			written += status;
		}
	} while (iov_iter_count(i));
	if (!written)
		return status;
	iocb->ki_pos += written;
	return written;
}

ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	int ret = file_remove_privs(file);
	if (ret)
		return ret;
	ret = file_update_time(file);
	if (ret)
		return ret;
	if ((iocb->ki_flags & KIO_DIRECT) && mapping->ops->direct_IO) {
		const ssize_t written = generic_file_direct_write(iocb, from);
		if (written < 0 || !iov_iter_count(from))
			return written;
		const loff_t direct_end = iocb->ki_pos;
		const ssize_t buffered = generic_perform_write(iocb, from);
		if (buffered < 0)
			return written ? written : buffered;
		// The buffered part reaches the device and leaves the cache, as
		// the direct part did.
		const int err = filemap_write_and_wait_range(mapping, direct_end, iocb->ki_pos - 1);
		if (!err)
			invalidate_mapping_pages(mapping, static_cast<unsigned long>(direct_end >> PAGE_SHIFT),
						 static_cast<unsigned long>((iocb->ki_pos - 1) >> PAGE_SHIFT));
		return written + buffered;
	}
	return generic_perform_write(iocb, from);
}

ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file->f_mapping->host;
	inode_lock(inode);
	ssize_t ret = generic_write_checks(iocb, from);
	if (ret > 0)
		ret = __generic_file_write_iter(iocb, from);
	inode_unlock(inode);
	if (ret > 0 && ((iocb->ki_flags & (KIO_DSYNC | KIO_SYNC)) || (inode->i_sb->s_flags & SBF_SYNCHRONOUS) ||
			(inode->i_flags & INF_SYNC))) {
		const int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1,
						(iocb->ki_flags & KIO_SYNC) ? 0 : 1);
		if (err)
			return err;
	}
	return ret;
}
