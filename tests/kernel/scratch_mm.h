// Scratch address spaces for in-kernel tests: made with mm_alloc, never
// run in, faulted and inspected from the test.
#pragma once

#include <kavro/mm.h>
#include <kavro/mmzone.h>
#include <x86/pgtable.h>

namespace ktest_mm {
// A new address space searching bottom-up from TASK_UNMAPPED_BASE, or null.
inline struct mm_struct *scratch_mm()
{
	struct mm_struct *mm = mm_alloc();
	if (mm)
		mm->search_base = TASK_UNMAPPED_BASE;
	return mm;
}

// A fault at addr as the fault entry would take it (mmap_lock held for
// reading); VM_FAULT_SIGSEGV when nothing is mapped there.
inline vm_fault_t fault(struct mm_struct *mm, unsigned long addr, unsigned int flags)
{
	mmap_read_lock(mm);
	struct vm_area_struct *vma = vma_lookup(mm, addr);
	const vm_fault_t ret = vma ? handle_mm_fault(vma, addr, flags, nullptr) : VM_FAULT_SIGSEGV;
	mmap_read_unlock(mm);
	return ret;
}

// A fault that left the page mapped: no error, no retry (the page may have
// been mapped by fault-around, VM_FAULT_NOPAGE).
inline bool fault_ok(vm_fault_t ret) { return !(ret & (VM_FAULT_ERROR | VM_FAULT_RETRY)); }

// The page mapped at addr, or null.
inline struct page *mapped_page(struct mm_struct *mm, unsigned long addr)
{
	const u64 pte = read_user_pte(mm, addr);
	return (pte & _PAGE_PRESENT) ? pfn_to_page(pte_pfn(pte)) : nullptr;
}
} // namespace ktest_mm
