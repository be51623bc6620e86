// Making and removing mappings: mmap, munmap and brk, the search for a
// free range (bottom-up and top-down, with the stack guard gap), stack
// growth, and the teardown of a whole address space.
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/memfd.h>
#include <kavro/mount.h>
#include <kavro/shmem_fs.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/moduleparam.h>
#include <kavro/mm.h>
#include <kavro/mmu_notifier.h>
#include <kavro/mm_util.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <x86/mmap_layout.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include "vma_internal.h"

unsigned long mmap_min_addr = 4096;
// Past RLIMIT_DATA, data mappings are only warned about.
bool ignore_rlimit_data;
core_param(ignore_rlimit_data, ignore_rlimit_data, bool, 0644);

namespace {
int __init cmdline_parse_stack_guard_gap(char *p)
{
	char *endptr;
	const unsigned long val = simple_strtoul(p, &endptr, 10);
	if (!*endptr)
		stack_guard_gap = val << PAGE_SHIFT;
	return 1;
}
} // namespace
__setup("stack_guard_gap=", cmdline_parse_stack_guard_gap);

namespace {
constexpr unsigned long MAP_SHARED = 0x1, MAP_PRIVATE = 0x2, MAP_SHARED_VALIDATE = 0x3, MAP_DROPPABLE = 0x8,
			MAP_TYPE = 0xf, MAP_FIXED = 0x10, MAP_ANONYMOUS = 0x20, MAP_GROWSDOWN = 0x100,
			MAP_LOCKED = 0x2000, MAP_NORESERVE = 0x4000, MAP_POPULATE = 0x8000, MAP_NONBLOCK = 0x10000,
			MAP_HUGETLB = 0x40000, MAP_SYNC = 0x80000, MAP_FIXED_NOREPLACE = 0x100000;

unsigned long err_addr(long err) { return static_cast<unsigned long>(err); }
bool is_err_addr(unsigned long addr) { return addr > static_cast<unsigned long>(-4096L); }
unsigned long page_align(unsigned long v) { return (v + PAGE_SIZE - 1) & PAGE_MASK; }

unsigned long rlimit(unsigned int limit) { return task_rlimit(get_current(), limit); }

// Start of a mapping minus the guard gap when it grows down (0 on underflow).
unsigned long vm_start_gap(const struct vm_area_struct *vma)
{
	unsigned long start = vma->start_addr;
	if (vma->vm_flags & VM_GROWSDOWN) {
		start -= stack_guard_gap;
		if (start > vma->start_addr)
			start = 0;
	}
	return start;
}

struct vm_area_struct *entry_vma(void *entry)
{
	if (!entry || entry == COPY_STOP_MARKER || mt_is_zero(entry))
		return nullptr;
	return static_cast<struct vm_area_struct *>(entry);
}

// The lowest free range [gap, gap + length) in [low_limit, high_limit).
unsigned long unmapped_area(struct mm_struct *mm, const struct unmapped_area_request *info)
{
	unsigned long length = info->length + info->align_mask + info->start_gap;
	if (length < info->length)
		return err_addr(-ENOMEM);
	unsigned long low = info->low_limit > mmap_min_addr ? info->low_limit : mmap_min_addr;
	for (;;) {
		MA_STATE(mas, &mm->vma_tree, 0, 0);
		if (info->high_limit < 1 || low > info->high_limit - 1 ||
		    mas_empty_area(&mas, low, info->high_limit - 1, length))
			return err_addr(-ENOMEM);
		unsigned long gap = mas.index + info->start_gap;
		gap += (info->align_offset - gap) & info->align_mask;
		unsigned long after = gap;
		struct vm_area_struct *next = entry_vma(mt_find(&mm->vma_tree, &after, ULONG_MAX));
		if (next && (next->vm_flags & VM_GROWSDOWN)) {
			if (vm_start_gap(next) < gap + length - 1) {
				low = next->end_addr;
				continue;
			}
		} else {
			mas_set(&mas, gap ? gap - 1 : 0);
			struct vm_area_struct *prev = gap ? entry_vma(mas_find_rev(&mas, 0)) : nullptr;
			if (prev && prev->end_addr > gap) {
				low = prev->end_addr;
				continue;
			}
		}
		return gap;
	}
}

// The highest free range below high_limit.
unsigned long unmapped_area_topdown(struct mm_struct *mm, const struct unmapped_area_request *info)
{
	unsigned long length = info->length + info->align_mask + info->start_gap;
	if (length < info->length)
		return err_addr(-ENOMEM);
	const unsigned long low = info->low_limit > mmap_min_addr ? info->low_limit : mmap_min_addr;
	unsigned long high = info->high_limit;
	for (;;) {
		MA_STATE(mas, &mm->vma_tree, 0, 0);
		if (high < 1 || low > high - 1 || mas_empty_area_rev(&mas, low, high - 1, length))
			return err_addr(-ENOMEM);
		const unsigned long gap_end = mas.last + 1;
		unsigned long gap = gap_end - info->length;
		gap -= (gap - info->align_offset) & info->align_mask;
		mas_set(&mas, gap_end);
		struct vm_area_struct *next = gap_end < TASK_SIZE ? entry_vma(mas_find(&mas, TASK_SIZE - 1)) : nullptr;
		if (next && (next->vm_flags & VM_GROWSDOWN)) {
			if (vm_start_gap(next) < gap_end) {
				high = vm_start_gap(next);
				continue;
			}
		} else {
			mas_set(&mas, gap ? gap - 1 : 0);
			struct vm_area_struct *prev = gap ? entry_vma(mas_find_rev(&mas, 0)) : nullptr;
			if (prev && prev->end_addr > gap) {
				high = prev->start_addr;
				continue;
			}
		}
		return gap;
	}
}

// A hint is taken when the range fits between its neighbours.
bool hint_fits(struct mm_struct *mm, unsigned long addr, unsigned long len)
{
	if (addr > TASK_SIZE - len || addr < mmap_min_addr)
		return false;
	struct vm_area_struct *prev;
	struct vm_area_struct *next = find_vma_prev(mm, addr, &prev);
	return (!next || addr + len <= vm_start_gap(next)) && (!prev || prev->end_addr <= addr);
}
// Whether the search ends before it starts: a length that cannot fit, a
// fixed address, or a hint that fits (*addr is the answer then).
bool take_hint(struct mm_struct *mm, unsigned long *addr, unsigned long len, unsigned long flags)
{
	if (len > TASK_SIZE - mmap_min_addr) {
		*addr = err_addr(-ENOMEM);
		return true;
	}
	if (flags & MAP_FIXED)
		return true;
	if (*addr) {
		*addr = page_align(*addr);
		if (hint_fits(mm, *addr, len))
			return true;
	}
	return false;
}
} // namespace

unsigned long vm_unmapped_area(struct mm_struct *mm, const struct unmapped_area_request *info)
{
	if (info->flags & VM_UNMAPPED_AREA_TOPDOWN)
		return unmapped_area_topdown(mm, info);
	return unmapped_area(mm, info);
}

unsigned long generic_get_unmapped_area(struct mm_struct *mm, unsigned long addr, unsigned long len,
					unsigned long flags, unsigned long vm_flags)
{
	if (take_hint(mm, &addr, len, flags))
		return addr;
	struct unmapped_area_request info = {};
	info.length = len;
	info.low_limit = mm->search_base;
	info.high_limit = TASK_SIZE;
	return vm_unmapped_area(mm, &info);
}

unsigned long generic_get_unmapped_area_topdown(struct mm_struct *mm, unsigned long addr, unsigned long len,
						unsigned long flags, unsigned long vm_flags)
{
	if (take_hint(mm, &addr, len, flags))
		return addr;
	struct unmapped_area_request info = {};
	info.flags = VM_UNMAPPED_AREA_TOPDOWN;
	info.length = len;
	info.low_limit = PAGE_SIZE;
	info.high_limit = mm->search_base;
	addr = vm_unmapped_area(mm, &info);
	// Nothing below the base: search the upper area bottom-up.
	if (addr & ~PAGE_MASK) {
		info.flags = 0;
		info.low_limit = TASK_UNMAPPED_BASE;
		info.high_limit = TASK_SIZE;
		addr = vm_unmapped_area(mm, &info);
	}
	return addr;
}

unsigned long mm_get_unmapped_area(struct mm_struct *mm, struct file *file, unsigned long addr, unsigned long len,
				   unsigned long pgoff, unsigned long flags, unsigned long vm_flags)
{
	if (len > TASK_SIZE)
		return err_addr(-ENOMEM);
	if (test_bit(MMF_TOPDOWN, &mm->mm_flags))
		addr = generic_get_unmapped_area_topdown(mm, addr, len, flags, vm_flags);
	else
		addr = generic_get_unmapped_area(mm, addr, len, flags, vm_flags);
	if (is_err_addr(addr))
		return addr;
	if (addr > TASK_SIZE - len)
		return err_addr(-ENOMEM);
	if (addr & ~PAGE_MASK)
		return err_addr(-EINVAL);
	// Below the floor only with raw I/O rights.
	if (addr < mmap_min_addr && !capable(CAP_SYS_RAWIO))
		return err_addr(-EPERM);
	return addr;
}

unsigned long __get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				  unsigned long flags, unsigned long vm_flags)
{
	return mm_get_unmapped_area(get_current()->mm, file, addr, len, pgoff, flags, vm_flags);
}

bool may_expand_vm(struct mm_struct *mm, unsigned long flags, unsigned long npages)
{
	if (mm->total_pages + npages > rlimit(RLIMIT_AS) >> PAGE_SHIFT)
		return false;
	if (is_data_mapping(flags) && mm->data_pages + npages > rlimit(RLIMIT_DATA) >> PAGE_SHIFT) {
		pr_warn_once("mmap: %s (%d): VmData %lu exceed data ulimit %lu. Update limits%s.\n",
			     get_current()->comm, get_current()->pid, (mm->data_pages + npages) << PAGE_SHIFT,
			     rlimit(RLIMIT_DATA), ignore_rlimit_data ? "" : " or use boot option ignore_rlimit_data");
		return ignore_rlimit_data;
	}
	return true;
}

namespace {
unsigned long __mmap_region(struct mm_struct *mm, struct file *file, unsigned long addr, unsigned long len,
			    unsigned long vm_flags, unsigned long pgoff);
} // namespace

unsigned long mmap_region(struct mm_struct *mm, struct file *file, unsigned long addr, unsigned long len,
			  unsigned long vm_flags, unsigned long pgoff)
{
	// A shared writable mapping holds off seals that forbid writing while
	// it is being made.
	const bool writable_file = file && (vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE);
	if (writable_file && !mapping_map_writable(file->f_mapping))
		return err_addr(-EPERM);
	const unsigned long ret = __mmap_region(mm, file, addr, len, vm_flags, pgoff);
	if (writable_file)
		mapping_unmap_writable(file->f_mapping);
	return ret;
}

namespace {
unsigned long __mmap_region(struct mm_struct *mm, struct file *file, unsigned long addr, unsigned long len,
			    unsigned long vm_flags, unsigned long pgoff)
{
	if (test_bit(MMF_DENY_WRITE_EXEC, &mm->mm_flags) && (vm_flags & (VM_WRITE | VM_EXEC)) == (VM_WRITE | VM_EXEC))
		return err_addr(-EACCES);
	const unsigned long end = addr + len;
	const unsigned long pages = len >> PAGE_SHIFT;
	unsigned long charged = 0;
	struct unmap_set vms;
	vms_init(&vms, mm, nullptr, addr, end, false);

	// 1. Detach what lies in the range.
	struct vm_area_struct *old = find_vma_intersection(mm, addr, end);
	if (old) {
		vms.vma = old;
		const int err = vms_gather_munmap_vmas(&vms);
		if (err)
			return err_addr(err);
	}
	// 2. Limits and the commit charge.
	if (!may_expand_vm(mm, vm_flags, pages - vms.nr_pages)) {
		vms_abort_munmap_vmas(&vms);
		return err_addr(-ENOMEM);
	}
	if ((vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE) {
		charged = pages - vms.nr_accounted;
		if (__vm_enough_memory(mm->total_pages, static_cast<long>(charged), capable(CAP_SYS_RAWIO))) {
			vms_abort_munmap_vmas(&vms);
			return err_addr(-ENOMEM);
		}
		vms.nr_accounted = 0;
		vm_flags |= VM_ACCOUNT;
	}
	// 3. The old entries go now; the old mappings are closed.
	vms_clean_up_area(&vms);

	struct vm_area_struct *prev, *next;
	if (old) {
		prev = vms.prev;
		next = vms.next;
	} else {
		next = find_vma_prev(mm, addr, &prev);
	}
	struct merge_request req = {};
	req.mm = mm;
	req.prev = prev;
	req.next = next;
	req.start = addr;
	req.end = end;
	req.flags = vm_flags;
	req.file = file;
	req.page_offset = pgoff;
	struct vm_area_struct *vma;
	vma = vma_merge_new_range(&req);
	if (!vma) {
		vma = vm_area_alloc(mm);
		if (!vma)
			goto unacct;
		vma->start_addr = addr;
		vma->end_addr = end;
		vma->vm_flags = vm_flags;
		vma->page_prot = vm_get_page_prot(vm_flags);
		vma->page_offset = pgoff;
		if (file) {
			vma->file = get_file(file);
			vma->ops = &dummy_vma_operations;
			const int err = file->f_op->mmap(file, vma);
			if (err) {
				fput(vma->file);
				vma->file = nullptr;
				vm_area_free(vma);
				vm_unacct_memory(static_cast<long>(charged));
				vms_abort_munmap_vmas(&vms);
				return err_addr(err);
			}
			WARN_ON_ONCE(vma->start_addr != addr);
			vm_flags = vma->vm_flags;
		} else if (vm_flags & VM_SHARED) {
			// Shared anonymous memory is an unnamed tmpfs file.
			const int err = shmem_zero_setup(vma);
			if (err) {
				vm_area_free(vma);
				vm_unacct_memory(static_cast<long>(charged));
				vms_abort_munmap_vmas(&vms);
				return err_addr(err);
			}
		} else {
			vma->ops = nullptr;
		}
		if (vma_link(mm, vma)) {
			if (vma->ops && vma->ops->close)
				vma->ops->close(vma);
			if (vma->file)
				fput(vma->file);
			vma->file = nullptr;
			vm_area_free(vma);
			goto unacct;
		}
		vma_link_file(vma);
	}
	vms_complete_munmap_vmas(&vms);
	vm_stat_account(mm, vm_flags, static_cast<long>(pages));
	if (vm_flags & VM_LOCKED) {
		if (vm_flags & VM_SPECIAL)
			vma->vm_flags &= ~VM_LOCKED_MASK;
		else
			mm->locked_pages += pages;
	}
	vma_set_page_prot(vma);
	return addr;

unacct:
	vm_unacct_memory(static_cast<long>(charged));
	vms_abort_munmap_vmas(&vms);
	return err_addr(-ENOMEM);
}
} // namespace

namespace {
// The flags a file mapping may carry.
constexpr unsigned long LEGACY_MAP_MASK = 0x7C07F9F3;

// The largest offset a mapping of the file may reach.
s64 file_mmap_size_max(struct file *file, struct inode *inode)
{
	if (S_ISREG(inode->i_mode) || S_ISBLK(inode->i_mode) || S_ISSOCK(inode->i_mode))
		return 0xFFFFFFFF000LL;
	if (file->f_op->fop_flags & FOPF_NEGATIVE_POS)
		return 0;
	return 0xFFFFFFFFLL;
}

// The checks and flags of a file mapping: 0 or an error.
int mmap_file_checks(struct file *file, unsigned long len, unsigned long flags, unsigned long *vm_flags,
		     unsigned long *pgoff)
{
	struct inode *inode = file_inode(file);
	const s64 maxsize = file_mmap_size_max(file, inode);
	if (maxsize && (static_cast<u64>(maxsize) < len ||
			*pgoff > static_cast<u64>(maxsize - static_cast<s64>(len)) >> PAGE_SHIFT))
		return -EOVERFLOW;
	unsigned long mask = LEGACY_MAP_MASK;
	if (file->f_op->fop_flags & FOPF_SYNC_MAPPINGS)
		mask |= MAP_SYNC;
	switch (flags & MAP_TYPE) {
	case MAP_SHARED:
	case MAP_SHARED_VALIDATE:
		if ((flags & MAP_TYPE) == MAP_SHARED_VALIDATE && (flags & ~mask))
			return -EOPNOTSUPP;
		if ((*vm_flags & VM_WRITE) && !(file->f_mode & FM_WRITE))
			return -EACCES;
		if (IS_APPEND(inode) && (file->f_mode & FM_WRITE))
			return -EACCES;
		*vm_flags |= VM_SHARED | VM_MAYSHARE;
		if (!(file->f_mode & FM_WRITE))
			*vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
		[[fallthrough]];
	case MAP_PRIVATE:
		if (!(file->f_mode & FM_READ))
			return -EACCES;
		if (file->f_path.mnt->mnt_flags & MNTF_NOEXEC) {
			if (*vm_flags & VM_EXEC)
				return -EPERM;
			*vm_flags &= ~VM_MAYEXEC;
		}
		if (!file->f_op->mmap)
			return -ENODEV;
		if (*vm_flags & VM_GROWSDOWN)
			return -EINVAL;
		return memfd_check_seals_mmap(file, vm_flags);
	default:
		return -EINVAL;
	}
}
} // namespace

unsigned long mm_do_mmap(struct mm_struct *mm, struct file *file, unsigned long addr, unsigned long len,
			 unsigned long prot, unsigned long flags, unsigned long vm_flags, unsigned long pgoff,
			 unsigned long *populate)
{
	*populate = 0;
	if (!len)
		return err_addr(-EINVAL);
	if (flags & MAP_FIXED_NOREPLACE)
		flags |= MAP_FIXED;
	if (!(flags & MAP_FIXED)) {
		addr &= PAGE_MASK;
		if (addr && addr < mmap_min_addr)
			addr = page_align(mmap_min_addr);
	}
	len = page_align(len);
	if (!len)
		return err_addr(-ENOMEM);
	if (pgoff + (len >> PAGE_SHIFT) < pgoff)
		return err_addr(-EOVERFLOW);
	if (mm->mapping_count > sysctl_max_map_count)
		return err_addr(-ENOMEM);

	vm_flags |= (prot & VM_ACCESS_FLAGS) | mm->default_vm_flags | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
	if (flags & MAP_GROWSDOWN)
		vm_flags |= VM_GROWSDOWN;
	if (flags & MAP_LOCKED)
		vm_flags |= VM_LOCKED;
	if (flags & MAP_SYNC)
		vm_flags |= VM_SYNC;

	addr = mm_get_unmapped_area(mm, file, addr, len, pgoff, flags, vm_flags);
	if (is_err_addr(addr))
		return addr;
	if ((flags & MAP_FIXED_NOREPLACE) && find_vma_intersection(mm, addr, addr + len))
		return err_addr(-EEXIST);
	if ((flags & MAP_LOCKED) && !can_do_mlock())
		return err_addr(-EPERM);
	if (!mlock_future_ok(mm, vm_flags, len))
		return err_addr(-EAGAIN);

	if (file) {
		const int err = mmap_file_checks(file, len, flags, &vm_flags, &pgoff);
		if (err)
			return err_addr(err);
		goto map;
	}
	switch (flags & MAP_TYPE) {
	case MAP_SHARED:
		if (vm_flags & VM_GROWSDOWN)
			return err_addr(-EINVAL);
		pgoff = 0;
		vm_flags |= VM_SHARED | VM_MAYSHARE;
		break;
	case MAP_PRIVATE:
		pgoff = addr >> PAGE_SHIFT;
		break;
	case MAP_DROPPABLE:
		return err_addr(-EOPNOTSUPP);
	default:
		return err_addr(-EINVAL);
	}
map:
	if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
		vm_flags |= VM_NORESERVE;

	addr = mmap_region(mm, file, addr, len, vm_flags, pgoff);
	if (!is_err_addr(addr) &&
	    ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
		*populate = len;
	return addr;
}

unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, unsigned long vm_flags, unsigned long pgoff, unsigned long *populate,
		      struct list_head *uf)
{
	return mm_do_mmap(get_current()->mm, file, addr, len, prot, flags, vm_flags, pgoff, populate);
}

int __vm_munmap(unsigned long start, size_t len, bool unlock)
{
	struct mm_struct *mm = get_current()->mm;
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	const int ret = do_vmi_munmap(nullptr, mm, start, len, nullptr, unlock);
	if (ret || !unlock)
		mmap_write_unlock(mm);
	return ret;
}

int vm_munmap(unsigned long start, size_t len) { return __vm_munmap(start, len, false); }

// ---- brk ----

namespace {
int check_brk_limits(struct mm_struct *mm, unsigned long addr, unsigned long len)
{
	if (len > TASK_SIZE)
		return -ENOMEM;
	const unsigned long mapped = mm_get_unmapped_area(mm, nullptr, addr, len, 0, MAP_FIXED, 0);
	if (is_err_addr(mapped))
		return static_cast<int>(mapped);
	return mlock_future_ok(mm, mm->default_vm_flags, len) ? 0 : -EAGAIN;
}

int do_brk_flags(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr, unsigned long len,
		 unsigned long flags)
{
	flags |= mm->default_vm_flags | VM_ACCOUNT | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_READ | VM_WRITE;
	const unsigned long pages = len >> PAGE_SHIFT;
	if (!may_expand_vm(mm, flags, pages) || mm->mapping_count > sysctl_max_map_count ||
	    __vm_enough_memory(mm->total_pages, static_cast<long>(pages), capable(CAP_SYS_RAWIO)))
		return -ENOMEM;
	struct vm_area_struct *vma = nullptr;
	if (prev && prev->end_addr == addr) {
		struct merge_request req = {};
		req.mm = mm;
		req.prev = prev;
		req.vma = prev;
		req.start = addr;
		req.end = addr + len;
		req.flags = flags;
		req.anon_vma = prev->anon_vma;
		req.page_offset = addr >> PAGE_SHIFT;
		req.just_expand = true;
		vma = vma_merge_new_range(&req);
		if (!vma && req.state == MERGE_NOMEM) {
			vm_unacct_memory(static_cast<long>(pages));
			return -ENOMEM;
		}
	}
	if (!vma) {
		vma = vm_area_alloc(mm);
		if (!vma) {
			vm_unacct_memory(static_cast<long>(pages));
			return -ENOMEM;
		}
		vma->ops = nullptr;
		vma->start_addr = addr;
		vma->end_addr = addr + len;
		vma->page_offset = addr >> PAGE_SHIFT;
		vma->vm_flags = flags;
		vma->page_prot = vm_get_page_prot(flags);
		if (vma_link(mm, vma)) {
			vm_area_free(vma);
			vm_unacct_memory(static_cast<long>(pages));
			return -ENOMEM;
		}
	}
	mm->total_pages += pages;
	mm->data_pages += pages;
	if (flags & VM_LOCKED)
		mm->locked_pages += pages;
	return 0;
}
} // namespace

unsigned long mm_brk(struct mm_struct *mm, unsigned long brk)
{
	if (mmap_write_lock_killable(mm))
		return err_addr(-EINTR);
	const unsigned long origbrk = mm->brk_end;
	if (brk < mm->brk_start)
		goto out;
	if (rlimit(RLIMIT_DATA) < (brk - mm->brk_start) + (mm->data_end - mm->data_start))
		goto out;
	{
		const unsigned long newbrk = page_align(brk);
		const unsigned long oldbrk = page_align(mm->brk_end);
		if (oldbrk == newbrk) {
			mm->brk_end = brk;
			mmap_write_unlock(mm);
			return brk;
		}
		if (brk <= mm->brk_end) {
			struct vm_area_struct *brkvma = find_vma_intersection(mm, newbrk, oldbrk);
			if (!brkvma || brkvma->start_addr >= oldbrk)
				goto out;
			mm->brk_end = brk;
			if (do_vmi_munmap(nullptr, mm, newbrk, oldbrk - newbrk, nullptr, true)) {
				mm->brk_end = origbrk;
				return origbrk;
			}
			return brk;
		}
		if (check_brk_limits(mm, oldbrk, newbrk - oldbrk))
			goto out;
		struct vm_area_struct *next = find_vma(mm, oldbrk);
		if (next && newbrk + PAGE_SIZE > vm_start_gap(next))
			goto out;
		struct vm_area_struct *brkvma = nullptr;
		if (oldbrk) {
			struct vm_area_struct *p = find_vma(mm, oldbrk - 1);
			if (p && p->start_addr >= mm->brk_start && p->end_addr == oldbrk)
				brkvma = p;
		}
		if (do_brk_flags(mm, brkvma, oldbrk, newbrk - oldbrk, 0))
			goto out;
		mm->brk_end = brk;
		const bool populate = mm->default_vm_flags & VM_LOCKED;
		mmap_write_unlock(mm);
		if (populate && mm == get_current()->mm)
			__mm_populate(oldbrk, newbrk - oldbrk, 0);
		return brk;
	}
out:
	mm->brk_end = origbrk;
	mmap_write_unlock(mm);
	return origbrk;
}

int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags)
{
	struct mm_struct *mm = get_current()->mm;
	const unsigned long len = page_align(request);
	if (len < request)
		return -ENOMEM;
	if (!len)
		return 0;
	if (flags & ~VM_EXEC)
		return -EINVAL;
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	int ret = check_brk_limits(mm, addr, len);
	if (!ret)
		ret = do_vmi_munmap(nullptr, mm, addr, len, nullptr, false);
	if (!ret) {
		struct vm_area_struct *prev = addr ? find_vma_intersection(mm, addr - 1, addr) : nullptr;
		ret = do_brk_flags(mm, prev, addr, len, flags);
	}
	const bool populate = mm->default_vm_flags & VM_LOCKED;
	mmap_write_unlock(mm);
	if (!ret && populate)
		__mm_populate(addr, len, 0);
	return ret;
}

// ---- Stack growth ----

int expand_downwards(struct vm_area_struct *vma, unsigned long address)
{
	struct mm_struct *mm = vma->owner_mm;
	if (!(vma->vm_flags & VM_GROWSDOWN))
		return -EFAULT;
	address &= PAGE_MASK;
	if (address < mmap_min_addr)
		return -EPERM;
	struct vm_area_struct *prev = nullptr;
	if (address) {
		MA_STATE(mas, &mm->vma_tree, vma->start_addr - 1, vma->start_addr - 1);
		prev = vma->start_addr ? entry_vma(mas_find_rev(&mas, 0)) : nullptr;
	}
	if (prev && !(prev->vm_flags & VM_GROWSDOWN) && (prev->vm_flags & VM_ACCESS_FLAGS) &&
	    address - prev->end_addr < stack_guard_gap)
		return -ENOMEM;
	if (prev && prev->end_addr > address)
		return -ENOMEM;
	if (anon_vma_prepare(vma))
		return -ENOMEM;
	if (address >= vma->start_addr)
		return 0;
	const unsigned long grow = (vma->start_addr - address) >> PAGE_SHIFT;
	const unsigned long size = vma->end_addr - address;
	if (grow > vma->page_offset)
		return -ENOMEM;
	if (!may_expand_vm(mm, vma->vm_flags, grow) || size > rlimit(RLIMIT_STACK) ||
	    ((vma->vm_flags & VM_LOCKED) && !mlock_future_ok(mm, vma->vm_flags, grow << PAGE_SHIFT)) ||
	    __vm_enough_memory(mm->total_pages, static_cast<long>(grow), capable(CAP_SYS_RAWIO)))
		return -ENOMEM;
	MA_STATE(mas, &mm->vma_tree, address, vma->end_addr - 1);
	if (mas_store_gfp(&mas, vma, GFP_KERNEL)) {
		vm_unacct_memory(static_cast<long>(grow));
		return -ENOMEM;
	}
	vma_range_change guard(vma);
	spin_lock(&mm->table_lock);
	if (vma->vm_flags & VM_LOCKED)
		mm->locked_pages += grow;
	vm_stat_account(mm, vma->vm_flags, static_cast<long>(grow));
	vma->start_addr = address;
	vma->page_offset -= grow;
	spin_unlock(&mm->table_lock);
	return 0;
}

int expand_stack_locked(struct vm_area_struct *vma, unsigned long address) { return expand_downwards(vma, address); }

int relocate_vma_down(struct vm_area_struct *vma, unsigned long shift)
{
	struct mm_struct *mm = vma->owner_mm;
	const unsigned long old_start = vma->start_addr, old_end = vma->end_addr;
	const unsigned long length = old_end - old_start;
	const unsigned long new_start = old_start - shift, new_end = old_end - shift;
	if (!shift || new_start > old_start)
		return shift ? -EFAULT : 0;
	if (find_vma_intersection(mm, new_start, old_start))
		return -EFAULT;
	// The mapping covers both ranges while its entries move; its page
	// offset stays, so that moved anonymous pages keep their index.
	MA_STATE(mas, &mm->vma_tree, new_start, old_end - 1);
	if (mas_store_gfp(&mas, vma, GFP_KERNEL))
		return -ENOMEM;
	{
		vma_range_change guard(vma);
		vma->start_addr = new_start;
	}
	if (move_page_tables(vma, old_start, vma, new_start, length, false, true) != length)
		return -ENOMEM;
	MA_STATE(next_mas, &mm->vma_tree, old_end, old_end);
	struct vm_area_struct *next = entry_vma(mas_find(&next_mas, ULONG_MAX));
	const unsigned long ceiling = next ? next->start_addr : 0;
	struct tlb_gather tlb;
	tlb_gather_mmu(&tlb, mm);
	if (new_end > old_start)
		free_pgd_range(&tlb, new_end, old_end, new_end, ceiling);
	else
		free_pgd_range(&tlb, old_start, old_end, new_end, ceiling);
	tlb_finish_mmu(&tlb);
	MA_STATE(cut, &mm->vma_tree, new_end, old_end - 1);
	if (mas_store_gfp(&cut, nullptr, GFP_KERNEL))
		return -ENOMEM;
	vma_range_change guard(vma);
	vma->end_addr = new_end;
	return 0;
}

struct vm_area_struct *find_extend_vma_locked(struct mm_struct *mm, unsigned long addr)
{
	addr &= PAGE_MASK;
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma)
		return nullptr;
	if (vma->start_addr <= addr)
		return vma;
	const unsigned long start = vma->start_addr;
	if (expand_stack_locked(vma, addr))
		return nullptr;
	// Faulting in under the lock held for writing is allowed too.
	if (vma->vm_flags & VM_LOCKED)
		__mm_populate_locked(mm, addr, start);
	return vma;
}

struct vm_area_struct *expand_stack(struct mm_struct *mm, unsigned long addr)
{
	mmap_read_unlock(mm);
	if (mmap_write_lock_killable(mm))
		return nullptr;
	addr &= PAGE_MASK;
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (vma && vma->start_addr > addr &&
	    (!(vma->vm_flags & VM_GROWSDOWN) || expand_stack_locked(vma, addr)))
		vma = nullptr;
	if (!vma) {
		mmap_write_unlock(mm);
		return nullptr;
	}
	mmap_write_downgrade(mm);
	return vma;
}

// ---- Teardown ----

void exit_mmap(struct mm_struct *mm)
{
	struct tlb_gather tlb;
	unsigned long nr_accounted = 0;
	int count = 0;
	MA_STATE(mas, &mm->vma_tree, 0, 0);

	// Secondary page tables go before the pages they point at.
	mmu_notifier_release(mm);
	mmap_read_lock(mm);
	struct vm_area_struct *vma = entry_vma(mas_find(&mas, TASK_SIZE - 1));
	if (!vma) {
		mmap_read_unlock(mm);
		mmap_write_lock(mm);
		goto destroy;
	}
	tlb_gather_mmu_fullmm(&tlb, mm);
	unmap_vmas(&tlb, &mas, vma, 0, TASK_SIZE, TASK_SIZE - 1);
	mmap_read_unlock(mm);

	set_bit(MMF_OOM_SKIP, &mm->mm_flags);
	mmap_write_lock(mm);
	mt_clear_in_rcu(&mm->vma_tree);
	mas_set(&mas, vma->end_addr);
	free_pgtables(&tlb, &mas, vma, 0, 0, TASK_SIZE - 1);
	tlb_finish_mmu(&tlb);

	mas_set(&mas, 0);
	while ((vma = entry_vma(mas_find(&mas, TASK_SIZE - 1))) != nullptr) {
		if (vma->vm_flags & VM_ACCOUNT)
			nr_accounted += vma_pages(vma);
		remove_vma(vma);
		count++;
		cond_resched();
	}
	BUG_ON(count != mm->mapping_count);
destroy:
	__mt_destroy(&mm->vma_tree);
	mmap_write_unlock(mm);
	vm_unacct_memory(static_cast<long>(nr_accounted));
}

// ---- Population ----

namespace {
// Faults in [start, end) with mmap_lock held for reading. Mappings locked
// only on fault are left for their faults.
int populate_range(struct mm_struct *mm, unsigned long start, unsigned long end, int ignore_errors)
{
	int ret = 0;
	for (unsigned long addr = start & PAGE_MASK; addr < end;) {
		struct vm_area_struct *vma = find_vma(mm, addr);
		if (!vma || vma->start_addr > addr || !(vma->vm_flags & VM_ACCESS_FLAGS)) {
			ret = -ENOMEM;
			if (!ignore_errors || !vma)
				break;
			addr = vma->start_addr > addr ? vma->start_addr : vma->end_addr;
			continue;
		}
		if (vma->vm_flags & VM_LOCKONFAULT) {
			addr = vma->end_addr;
			continue;
		}
		const unsigned int flags = ((vma->vm_flags & VM_WRITE) && !(vma->vm_flags & VM_SHARED)) ? unsigned(FAULT_FLAG_WRITE) : 0u;
		const u64 pte = read_user_pte(mm, addr);
		if (!((pte & _PAGE_PRESENT) && (!flags || (pte & _PAGE_RW))) &&
		    (handle_mm_fault(vma, addr, flags, nullptr) & VM_FAULT_ERROR)) {
			ret = -EFAULT;
			if (!ignore_errors)
				break;
		}
		addr += PAGE_SIZE;
	}
	return ignore_errors ? 0 : ret;
}
} // namespace

void __mm_populate_locked(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	populate_range(mm, start, end, 1);
}

int mm_populate(struct mm_struct *mm, unsigned long start, unsigned long len, int ignore_errors)
{
	mmap_read_lock(mm);
	const int ret = populate_range(mm, start, start + len, ignore_errors);
	mmap_read_unlock(mm);
	return ret;
}

int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
{
	return mm_populate(get_current()->mm, start, len, ignore_errors);
}

// ---- System calls ----

namespace {
long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		     unsigned long fd, unsigned long pgoff)
{
	// A task without an address space has nowhere to map.
	if (!get_current()->mm)
		return -ENOMEM;
	struct file *file = nullptr;
	if (!(flags & MAP_ANONYMOUS)) {
		file = fget(static_cast<unsigned int>(fd));
		if (!file)
			return -EBADF;
	}
	if (flags & MAP_HUGETLB) {
		if (file)
			fput(file);
		return -EINVAL;
	}
	const long ret = static_cast<long>(vm_mmap_pgoff(file, addr, len, prot, flags, pgoff));
	if (file)
		fput(file);
	return ret;
}

struct mmap_arg_block {
	u32 addr, len, prot, flags, fd, offset;
};
} // namespace

long __ia32_sys_mmap_pgoff(const struct pt_regs *regs)
{
	return ksys_mmap_pgoff(regs->bx, regs->cx, regs->dx, regs->si, regs->di, regs->bp);
}

long __ia32_sys_old_mmap(const struct pt_regs *regs)
{
	struct mmap_arg_block a;
	if (copy_from_user(&a, reinterpret_cast<const void __user *>(regs->bx), sizeof(a)))
		return -EFAULT;
	if (a.offset & ~PAGE_MASK)
		return -EINVAL;
	return ksys_mmap_pgoff(a.addr, a.len, a.prot, a.flags, a.fd, a.offset >> PAGE_SHIFT);
}

long __ia32_sys_munmap(const struct pt_regs *regs)
{
	if (!get_current()->mm)
		return -EINVAL;
	return __vm_munmap(regs->bx, regs->cx, true);
}

long __ia32_sys_brk(const struct pt_regs *regs)
{
	struct mm_struct *mm = get_current()->mm;
	return mm ? static_cast<long>(mm_brk(mm, regs->bx)) : 0;
}

// ---- Layout ----

void mm_pick_mmap_layout(struct mm_struct *mm, unsigned long stack_limit, bool randomize, bool legacy)
{
	struct mmap_layout layout;
	arch_pick_mmap_layout(&layout, stack_limit, randomize, legacy);
	mm->legacy_search_base = layout.mmap_legacy_base;
	mm->search_base = layout.topdown ? layout.mmap_base : layout.mmap_legacy_base;
	if (layout.topdown)
		set_bit(MMF_TOPDOWN, &mm->mm_flags);
	else
		clear_bit(MMF_TOPDOWN, &mm->mm_flags);
}
