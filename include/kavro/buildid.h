// ELF build identifiers of executables, shared objects and note buffers.
#pragma once

#include <kavro/types.h>

struct file;
struct vm_area_struct;

constexpr unsigned int BUILD_ID_SIZE_MAX = 20;

// Each returns 0 with the ID (zero-padded to BUILD_ID_SIZE_MAX bytes) and
// its size, or a negative error number.
int build_id_parse(struct vm_area_struct *vma, unsigned char *build_id, u32 *size);
// As build_id_parse, never sleeping: only file data already cached is read.
int build_id_parse_nofault(struct vm_area_struct *vma, unsigned char *build_id, u32 *size);
int build_id_parse_file(struct file *file, unsigned char *build_id, u32 *size);
// Parses buf as a sequence of ELF notes (no ELF header).
int build_id_parse_buf(const void *buf, unsigned char *build_id, u32 buf_size);
