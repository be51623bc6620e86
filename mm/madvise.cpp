// Advice on how a range of the address space will be used (madvise): flags
// of its mappings (read-ahead hints, fork and core-dump behaviour),
// dropping or lazily freeing anonymous memory, read-ahead and hole
// punching of file mappings, and prefaulting.
#include <kavro/capability.h>
#include <kavro/container_of.h>
#include <kavro/fs.h>
#include <kavro/mm.h>
#include <kavro/mm_util.h>
#include <kavro/mmu_notifier.h>
#include <kavro/pagewalk.h>
#include <kavro/rmap.h>
#include <kavro/swap.h>
#include <kavro/mm_page.h>
#include <kavro/pagemap.h>
#include <kavro/printk.h>
#include <kavro/mount.h>
#include <kavro/pid.h>
#include <kavro/ptrace.h>
#include <kavro/sched_mm.h>
#include <kavro/slab.h>
#include <kavro/uio.h>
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

// Counts the entries after pte (up to max in all) that map the following
// frames of folio with the same bits, write/accessed/dirty aside; *young
// tells whether any of them was accessed or dirty.
unsigned int folio_pte_batch(struct folio *folio, const u64 *pte, u64 first, unsigned int max, bool *young)
{
	constexpr u64 ignore = _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY | 0x400;
	const unsigned long folio_end = page_to_pfn(&folio->page) + folio_nr_pages(folio);
	const unsigned long pfn = pte_pfn(first);
	unsigned int limit = static_cast<unsigned int>(folio_end - pfn);
	if (limit > max)
		limit = max;
	unsigned int n = 1;
	for (; n < limit; n++) {
		const u64 v = pte[n];
		if (((v ^ first) & ~(ignore | PTE_PFN_MASK)) || pte_pfn(v) != pfn + n)
			break;
		if (v & PTE_YOUNG_DIRTY)
			*young = true;
	}
	return n;
}

// A large folio reaching past the range: it would have to be split, which
// this kernel cannot do, so the walks leave it alone.
bool folio_outside(struct folio *folio, u64 first, unsigned long addr, unsigned long end)
{
	return pte_pfn(first) != page_to_pfn(&folio->page) || addr + (folio_nr_pages(folio) << PAGE_SHIFT) > end;
}

// Lazy free of one bottom-level table's part of the range.
int madvise_free_pte_range(u64 *pmd, unsigned long addr, unsigned long end, struct walk_state *walk)
{
	auto *tlb = static_cast<struct tlb_gather *>(walk->private_data);
	struct vm_area_struct *vma = walk->vma;
	walk->action = WALK_CONTINUE;
	spinlock_t *ptl;
	u64 *const base = __pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
	if (!base)
		return 0;
	flush_tlb_batched_pending(walk->mm);
	u64 *pte = base;
	for (unsigned int n; addr < end; addr += n * PAGE_SIZE, pte += n) {
		n = 1;
		const u64 v = *pte;
		if (!v || !(v & _PAGE_PRESENT))
			continue; // no swap entries exist, and markers stay
		struct page *page = vm_normal_page(vma, addr, v);
		if (!page)
			continue;
		struct folio *folio = page_folio(page);
		bool young = v & PTE_YOUNG_DIRTY;
		if (folio_test_large(folio)) {
			if (folio_outside(folio, v, addr, end))
				continue;
			n = folio_pte_batch(folio, pte, v, static_cast<unsigned int>((end - addr) >> PAGE_SHIFT), &young);
		}
		if (folio_test_dirty(folio)) {
			if (!folio_trylock(folio))
				continue;
			// Mapped elsewhere too: its data may still be wanted there.
			if (folio_mapcount(folio) != folio_ref_count(folio)) {
				folio_unlock(folio);
				continue;
			}
			folio_clear_dirty(folio);
			folio_unlock(folio);
		}
		if (young) {
			for (unsigned int i = 0; i < n; i++) {
				u32 *lo = reinterpret_cast<u32 *>(&pte[i]);
				__atomic_fetch_and(lo, ~static_cast<u32>(PTE_YOUNG_DIRTY), __ATOMIC_SEQ_CST);
			}
			tlb_track_range(tlb, addr, addr + n * PAGE_SIZE);
		}
		folio_mark_lazyfree(folio);
	}
	pte_unmap_unlock(base, ptl);
	cond_resched();
	return 0;
}

constexpr struct walk_ops madvise_free_walk_ops = {
	.middle_entry = madvise_free_pte_range,
	.lock_mode = WALK_RDLOCK,
};

// Lazy free: exclusive anonymous pages lose their young and dirty bits,
// so that reclaim may drop them unless they are written again.
void madvise_free_range(struct vm_area_struct *vma, unsigned long addr, unsigned long end)
{
	struct mm_struct *mm = vma->owner_mm;
	struct invalidation_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, mm, addr, end);
	lru_add_drain();
	struct tlb_gather tlb;
	tlb_gather_mmu(&tlb, mm);
	update_peak_rss(mm);
	mmu_notifier_invalidate_range_start(&range);
	tlb_start_vma(&tlb, vma);
	walk_page_range_vma(vma, addr, end, &madvise_free_walk_ops, &tlb);
	mmu_notifier_invalidate_range_end(&range);
	tlb_finish_mmu(&tlb);
}

// Whether the caller may not write the file behind vma.
bool file_not_writable(struct vm_area_struct *vma)
{
	return vma->file && !file_writable_by_caller(vma->file);
}

struct cold_walk {
	struct tlb_gather *tlb;
	bool page_out;
};

// Ages (cold) or reclaims (pageout) the private pages of one bottom-level
// table's part of the range.
int madvise_cold_or_pageout_pte_range(u64 *pmd, unsigned long addr, unsigned long end, struct walk_state *walk)
{
	auto *w = static_cast<struct cold_walk *>(walk->private_data);
	struct vm_area_struct *vma = walk->vma;
	walk->action = WALK_CONTINUE;
	if (fatal_signal_pending(get_current()))
		return -EINTR;
	const bool anon_only = w->page_out && vma->file && file_not_writable(vma);
	LIST_HEAD(folio_list);
restart:
	spinlock_t *ptl;
	u64 *const base = __pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
	if (!base)
		return 0;
	flush_tlb_batched_pending(walk->mm);
	u64 *pte = base + 0;
	unsigned int seen = 0;
	for (unsigned int n; addr < end; addr += n * PAGE_SIZE, pte += n) {
		n = 1;
		if (++seen % 32 == 0 && need_resched()) {
			pte_unmap_unlock(base, ptl);
			cond_resched();
			goto restart;
		}
		const u64 v = *pte;
		if (!v || !(v & _PAGE_PRESENT))
			continue;
		struct page *page = vm_normal_page(vma, addr, v);
		if (!page)
			continue;
		struct folio *folio = page_folio(page);
		bool young = v & _PAGE_ACCESSED;
		if (folio_test_large(folio)) {
			if (folio_outside(folio, v, addr, end))
				continue;
			n = folio_pte_batch(folio, pte, v, static_cast<unsigned int>((end - addr) >> PAGE_SHIFT), &young);
		}
		if (!folio_test_lru(folio) || folio_mapcount(folio) != folio_ref_count(folio) ||
		    (anon_only && !folio_test_anon(folio)))
			continue;
		if (!w->page_out && young) {
			for (unsigned int i = 0; i < n; i++)
				ptep_test_and_clear_young(vma, addr + i * PAGE_SIZE, &pte[i]);
			tlb_track_range(w->tlb, addr, addr + n * PAGE_SIZE);
		}
		folio_clear_referenced(folio);
		if (folio_test_active(folio))
			folio_set_workingset(folio);
		if (w->page_out) {
			if (folio_isolate_lru(folio)) {
				if (folio_test_unevictable(folio))
					folio_putback_lru(folio);
				else
					list_add(&folio->page.lru, &folio_list);
			}
		} else {
			folio_deactivate(folio);
		}
	}
	pte_unmap_unlock(base, ptl);
	if (w->page_out)
		reclaim_pages(&folio_list);
	cond_resched();
	return 0;
}

constexpr struct walk_ops cold_walk_ops = {
	.middle_entry = madvise_cold_or_pageout_pte_range,
	.lock_mode = WALK_RDLOCK,
};

int madvise_cold_or_pageout(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
			    unsigned long end, int advice)
{
	*prev = vma;
	if (vma->vm_flags & (VM_LOCKED | VM_PFNMAP | VM_HUGETLB))
		return -EINVAL;
	const bool page_out = advice == ADV_PAGEOUT;
	// Paging out another owner's shared file pages would let the caller
	// evict data it cannot write.
	if (page_out && vma->file && (vma->vm_flags & VM_MAYSHARE) && file_not_writable(vma))
		return 0;
	lru_add_drain();
	struct tlb_gather tlb;
	tlb_gather_mmu(&tlb, vma->owner_mm);
	tlb_start_vma(&tlb, vma);
	struct cold_walk w = {&tlb, page_out};
	walk_page_range_vma(vma, start, end, &cold_walk_ops, &w);
	tlb_finish_mmu(&tlb);
	return 0;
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
		return madvise_cold_or_pageout(vma, prev, start, end, advice);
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

namespace {
// The advice another process may be given.
constexpr unsigned long PROCESS_ADVICE = 0x2300008; // 3, 20, 21 and 25

bool process_advice_valid(int advice)
{
	return advice >= 0 && advice <= 25 && (PROCESS_ADVICE >> advice) & 1;
}
// Advises each segment in turn: the bytes advised, or the error when
// none were.
ssize_t madvise_segments(struct mm_struct *mm, struct iov_iter *iter, int advice)
{
	ssize_t ret = 0;
	size_t done = 0;
	// A single segment comes as a plain user buffer.
	const struct iovec single = {iter->ubuf, iter->count};
	const struct iovec *segs = iter_is_ubuf(iter) ? &single : iter->iov;
	const unsigned long nr = iter_is_ubuf(iter) ? 1 : iter->segment_count;
	for (unsigned long k = 0; k < nr; k++) {
		ret = do_madvise(mm, reinterpret_cast<unsigned long>(segs[k].iov_base), segs[k].iov_len, advice);
		if (ret < 0)
			break;
		done += segs[k].iov_len;
	}
	return done ? static_cast<ssize_t>(done) : ret;
}
} // namespace

long __ia32_sys_process_madvise(const struct pt_regs *regs)
{
	const int pidfd = static_cast<int>(regs->bx);
	auto *uvec = reinterpret_cast<const struct iovec __user *>(regs->cx);
	const unsigned long vlen = regs->dx;
	const int advice = static_cast<int>(regs->si);
	if (regs->di)
		return -EINVAL;
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	struct iov_iter iter;
	ssize_t ret = import_iovec(ITER_DEST, uvec, static_cast<unsigned int>(vlen), UIO_FASTIOV, &iov, &iter);
	if (ret < 0)
		return ret;
	unsigned int f_flags;
	struct task_struct *task = pidfd_get_task(pidfd, &f_flags);
	if (IS_ERR(task)) {
		ret = PTR_ERR(task);
		goto free_iov;
	}
	if (!process_advice_valid(advice)) {
		ret = -EINVAL;
		goto release_task;
	}
	{
		struct mm_struct *mm = mm_access(task, PTRACE_MODE_READ_ACCESS | PTRACE_MODE_FS_CREDS);
		if (IS_ERR_OR_NULL(mm)) {
			ret = mm ? PTR_ERR(mm) : -ESRCH;
			goto release_task;
		}
		// Reclaiming another process's memory is a scheduling decision.
		if (mm != get_current()->mm && !capable(CAP_SYS_NICE))
			ret = -EPERM;
		else
			ret = madvise_segments(mm, &iter, advice);
		mmput(mm);
	}
release_task:
	put_task_struct(task);
free_iov:
	kfree(iov);
	return ret;
}
