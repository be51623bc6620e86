// Services the vmalloc code calls that other parts of the kernel provide.
#include <kavro/errno.h>
#include <kavro/execmem.h>
#include <kavro/mm_types.h>
#include <kavro/vmalloc_internal.h>

// Stand-in until the architecture describes its executable-memory ranges.
__attribute__((weak)) struct execmem_info *execmem_arch_setup() { return nullptr; }

int (*vm_insert_page_hook)(struct vm_area_struct *vma, unsigned long addr, struct page *page);

// Stand-in until user mappings exist.
__attribute__((weak)) int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page)
{
	// There is no user address space a page could go into: every mapping
	// is unsuitable, so callers fail instead of handing out nothing.
	if (vm_insert_page_hook)
		return vm_insert_page_hook(vma, addr, page);
	return -EINVAL;
}
