// Resizing and moving mappings (mremap): shrinking unmaps the tail,
// growing extends the mapping in place when the space behind it is free,
// and otherwise, when the caller allows it, the mapping moves: its page
// table entries go to a new range without touching the pages.
#include <kavro/capability.h>
#include <kavro/mm.h>
#include <kavro/mmu_notifier.h>
#include <kavro/rmap.h>
#include <kavro/mm_util.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include <x86/pgtable.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

namespace {
constexpr unsigned long MREMAP_MAYMOVE = 0x1, MREMAP_FIXED = 0x2, MREMAP_DONTUNMAP = 0x4;
constexpr unsigned long MAP_SHARED = 0x1, MAP_FIXED = 0x10;

unsigned long err_addr(long err) { return static_cast<unsigned long>(err); }
bool is_err_addr(unsigned long addr) { return addr > static_cast<unsigned long>(-4096L); }

unsigned long block_end(unsigned long addr) { return (addr + PMD_SIZE) & ~(PMD_SIZE - 1); }

// Moves the entries of [old_addr, old_addr + len) to new_addr; both ranges
// lie within one page table each.
void move_ptes(struct mm_struct *mm, u64 old_pmd, unsigned long old_addr, u64 new_pmd, unsigned long new_addr,
	       unsigned long len)
{
	u64 *old_base = pte_offset_map(old_pmd, old_addr);
	u64 *new_base = pte_offset_map(new_pmd, new_addr);
	spin_lock(&mm->table_lock);
	flush_tlb_batched_pending(mm);
	bool flush = false;
	for (unsigned long i = 0; i < (len >> PAGE_SHIFT); i++) {
		const u64 v = old_base[i];
		if (pte_none(v))
			continue;
		native_set_pte(&old_base[i], 0);
		if (v & _PAGE_PRESENT)
			flush = true;
		native_set_pte(&new_base[i], v);
	}
	// The old translation goes before the lock does: the frame is only
	// reachable through the new entry from here on.
	if (flush)
		flush_tlb_mm_range(mm, old_addr, old_addr + len, PAGE_SHIFT, false);
	spin_unlock(&mm->table_lock);
	pte_unmap(new_base);
	pte_unmap(old_base);
}

unsigned long charge_pages(struct vm_area_struct *vma, unsigned long pages)
{
	if (!(vma->vm_flags & VM_ACCOUNT))
		return 0;
	if (__vm_enough_memory(vma->owner_mm->total_pages, static_cast<long>(pages), capable(CAP_SYS_RAWIO)))
		return ~0UL;
	return pages;
}

// The mapping holding addr if [addr, addr + old_len) may become new_len
// long, else an error pointer.
struct vm_area_struct *vma_to_resize(struct mm_struct *mm, unsigned long addr, unsigned long old_len,
				     unsigned long new_len, unsigned long flags)
{
	struct vm_area_struct *vma = vma_lookup(mm, addr);
	if (!vma)
		return static_cast<struct vm_area_struct *>(ERR_PTR(-EFAULT));
	if (!old_len && !(vma->vm_flags & (VM_SHARED | VM_MAYSHARE))) {
		pr_warn_once("%s (%d): attempted to duplicate a private mapping with mremap.  This is not supported.\n",
			     get_current()->comm, get_current()->pid);
		return static_cast<struct vm_area_struct *>(ERR_PTR(-EINVAL));
	}
	if ((flags & MREMAP_DONTUNMAP) && (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP)))
		return static_cast<struct vm_area_struct *>(ERR_PTR(-EINVAL));
	if (old_len > vma->end_addr - addr)
		return static_cast<struct vm_area_struct *>(ERR_PTR(-EFAULT));
	if (new_len == old_len)
		return vma;
	const unsigned long pgoff = vma->page_offset + ((addr - vma->start_addr) >> PAGE_SHIFT);
	if (pgoff + (new_len >> PAGE_SHIFT) < pgoff)
		return static_cast<struct vm_area_struct *>(ERR_PTR(-EINVAL));
	if (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP))
		return static_cast<struct vm_area_struct *>(ERR_PTR(-EFAULT));
	if (!mlock_future_ok(mm, vma->vm_flags, new_len - old_len))
		return static_cast<struct vm_area_struct *>(ERR_PTR(-EAGAIN));
	if (!may_expand_vm(mm, vma->vm_flags, (new_len - old_len) >> PAGE_SHIFT))
		return static_cast<struct vm_area_struct *>(ERR_PTR(-ENOMEM));
	return vma;
}

// The outcome of a resize: where the mapping is now and what of it is to
// be faulted in once the lock is released.
struct resize_result {
	unsigned long addr;
	unsigned long populate_start, populate_len;
};

void move_vma(struct resize_result *res, struct vm_area_struct *vma, unsigned long old_addr, unsigned long old_len,
	      unsigned long new_len, unsigned long new_addr, unsigned long flags)
{
	struct mm_struct *mm = vma->owner_mm;
	const bool dontunmap = flags & MREMAP_DONTUNMAP;
	if (mm->mapping_count >= sysctl_max_map_count - 3) {
		res->addr = err_addr(-ENOMEM);
		return;
	}
	if (vma->ops && vma->ops->may_split) {
		int err = 0;
		if (vma->start_addr != old_addr)
			err = vma->ops->may_split(vma, old_addr);
		if (!err && vma->end_addr != old_addr + old_len)
			err = vma->ops->may_split(vma, old_addr + old_len);
		if (err) {
			res->addr = err_addr(err);
			return;
		}
	}
	const unsigned long charged = charge_pages(vma, (dontunmap ? new_len : new_len - old_len) >> PAGE_SHIFT);
	if (charged == ~0UL) {
		res->addr = err_addr(-ENOMEM);
		return;
	}
	const unsigned long vm_flags = vma->vm_flags;
	const unsigned long pgoff = vma->page_offset + ((old_addr - vma->start_addr) >> PAGE_SHIFT);
	bool need_rmap_locks;
	struct vm_area_struct *new_vma = copy_vma(&vma, new_addr, new_len, pgoff, &need_rmap_locks);
	if (!new_vma) {
		vm_unacct_memory(static_cast<long>(charged));
		res->addr = err_addr(-ENOMEM);
		return;
	}
	const unsigned long moved = move_page_tables(vma, old_addr, new_vma, new_addr, old_len, need_rmap_locks, false);
	int err = 0;
	if (moved < old_len)
		err = -ENOMEM;
	else if (vma->ops && vma->ops->mremap)
		err = vma->ops->mremap(new_vma);
	if (err) {
		// Put the entries back and unmap the destination instead.
		move_page_tables(new_vma, new_addr, vma, old_addr, moved, true, false);
		vma = new_vma;
		old_len = new_len;
		old_addr = new_addr;
		new_addr = err_addr(err);
	}
	bool account_start = false, account_end = false;
	// The destination carries the charge now: unmapping the old range
	// must not return it.
	if ((vm_flags & VM_ACCOUNT) && !dontunmap) {
		vma->vm_flags &= ~static_cast<unsigned long>(VM_ACCOUNT);
		account_start = old_addr > vma->start_addr;
		account_end = old_addr + old_len < vma->end_addr;
	}
	const unsigned long peak = mm->peak_pages;
	vm_stat_account(mm, vm_flags, static_cast<long>(new_len >> PAGE_SHIFT));
	if (dontunmap && !err) {
		vma->vm_flags &= ~static_cast<unsigned long>(VM_LOCKED_MASK);
		if (new_vma != vma && vma->start_addr == old_addr && vma->end_addr == old_addr + old_len)
			unlink_anon_vmas(vma);
		res->addr = new_addr;
		return;
	}
	if (do_vmi_munmap(nullptr, mm, old_addr, old_len, nullptr, false) < 0) {
		if (!err && (vm_flags & VM_ACCOUNT))
			vm_acct_memory(static_cast<long>(old_len >> PAGE_SHIFT));
		account_start = account_end = false;
	}
	if (!err && (vm_flags & VM_LOCKED)) {
		mm->locked_pages += new_len >> PAGE_SHIFT;
		if (new_len > old_len) {
			res->populate_start = new_addr + old_len;
			res->populate_len = new_len - old_len;
		}
	}
	mm->peak_pages = peak;
	if (account_start) {
		struct vm_area_struct *before = find_vma(mm, old_addr - 1);
		if (before && before->end_addr == old_addr)
			before->vm_flags |= VM_ACCOUNT;
	}
	if (account_end) {
		struct vm_area_struct *after = vma_lookup(mm, old_addr + old_len);
		if (after)
			after->vm_flags |= VM_ACCOUNT;
	}
	res->addr = new_addr;
}

void mremap_to(struct resize_result *res, struct mm_struct *mm, unsigned long addr, unsigned long old_len,
	       unsigned long new_addr, unsigned long new_len, unsigned long flags)
{
	if ((new_addr & ~PAGE_MASK) || new_len > TASK_SIZE || new_addr > TASK_SIZE - new_len) {
		res->addr = err_addr(-EINVAL);
		return;
	}
	if (addr + old_len > new_addr && new_addr + new_len > addr) {
		res->addr = err_addr(-EINVAL);
		return;
	}
	if (mm->mapping_count + 2 >= sysctl_max_map_count - 3) {
		res->addr = err_addr(-ENOMEM);
		return;
	}
	int err;
	if (flags & MREMAP_FIXED) {
		err = do_munmap(mm, new_addr, new_len, nullptr);
		if (err) {
			res->addr = err_addr(err);
			return;
		}
	}
	if (old_len > new_len) {
		err = do_munmap(mm, addr + new_len, old_len - new_len, nullptr);
		if (err) {
			res->addr = err_addr(err);
			return;
		}
		old_len = new_len;
	}
	struct vm_area_struct *vma = vma_to_resize(mm, addr, old_len, new_len, flags);
	if (IS_ERR(vma)) {
		res->addr = err_addr(PTR_ERR(vma));
		return;
	}
	if ((flags & MREMAP_DONTUNMAP) && !may_expand_vm(mm, vma->vm_flags, old_len >> PAGE_SHIFT)) {
		res->addr = err_addr(-ENOMEM);
		return;
	}
	const unsigned long map_flags = ((flags & MREMAP_FIXED) ? MAP_FIXED : 0) |
					((vma->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0);
	const unsigned long pgoff = vma->page_offset + ((addr - vma->start_addr) >> PAGE_SHIFT);
	const unsigned long ret = mm_get_unmapped_area(mm, vma->file, new_addr, new_len, pgoff, map_flags, vma->vm_flags);
	if (is_err_addr(ret)) {
		res->addr = ret;
		return;
	}
	if (!(flags & MREMAP_FIXED))
		new_addr = ret;
	move_vma(res, vma, addr, old_len, new_len, new_addr, flags);
}

// Whether vma may grow by delta bytes where it is.
bool vma_expandable(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long delta)
{
	const unsigned long end = vma->end_addr + delta;
	if (end < vma->end_addr || end > TASK_SIZE)
		return false;
	if (find_vma_intersection(mm, vma->end_addr, end))
		return false;
	return !is_err_addr(mm_get_unmapped_area(mm, nullptr, vma->start_addr, end - vma->start_addr, 0, MAP_FIXED, 0));
}
} // namespace

unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr, struct vm_area_struct *new_vma,
			       unsigned long new_addr, unsigned long len, bool need_rmap_locks, bool for_stack)
{
	(void)need_rmap_locks; // the reverse map is not walked concurrently with mmap_lock held for writing
	(void)for_stack;
	(void)new_vma;
	if (!len)
		return 0;
	struct mm_struct *mm = vma->owner_mm;
	const unsigned long old_end = old_addr + len;
	unsigned long extent;
	struct invalidation_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_UNMAP, 0, mm, old_addr, old_end);
	mmu_notifier_invalidate_range_start(&range);
	for (; old_addr < old_end; old_addr += extent, new_addr += extent) {
		cond_resched();
		unsigned long next = block_end(old_addr);
		extent = (next - 1 < old_end - 1 ? next : old_end) - old_addr;
		next = block_end(new_addr);
		if (extent > next - new_addr)
			extent = next - new_addr;
		u64 *old_pmd = pmd_of(mm, old_addr);
		if (!old_pmd || pmd_none(*old_pmd) || !(*old_pmd & _PAGE_PRESENT))
			continue;
		u64 *new_pmd = pmd_of(mm, new_addr);
		if (!new_pmd)
			break;
		if (pmd_none(*new_pmd) && __pte_alloc(mm, new_pmd))
			break;
		move_ptes(mm, *old_pmd, old_addr, *new_pmd, new_addr, extent);
	}
	mmu_notifier_invalidate_range_end(&range);
	return len + old_addr - old_end;
}

unsigned long mm_mremap(struct mm_struct *mm, unsigned long addr, unsigned long old_len, unsigned long new_len,
			unsigned long flags, unsigned long new_addr)
{
	if (flags & ~(MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP))
		return err_addr(-EINVAL);
	if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE))
		return err_addr(-EINVAL);
	if ((flags & MREMAP_DONTUNMAP) && (!(flags & MREMAP_MAYMOVE) || old_len != new_len))
		return err_addr(-EINVAL);
	if (addr & ~PAGE_MASK)
		return err_addr(-EINVAL);
	old_len = (old_len + PAGE_SIZE - 1) & PAGE_MASK;
	new_len = (new_len + PAGE_SIZE - 1) & PAGE_MASK;
	if (!new_len)
		return err_addr(-EINVAL);
	if (mmap_write_lock_killable(mm))
		return err_addr(-EINTR);
	struct resize_result res = {};
	struct vm_area_struct *vma = vma_lookup(mm, addr);
	if (!vma) {
		res.addr = err_addr(-EFAULT);
	} else if (flags & (MREMAP_FIXED | MREMAP_DONTUNMAP)) {
		mremap_to(&res, mm, addr, old_len, new_addr, new_len, flags);
	} else if (old_len >= new_len) {
		res.addr = addr;
		if (old_len > new_len) {
			const int err = do_munmap(mm, addr + new_len, old_len - new_len, nullptr);
			if (err)
				res.addr = err_addr(err);
		}
	} else if (vma = vma_to_resize(mm, addr, old_len, new_len, flags); IS_ERR(vma)) {
		res.addr = err_addr(PTR_ERR(vma));
	} else if (old_len == vma->end_addr - addr && vma_expandable(mm, vma, new_len - old_len)) {
		const unsigned long pages = (new_len - old_len) >> PAGE_SHIFT;
		const unsigned long charged = charge_pages(vma, pages);
		if (charged == ~0UL) {
			res.addr = err_addr(-ENOMEM);
		} else if (!vma_merge_extend(vma, new_len - old_len)) {
			vm_unacct_memory(static_cast<long>(charged));
			res.addr = err_addr(-ENOMEM);
		} else {
			vm_stat_account(mm, vma->vm_flags, static_cast<long>(pages));
			if (vma->vm_flags & VM_LOCKED) {
				mm->locked_pages += pages;
				res.populate_start = addr + old_len;
				res.populate_len = new_len - old_len;
			}
			res.addr = addr;
		}
	} else if (flags & MREMAP_MAYMOVE) {
		const unsigned long pgoff = vma->page_offset + ((addr - vma->start_addr) >> PAGE_SHIFT);
		const unsigned long to = mm_get_unmapped_area(mm, vma->file, 0, new_len, pgoff,
							      (vma->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0,
							      vma->vm_flags);
		if (is_err_addr(to))
			res.addr = to;
		else
			move_vma(&res, vma, addr, old_len, new_len, to, flags);
	} else {
		res.addr = err_addr(-ENOMEM);
	}
	mmap_write_unlock(mm);
	if (!is_err_addr(res.addr) && res.populate_len)
		mm_populate(mm, res.populate_start, res.populate_len, 1);
	return res.addr;
}

long __ia32_sys_mremap(const struct pt_regs *regs)
{
	struct mm_struct *mm = get_current()->mm;
	if (!mm)
		return -EFAULT;
	return static_cast<long>(mm_mremap(mm, regs->bx, regs->cx, regs->dx, regs->si, regs->di));
}
