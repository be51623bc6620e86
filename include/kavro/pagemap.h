// The page cache and file reads as the library sees them. The page-cache
// and file subsystems own these objects; outside code goes through these
// calls.
#pragma once

#include <kavro/gfp.h>
#include <kavro/types.h>

using loff_t = s64;

struct address_space;
struct file;
struct folio;
struct vm_area_struct;

// The folio caching the page at index, with a reference; an error pointer
// when it is not cached (flags 0: no creation, no reading).
struct folio *__filemap_get_folio(struct address_space *mapping, unsigned long index,
				  unsigned int fgf_flags, gfp_t gfp);
void folio_put(struct folio *folio);
bool folio_test_uptodate(const struct folio *folio);
// File position and size in bytes of the folio.
loff_t folio_pos(const struct folio *folio);
size_t folio_size(const struct folio *folio);
// Maps the page holding byte offset of the folio for a short while (no
// sleeping until unmapped); returns the address of that byte.
void *kmap_local_folio(struct folio *folio, size_t offset);
void kunmap_local(const void *addr);

// The page cache of an open file.
struct address_space *file_mapping(const struct file *file);
// The file a mapping maps, or null for anonymous memory.
struct file *vma_file(const struct vm_area_struct *vma);

