// Page tables of user addresses: resolving faults (anonymous, zero-page,
// file and copy-on-write), copying entries at fork, zapping ranges and
// freeing the emptied tables.
//
// One lock per address space (table_lock) guards the installation of
// tables and every change of their entries.
#include <kavro/bug.h>
#include <kavro/sprintf.h>
#include <kavro/kstrtox.h>
#include <kavro/debugfs.h>
#include <kavro/extable.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/maccess.h>
#include <kavro/mm.h>
#include <kavro/mmu_notifier.h>
#include <kavro/swap.h>
#include <kavro/rmap.h>
#include <kavro/mm_page.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/pagemap.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/sched_mm.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <kavro/uio.h>
#include <x86/pgtable.h>
#include <x86/ptrace.h>
#include <x86/tlbflush.h>

unsigned long zero_pfn;
unsigned long fault_around_pages = 16;

namespace {
constexpr u64 PTE_PROTNONE = 0x100;

int __init init_zero_pfn()
{
	zero_pfn = __pa(empty_zero_page) >> PAGE_SHIFT;
	return 0;
}
early_initcall(init_zero_pfn);

u64 mk_pte(struct page *page, u64 prot) { return (static_cast<u64>(page_to_pfn(page)) << PAGE_SHIFT) | prot; }

bool page_is_anon(const struct page *page) { return page->mapping & 1; }

// A new anonymous page, mapped by this one entry only, joins the LRU.
void add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long addr)
{
	folio_add_new_anon_rmap(page_folio(page), vma, addr, RMAP_ADD_SOLE);
	folio_add_lru_vma(page_folio(page), vma);
}

// One more entry of an existing page.
void page_add_map(struct page *page, struct vm_area_struct *vma, unsigned long addr)
{
	struct folio *folio = page_folio(page);
	if (folio_test_anon(folio))
		folio_add_anon_rmap_pte(folio, page, vma, addr, RMAP_NONE);
	else
		folio_add_file_rmap_pte(folio, page, vma);
}

void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, u64 pte, struct page *page)
{
	pr_alert("BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", get_current()->comm,
		 static_cast<unsigned long long>(pte), 0ULL);
	if (page)
		dump_page(page, "bad pte");
	pr_alert("addr:%px vm_flags:%08lx anon_vma:%px mapping:%px index:%lx\n", reinterpret_cast<void *>(addr),
		 vma->vm_flags, vma->anon_vma, vma->file, linear_page_index(vma, addr));
}

void page_remove_map(struct vm_area_struct *vma, unsigned long addr, u64 pte, struct page *page)
{
	folio_remove_rmap_pte(page_folio(page), page, vma);
	if (page_mapcount_word(page) < -1)
		print_bad_pte(vma, addr, pte, page);
}

void flush_one(struct vm_area_struct *vma, unsigned long addr)
{
	flush_tlb_mm_range(vma->owner_mm, addr, addr + PAGE_SIZE, PAGE_SHIFT, false);
}

void copy_user_page(struct page *to, struct page *from)
{
	void *d = kmap_local_page(to);
	void *s = kmap_local_page(from);
	memcpy(d, s, PAGE_SIZE);
	kunmap_local_page(s);
	kunmap_local_page(d);
}

// Maps and locks the entry of the fault; null when its table went away.
u64 *map_lock(struct vm_fault_ctx *vmf)
{
	const u64 pmdval = read_entry(vmf->pmd_slot);
	if (pmd_none(pmdval) || !(pmdval & _PAGE_PRESENT) || (pmdval & _PAGE_PSE))
		return nullptr;
	vmf->pte_slot = pte_offset_map(pmdval, vmf->addr);
	vmf->pte_lock = &vmf->vma->owner_mm->table_lock;
	spin_lock(vmf->pte_lock);
	return vmf->pte_slot;
}

void unlock_unmap(struct vm_fault_ctx *vmf)
{
	spin_unlock(vmf->pte_lock);
	pte_unmap(vmf->pte_slot);
	vmf->pte_slot = nullptr;
}

bool vmf_pte_changed(const struct vm_fault_ctx *vmf)
{
	if (vmf->flags & FAULT_FLAG_ORIG_PTE_VALID)
		return *vmf->pte_slot != vmf->orig_entry;
	return !pte_none(*vmf->pte_slot);
}

bool mm_is_unstable(struct mm_struct *mm) { return test_bit(MMF_UNSTABLE, &mm->mm_flags); }

vm_fault_t do_anonymous_page(struct vm_fault_ctx *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->owner_mm;
	if (vma->vm_flags & VM_SHARED)
		return VM_FAULT_SIGBUS;
	if (pmd_none(read_entry(vmf->pmd_slot)) && __pte_alloc(mm, vmf->pmd_slot))
		return VM_FAULT_OOM;

	if (!(vmf->flags & FAULT_FLAG_WRITE)) {
		const u64 entry = ((static_cast<u64>(zero_pfn) << PAGE_SHIFT) | vma->page_prot | PTE_SPECIAL) & ~static_cast<u64>(_PAGE_RW);
		if (!map_lock(vmf))
			return 0;
		if (vmf_pte_changed(vmf)) {
			unlock_unmap(vmf);
			return 0;
		}
		if (mm_is_unstable(mm)) {
			unlock_unmap(vmf);
			return VM_FAULT_SIGBUS;
		}
		native_set_pte(vmf->pte_slot, entry);
		unlock_unmap(vmf);
		return 0;
	}

	if (anon_vma_prepare(vma))
		return VM_FAULT_OOM;
	struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE | __GFP_ZERO);
	if (!page)
		return VM_FAULT_OOM;
	u64 entry = mk_pte(page, vma->page_prot);
	if (vma->vm_flags & VM_WRITE)
		entry |= _PAGE_DIRTY | _PAGE_RW;
	if (!map_lock(vmf)) {
		put_page(page);
		return 0;
	}
	if (vmf_pte_changed(vmf)) {
		unlock_unmap(vmf);
		put_page(page);
		return 0;
	}
	if (mm_is_unstable(mm)) {
		unlock_unmap(vmf);
		put_page(page);
		return VM_FAULT_SIGBUS;
	}
	add_mm_counter(mm, MM_ANONPAGES, 1);
	add_new_anon_rmap(page, vma, vmf->addr);
	native_set_pte(vmf->pte_slot, entry);
	unlock_unmap(vmf);
	return 0;
}

// ---- File faults ----

vm_fault_t __do_fault(struct vm_fault_ctx *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	if (pmd_none(read_entry(vmf->pmd_slot)) && !vmf->prealloc_table) {
		vmf->prealloc_table = pte_alloc_one(vma->owner_mm);
		if (!vmf->prealloc_table)
			return VM_FAULT_OOM;
	}
	return vma->ops->fault(vmf);
}

vm_fault_t finish_fault(struct vm_fault_ctx *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->owner_mm;
	const bool cow = (vmf->flags & FAULT_FLAG_WRITE) && !(vma->vm_flags & VM_SHARED);
	struct page *page = cow ? vmf->copy_target : vmf->page;
	if (!(vma->vm_flags & VM_SHARED) && mm_is_unstable(mm))
		return VM_FAULT_SIGBUS;
	if (pmd_none(read_entry(vmf->pmd_slot))) {
		if (vmf->prealloc_table)
			pmd_install(mm, vmf->pmd_slot, &vmf->prealloc_table);
		else if (__pte_alloc(mm, vmf->pmd_slot))
			return VM_FAULT_OOM;
	}
	if (!map_lock(vmf))
		return VM_FAULT_NOPAGE;
	if (vmf_pte_changed(vmf)) {
		unlock_unmap(vmf);
		return VM_FAULT_NOPAGE;
	}
	u64 entry = mk_pte(page, vma->page_prot);
	if (vmf->flags & FAULT_FLAG_WRITE) {
		entry |= _PAGE_DIRTY;
		if (vma->vm_flags & VM_WRITE)
			entry |= _PAGE_RW;
	}
	if (cow) {
		add_new_anon_rmap(page, vma, vmf->addr);
		add_mm_counter(mm, MM_ANONPAGES, 1);
	} else {
		get_page(page);
		page_add_map(page, vma, vmf->addr);
		add_mm_counter(mm, MM_FILEPAGES, 1);
	}
	native_set_pte(vmf->pte_slot, entry);
	unlock_unmap(vmf);
	return 0;
}

// The fault handler returned the page locked (VM_FAULT_LOCKED) or not;
// these paths want it locked, so that truncation waits until the entry
// is in place (and then takes it out again).
vm_fault_t lock_fault_page(struct vm_fault_ctx *vmf, vm_fault_t ret)
{
	struct folio *folio = page_folio(vmf->page);
	if (ret & VM_FAULT_LOCKED)
		return ret;
	folio_lock(folio);
	return ret | VM_FAULT_LOCKED;
}

// Tells the owner that a shared page is about to be written; the page
// comes back locked and still in its file, or the fault is over.
vm_fault_t do_page_mkwrite(struct vm_fault_ctx *vmf, struct folio *folio)
{
	const unsigned int old_flags = vmf->flags;
	vmf->flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE;
	vm_fault_t ret = vmf->vma->ops->page_mkwrite(vmf);
	vmf->flags = old_flags;
	if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))
		return ret;
	if (!(ret & VM_FAULT_LOCKED)) {
		folio_lock(folio);
		if (!folio_mapping_of(folio)) {
			folio_unlock(folio);
			return VM_FAULT_NOPAGE;
		}
		ret |= VM_FAULT_LOCKED;
	}
	return ret;
}

// Maps what the cache already holds around a read fault, up to
// fault_around_pages within the fault's page table and mapping.
vm_fault_t do_fault_around(struct vm_fault_ctx *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	const unsigned long n = fault_around_pages;
	const unsigned long p = (vmf->addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1);
	const unsigned long o = vmf->pgoff - vma->page_offset;
	unsigned long start = p & ~(n - 1);
	const unsigned long lowest = p - (p < o ? p : o);
	if (start < lowest)
		start = lowest;
	unsigned long end = start + n;
	if (end > PTRS_PER_PTE)
		end = PTRS_PER_PTE;
	if (end > p + vma_pages(vma) - o)
		end = p + vma_pages(vma) - o;
	if (pmd_none(read_entry(vmf->pmd_slot)) && !vmf->prealloc_table) {
		vmf->prealloc_table = pte_alloc_one(vma->owner_mm);
		if (!vmf->prealloc_table)
			return VM_FAULT_OOM;
	}
	return vma->ops->map_pages(vmf, vmf->pgoff + start - p, vmf->pgoff + end - 1 - p);
}

vm_fault_t do_read_fault(struct vm_fault_ctx *vmf)
{
	if (vmf->vma->ops->map_pages && fault_around_pages > 1) {
		const vm_fault_t ret = do_fault_around(vmf);
		if (ret)
			return ret;
	}
	vm_fault_t ret = __do_fault(vmf);
	if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY))
		return ret;
	ret = lock_fault_page(vmf, ret);
	ret |= finish_fault(vmf);
	folio_unlock(page_folio(vmf->page));
	// The mapping took its own reference.
	put_page(vmf->page);
	return ret & ~VM_FAULT_LOCKED;
}

vm_fault_t do_cow_fault(struct vm_fault_ctx *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	if (anon_vma_prepare(vma))
		return VM_FAULT_OOM;
	vmf->copy_target = alloc_page(GFP_HIGHUSER_MOVABLE);
	if (!vmf->copy_target)
		return VM_FAULT_OOM;
	vm_fault_t ret = __do_fault(vmf);
	if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)) {
		put_page(vmf->copy_target);
		return ret;
	}
	if (!(ret & VM_FAULT_DONE_COW)) {
		copy_user_page(vmf->copy_target, vmf->page);
		if (ret & VM_FAULT_LOCKED)
			folio_unlock(page_folio(vmf->page));
		put_page(vmf->page);
	}
	ret |= finish_fault(vmf);
	if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY))
		put_page(vmf->copy_target);
	return ret & ~VM_FAULT_LOCKED;
}

vm_fault_t do_shared_fault(struct vm_fault_ctx *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	vm_fault_t ret = __do_fault(vmf);
	if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY))
		return ret;
	struct folio *folio = page_folio(vmf->page);
	if (vma->ops->page_mkwrite) {
		if (ret & VM_FAULT_LOCKED)
			folio_unlock(folio);
		const vm_fault_t tmp = do_page_mkwrite(vmf, folio);
		if (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)) {
			put_page(vmf->page);
			return tmp;
		}
	} else {
		ret = lock_fault_page(vmf, ret);
	}
	ret |= finish_fault(vmf);
	if (!(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY))) {
		folio_mark_dirty(folio);
		if (!vma->ops->page_mkwrite && vma->file)
			file_update_time(vma->file);
	}
	folio_unlock(folio);
	put_page(vmf->page);
	return ret & ~VM_FAULT_LOCKED;
}

vm_fault_t do_fault(struct vm_fault_ctx *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	vm_fault_t ret;
	if (!vma->ops->fault)
		ret = VM_FAULT_SIGBUS;
	else if (!(vmf->flags & FAULT_FLAG_WRITE))
		ret = do_read_fault(vmf);
	else if (!(vma->vm_flags & VM_SHARED))
		ret = do_cow_fault(vmf);
	else
		ret = do_shared_fault(vmf);
	if (vmf->prealloc_table) {
		pte_free(vma->owner_mm, vmf->prealloc_table);
		vmf->prealloc_table = nullptr;
	}
	return ret;
}

// ---- Write-protect faults ----

vm_fault_t wp_page_reuse(struct vm_fault_ctx *vmf)
{
	u64 entry = vmf->orig_entry | _PAGE_ACCESSED | _PAGE_DIRTY;
	if (vmf->vma->vm_flags & VM_WRITE)
		entry |= _PAGE_RW;
	ptep_set_access_flags(vmf->vma, vmf->addr, vmf->pte_slot, entry, 1);
	unlock_unmap(vmf);
	return 0;
}

// Copies the 4096 bytes of a frame without a page descriptor through its
// user address.
bool copy_raw_frame(struct page *dst, unsigned long uaddr)
{
	void *kaddr = kmap_local_page(dst);
	const bool ok = !copy_from_user_nofault(kaddr, reinterpret_cast<const void __user *>(uaddr), PAGE_SIZE);
	kunmap_local_page(kaddr);
	return ok;
}

// Gives the mapping its own copy of the page behind vmf->orig_entry (old:
// that page with a reference taken, or null). The entry is unlocked.
vm_fault_t wp_page_copy(struct vm_fault_ctx *vmf, struct page *old)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->owner_mm;
	if (anon_vma_prepare(vma)) {
		if (old)
			put_page(old);
		return VM_FAULT_OOM;
	}
	struct page *fresh;
	if (pte_pfn(vmf->orig_entry) == zero_pfn) {
		fresh = alloc_page(GFP_HIGHUSER_MOVABLE | __GFP_ZERO);
	} else {
		fresh = alloc_page(GFP_HIGHUSER_MOVABLE);
		if (fresh && old) {
			copy_user_page(fresh, old);
		} else if (fresh && !copy_raw_frame(fresh, vmf->addr)) {
			// Try again under the lock, unless the entry moved on.
			if (!map_lock(vmf)) {
				put_page(fresh);
				return 0;
			}
			if (vmf_pte_changed(vmf)) {
				unlock_unmap(vmf);
				put_page(fresh);
				return 0;
			}
			const bool copied = copy_raw_frame(fresh, vmf->addr);
			unlock_unmap(vmf);
			if (!copied) {
				// Mapping a page of zeros in place of the frame's data
				// would corrupt it silently: fail the access instead.
				put_page(fresh);
				return VM_FAULT_SIGBUS;
			}
		}
	}
	if (!fresh) {
		if (old)
			put_page(old);
		return VM_FAULT_OOM;
	}
	struct invalidation_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, mm, vmf->addr & PAGE_MASK,
				(vmf->addr & PAGE_MASK) + PAGE_SIZE);
	mmu_notifier_invalidate_range_start(&range);
	if (!map_lock(vmf)) {
		mmu_notifier_invalidate_range_end(&range);
		put_page(fresh);
		if (old)
			put_page(old);
		return 0;
	}
	if (*vmf->pte_slot != vmf->orig_entry) {
		unlock_unmap(vmf);
		mmu_notifier_invalidate_range_end(&range);
		put_page(fresh);
		if (old)
			put_page(old);
		return 0;
	}
	if (old && !page_is_anon(old))
		add_mm_counter(mm, MM_FILEPAGES, -1);
	if (!old || !page_is_anon(old))
		add_mm_counter(mm, MM_ANONPAGES, 1);
	u64 entry = mk_pte(fresh, vma->page_prot);
	if (!(vmf->flags & FAULT_FLAG_UNSHARE)) {
		entry |= _PAGE_DIRTY;
		if (vma->vm_flags & VM_WRITE)
			entry |= _PAGE_RW;
	} else {
		entry &= ~static_cast<u64>(_PAGE_RW);
	}
	native_pte_clear(vmf->pte_slot);
	flush_one(vma, vmf->addr);
	add_new_anon_rmap(fresh, vma, vmf->addr);
	native_set_pte(vmf->pte_slot, entry);
	if (old)
		page_remove_map(vma, vmf->addr, vmf->orig_entry, old);
	unlock_unmap(vmf);
	mmu_notifier_invalidate_range_end(&range);
	if (old) {
		put_page(old); // the mapping's reference
		put_page(old); // ours
	}
	return 0;
}

// An anonymous page mapped only here may be written in place.
bool can_reuse_anon_page(struct page *page)
{
	if (PageHead(page) || page_compound_size(page) != PAGE_SIZE)
		return false;
	if (atomic_read(&page->_refcount) > 3)
		return false;
	// A fresh page may still be held by this processor's LRU batch.
	if (!folio_test_lru(page_folio(page)))
		lru_add_drain();
	return atomic_read(&page->_refcount) == 1;
}

// Entry present, not writable, write or unshare fault; entry locked.
vm_fault_t do_wp_page(struct vm_fault_ctx *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct page *page = vm_normal_page(vma, vmf->addr, vmf->orig_entry);
	if (vma->vm_flags & (VM_SHARED | VM_MAYSHARE)) {
		if (!page || !vma->ops || !vma->ops->page_mkwrite)
			return wp_page_reuse(vmf);
		// The owner hears of the write first (times, dirty state).
		struct folio *folio = page_folio(page);
		get_page(page);
		unlock_unmap(vmf);
		vmf->page = page;
		const vm_fault_t tmp = do_page_mkwrite(vmf, folio);
		if (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE)) {
			put_page(page);
			return tmp & ~VM_FAULT_LOCKED;
		}
		if (!map_lock(vmf)) {
			folio_unlock(folio);
			put_page(page);
			return 0;
		}
		if (*vmf->pte_slot != vmf->orig_entry) {
			unlock_unmap(vmf);
			folio_unlock(folio);
			put_page(page);
			return 0;
		}
		wp_page_reuse(vmf);
		folio_mark_dirty(folio);
		folio_unlock(folio);
		put_page(page);
		return 0;
	}
	if (page && page_is_anon(page) &&
	    (test_bit(PG_anon_exclusive, &page->flags) || can_reuse_anon_page(page))) {
		// A page this mapping now owns alone is filed under its own record.
		if (!test_bit(PG_anon_exclusive, &page->flags))
			folio_move_anon_rmap(page_folio(page), vmf->vma);
		set_bit(PG_anon_exclusive, &page->flags);
		if (vmf->flags & FAULT_FLAG_UNSHARE) {
			unlock_unmap(vmf);
			return 0;
		}
		return wp_page_reuse(vmf);
	}
	if (page)
		get_page(page);
	unlock_unmap(vmf);
	return wp_page_copy(vmf, page);
}

vm_fault_t __handle_mm_fault(struct vm_fault_ctx *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->owner_mm;
	vmf->top_slot = &mm->page_dir[pgd_index(vmf->addr)];
	if (!(*vmf->top_slot & _PAGE_PRESENT))
		return VM_FAULT_OOM;
	vmf->pmd_slot = &entry_table(*vmf->top_slot)[pmd_index(vmf->addr)];
	const u64 pmdval = read_entry(vmf->pmd_slot);
	if (!pmd_none(pmdval) && !(pmdval & (_PAGE_PRESENT | _PAGE_PSE | PTE_PROTNONE)))
		return 0;
	if (pmd_none(pmdval)) {
		vmf->flags &= ~FAULT_FLAG_ORIG_PTE_VALID;
	} else {
		vmf->pte_slot = pte_offset_map(pmdval, vmf->addr);
		vmf->pte_lock = &mm->table_lock;
		vmf->orig_entry = read_entry(vmf->pte_slot);
		vmf->flags |= FAULT_FLAG_ORIG_PTE_VALID;
		if (pte_none(vmf->orig_entry)) {
			pte_unmap(vmf->pte_slot);
			vmf->pte_slot = nullptr;
		}
	}
	if (!vmf->pte_slot)
		return vma_is_anonymous(vma) ? do_anonymous_page(vmf) : do_fault(vmf);
	if (!(vmf->orig_entry & (_PAGE_PRESENT | PTE_PROTNONE))) {
		// No swap devices: nothing but markers can be here, and none is
		// ever installed; the access is retried.
		pte_unmap(vmf->pte_slot);
		return 0;
	}
	spin_lock(vmf->pte_lock);
	if (*vmf->pte_slot != vmf->orig_entry) {
		unlock_unmap(vmf);
		return 0;
	}
	u64 entry = vmf->orig_entry;
	if (vmf->flags & (FAULT_FLAG_WRITE | FAULT_FLAG_UNSHARE)) {
		if (!(entry & _PAGE_RW))
			return do_wp_page(vmf);
		if (vmf->flags & FAULT_FLAG_WRITE)
			entry |= _PAGE_DIRTY;
	}
	entry |= _PAGE_ACCESSED;
	ptep_set_access_flags(vma, vmf->addr, vmf->pte_slot, entry, vmf->flags & FAULT_FLAG_WRITE);
	unlock_unmap(vmf);
	return 0;
}

bool may_sleep_on_fault(struct pt_regs *regs)
{
	return !regs || user_mode(regs) || search_exception_tables(regs->ip);
}
} // namespace

// A 64-bit entry read without the lock: low word, high word, low again
// until both low reads agree.
u64 read_entry(const u64 *slot)
{
	const volatile u32 *w = reinterpret_cast<const volatile u32 *>(slot);
	for (;;) {
		const u32 lo = w[0];
		const u32 hi = w[1];
		if (w[0] == lo)
			return (static_cast<u64>(hi) << 32) | lo;
	}
}

unsigned long linear_page_index(const struct vm_area_struct *vma, unsigned long addr)
{
	return ((addr - vma->start_addr) >> PAGE_SHIFT) + vma->page_offset;
}

u64 ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, u64 *pte)
{
	// The processor sets accessed and dirty bits in the low word only:
	// taking the low word atomically loses none of them.
	u32 *w = reinterpret_cast<u32 *>(pte);
	const u32 lo = __atomic_exchange_n(&w[0], 0u, __ATOMIC_SEQ_CST);
	const u32 hi = __atomic_exchange_n(&w[1], 0u, __ATOMIC_SEQ_CST);
	const u64 old = (static_cast<u64>(hi) << 32) | lo;
	// A protection-none entry may still be cached while its change is
	// being made or gathered.
	if ((old & _PAGE_PRESENT) ||
	    ((old & 0x100) && atomic_read(&vma->owner_mm->gathers_in_progress)))
		flush_tlb_mm_range(vma->owner_mm, address, address + PAGE_SIZE, PAGE_SHIFT, false);
	return old;
}

void put_page(struct page *page) { __free_pages(page, 0); }

u64 *pmd_of(struct mm_struct *mm, unsigned long addr)
{
	const u64 top = mm->page_dir[pgd_index(addr)];
	if (!(top & _PAGE_PRESENT))
		return nullptr;
	return &entry_table(top)[pmd_index(addr)];
}

u64 *pte_offset_map(u64 pmdval, unsigned long addr)
{
	struct page *table = pfn_to_page(pte_pfn(pmdval));
	return static_cast<u64 *>(kmap_local_page(table)) + pte_index(addr);
}

void pte_unmap(u64 *pte) { kunmap_local_page(pte); }

void pmd_install(struct mm_struct *mm, u64 *pmd, struct page **pte_page)
{
	spin_lock(&mm->table_lock);
	if (pmd_none(*pmd)) {
		atomic_long_add(PAGE_SIZE, &mm->page_table_bytes);
		native_set_pmd(pmd, (static_cast<u64>(page_to_pfn(*pte_page)) << PAGE_SHIFT) | _PAGE_TABLE);
		*pte_page = nullptr;
	}
	spin_unlock(&mm->table_lock);
}

int __pte_alloc(struct mm_struct *mm, u64 *pmd)
{
	struct page *table = pte_alloc_one(mm);
	if (!table)
		return -ENOMEM;
	pmd_install(mm, pmd, &table);
	if (table) // another thread installed one first
		pte_free(mm, table);
	return 0;
}

u64 read_user_pte(struct mm_struct *mm, unsigned long addr)
{
	u64 *pmd = pmd_of(mm, addr);
	if (!pmd || pmd_none(*pmd))
		return 0;
	u64 *pte = pte_offset_map(*pmd, addr);
	const u64 v = *pte;
	pte_unmap(pte);
	return v;
}

namespace {
// vm_normal_page, built into the loops over whole page tables (fork's copy
// and the zap), which call it for every entry.
__attribute__((always_inline)) inline struct page *normal_page(struct vm_area_struct *vma, unsigned long addr,
								 u64 pte)
{
	if (pte & PTE_SPECIAL)
		return nullptr;
	const unsigned long pfn = pte_pfn(pte);
	if (pfn == zero_pfn)
		return nullptr;
	if (unlikely(pfn >= max_mapnr)) {
		print_bad_pte(vma, addr, pte, nullptr);
		return nullptr;
	}
	return pfn_to_page(pfn);
}
} // namespace

struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, u64 pte)
{
	return normal_page(vma, addr, pte);
}

void set_pte_range(struct vm_fault_ctx *vmf, struct folio *folio, struct page *page, unsigned int nr,
		   unsigned long addr)
{
	struct vm_area_struct *vma = vmf->vma;
	const bool write = vmf->flags & FAULT_FLAG_WRITE;
	u64 *pte = vmf->pte_slot + ((addr - vmf->addr) >> PAGE_SHIFT);
	for (unsigned int i = 0; i < nr; i++, page++, pte++) {
		u64 entry = mk_pte(page, vma->page_prot);
		if (write) {
			entry |= _PAGE_DIRTY;
			if (vma->vm_flags & VM_WRITE)
				entry |= _PAGE_RW;
		}
		page_add_map(page, vma, addr + (i << PAGE_SHIFT));
		native_set_pte(pte, entry);
	}
}

vm_fault_t handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
			   struct pt_regs *regs)
{
	const unsigned long vm_flags = vma->vm_flags;
	if (flags & FAULT_FLAG_UNSHARE) {
		if (WARN_ON_ONCE(flags & FAULT_FLAG_WRITE))
			return VM_FAULT_SIGSEGV;
		if (!is_cow_mapping(vm_flags))
			flags &= ~FAULT_FLAG_UNSHARE;
	}
	if (flags & FAULT_FLAG_WRITE) {
		if (WARN_ON_ONCE(!(vm_flags & VM_MAYWRITE) || (!(vm_flags & VM_WRITE) && !is_cow_mapping(vm_flags))))
			return VM_FAULT_SIGSEGV;
	}
	struct vm_fault_ctx vmf = {};
	vmf.vma = vma;
	vmf.gfp = GFP_KERNEL;
	if (vma->file)
		vmf.gfp = mapping_gfp_mask(vma->file->f_mapping) | __GFP_FS | __GFP_IO;
	vmf.pgoff = linear_page_index(vma, address);
	vmf.addr = address & PAGE_MASK;
	vmf.fault_addr = address;
	vmf.flags = flags;
	// Folios this fault brings in count as accessed, unless the mapping
	// said its accesses are sequential or random.
	current->in_lru_fault = !(vm_flags & (VM_SEQ_READ | VM_RAND_READ));
	const vm_fault_t ret = __handle_mm_fault(&vmf);
	current->in_lru_fault = 0;
	return ret;
}

struct vm_area_struct *lock_mm_and_find_vma(struct mm_struct *mm, unsigned long address, struct pt_regs *regs)
{
	if (!mmap_read_trylock(mm)) {
		if (!may_sleep_on_fault(regs) || mmap_read_lock_killable(mm))
			return nullptr;
	}
	struct vm_area_struct *vma = find_vma(mm, address);
	if (vma && vma->start_addr <= address)
		return vma;
	if (!vma || !(vma->vm_flags & VM_GROWSDOWN)) {
		mmap_read_unlock(mm);
		return nullptr;
	}
	mmap_read_unlock(mm);
	if (!may_sleep_on_fault(regs) || mmap_write_lock_killable(mm))
		return nullptr;
	vma = find_vma(mm, address);
	if (vma && (vma->start_addr <= address ||
		    ((vma->vm_flags & VM_GROWSDOWN) && !expand_stack_locked(vma, address)))) {
		mmap_write_downgrade(mm);
		return vma;
	}
	mmap_write_unlock(mm);
	return nullptr;
}

// ---- Copy at fork ----

namespace {
unsigned long pmd_addr_end(unsigned long addr, unsigned long end)
{
	const unsigned long boundary = (addr + PMD_SIZE) & ~(PMD_SIZE - 1);
	return boundary - 1 < end - 1 ? boundary : end;
}

void add_counters(struct mm_struct *mm, const long *rss)
{
	for (unsigned int i = 0; i < NR_MM_COUNTERS; i++)
		if (rss[i])
			add_mm_counter(mm, i, rss[i]);
}

void copy_pte_range(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma, u64 *dst_pmd, u64 *src_pmd,
		    unsigned long addr, unsigned long end)
{
	struct mm_struct *dst_mm = dst_vma->owner_mm, *src_mm = src_vma->owner_mm;
	const bool cow = is_cow_mapping(src_vma->vm_flags);
	long rss[NR_MM_COUNTERS] = {};
	u64 *dst = pte_offset_map(*dst_pmd, addr);
	spin_lock(&dst_mm->table_lock);
	u64 *src = pte_offset_map(*src_pmd, addr);
	spin_lock(&src_mm->table_lock);
	for (unsigned long i = 0; addr < end; addr += PAGE_SIZE, i++) {
		u64 pte = src[i];
		// Not present: no swap entries exist, and markers are not copied.
		if (!(pte & (_PAGE_PRESENT | PTE_PROTNONE)))
			continue;
		struct page *page = normal_page(src_vma, addr, pte);
		if (page) {
			get_page(page);
			page_add_map(page, dst_vma, addr);
			if (page_is_anon(page)) {
				clear_bit(PG_anon_exclusive, &page->flags);
				rss[MM_ANONPAGES]++;
			} else {
				rss[MM_FILEPAGES]++;
			}
		}
		if (cow && (pte & _PAGE_RW)) {
			__atomic_fetch_and(reinterpret_cast<u32 *>(&src[i]), ~static_cast<u32>(_PAGE_RW), __ATOMIC_SEQ_CST);
			pte &= ~static_cast<u64>(_PAGE_RW);
		}
		if (src_vma->vm_flags & VM_SHARED)
			pte &= ~static_cast<u64>(_PAGE_DIRTY);
		pte &= ~static_cast<u64>(_PAGE_ACCESSED);
		native_set_pte(&dst[i], pte);
	}
	spin_unlock(&src_mm->table_lock);
	pte_unmap(src);
	add_counters(dst_mm, rss);
	spin_unlock(&dst_mm->table_lock);
	pte_unmap(dst);
}
} // namespace

int copy_page_range(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma)
{
	if (!(src_vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) && !src_vma->anon_vma)
		return 0;
	struct mm_struct *dst_mm = dst_vma->owner_mm, *src_mm = src_vma->owner_mm;
	const bool cow = is_cow_mapping(src_vma->vm_flags);
	struct invalidation_range range;
	if (cow) {
		mmu_notifier_range_init(&range, MMU_NOTIFY_PROTECTION_PAGE, 0, src_mm, src_vma->start_addr,
					src_vma->end_addr);
		mmu_notifier_invalidate_range_start(&range);
		write_seqcount_begin(&src_mm->write_protect_seq);
	}
	int ret = 0;
	for (unsigned long addr = src_vma->start_addr, end = src_vma->end_addr, next; addr < end; addr = next) {
		next = pmd_addr_end(addr, end);
		u64 *src_pmd = pmd_of(src_mm, addr);
		if (!src_pmd || pmd_none(*src_pmd))
			continue;
		if (!(*src_pmd & _PAGE_PRESENT) || (*src_pmd & _PAGE_PSE)) {
			pr_err("%s: bad pmd %016llx\n", __func__, static_cast<unsigned long long>(*src_pmd));
			native_set_pmd(src_pmd, 0);
			continue;
		}
		u64 *dst_pmd = pmd_of(dst_mm, addr);
		if (!dst_pmd || (pmd_none(*dst_pmd) && __pte_alloc(dst_mm, dst_pmd))) {
			ret = -ENOMEM;
			break;
		}
		copy_pte_range(dst_vma, src_vma, dst_pmd, src_pmd, addr, next);
		cond_resched();
	}
	if (cow) {
		write_seqcount_end(&src_mm->write_protect_seq);
		mmu_notifier_invalidate_range_end(&range);
	}
	return ret;
}

// ---- Zapping ----

namespace {
// keep_anon: leave private copies (anonymous pages) and special entries
// alone, taking out only the pages of the mapped file.
unsigned long zap_pte_range(struct tlb_gather *tlb, struct vm_area_struct *vma, u64 *pmd, unsigned long addr,
			    unsigned long end, bool keep_anon)
{
	struct mm_struct *mm = vma->owner_mm;
	long rss[NR_MM_COUNTERS] = {};
	bool force_flush = false;
	u64 *base = pte_offset_map(*pmd, addr);
	spin_lock(&mm->table_lock);
	flush_tlb_batched_pending(mm);
	u64 *pte = base;
	// The span of the entries that mapped something, for the flush.
	unsigned long flush_start = end, flush_end = 0;
	while (addr < end) {
		const u64 ptent = *pte;
		if (ptent) {
			// Entries without access rights still map their page.
			const bool mapped = ptent & (_PAGE_PRESENT | PTE_PROTNONE);
			struct page *page = mapped ? normal_page(vma, addr, ptent) : nullptr;
			if (keep_anon && (!page || page_is_anon(page))) {
				pte++;
				addr += PAGE_SIZE;
				continue;
			}
			native_pte_clear(pte);
			if (mapped) {
				if (addr < flush_start)
					flush_start = addr;
				flush_end = addr + PAGE_SIZE;
			}
			if (page) {
				// A dirty entry of a file page hands its dirt to the page.
				if (!page_is_anon(page) && (ptent & _PAGE_DIRTY))
					folio_mark_dirty(page_folio(page));
				rss[page_is_anon(page) ? MM_ANONPAGES : MM_FILEPAGES]--;
				page_remove_map(vma, addr, ptent, page);
				if (__tlb_remove_page(tlb, page))
					force_flush = true;
			}
		}
		pte++;
		addr += PAGE_SIZE;
		if (force_flush)
			break;
	}
	if (flush_end)
		tlb_track_range(tlb, flush_start, flush_end);
	add_counters(mm, rss);
	if (force_flush)
		tlb_flush_mmu_tlbonly(tlb);
	spin_unlock(&mm->table_lock);
	pte_unmap(base);
	if (force_flush)
		tlb_flush_mmu(tlb);
	return addr;
}
} // namespace

namespace {
void zap_range(struct tlb_gather *tlb, struct vm_area_struct *vma, unsigned long addr, unsigned long end,
	       bool keep_anon)
{
	BUG_ON(addr >= end);
	struct mm_struct *mm = vma->owner_mm;
	tlb_start_vma(tlb, vma);
	for (unsigned long next; addr < end; addr = next) {
		next = pmd_addr_end(addr, end);
		u64 *pmd = pmd_of(mm, addr);
		if (!pmd || pmd_none(*pmd))
			continue;
		unsigned long at = addr;
		do
			at = zap_pte_range(tlb, vma, pmd, at, next, keep_anon);
		while (at < next);
		cond_resched();
	}
	if (!tlb->whole_mm && (vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)))
		tlb_flush_mmu_tlbonly(tlb);
}
} // namespace

void zap_file_range(struct vm_area_struct *vma, unsigned long start, unsigned long end, bool even_cows)
{
	struct tlb_gather tlb;
	tlb_gather_mmu(&tlb, vma->owner_mm);
	update_peak_rss(vma->owner_mm);
	zap_range(&tlb, vma, start, end, !even_cows);
	tlb_finish_mmu(&tlb);
}

void unmap_page_range(struct tlb_gather *tlb, struct vm_area_struct *vma, unsigned long addr, unsigned long end)
{
	zap_range(tlb, vma, addr, end, false);
}

namespace {
struct vm_area_struct *next_vma(struct ma_state *mas, unsigned long max)
{
	void *entry = mas_find(mas, max);
	if (!entry || entry == COPY_STOP_MARKER || mt_is_zero(entry))
		return nullptr;
	return static_cast<struct vm_area_struct *>(entry);
}
} // namespace

void unmap_vmas(struct tlb_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma, unsigned long start,
		unsigned long end, unsigned long tree_max)
{
	if (!vma)
		return;
	struct invalidation_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_UNMAP, 0, vma->owner_mm, start, end);
	mmu_notifier_invalidate_range_start(&range);
	for (; vma && vma->start_addr < end; vma = next_vma(mas, tree_max)) {
		const unsigned long s = vma->start_addr > start ? vma->start_addr : start;
		const unsigned long e = vma->end_addr < end ? vma->end_addr : end;
		if (s < e)
			unmap_page_range(tlb, vma, s, e);
	}
	mmu_notifier_invalidate_range_end(&range);
}

void zap_page_range_single(struct vm_area_struct *vma, unsigned long address, unsigned long size)
{
	struct tlb_gather tlb;
	const unsigned long end = address + size;
	tlb_gather_mmu(&tlb, vma->owner_mm);
	update_peak_rss(vma->owner_mm);
	const unsigned long s = address > vma->start_addr ? address : vma->start_addr;
	const unsigned long e = end < vma->end_addr ? end : vma->end_addr;
	if (s < e) {
		struct invalidation_range range;
		mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, vma->owner_mm, s, e);
		mmu_notifier_invalidate_range_start(&range);
		unmap_page_range(&tlb, vma, s, e);
		mmu_notifier_invalidate_range_end(&range);
	}
	tlb_finish_mmu(&tlb);
}

// ---- Freeing page tables ----

void free_pgd_range(struct tlb_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
		    unsigned long ceiling)
{
	struct mm_struct *mm = tlb->mm;
	addr &= ~(PMD_SIZE - 1);
	if (addr < floor) {
		addr += PMD_SIZE;
		if (!addr)
			return;
	}
	if (ceiling) {
		ceiling &= ~(PMD_SIZE - 1);
		if (!ceiling)
			return;
	}
	if (end - 1 > ceiling - 1)
		end -= PMD_SIZE;
	if (addr > end - 1)
		return;
	// The middle-level tables stay with the directory for its whole life.
	for (; addr < end && addr; addr += PMD_SIZE) {
		u64 *pmd = pmd_of(mm, addr);
		if (!pmd || pmd_none(*pmd))
			continue;
		const u64 v = *pmd;
		if (!(v & _PAGE_PRESENT) || (v & _PAGE_PSE)) {
			pr_err("%s: bad pmd %016llx\n", __func__, static_cast<unsigned long long>(v));
			native_set_pmd(pmd, 0);
			continue;
		}
		native_set_pmd(pmd, 0);
		tlb_track_range(tlb, addr, addr + PAGE_SIZE);
		atomic_long_sub(PAGE_SIZE, &mm->page_table_bytes);
		tlb_remove_table(tlb, pfn_to_page(pte_pfn(v)));
	}
}

void free_pgtables(struct tlb_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma, unsigned long floor,
		   unsigned long ceiling, unsigned long tree_max)
{
	while (vma) {
		const unsigned long addr = vma->start_addr;
		struct vm_area_struct *next = next_vma(mas, tree_max);
		unlink_anon_vmas(vma);
		// Neighbours close by share the walk.
		while (next && next->start_addr <= vma->end_addr + PMD_SIZE) {
			vma = next;
			next = next_vma(mas, tree_max);
			unlink_anon_vmas(vma);
		}
		free_pgd_range(tlb, addr, vma->end_addr, floor, next ? next->start_addr : ceiling);
		vma = next;
	}
}

// ---- Driver mappings ----

namespace {
int validate_page_before_insert(struct vm_area_struct *vma, struct page *page)
{
	if (!atomic_read(&compound_head(page)->_refcount))
		return -EINVAL;
	if (page_to_pfn(page) == zero_pfn) {
		const unsigned long f = vma->vm_flags;
		if (is_cow_mapping(f) || !(f & (VM_WRITE | VM_MAYWRITE)) ||
		    (vma->ops && vma->ops->pfn_mkwrite && (f & VM_IO)))
			return 0;
		return -EINVAL;
	}
	// Map counts share the word with page types, which start at 0xf0000000.
	const bool typed = page->page_type != PAGE_TYPE_NONE && (page->page_type >> 24) >= 0xf0;
	if (page_is_anon(page) || (page->flags & (1UL << PG_slab)) || typed)
		return -EINVAL;
	return 0;
}
} // namespace

int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page)
{
	struct mm_struct *mm = vma->owner_mm;
	if (addr < vma->start_addr || addr >= vma->end_addr)
		return -EFAULT;
	if (!(vma->vm_flags & VM_MIXEDMAP)) {
		// Setting the flag needs the mapping lock held for writing.
		BUG_ON(mmap_read_trylock(mm));
		BUG_ON(vma->vm_flags & VM_PFNMAP);
		vma->vm_flags |= VM_MIXEDMAP;
	}
	int ret = validate_page_before_insert(vma, page);
	if (ret)
		return ret;
	u64 *pmd = pmd_of(mm, addr);
	if (!pmd || (pmd_none(*pmd) && __pte_alloc(mm, pmd)))
		return -ENOMEM;
	u64 *pte = pte_offset_map(*pmd, addr);
	spin_lock(&mm->table_lock);
	if (!pte_none(*pte)) {
		ret = -EBUSY;
	} else if (page_to_pfn(page) == zero_pfn) {
		native_set_pte(pte, mk_pte(page, vma->page_prot) | PTE_SPECIAL);
	} else {
		get_page(page);
		page_add_map(page, vma, addr);
		add_mm_counter(mm, MM_FILEPAGES, 1);
		native_set_pte(pte, mk_pte(page, vma->page_prot));
	}
	spin_unlock(&mm->table_lock);
	pte_unmap(pte);
	return ret;
}

// ---- Access to another address space ----

namespace {
// Whether this access may go through the mapping at all.
bool remote_access_allowed(const struct vm_area_struct *vma, bool write, bool force)
{
	const unsigned long f = vma->vm_flags;
	if (f & (VM_IO | VM_PFNMAP))
		return false;
	if (write)
		return (f & VM_WRITE) || (force && is_cow_mapping(f));
	return (f & VM_READ) || (force && (f & VM_MAYREAD));
}

// The page behind addr, faulted in for the access, with a reference; null
// when it cannot be had.
struct page *remote_page(struct vm_area_struct *vma, unsigned long addr, bool write)
{
	struct mm_struct *mm = vma->owner_mm;
	for (int tries = 0; tries < 3; tries++) {
		const u64 pte = read_user_pte(mm, addr);
		if (pte & (_PAGE_PRESENT | PTE_PROTNONE)) {
			struct page *page = vm_normal_page(vma, addr, pte);
			const bool writable = (pte & _PAGE_RW) ||
					      (page && page_is_anon(page) && test_bit(PG_anon_exclusive, &page->flags));
			if (page && (!write || writable)) {
				get_page(page);
				return page;
			}
			// The zero page is read as such; a write breaks the sharing.
			if (!write && pte_pfn(pte) == zero_pfn)
				return pfn_to_page(zero_pfn);
		}
		const unsigned int flags = FAULT_FLAG_REMOTE | (write ? unsigned(FAULT_FLAG_WRITE) : 0u);
		if (handle_mm_fault(vma, addr, flags, nullptr) & VM_FAULT_ERROR)
			return nullptr;
	}
	return nullptr;
}
} // namespace

int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
	const bool write = gup_flags & FOLL_WRITE, force = gup_flags & FOLL_FORCE;
	char *p = static_cast<char *>(buf);
	int done = 0;
	if (mmap_read_lock_killable(mm))
		return 0;
	while (done < len) {
		struct vm_area_struct *vma = vma_lookup(mm, addr);
		if (!vma || !remote_access_allowed(vma, write, force))
			break;
		struct page *page = remote_page(vma, addr, write);
		if (!page)
			break;
		const unsigned long offset = addr & ~PAGE_MASK;
		int bytes = static_cast<int>(PAGE_SIZE - offset);
		if (bytes > len - done)
			bytes = len - done;
		char *kaddr = static_cast<char *>(kmap_local_page(page));
		if (write)
			memcpy(kaddr + offset, p, static_cast<size_t>(bytes));
		else
			memcpy(p, kaddr + offset, static_cast<size_t>(bytes));
		kunmap_local_page(kaddr);
		if (page_to_pfn(page) != zero_pfn)
			put_page(page);
		done += bytes;
		p += bytes;
		addr += static_cast<unsigned long>(bytes);
	}
	mmap_read_unlock(mm);
	return done;
}

long get_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
			   struct page **pages, int *locked)
{
	if (WARN_ON_ONCE(locked))
		return -EINVAL;
	const bool write = gup_flags & FOLL_WRITE, force = gup_flags & FOLL_FORCE;
	unsigned long done = 0;
	for (; done < nr_pages; done++, start += PAGE_SIZE) {
		struct vm_area_struct *vma = vma_lookup(mm, start);
		if (!vma || !remote_access_allowed(vma, write, force))
			break;
		struct page *page = remote_page(vma, start, write);
		if (!page)
			break;
		// The zero page comes back unreferenced; every page handed out
		// carries one.
		if (page_to_pfn(page) == zero_pfn)
			get_page(page);
		pages[done] = page;
	}
	return done ? static_cast<long>(done) : -EFAULT;
}

struct page *get_dump_page(unsigned long addr)
{
	struct mm_struct *mm = current->mm;
	if (!mm || mmap_read_lock_killable(mm))
		return nullptr;
	struct page *page = nullptr;
	struct vm_area_struct *vma = vma_lookup(mm, addr);
	if (vma && !(vma->vm_flags & (VM_IO | VM_PFNMAP))) {
		const u64 pte = read_user_pte(mm, addr);
		if (pte & (_PAGE_PRESENT | PTE_PROTNONE)) {
			page = vm_normal_page(vma, addr, pte);
			if (page && page_to_pfn(page) == zero_pfn)
				page = nullptr;
			if (page)
				get_page(page);
		} else if (!vma_is_anonymous(vma) && vma->ops->fault) {
			// Contents that exist in the file: read them in.
			page = remote_page(vma, addr, false);
			if (page && page_to_pfn(page) == zero_pfn)
				page = nullptr;
		}
	}
	mmap_read_unlock(mm);
	return page;
}

int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
	struct mm_struct *mm = get_task_mm(tsk);
	if (!mm)
		return 0;
	const int ret = access_remote_vm(mm, addr, buf, len, gup_flags);
	mmput(mm);
	return ret;
}

// ---- The fault-around knob (debugfs "fault_around_bytes") ----

int fault_around_bytes_set(u64 val)
{
	if (val / PAGE_SIZE > PTRS_PER_PTE)
		return -EINVAL;
	// Less than a page is a page; the count is a power of two.
	unsigned long pages = static_cast<unsigned long>(val / PAGE_SIZE);
	if (!pages)
		pages = 1;
	while (pages & (pages - 1))
		pages &= pages - 1;
	fault_around_pages = pages;
	return 0;
}

namespace {
ssize_t fault_around_bytes_read(struct file *, char __user *ubuf, size_t count, s64 *ppos)
{
	char buf[24];
	const int len = snprintf(buf, sizeof(buf), "%llu\n",
				 static_cast<unsigned long long>(fault_around_pages) * PAGE_SIZE);
	return simple_read_from_buffer(ubuf, count, ppos, buf, static_cast<size_t>(len));
}

ssize_t fault_around_bytes_write(struct file *, const char __user *ubuf, size_t count, s64 *)
{
	unsigned long long val;
	int err = kstrtoull_from_user(ubuf, count, 0, &val);
	if (!err)
		err = fault_around_bytes_set(val);
	return err ? err : static_cast<ssize_t>(count);
}

const struct file_operations fault_around_bytes_fops = {
	.read = fault_around_bytes_read,
	.write = fault_around_bytes_write,
};

int __init fault_around_debugfs()
{
	debugfs_create_file("fault_around_bytes", 0644, nullptr, nullptr, &fault_around_bytes_fops);
	return 0;
}
} // namespace
late_initcall(fault_around_debugfs);
