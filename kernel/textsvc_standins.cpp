// Services that the kernel library's text services call before their owning
// subsystems exist. Every definition is weak, so the real one replaces it
// when it is linked in; each does the least that keeps its callers correct.
#include <kavro/dcache.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/module.h>
#include <kavro/pagemap.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <x86/page.h>

// Stand-in until the module loader exists: everything is built in, so every reference succeeds.
__weak bool try_module_get(struct module *mod)
{
	return true;
}

// Stand-in until the module loader exists: built-in code keeps no references.
__weak void module_put(struct module *mod)
{
}

// Stand-in until the module loader exists: this kernel loads no module files, so no request succeeds.
__weak int __request_module(bool wait, const char *fmt, ...)
{
	return -ENOENT;
}


// Stand-ins until the page cache and open files exist: no file can be
// opened yet, so nothing is ever cached and no read succeeds.
__weak struct folio *__filemap_get_folio(struct address_space *mapping, unsigned long index,
					 unsigned int fgf_flags, gfp_t gfp)
{
	return ERR_PTR<struct folio>(-ENOENT);
}
__weak void folio_put(struct folio *folio) {}
__weak bool folio_test_uptodate(const struct folio *folio) { return false; }
__weak loff_t folio_pos(const struct folio *folio) { return 0; }
__weak size_t folio_size(const struct folio *folio) { return PAGE_SIZE; }
__weak void kunmap_local(const void *addr) {}
__weak struct address_space *file_mapping(const struct file *file) { return nullptr; }
__weak struct file *vma_file(const struct vm_area_struct *vma) { return nullptr; }
