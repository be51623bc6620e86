// The single user accesses the user-copy routines are built from. In the
// kernel each is one instruction with an exception-table entry, so that a
// fault becomes a false result instead of an oops; a host test build checks
// each access against the host layer's picture of user memory instead.
#pragma once

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/extable.h>
#include <kavro/types.h>
#ifndef KAVRO_HOST_TEST
#include <x86/alternative.h>
#include <x86/cpufeatures.h>
#endif

// The user-access window. Runtime patching turns these into STAC and CLAC
// on processors with SMAP and the barrier into LFENCE where the speculation
// feature asks for it; the unpatched form is NOPs of the same length.
#ifdef KAVRO_HOST_TEST
inline void __uaccess_begin() { barrier(); }
inline void __uaccess_end() { barrier(); }
inline void barrier_nospec() { barrier(); }
#else
inline void __uaccess_begin()
{
	asm volatile(ALTERNATIVE("", "stac") : : ALT_FEATURE(X86_FEATURE_SMAP) : "memory");
}
inline void __uaccess_end()
{
	asm volatile(ALTERNATIVE("", "clac") : : ALT_FEATURE(X86_FEATURE_SMAP) : "memory");
}
// LFENCE serialises loads where the processor says so.
constexpr unsigned int X86_FEATURE_LFENCE_SERIALIZING = X86_FEATURE(20, 2);
inline void barrier_nospec()
{
	asm volatile(ALTERNATIVE("", "lfence") : : ALT_FEATURE(X86_FEATURE_LFENCE_SERIALIZING) : "memory");
}
#endif

#ifdef KAVRO_HOST_TEST
// Host layer: true when an access of size bytes at addr would not fault.
bool host_uaccess_ok(unsigned long addr, unsigned long size, bool write);
// Host layer: how many of n bytes a block copy may move before it faults.
unsigned long host_uaccess_copy_limit(unsigned long n);
#endif

// Internal linkage: each exception-table entry must refer to the one copy
// of its instruction in the object that lists it.
namespace {
#ifdef KAVRO_HOST_TEST
// Word-at-a-time string reads may read past the end of a string, as the
// real loads do; the address sanitizer must not count that against them.
template <unsigned N>
__attribute__((no_sanitize_address)) inline bool ua_load(unsigned long addr, u32 *v)
{
	if (!host_uaccess_ok(addr, N, false)) {
		*v = 0;
		return false;
	}
	const volatile u8 *p = reinterpret_cast<const volatile u8 *>(addr);
	u32 x = 0;
	for (unsigned i = 0; i < N; i++)
		x |= static_cast<u32>(p[i]) << (8 * i);
	*v = x;
	return true;
}

template <unsigned N>
inline bool ua_store(unsigned long addr, u32 v)
{
	if (!host_uaccess_ok(addr, N, true))
		return false;
	volatile u8 *p = reinterpret_cast<volatile u8 *>(addr);
	for (unsigned i = 0; i < N; i++)
		p[i] = static_cast<u8>(v >> (8 * i));
	return true;
}

inline bool ua_store_nt(unsigned long addr, u32 v) { return ua_store<4>(addr, v); }
inline void ua_store_fence() {}
#else
// Fix-up data: ax := -EFAULT; loads also clear the value in dx.
constexpr int UA_FIXUP_LOAD = EX_TYPE_IMM_REG | EX_FLAG_CLEAR_DX | (-EFAULT << EX_DATA_IMM_SHIFT);
constexpr int UA_FIXUP_STORE = EX_TYPE_IMM_REG | (-EFAULT << EX_DATA_IMM_SHIFT);

template <unsigned N>
inline bool ua_load(unsigned long addr, u32 *v)
{
	int err = 0;
	u32 val;
	if constexpr (N == 1)
		asm volatile("1:\tmovzbl (%[a]), %[v]\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, %c[d])
			     : "+a"(err), [v] "=d"(val)
			     : [a] "r"(addr), [d] "i"(UA_FIXUP_LOAD)
			     : "memory");
	else if constexpr (N == 2)
		asm volatile("1:\tmovzwl (%[a]), %[v]\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, %c[d])
			     : "+a"(err), [v] "=d"(val)
			     : [a] "r"(addr), [d] "i"(UA_FIXUP_LOAD)
			     : "memory");
	else
		asm volatile("1:\tmovl (%[a]), %[v]\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, %c[d])
			     : "+a"(err), [v] "=d"(val)
			     : [a] "r"(addr), [d] "i"(UA_FIXUP_LOAD)
			     : "memory");
	*v = val;
	return !err;
}

template <unsigned N>
inline bool ua_store(unsigned long addr, u32 v)
{
	int err = 0;
	if constexpr (N == 1)
		asm volatile("1:\tmovb %b[v], (%[a])\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, %c[d])
			     : "+a"(err)
			     : [a] "r"(addr), [v] "q"(v), [d] "i"(UA_FIXUP_STORE)
			     : "memory");
	else if constexpr (N == 2)
		asm volatile("1:\tmovw %w[v], (%[a])\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, %c[d])
			     : "+a"(err)
			     : [a] "r"(addr), [v] "r"(v), [d] "i"(UA_FIXUP_STORE)
			     : "memory");
	else
		asm volatile("1:\tmovl %[v], (%[a])\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, %c[d])
			     : "+a"(err)
			     : [a] "r"(addr), [v] "r"(v), [d] "i"(UA_FIXUP_STORE)
			     : "memory");
	return !err;
}

// A store that bypasses the cache (SSE2 processors only).
inline bool ua_store_nt(unsigned long addr, u32 v)
{
	int err = 0;
	asm volatile("1:\tmovnti %[v], (%[a])\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, %c[d])
		     : "+a"(err)
		     : [a] "r"(addr), [v] "r"(v), [d] "i"(UA_FIXUP_STORE)
		     : "memory");
	return !err;
}
inline void ua_store_fence() { asm volatile("sfence" ::: "memory"); }
#endif

// All-ones when addr < limit, else 0, computed without a branch so that a
// mispredicted range check can only reach address 0.
inline unsigned long ua_range_mask(unsigned long addr, unsigned long limit)
{
	unsigned long mask;
	asm("cmpl %[lim], %[a]\n\tsbbl %[m], %[m]" : [m] "=r"(mask) : [a] "r"(addr), [lim] "ri"(limit) : "cc");
	return mask;
}
} // namespace
