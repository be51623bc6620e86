// memfd: memory files made by memfd_create, and the seals that freeze
// their size, contents or seals.
#pragma once

#include <kavro/types.h>

struct file;

// The seal check of a new mapping of file: 0, or -EPERM when a seal
// forbids it; may take VM_MAYWRITE away from a read-only shared mapping
// of a file sealed against future writes.
int memfd_check_seals_mmap(struct file *file, unsigned long *vm_flags);
