// tmpfs: file data kept only in the page cache, counted against the
// instance's page and inode limits; the name space, mount options and the
// internal mount with its unnamed files (shared anonymous memory, memory
// files).
#include <kavro/splice.h>
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/cmdline.h>
#include <kavro/cred.h>
#include <kavro/dcache.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/mm.h>
#include <kavro/mm_util.h>
#include <kavro/mmzone.h>
#include <kavro/mount.h>
#include <kavro/page_alloc.h>
#include <kavro/pagemap.h>
#include <kavro/printk.h>
#include <kavro/random.h>
#include <kavro/read_write.h>
#include <kavro/seq_file.h>
#include <kavro/shmem_fs.h>
#include <kavro/posix_acl.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/uio.h>

struct vfsmount *shm_mnt;

namespace {
struct kmem_cache *shmem_inode_cachep;

extern const struct mapping_operations shmem_aops;
extern const struct file_operations shmem_file_operations;
extern const struct inode_operations shmem_inode_operations;
extern const struct inode_operations shmem_dir_inode_operations;
extern const struct inode_operations shmem_special_inode_operations;
extern const struct vma_operations shmem_vm_ops;
extern const struct vma_operations shmem_anon_vm_ops;
extern const struct super_block_operations shmem_ops;
extern struct file_system_type shmem_fs_type;

bool fatal_signal_now() { return fatal_signal_pending(get_current()); }

// ---- Block and inode accounting ----

// Whole-size charges of inodes that reserve their memory up front.
int shmem_acct_size(unsigned long flags, loff_t size)
{
	if (flags & VM_NORESERVE)
		return 0;
	const long pages = static_cast<long>((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	return __vm_enough_memory(0, pages, capable(CAP_SYS_ADMIN)) ? -ENOMEM : 0;
}

void shmem_unacct_size(unsigned long flags, loff_t size)
{
	if (!(flags & VM_NORESERVE))
		vm_unacct_memory(static_cast<long>((size + PAGE_SIZE - 1) >> PAGE_SHIFT));
}

int shmem_reacct_size(unsigned long flags, loff_t oldsize, loff_t newsize)
{
	if (flags & VM_NORESERVE)
		return 0;
	const long oldp = static_cast<long>((oldsize + PAGE_SIZE - 1) >> PAGE_SHIFT);
	const long newp = static_cast<long>((newsize + PAGE_SIZE - 1) >> PAGE_SHIFT);
	if (newp > oldp)
		return __vm_enough_memory(0, newp - oldp, capable(CAP_SYS_ADMIN)) ? -ENOMEM : 0;
	if (newp < oldp)
		vm_unacct_memory(oldp - newp);
	return 0;
}

int shmem_inode_acct_blocks(struct inode *inode, long pages)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	if ((info->info_flags & VM_NORESERVE) && __vm_enough_memory(0, pages, capable(CAP_SYS_ADMIN)))
		return -ENOSPC;
	if (sbinfo->max_blocks &&
	    !percpu_counter_limited_add(&sbinfo->used_blocks, static_cast<s64>(sbinfo->max_blocks), pages)) {
		if (info->info_flags & VM_NORESERVE)
			vm_unacct_memory(pages);
		return -ENOSPC;
	}
	spin_lock(&inode->i_lock);
	inode->i_blocks += static_cast<u64>(pages) * (PAGE_SIZE / 512);
	spin_unlock(&inode->i_lock);
	return 0;
}

void shmem_inode_unacct_blocks(struct inode *inode, long pages)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	spin_lock(&inode->i_lock);
	inode->i_blocks -= static_cast<u64>(pages) * (PAGE_SIZE / 512);
	spin_unlock(&inode->i_lock);
	if (sbinfo->max_blocks)
		percpu_counter_sub(&sbinfo->used_blocks, pages);
	if (info->info_flags & VM_NORESERVE)
		vm_unacct_memory(pages);
}

// Brings the charge in line with the pages still cached: pages that left
// the cache (truncation, eviction) give their blocks back here.
void shmem_recalc_inode(struct inode *inode, long alloced, long swapped)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	spin_lock(&info->info_lock);
	info->allocated_pages += alloced;
	info->swapped_pages += swapped;
	long freed = static_cast<long>(info->allocated_pages) - static_cast<long>(info->swapped_pages) -
		     static_cast<long>(READ_ONCE(inode->i_mapping->nr_pages));
	if (swapped > 0)
		freed += swapped;
	if (freed > 0)
		info->allocated_pages -= freed;
	spin_unlock(&info->info_lock);
	if (freed > 0)
		shmem_inode_unacct_blocks(inode, freed);
}

int shmem_reserve_inode(struct super_block *sb, unsigned long *inop)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	if (sbinfo->internal) {
		if (inop)
			*inop = get_next_ino();
		return 0;
	}
	spin_lock(&sbinfo->stat_lock);
	if (sbinfo->max_inodes) {
		if (sbinfo->free_ispace < BOGO_INODE_SIZE) {
			spin_unlock(&sbinfo->stat_lock);
			return -ENOSPC;
		}
		sbinfo->free_ispace -= BOGO_INODE_SIZE;
	}
	if (inop) {
		unsigned long ino = sbinfo->next_ino++;
		if (!ino)
			ino = sbinfo->next_ino++;
		*inop = ino;
	}
	spin_unlock(&sbinfo->stat_lock);
	return 0;
}

void shmem_free_inode(struct super_block *sb)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	if (sbinfo->max_inodes) {
		spin_lock(&sbinfo->stat_lock);
		sbinfo->free_ispace += BOGO_INODE_SIZE;
		spin_unlock(&sbinfo->stat_lock);
	}
}

// ---- Inodes ----

struct inode *shmem_get_inode(struct mnt_idmap *idmap, struct super_block *sb, struct inode *dir, umode_t mode,
			      kdev_t dev, unsigned long flags)
{
	unsigned long ino;
	int err = shmem_reserve_inode(sb, &ino);
	if (err)
		return ERR_PTR<struct inode>(err);
	struct inode *inode = new_inode(sb);
	if (!inode) {
		shmem_free_inode(sb);
		return ERR_PTR<struct inode>(-ENOSPC);
	}
	inode->i_ino = ino;
	inode_init_owner(idmap, inode, dir, mode);
	inode->i_blocks = 0;
	simple_inode_init_ts(inode);
	inode->i_generation = get_random_u32();
	struct shmem_inode_info *info = SHMEM_I(inode);
	spin_lock_init(&info->info_lock);
	info->seals = F_SEAL_SEAL;
	info->info_flags = static_cast<u32>(flags & VM_NORESERVE);
	info->allocated_pages = info->swapped_pages = 0;
	info->falloc_end = 0;
	info->falloc = nullptr;
	info->creation_time = inode->i_mtime;
	info->attr_flags = dir ? SHMEM_I(dir)->attr_flags & 0xc0 : 0;
	if (info->attr_flags & 0x80)
		inode->i_flags |= INF_NOATIME;
	inode->i_mapping->ops = &shmem_aops;
	mapping_set_gfp_mask(inode->i_mapping, GFP_HIGHUSER_MOVABLE);
	if (SHMEM_SB(sb)->noswap)
		mapping_set_unevictable(inode->i_mapping);
	switch (mode & S_IFMT) {
	default:
		inode->i_op = &shmem_special_inode_operations;
		init_special_inode(inode, mode, dev);
		break;
	case S_IFREG:
		inode->i_op = &shmem_inode_operations;
		inode->i_fop = &shmem_file_operations;
		break;
	case S_IFDIR:
		inc_nlink(inode);
		inode->i_size = 2 * BOGO_DIRENT_SIZE;
		inode->i_op = &shmem_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		break;
	case S_IFLNK:
		break;
	}
	return inode;
}

struct inode *shmem_alloc_inode(struct super_block *sb)
{
	auto *info = static_cast<struct shmem_inode_info *>(kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL));
	if (!info)
		return nullptr;
	simple_xattrs_init(&info->xattrs);
	return &info->vfs_inode;
}

void shmem_free_in_core_inode(struct inode *inode)
{
	if (S_ISLNK(inode->i_mode))
		kfree(inode->i_link);
	kmem_cache_free(shmem_inode_cachep, SHMEM_I(inode));
}

void shmem_init_inode(void *foo)
{
	auto *info = static_cast<struct shmem_inode_info *>(foo);
	inode_init_once(&info->vfs_inode);
}

} // namespace

bool shmem_mapping(const struct address_space *mapping) { return mapping && mapping->ops == &shmem_aops; }
bool shmem_file(const struct file *file) { return file && file->f_op == &shmem_file_operations; }

// ---- The folio at an index ----

int shmem_get_folio_gfp(struct inode *inode, unsigned long index, struct folio **foliop, enum sgp_type sgp, gfp_t gfp,
			struct vm_fault_ctx *vmf)
{
	struct address_space *mapping = inode->i_mapping;
	struct folio *folio;
	bool alloced;
	*foliop = nullptr;
	if (WARN_ON_ONCE(!shmem_mapping(mapping)))
		return -EINVAL;
repeat:
	alloced = false;
	if (sgp <= SGP_CACHE && (static_cast<loff_t>(index) << PAGE_SHIFT) >= i_size_read(inode))
		return -EINVAL;
	folio = static_cast<struct folio *>(filemap_get_entry(mapping, index));
	if (folio && xa_is_value(folio)) {
		// A swap entry: no swap device exists to read it back from.
		return -EINVAL;
	}
	if (folio) {
		folio_lock(folio);
		if (folio_mapping_of(folio) != mapping) {
			folio_unlock(folio);
			folio_put(folio);
			goto repeat;
		}
		if (sgp == SGP_WRITE)
			folio_mark_accessed(folio);
		if (folio_test_uptodate(folio) || sgp == SGP_WRITE)
			goto out;
		if (sgp == SGP_READ) {
			// Allocated by fallocate and not yet written: a hole.
			folio_unlock(folio);
			folio_put(folio);
			return 0;
		}
		goto clear;
	}
	if (sgp == SGP_READ)
		return 0;
	if (sgp == SGP_NOALLOC)
		return -ENOENT;
	{
		struct page *page = alloc_pages(gfp, 0);
		if (!page) {
			shmem_recalc_inode(inode, 0, 0);
			return -ENOMEM;
		}
		folio = page_folio(page);
	}
	__set_bit(PG_locked, &folio->page.flags);
	__set_bit(PG_swapbacked, &folio->page.flags);
	{
		int err = __filemap_add_folio(mapping, folio, index, gfp, nullptr);
		if (err) {
			__clear_bit(PG_locked, &folio->page.flags);
			folio_put(folio);
			if (err == -EEXIST)
				goto repeat;
			return err;
		}
		err = shmem_inode_acct_blocks(inode, 1);
		if (err) {
			// Give back what the inode holds for pages already gone,
			// then try once more.
			struct shmem_inode_info *info = SHMEM_I(inode);
			const long over = static_cast<long>(info->allocated_pages) + 1 -
					  static_cast<long>(info->swapped_pages) - static_cast<long>(mapping->nr_pages);
			if (over > 0)
				shmem_recalc_inode(inode, 0, 0);
			err = shmem_inode_acct_blocks(inode, 1);
		}
		if (err) {
			filemap_remove_folio(folio);
			folio_unlock(folio);
			folio_put(folio);
			return -ENOSPC;
		}
	}
	alloced = true;
	shmem_recalc_inode(inode, 1, 0);
	folio_add_lru(folio);
	if (sgp == SGP_WRITE) {
		folio_set_referenced(folio);
		goto out;
	}
	if (sgp == SGP_FALLOC)
		goto out;
clear:
	if (sgp != SGP_WRITE && !folio_test_uptodate(folio)) {
		folio_zero_range(folio, 0, folio_size(folio));
		folio_mark_uptodate(folio);
	}
out:
	// A truncation raced with us: nothing at or past the end.
	if (sgp <= SGP_CACHE && (static_cast<loff_t>(index) << PAGE_SHIFT) >= i_size_read(inode)) {
		if (alloced) {
			filemap_remove_folio(folio);
			shmem_recalc_inode(inode, 0, 0);
		}
		folio_unlock(folio);
		folio_put(folio);
		return -EINVAL;
	}
	*foliop = folio;
	return 0;
}

int shmem_get_folio(struct inode *inode, unsigned long index, struct folio **foliop, enum sgp_type sgp)
{
	return shmem_get_folio_gfp(inode, index, foliop, sgp, mapping_gfp_mask(inode->i_mapping), nullptr);
}

struct folio *shmem_read_folio_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp)
{
	struct folio *folio;
	const int err = shmem_get_folio_gfp(mapping->host, index, &folio, SGP_CACHE, gfp, nullptr);
	if (err)
		return ERR_PTR<struct folio>(err);
	folio_unlock(folio);
	return folio;
}

namespace {
// ---- Faults, reads and writes ----

vm_fault_t shmem_fault(struct vm_fault_ctx *vmf)
{
	struct inode *inode = file_inode(vmf->vma->file);
	struct folio *folio = nullptr;
	const int err = shmem_get_folio_gfp(inode, vmf->pgoff, &folio, SGP_CACHE, mapping_gfp_mask(inode->i_mapping), vmf);
	if (err)
		return err == -ENOMEM ? VM_FAULT_OOM : err == -EHWPOISON ? VM_FAULT_HWPOISON : VM_FAULT_SIGBUS;
	vmf->page = folio_page(folio, vmf->pgoff - folio_index(folio));
	return VM_FAULT_LOCKED;
}

ssize_t shmem_file_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file_inode(file);
	unsigned long index = static_cast<unsigned long>(iocb->ki_pos >> PAGE_SHIFT);
	unsigned long offset = static_cast<unsigned long>(iocb->ki_pos & (PAGE_SIZE - 1));
	ssize_t retval = 0;
	int error = 0;
	for (;;) {
		loff_t i_size = i_size_read(inode);
		unsigned long end_index = static_cast<unsigned long>(i_size >> PAGE_SHIFT);
		if (index > end_index)
			break;
		if (index == end_index && offset >= static_cast<unsigned long>(i_size & (PAGE_SIZE - 1)))
			break;
		struct folio *folio = nullptr;
		error = shmem_get_folio(inode, index, &folio, SGP_READ);
		if (error) {
			if (error == -EINVAL)
				error = 0;
			break;
		}
		if (folio)
			folio_unlock(folio);
		// The size again: it may have shrunk while we slept.
		i_size = i_size_read(inode);
		end_index = static_cast<unsigned long>(i_size >> PAGE_SHIFT);
		unsigned long nr = PAGE_SIZE;
		if (index == end_index) {
			nr = static_cast<unsigned long>(i_size & (PAGE_SIZE - 1));
			if (nr <= offset) {
				if (folio)
					folio_put(folio);
				break;
			}
		}
		nr -= offset;
		size_t ret;
		if (folio) {
			if (!offset)
				folio_mark_accessed(folio);
			ret = copy_page_to_iter(&folio->page, offset, nr, to);
			folio_put(folio);
		} else {
			// A hole reads as zeros, without allocating anything.
			ret = iov_iter_zero(nr, to);
		}
		retval += static_cast<ssize_t>(ret);
		offset += ret;
		index += offset >> PAGE_SHIFT;
		offset &= PAGE_SIZE - 1;
		if (!iov_iter_count(to))
			break;
		if (ret < nr) {
			error = -EFAULT;
			break;
		}
		cond_resched();
	}
	iocb->ki_pos = (static_cast<loff_t>(index) << PAGE_SHIFT) + static_cast<loff_t>(offset);
	if (!(file->f_flags & O_KEEP_ATIME))
		touch_atime(&file->f_path);
	return retval ? retval : error;
}

ssize_t shmem_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file->f_mapping->host;
	inode_lock(inode);
	ssize_t ret = generic_write_checks(iocb, from);
	if (ret > 0)
		ret = file_remove_privs(file);
	if (!ret)
		ret = file_update_time(file);
	if (!ret)
		ret = generic_perform_write(iocb, from);
	inode_unlock(inode);
	return ret;
}

int shmem_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		      struct folio **foliop, void **fsdata)
{
	struct inode *inode = mapping->host;
	struct shmem_inode_info *info = SHMEM_I(inode);
	if (info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE))
		return -EPERM;
	if ((info->seals & F_SEAL_GROW) && pos + len > inode->i_size)
		return -EPERM;
	return shmem_get_folio(inode, static_cast<unsigned long>(pos >> PAGE_SHIFT), foliop, SGP_WRITE);
}

int shmem_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		    unsigned int copied, struct folio *folio, void *fsdata)
{
	struct inode *inode = mapping->host;
	if (pos + copied > inode->i_size)
		i_size_write(inode, pos + copied);
	if (!folio_test_uptodate(folio)) {
		if (copied < folio_size(folio)) {
			const size_t from = static_cast<size_t>(pos & static_cast<loff_t>(folio_size(folio) - 1));
			folio_zero_range(folio, 0, from);
			folio_zero_range(folio, from + copied, folio_size(folio));
		}
		folio_mark_uptodate(folio);
	}
	folio_mark_dirty(folio);
	folio_unlock(folio);
	folio_put(folio);
	return static_cast<int>(copied);
}

loff_t shmem_file_llseek(struct file *file, loff_t offset, int whence)
{
	constexpr int SEEK_DATA = 3, SEEK_HOLE = 4;
	struct inode *inode = file->f_mapping->host;
	if (whence != SEEK_DATA && whence != SEEK_HOLE)
		return generic_file_llseek_size(file, offset, whence, SHMEM_MAX_BYTES, i_size_read(inode));
	if (offset < 0)
		return -ENXIO;
	inode_lock(inode);
	offset = mapping_seek_hole_data(file->f_mapping, offset, inode->i_size, whence);
	if (offset >= 0) {
		if (offset > SHMEM_MAX_BYTES)
			offset = -EINVAL;
		else
			file->f_pos = offset;
	}
	inode_unlock(inode);
	return offset;
}

// ---- Removing ranges ----

void shmem_undo_range(struct inode *inode, loff_t lstart, loff_t lend, bool unfalloc)
{
	struct address_space *mapping = inode->i_mapping;
	struct shmem_inode_info *info = SHMEM_I(inode);
	const unsigned long start = static_cast<unsigned long>((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
	const unsigned long end = lend == -1 ? ULONG_MAX : static_cast<unsigned long>((lend + 1) >> PAGE_SHIFT);
	if (!unfalloc && info->falloc_end > start && info->falloc_end <= end)
		info->falloc_end = start;
	if (!unfalloc) {
		// Truncation of the cached pages, edges zeroed.
		truncate_inode_pages_range(mapping, lstart, lend);
	} else {
		// Undoing a failed fallocate: only the pages it left not up to
		// date go; data written since stays.
		unsigned long indices[PAGEVEC_SIZE];
		struct folio_batch fbatch;
		folio_batch_init(&fbatch);
		unsigned long index = start;
		while (index < end && find_get_entries(mapping, &index, end - 1, &fbatch, indices)) {
			for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
				struct folio *folio = fbatch.folios[i];
				if (xa_is_value(folio))
					continue;
				folio_lock(folio);
				if (folio_mapping_of(folio) == mapping && !folio_test_uptodate(folio)) {
					folio_cancel_dirty(folio);
					filemap_remove_folio(folio);
				}
				folio_unlock(folio);
			}
			unsigned int j = 0;
			for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++)
				if (!xa_is_value(fbatch.folios[i]))
					fbatch.folios[j++] = fbatch.folios[i];
			fbatch.nr = static_cast<unsigned char>(j);
			folio_batch_release(&fbatch);
			cond_resched();
		}
	}
	shmem_recalc_inode(inode, 0, 0);
}
} // namespace

void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend)
{
	shmem_undo_range(inode, lstart, lend, false);
	const struct timespec64 t = inode_set_ctime_current(inode);
	inode->i_mtime = t;
	inode->i_version = (inode->i_version & ~1ULL) + 2;
}

namespace {
ssize_t shmem_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
	return simple_xattr_list(dentry->d_inode, &SHMEM_I(dentry->d_inode)->xattrs, buffer, size);
}

int shmem_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, void *acl, int type)
{
	return simple_set_acl(idmap, dentry, static_cast<struct posix_acl *>(acl), type);
}

int shmem_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct attr_change *attr)
{
	struct inode *inode = dentry->d_inode;
	struct shmem_inode_info *info = SHMEM_I(inode);
	bool update_mtime = false, update_ctime = true;
	int error = setattr_prepare(idmap, dentry, attr);
	if (error)
		return error;
	if ((info->seals & F_SEAL_EXEC) && (attr->ia_valid & AC_MODE) &&
	    ((inode->i_mode ^ attr->ia_mode) & S_IXUGO))
		return -EPERM;
	if (S_ISREG(inode->i_mode) && (attr->ia_valid & AC_SIZE)) {
		const loff_t oldsize = inode->i_size;
		const loff_t newsize = attr->ia_size;
		if ((newsize < oldsize && (info->seals & F_SEAL_SHRINK)) ||
		    (newsize > oldsize && (info->seals & F_SEAL_GROW)))
			return -EPERM;
		if (newsize != oldsize) {
			error = shmem_reacct_size(info->info_flags, oldsize, newsize);
			if (error)
				return error;
			i_size_write(inode, newsize);
			update_mtime = true;
		} else {
			update_ctime = false;
		}
		if (newsize <= oldsize) {
			const loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~static_cast<loff_t>(PAGE_SIZE - 1);
			if (oldsize > holebegin)
				unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
			if (info->allocated_pages)
				shmem_truncate_range(inode, newsize, -1);
			// Private copies made meanwhile go too.
			if (oldsize > holebegin)
				unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
		}
	}
	setattr_copy(idmap, inode, attr);
	if (attr->ia_valid & AC_MODE) {
		error = posix_acl_chmod(idmap, dentry, inode->i_mode);
		if (error)
			return error;
	}
	if (update_ctime) {
		const struct timespec64 t = inode_set_ctime_current(inode);
		if (update_mtime)
			inode->i_mtime = t;
		inode->i_version = (inode->i_version & ~1ULL) + 2;
	}
	return 0;
}

void shmem_evict_inode(struct inode *inode)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	if (shmem_mapping(inode->i_mapping)) {
		shmem_unacct_size(info->info_flags, inode->i_size);
		inode->i_size = 0;
		mapping_set_exiting(inode->i_mapping);
		shmem_truncate_range(inode, 0, -1);
	}
	simple_xattrs_free(&info->xattrs, nullptr);
	shmem_free_inode(inode->i_sb);
	WARN_ON(inode->i_blocks);
	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
}

long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	constexpr int FALLOC_FL_KEEP_SIZE = 1, FALLOC_FL_PUNCH_HOLE = 2;
	struct inode *inode = file_inode(file);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	struct shmem_inode_info *info = SHMEM_I(inode);
	long error = 0;
	if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
		return -EOPNOTSUPP;
	inode_lock(inode);
	if (mode & FALLOC_FL_PUNCH_HOLE) {
		if (info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) {
			error = -EPERM;
			goto out;
		}
		const loff_t unmap_start = (offset + PAGE_SIZE - 1) & ~static_cast<loff_t>(PAGE_SIZE - 1);
		const loff_t unmap_end = ((offset + len) & ~static_cast<loff_t>(PAGE_SIZE - 1)) - 1;
		if (unmap_end > unmap_start)
			unmap_mapping_range(file->f_mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
		shmem_truncate_range(inode, offset, offset + len - 1);
		goto out;
	}
	error = inode_newsize_ok(inode, offset + len);
	if (error)
		goto out;
	if ((info->seals & F_SEAL_GROW) && offset + len > inode->i_size) {
		error = -EPERM;
		goto out;
	}
	{
		const unsigned long start = static_cast<unsigned long>(offset >> PAGE_SHIFT);
		const unsigned long end = static_cast<unsigned long>((offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
		if (sbinfo->max_blocks && end - start > sbinfo->max_blocks) {
			error = -ENOSPC;
			goto out;
		}
		const unsigned long undo_fallocend = info->falloc_end;
		if (info->falloc_end < end)
			info->falloc_end = end;
		for (unsigned long index = start; index < end;) {
			struct folio *folio;
			if (fatal_signal_now())
				error = -EINTR;
			else
				error = shmem_get_folio(inode, index, &folio, SGP_FALLOC);
			if (error) {
				info->falloc_end = undo_fallocend;
				// Take out what this call added, and only that.
				if (index > start)
					shmem_undo_range(inode, static_cast<loff_t>(start) << PAGE_SHIFT,
							 (static_cast<loff_t>(index) << PAGE_SHIFT) - 1, true);
				goto out;
			}
			index = folio_next_index(folio);
			if (!index)
				index = ULONG_MAX;
			// Dirty, so that reclaim keeps it while not yet written.
			folio_mark_dirty(folio);
			folio_unlock(folio);
			folio_put(folio);
			cond_resched();
			if (index == ULONG_MAX)
				break;
		}
		if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > inode->i_size)
			i_size_write(inode, offset + len);
	}
out:
	if (!error) {
		const struct timespec64 t = inode_set_ctime_current(inode);
		inode->i_mtime = t;
	}
	inode_unlock(inode);
	return error;
}

int shmem_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct inode *inode = file_inode(file);
	if (!(file->f_flags & O_KEEP_ATIME))
		touch_atime(&file->f_path);
	vma->ops = inode_nlink(inode) ? &shmem_vm_ops : &shmem_anon_vm_ops;
	return 0;
}

unsigned long shmem_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				      unsigned long flags)
{
	if (len > TASK_SIZE)
		return static_cast<unsigned long>(-ENOMEM);
	return mm_get_unmapped_area(get_current()->mm, file, addr, len, pgoff, flags, 0);
}

int shmem_file_open(struct inode *inode, struct file *file)
{
	file->f_mode |= FM_DIRECT_OK;
	return generic_file_open(inode, file);
}

// ---- Name space ----

int shmem_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, kdev_t dev)
{
	struct inode *inode = shmem_get_inode(idmap, dir->i_sb, dir, mode, dev, VM_NORESERVE);
	if (IS_ERR(inode))
		return static_cast<int>(PTR_ERR(inode));
	const int error = simple_acl_create(dir, inode);
	if (error) {
		iput(inode);
		return error;
	}
	dir->i_size += BOGO_DIRENT_SIZE;
	const struct timespec64 t = inode_set_ctime_current(dir);
	dir->i_mtime = t;
	dir->i_version = (dir->i_version & ~1ULL) + 2;
	d_instantiate(dentry, inode);
	dget(dentry); // tmpfs names stay pinned until unlinked
	return 0;
}

int shmem_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
	return shmem_mknod(idmap, dir, dentry, mode | S_IFREG, 0);
}

int shmem_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	const int error = shmem_mknod(idmap, dir, dentry, mode | S_IFDIR, 0);
	if (!error)
		inc_nlink(dir);
	return error;
}

int shmem_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = old_dentry->d_inode;
	// Every extra link costs inode space; a linked-in unnamed file has
	// none and is not charged again.
	if (inode_nlink(inode)) {
		const int ret = shmem_reserve_inode(inode->i_sb, nullptr);
		if (ret)
			return ret;
	}
	dir->i_size += BOGO_DIRENT_SIZE;
	const struct timespec64 t = inode_set_ctime_current(inode);
	dir->i_mtime = dir->i_ctime = t;
	dir->i_version = (dir->i_version & ~1ULL) + 2;
	inc_nlink(inode);
	ihold(inode);
	dget(dentry);
	d_instantiate(dentry, inode);
	return 0;
}

int shmem_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	if (inode_nlink(inode) > 1 && !S_ISDIR(inode->i_mode))
		shmem_free_inode(inode->i_sb);
	dir->i_size -= BOGO_DIRENT_SIZE;
	const struct timespec64 t = inode_set_ctime_current(dir);
	dir->i_mtime = t;
	inode->i_ctime = t;
	dir->i_version = (dir->i_version & ~1ULL) + 2;
	drop_nlink(inode);
	dput(dentry); // the pin
	return 0;
}

int shmem_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	drop_nlink(dentry->d_inode);
	drop_nlink(dir);
	return shmem_unlink(dir, dentry);
}

int shmem_rename2(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		  struct dentry *new_dentry, unsigned int flags)
{
	if (flags & ~(RN_NOREPLACE | RN_EXCHANGE))
		return -EINVAL;
	if (flags & RN_EXCHANGE)
		return simple_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	struct inode *inode = old_dentry->d_inode;
	const bool they_are_dirs = S_ISDIR(inode->i_mode);
	if (d_really_is_positive(new_dentry)) {
		(void)shmem_unlink(new_dir, new_dentry);
		if (they_are_dirs) {
			drop_nlink(new_dentry->d_inode);
			drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	old_dir->i_size -= BOGO_DIRENT_SIZE;
	new_dir->i_size += BOGO_DIRENT_SIZE;
	simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
	return 0;
}

int shmem_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *symname)
{
	const size_t len = strlen(symname) + 1;
	if (len > PAGE_SIZE)
		return -ENAMETOOLONG;
	struct inode *inode = shmem_get_inode(idmap, dir->i_sb, dir, S_IFLNK | 0777, 0, VM_NORESERVE);
	if (IS_ERR(inode))
		return static_cast<int>(PTR_ERR(inode));
	// The target is kept whole in memory, whatever its length.
	char *body = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	if (!body) {
		iput(inode);
		return -ENOMEM;
	}
	memcpy(body, symname, len);
	inode->i_link = body;
	inode->i_size = static_cast<s64>(len - 1);
	inode->i_op = &simple_symlink_inode_operations;
	dir->i_size += BOGO_DIRENT_SIZE;
	const struct timespec64 t = inode_set_ctime_current(dir);
	dir->i_mtime = t;
	dir->i_version = (dir->i_version & ~1ULL) + 2;
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;
}

// ---- Super blocks and mount options ----

struct shmem_options {
	unsigned long long blocks;
	unsigned long long inodes;
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	bool noswap;
	unsigned int seen;
};
constexpr unsigned int SHMEM_SEEN_BLOCKS = 1, SHMEM_SEEN_INODES = 2, SHMEM_SEEN_HUGE = 4, SHMEM_SEEN_INUMS = 8,
		       SHMEM_SEEN_NOSWAP = 16, SHMEM_SEEN_MODE = 32, SHMEM_SEEN_UID = 64, SHMEM_SEEN_GID = 128;

unsigned long shmem_default_max_blocks() { return totalram_pages() / 2; }
unsigned long shmem_default_max_inodes()
{
	unsigned long nr = totalram_pages() - totalhigh_pages_count;
	if (nr > totalram_pages() / 2)
		nr = totalram_pages() / 2;
	return nr < 0x3fffff ? nr : 0x3fffff;
}

int bad_value(struct fs_context *fc, const char *key)
{
	logfc(&fc->log, 'e', "Bad value for '%s'", key);
	return -EINVAL;
}

int shmem_parse_one(struct fs_context *fc, struct fs_parameter *param)
{
	auto *ctx = static_cast<struct shmem_options *>(fc->fs_private);
	const char *key = param->key;
	const char *val = param->string;
	char *rest;
	if (!strcmp(key, "size")) {
		if (!val || !*val)
			return bad_value(fc, key);
		unsigned long long size = memparse(val, &rest);
		if (*rest == '%') {
			size <<= PAGE_SHIFT;
			size *= totalram_pages();
			size /= 100;
			rest++;
		}
		if (*rest)
			return bad_value(fc, key);
		ctx->blocks = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
		ctx->seen |= SHMEM_SEEN_BLOCKS;
	} else if (!strcmp(key, "nr_blocks")) {
		if (!val || !*val)
			return bad_value(fc, key);
		ctx->blocks = memparse(val, &rest);
		if (*rest || ctx->blocks > 0x7fffffff)
			return bad_value(fc, key);
		ctx->seen |= SHMEM_SEEN_BLOCKS;
	} else if (!strcmp(key, "nr_inodes")) {
		if (!val || !*val)
			return bad_value(fc, key);
		ctx->inodes = memparse(val, &rest);
		if (*rest || ctx->inodes >= 0x400000)
			return bad_value(fc, key);
		ctx->seen |= SHMEM_SEEN_INODES;
	} else if (!strcmp(key, "mode")) {
		unsigned int mode;
		if (!val || kstrtouint(val, 8, &mode))
			return bad_value(fc, key);
		ctx->mode = static_cast<umode_t>(mode & 07777);
		ctx->seen |= SHMEM_SEEN_MODE;
	} else if (!strcmp(key, "uid") || !strcmp(key, "gid")) {
		unsigned int id;
		if (!val || kstrtouint(val, 10, &id))
			return bad_value(fc, key);
		// Only the initial id mapping exists: ids map to themselves,
		// except the invalid one.
		if (id == static_cast<unsigned int>(-1))
			return bad_value(fc, key);
		if (key[0] == 'u') {
			ctx->uid = kuid_t{id};
			ctx->seen |= SHMEM_SEEN_UID;
		} else {
			ctx->gid = kgid_t{id};
			ctx->seen |= SHMEM_SEEN_GID;
		}
	} else if (!strcmp(key, "huge")) {
		if (!val || strcmp(val, "never")) {
			logfc(&fc->log, 'e', "Unsupported parameter '%s'", key);
			return -EINVAL;
		}
		ctx->seen |= SHMEM_SEEN_HUGE;
	} else if (!strcmp(key, "mpol")) {
		logfc(&fc->log, 'e', "Unsupported parameter '%s'", key);
		return -EINVAL;
	} else if (!strcmp(key, "inode32")) {
		ctx->seen |= SHMEM_SEEN_INUMS;
	} else if (!strcmp(key, "inode64")) {
		logfc(&fc->log, 'e', "Cannot use inode64 with <64bit inums in kernel");
		return -EINVAL;
	} else if (!strcmp(key, "noswap")) {
		if (!capable(CAP_SYS_ADMIN)) {
			logfc(&fc->log, 'e', "Turning off swap in unprivileged tmpfs mounts unsupported");
			return -EINVAL;
		}
		ctx->noswap = true;
		ctx->seen |= SHMEM_SEEN_NOSWAP;
	} else {
		const int ret = vfs_parse_fs_param_source(fc, param);
		if (ret != -ENOPARAM)
			return ret;
		logfc(&fc->log, 'e', "Unknown parameter '%s'", key);
		return -EINVAL;
	}
	return 0;
}

// The legacy comma-separated mount data: a comma followed by a digit does
// not end an option.
int shmem_parse_options(struct fs_context *fc, void *data)
{
	char *options = static_cast<char *>(data);
	while (options && *options) {
		char *this_char = options;
		for (;;) {
			options = strchr(options, ',');
			if (!options)
				break;
			options++;
			if (*options < '0' || *options > '9') {
				options[-1] = '\0';
				break;
			}
		}
		if (*this_char) {
			char *value = strchr(this_char, '=');
			size_t len = 0;
			if (value) {
				*value++ = '\0';
				len = strlen(value);
			}
			const int err = vfs_parse_fs_string(fc, this_char, value, len);
			if (err < 0)
				return err;
		}
	}
	return 0;
}

// Extended attributes and ACLs, kept in memory only.
int shmem_xattr_get(const struct xattr_namespace_handler *handler, struct dentry *, struct inode *inode,
		    const char *name, void *buffer, size_t size)
{
	return simple_xattr_get(&SHMEM_I(inode)->xattrs, xattr_full_name(handler, name), buffer, size);
}

int shmem_xattr_set(const struct xattr_namespace_handler *handler, struct mnt_idmap *, struct dentry *,
		    struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
	struct simple_xattr *old = simple_xattr_set(&SHMEM_I(inode)->xattrs, xattr_full_name(handler, name), value,
						    size, flags);
	if (IS_ERR(old))
		return static_cast<int>(PTR_ERR(old));
	simple_xattr_free(old);
	inode_set_ctime_current(inode);
	inode->i_version = (inode->i_version & ~1ULL) + 2;
	return 0;
}

const struct xattr_namespace_handler shmem_security_xattr_handler = {nullptr, "security.", 0, nullptr,
								     shmem_xattr_get, shmem_xattr_set};
const struct xattr_namespace_handler shmem_trusted_xattr_handler = {nullptr, "trusted.", 0, nullptr,
								    shmem_xattr_get, shmem_xattr_set};
const struct xattr_namespace_handler shmem_user_xattr_handler = {nullptr, "user.", 0, nullptr, shmem_xattr_get,
								 shmem_xattr_set};
const struct xattr_namespace_handler *const shmem_xattr_handlers[] = {
	&nop_posix_acl_access,   &nop_posix_acl_default,    &shmem_security_xattr_handler,
	&shmem_trusted_xattr_handler, &shmem_user_xattr_handler, nullptr,
};

int shmem_fill_super(struct super_block *sb, struct fs_context *fc)
{
	auto *ctx = static_cast<struct shmem_options *>(fc->fs_private);
	auto *sbinfo = static_cast<struct shmem_sb_info *>(kzalloc(sizeof(struct shmem_sb_info), GFP_KERNEL));
	if (!sbinfo)
		return -ENOMEM;
	sb->s_fs_info = sbinfo;
	if (!(sb->s_flags & SBF_KERNMOUNT)) {
		if (!(ctx->seen & SHMEM_SEEN_BLOCKS))
			ctx->blocks = shmem_default_max_blocks();
		if (!(ctx->seen & SHMEM_SEEN_INODES))
			ctx->inodes = shmem_default_max_inodes();
		sbinfo->noswap = ctx->noswap;
	} else {
		sbinfo->internal = true;
	}
	sbinfo->max_blocks = static_cast<unsigned long>(ctx->blocks);
	sbinfo->max_inodes = static_cast<unsigned long>(ctx->inodes);
	sbinfo->free_ispace = sbinfo->max_inodes * BOGO_INODE_SIZE;
	sbinfo->uid = ctx->uid;
	sbinfo->gid = ctx->gid;
	sbinfo->mode = ctx->mode;
	sbinfo->next_ino = 1;
	spin_lock_init(&sbinfo->stat_lock);
	if (percpu_counter_init(&sbinfo->used_blocks, 0, GFP_KERNEL))
		return -ENOMEM;
	sb->s_maxbytes = SHMEM_MAX_BYTES;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = TMPFS_MAGIC;
	sb->s_op = &shmem_ops;
	sb->s_xattr = reinterpret_cast<const void *const *>(shmem_xattr_handlers);
	sb->s_flags |= SBF_POSIXACL;
	sb->s_time_gran = 1;
	struct inode *inode = shmem_get_inode(&nop_mnt_idmap, sb, nullptr, S_IFDIR | sbinfo->mode, 0, VM_NORESERVE);
	if (IS_ERR(inode))
		return static_cast<int>(PTR_ERR(inode));
	inode->i_uid = sbinfo->uid;
	inode->i_gid = sbinfo->gid;
	sb->s_root = d_make_root(inode);
	return sb->s_root ? 0 : -ENOMEM;
}

int shmem_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, shmem_fill_super); }

void shmem_free_fc(struct fs_context *fc) { kfree(fc->fs_private); }

int shmem_reconfigure(struct fs_context *fc)
{
	auto *ctx = static_cast<struct shmem_options *>(fc->fs_private);
	struct shmem_sb_info *sbinfo = SHMEM_SB(fc->root->d_sb);
	const char *err = nullptr;
	spin_lock(&sbinfo->stat_lock);
	const unsigned long used_isp = sbinfo->max_inodes * BOGO_INODE_SIZE - sbinfo->free_ispace;
	if ((ctx->seen & SHMEM_SEEN_BLOCKS) && ctx->blocks) {
		if (!sbinfo->max_blocks)
			err = "Cannot retroactively limit size";
		else if (percpu_counter_compare(&sbinfo->used_blocks, static_cast<s64>(ctx->blocks)) > 0)
			err = "Too small a size for current use";
	}
	if (!err && (ctx->seen & SHMEM_SEEN_INODES) && ctx->inodes) {
		if (!sbinfo->max_inodes)
			err = "Cannot retroactively limit inodes";
		else if (ctx->inodes * BOGO_INODE_SIZE < used_isp)
			err = "Too few inodes for current use";
	}
	if (!err && (ctx->seen & SHMEM_SEEN_NOSWAP) && ctx->noswap && !sbinfo->noswap)
		err = "Cannot disable swap on remount";
	if (err) {
		spin_unlock(&sbinfo->stat_lock);
		pr_err("tmpfs: %s\n", err);
		return -EINVAL;
	}
	if (ctx->seen & SHMEM_SEEN_BLOCKS)
		sbinfo->max_blocks = static_cast<unsigned long>(ctx->blocks);
	if (ctx->seen & SHMEM_SEEN_INODES) {
		sbinfo->max_inodes = static_cast<unsigned long>(ctx->inodes);
		sbinfo->free_ispace = static_cast<unsigned long>(ctx->inodes) * BOGO_INODE_SIZE - used_isp;
	}
	if (ctx->noswap)
		sbinfo->noswap = true;
	spin_unlock(&sbinfo->stat_lock);
	return 0;
}

const struct fs_context_operations shmem_fs_context_ops = {
	.free = shmem_free_fc,
	.parse_param = shmem_parse_one,
	.parse_monolithic = shmem_parse_options,
	.get_tree = shmem_get_tree,
	.reconfigure = shmem_reconfigure,
};

void shmem_put_super(struct super_block *sb)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	percpu_counter_destroy(&sbinfo->used_blocks);
	kfree(sbinfo);
	sb->s_fs_info = nullptr;
}

int shmem_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(dentry->d_sb);
	buf->f_type = TMPFS_MAGIC;
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = 255;
	if (sbinfo->max_blocks) {
		buf->f_blocks = sbinfo->max_blocks;
		const s64 used = percpu_counter_sum(&sbinfo->used_blocks);
		buf->f_bavail = buf->f_bfree = sbinfo->max_blocks - static_cast<u64>(used);
	}
	if (sbinfo->max_inodes) {
		buf->f_files = sbinfo->max_inodes;
		buf->f_ffree = sbinfo->free_ispace / BOGO_INODE_SIZE;
	}
	return 0;
}

int shmem_show_options(struct seq_file *seq, struct dentry *root)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(root->d_sb);
	if (sbinfo->max_blocks != shmem_default_max_blocks())
		seq_printf(seq, ",size=%luk", sbinfo->max_blocks << (PAGE_SHIFT - 10));
	if (sbinfo->max_inodes != shmem_default_max_inodes())
		seq_printf(seq, ",nr_inodes=%lu", sbinfo->max_inodes);
	if (sbinfo->mode != (0777 | S_ISVTX))
		seq_printf(seq, ",mode=%03ho", sbinfo->mode);
	if (sbinfo->uid.val)
		seq_printf(seq, ",uid=%u", sbinfo->uid.val);
	if (sbinfo->gid.val)
		seq_printf(seq, ",gid=%u", sbinfo->gid.val);
	if (sbinfo->noswap)
		seq_printf(seq, ",noswap");
	return 0;
}

const struct mapping_operations shmem_aops = {
	.dirty_folio = noop_dirty_folio,
	.write_begin = shmem_write_begin,
	.write_end = shmem_write_end,
};

const struct file_operations shmem_file_operations = {
	.llseek = shmem_file_llseek,
	.read_iter = shmem_file_read_iter,
	.write_iter = shmem_file_write_iter,
	.mmap = shmem_mmap,
	.open = shmem_file_open,
	.fsync = noop_fsync,
	.get_unmapped_area = shmem_get_unmapped_area,
	.splice_write = iter_file_splice_write,
	.splice_read = copy_splice_read,
	.fallocate = shmem_fallocate,
};

const struct inode_operations shmem_inode_operations = {
	.setattr = shmem_setattr, .listxattr = shmem_listxattr, .set_acl = shmem_set_acl};
const struct inode_operations shmem_special_inode_operations = {
	.setattr = shmem_setattr, .listxattr = shmem_listxattr, .set_acl = shmem_set_acl};
const struct inode_operations shmem_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = shmem_create,
	.link = shmem_link,
	.unlink = shmem_unlink,
	.symlink = shmem_symlink,
	.mkdir = shmem_mkdir,
	.rmdir = shmem_rmdir,
	.mknod = shmem_mknod,
	.rename = shmem_rename2,
	.setattr = shmem_setattr,
	.listxattr = shmem_listxattr,
	.set_acl = shmem_set_acl,
};

const struct vma_operations shmem_vm_ops = {.fault = shmem_fault, .map_pages = filemap_map_pages};
const struct vma_operations shmem_anon_vm_ops = {.fault = shmem_fault, .map_pages = filemap_map_pages};

const struct super_block_operations shmem_ops = {
	.alloc_inode = shmem_alloc_inode,
	.free_inode = shmem_free_in_core_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = shmem_evict_inode,
	.put_super = shmem_put_super,
	.statfs = shmem_statfs,
	.show_options = shmem_show_options,
};

struct file_system_type shmem_fs_type = {
	.name = "tmpfs",
	.fs_flags = FSTF_USERNS_MOUNT,
	.init_fs_context = shmem_init_fs_context,
	.kill_sb = kill_litter_super,
};

struct file *__shmem_file_setup(struct vfsmount *mnt, const char *name, s64 size, unsigned long flags,
				unsigned int i_flags)
{
	if (IS_ERR(mnt))
		return ERR_PTR<struct file>(PTR_ERR(mnt));
	if (size < 0 || size > SHMEM_MAX_BYTES)
		return ERR_PTR<struct file>(-EINVAL);
	if (shmem_acct_size(flags, size))
		return ERR_PTR<struct file>(-ENOMEM);
	struct inode *inode = shmem_get_inode(&nop_mnt_idmap, mnt->mnt_sb, nullptr, S_IFREG | S_IRWXUGO, 0, flags);
	if (IS_ERR(inode)) {
		shmem_unacct_size(flags, size);
		return ERR_PTR<struct file>(PTR_ERR(inode));
	}
	inode->i_flags |= i_flags;
	inode->i_size = size;
	clear_nlink(inode); // unlinked from the start
	struct file *res = alloc_file_pseudo(inode, mnt, name, O_RDWR, &shmem_file_operations);
	if (IS_ERR(res))
		iput(inode);
	return res;
}
} // namespace

int shmem_init_fs_context(struct fs_context *fc)
{
	auto *ctx = static_cast<struct shmem_options *>(kzalloc(sizeof(struct shmem_options), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	ctx->mode = 0777 | S_ISVTX;
	ctx->uid = current_cred()->fsuid;
	ctx->gid = current_cred()->fsgid;
	fc->fs_private = ctx;
	fc->ops = &shmem_fs_context_ops;
	return 0;
}

void shmem_init(void)
{
	shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(struct shmem_inode_info), 0,
					       SLAB_PANIC | SLAB_ACCOUNT, shmem_init_inode);
	int error = register_filesystem(&shmem_fs_type);
	if (error) {
		pr_err("Could not register tmpfs\n");
		return;
	}
	shm_mnt = kern_mount(&shmem_fs_type);
	if (IS_ERR(shm_mnt)) {
		pr_err("Could not kern_mount tmpfs\n");
		unregister_filesystem(&shmem_fs_type);
	}
}

struct file *shmem_file_setup(const char *name, s64 size, unsigned long flags)
{
	return __shmem_file_setup(shm_mnt, name, size, flags, 0);
}

struct file *shmem_kernel_file_setup(const char *name, s64 size, unsigned long flags)
{
	return __shmem_file_setup(shm_mnt, name, size, flags, INF_PRIVATE);
}

struct file *shmem_file_setup_with_mnt(struct vfsmount *mnt, const char *name, s64 size, unsigned long flags)
{
	return __shmem_file_setup(mnt, name, size, flags, 0);
}

int shmem_zero_setup(struct vm_area_struct *vma)
{
	const s64 size = static_cast<s64>(vma->end_addr - vma->start_addr);
	struct file *file = shmem_kernel_file_setup("dev/zero", size, vma->vm_flags);
	if (IS_ERR(file))
		return static_cast<int>(PTR_ERR(file));
	if (vma->file)
		fput(vma->file);
	vma->file = file;
	vma->ops = &shmem_anon_vm_ops;
	return 0;
}
