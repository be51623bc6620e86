// Whether this kernel was started to save the memory of a crashed one.
#pragma once

bool is_kdump_kernel();

#include <kavro/list.h>
#include <kavro/types.h>

struct iov_iter;

// The crashed kernel's ELF core header: its physical address (all ones:
// none, this is no dump kernel; all ones but one: already consumed) and,
// when the boot parameter gave one, its size.
extern unsigned long long elfcorehdr_addr;
extern unsigned long long elfcorehdr_size;

// Code that knows some frames of the old memory hold no RAM says so: such
// frames read as zeros. The record stays the registrant's until
// unregistration returns.
struct vmcore_cb {
	bool (*pfn_is_ram)(struct vmcore_cb *cb, unsigned long pfn);
	struct list_head next;
};
void register_vmcore_cb(struct vmcore_cb *cb);
void unregister_vmcore_cb(struct vmcore_cb *cb);

// Copies count bytes of old memory at *ppos into iter (advancing *ppos):
// the bytes delivered or a negative error.
ssize_t read_from_oldmem(struct iov_iter *iter, size_t count, u64 *ppos, bool encrypted);
// Copies csize bytes at offset of the old frame pfn into iter: the bytes
// copied.
ssize_t copy_oldmem_page(struct iov_iter *iter, unsigned long pfn, size_t csize, unsigned long offset);
// Forgets /proc/vmcore and everything behind it.
void vmcore_cleanup(void);
