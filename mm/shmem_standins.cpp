// Services of tmpfs and memory files that the mapping code calls before
// they exist. Weak: the real ones replace them.
#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/memfd.h>
#include <kavro/shmem_fs.h>

// Stand-in until tmpfs exists: shared anonymous memory cannot be made.
__weak int shmem_zero_setup(struct vm_area_struct *vma) { return -ENOMEM; }
// Stand-in until tmpfs exists: no mapping is a tmpfs file's.
__weak bool shmem_mapping(const struct address_space *mapping) { return false; }
// Stand-in until memory files exist: no file carries seals.
__weak int memfd_check_seals_mmap(struct file *file, unsigned long *vm_flags) { return 0; }
