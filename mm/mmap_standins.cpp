// Services of the address-space code that kernel-side mapping calls.
#include <kavro/errno.h>
#include <kavro/mm_util.h>

unsigned long (*do_mmap_hook)(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
			      unsigned long flags, unsigned long vm_flags, unsigned long pgoff, unsigned long *populate,
			      struct list_head *uf);
int (*mm_populate_hook)(unsigned long start, unsigned long len, int ignore_errors);

// Stand-in until user mappings exist: no mapping can be made, so none is.
__attribute__((weak)) unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len,
					    unsigned long prot, unsigned long flags, unsigned long vm_flags,
					    unsigned long pgoff, unsigned long *populate, struct list_head *uf)
{
	*populate = 0;
	if (do_mmap_hook)
		return do_mmap_hook(file, addr, len, prot, flags, vm_flags, pgoff, populate, uf);
	return static_cast<unsigned long>(-ENOMEM);
}

// Stand-in until user mappings exist: there are no pages to fault in.
__attribute__((weak)) int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
{
	if (mm_populate_hook)
		return mm_populate_hook(start, len, ignore_errors);
	return 0;
}
