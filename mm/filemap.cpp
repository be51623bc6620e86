// The page cache index and the folio lock: adding folios to a file's
// index and taking them out, the lock-free lookups, the hashed bit waits
// every folio shares, and the per-file writeback error reporting.
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/errseq.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/mm.h>
#include <kavro/mm_page.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/pagemap.h>
#include <kavro/swap.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/vmstat.h>
#include <kavro/wait.h>

int sysctl_page_lock_unfairness = 5;

namespace {
constexpr unsigned int PAGE_WAIT_TABLE_BITS = 8;
constexpr unsigned int PAGE_WAIT_TABLE_SIZE = 1U << PAGE_WAIT_TABLE_BITS;
struct wait_queue_head folio_wait_table[PAGE_WAIT_TABLE_SIZE];

// Allocation bits that matter for index nodes.
constexpr gfp_t GFP_RECLAIM_MASK = 0xbece0;

// Wait-entry flags of folio waiters beyond exclusive and woken.
constexpr unsigned int WQ_FLAG_HANDOFF = 0x04;
constexpr unsigned int WQ_FLAG_DONE = 0x08;

struct wait_queue_head *folio_waitqueue(const struct folio *folio)
{
	const u32 h = static_cast<u32>(reinterpret_cast<unsigned long>(folio)) * 0x61c88647U;
	return &folio_wait_table[h >> (32 - PAGE_WAIT_TABLE_BITS)];
}

struct folio_waiter {
	struct folio *folio;
	int bit_nr;
	struct wait_entry wait;
};

struct folio_wake_key {
	struct folio *folio;
	int bit_nr;
	int saw_waiter;
};

// Unlinks a waiter's entry; the final store tells the waiter (through
// entry_unlinked) that the waker is done with it.
void list_del_init_careful(struct list_head *entry)
{
	__list_del_entry(entry);
	WRITE_ONCE(entry->prev, entry);
	__atomic_store_n(&entry->next, entry, __ATOMIC_RELEASE);
}

bool entry_unlinked(const struct list_head *entry)
{
	const struct list_head *next = __atomic_load_n(&entry->next, __ATOMIC_ACQUIRE);
	return next == entry && next == READ_ONCE(entry->prev);
}

void account_file_pages(struct folio *folio, long nr)
{
	mod_node_page_state(&contig_page_data, NR_FILE_PAGES, nr);
	if (folio_test_swapbacked(folio))
		mod_node_page_state(&contig_page_data, NR_SHMEM, nr);
}
} // namespace

void pagecache_init(void)
{
	for (unsigned int i = 0; i < PAGE_WAIT_TABLE_SIZE; i++)
		init_waitqueue_head(&folio_wait_table[i]);
}

void address_space_init_once(struct address_space *mapping)
{
	xa_init_flags(&mapping->pages, XA_FLAGS_LOCK_IRQ);
	init_rwsem(&mapping->i_mmap_rwsem);
	init_rwsem(&mapping->invalidate_lock);
	INIT_LIST_HEAD(&mapping->owner_list);
	spin_lock_init(&mapping->owner_list_lock);
	mapping->i_mmap = RB_ROOT_CACHED;
	mapping->nr_pages = 0;
	mapping->error_seq = 0;
}

// ---- Small folio services ----

bool folio_test_uptodate(const struct folio *folio)
{
	// Pairs with the release in folio_mark_uptodate: the contents are
	// visible once the bit is.
	return test_bit_acquire(PG_uptodate, &folio->page.flags);
}

void folio_mark_uptodate(struct folio *folio)
{
	smp_wmb();
	set_bit(PG_uptodate, &folio->page.flags);
}

void folio_put(struct folio *folio)
{
	if (atomic_sub_return(1, &folio->page._refcount) == 0)
		__folio_put(folio);
}

void folio_put_refs(struct folio *folio, int refs)
{
	while (refs-- > 0)
		folio_put(folio);
}

loff_t folio_pos(const struct folio *folio) { return static_cast<loff_t>(folio->page.index) << PAGE_SHIFT; }
size_t folio_size(const struct folio *folio) { return folio_bytes(folio); }
void kunmap_local(const void *addr) { kunmap_local_indexed(addr); }

void folio_zero_range(struct folio *folio, size_t start, size_t end)
{
	if (start < end)
		zero_user_segments(&folio->page, static_cast<unsigned int>(start), static_cast<unsigned int>(end), 0, 0);
}

struct address_space *file_mapping(const struct file *file) { return file->f_mapping; }
struct file *vma_file(const struct vm_area_struct *vma) { return vma->file; }

void folio_batch_release(struct folio_batch *fb)
{
	for (unsigned int i = 0; i < fb->nr; i++)
		folio_put(fb->folios[i]);
	folio_batch_init(fb);
}

// ---- Bit waits ----

namespace {
int wake_page_function(struct wait_entry *wait, unsigned int mode, int sync, void *arg)
{
	auto *key = static_cast<struct folio_wake_key *>(arg);
	struct folio_waiter *waiter = container_of(wait, struct folio_waiter, wait);
	if (waiter->folio != key->folio)
		return 0;
	key->saw_waiter = 1;
	if (waiter->bit_nr != key->bit_nr)
		return 0;
	unsigned int flags = wait->flags;
	if (flags & WQ_FLAG_EXCLUSIVE) {
		if (test_bit(key->bit_nr, &key->folio->page.flags))
			return -1;
		if (flags & WQ_FLAG_HANDOFF) {
			if (test_and_set_bit(key->bit_nr, &key->folio->page.flags))
				return -1;
			flags |= WQ_FLAG_DONE;
		}
	}
	struct task_struct *task = static_cast<struct task_struct *>(wait->priv);
	__atomic_store_n(&wait->flags, flags | WQ_FLAG_WOKEN, __ATOMIC_RELEASE);
	wake_up_state(task, mode);
	// The last touch: the waiter may return (and its entry go) once it
	// sees the entry unlinked.
	list_del_init_careful(&wait->entry);
	return (flags & WQ_FLAG_EXCLUSIVE) != 0;
}
} // namespace

void folio_wake_bit(struct folio *folio, int bit_nr)
{
	struct wait_queue_head *q = folio_waitqueue(folio);
	struct folio_wake_key key = {folio, bit_nr, 0};
	unsigned long flags;
	spin_lock_irqsave(&q->lock, flags);
	__wake_up_locked_key(q, TASK_NORMAL, &key);
	// Clear the waiters bit unless another waiter for this folio remains;
	// a stale bit from a shared bucket is cleared by the next wake.
	if (!waitqueue_active(q) || !key.saw_waiter)
		folio_clear_waiters(folio);
	spin_unlock_irqrestore(&q->lock, flags);
}

int folio_wait_bit_common(struct folio *folio, int bit_nr, unsigned int state, enum folio_wait_behaviour behavior)
{
	struct wait_queue_head *q = folio_waitqueue(folio);
	int unfairness = READ_ONCE(sysctl_page_lock_unfairness);
	struct folio_waiter waiter;
	struct wait_entry *wait = &waiter.wait;
	waiter.folio = folio;
	waiter.bit_nr = bit_nr;
	wait->priv = get_current();
	wait->func = wake_page_function;
	INIT_LIST_HEAD(&wait->entry);

repeat:
	wait->flags = 0;
	if (behavior == FOLIO_WAIT_EXCLUSIVE) {
		wait->flags = WQ_FLAG_EXCLUSIVE;
		if (--unfairness < 0)
			wait->flags |= WQ_FLAG_HANDOFF;
	}
	spin_lock_irq(&q->lock);
	folio_set_waiters(folio);
	bool queued = false;
	if (behavior == FOLIO_WAIT_EXCLUSIVE) {
		if (!test_and_set_bit(bit_nr, &folio->page.flags))
			wait->flags |= WQ_FLAG_WOKEN | WQ_FLAG_DONE;
		else
			queued = true;
	} else if (!test_bit(bit_nr, &folio->page.flags)) {
		wait->flags |= WQ_FLAG_WOKEN | WQ_FLAG_DONE;
	} else {
		queued = true;
	}
	if (queued)
		list_add_tail(&wait->entry, &q->head);
	spin_unlock_irq(&q->lock);

	// The caller's reference may go now: from here on only the waiter's
	// identity is compared, the folio is not touched.
	if (behavior == FOLIO_WAIT_DROP)
		folio_put(folio);

	for (;;) {
		set_current_state(state);
		const unsigned int flags = __atomic_load_n(&wait->flags, __ATOMIC_ACQUIRE);
		if (!(flags & WQ_FLAG_WOKEN)) {
			if (signal_pending_state(state, get_current()))
				break;
			io_schedule();
			continue;
		}
		if (behavior != FOLIO_WAIT_EXCLUSIVE)
			break;
		if (flags & WQ_FLAG_DONE)
			break;
		// Woken without the hand-off: compete for the bit.
		if (test_and_set_bit(bit_nr, &folio->page.flags)) {
			__set_current_state(TASK_RUNNING);
			goto repeat;
		}
		wait->flags |= WQ_FLAG_DONE;
		break;
	}
	__set_current_state(TASK_RUNNING);
	// Unlink under the lock unless the waker already did.
	if (!entry_unlinked(&wait->entry)) {
		spin_lock_irq(&q->lock);
		list_del_init(&wait->entry);
		spin_unlock_irq(&q->lock);
	}
	if (behavior == FOLIO_WAIT_EXCLUSIVE)
		return (wait->flags & WQ_FLAG_DONE) ? 0 : -EINTR;
	return (wait->flags & WQ_FLAG_WOKEN) ? 0 : -EINTR;
}

void folio_wait_bit(struct folio *folio, int bit_nr)
{
	folio_wait_bit_common(folio, bit_nr, TASK_UNINTERRUPTIBLE, FOLIO_WAIT_SHARED);
}

int folio_wait_bit_killable(struct folio *folio, int bit_nr)
{
	return folio_wait_bit_common(folio, bit_nr, TASK_KILLABLE, FOLIO_WAIT_SHARED);
}

void __folio_lock(struct folio *folio)
{
	folio_wait_bit_common(folio, PG_locked, TASK_UNINTERRUPTIBLE, FOLIO_WAIT_EXCLUSIVE);
}

int __folio_lock_killable(struct folio *folio)
{
	return folio_wait_bit_common(folio, PG_locked, TASK_KILLABLE, FOLIO_WAIT_EXCLUSIVE);
}

void folio_unlock(struct folio *folio)
{
	BUG_ON(!folio_test_locked(folio));
	// Clear the lock bit and learn, in the same operation, whether anyone
	// sleeps on this byte's waiters bit.
	auto *byte = reinterpret_cast<volatile u8 *>(&folio->page.flags);
	const u8 old = __atomic_fetch_and(byte, static_cast<u8>(~(1U << PG_locked)), __ATOMIC_RELEASE);
	if (old & (1U << PG_waiters))
		folio_wake_bit(folio, PG_locked);
}

void folio_end_read(struct folio *folio, bool success)
{
	BUG_ON(folio_test_uptodate(folio));
	BUG_ON(!folio_test_locked(folio));
	const u8 mask = success ? ((1U << PG_locked) | (1U << PG_uptodate)) : (1U << PG_locked);
	auto *byte = reinterpret_cast<volatile u8 *>(&folio->page.flags);
	const u8 old = __atomic_fetch_xor(byte, mask, __ATOMIC_RELEASE);
	if (old & (1U << PG_waiters))
		folio_wake_bit(folio, PG_locked);
}

void folio_add_wait_queue(struct folio *folio, struct wait_entry *waiter)
{
	struct wait_queue_head *q = folio_waitqueue(folio);
	unsigned long flags;
	spin_lock_irqsave(&q->lock, flags);
	list_add_tail(&waiter->entry, &q->head);
	folio_set_waiters(folio);
	spin_unlock_irqrestore(&q->lock, flags);
}

void folio_wait_writeback(struct folio *folio)
{
	while (folio_test_writeback(folio))
		folio_wait_bit(folio, PG_writeback);
}

void folio_wait_stable(struct folio *folio)
{
	struct address_space *mapping = folio_mapping_of(folio);
	if (mapping && test_bit(AS_STABLE_WRITES, &mapping->flags))
		folio_wait_writeback(folio);
}

void folio_end_writeback(struct folio *folio)
{
	folio_get(folio);
	if (folio_test_clear_writeback(folio)) {
		smp_mb();
		folio_wake_bit(folio, PG_writeback);
	}
	folio_put(folio);
}

unsigned int __folio_lock_or_retry(struct folio *folio, struct vm_fault_ctx *vmf)
{
	struct mm_struct *mm = vmf->vma->owner_mm;
	const unsigned int flags = vmf->flags;
	if ((flags & FAULT_FLAG_ALLOW_RETRY) && !(flags & FAULT_FLAG_TRIED)) {
		if (flags & FAULT_FLAG_RETRY_NOWAIT)
			return VM_FAULT_RETRY;
		mmap_read_unlock(mm);
		if (flags & FAULT_FLAG_KILLABLE)
			folio_wait_locked_killable(folio);
		else
			folio_wait_locked(folio);
		return VM_FAULT_RETRY;
	}
	if (flags & FAULT_FLAG_KILLABLE) {
		if (folio_lock_killable(folio)) {
			mmap_read_unlock(mm);
			return VM_FAULT_RETRY;
		}
	} else {
		folio_lock(folio);
	}
	return 0;
}

bool filemap_release_folio(struct folio *folio, gfp_t gfp)
{
	struct address_space *mapping = folio_mapping_of(folio);
	if (!folio_test_private(folio) && !folio_test_private_2(folio) &&
	    !(mapping && test_bit(AS_RELEASE_ALWAYS, &mapping->flags)))
		return true;
	if (folio_test_writeback(folio))
		return false;
	if (mapping && mapping->ops->release_folio)
		return mapping->ops->release_folio(folio, gfp);
	// No buffer heads exist: private data without a release operation
	// cannot be given up.
	return false;
}

void filemap_invalidate_lock_two(struct address_space *m1, struct address_space *m2)
{
	if (m1 > m2) {
		struct address_space *t = m1;
		m1 = m2;
		m2 = t;
	}
	if (m1)
		down_write(&m1->invalidate_lock);
	if (m2 && m2 != m1)
		down_write(&m2->invalidate_lock);
}

void filemap_invalidate_unlock_two(struct address_space *m1, struct address_space *m2)
{
	if (m1)
		up_write(&m1->invalidate_lock);
	if (m2 && m2 != m1)
		up_write(&m2->invalidate_lock);
}

// ---- Dirty state ----

bool noop_dirty_folio(struct address_space *mapping, struct folio *folio)
{
	return !folio_test_dirty(folio) && !test_and_set_bit(PG_dirty, &folio->page.flags);
}

bool folio_mark_dirty(struct folio *folio)
{
	struct address_space *mapping = folio_mapping_of(folio);
	if (mapping && mapping->ops->dirty_folio)
		return mapping->ops->dirty_folio(mapping, folio);
	return noop_dirty_folio(mapping, folio);
}

void folio_cancel_dirty(struct folio *folio) { folio_clear_dirty(folio); }

// ---- Index membership ----

int __filemap_add_folio(struct address_space *mapping, struct folio *folio, unsigned long index, gfp_t gfp,
			void **shadowp)
{
	XA_STATE(xas, &mapping->pages, index);
	xas_set_update(&xas, workingset_update_node);
	// Only single pages are ever cached.
	BUG_ON(folio_order_of(folio) != 0);
	const long nr = static_cast<long>(folio_nr_pages(folio));
	void *old_shadow = nullptr;
	gfp &= GFP_RECLAIM_MASK;
	folio_ref_add(folio, static_cast<int>(nr));
	folio->page.mapping = reinterpret_cast<unsigned long>(mapping);
	folio->page.index = index;
	for (;;) {
		xas_lock_irq(&xas);
		void *entry = xas_load(&xas);
		if (entry && !xa_is_value(entry) && !xa_is_zero(entry)) {
			xas_set_err(&xas, -EEXIST);
		} else {
			if (entry && xa_is_value(entry))
				old_shadow = entry;
			xas_store(&xas, folio);
			if (!xas_error(&xas)) {
				mapping->nr_pages += static_cast<unsigned long>(nr);
				account_file_pages(folio, nr);
			}
		}
		xas_unlock_irq(&xas);
		if (!xas_nomem(&xas, gfp))
			break;
	}
	const int err = xas_error(&xas);
	if (err) {
		folio->page.mapping = 0;
		folio_put_refs(folio, static_cast<int>(nr));
		return err;
	}
	if (shadowp)
		*shadowp = old_shadow;
	return 0;
}

int filemap_add_folio(struct address_space *mapping, struct folio *folio, unsigned long index, gfp_t gfp)
{
	void *shadow = nullptr;
	__set_bit(PG_locked, &folio->page.flags);
	const int ret = __filemap_add_folio(mapping, folio, index, gfp, &shadow);
	if (ret) {
		__clear_bit(PG_locked, &folio->page.flags);
		return ret;
	}
	WARN_ON_ONCE(folio_test_active(folio));
	// Data evicted a short while ago starts on the active list.
	if (!(gfp & __GFP_WRITE) && shadow)
		workingset_refault(folio, shadow);
	folio_add_lru(folio);
	return 0;
}

void filemap_unaccount_folio(struct address_space *mapping, struct folio *folio)
{
	const long nr = static_cast<long>(folio_nr_pages(folio));
	if (folio_mapped(folio)) {
		pr_alert("BUG: Bad page cache in process %s  pfn:%05lx\n", get_current()->comm,
			 page_to_pfn(&folio->page));
		dump_page(&folio->page, "still mapped when deleted");
		dump_stack();
		add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
		if (mapping_exiting(mapping) && !folio_order_of(folio)) {
			const int mapcount = static_cast<int>(folio->page.page_type) + 1;
			if (folio_ref_count(folio) >= mapcount + 2) {
				folio->page.page_type = PAGE_TYPE_NONE;
				atomic_sub(mapcount, &folio->page._refcount);
			}
		}
	}
	account_file_pages(folio, -nr);
	if (folio_test_dirty(folio))
		folio_cancel_dirty(folio);
}

void __filemap_remove_folio(struct folio *folio, void *shadow)
{
	struct address_space *mapping = folio_mapping_of(folio);
	XA_STATE(xas, &mapping->pages, folio->page.index);
	xas_set_update(&xas, workingset_update_node);
	filemap_unaccount_folio(mapping, folio);
	xas_store(&xas, shadow);
	xas_init_marks(&xas);
	folio->page.mapping = 0;
	mapping->nr_pages -= folio_nr_pages(folio);
}

void filemap_free_folio(struct address_space *mapping, struct folio *folio)
{
	if (mapping->ops->free_folio)
		mapping->ops->free_folio(folio);
	folio_put_refs(folio, static_cast<int>(folio_nr_pages(folio)));
}

void filemap_remove_folio(struct folio *folio)
{
	BUG_ON(!folio_test_locked(folio));
	struct address_space *mapping = folio_mapping_of(folio);
	struct inode *host = mapping->host;
	spin_lock(&host->i_lock);
	xa_lock_irq(&mapping->pages);
	__filemap_remove_folio(folio, nullptr);
	xa_unlock_irq(&mapping->pages);
	spin_unlock(&host->i_lock);
	filemap_free_folio(mapping, folio);
}

void replace_page_cache_folio(struct folio *old, struct folio *fresh)
{
	struct address_space *mapping = folio_mapping_of(old);
	const unsigned long index = old->page.index;
	XA_STATE(xas, &mapping->pages, index);
	xas_set_update(&xas, workingset_update_node);
	BUG_ON(!folio_test_locked(old) || !folio_test_locked(fresh));
	BUG_ON(folio_mapping_of(fresh));
	folio_get(fresh);
	fresh->page.mapping = reinterpret_cast<unsigned long>(mapping);
	fresh->page.index = index;
	xas_lock_irq(&xas);
	xas_store(&xas, fresh);
	old->page.mapping = 0;
	account_file_pages(old, -1);
	account_file_pages(fresh, 1);
	xas_unlock_irq(&xas);
	if (mapping->ops->free_folio)
		mapping->ops->free_folio(old);
	folio_put(old);
}

// ---- Lookup ----

void *filemap_get_entry(struct address_space *mapping, unsigned long index)
{
	XA_STATE(xas, &mapping->pages, index);
	void *entry;
	rcu_read_lock();
repeat:
	xas_reset(&xas);
	entry = xas_load(&xas);
	if (xas_retry(&xas, entry))
		goto repeat;
	if (!entry || xa_is_value(entry))
		goto out;
	{
		auto *folio = static_cast<struct folio *>(entry);
		if (!folio_try_get(folio))
			goto repeat;
		if (entry != xa_load(xas.array, xas.index)) {
			folio_put(folio);
			goto repeat;
		}
	}
out:
	rcu_read_unlock();
	return entry;
}

struct folio *__filemap_get_folio(struct address_space *mapping, unsigned long index, unsigned int fgp_flags,
				  gfp_t gfp)
{
	struct folio *folio;
repeat:
	folio = static_cast<struct folio *>(filemap_get_entry(mapping, index));
	if (xa_is_value(folio))
		folio = nullptr;
	if (!folio)
		goto no_page;
	if (fgp_flags & FGP_LOCK) {
		if (fgp_flags & FGP_NOWAIT) {
			if (!folio_trylock(folio)) {
				folio_put(folio);
				return ERR_PTR<struct folio>(-EAGAIN);
			}
		} else {
			folio_lock(folio);
		}
		if (folio_mapping_of(folio) != mapping) {
			folio_unlock(folio);
			folio_put(folio);
			goto repeat;
		}
	}
	if (fgp_flags & FGP_ACCESSED)
		folio_mark_accessed(folio);
	if (fgp_flags & FGP_STABLE)
		folio_wait_stable(folio);
	return folio;

no_page:
	if (!(fgp_flags & FGP_CREAT))
		return ERR_PTR<struct folio>(-ENOENT);
	if (fgp_flags & FGP_NOFS)
		gfp &= ~static_cast<gfp_t>(__GFP_FS);
	if (fgp_flags & FGP_NOWAIT) {
		gfp &= ~static_cast<gfp_t>(GFP_KERNEL);
		gfp |= GFP_NOWAIT | __GFP_NOWARN;
	}
	if (WARN_ON_ONCE(!(fgp_flags & (FGP_LOCK | FGP_FOR_MMAP))))
		fgp_flags |= FGP_LOCK;
	{
		struct page *page = alloc_pages(gfp, 0);
		if (!page)
			return ERR_PTR<struct folio>((fgp_flags & FGP_NOWAIT) ? -EAGAIN : -ENOMEM);
		folio = page_folio(page);
	}
	if (fgp_flags & FGP_ACCESSED)
		__set_bit(PG_referenced, &folio->page.flags);
	{
		const int err = filemap_add_folio(mapping, folio, index, gfp);
		if (err) {
			folio_put(folio);
			if (err == -EEXIST)
				goto repeat;
			return ERR_PTR<struct folio>(err);
		}
	}
	if (fgp_flags & FGP_FOR_MMAP)
		folio_unlock(folio);
	return folio;
}

namespace {
// The next folio or value entry at or after the cursor up to max, with a
// reference on a folio; null at the end.
void *find_get_entry(struct xa_cursor *xas, unsigned long max, xa_mark_t mark)
{
	void *entry;
retry:
	if (mark == XA_PRESENT)
		entry = xas_find(xas, max);
	else
		entry = xas_find_marked(xas, max, mark);
	if (xas_retry(xas, entry))
		goto retry;
	if (!entry || xa_is_value(entry))
		return entry;
	auto *folio = static_cast<struct folio *>(entry);
	if (!folio_try_get(folio))
		goto reset;
	if (entry != xa_load(xas->array, xas->index)) {
		folio_put(folio);
		goto reset;
	}
	return entry;
reset:
	xas_reset(xas);
	goto retry;
}
} // namespace

unsigned int filemap_get_read_batch(struct address_space *mapping, unsigned long index, unsigned long max,
				    struct folio_batch *fbatch)
{
	XA_STATE(xas, &mapping->pages, index);
	rcu_read_lock();
	for (void *entry = xas_load(&xas); entry; entry = xas_next(&xas)) {
		if (xas_retry(&xas, entry))
			continue;
		if (xas.index > max || xa_is_value(entry))
			break;
		auto *folio = static_cast<struct folio *>(entry);
		if (!folio_try_get(folio))
			goto retry;
		if (entry != xa_load(xas.array, xas.index)) {
			folio_put(folio);
			goto retry;
		}
		if (!folio_batch_add(fbatch, folio))
			break;
		if (!folio_test_uptodate(folio) || folio_test_readahead(folio))
			break;
		continue;
	retry:
		xas_reset(&xas);
	}
	rcu_read_unlock();
	return folio_batch_count(fbatch);
}

unsigned int filemap_get_folios_tag(struct address_space *mapping, unsigned long *start, unsigned long end,
				    xa_mark_t tag, struct folio_batch *fbatch)
{
	XA_STATE(xas, &mapping->pages, *start);
	void *entry;
	rcu_read_lock();
	while ((entry = find_get_entry(&xas, end, tag)) != nullptr) {
		// A shadow can carry a stale tag while reclaim races with us.
		if (xa_is_value(entry))
			continue;
		auto *folio = static_cast<struct folio *>(entry);
		if (!folio_batch_add(fbatch, folio)) {
			*start = folio_next_index(folio);
			rcu_read_unlock();
			return folio_batch_count(fbatch);
		}
	}
	rcu_read_unlock();
	// The whole range was searched: the end, without wrapping to 0.
	*start = end == ULONG_MAX ? end : end + 1;
	return folio_batch_count(fbatch);
}

unsigned int filemap_get_folios(struct address_space *mapping, unsigned long *start, unsigned long end,
				struct folio_batch *fbatch)
{
	return filemap_get_folios_tag(mapping, start, end, XA_PRESENT, fbatch);
}

unsigned int filemap_get_folios_contig(struct address_space *mapping, unsigned long *start, unsigned long end,
				       struct folio_batch *fbatch)
{
	unsigned long next = *start;
	rcu_read_lock();
	while (next <= end) {
		void *entry = filemap_get_entry(mapping, next);
		if (!entry || xa_is_value(entry))
			break;
		auto *folio = static_cast<struct folio *>(entry);
		next = folio_next_index(folio);
		const bool full = !folio_batch_add(fbatch, folio);
		if (full || next == 0)
			break;
	}
	rcu_read_unlock();
	*start = next;
	return folio_batch_count(fbatch);
}

namespace {
// Moves *start past the last entry of the batch; the batch's size.
unsigned int entries_taken(struct folio_batch *fbatch, const unsigned long *indices, unsigned long *start)
{
	if (folio_batch_count(fbatch)) {
		const unsigned int last = folio_batch_count(fbatch) - 1;
		unsigned long nr = 1;
		if (!xa_is_value(fbatch->folios[last]))
			nr = folio_nr_pages(fbatch->folios[last]);
		*start = (indices[last] & ~(nr - 1)) + nr;
	}
	return folio_batch_count(fbatch);
}
} // namespace

unsigned int find_get_entries(struct address_space *mapping, unsigned long *start, unsigned long end,
			      struct folio_batch *fbatch, unsigned long *indices)
{
	XA_STATE(xas, &mapping->pages, *start);
	void *entry;
	rcu_read_lock();
	while ((entry = find_get_entry(&xas, end, XA_PRESENT)) != nullptr) {
		indices[fbatch->nr] = xas.index;
		if (!folio_batch_add(fbatch, static_cast<struct folio *>(entry)))
			break;
	}
	rcu_read_unlock();
	return entries_taken(fbatch, indices, start);
}

unsigned int find_lock_entries(struct address_space *mapping, unsigned long *start, unsigned long end,
			       struct folio_batch *fbatch, unsigned long *indices)
{
	XA_STATE(xas, &mapping->pages, *start);
	void *entry;
	rcu_read_lock();
	while ((entry = find_get_entry(&xas, end, XA_PRESENT)) != nullptr) {
		unsigned long base = xas.index;
		unsigned long nr = 1;
		if (!xa_is_value(entry)) {
			auto *folio = static_cast<struct folio *>(entry);
			nr = folio_nr_pages(folio);
			base = folio->page.index;
			// Only folios wholly inside the range.
			if (base < *start || base + nr - 1 > end)
				goto put;
			if (!folio_trylock(folio))
				goto put;
			if (folio_mapping_of(folio) != mapping || folio_test_writeback(folio))
				goto unlock;
		} else {
			if (base < *start)
				continue;
			if (base > end)
				break;
		}
		indices[fbatch->nr] = xas.index;
		if (!folio_batch_add(fbatch, static_cast<struct folio *>(entry)))
			break;
		continue;
	unlock:
		folio_unlock(static_cast<struct folio *>(entry));
	put:
		folio_put(static_cast<struct folio *>(entry));
	}
	rcu_read_unlock();
	return entries_taken(fbatch, indices, start);
}

unsigned long page_cache_next_miss(struct address_space *mapping, unsigned long index, unsigned long max_scan)
{
	XA_STATE(xas, &mapping->pages, index);
	rcu_read_lock();
	while (max_scan--) {
		void *entry = xas_next(&xas);
		if (!entry || xa_is_value(entry))
			break;
		if (xas.index == 0)
			break;
	}
	rcu_read_unlock();
	return xas.index;
}

unsigned long page_cache_prev_miss(struct address_space *mapping, unsigned long index, unsigned long max_scan)
{
	XA_STATE(xas, &mapping->pages, index);
	rcu_read_lock();
	while (max_scan--) {
		void *entry = xas_prev(&xas);
		if (!entry || xa_is_value(entry))
			break;
		if (xas.index == ULONG_MAX)
			break;
	}
	rcu_read_unlock();
	return xas.index;
}

bool filemap_range_has_page(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	if (end_byte < start_byte)
		return false;
	XA_STATE(xas, &mapping->pages, static_cast<unsigned long>(start_byte >> PAGE_SHIFT));
	const unsigned long max = static_cast<unsigned long>(end_byte >> PAGE_SHIFT);
	bool found = false;
	rcu_read_lock();
	for (void *entry = xas_find(&xas, max); entry; entry = xas_find(&xas, max)) {
		if (xas_retry(&xas, entry))
			continue;
		if (xa_is_value(entry))
			continue;
		found = true;
		break;
	}
	rcu_read_unlock();
	return found;
}

bool filemap_range_has_writeback(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	if (end_byte < start_byte)
		return false;
	XA_STATE(xas, &mapping->pages, static_cast<unsigned long>(start_byte >> PAGE_SHIFT));
	const unsigned long max = static_cast<unsigned long>(end_byte >> PAGE_SHIFT);
	bool found = false;
	rcu_read_lock();
	for (void *entry = xas_find(&xas, max); entry; entry = xas_find(&xas, max)) {
		if (xas_retry(&xas, entry) || xa_is_value(entry))
			continue;
		auto *folio = static_cast<struct folio *>(entry);
		if (folio_test_dirty(folio) || folio_test_locked(folio) || folio_test_writeback(folio)) {
			found = true;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

// ---- Writeback errors ----

int filemap_check_errors(struct address_space *mapping)
{
	int ret = 0;
	if (test_bit(AS_ENOSPC, &mapping->flags) && test_and_clear_bit(AS_ENOSPC, &mapping->flags))
		ret = -ENOSPC;
	if (test_bit(AS_EIO, &mapping->flags) && test_and_clear_bit(AS_EIO, &mapping->flags))
		ret = -EIO;
	return ret;
}

void __filemap_set_wb_err(struct address_space *mapping, int err) { errseq_set(&mapping->error_seq, err); }

int file_check_and_advance_wb_err(struct file *file)
{
	int err = 0;
	struct address_space *mapping = file->f_mapping;
	const errseq_t old = READ_ONCE(file->f_wb_err);
	if (errseq_check(&mapping->error_seq, old)) {
		spin_lock(&file->f_lock);
		err = errseq_check_and_advance(&mapping->error_seq, &file->f_wb_err);
		spin_unlock(&file->f_lock);
	}
	clear_bit(AS_EIO, &mapping->flags);
	clear_bit(AS_ENOSPC, &mapping->flags);
	return err;
}

bool mapping_shrinkable(const struct address_space *m)
{
	return !READ_ONCE(m->nr_pages) && m->host && m->host->i_sb;
}
