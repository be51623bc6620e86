// Changing the access rights of a range of mappings: the flags of the
// mappings (merged or cut so that exactly the range changes) and the
// entries of their pages.
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/container_of.h>
#include <kavro/mm.h>
#include <kavro/pagewalk.h>
#include <kavro/mmu_notifier.h>
#include <kavro/rmap.h>
#include <kavro/mm_page.h>
#include <kavro/mm_util.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include <x86/pgtable.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

namespace {
constexpr unsigned long PROT_GROWSDOWN = 0x01000000, PROT_GROWSUP = 0x02000000;
constexpr unsigned int MM_CP_TRY_CHANGE_WRITABLE = 0x1;

bool can_change_pte_writable(struct vm_area_struct *vma, unsigned long addr, u64 pte)
{
	if (WARN_ON_ONCE(!(vma->vm_flags & VM_WRITE)))
		return false;
	if (vma->vm_flags & VM_SHARED)
		return pte & _PAGE_DIRTY;
	struct page *page = vm_normal_page(vma, addr, pte);
	return page && (page->mapping & 1) && test_bit(PG_anon_exclusive, &page->flags);
}

struct protection_walk {
	struct invalidation_range range; // opened at the first table met
	bool range_open;
	unsigned long end;
	struct tlb_gather *tlb;
	struct vm_area_struct *vma;
	unsigned int cp_flags;
	long pages;
};

int change_pte_range(u64 *pmd, unsigned long addr, unsigned long end, struct walk_state *walk)
{
	auto *w = static_cast<struct protection_walk *>(walk->private_data);
	if (!w->range_open) {
		mmu_notifier_range_init(&w->range, MMU_NOTIFY_PROTECTION_VMA, 0, walk->mm, addr, w->end);
		mmu_notifier_invalidate_range_start(&w->range);
		w->range_open = true;
	}
	spinlock_t *ptl;
	u64 *const base = __pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
	walk->action = WALK_CONTINUE;
	if (!base)
		return 0;
	flush_tlb_batched_pending(walk->mm);
	u64 *pte = base;
	const u64 newprot = w->vma->page_prot;
	constexpr u64 keep = PTE_PFN_MASK | _PAGE_ACCESSED | _PAGE_DIRTY | PTE_SPECIAL | _PAGE_PCD | _PAGE_PWT;
	for (unsigned long a = addr; a < end; a += PAGE_SIZE, pte++) {
		const u64 old = *pte;
		if (!(old & (_PAGE_PRESENT | 0x100)))
			continue;
		u64 fresh = (old & keep) | (newprot & ~keep);
		if ((w->cp_flags & MM_CP_TRY_CHANGE_WRITABLE) && !(fresh & _PAGE_RW) &&
		    can_change_pte_writable(w->vma, a, fresh))
			fresh |= _PAGE_RW;
		// Zero pages stay read-only whatever the mapping allows.
		if (fresh & PTE_SPECIAL)
			fresh &= ~static_cast<u64>(_PAGE_RW);
		native_set_pte(pte, fresh);
		if (old != fresh)
			tlb_track_range(w->tlb, a, a + PAGE_SIZE);
		w->pages++;
	}
	pte_unmap_unlock(base, ptl);
	cond_resched();
	return 0;
}

constexpr struct walk_ops protection_walk_ops = {
	.middle_entry = change_pte_range,
	.lock_mode = WALK_WRLOCK,
};

// Rewrites the present entries of [addr, end) to the mapping's page bits.
long change_protection_range(struct tlb_gather *tlb, struct vm_area_struct *vma, unsigned long addr,
			     unsigned long end, unsigned int cp_flags)
{
	BUG_ON(addr >= end);
	struct protection_walk w = {{}, false, end, tlb, vma, cp_flags, 0};
	tlb_start_vma(tlb, vma);
	walk_page_range_vma(vma, addr, end, &protection_walk_ops, &w);
	if (w.range_open)
		mmu_notifier_invalidate_range_end(&w.range);
	return w.pages;
}
} // namespace

int mprotect_fixup(struct ma_state *mas, struct vm_area_struct *vma, struct vm_area_struct **pprev,
		   unsigned long start, unsigned long end, unsigned long newflags)
{
	struct mm_struct *mm = vma->owner_mm;
	const unsigned long oldflags = vma->vm_flags;
	const long nrpages = static_cast<long>((end - start) >> PAGE_SHIFT);
	unsigned long charged = 0;
	if (newflags == oldflags) {
		*pprev = vma;
		return 0;
	}
	if (newflags & VM_WRITE) {
		if (!may_expand_vm(mm, newflags, static_cast<unsigned long>(nrpages)) &&
		    may_expand_vm(mm, oldflags, static_cast<unsigned long>(nrpages)))
			return -ENOMEM;
		if (!(oldflags & (VM_ACCOUNT | VM_WRITE | VM_SHARED | VM_NORESERVE | VM_HUGETLB))) {
			if (__vm_enough_memory(mm->total_pages, nrpages, capable(CAP_SYS_RAWIO)))
				return -ENOMEM;
			charged = static_cast<unsigned long>(nrpages);
			newflags |= VM_ACCOUNT;
		}
	} else if ((oldflags & VM_ACCOUNT) && vma_is_anonymous(vma) && !vma->anon_vma) {
		newflags &= ~VM_ACCOUNT;
	}
	vma = vma_modify_flags(mas, *pprev, vma, start, end, newflags);
	if (IS_ERR(vma)) {
		vm_unacct_memory(static_cast<long>(charged));
		return static_cast<int>(PTR_ERR(vma));
	}
	*pprev = vma;
	vma->vm_flags = newflags;
	const bool try_writable = (newflags & VM_WRITE) && !(vma->vm_flags & VM_SHARED);
	vma_set_page_prot(vma);

	struct tlb_gather tlb;
	tlb_gather_mmu(&tlb, mm);
	change_protection_range(&tlb, vma, start, end, try_writable ? MM_CP_TRY_CHANGE_WRITABLE : 0);
	tlb_finish_mmu(&tlb);

	if ((oldflags & VM_ACCOUNT) && !(newflags & VM_ACCOUNT))
		vm_unacct_memory(nrpages);
	vm_stat_account(mm, oldflags, -nrpages);
	vm_stat_account(mm, newflags, nrpages);
	return 0;
}

int mm_mprotect(struct mm_struct *mm, unsigned long start, size_t len, unsigned long prot)
{
	const unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
	if (grows == (PROT_GROWSDOWN | PROT_GROWSUP))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (!len)
		return 0;
	len = (len + PAGE_SIZE - 1) & PAGE_MASK;
	unsigned long end = start + len;
	if (end <= start)
		return -ENOMEM;
	prot &= ~grows;
	if (prot & ~0xfUL)
		return -EINVAL;
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	int error = 0;
	struct vm_area_struct *prev;
	struct vm_area_struct *vma = find_vma_intersection(mm, start, end);
	unsigned long tmp;
	if (!vma) {
		error = -ENOMEM;
		goto out;
	}
	if (grows & PROT_GROWSDOWN) {
		if (vma->start_addr >= end) {
			error = -ENOMEM;
			goto out;
		}
		start = vma->start_addr;
		if (!(vma->vm_flags & VM_GROWSDOWN)) {
			error = -EINVAL;
			goto out;
		}
	} else {
		if (vma->start_addr > start) {
			error = -ENOMEM;
			goto out;
		}
		if (grows & PROT_GROWSUP) {
			error = -EINVAL;
			goto out;
		}
	}
	prev = start > vma->start_addr ? vma : nullptr;
	if (!prev) {
		struct vm_area_struct *before;
		find_vma_prev(mm, vma->start_addr, &before);
		prev = before;
	}
	tmp = vma->start_addr;
	while (vma && vma->start_addr < end) {
		if (vma->start_addr != tmp) {
			error = -ENOMEM;
			break;
		}
		const unsigned long newflags = (prot & VM_ACCESS_FLAGS) | (vma->vm_flags & ~VM_ACCESS_FLAGS);
		if ((newflags & ~(newflags >> 4)) & VM_ACCESS_FLAGS) {
			error = -EACCES;
			break;
		}
		if (test_bit(MMF_DENY_WRITE_EXEC, &mm->mm_flags) && (newflags & VM_EXEC) &&
		    ((newflags & VM_WRITE) || !(vma->vm_flags & VM_EXEC))) {
			error = -EACCES;
			break;
		}
		const unsigned long piece_start = start > vma->start_addr ? start : vma->start_addr;
		tmp = vma->end_addr < end ? vma->end_addr : end;
		if (vma->ops && vma->ops->mprotect) {
			error = vma->ops->mprotect(vma, piece_start, tmp, newflags);
			if (error)
				break;
		}
		error = mprotect_fixup(nullptr, vma, &prev, piece_start, tmp, newflags);
		if (error)
			break;
		tmp = prev->end_addr < end ? prev->end_addr : end;
		if (tmp >= end)
			break;
		vma = find_vma(mm, tmp);
		if (vma && vma->start_addr >= end)
			vma = nullptr;
	}
	if (!error && tmp < end)
		error = -ENOMEM;
out:
	mmap_write_unlock(mm);
	return error;
}

long __ia32_sys_mprotect(const struct pt_regs *regs)
{
	struct mm_struct *mm = get_current()->mm;
	return mm ? mm_mprotect(mm, regs->bx, regs->cx, regs->dx) : -ENOMEM;
}
