// tmpfs: files whose data lives only in the page cache (and never leaves
// it: there is no swap), the unnamed files behind shared anonymous
// memory, and the internal mount they live on.
#pragma once

#include <kavro/types.h>

struct address_space;
struct vm_area_struct;

// Makes a shared anonymous mapping an unnamed tmpfs file: 0 or an error.
int shmem_zero_setup(struct vm_area_struct *vma);
// Whether the mapping is a tmpfs file's.
bool shmem_mapping(const struct address_space *mapping);
