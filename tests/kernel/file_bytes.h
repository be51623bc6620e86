// Files for in-kernel tests: opened, filled and read a byte at a time
// through the ordinary read and write paths.
#pragma once

#include <kavro/file.h>
#include <kavro/read_write.h>
#include <kavro/string.h>
#include <x86/page.h>

namespace ktest_file {
// The file at path opened for reading and writing, created and emptied;
// null on failure.
inline struct file *open_file(const char *path)
{
	struct file *f = filp_open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	return IS_ERR(f) ? nullptr : f;
}

// Writes len (at most three pages) bytes of value at pos.
inline ssize_t fill(struct file *f, s64 pos, unsigned char value, size_t len)
{
	static unsigned char buf[3 * PAGE_SIZE];
	memset(buf, value, len);
	return kernel_write(f, buf, len, &pos);
}

// The byte at pos, or -1 at the end of file or on an error.
inline int byte_at(struct file *f, s64 pos)
{
	unsigned char c;
	return kernel_read(f, &c, 1, &pos) == 1 ? c : -1;
}
} // namespace ktest_file
