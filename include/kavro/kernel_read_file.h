// Reading whole files (or windows of them) into kernel memory, with writers
// kept away while the read runs.
#pragma once

#include <kavro/types.h>

struct file;

// Why a file is read: passed through, changing nothing here.
enum kernel_read_file_id {
	READING_UNKNOWN = 0,
	READING_FIRMWARE = 1,
	READING_MODULE = 2,
	READING_KEXEC_IMAGE = 3,
	READING_KEXEC_INITRAMFS = 4,
	READING_POLICY = 5,
	READING_X509_CERTIFICATE = 6,
};

// Reads the file from offset into *buf (allocated with vmalloc, of the
// file's size, when *buf is null; the caller frees it with vfree), at most
// buf_size bytes; the file's size goes to *file_size when it is given. The
// bytes copied, or an error: -EINVAL for an empty file, a non-regular file,
// or an offset without a buffer and a size pointer; -ETXTBSY while the
// file is open for writing; -EFBIG for a file too large for 2 GiB or for
// the buffer when no size pointer is given; -EIO when a whole-file read
// comes out short.
ssize_t kernel_read_file(struct file *file, s64 offset, void **buf, size_t buf_size, size_t *file_size,
			 enum kernel_read_file_id id);
// The same for a path opened read-only from the caller's root and working
// directory, from the initial task's root, or for a descriptor (-EBADF
// unless it is open for reading).
ssize_t kernel_read_file_from_path(const char *path, s64 offset, void **buf, size_t buf_size, size_t *file_size,
				   enum kernel_read_file_id id);
ssize_t kernel_read_file_from_path_initns(const char *path, s64 offset, void **buf, size_t buf_size,
					  size_t *file_size, enum kernel_read_file_id id);
ssize_t kernel_read_file_from_fd(int fd, s64 offset, void **buf, size_t buf_size, size_t *file_size,
				 enum kernel_read_file_id id);
