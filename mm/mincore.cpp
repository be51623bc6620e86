// Which pages of a range are resident (mincore), and writing the dirty
// pages of shared file mappings back to their files (msync). Both hold
// mmap_lock for reading only.
#include <kavro/capability.h>
#include <kavro/container_of.h>
#include <kavro/dcache.h>
#include <kavro/fs.h>
#include <kavro/mm.h>
#include <kavro/mm_util.h>
#include <kavro/pagewalk.h>
#include <kavro/mount.h>
#include <kavro/pagemap.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <x86/pgtable.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

namespace {
constexpr unsigned long MINCORE_CHUNK = PAGE_SIZE; // result bytes per pass under the lock
constexpr int MS_ASYNC = 0x1, MS_INVALIDATE = 0x2, MS_SYNC = 0x4;

// Whether the file's page cache holds an up-to-date page at index.
unsigned char mincore_page(struct file *file, unsigned long index)
{
	struct address_space *mapping = file_mapping(file);
	if (!mapping)
		return 0;
	struct folio *folio = __filemap_get_folio(mapping, index, 0, 0);
	if (IS_ERR_OR_NULL(folio))
		return 0;
	const unsigned char present = folio_test_uptodate(folio) ? 1 : 0;
	folio_put(folio);
	return present;
}

// A page without an entry: the page cache tells for a file, anonymous
// memory that was never touched is not resident.
unsigned char mincore_hole(struct vm_area_struct *vma, unsigned long addr)
{
	if (!vma->file)
		return 0;
	return mincore_page(vma->file, vma->page_offset + ((addr - vma->start_addr) >> PAGE_SHIFT));
}

// Only callers who could change the file may learn what of it is cached.
bool can_do_mincore(struct vm_area_struct *vma)
{
	if (vma_is_anonymous(vma))
		return true;
	return vma->file && file_writable_by_caller(vma->file);
}

int mincore_gap(unsigned long addr, unsigned long end, int depth, struct walk_state *walk)
{
	(void)depth;
	auto **vec = static_cast<unsigned char **>(walk->private_data);
	for (; addr < end; addr += PAGE_SIZE)
		*(*vec)++ = mincore_hole(walk->vma, addr);
	return 0;
}

int mincore_pte_range(u64 *pmd, unsigned long addr, unsigned long end, struct walk_state *walk)
{
	spinlock_t *ptl;
	u64 *pte = __pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
	walk->action = WALK_CONTINUE;
	if (!pte)
		return mincore_gap(addr, end, 3, walk);
	auto **vec = static_cast<unsigned char **>(walk->private_data);
	// Present, or moved aside without leaving memory: resident. Empty
	// entries of a file mapping may still be cached.
	u64 *entry = pte;
	for (; addr < end; addr += PAGE_SIZE, entry++)
		*(*vec)++ = pte_none(*entry) ? mincore_hole(walk->vma, addr) : 1;
	pte_unmap_unlock(pte, ptl);
	cond_resched();
	return 0;
}

constexpr struct walk_ops mincore_walk_ops = {
	.middle_entry = mincore_pte_range,
	.gap = mincore_gap,
	.lock_mode = WALK_RDLOCK,
};

// Fills vec for the pages of [addr, addr + pages pages) inside the mapping
// holding addr: the count filled, or -ENOMEM when no mapping holds addr.
long do_mincore(struct mm_struct *mm, unsigned long addr, unsigned long pages, unsigned char *vec)
{
	struct vm_area_struct *vma = vma_lookup(mm, addr);
	if (!vma)
		return -ENOMEM;
	unsigned long end = addr + (pages << PAGE_SHIFT);
	if (end > vma->end_addr || end < addr)
		end = vma->end_addr;
	const unsigned long count = (end - addr) >> PAGE_SHIFT;
	if (!can_do_mincore(vma)) {
		memset(vec, 1, count);
		return static_cast<long>(count);
	}
	walk_page_range_vma(vma, addr, end, &mincore_walk_ops, &vec);
	return static_cast<long>(count);
}
} // namespace

long mm_mincore(struct mm_struct *mm, unsigned long start, unsigned long len, void *vec, bool user)
{
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (start > TASK_SIZE || len > TASK_SIZE - start)
		return -ENOMEM;
	unsigned long pages = (len >> PAGE_SHIFT) + ((len & ~PAGE_MASK) ? 1 : 0);
	if (user && reinterpret_cast<unsigned long>(vec) > TASK_SIZE - pages)
		return -EFAULT;
	if (!pages)
		return 0;
	auto *buf = static_cast<unsigned char *>(kmalloc(MINCORE_CHUNK, GFP_USER));
	if (!buf)
		return -EAGAIN;
	long ret = 0;
	auto *out = static_cast<unsigned char *>(vec);
	while (pages) {
		mmap_read_lock(mm);
		ret = do_mincore(mm, start, pages < MINCORE_CHUNK ? pages : MINCORE_CHUNK, buf);
		mmap_read_unlock(mm);
		if (ret <= 0)
			break;
		const unsigned long done = static_cast<unsigned long>(ret);
		if (user ? copy_to_user(static_cast<void __user *>(out), buf, done) != 0 : !memcpy(out, buf, done)) {
			ret = -EFAULT;
			break;
		}
		out += done;
		pages -= done;
		start += done << PAGE_SHIFT;
		ret = 0;
	}
	kfree(buf);
	return ret;
}

int mm_msync(struct mm_struct *mm, unsigned long start, size_t len, int flags)
{
	if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if ((flags & MS_ASYNC) && (flags & MS_SYNC))
		return -EINVAL;
	len = (len + PAGE_SIZE - 1) & PAGE_MASK;
	const unsigned long end = start + len;
	if (end < start)
		return -ENOMEM;
	if (end == start)
		return 0;
	int error = 0, unmapped_error = 0;
	mmap_read_lock(mm);
	struct vm_area_struct *vma = find_vma(mm, start);
	for (;;) {
		if (!vma) {
			error = -ENOMEM;
			break;
		}
		if (start < vma->start_addr) {
			if (flags == MS_ASYNC) {
				error = -ENOMEM;
				break;
			}
			start = vma->start_addr;
			if (start >= end) {
				error = -ENOMEM;
				break;
			}
			unmapped_error = -ENOMEM;
		}
		if ((flags & MS_INVALIDATE) && (vma->vm_flags & VM_LOCKED)) {
			error = -EBUSY;
			break;
		}
		const s64 fstart = static_cast<s64>(start - vma->start_addr) +
				   (static_cast<s64>(vma->page_offset) << PAGE_SHIFT);
		const unsigned long piece_end = end < vma->end_addr ? end : vma->end_addr;
		const s64 fend = fstart + static_cast<s64>(piece_end - start) - 1;
		start = vma->end_addr;
		struct file *file = vma->file;
		if ((flags & MS_SYNC) && file && (vma->vm_flags & VM_SHARED)) {
			get_file(file);
			mmap_read_unlock(mm);
			error = vfs_fsync_range(file, fstart, fend, 1);
			fput(file);
			if (error || start >= end)
				return error ? error : unmapped_error;
			mmap_read_lock(mm);
			vma = find_vma(mm, start);
			continue;
		}
		if (start >= end)
			break;
		vma = find_vma(mm, start);
	}
	mmap_read_unlock(mm);
	return error ? error : unmapped_error;
}

long __ia32_sys_mincore(const struct pt_regs *regs)
{
	struct mm_struct *mm = get_current()->mm;
	if (!mm)
		return -ENOMEM;
	return mm_mincore(mm, regs->bx, regs->cx, reinterpret_cast<void *>(regs->dx), true);
}

long __ia32_sys_msync(const struct pt_regs *regs)
{
	struct mm_struct *mm = get_current()->mm;
	return mm ? mm_msync(mm, regs->bx, regs->cx, static_cast<int>(regs->dx)) : -ENOMEM;
}
