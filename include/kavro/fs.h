// Open files as the rest of the kernel sees them.
#pragma once

#include <kavro/atomic.h>
#include <kavro/bug.h>
#include <kavro/dcache.h>

// An open file: only what the formatters and mappings use so far.
struct file {
	struct path f_path;
	atomic_long_t f_count;            // references; the last fput releases it
};

// Takes a reference on an open file; one taken on a file nobody holds any
// more is a use after free, reported once.
inline struct file *get_file(struct file *f)
{
	const long prev = atomic_long_fetch_add(1, &f->f_count);
	WARN_ONCE(!prev, "struct file::f_count incremented from zero; use-after-free condition present!\n");
	return f;
}
// Drops a reference on an open file.
void fput(struct file *file);
