// memfd: memory files made by memfd_create, and the seals that freeze
// their size, contents or seals.
#pragma once

#include <kavro/types.h>

struct file;
struct folio;

// The seal check of a new mapping of file: 0, or -EPERM when a seal
// forbids it; may take VM_MAYWRITE away from a read-only shared mapping
// of a file sealed against future writes.
int memfd_check_seals_mmap(struct file *file, unsigned long *vm_flags);
// The seal commands of fcntl (F_ADD_SEALS, F_GET_SEALS): the seals, 0 or
// an error.
long memfd_fcntl(struct file *file, unsigned int cmd, unsigned int arg);
// The folio at index of a memory file, allocated and zeroed if absent.
struct folio *memfd_alloc_folio(struct file *memfd, unsigned long index);
// Whether someone besides the cache and the page tables holds the folio.
bool memfd_folio_has_extra_refs(struct folio *folio);
