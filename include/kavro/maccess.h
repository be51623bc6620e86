// Memory access that never takes a page fault: a fault ends the access
// with an error instead.
#pragma once

#include <kavro/types.h>
#include <kavro/compiler.h>

#ifndef __user
#define __user
#endif

// Whether a nofault read may touch the kernel address at all.
bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t size);
// 0, -ERANGE for a source outside the kernel, -EFAULT on a fault.
long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
long copy_to_kernel_nofault(void *dst, const void *src, size_t size);
// Bytes copied including the terminator; -ERANGE, or -EFAULT with dst[0]
// set to the terminator.
long strncpy_from_kernel_nofault(char *dst, const void *unsafe_addr, long count);
// 0 or -EFAULT (bad user range, no usable address space, or a fault).
long copy_from_user_nofault(void *dst, const void __user *src, size_t size);
int copy_to_user_nofault(void __user *dst, const void *src, size_t size);
long strncpy_from_user_nofault(char *dst, const void __user *unsafe_addr, long count);
long strnlen_user_nofault(const void __user *unsafe_addr, long count);
// The compile-time copy-size check's report.
void __copy_overflow(int size, unsigned long count);
