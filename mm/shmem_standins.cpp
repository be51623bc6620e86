// Services of memory files that the mapping code calls before they exist. Weak: the real ones replace them.
#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/memfd.h>

// Stand-in until memory files exist: no file carries seals.
__weak int memfd_check_seals_mmap(struct file *file, unsigned long *vm_flags) { return 0; }
