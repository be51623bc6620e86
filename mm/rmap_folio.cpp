// Map counts of folios and the walks over every mapping of a folio:
// counting recent references, cleaning shared writable entries, and
// unmapping for reclaim.
#include <kavro/bug.h>
#include <kavro/fs.h>
#include <kavro/mm.h>
#include <kavro/mm_util.h>
#include <kavro/mmzone.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/rmap.h>
#include <kavro/mmu_notifier.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include <kavro/vmstat.h>
#include <x86/atomic64.h>
#include <x86/pgtable.h>
#include <x86/tlbflush.h>

namespace {
constexpr u64 PTE_PROTNONE = 0x100; // not present, but accessible once made present again
constexpr unsigned long WHOLE_FOLIO_MAPPED = 0x800000;

int page_map_inc(struct page *page)
{
	return static_cast<int>(__atomic_add_fetch(&page->page_type, 1, __ATOMIC_RELAXED));
}
int page_map_dec(struct page *page)
{
	return static_cast<int>(__atomic_sub_fetch(&page->page_type, 1, __ATOMIC_RELAXED));
}
long word_add(unsigned long *w, long delta)
{
	return static_cast<long>(__atomic_add_fetch(w, static_cast<unsigned long>(delta), __ATOMIC_RELAXED));
}

void mod_mapped_stat(struct folio *folio, long nr)
{
	if (nr)
		mod_node_page_state(&contig_page_data, folio_test_anon(folio) ? NR_ANON_MAPPED : NR_FILE_MAPPED, nr);
}

// Adds nr entries for pages [page, page + nr) of folio; returns the pages
// that became mapped and should count in the statistic.
long add_rmap_ptes(struct folio *folio, struct page *page, int nr)
{
	if (!folio_test_large(folio))
		return page_map_inc(page) == 0 ? 1 : 0;
	long first = 0;
	for (int i = 0; i < nr; i++)
		if (page_map_inc(page + i) == 0)
			first++;
	word_add(&folio_large_mapcount_word(&folio->page), nr);
	if (!first)
		return 0;
	const long mapped = word_add(&folio_nr_pages_mapped_word(&folio->page), first);
	return static_cast<unsigned long>(mapped) < WHOLE_FOLIO_MAPPED ? first : 0;
}

struct anon_vma *anon_of(const struct folio *folio)
{
	const unsigned long m = READ_ONCE(folio->page.mapping);
	return (m & 3) == 1 ? reinterpret_cast<struct anon_vma *>(m - 1) : nullptr;
}
} // namespace

bool folio_likely_mapped_shared(struct folio *folio)
{
	const int count = folio_mapcount(folio);
	if (!folio_test_large(folio))
		return count > 1;
	if (count <= 1)
		return false;
	if (folio_entire_mapcount_word(&folio->page) != ~0UL ||
	    static_cast<unsigned long>(count) > folio_nr_pages(folio))
		return true;
	return page_mapcount_word(&folio->page) > 0;
}

void folio_add_new_anon_rmap(struct folio *folio, struct vm_area_struct *vma, unsigned long address,
			     unsigned int flags)
{
	const bool exclusive = flags & RMAP_ADD_SOLE;
	if (!folio_test_swapbacked(folio))
		folio_set_swapbacked(folio);
	BUG_ON(!vma->anon_vma);
	struct anon_vma *av = exclusive ? vma->anon_vma : vma->anon_vma->root;
	WRITE_ONCE(folio->page.mapping, reinterpret_cast<unsigned long>(av) + 1);
	folio->page.index = linear_page_index(vma, address);
	const unsigned long nr = folio_nr_pages(folio);
	for (unsigned long i = 0; i < nr; i++) {
		struct page *p = folio_page(folio, i);
		__atomic_store_n(&p->page_type, 0u, __ATOMIC_RELAXED);
		if (exclusive)
			set_bit(PG_anon_exclusive, &p->flags);
	}
	if (folio_test_large(folio)) {
		folio_large_mapcount_word(&folio->page) = nr - 1;
		folio_nr_pages_mapped_word(&folio->page) = nr;
	}
	mod_mapped_stat(folio, static_cast<long>(nr));
}

void folio_add_anon_rmap_ptes(struct folio *folio, struct page *page, int nr, struct vm_area_struct *vma,
			      unsigned long address, unsigned int flags)
{
	(void)address;
	mod_mapped_stat(folio, add_rmap_ptes(folio, page, nr));
	if (flags & RMAP_ADD_SOLE)
		for (int i = 0; i < nr; i++)
			set_bit(PG_anon_exclusive, &page[i].flags);
	(void)vma;
}

void folio_add_file_rmap_ptes(struct folio *folio, struct page *page, int nr, struct vm_area_struct *vma)
{
	(void)vma;
	mod_mapped_stat(folio, add_rmap_ptes(folio, page, nr));
}

void folio_remove_rmap_ptes(struct folio *folio, struct page *page, int nr, struct vm_area_struct *vma)
{
	(void)vma;
	long last = 0;
	if (!folio_test_large(folio)) {
		const int v = page_map_dec(page);
		if (v < 0) {
			last = 1;
			clear_bit(PG_anon_exclusive, &page->flags);
		}
	} else {
		word_add(&folio_large_mapcount_word(&folio->page), -nr);
		for (int i = 0; i < nr; i++)
			if (page_map_dec(page + i) < 0) {
				last++;
				clear_bit(PG_anon_exclusive, &page[i].flags);
			}
		if (last) {
			const long mapped = word_add(&folio_nr_pages_mapped_word(&folio->page), -last);
			if (static_cast<unsigned long>(mapped) >= WHOLE_FOLIO_MAPPED)
				last = 0;
		}
	}
	mod_mapped_stat(folio, -last);
}

void folio_move_anon_rmap(struct folio *folio, struct vm_area_struct *vma)
{
	WRITE_ONCE(folio->page.mapping, reinterpret_cast<unsigned long>(vma->anon_vma) + 1);
}

// ---- Finding the records of a folio ----

struct anon_vma *folio_get_anon_vma(struct folio *folio)
{
	rcu_read_lock();
	struct anon_vma *av = anon_of(folio);
	if (!av || !folio_mapped(folio) || !atomic_inc_not_zero(&av->refcount)) {
		rcu_read_unlock();
		return nullptr;
	}
	// The folio may have been unmapped and the record freed and reused
	// meanwhile: the reference only counts while the folio is mapped.
	if (!folio_mapped(folio)) {
		rcu_read_unlock();
		put_anon_vma(av);
		return nullptr;
	}
	rcu_read_unlock();
	return av;
}

struct anon_vma *folio_lock_anon_vma_read(struct folio *folio, struct rmap_walk_request *req)
{
	for (;;) {
		rcu_read_lock();
		struct anon_vma *av = anon_of(folio);
		if (!av || !folio_mapped(folio)) {
			rcu_read_unlock();
			return nullptr;
		}
		struct anon_vma *root = READ_ONCE(av->root);
		if (down_read_trylock(&root->rwsem)) {
			rcu_read_unlock();
			if (anon_of(folio) != av) {
				up_read(&root->rwsem);
				continue;
			}
			if (!folio_mapped(folio)) {
				up_read(&root->rwsem);
				return nullptr;
			}
			return av;
		}
		if (req && req->try_only) {
			rcu_read_unlock();
			req->gave_up = true;
			return nullptr;
		}
		if (!atomic_inc_not_zero(&av->refcount)) {
			rcu_read_unlock();
			return nullptr;
		}
		if (!folio_mapped(folio)) {
			rcu_read_unlock();
			put_anon_vma(av);
			return nullptr;
		}
		rcu_read_unlock();
		anon_vma_lock_read(av);
		if (anon_of(folio) != av) {
			anon_vma_unlock_read(av);
			put_anon_vma(av);
			continue;
		}
		if (atomic_dec_and_test(&av->refcount)) {
			// The last reference went while we slept for the lock.
			anon_vma_unlock_read(av);
			__put_anon_vma(av);
			return nullptr;
		}
		return av;
	}
}

// ---- Walks ----

namespace {
// The address of the folio's first page in vma (or of the mapping's start
// when the folio begins before it), or -EFAULT when it lies outside.
unsigned long vma_address(const struct vm_area_struct *vma, unsigned long index, unsigned long nr)
{
	if (index >= vma->page_offset) {
		const unsigned long addr = vma->start_addr + ((index - vma->page_offset) << PAGE_SHIFT);
		if (addr < vma->start_addr || addr >= vma->end_addr)
			return static_cast<unsigned long>(-EFAULT);
		return addr;
	}
	if (index + nr - 1 >= vma->page_offset)
		return vma->start_addr;
	return static_cast<unsigned long>(-EFAULT);
}

// One past the folio's last byte in vma, capped at the mapping's end.
unsigned long vma_address_end(const struct mapped_walk *pvmw)
{
	const struct vm_area_struct *vma = pvmw->vma;
	if (pvmw->nr_pages == 1)
		return pvmw->address + PAGE_SIZE;
	const unsigned long pages = pvmw->pgoff + pvmw->nr_pages - vma->page_offset;
	const unsigned long end = vma->start_addr + (pages << PAGE_SHIFT);
	if (end < vma->start_addr || end > vma->end_addr)
		return vma->end_addr;
	return end;
}

bool visit_one(struct folio *folio, struct vm_area_struct *vma, unsigned long index, unsigned long nr,
	       struct rmap_walk_request *req)
{
	const unsigned long address = vma_address(vma, index, nr);
	if (address == static_cast<unsigned long>(-EFAULT))
		return true;
	cond_resched();
	if (req->skip_vma && req->skip_vma(vma, req->arg))
		return true;
	if (!req->visit(folio, vma, address, req->arg))
		return false;
	return !(req->finished && req->finished(folio));
}

void rmap_walk_anon(struct folio *folio, struct rmap_walk_request *req, bool locked)
{
	struct anon_vma *av;
	if (locked) {
		av = anon_of(folio);
		if (!av)
			return;
	} else {
		av = req->lock_anon ? req->lock_anon(folio, req) : nullptr;
		if (!req->lock_anon) {
			av = anon_of(folio);
			if (!av)
				return;
			if (!down_read_trylock(&av->root->rwsem)) {
				if (req->try_only) {
					req->gave_up = true;
					return;
				}
				anon_vma_lock_read(av);
			}
		}
		if (!av)
			return;
	}
	const unsigned long first = folio_index(folio), nr = folio_nr_pages(folio);
	struct anon_vma_chain *avc;
	anon_vma_interval_tree_foreach(avc, &av->chain_tree, first, first + nr - 1)
		if (!visit_one(folio, avc->vma, first, nr, req))
			break;
	if (!locked)
		anon_vma_unlock_read(av);
}

void rmap_walk_file(struct folio *folio, struct rmap_walk_request *req, bool locked)
{
	struct address_space *mapping = folio_mapping(folio);
	if (!mapping)
		return;
	if (!locked && !down_read_trylock(&mapping->i_mmap_rwsem)) {
		if (req->try_only) {
			req->gave_up = true;
			return;
		}
		down_read(&mapping->i_mmap_rwsem);
	}
	const unsigned long first = folio_index(folio), nr = folio_nr_pages(folio);
	struct vm_area_struct *vma;
	vma_interval_tree_foreach(vma, &mapping->i_mmap, first, first + nr - 1)
		if (!visit_one(folio, vma, first, nr, req))
			break;
	if (!locked)
		up_read(&mapping->i_mmap_rwsem);
}
} // namespace

void rmap_walk(struct folio *folio, struct rmap_walk_request *req)
{
	if (folio_test_anon(folio))
		rmap_walk_anon(folio, req, false);
	else
		rmap_walk_file(folio, req, false);
}

void rmap_walk_locked(struct folio *folio, struct rmap_walk_request *req)
{
	if (folio_test_anon(folio))
		rmap_walk_anon(folio, req, true);
	else
		rmap_walk_file(folio, req, true);
}

// ---- Recent references ----

namespace {
struct referenced_tally {
	long mappings_left;
	long referenced;
	unsigned long vm_flags;
	void *filter;
};

bool invalid_folio_referenced_vma(struct vm_area_struct *vma, void *)
{
	return (vma->vm_flags & (VM_SEQ_READ | VM_RAND_READ)) ||
	       (vma->file && (vma->file->f_mode & FM_NOREUSE));
}

bool folio_referenced_one(struct folio *folio, struct vm_area_struct *vma, unsigned long address, void *arg)
{
	auto *tally = static_cast<struct referenced_tally *>(arg);
	struct mapped_walk pvmw = mapped_walk_of(folio, vma, address, 0);
	long hits = 0;
	while (page_vma_mapped_walk(&pvmw)) {
		if (vma->vm_flags & VM_LOCKED) {
			page_vma_mapped_walk_done(&pvmw);
			tally->vm_flags |= VM_LOCKED;
			return false;
		}
		struct mm_struct *mm = vma->owner_mm;
		if ((!atomic_read(&mm->user_count) || test_bit(MMF_UNSTABLE, &mm->mm_flags)) && folio_test_anon(folio) &&
		    folio_test_swapbacked(folio) && !folio_likely_mapped_shared(folio)) {
			tally->referenced = -1;
			page_vma_mapped_walk_done(&pvmw);
			return false;
		}
		const bool young = ptep_clear_flush_young(vma, pvmw.address, pvmw.pte_slot);
		if (mmu_notifier_clear_flush_young(mm, pvmw.address, pvmw.address + PAGE_SIZE) || young)
			hits++;
		tally->mappings_left--;
	}
	if (hits) {
		tally->referenced++;
		tally->vm_flags |= vma->vm_flags & ~VM_LOCKED;
	}
	return tally->mappings_left != 0;
}
} // namespace

int folio_referenced(struct folio *folio, int is_locked, void *filter, unsigned long *vm_flags)
{
	*vm_flags = 0;
	const int count = folio_mapcount(folio);
	if (!count || folio->page.mapping <= 3)
		return 0;
	bool we_locked = false;
	if (!is_locked && !folio_test_anon(folio)) {
		if (!folio_trylock(folio))
			return 1;
		we_locked = true;
	}
	struct referenced_tally tally = {count, 0, 0, filter};
	struct rmap_walk_request req = {};
	req.arg = &tally;
	req.try_only = true;
	req.visit = folio_referenced_one;
	req.lock_anon = folio_lock_anon_vma_read;
	req.skip_vma = invalid_folio_referenced_vma;
	rmap_walk(folio, &req);
	*vm_flags = tally.vm_flags;
	if (we_locked)
		folio_unlock(folio);
	return req.gave_up ? -1 : static_cast<int>(tally.referenced);
}

// ---- Cleaning ----

namespace {
constexpr u64 DIRTY_BITS = _PAGE_DIRTY | 0x400;

int mkclean_walk(struct mapped_walk *pvmw)
{
	int cleaned = 0;
	while (page_vma_mapped_walk(pvmw)) {
		u64 *pte = pvmw->pte_slot;
		const u64 entry = *pte;
		if (!(entry & _PAGE_PRESENT) || !(entry & (DIRTY_BITS | _PAGE_RW)))
			continue;
		const u64 old = ptep_clear_flush(pvmw->vma, pvmw->address, pte);
		native_set_pte(pte, old & ~static_cast<u64>(0x442));
		cleaned++;
	}
	return cleaned;
}

// The folio's extent in vma from address, as told to the notifiers.
void folio_notifier_range(struct invalidation_range *range, enum mmu_notifier_event event, struct folio *folio,
			  struct vm_area_struct *vma, unsigned long address)
{
	unsigned long end = address + folio_nr_pages(folio) * PAGE_SIZE;
	if (end > vma->end_addr || end < address)
		end = vma->end_addr;
	mmu_notifier_range_init(range, event, 0, vma->owner_mm, address, end);
}

bool page_mkclean_one(struct folio *folio, struct vm_area_struct *vma, unsigned long address, void *arg)
{
	struct mapped_walk pvmw = mapped_walk_of(folio, vma, address, PVMW_SYNC);
	struct invalidation_range range;
	folio_notifier_range(&range, MMU_NOTIFY_PROTECTION_PAGE, folio, vma, address);
	mmu_notifier_invalidate_range_start(&range);
	*static_cast<int *>(arg) += mkclean_walk(&pvmw);
	mmu_notifier_invalidate_range_end(&range);
	return true;
}

bool invalid_mkclean_vma(struct vm_area_struct *vma, void *) { return !(vma->vm_flags & VM_SHARED); }
} // namespace

int folio_mkclean(struct folio *folio)
{
	BUG_ON(!folio_test_locked(folio));
	if (!folio_mapped(folio) || !folio_mapping(folio))
		return 0;
	int cleaned = 0;
	struct rmap_walk_request req = {};
	req.arg = &cleaned;
	req.visit = page_mkclean_one;
	req.skip_vma = invalid_mkclean_vma;
	rmap_walk(folio, &req);
	return cleaned;
}

int pfn_mkclean_range(unsigned long pfn, unsigned long nr_pages, unsigned long pgoff, struct vm_area_struct *vma)
{
	if (!(vma->vm_flags & VM_SHARED))
		return 0;
	struct mapped_walk pvmw = {pfn, nr_pages, pgoff, vma, 0, nullptr, nullptr, nullptr, PVMW_SYNC};
	pvmw.address = vma_address(vma, pgoff, nr_pages);
	if (pvmw.address == static_cast<unsigned long>(-EFAULT))
		return 0;
	return mkclean_walk(&pvmw);
}

namespace {
constexpr int FLUSH_PENDING_BITS = 16;
constexpr int FLUSH_PENDING_MASK = (1 << (FLUSH_PENDING_BITS - 1)) - 1;

void set_tlb_ubc_flush_pending(struct mm_struct *mm, u64 old)
{
	if (!(old & _PAGE_PRESENT) && !((old & PTE_PROTNONE) && atomic_read(&mm->gathers_in_progress)))
		return;
	auto &ubc = get_current()->tlb_ubc;
	atomic64_inc(&mm->context.tlb_gen);
	cpumask_or(&ubc.flush_cpus.cpumask, &ubc.flush_cpus.cpumask, mm_cpumask(mm));
	if (mm->notifier_subscriptions)
		__mmu_notifier_arch_invalidate_secondary_tlbs(mm, 0, ~0UL);
	ubc.flush_wanted = true;
	int state = atomic_read(&mm->batched_flush_state);
	for (;;) {
		// The count wraps into a fresh word rather than into the
		// flushed half.
		if ((state & FLUSH_PENDING_MASK) < FLUSH_PENDING_MASK) {
			atomic_inc(&mm->batched_flush_state);
			break;
		}
		if (atomic_try_cmpxchg(&mm->batched_flush_state, &state, 1))
			break;
	}
	if (old & DIRTY_BITS)
		ubc.flush_writable = true;
}

bool should_defer_flush(struct mm_struct *mm, unsigned int flags)
{
	if (!(flags & UNMAP_DEFER_FLUSH))
		return false;
	const unsigned int cpu = smp_processor_id();
	return cpumask_weight(mm_cpumask(mm)) > (cpumask_test_cpu(cpu, mm_cpumask(mm)) ? 1U : 0U);
}

// Clears a present entry without flushing: a 64-bit exchange.
u64 ptep_get_and_clear_full(u64 *pte)
{
	return static_cast<u64>(atomic64_xchg(reinterpret_cast<atomic64_t *>(pte), 0));
}
} // namespace

// ---- Unmapping ----

namespace {
int folio_not_mapped(struct folio *folio) { return !folio_mapped(folio); }
bool unmap_entries(struct folio *folio, struct vm_area_struct *vma, struct mapped_walk *walk, unsigned int flags);

bool try_to_unmap_one(struct folio *folio, struct vm_area_struct *vma, unsigned long address, void *arg)
{
	const unsigned int flags = static_cast<unsigned int>(reinterpret_cast<unsigned long>(arg));
	struct mapped_walk pvmw = mapped_walk_of(folio, vma, address, (flags & UNMAP_WALK_SYNC) ? unsigned(PVMW_SYNC) : 0u);
	struct invalidation_range range;
	folio_notifier_range(&range, MMU_NOTIFY_CLEAR, folio, vma, address);
	mmu_notifier_invalidate_range_start(&range);
	const bool done = unmap_entries(folio, vma, &pvmw, flags);
	mmu_notifier_invalidate_range_end(&range);
	return done;
}

bool unmap_entries(struct folio *folio, struct vm_area_struct *vma, struct mapped_walk *walk, unsigned int flags)
{
	struct mm_struct *mm = vma->owner_mm;
	struct mapped_walk &pvmw = *walk;
	while (page_vma_mapped_walk(&pvmw)) {
		if (!(flags & UNMAP_EVEN_LOCKED) && (vma->vm_flags & VM_LOCKED)) {
			page_vma_mapped_walk_done(&pvmw);
			return false;
		}
		struct page *page = pfn_to_page(pte_pfn(*pvmw.pte_slot));
		u64 old;
		if (*pvmw.pte_slot & (_PAGE_PRESENT | PTE_PROTNONE)) {
			if (should_defer_flush(mm, flags)) {
				old = ptep_get_and_clear_full(pvmw.pte_slot);
				set_tlb_ubc_flush_pending(mm, old);
			} else {
				old = ptep_clear_flush(vma, pvmw.address, pvmw.pte_slot);
			}
			if (old & DIRTY_BITS)
				folio_mark_dirty(folio);
		} else {
			old = *pvmw.pte_slot;
			native_set_pte(pvmw.pte_slot, 0);
		}
		const unsigned long rss = get_mm_rss(mm);
		if (mm->peak_rss < rss)
			mm->peak_rss = rss;
		if (folio_test_anon(folio)) {
			if (folio_test_swapbacked(folio)) {
				// Without swap space an anonymous page cannot leave.
				WARN_ON_ONCE(true);
				native_set_pte(pvmw.pte_slot, old);
				page_vma_mapped_walk_done(&pvmw);
				return false;
			}
			// A lazily freed page goes unless it was written since the
			// advice or someone else holds it.
			smp_mb();
			if (folio_ref_count(folio) != 1 + folio_mapcount(folio) || folio_test_dirty(folio) ||
			    (old & DIRTY_BITS)) {
				native_set_pte(pvmw.pte_slot, old);
				folio_set_swapbacked(folio);
				page_vma_mapped_walk_done(&pvmw);
				return false;
			}
			add_mm_counter(mm, MM_ANONPAGES, -1);
		} else {
			add_mm_counter(mm, folio_test_swapbacked(folio) ? int(MM_SHMEMPAGES) : int(MM_FILEPAGES), -1);
		}
		folio_remove_rmap_pte(folio, page, vma);
		folio_put(folio);
	}
	return true;
}
} // namespace

void try_to_unmap(struct folio *folio, unsigned int flags)
{
	struct rmap_walk_request req = {};
	req.arg = reinterpret_cast<void *>(static_cast<unsigned long>(flags));
	req.visit = try_to_unmap_one;
	req.finished = folio_not_mapped;
	req.lock_anon = folio_lock_anon_vma_read;
	if (flags & UNMAP_LOCK_HELD)
		rmap_walk_locked(folio, &req);
	else
		rmap_walk(folio, &req);
}

// Unmapping flushes each entry at once (one processor's translations at a
// time), so nothing is left deferred.
// ---- Deferred flushes ----
// Reclaim may clear entries of an address space that runs on other
// processors without flushing at once; one flush of all of them follows
// before the pages are freed or written.


void try_to_unmap_flush()
{
	auto &ubc = get_current()->tlb_ubc;
	if (!ubc.flush_wanted)
		return;
	arch_tlbbatch_flush(&ubc.flush_cpus);
	ubc.flush_wanted = false;
	ubc.flush_writable = false;
}

void try_to_unmap_flush_dirty()
{
	if (get_current()->tlb_ubc.flush_writable)
		try_to_unmap_flush();
}

void flush_tlb_batched_pending(struct mm_struct *mm)
{
	int state = atomic_read(&mm->batched_flush_state);
	const int pending = state & FLUSH_PENDING_MASK;
	const int flushed = state >> FLUSH_PENDING_BITS;
	if (pending == flushed)
		return;
	flush_tlb_mm_range(mm, 0, TLB_FLUSH_ALL, 0, true);
	// A deferral recorded meanwhile changes the word: it stays pending.
	atomic_try_cmpxchg(&mm->batched_flush_state, &state, pending | (pending << FLUSH_PENDING_BITS));
}

unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma)
{
	struct folio *folio = page_folio(page);
	if (folio_test_anon(folio)) {
		struct anon_vma *page_av = anon_of(folio);
		if (!vma->anon_vma || !page_av || vma->anon_vma->root != page_av->root)
			return static_cast<unsigned long>(-EFAULT);
	} else if (!vma->file || vma->file->f_mapping != folio_mapping(folio)) {
		return static_cast<unsigned long>(-EFAULT);
	}
	const unsigned long index = folio_index(folio) + static_cast<unsigned long>(page - &folio->page);
	const unsigned long addr = vma_address(vma, index, 1);
	if (addr != static_cast<unsigned long>(-EFAULT) && index < vma->page_offset)
		return static_cast<unsigned long>(-EFAULT);
	return addr;
}

u64 *mm_find_pmd(struct mm_struct *mm, unsigned long address) { return pmd_of(mm, address); }

// ---- Entries of one mapping that map a frame range ----

void page_vma_mapped_walk_done(struct mapped_walk *pvmw)
{
	if (pvmw->pte_lock)
		spin_unlock(pvmw->pte_lock);
	if (pvmw->pte_slot)
		pte_unmap(pvmw->pte_slot);
	pvmw->pte_lock = nullptr;
	pvmw->pte_slot = nullptr;
}

namespace {
bool pvmw_matches(const struct mapped_walk *pvmw, u64 entry)
{
	if (pvmw->flags & PVMW_MIGRATION)
		return false; // no migration entries are made
	if (!(entry & (_PAGE_PRESENT | PTE_PROTNONE)))
		return false;
	return pte_pfn(entry) - pvmw->first_pfn < pvmw->nr_pages;
}

bool pvmw_skip(const struct mapped_walk *pvmw, u64 entry)
{
	if (!entry)
		return true;
	return (pvmw->flags & PVMW_MIGRATION) ? (entry & _PAGE_PRESENT) : !(entry & (_PAGE_PRESENT | PTE_PROTNONE));
}
} // namespace

bool page_vma_mapped_walk(struct mapped_walk *pvmw)
{
	struct mm_struct *mm = pvmw->vma->owner_mm;
	const unsigned long end = vma_address_end(pvmw);
	if (pvmw->pmd_slot && !pvmw->pte_slot)
		return false; // a previous walk ended
	if (pvmw->pte_slot)
		goto next_pte;
	for (;;) {
		{
			// Descend to the table of the current address.
			u64 *pmd = mm_find_pmd(mm, pvmw->address);
			if (!pmd) {
				const unsigned long next = (pvmw->address + (1UL << 30)) & ~((1UL << 30) - 1);
				pvmw->address = next ? next : ~0UL;
				if (pvmw->address >= end)
					goto done;
				continue;
			}
			pvmw->pmd_slot = pmd;
			const u64 pmdval = read_entry(pmd);
			if (!(pmdval & _PAGE_PRESENT) || (pmdval & _PAGE_PSE)) {
				const unsigned long next = (pvmw->address + PMD_SIZE) & ~(PMD_SIZE - 1);
				pvmw->address = next ? next : ~0UL;
				if (pvmw->address >= end)
					goto done;
				continue;
			}
			pvmw->pte_slot = pte_offset_map(pmdval, pvmw->address);
			if ((pvmw->flags & PVMW_SYNC) || !pvmw_skip(pvmw, *pvmw->pte_slot)) {
				pvmw->pte_lock = &mm->table_lock;
				spin_lock(pvmw->pte_lock);
				// The table may have gone while the lock was taken.
				if (read_entry(pmd) != pmdval) {
					page_vma_mapped_walk_done(pvmw);
					continue;
				}
			}
		}
		for (;;) {
			if (pvmw->pte_lock && pvmw_matches(pvmw, *pvmw->pte_slot))
				return true;
next_pte:
			do {
				pvmw->address += PAGE_SIZE;
				if (pvmw->address >= end || !pvmw->address)
					goto done;
				if (!(pvmw->address & ~~(PMD_SIZE - 1))) {
					// A new table: drop this one and descend again.
					page_vma_mapped_walk_done(pvmw);
					goto descend;
				}
				pvmw->pte_slot++;
			} while (pvmw_skip(pvmw, *pvmw->pte_slot));
			if (!pvmw->pte_lock) {
				pvmw->pte_lock = &mm->table_lock;
				spin_lock(pvmw->pte_lock);
			}
		}
descend:;
	}
done:
	page_vma_mapped_walk_done(pvmw);
	if (!pvmw->pmd_slot)
		pvmw->pmd_slot = reinterpret_cast<u64 *>(1);
	return false;
}
