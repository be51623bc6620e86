// Special mappings: pages the kernel supplies from an array (counting stops
// at the first null entry), the record's own fault, mremap and close
// handlers, the accounting of a new mapping, the refusal to split, and raw
// frames inserted into a pfnmap mapping.
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/ktest.h>
#include <kavro/mm.h>
#include <kavro/mm_page.h>
#include <kavro/mm_types.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include <x86/page.h>
#include <x86/pgtable.h>

namespace {
int closes, mremaps;
unsigned long moved_to;
void count_close(const struct special_mapping *, struct vm_area_struct *) { closes++; }
int note_mremap(const struct special_mapping *, struct vm_area_struct *v)
{
	mremaps++;
	moved_to = v->start_addr;
	return 0;
}

struct scratch {
	struct task_struct *me = get_current();
	struct mm_struct *saved = me->mm;
	struct mm_struct *mm = mm_alloc();
	scratch()
	{
		if (mm) {
			mm->search_base = TASK_UNMAPPED_BASE;
			me->mm = mm;
		}
	}
	~scratch()
	{
		me->mm = saved;
		if (mm)
			mmput(mm);
	}
};

vm_fault_t fault_at(struct mm_struct *mm, unsigned long addr)
{
	mmap_read_lock(mm);
	struct vm_area_struct *vma = vma_lookup(mm, addr);
	const vm_fault_t ret = vma ? handle_mm_fault(vma, addr, FAULT_FLAG_USER, nullptr) : VM_FAULT_SIGSEGV;
	mmap_read_unlock(mm);
	return ret;
}

struct vm_area_struct *install(struct mm_struct *mm, unsigned long addr, unsigned long len, unsigned long flags,
			       const struct special_mapping *sm)
{
	mmap_write_lock(mm);
	struct vm_area_struct *vma = _install_special_mapping(mm, addr, len, flags, sm);
	mmap_write_unlock(mm);
	return vma;
}
} // namespace

KTEST(special_mapping, pages_from_an_array_and_the_handlers)
{
	struct page *a = alloc_page(GFP_KERNEL), *b = alloc_page(GFP_KERNEL);
	KEXPECT_TRUE(a && b);
	if (!a || !b)
		return;
	const int refs_a = atomic_read(&a->_refcount);
	struct page *pages[] = {a, b, nullptr};
	const struct special_mapping sm = {"[test]", pages, nullptr, note_mremap, count_close};
	const struct special_mapping other = {"[other]", pages, nullptr, nullptr, nullptr};
	closes = mremaps = 0;
	{
		scratch s;
		KEXPECT_TRUE(s.mm != nullptr);
		if (!s.mm)
			return;
		struct mm_struct *mm = s.mm;
		const unsigned long base = 0x50000000, before = mm->total_pages;
		struct vm_area_struct *vma = install(mm, base, 3 * PAGE_SIZE, VM_READ | VM_MAYREAD, &sm);
		KEXPECT_FALSE(IS_ERR(vma));
		if (IS_ERR(vma))
			return;
		KEXPECT_EQ(mm->total_pages, before + 3);
		KEXPECT_EQ(vma->page_offset, 0UL);
		KEXPECT_NE(vma->vm_flags & VM_DONTEXPAND, 0UL);
		KEXPECT_TRUE(vma_is_special_mapping(vma, &sm));
		KEXPECT_FALSE(vma_is_special_mapping(vma, &other));
		KEXPECT_STREQ(vma->ops->name(vma), "[test]");
		// An overlapping one is refused.
		KEXPECT_EQ(PTR_ERR(install(mm, base + PAGE_SIZE, PAGE_SIZE, VM_READ, &other)), -ENOMEM);

		KEXPECT_EQ(fault_at(mm, base) & VM_FAULT_ERROR, 0U);
		KEXPECT_EQ(fault_at(mm, base + PAGE_SIZE) & VM_FAULT_ERROR, 0U);
		KEXPECT_EQ(pte_pfn(read_user_pte(mm, base)), page_to_pfn(a));
		KEXPECT_EQ(pte_pfn(read_user_pte(mm, base + PAGE_SIZE)), page_to_pfn(b));
		KEXPECT_EQ(atomic_read(&a->_refcount), refs_a + 1);
		// The array ends before the third page.
		KEXPECT_EQ(fault_at(mm, base + 2 * PAGE_SIZE), VM_FAULT_SIGBUS);

		KEXPECT_EQ(static_cast<long>(mm_mremap(mm, base, 3 * PAGE_SIZE, 3 * PAGE_SIZE, 0x3, 0x51000000)),
			   0x51000000L);
		KEXPECT_EQ(mremaps, 1);
		KEXPECT_EQ(moved_to, 0x51000000UL);
		KEXPECT_EQ(closes, 1); // the mapping left behind
		// Without an mremap handler a move just happens.
		KEXPECT_FALSE(IS_ERR(install(mm, 0x53000000, PAGE_SIZE, VM_READ | VM_MAYREAD, &other)));
		KEXPECT_EQ(static_cast<long>(mm_mremap(mm, 0x53000000, PAGE_SIZE, PAGE_SIZE, 0x3, 0x54000000)),
			   0x54000000L);
		KEXPECT_EQ(mremaps, 1);
	}
	// Tearing the space down closes the moved mapping and gives the page back.
	KEXPECT_EQ(closes, 2);
	KEXPECT_EQ(atomic_read(&a->_refcount), refs_a);
	__free_page(a);
	__free_page(b);
}

namespace {
vm_fault_t raw_fault(const struct special_mapping *, struct vm_area_struct *vma, struct vm_fault_ctx *vmf)
{
	return vmf_insert_pfn(vma, vmf->addr, zero_pfn);
}
} // namespace

KTEST(special_mapping, raw_frames_from_a_fault_handler)
{
	const struct special_mapping sm = {"[raw]", nullptr, raw_fault, nullptr, nullptr};
	scratch s;
	KEXPECT_TRUE(s.mm != nullptr);
	if (!s.mm)
		return;
	struct mm_struct *mm = s.mm;
	const unsigned long base = 0x52000000;
	struct vm_area_struct *vma = install(mm, base, 2 * PAGE_SIZE, VM_READ | VM_MAYREAD | VM_PFNMAP | VM_IO, &sm);
	KEXPECT_FALSE(IS_ERR(vma));
	if (IS_ERR(vma))
		return;
	KEXPECT_EQ(fault_at(mm, base + PAGE_SIZE), VM_FAULT_NOPAGE);
	const u64 pte = read_user_pte(mm, base + PAGE_SIZE);
	KEXPECT_EQ(pte_pfn(pte), zero_pfn);
	KEXPECT_NE(pte & PTE_SPECIAL, 0ULL);
	KEXPECT_NE(pte & _PAGE_PRESENT, 0ULL);
	KEXPECT_EQ(pte & _PAGE_RW, 0ULL);
	// A second fault on the same address leaves the entry as it was.
	KEXPECT_EQ(vmf_insert_pfn(vma, base + PAGE_SIZE, zero_pfn + 1), VM_FAULT_NOPAGE);
	KEXPECT_EQ(pte_pfn(read_user_pte(mm, base + PAGE_SIZE)), zero_pfn);
	// Outside the mapping: a bus error.
	KEXPECT_EQ(vmf_insert_pfn(vma, base + 2 * PAGE_SIZE, zero_pfn), VM_FAULT_SIGBUS);
	KEXPECT_EQ(vmf_insert_pfn(vma, base - PAGE_SIZE, zero_pfn), VM_FAULT_SIGBUS);
}
