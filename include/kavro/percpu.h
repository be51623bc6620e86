// Per-processor areas: one copy of an object for every possible processor,
// each copy at its processor's offset from the first.
#pragma once

#include <kavro/cpu.h>
#include <kavro/gfp.h>
#include <kavro/types.h>

extern unsigned long __per_cpu_offset[NR_CPUS];

// Static per-processor variables: the template copy lies in the per-CPU
// section and is copied into every processor's unit at start-up. Reach a
// copy with per_cpu() or per_cpu_ptr(), never by the variable's own name.
#ifdef KAVRO_HOST_TEST
#define PER_CPU_SECTION(sec)
#else
#define PER_CPU_SECTION(sec) __attribute__((section(sec)))
#endif
#define DECLARE_PER_CPU(type, name) extern type name
#define DEFINE_PER_CPU(type, name) PER_CPU_SECTION(".data..percpu") type name
#define DECLARE_PER_CPU_PAGE_ALIGNED(type, name) extern type name
#define DEFINE_PER_CPU_PAGE_ALIGNED(type, name) \
	PER_CPU_SECTION(".data..percpu..page_aligned") __attribute__((aligned(4096))) type name

// An area zeroed on every processor, or null.
void *pcpu_alloc_noprof(size_t size, size_t align, bool reserved, gfp_t gfp);
void free_percpu(void *ptr);

template <typename T>
inline T *per_cpu_ptr(T *ptr, unsigned int cpu)
{
	return reinterpret_cast<T *>(reinterpret_cast<unsigned long>(ptr) + __per_cpu_offset[cpu]);
}
#define this_cpu_ptr(ptr) per_cpu_ptr((ptr), smp_processor_id())
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), (cpu)))

#define alloc_percpu_gfp(type, gfp) \
	static_cast<type *>(pcpu_alloc_noprof(sizeof(type), alignof(type), false, (gfp)))
#define alloc_percpu(type) alloc_percpu_gfp(type, GFP_KERNEL)
#define raw_cpu_ptr(ptr) this_cpu_ptr(ptr)

// Operations on this processor's copy of a 32-bit per-processor variable.
// Each is a single instruction, so an interrupt on this processor sees the
// copy before or after it, never half changed; other processors only read it.
#ifdef KAVRO_HOST_TEST
template <typename T>
inline void __pcpu_add(T *p, T v)
{
	__atomic_fetch_add(p, v, __ATOMIC_RELAXED);
}
template <typename T>
inline bool __pcpu_try_cmpxchg(T *p, T *old, T n)
{
	return __atomic_compare_exchange_n(p, old, n, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}
#else
template <typename T>
inline void __pcpu_add(T *p, T v)
{
	static_assert(sizeof(T) == 4, "32-bit per-processor operations only");
	asm volatile("addl %1, %0" : "+m"(*p) : "ri"(v));
}
template <typename T>
inline bool __pcpu_try_cmpxchg(T *p, T *old, T n)
{
	static_assert(sizeof(T) == 4, "32-bit per-processor operations only");
	bool ok;
	asm volatile("cmpxchgl %3, %1" : "=@ccz"(ok), "+m"(*p), "+a"(*old) : "r"(n) : "memory");
	return ok;
}
#endif

#define this_cpu_read(pcp) READ_ONCE(*this_cpu_ptr(&(pcp)))
#define this_cpu_write(pcp, val) WRITE_ONCE(*this_cpu_ptr(&(pcp)), (val))
#define this_cpu_add(pcp, val) __pcpu_add(this_cpu_ptr(&(pcp)), static_cast<__typeof__(pcp)>(val))
#define this_cpu_sub(pcp, val) __pcpu_add(this_cpu_ptr(&(pcp)), static_cast<__typeof__(pcp)>(-(val)))
// True when the copy held *ovalp and now holds nval; else *ovalp gets the copy's value.
#define this_cpu_try_cmpxchg(pcp, ovalp, nval) \
	__pcpu_try_cmpxchg(this_cpu_ptr(&(pcp)), (ovalp), static_cast<__typeof__(pcp)>(nval))
// The same, for callers that already keep interrupts away.
#define __this_cpu_read(pcp) this_cpu_read(pcp)
#define __this_cpu_add(pcp, val) this_cpu_add(pcp, val)
#define __this_cpu_sub(pcp, val) this_cpu_sub(pcp, val)
void setup_per_cpu_areas();
// The physical address behind one processor's copy, and the pages all
// chunks use.
phys_addr_t per_cpu_ptr_to_phys(void *addr);
unsigned long pcpu_nr_pages();
