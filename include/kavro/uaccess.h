// Access to the memory of the current user process. Only these routines
// touch user memory; every other kernel routine goes through them.
#pragma once

#include <kavro/types.h>

#ifndef __user
#define __user
#endif

// User space is 0 to 0xBFFFFFFF; the kernel starts at the limit.
constexpr unsigned long TASK_SIZE_MAX = 0xC0000000UL;

// True when n bytes at addr lie wholly within user space (no wrap-around).
inline bool access_ok(const void __user *addr, unsigned long n)
{
	return n <= TASK_SIZE_MAX && reinterpret_cast<unsigned long>(addr) <= TASK_SIZE_MAX - n;
}

// Non-zero selects the unrolled block copy for buffers whose addresses
// differ in these bits; set by the processor set-up.
extern u32 user_copy_alignment_mask;

// Single values: 0, or -EFAULT with the value 0 (loads) or nothing stored
// (stores, for a bad range). The checked forms test the range first; the
// nocheck forms leave that to the caller.
int __get_user_1(const void __user *addr, u8 *val);
int __get_user_2(const void __user *addr, u16 *val);
int __get_user_4(const void __user *addr, u32 *val);
int __get_user_8(const void __user *addr, u64 *val);
int __get_user_nocheck_1(const void __user *addr, u8 *val);
int __get_user_nocheck_2(const void __user *addr, u16 *val);
int __get_user_nocheck_4(const void __user *addr, u32 *val);
int __get_user_nocheck_8(const void __user *addr, u64 *val);
int __put_user_1(void __user *addr, u8 val);
int __put_user_2(void __user *addr, u16 val);
int __put_user_4(void __user *addr, u32 val);
int __put_user_8(void __user *addr, u64 val);
int __put_user_nocheck_1(void __user *addr, u8 val);
int __put_user_nocheck_2(void __user *addr, u16 val);
int __put_user_nocheck_4(void __user *addr, u32 val);
int __put_user_nocheck_8(void __user *addr, u64 val);

// Loads one value of 1, 2, 4 or 8 bytes from user memory into x; x is 0
// after a failure.
template <typename T>
inline int get_user(T &x, const T __user *ptr)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
	int err;
	if constexpr (sizeof(T) == 1) {
		u8 v;
		err = __get_user_1(ptr, &v);
		__builtin_memcpy(&x, &v, 1);
	} else if constexpr (sizeof(T) == 2) {
		u16 v;
		err = __get_user_2(ptr, &v);
		__builtin_memcpy(&x, &v, 2);
	} else if constexpr (sizeof(T) == 4) {
		u32 v;
		err = __get_user_4(ptr, &v);
		__builtin_memcpy(&x, &v, 4);
	} else {
		u64 v;
		err = __get_user_8(ptr, &v);
		__builtin_memcpy(&x, &v, 8);
	}
	return err;
}

// Stores one value of 1, 2, 4 or 8 bytes to user memory.
template <typename T>
inline int put_user(const T &x, T __user *ptr)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
	if constexpr (sizeof(T) == 1) {
		u8 v;
		__builtin_memcpy(&v, &x, 1);
		return __put_user_1(ptr, v);
	} else if constexpr (sizeof(T) == 2) {
		u16 v;
		__builtin_memcpy(&v, &x, 2);
		return __put_user_2(ptr, v);
	} else if constexpr (sizeof(T) == 4) {
		u32 v;
		__builtin_memcpy(&v, &x, 4);
		return __put_user_4(ptr, v);
	} else {
		u64 v;
		__builtin_memcpy(&v, &x, 8);
		return __put_user_8(ptr, v);
	}
}

// The block engine: copies n bytes in either direction without checking
// the range; returns the number of bytes not copied.
unsigned long __copy_user_ll(void *to, const void *from, unsigned long n);
// Zeroes n bytes of user memory; returns the number of bytes not zeroed.
unsigned long clear_user(void __user *to, unsigned long n);
unsigned long __clear_user(void __user *to, unsigned long n);
// A copy for NMI context: never sleeps and never resolves a fault.
unsigned long copy_from_user_nmi(void *to, const void __user *from, unsigned long n);
// A copy whose large stores bypass the cache; no zero-filling.
unsigned long copy_from_user_inatomic_nontemporal(void *to, const void __user *from, unsigned long n);
// Length of a user string including its terminator (1 .. count), a value
// above count when it is longer, 0 for a fault or a bad address.
long strnlen_user(const char __user *str, long count);
// 1 when all size bytes are zero, 0 when one is not, -EFAULT on a fault.
int check_zeroed_user(const void __user *from, size_t size);

// The current task's page-fault-disable count: while it is non-zero a
// fault in user access is never resolved and ends in the fix-up.
void pagefault_disable();
void pagefault_enable();
bool pagefault_disabled();
// True when the address space loaded on this processor is the current
// task's and may be read now (for NMI handlers).
bool nmi_uaccess_okay();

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

inline unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	__check_object_size(from, n, true);
	return _copy_to_user(to, from, n);
}

// A kernel copy of len bytes of user memory with a terminator added, or an
// error pointer (-EFAULT, -ENOMEM).
char *memdup_user_nul(const void __user *src, size_t len);
