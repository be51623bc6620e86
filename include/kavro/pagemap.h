// The page cache: each file's cached data in its address_space (an index
// from page number to folio), the folio lock and bit waits, the read,
// write and fault paths built on them, and truncation.
#pragma once

#include <kavro/atomic.h>
#include <kavro/bitops.h>
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/list.h>
#include <kavro/math.h>
#include <kavro/mm_page.h>
#include <kavro/pagevec.h>
#include <kavro/rbtree.h>
#include <kavro/rwsem.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/xarray.h>
#include <x86/page.h>

using loff_t = s64;

struct address_space;
struct file;
struct folio;
struct inode;
struct iov_iter;
struct kiocb;
struct vm_area_struct;
struct vm_fault_ctx;
struct wait_entry;
struct file_ra_state;

// A file system's page-cache operations; an empty slot is the default.
struct mapping_operations {
	int (*read_folio)(struct file *file, struct folio *folio);
	int (*writepages)(struct address_space *mapping, void *wbc);
	bool (*dirty_folio)(struct address_space *mapping, struct folio *folio);
	int (*write_begin)(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			   struct folio **foliop, void **fsdata);
	int (*write_end)(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			 unsigned int copied, struct folio *folio, void *fsdata);
	void (*invalidate_folio)(struct folio *folio, size_t offset, size_t len);
	bool (*release_folio)(struct folio *folio, gfp_t gfp);
	void (*free_folio)(struct folio *folio);
	ssize_t (*direct_IO)(struct kiocb *iocb, struct iov_iter *iter);
	bool (*is_partially_uptodate)(struct folio *folio, size_t from, size_t count);
	int (*error_remove_folio)(struct address_space *mapping, struct folio *folio);
};

// A file's cached data (embedded in its inode as i_data).
struct address_space {
	struct inode *host;
	struct xarray pages;              // page number -> folio or value entry
	struct rw_semaphore invalidate_lock;
	gfp_t alloc_mask;                 // allocation flags of its folios
	atomic_t writable_map_count;      // shared writable mappings of the file
	struct rb_tree_cached i_mmap;     // the file's mappings by page range (under i_mmap_rwsem)
	unsigned long nr_pages;           // folios in pages (value entries not counted)
	unsigned long writeback_cursor;
	const struct mapping_operations *ops;
	unsigned long flags;              // AS_* bits
	u32 error_seq;                    // writeback error cursor (errseq)
	spinlock_word owner_list_lock;
	struct list_head owner_list;
	struct rw_semaphore i_mmap_rwsem;
	void *private_data;
};

// Mapping flag bits.
enum : unsigned int {
	AS_EIO = 0,
	AS_ENOSPC = 1,
	AS_MM_ALL_LOCKS = 2, // locked by mm_take_all_locks
	AS_UNEVICTABLE = 3,
	AS_EXITING = 4,
	AS_RELEASE_ALWAYS = 6,
	AS_STABLE_WRITES = 7,
	AS_INACCESSIBLE = 8,
};

// Marks on page-index entries.
constexpr xa_mark_t PAGECACHE_TAG_DIRTY = XA_MARK_0;
constexpr xa_mark_t PAGECACHE_TAG_WRITEBACK = XA_MARK_1;
constexpr xa_mark_t PAGECACHE_TAG_TOWRITE = XA_MARK_2;

void address_space_init_once(struct address_space *mapping);
// The operations of a mapping whose file system gave none.
extern const struct mapping_operations empty_aops;
inline bool mapping_empty(const struct address_space *mapping) { return xa_empty(&mapping->pages); }
inline void mapping_set_gfp_mask(struct address_space *m, gfp_t mask) { m->alloc_mask = mask; }
inline gfp_t mapping_gfp_mask(const struct address_space *m) { return m->alloc_mask; }
inline void mapping_set_unevictable(struct address_space *m) { set_bit(AS_UNEVICTABLE, &m->flags); }
inline bool mapping_unevictable(const struct address_space *m) { return test_bit(AS_UNEVICTABLE, &m->flags); }
inline void mapping_set_exiting(struct address_space *m) { set_bit(AS_EXITING, &m->flags); }
inline bool mapping_exiting(const struct address_space *m) { return test_bit(AS_EXITING, &m->flags); }
inline bool mapping_writably_mapped(const struct address_space *m) { return atomic_read(&m->writable_map_count) > 0; }
// A shared writable mapping is about to be made: false when the file
// refuses them (its count is negative, as sealed files make it).
inline bool mapping_map_writable(struct address_space *m)
{
	int c = atomic_read(&m->writable_map_count);
	do {
		if (c < 0)
			return false;
	} while (!atomic_try_cmpxchg(&m->writable_map_count, &c, c + 1));
	return true;
}
inline void mapping_unmap_writable(struct address_space *m) { atomic_dec(&m->writable_map_count); }
// Refuses future shared writable mappings: false while any exists.
inline bool mapping_deny_writable(struct address_space *m)
{
	int c = atomic_read(&m->writable_map_count);
	do {
		if (c > 0)
			return false;
	} while (!atomic_try_cmpxchg(&m->writable_map_count, &c, c - 1));
	return true;
}
inline void mapping_allow_writable(struct address_space *m) { atomic_inc(&m->writable_map_count); }
// Whether the cache of a mapping's inode holds no folio any more (shadow
// entries do not count), so that the inode may be shrunk; an inode of no
// super block (a private cache) has no LRU to join.
bool mapping_shrinkable(const struct address_space *m);

// ---- Folio flags (bits of the head page's flags) ----
enum : unsigned int {
	PG_writeback = 1,
	PG_referenced = 2,
	PG_uptodate = 3,
	PG_dirty = 4,
	PG_waiters = 7,
	PG_active = 8,
	PG_workingset = 9,
	PG_reclaim = 10,
	PG_private = 14,
	PG_private_2 = 15,
	PG_readahead = 16,
	PG_swapbacked = 17,
};

#define KAVRO_FOLIO_FLAG(name, bit)                                                                          \
	inline bool folio_test_##name(const struct folio *f) { return test_bit(bit, &f->page.flags); }       \
	inline void folio_set_##name(struct folio *f) { set_bit(bit, &f->page.flags); }                      \
	inline void folio_clear_##name(struct folio *f) { clear_bit(bit, &f->page.flags); }                  \
	inline bool folio_test_clear_##name(struct folio *f) { return test_and_clear_bit(bit, &f->page.flags); }
KAVRO_FOLIO_FLAG(locked, PG_locked)
KAVRO_FOLIO_FLAG(writeback, PG_writeback)
KAVRO_FOLIO_FLAG(referenced, PG_referenced)
KAVRO_FOLIO_FLAG(dirty, PG_dirty)
KAVRO_FOLIO_FLAG(waiters, PG_waiters)
KAVRO_FOLIO_FLAG(active, PG_active)
KAVRO_FOLIO_FLAG(workingset, PG_workingset)
KAVRO_FOLIO_FLAG(reclaim, PG_reclaim)
KAVRO_FOLIO_FLAG(private, PG_private)
KAVRO_FOLIO_FLAG(private_2, PG_private_2)
KAVRO_FOLIO_FLAG(readahead, PG_readahead)
KAVRO_FOLIO_FLAG(swapbacked, PG_swapbacked)
#undef KAVRO_FOLIO_FLAG

bool folio_test_uptodate(const struct folio *folio);
// Marks the folio's contents valid; the stores filling it come first.
void folio_mark_uptodate(struct folio *folio);
inline void folio_clear_uptodate(struct folio *f) { clear_bit(PG_uptodate, &f->page.flags); }
inline unsigned long folio_nr_pages(const struct folio *f) { return 1UL << folio_order_of(f); }
inline struct address_space *folio_mapping_of(const struct folio *f)
{
	const unsigned long m = READ_ONCE(f->page.mapping);
	return (m & 3) ? nullptr : reinterpret_cast<struct address_space *>(m);
}
inline unsigned long folio_index(const struct folio *f) { return f->page.index; }
inline unsigned long folio_next_index(const struct folio *f) { return f->page.index + folio_nr_pages(f); }
inline int folio_ref_count(const struct folio *f) { return atomic_read(&f->page._refcount); }
inline void folio_get(struct folio *f) { atomic_inc(&f->page._refcount); }
inline void folio_ref_add(struct folio *f, int n) { atomic_add(n, &f->page._refcount); }
// Takes a reference unless the count is 0 (the folio is being freed).
inline bool folio_try_get(struct folio *f) { return atomic_inc_not_zero(&f->page._refcount); }
// A folio is mapped while its map count is not -1 (all ones).
// Page-table entries mapping the folio. A small folio keeps the count
// minus one in page_type (a page type there counts as unmapped); a large
// one in its second page.
inline int folio_mapcount(const struct folio *f)
{
	if (!folio_order_of(f)) {
		const int v = static_cast<int>(__atomic_load_n(&f->page.page_type, __ATOMIC_RELAXED));
		return v < -16777216 ? 0 : v + 1;
	}
	const unsigned long w = __atomic_load_n(&(&f->page)[1].folio_word, __ATOMIC_RELAXED);
	return static_cast<int>(static_cast<long>(w)) + 1;
}
inline bool folio_mapped(const struct folio *f) { return folio_mapcount(f) >= 1; }
// An anonymous folio's mapping word is its anon_vma's address plus 1.
inline bool folio_test_anon(const struct folio *f) { return (READ_ONCE(f->page.mapping) & 3) == 1; }
inline struct folio *page_folio_of(struct page *p) { return page_folio(p); }
void folio_put(struct folio *folio);
void folio_put_refs(struct folio *folio, int refs);
// File position and size in bytes of the folio.
loff_t folio_pos(const struct folio *folio);
size_t folio_size(const struct folio *folio);
// Maps the page holding byte offset of the folio for a short while (no
// sleeping until unmapped); returns the address of that byte.
void *kmap_local_folio(struct folio *folio, size_t offset);
void kunmap_local(const void *addr);
// Zeroes [start, end) of the folio.
void folio_zero_range(struct folio *folio, size_t start, size_t end);

// The page cache of an open file.
struct address_space *file_mapping(const struct file *file);
// The file a mapping maps, or null for anonymous memory.
struct file *vma_file(const struct vm_area_struct *vma);

// ---- Folio lock and bit waits ----
void pagecache_init(void);
extern int sysctl_page_lock_unfairness;
inline bool folio_trylock(struct folio *f) { return !test_and_set_bit_lock(PG_locked, &f->page.flags); }
void __folio_lock(struct folio *folio);
int __folio_lock_killable(struct folio *folio);
inline void folio_lock(struct folio *f)
{
	if (!folio_trylock(f))
		__folio_lock(f);
}
inline int folio_lock_killable(struct folio *f)
{
	if (!folio_trylock(f))
		return __folio_lock_killable(f);
	return 0;
}
void folio_unlock(struct folio *folio);
// Ends a read: unlocks and, on success, marks the folio up to date.
void folio_end_read(struct folio *folio, bool success);
void folio_wait_bit(struct folio *folio, int bit_nr);
int folio_wait_bit_killable(struct folio *folio, int bit_nr);
// Waiting behaviours of folio_wait_bit_common.
enum folio_wait_behaviour : int { FOLIO_WAIT_EXCLUSIVE = 0, FOLIO_WAIT_SHARED = 1, FOLIO_WAIT_DROP = 2 };
int folio_wait_bit_common(struct folio *folio, int bit_nr, unsigned int state, enum folio_wait_behaviour behavior);
void folio_wake_bit(struct folio *folio, int bit_nr);
void folio_add_wait_queue(struct folio *folio, struct wait_entry *waiter);
inline void folio_wait_locked(struct folio *f)
{
	if (folio_test_locked(f))
		folio_wait_bit(f, PG_locked);
}
inline int folio_wait_locked_killable(struct folio *f)
{
	return folio_test_locked(f) ? folio_wait_bit_killable(f, PG_locked) : 0;
}
void folio_wait_writeback(struct folio *folio);
void folio_wait_stable(struct folio *folio);
void folio_end_writeback(struct folio *folio);
// 0 with the folio locked, or VM_FAULT_RETRY with mmap_lock released.
unsigned int __folio_lock_or_retry(struct folio *folio, struct vm_fault_ctx *vmf);
bool filemap_release_folio(struct folio *folio, gfp_t gfp);
void filemap_invalidate_lock_two(struct address_space *m1, struct address_space *m2);
void filemap_invalidate_unlock_two(struct address_space *m1, struct address_space *m2);
inline void filemap_invalidate_lock(struct address_space *m) { down_write(&m->invalidate_lock); }
inline void filemap_invalidate_unlock(struct address_space *m) { up_write(&m->invalidate_lock); }
inline void filemap_invalidate_lock_shared(struct address_space *m) { down_read(&m->invalidate_lock); }
inline void filemap_invalidate_unlock_shared(struct address_space *m) { up_read(&m->invalidate_lock); }

// ---- Dirty state ----
bool folio_mark_dirty(struct folio *folio);
bool noop_dirty_folio(struct address_space *mapping, struct folio *folio);
// Clears the dirty bit before the folio leaves the cache (truncation).
void folio_cancel_dirty(struct folio *folio);

// ---- Index membership ----
int __filemap_add_folio(struct address_space *mapping, struct folio *folio, unsigned long index, gfp_t gfp,
			void **shadowp);
int filemap_add_folio(struct address_space *mapping, struct folio *folio, unsigned long index, gfp_t gfp);
void __filemap_remove_folio(struct folio *folio, void *shadow);
void filemap_remove_folio(struct folio *folio);
void filemap_free_folio(struct address_space *mapping, struct folio *folio);
void filemap_unaccount_folio(struct address_space *mapping, struct folio *folio);
void replace_page_cache_folio(struct folio *old, struct folio *fresh);

// ---- Lookup ----
// Drops one reference on every folio of the batch and empties it.
void folio_batch_release(struct folio_batch *fb);

enum : unsigned int {
	FGP_ACCESSED = 0x01,
	FGP_LOCK = 0x02,
	FGP_CREAT = 0x04,
	FGP_WRITE = 0x08,
	FGP_NOFS = 0x10,
	FGP_NOWAIT = 0x20,
	FGP_FOR_MMAP = 0x40,
	FGP_STABLE = 0x80,
	FGP_WRITEBEGIN = FGP_LOCK | FGP_WRITE | FGP_CREAT | FGP_STABLE,
};
void *filemap_get_entry(struct address_space *mapping, unsigned long index);
// The folio caching the page at index, with a reference; an error pointer
// when it is not cached (flags 0: no creation, no reading).
struct folio *__filemap_get_folio(struct address_space *mapping, unsigned long index,
				  unsigned int fgf_flags, gfp_t gfp);
inline struct folio *filemap_get_folio(struct address_space *m, unsigned long index)
{
	return __filemap_get_folio(m, index, 0, 0);
}
inline struct folio *filemap_lock_folio(struct address_space *m, unsigned long index)
{
	return __filemap_get_folio(m, index, FGP_LOCK, 0);
}
unsigned int filemap_get_read_batch(struct address_space *mapping, unsigned long index, unsigned long max,
				    struct folio_batch *fbatch);
unsigned int filemap_get_folios_tag(struct address_space *mapping, unsigned long *start, unsigned long end,
				    xa_mark_t tag, struct folio_batch *fbatch);
unsigned int filemap_get_folios(struct address_space *mapping, unsigned long *start, unsigned long end,
				struct folio_batch *fbatch);
unsigned int filemap_get_folios_contig(struct address_space *mapping, unsigned long *start, unsigned long end,
				       struct folio_batch *fbatch);
unsigned int find_get_entries(struct address_space *mapping, unsigned long *start, unsigned long end,
			      struct folio_batch *fbatch, unsigned long *indices);
unsigned int find_lock_entries(struct address_space *mapping, unsigned long *start, unsigned long end,
			       struct folio_batch *fbatch, unsigned long *indices);
unsigned long page_cache_next_miss(struct address_space *mapping, unsigned long index, unsigned long max_scan);
unsigned long page_cache_prev_miss(struct address_space *mapping, unsigned long index, unsigned long max_scan);
bool filemap_range_has_page(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
bool filemap_range_has_writeback(struct address_space *mapping, loff_t start_byte, loff_t end_byte);

// ---- Writeback errors ----
int filemap_check_errors(struct address_space *mapping);
void __filemap_set_wb_err(struct address_space *mapping, int err);
int file_check_and_advance_wb_err(struct file *file);
inline void mapping_set_error(struct address_space *mapping, int error)
{
	if (!error)
		return;
	__filemap_set_wb_err(mapping, error);
	set_bit(error == -ENOSPC ? AS_ENOSPC : AS_EIO, &mapping->flags);
}

// ---- Reads and faults ----
// The folio was truncated while being read: look it up again.
constexpr int AOP_TRUNCATED_PAGE = 0x80001;
ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter);
ssize_t filemap_read(struct kiocb *iocb, struct iov_iter *iter, ssize_t already_read);
int filemap_get_pages(struct kiocb *iocb, size_t count, struct folio_batch *fbatch, bool need_uptodate);
int filemap_read_folio(struct file *file, int (*filler)(struct file *, struct folio *), struct folio *folio);
int generic_file_mmap(struct file *file, struct vm_area_struct *vma);
int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma);
unsigned int filemap_fault(struct vm_fault_ctx *vmf);
// Fault-around: maps the cached, up-to-date pages [start_pgoff, end_pgoff]
// of the faulting mapping that can be had without sleeping.
unsigned int filemap_map_pages(struct vm_fault_ctx *vmf, unsigned long start_pgoff, unsigned long end_pgoff);
unsigned int filemap_page_mkwrite(struct vm_fault_ctx *vmf);
struct vma_operations;
extern const struct vma_operations generic_file_vm_ops;
struct folio *read_cache_folio(struct address_space *mapping, unsigned long index,
			       int (*filler)(struct file *, struct folio *), struct file *file);
struct folio *mapping_read_folio_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp);
loff_t mapping_seek_hole_data(struct address_space *mapping, loff_t start, loff_t end, int whence);

// ---- Readahead ----
// One readahead request: the file, its cache and readahead state, and
// the window being read (index, nr_pages).
struct readahead_control {
	struct file *file;
	struct address_space *mapping;
	struct file_ra_state *ra;
	unsigned long index;
	unsigned int nr_pages;
	unsigned int batch_count;
};
void page_cache_sync_ra(struct readahead_control *ractl, unsigned long req_count);
void page_cache_async_ra(struct readahead_control *ractl, struct folio *folio, unsigned long req_count);
void page_cache_ra_order(struct readahead_control *ractl, struct file_ra_state *ra, unsigned int new_order);
void page_cache_ra_unbounded(struct readahead_control *ractl, unsigned long nr_to_read, unsigned long lookahead_size);
void force_page_cache_ra(struct readahead_control *ractl, unsigned long nr_to_read);

// ---- Writes ----
int kiocb_write_and_wait(struct kiocb *kiocb, size_t count);
ssize_t generic_perform_write(struct kiocb *iocb, struct iov_iter *i);
ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
// Writeback modes of a range request: start it, or write every dirty page.
enum : int { WB_SYNC_NONE = 0, WB_SYNC_ALL = 1 };
int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode);
int filemap_fdatawrite(struct address_space *mapping);
int filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend);
inline int filemap_write_and_wait(struct address_space *m) { return filemap_write_and_wait_range(m, 0, S64_MAX); }
int file_write_and_wait_range(struct file *file, loff_t lstart, loff_t lend);

// ---- Truncation ----
void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(struct address_space *mapping, loff_t lstart);
void truncate_inode_pages_final(struct address_space *mapping);
void truncate_pagecache(struct inode *inode, loff_t newsize);
void truncate_setsize(struct inode *inode, loff_t newsize);
void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to);
void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend);
unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long end);
// The same, counting in *nr_failed (when given) the folios that stayed.
unsigned long mapping_try_invalidate(struct address_space *mapping, unsigned long start, unsigned long end,
				     unsigned long *nr_failed);
int invalidate_inode_pages2_range(struct address_space *mapping, unsigned long start, unsigned long end);
// Takes the pages [first, first + nr) of the file out of every mapping of it
// (even_cows: private copies too).
void unmap_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long nr, bool even_cows);
void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen, int even_cows);
// File mappings on their file's tree of mappings.
void vma_link_file(struct vm_area_struct *vma);
// Links a copy of prev (same file, same range) right after prev, so that
// walks of the file's mappings meet a fork's child after its parent.
void vma_link_file_after(struct vm_area_struct *vma, struct vm_area_struct *prev);
void vma_unlink_file(struct vm_area_struct *vma);

// ---- Advice, drop_caches and page wrappers ----
int generic_fadvise(struct file *file, loff_t offset, loff_t len, int advice);
// The vm.drop_caches value last written.
extern int sysctl_drop_caches;
// Drops the clean, unmapped, unlocked cached pages of every file.
void drop_pagecache(void);
void unlock_page(struct page *page);
void end_page_writeback(struct page *page);
void wait_on_page_writeback(struct page *page);
void wait_for_stable_page(struct page *page);
void mark_page_accessed(struct page *page);
bool set_page_dirty(struct page *page);
int add_to_page_cache_lru(struct page *page, struct address_space *mapping, unsigned long index, gfp_t gfp);
// The page of the folio holding index, or null.
struct page *pagecache_get_page(struct address_space *mapping, unsigned long index, unsigned int fgp_flags, gfp_t gfp);
struct page *grab_cache_page_write_begin(struct address_space *mapping, unsigned long index);

// ---- In-memory file data (ramfs and friends) ----
int simple_read_folio(struct file *file, struct folio *folio);
int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		       struct folio **foliop, void **fsdata);
int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		     unsigned int copied, struct folio *folio, void *fsdata);
extern const struct mapping_operations ram_aops;

// ---- LRU lists ----
// Puts a new folio on its LRU list.
void folio_add_lru(struct folio *folio);
// Notes an access: inactive unreferenced -> referenced -> active.
void folio_mark_accessed(struct folio *folio);
// Hints that an unused cached folio may go first.
void deactivate_file_folio(struct folio *folio);
