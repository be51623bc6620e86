// What the dump file needs of the processor layer before it reads old
// memory itself.
#include <kavro/compiler.h>
#include <kavro/crash_dump.h>
#include <kavro/errno.h>
#include <kavro/mm_page.h>
#include <kavro/mmzone.h>
#include <kavro/uio.h>

// Stand-in until the processor layer maps old memory: frames inside the memory map are copied through a temporary mapping; others cannot be read.
__weak ssize_t copy_oldmem_page(struct iov_iter *iter, unsigned long pfn, size_t csize, unsigned long offset)
{
	if (!csize)
		return 0;
	if (!pfn_valid(pfn))
		return -EFAULT;
	void *vaddr = kmap_local_page(pfn_to_page(pfn));
	const size_t copied = _copy_to_iter(static_cast<char *>(vaddr) + offset, csize, iter);
	kunmap_local_page(vaddr);
	return static_cast<ssize_t>(copied);
}
