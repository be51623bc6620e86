// Access to the memory of the current user process. Only these routines
// touch user memory; every other kernel routine goes through them.
#pragma once

#include <kavro/types.h>

#ifndef __user
#define __user
#endif

// Copies n bytes from user memory; returns the number of bytes not copied,
// the uncopied tail of to being zero-filled.
unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n);
// Copies a terminated string of at most count bytes; returns its length,
// count when no terminator lies within count bytes, or -EFAULT.
long strncpy_from_user(char *dst, const char __user *src, long count);

// Hardened-copy check that a kernel buffer of n bytes lies within one object;
// to_user tells the direction.
// It only compares addresses: the buffer itself is not read.
__attribute__((__access__(__none__, 1))) void __check_object_size(const void *ptr, unsigned long n, bool to_user);

inline unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	__check_object_size(to, n, false);
	return _copy_from_user(to, from, n);
}

// Copies n bytes to user memory; returns the number of bytes not copied.
unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n);

// A kernel copy of len bytes of user memory with a terminator added, or an
// error pointer (-EFAULT, -ENOMEM).
char *memdup_user_nul(const void __user *src, size_t len);
