// A reader of bytes at file offsets, from an open file (through the page
// cache or the kernel read path) or from memory. Fetches hand back a pointer
// to the bytes, which stays valid until the next fetch or the clean-up.
#pragma once

#include <kavro/pagemap.h>
#include <kavro/types.h>

struct freader {
	void *buf; // where fetches that cannot point in place are assembled
	u32 buf_sz;
	int err; // of the last failed fetch
	// File mode.
	struct file *file;
	struct folio *folio; // the folio looked up last, with a reference
	void *addr;	     // its mapped page
	u64 page_off;	     // file offset of that page
	bool may_fault;
	// Memory mode (no buffer).
	const char *data;
	u64 data_sz;
};

void freader_init_from_file(struct freader *r, void *buf, u32 buf_sz, struct file *file,
			    bool may_fault);
void freader_init_from_mem(struct freader *r, const char *data, u64 data_sz);
// sz bytes at file_off, or null with r->err set: -E2BIG for more than the
// buffer holds, -EOVERFLOW when the range wraps, -ERANGE beyond a memory
// block, -EFAULT for data not cached (no sleeping), or the read's error.
const void *freader_fetch(struct freader *r, u64 file_off, size_t sz);
void freader_cleanup(struct freader *r);
