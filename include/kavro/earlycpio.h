// Search of an uncompressed "newc" cpio archive in memory, for start-up
// code that needs a file from the initial RAM disk before any file system
// exists.
#pragma once

#include <kavro/types.h>

constexpr size_t MAX_CPIO_FILE_NAME = 18;

struct cpio_data {
	void *data; // null when nothing was found
	size_t size;
	char name[MAX_CPIO_FILE_NAME]; // the entry name after the searched prefix
};

// Finds the first regular file whose name starts with path. When nextoff is
// given it receives the offset of the entry after the one found, so that a
// search can go on from there.
struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff);
