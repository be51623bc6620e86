// Locking mappings into memory: the lock bits of mappings (mlock, mlock2,
// munlock, mlockall, munlockall), checked against RLIMIT_MEMLOCK, and the
// count of locked pages of the address space. Locked ranges are faulted in
// after the bits are set. The folios of locked mappings are marked mlocked
// and move to the unevictable list through a per-CPU batch, so that
// reclaim passes them over.
#include <kavro/capability.h>
#include <kavro/mm.h>
#include <kavro/pagewalk.h>
#include <kavro/mm_util.h>
#include <kavro/irqflags.h>
#include <kavro/percpu.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/swap.h>
#include <kavro/task_struct.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

namespace {
// Locks or unlocks the folios mapped in one table of a range.
int mlock_pte_range(u64 *pmd, unsigned long addr, unsigned long end, struct walk_state *walk)
{
	struct vm_area_struct *vma = walk->vma;
	walk->action = WALK_CONTINUE;
	spinlock_t *ptl;
	u64 *const base = __pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
	if (!base)
		return 0;
	for (u64 *pte = base; addr < end; addr += PAGE_SIZE, pte++) {
		const u64 entry = *pte;
		if (!(entry & _PAGE_PRESENT))
			continue;
		struct page *page = vm_normal_page(vma, addr, entry);
		if (!page)
			continue;
		struct folio *folio = page_folio(page);
		// A large folio is locked only when the range holds it whole.
		if (folio_test_head(folio) && (vma->vm_flags & VM_LOCKED))
			continue;
		if (vma->vm_flags & VM_LOCKED)
			mlock_folio(folio);
		else
			munlock_folio(folio);
	}
	pte_unmap_unlock(base, ptl);
	cond_resched();
	return 0;
}

constexpr struct walk_ops mlock_walk_ops = {
	.middle_entry = mlock_pte_range,
	.lock_mode = WALK_WRLOCK,
};
} // namespace

namespace {
constexpr unsigned long MLOCK_ONFAULT = 0x1;
constexpr unsigned long MCL_CURRENT = 0x1, MCL_FUTURE = 0x2, MCL_ONFAULT = 0x4;

unsigned long memlock_limit_pages() { return task_rlimit(get_current(), RLIMIT_MEMLOCK) >> PAGE_SHIFT; }

unsigned long min_addr(unsigned long a, unsigned long b) { return a < b ? a : b; }
unsigned long max_addr(unsigned long a, unsigned long b) { return a > b ? a : b; }

// Gives the mappings overlapping [start, start + len) the lock bits
// flags; every piece must be mapped.
int apply_vma_lock_flags(struct mm_struct *mm, unsigned long start, size_t len, unsigned long flags)
{
	const unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	struct vm_area_struct *prev;
	struct vm_area_struct *vma = find_vma_prev(mm, start, &prev);
	if (!vma || vma->start_addr > start)
		return -ENOMEM;
	if (start > vma->start_addr)
		prev = vma;
	unsigned long tmp = start;
	while (vma && vma->start_addr < end) {
		if (vma->start_addr > tmp)
			return -ENOMEM;
		const unsigned long newflags = (vma->vm_flags & ~static_cast<unsigned long>(VM_LOCKED_MASK)) | flags;
		const unsigned long piece_end = min_addr(vma->end_addr, end);
		const int error = mlock_fixup(nullptr, vma, &prev, max_addr(start, vma->start_addr), piece_end, newflags);
		if (error)
			return error;
		tmp = piece_end;
		if (tmp >= end)
			return 0;
		vma = find_vma(mm, tmp);
	}
	return -ENOMEM;
}

// Pages of [start, start + len) already covered by locked mappings.
unsigned long count_mm_mlocked_page_nr(struct mm_struct *mm, unsigned long start, size_t len)
{
	const unsigned long end = start + len;
	unsigned long count = 0;
	for (struct vm_area_struct *vma = find_vma(mm, start); vma && vma->start_addr < end;
	     vma = find_vma(mm, vma->end_addr)) {
		if (vma->vm_flags & VM_LOCKED)
			count += min_addr(vma->end_addr, end) - max_addr(vma->start_addr, start);
	}
	return count >> PAGE_SHIFT;
}

// Gives every mapping the lock bits flags; errors leave that mapping as
// it was.
void apply_all_lock_flags(struct mm_struct *mm, unsigned long flags)
{
	struct vm_area_struct *prev = nullptr;
	for (struct vm_area_struct *vma = find_vma(mm, 0); vma; vma = find_vma(mm, prev->end_addr)) {
		const unsigned long newflags = (vma->vm_flags & ~static_cast<unsigned long>(VM_LOCKED_MASK)) | flags;
		if (mlock_fixup(nullptr, vma, &prev, vma->start_addr, vma->end_addr, newflags))
			prev = vma;
		cond_resched();
	}
}
} // namespace

bool mlock_future_ok(struct mm_struct *mm, unsigned long flags, unsigned long bytes)
{
	if (!(flags & VM_LOCKED) || capable(CAP_IPC_LOCK))
		return true;
	return mm->locked_pages + (bytes >> PAGE_SHIFT) <= memlock_limit_pages();
}

bool can_do_mlock() { return task_rlimit(get_current(), RLIMIT_MEMLOCK) != 0 || capable(CAP_IPC_LOCK); }

int mlock_fixup(struct ma_state *mas, struct vm_area_struct *vma, struct vm_area_struct **prev,
		unsigned long start, unsigned long end, unsigned long newflags)
{
	struct mm_struct *mm = vma->owner_mm;
	const unsigned long oldflags = vma->vm_flags;
	// Special mappings are never locked nor counted.
	if (newflags == oldflags || (oldflags & VM_SPECIAL)) {
		*prev = vma;
		return 0;
	}
	vma = vma_modify_flags(mas, *prev, vma, start, end, newflags);
	if (IS_ERR(vma))
		return static_cast<int>(PTR_ERR(vma));
	const unsigned long pages = (end - start) >> PAGE_SHIFT;
	if ((newflags & VM_LOCKED) && !(oldflags & VM_LOCKED))
		mm->locked_pages += pages;
	else if (!(newflags & VM_LOCKED) && (oldflags & VM_LOCKED))
		mm->locked_pages -= pages;
	*prev = vma;
	if ((newflags & VM_LOCKED) && (oldflags & VM_LOCKED)) {
		vma->vm_flags = newflags;
		return 0;
	}
	// While the walk runs, io tells reverse-map walkers the lock is in
	// progress, so that they do not count the folio a second time.
	vma->vm_flags = newflags | ((newflags & VM_LOCKED) ? static_cast<unsigned long>(VM_IO) : 0UL);
	lru_add_drain();
	walk_page_range_vma(vma, start, end, &mlock_walk_ops, nullptr);
	lru_add_drain();
	vma->vm_flags = newflags;
	return 0;
}

int mm_mlock(struct mm_struct *mm, unsigned long start, size_t len, unsigned long flags)
{
	if (!can_do_mlock())
		return -EPERM;
	len = (len + (start & ~PAGE_MASK) + PAGE_SIZE - 1) & PAGE_MASK;
	start &= PAGE_MASK;
	const unsigned long limit = memlock_limit_pages();
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	const bool privileged = capable(CAP_IPC_LOCK);
	unsigned long locked = (len >> PAGE_SHIFT) + mm->locked_pages;
	// What is locked already is not counted twice.
	if (locked > limit && !privileged)
		locked -= count_mm_mlocked_page_nr(mm, start, len);
	int error = -ENOMEM;
	if (locked <= limit || privileged)
		error = apply_vma_lock_flags(mm, start, len, flags);
	mmap_write_unlock(mm);
	if (error || !len)
		return error;
	error = mm_populate(mm, start, len, 0);
	if (error == -EFAULT)
		return -ENOMEM;
	if (error == -ENOMEM)
		return -EAGAIN;
	return error;
}

int mm_munlock(struct mm_struct *mm, unsigned long start, size_t len)
{
	len = (len + (start & ~PAGE_MASK) + PAGE_SIZE - 1) & PAGE_MASK;
	start &= PAGE_MASK;
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	const int ret = apply_vma_lock_flags(mm, start, len, 0);
	mmap_write_unlock(mm);
	return ret;
}

int mm_mlockall(struct mm_struct *mm, unsigned long flags)
{
	if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT)) || flags == MCL_ONFAULT)
		return -EINVAL;
	if (!can_do_mlock())
		return -EPERM;
	const unsigned long limit = memlock_limit_pages();
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	if ((flags & MCL_CURRENT) && mm->total_pages > limit && !capable(CAP_IPC_LOCK)) {
		mmap_write_unlock(mm);
		return -ENOMEM;
	}
	mm->default_vm_flags &= ~static_cast<unsigned long>(VM_LOCKED_MASK);
	if (flags & MCL_FUTURE) {
		mm->default_vm_flags |= VM_LOCKED;
		if (flags & MCL_ONFAULT)
			mm->default_vm_flags |= VM_LOCKONFAULT;
	}
	if (flags & MCL_CURRENT)
		apply_all_lock_flags(mm, VM_LOCKED | ((flags & MCL_ONFAULT) ? unsigned(VM_LOCKONFAULT) : 0u));
	mmap_write_unlock(mm);
	if (flags & MCL_CURRENT)
		mm_populate(mm, 0, TASK_SIZE, 1);
	return 0;
}

int mm_munlockall(struct mm_struct *mm)
{
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	mm->default_vm_flags &= ~static_cast<unsigned long>(VM_LOCKED_MASK);
	apply_all_lock_flags(mm, 0);
	mmap_write_unlock(mm);
	return 0;
}

long __ia32_sys_mlock(const struct pt_regs *regs)
{
	struct mm_struct *mm = get_current()->mm;
	return mm ? mm_mlock(mm, regs->bx, regs->cx, VM_LOCKED) : -ENOMEM;
}

long __ia32_sys_mlock2(const struct pt_regs *regs)
{
	struct mm_struct *mm = get_current()->mm;
	if (regs->dx & ~MLOCK_ONFAULT)
		return -EINVAL;
	const unsigned long flags = VM_LOCKED | ((regs->dx & MLOCK_ONFAULT) ? unsigned(VM_LOCKONFAULT) : 0u);
	return mm ? mm_mlock(mm, regs->bx, regs->cx, flags) : -ENOMEM;
}

long __ia32_sys_munlock(const struct pt_regs *regs)
{
	struct mm_struct *mm = get_current()->mm;
	return mm ? mm_munlock(mm, regs->bx, regs->cx) : -ENOMEM;
}

long __ia32_sys_mlockall(const struct pt_regs *regs)
{
	struct mm_struct *mm = get_current()->mm;
	return mm ? mm_mlockall(mm, regs->bx) : -ENOMEM;
}

long __ia32_sys_munlockall(const struct pt_regs *)
{
	struct mm_struct *mm = get_current()->mm;
	return mm ? mm_munlockall(mm) : 0;
}
