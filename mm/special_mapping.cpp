// Special mappings (pages the kernel supplies to a process, such as the
// vDSO) and the insertion of raw page frames from fault handlers.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/mm_page.h>
#include <kavro/mmzone.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/task_struct.h>
#include <x86/pgtable.h>

namespace {
const struct special_mapping *sm_of(const struct vm_area_struct *vma)
{
	return static_cast<const struct special_mapping *>(vma->private_data);
}

vm_fault_t special_mapping_fault(struct vm_fault_ctx *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	const struct special_mapping *sm = sm_of(vma);
	if (sm->fault)
		return sm->fault(sm, vma, vmf);
	struct page **pages = sm->pages;
	if (!pages)
		return VM_FAULT_SIGBUS;
	for (unsigned long pgoff = vmf->pgoff; pgoff && *pages; pgoff--)
		pages++;
	if (!*pages)
		return VM_FAULT_SIGBUS;
	get_page(*pages);
	vmf->page = *pages;
	return 0;
}

int special_mapping_mremap(struct vm_area_struct *new_vma)
{
	const struct special_mapping *sm = sm_of(new_vma);
	if (WARN_ON_ONCE(get_current()->mm != new_vma->owner_mm))
		return -EFAULT;
	return sm->mremap ? sm->mremap(sm, new_vma) : 0;
}

// Special mappings are never cut.
int special_mapping_split(struct vm_area_struct *, unsigned long) { return -EINVAL; }

void special_mapping_close(struct vm_area_struct *vma)
{
	const struct special_mapping *sm = sm_of(vma);
	if (sm->close)
		sm->close(sm, vma);
}

const char *special_mapping_name(struct vm_area_struct *vma) { return sm_of(vma)->name; }
} // namespace

const struct vma_operations special_mapping_vmops = {
	.close = special_mapping_close,
	.may_split = special_mapping_split,
	.mremap = special_mapping_mremap,
	.fault = special_mapping_fault,
	.name = special_mapping_name,
};

struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
						unsigned long vm_flags, const struct special_mapping *sm)
{
	struct vm_area_struct *vma = vm_area_alloc(mm);
	if (!vma)
		return ERR_PTR<struct vm_area_struct>(-ENOMEM);
	vma->start_addr = addr;
	vma->end_addr = addr + len;
	vma->page_offset = 0;
	vma->vm_flags = (vm_flags | mm->default_vm_flags | VM_DONTEXPAND) & ~VM_LOCKED_MASK;
	vma->page_prot = vm_get_page_prot(vma->vm_flags);
	vma->ops = &special_mapping_vmops;
	vma->private_data = const_cast<struct special_mapping *>(sm);
	if (insert_vm_struct(mm, vma)) {
		vm_area_free(vma);
		return ERR_PTR<struct vm_area_struct>(-ENOMEM);
	}
	vm_stat_account(mm, vma->vm_flags, static_cast<long>(len >> PAGE_SHIFT));
	return vma;
}

bool vma_is_special_mapping(const struct vm_area_struct *vma, const struct special_mapping *sm)
{
	return vma->private_data == sm && vma->ops == &special_mapping_vmops;
}

vm_fault_t vmf_insert_pfn_prot(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, u64 prot)
{
	struct mm_struct *mm = vma->owner_mm;
	const unsigned long f = vma->vm_flags;
	// Exactly one of the two raw-frame kinds; no copy-on-write of raw
	// frames; a mixed mapping takes only frames without descriptors.
	BUG_ON(!(f & (VM_PFNMAP | VM_MIXEDMAP)));
	BUG_ON((f & (VM_PFNMAP | VM_MIXEDMAP)) == (VM_PFNMAP | VM_MIXEDMAP));
	BUG_ON((f & VM_PFNMAP) && is_cow_mapping(f));
	BUG_ON((f & VM_MIXEDMAP) && pfn_valid(pfn));
	if (addr < vma->start_addr || addr >= vma->end_addr)
		return VM_FAULT_SIGBUS;
	u64 *pmd = pmd_of(mm, addr);
	if (!pmd || (pmd_none(*pmd) && __pte_alloc(mm, pmd)))
		return VM_FAULT_OOM;
	u64 *pte = pte_offset_map(*pmd, addr);
	spin_lock(&mm->table_lock);
	// A racing fault may have inserted the same frame already.
	if (pte_none(*pte))
		native_set_pte(pte, (static_cast<u64>(pfn) << PAGE_SHIFT) | prot | PTE_SPECIAL);
	spin_unlock(&mm->table_lock);
	pte_unmap(pte);
	return VM_FAULT_NOPAGE;
}

vm_fault_t vmf_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	return vmf_insert_pfn_prot(vma, addr, pfn, vma->page_prot);
}
