// The initial RAM disk and the initial RAM file system unpacked from it.
#pragma once

#include <kavro/decompress.h>
#include <kavro/types.h>

// Where the boot loader's RAM disk lies in the kernel's direct mapping
// (0 when there is none, or once it has been released).
extern unsigned long initrd_start, initrd_end;
// The RAM disk's physical place given by initrd= or initrdmem= (size 0:
// none), used when the boot loader handed over none.
extern phys_addr_t phys_initrd_start;
extern unsigned long phys_initrd_size;
// The RAM disk may lie below the usable low memory without being taken as
// overwritten.
extern bool initrd_below_start_ok;

// Unpacks cpio archives (plain or compressed, several in a row) from buf
// into the caller's root; null on success, else the first error's text.
const char *unpack_to_rootfs(char *buf, unsigned long len);

// The decompressor for the stream starting at inbuf (none when unknown or
// not configured); *name, when given, is the format's name or null.
decompress_fn decompress_method(const unsigned char *inbuf, long len, const char **name);

// The size of the RAM disk without a valid boot-configuration trailer at its
// end (the size unchanged when there is none, or it is damaged).
unsigned long initrd_strip_bootconfig(const void *start, unsigned long size);

// Gives the RAM disk's pages [start, end) back to the page allocator: all
// of them, or, when it overlaps the crash region, the image zeroed and
// only the pages outside the region.
void release_initrd_mem(unsigned long start, unsigned long end);

// Blocks until the initial RAM file system is unpacked.
void wait_for_initramfs(void);
// The root-file-system initcall: starts the unpacking.
int populate_rootfs(void);
