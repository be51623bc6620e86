// Reading /proc for the in-kernel tests: /proc mounted once, whole files
// read through the kernel's own reads, directories listed by name.
#pragma once

#include <kavro/readdir.h>
#include <kavro/types.h>

// Mounts /proc (once); whether it is there.
bool proc_mounted();
// Reads the file into buf (terminated), chunk bytes per read (0: as much
// as fits); the length, or an error.
long read_file(const char *path, char *buf, size_t size, size_t chunk = 0);
// Writes text at position 0 through the kernel's own write; the bytes
// written, or an error.
long write_file(const char *path, const char *text, size_t len);
// The names a directory lists, each followed by a blank.
struct listing {
	struct dir_context ctx;
	char names[1024];
	size_t len;
	int count;
	int room; // names the current call may still take
	bool repeated; // a name came twice
};
// Lists path into l, a few names per call until a call adds none; what the
// directory's listing returned, -ELOOP if it never ends or lists a name twice, or an open error.
int list_dir(const char *path, struct listing *l);

struct file;
// Opens path below a debugfs mount (made once); the file or an error.
struct file *debugfs_test_open(const char *path, unsigned int flags);
