// File access advice (fadvise and the readahead call), vm.drop_caches,
// and the page-based entry points that forward to folio operations.
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/pagemap.h>
#include <kavro/swap.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/shrinker.h>
#include <kavro/sysctl.h>
#include <kavro/task_struct.h>
#include <kavro/vmstat.h>
#include <x86/syscall.h>

namespace {
constexpr int POSIX_FADV_NORMAL = 0, POSIX_FADV_RANDOM = 1, POSIX_FADV_SEQUENTIAL = 2, POSIX_FADV_WILLNEED = 3,
	      POSIX_FADV_DONTNEED = 4, POSIX_FADV_NOREUSE = 5;
// The readahead window of a file system without a device of its own.
constexpr unsigned int DEFAULT_RA_PAGES = 32;

// Until backing devices exist, a file system that needs no block device
// stands on the no-op device: no storage, and advice changes nothing.
bool on_noop_device(const struct inode *inode)
{
	return !(inode->i_sb->s_type->fs_flags & FSTF_REQUIRES_DEV);
}

void set_mode_bits(struct file *file, unsigned int set, unsigned int clear)
{
	spin_lock(&file->f_lock);
	file->f_mode = (file->f_mode & ~clear) | set;
	spin_unlock(&file->f_lock);
}
} // namespace

int generic_fadvise(struct file *file, loff_t offset, loff_t len, int advice)
{
	struct inode *inode = file_inode(file);
	if (S_ISFIFO(inode->i_mode))
		return -ESPIPE;
	struct address_space *mapping = file->f_mapping;
	if (!mapping || len < 0)
		return -EINVAL;
	if (on_noop_device(inode)) {
		if (advice < POSIX_FADV_NORMAL || advice > POSIX_FADV_NOREUSE)
			return -EINVAL;
		return 0;
	}
	// The last byte; 0 or an overflowing length mean "to the end".
	u64 endbyte = static_cast<u64>(offset) + static_cast<u64>(len);
	if (!len || endbyte < static_cast<u64>(len) || endbyte > static_cast<u64>(S64_MAX))
		endbyte = static_cast<u64>(S64_MAX);
	else
		endbyte--;
	struct file_ra_state *ra = file_ra(file);
	switch (advice) {
	case POSIX_FADV_NORMAL:
		ra->ra_pages = DEFAULT_RA_PAGES;
		set_mode_bits(file, 0, FM_RANDOM | FM_NOREUSE);
		break;
	case POSIX_FADV_RANDOM:
		set_mode_bits(file, FM_RANDOM, 0);
		break;
	case POSIX_FADV_SEQUENTIAL:
		ra->ra_pages = DEFAULT_RA_PAGES * 2;
		set_mode_bits(file, 0, FM_RANDOM);
		break;
	case POSIX_FADV_WILLNEED: {
		const unsigned long start_index = static_cast<unsigned long>(static_cast<u64>(offset) >> PAGE_SHIFT);
		const unsigned long end_index = static_cast<unsigned long>(endbyte >> PAGE_SHIFT);
		unsigned long nrpages = end_index - start_index + 1;
		if (!nrpages)
			nrpages = ULONG_MAX;
		struct readahead_control ractl = {file, mapping, ra, start_index, 0, 0};
		force_page_cache_ra(&ractl, nrpages);
		break;
	}
	case POSIX_FADV_NOREUSE:
		set_mode_bits(file, FM_NOREUSE, 0);
		break;
	case POSIX_FADV_DONTNEED: {
		__filemap_fdatawrite_range(mapping, offset, static_cast<loff_t>(endbyte), WB_SYNC_NONE);
		// Only whole pages go.
		const unsigned long start_index =
			static_cast<unsigned long>((static_cast<u64>(offset) + PAGE_SIZE - 1) >> PAGE_SHIFT);
		unsigned long end_index = static_cast<unsigned long>(endbyte >> PAGE_SHIFT);
		if ((endbyte & ~PAGE_MASK) != ~PAGE_MASK && endbyte != static_cast<u64>(inode->i_size) - 1) {
			if (end_index == 0)
				break;
			end_index--;
		}
		if (end_index >= start_index) {
			// Folios waiting in a processor's LRU batch are held there.
			lru_add_drain();
			unsigned long failed = 0;
			mapping_try_invalidate(mapping, start_index, end_index, &failed);
			if (failed) {
				lru_add_drain_all();
				invalidate_mapping_pages(mapping, start_index, end_index);
			}
		}
		break;
	}
	default:
		return -EINVAL;
	}
	return 0;
}

int vfs_fadvise(struct file *file, s64 offset, s64 len, int advice)
{
	if (file->f_op->fadvise)
		return file->f_op->fadvise(file, offset, len, advice);
	return generic_fadvise(file, offset, len, advice);
}

long ksys_fadvise64_64(int fd, s64 offset, s64 len, int advice)
{
	struct fd f = fdget(static_cast<unsigned int>(fd));
	if (fd_empty(f))
		return -EBADF;
	const long ret = vfs_fadvise(fd_file(f), offset, len, advice);
	fdput(f);
	return ret;
}

long ksys_readahead(int fd, s64 offset, size_t count)
{
	struct fd f = fdget(static_cast<unsigned int>(fd));
	if (fd_empty(f) || !(fd_file(f)->f_mode & FM_READ)) {
		if (!fd_empty(f))
			fdput(f);
		return -EBADF;
	}
	struct file *file = fd_file(f);
	struct inode *inode = file_inode(file);
	long ret = -EINVAL;
	if (file->f_mapping && file->f_mapping->ops && (S_ISREG(inode->i_mode) || S_ISBLK(inode->i_mode)))
		ret = vfs_fadvise(file, offset, static_cast<s64>(count), POSIX_FADV_WILLNEED);
	fdput(f);
	return ret;
}

// ---- vm.drop_caches ----

int sysctl_drop_caches;

namespace {
int stfu;

void drop_pagecache_sb(struct super_block *sb, void *)
{
	struct inode *toput_inode = nullptr;
	spin_lock(&sb->s_inode_list_lock);
	struct inode *inode;
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		spin_lock(&inode->i_lock);
		// Inodes being made or freed, and those without pages, are passed
		// over unless the walk must yield anyway.
		if ((inode->i_state & (INS_NEW | INS_WILL_FREE | INS_FREEING)) ||
		    (mapping_empty(inode->i_mapping) && !need_resched())) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		atomic_inc(&inode->i_count);
		spin_unlock(&inode->i_lock);
		spin_unlock(&sb->s_inode_list_lock);
		invalidate_mapping_pages(inode->i_mapping, 0, ULONG_MAX);
		// The previous inode is kept until now: it holds our place.
		if (toput_inode)
			iput(toput_inode);
		toput_inode = inode;
		cond_resched();
		spin_lock(&sb->s_inode_list_lock);
	}
	spin_unlock(&sb->s_inode_list_lock);
	if (toput_inode)
		iput(toput_inode);
}

int drop_caches_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *length,
			       loff_t *ppos)
{
	const int ret = proc_dointvec_minmax(table, write, buffer, length, ppos);
	if (ret)
		return ret;
	if (!write)
		return 0;
	if (sysctl_drop_caches & 1) {
		lru_add_drain_all();
		iterate_supers(drop_pagecache_sb, nullptr);
		count_vm_event(DROP_PAGECACHE);
	}
	if (sysctl_drop_caches & 2) {
		drop_slab();
		count_vm_event(DROP_SLAB);
	}
	if (!stfu)
		pr_info("%s (%d): drop_caches: %d\n", get_current()->comm, get_current()->pid, sysctl_drop_caches);
	stfu |= sysctl_drop_caches & 4;
	return 0;
}

const struct ctl_table drop_caches_table[] = {
	{"drop_caches", &sysctl_drop_caches, sizeof(int), 0200, drop_caches_sysctl_handler, nullptr, SYSCTL_ONE,
	 SYSCTL_FOUR},
};

int __init init_vm_drop_caches_sysctls()
{
	__register_sysctl_init("vm", drop_caches_table, "drop_caches_table", 1);
	return 0;
}
} // namespace
fs_initcall(init_vm_drop_caches_sysctls);

void drop_pagecache(void) { iterate_supers(drop_pagecache_sb, nullptr); }

// ---- Page wrappers ----

void unlock_page(struct page *page) { folio_unlock(page_folio(page)); }
void end_page_writeback(struct page *page) { folio_end_writeback(page_folio(page)); }
void wait_on_page_writeback(struct page *page) { folio_wait_writeback(page_folio(page)); }
void wait_for_stable_page(struct page *page) { folio_wait_stable(page_folio(page)); }
void mark_page_accessed(struct page *page) { folio_mark_accessed(page_folio(page)); }
bool set_page_dirty(struct page *page) { return folio_mark_dirty(page_folio(page)); }

int add_to_page_cache_lru(struct page *page, struct address_space *mapping, unsigned long index, gfp_t gfp)
{
	return filemap_add_folio(mapping, page_folio(page), index, gfp);
}

struct page *pagecache_get_page(struct address_space *mapping, unsigned long index, unsigned int fgp_flags, gfp_t gfp)
{
	struct folio *folio = __filemap_get_folio(mapping, index, fgp_flags, gfp);
	if (IS_ERR(folio))
		return nullptr;
	return folio_page(folio, index - folio_index(folio));
}

struct page *grab_cache_page_write_begin(struct address_space *mapping, unsigned long index)
{
	return pagecache_get_page(mapping, index, FGP_WRITEBEGIN, mapping_gfp_mask(mapping));
}
