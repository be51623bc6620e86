// Advice on how a range of the address space will be used (madvise): flags
// of its mappings (read-ahead hints, fork and core-dump behaviour),
// dropping or lazily freeing anonymous memory, read-ahead and hole
// punching of file mappings, and prefaulting.
#include <kavro/capability.h>
#include <kavro/container_of.h>
#include <kavro/fs.h>
#include <kavro/mm.h>
#include <kavro/mm_page.h>
#include <kavro/pagemap.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include <x86/pgtable.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

namespace {
enum : int {
	ADV_NORMAL = 0,
	ADV_RANDOM = 1,
	ADV_SEQUENTIAL = 2,
	ADV_WILLNEED = 3,
	ADV_DONTNEED = 4,
	ADV_LAZYFREE = 8,
	ADV_PUNCH_HOLE = 9,
	ADV_DONTCOPY = 10,
	ADV_COPY = 11,
	ADV_DONTDUMP = 16,
	ADV_DUMP = 17,
	ADV_WIPEONFORK = 18,
	ADV_NOWIPE = 19,
	ADV_COLD = 20,
	ADV_PAGEOUT = 21,
	ADV_POPULATE_READ = 22,
	ADV_POPULATE_WRITE = 23,
	ADV_DONTNEED_LOCKED = 24,
};
constexpr unsigned long VALID_ADVICE = 0x1ff0f1f;    // bits of the values 0-24 that exist
constexpr unsigned long READ_LOCK_ADVICE = 0x1f00318; // advice that changes pages, not mappings
constexpr int POSIX_FADV_WILLNEED = 3;
constexpr int FALLOC_PUNCH_HOLE_KEEP_SIZE = 3;
constexpr u64 PTE_YOUNG_DIRTY = _PAGE_ACCESSED | _PAGE_DIRTY | 0x400; // 0x400: the saved dirty bit

bool advice_valid(int advice) { return advice >= 0 && advice <= 24 && (VALID_ADVICE >> advice) & 1; }
bool advice_read_locked(int advice) { return (READ_LOCK_ADVICE >> advice) & 1; }

// The mapping's flags after flag advice, or -EINVAL when refused.
long advised_flags(const struct vm_area_struct *vma, int advice)
{
	unsigned long f = vma->vm_flags;
	switch (advice) {
	case ADV_NORMAL:
		f &= ~static_cast<unsigned long>(VM_SEQ_READ | VM_RAND_READ);
		break;
	case ADV_RANDOM:
		f = (f & ~static_cast<unsigned long>(VM_SEQ_READ)) | VM_RAND_READ;
		break;
	case ADV_SEQUENTIAL:
		f = (f & ~static_cast<unsigned long>(VM_RAND_READ)) | VM_SEQ_READ;
		break;
	case ADV_DONTCOPY:
		f |= VM_DONTCOPY;
		break;
	case ADV_COPY:
		if (f & VM_IO)
			return -EINVAL;
		f &= ~static_cast<unsigned long>(VM_DONTCOPY);
		break;
	case ADV_DONTDUMP:
		f |= VM_DONTDUMP;
		break;
	case ADV_DUMP:
		if (f & VM_SPECIAL)
			return -EINVAL;
		f &= ~static_cast<unsigned long>(VM_DONTDUMP);
		break;
	case ADV_WIPEONFORK:
		if (vma->file || (f & VM_SHARED))
			return -EINVAL;
		f |= VM_WIPEONFORK;
		break;
	case ADV_NOWIPE:
		f &= ~static_cast<unsigned long>(VM_WIPEONFORK);
		break;
	}
	return static_cast<long>(f);
}

int madvise_update_flags(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
			 unsigned long end, int advice)
{
	const long flags = advised_flags(vma, advice);
	if (flags < 0)
		return static_cast<int>(flags);
	const unsigned long newflags = static_cast<unsigned long>(flags);
	if (newflags == vma->vm_flags) {
		*prev = vma;
		return 0;
	}
	vma = vma_modify_flags(nullptr, *prev, vma, start, end, newflags);
	if (IS_ERR(vma)) {
		const long err = PTR_ERR(vma);
		return err == -ENOMEM ? -EAGAIN : static_cast<int>(err);
	}
	WARN_ON_ONCE(!mmap_lock_is_written(vma->owner_mm));
	vma->vm_flags = newflags;
	*prev = vma;
	return 0;
}

// Runs a file operation on the piece with mmap_lock released.
int madvise_file_call(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long start, unsigned long end,
		      int advice)
{
	struct file *file = get_file(vma->file);
	const s64 offset = static_cast<s64>(start - vma->start_addr) + (static_cast<s64>(vma->page_offset) << PAGE_SHIFT);
	const s64 length = static_cast<s64>(end - start);
	mmap_read_unlock(mm);
	// Read-ahead is a hint: its outcome is not the caller's concern.
	int err = 0;
	if (advice == ADV_WILLNEED)
		vfs_fadvise(file, offset, length, POSIX_FADV_WILLNEED);
	else
		err = vfs_fallocate(file, FALLOC_PUNCH_HOLE_KEEP_SIZE, offset, length);
	fput(file);
	mmap_read_lock(mm);
	return err;
}

struct free_walk {
	struct pte_walk walk;
	struct tlb_gather tlb;
	struct vm_area_struct *vma;
};

void lazyfree_entries(struct pte_walk *walk, u64 *pte, unsigned long addr, unsigned long end)
{
	auto *w = container_of(walk, struct free_walk, walk);
	for (unsigned long a = addr; a < end; a += PAGE_SIZE, pte++) {
		const u64 v = *pte;
		if (!(v & _PAGE_PRESENT) || !(v & PTE_YOUNG_DIRTY))
			continue;
		struct page *page = vm_normal_page(w->vma, a, v);
		// Pages shared with another address space keep their state.
		if (!page || !test_bit(PG_anon_exclusive, &page->flags))
			continue;
		native_set_pte(pte, v & ~PTE_YOUNG_DIRTY);
		tlb_track_range(&w->tlb, a, a + PAGE_SIZE);
	}
}

// Lazy free: exclusive anonymous pages lose their young and dirty bits,
// so that a later write marks them again.
void madvise_free_range(struct vm_area_struct *vma, unsigned long addr, unsigned long end)
{
	struct mm_struct *mm = vma->owner_mm;
	struct free_walk w;
	w.walk = {lazyfree_entries, nullptr};
	w.vma = vma;
	tlb_gather_mmu(&w.tlb, mm);
	update_peak_rss(mm);
	tlb_start_vma(&w.tlb, vma);
	walk_pte_tables(mm, addr, end, &w.walk);
	tlb_finish_mmu(&w.tlb);
}

int madvise_dontneed_free(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
			  unsigned long end, int advice)
{
	*prev = vma;
	const unsigned long refused = advice == ADV_DONTNEED_LOCKED ? VM_PFNMAP | VM_HUGETLB
								    : VM_LOCKED | VM_PFNMAP | VM_HUGETLB;
	if (vma->vm_flags & refused)
		return -EINVAL;
	if (start == end)
		return 0;
	if (advice != ADV_LAZYFREE) {
		zap_page_range_single(vma, start, end - start);
		return 0;
	}
	if (!vma_is_anonymous(vma))
		return -EINVAL;
	const unsigned long s = start > vma->start_addr ? start : vma->start_addr;
	const unsigned long e = end < vma->end_addr ? end : vma->end_addr;
	if (s >= e)
		return -EINVAL;
	madvise_free_range(vma, s, e);
	return 0;
}

int madvise_vma(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct **prev,
		unsigned long start, unsigned long end, int advice)
{
	switch (advice) {
	case ADV_WILLNEED:
		*prev = vma;
		if (!vma->file)
			return -EBADF;
		*prev = nullptr;
		return madvise_file_call(mm, vma, start, end, advice);
	case ADV_PUNCH_HOLE:
		*prev = nullptr;
		if (vma->vm_flags & VM_LOCKED)
			return -EINVAL;
		if (!vma->file || !file_mapping(vma->file))
			return -EINVAL;
		if ((vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) != (VM_SHARED | VM_MAYWRITE))
			return -EACCES;
		return madvise_file_call(mm, vma, start, end, advice);
	case ADV_DONTNEED:
	case ADV_DONTNEED_LOCKED:
	case ADV_LAZYFREE:
		return madvise_dontneed_free(vma, prev, start, end, advice);
	case ADV_COLD:
	case ADV_PAGEOUT:
		// Without reclaim lists there is nothing to age or page out:
		// the advice is checked and has no further effect.
		*prev = vma;
		if (vma->vm_flags & (VM_LOCKED | VM_PFNMAP | VM_HUGETLB))
			return -EINVAL;
		return 0;
	default:
		return madvise_update_flags(vma, prev, start, end, advice);
	}
}

// Faults [start, end) in, readable or writable.
int madvise_populate(struct mm_struct *mm, unsigned long start, unsigned long end, bool write)
{
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		if (__fatal_signal_pending(get_current()))
			return -EINTR;
		struct vm_area_struct *vma = vma_lookup(mm, addr);
		if (!vma)
			return -ENOMEM;
		if ((vma->vm_flags & (VM_IO | VM_PFNMAP)) || !(vma->vm_flags & (write ? VM_WRITE : VM_READ)))
			return -EINVAL;
		const u64 pte = read_user_pte(mm, addr);
		if ((pte & _PAGE_PRESENT) && (!write || (pte & _PAGE_RW)))
			continue;
		const vm_fault_t ret = handle_mm_fault(vma, addr, write ? unsigned(FAULT_FLAG_WRITE) : 0u, nullptr);
		if (ret & VM_FAULT_OOM)
			return -ENOMEM;
		if (ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE))
			return -EHWPOISON;
		if (ret & VM_FAULT_ERROR)
			return -EFAULT;
	}
	return 0;
}
} // namespace

int do_madvise(struct mm_struct *mm, unsigned long start, size_t len_in, int advice)
{
	if (!advice_valid(advice))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	const size_t len = (len_in + PAGE_SIZE - 1) & PAGE_MASK;
	if (len_in && !len)
		return -EINVAL;
	unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	const bool read_locked = advice_read_locked(advice);
	if (read_locked)
		mmap_read_lock(mm);
	else if (mmap_write_lock_killable(mm))
		return -EINTR;
	int result = 0;
	if (advice == ADV_POPULATE_READ || advice == ADV_POPULATE_WRITE) {
		result = madvise_populate(mm, start, end, advice == ADV_POPULATE_WRITE);
	} else {
		struct vm_area_struct *prev;
		struct vm_area_struct *vma = find_vma_prev(mm, start, &prev);
		if (vma && start > vma->start_addr)
			prev = vma;
		int unmapped_error = 0;
		for (;;) {
			if (!vma) {
				result = -ENOMEM;
				break;
			}
			if (start < vma->start_addr) {
				unmapped_error = -ENOMEM;
				start = vma->start_addr;
				if (start >= end)
					break;
			}
			const unsigned long tmp = vma->end_addr < end ? vma->end_addr : end;
			result = madvise_vma(mm, vma, &prev, start, tmp, advice);
			if (result)
				break;
			start = tmp;
			if (prev && start < prev->end_addr)
				start = prev->end_addr;
			if (start >= end)
				break;
			vma = find_vma(mm, prev ? prev->end_addr : start);
		}
		if (!result)
			result = unmapped_error;
	}
	if (read_locked)
		mmap_read_unlock(mm);
	else
		mmap_write_unlock(mm);
	return result;
}

long __ia32_sys_madvise(const struct pt_regs *regs)
{
	struct mm_struct *mm = get_current()->mm;
	return mm ? do_madvise(mm, regs->bx, regs->cx, static_cast<int>(regs->dx)) : -ENOMEM;
}
