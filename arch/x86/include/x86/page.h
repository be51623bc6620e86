// Kernel address layout: low memory is mapped linearly from PAGE_OFFSET.
#pragma once

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define __PAGE_OFFSET 0xC0000000
#define LOAD_PHYSICAL_ADDR 0x01000000
// Each page table maps 2 MiB with 512 eight-byte entries.
#define PTRS_PER_PTE 512
#define PTRS_PER_PMD 512
#define PMD_SHIFT 21
#define PMD_SIZE (1UL << PMD_SHIFT)

// Page-table entry bits.
#define _PAGE_PRESENT 0x001
#define _PAGE_RW 0x002
#define _PAGE_USER 0x004
#define _PAGE_PWT 0x008
#define _PAGE_PCD 0x010
#define _PAGE_ACCESSED 0x020
#define _PAGE_DIRTY 0x040
#define _PAGE_PSE 0x080
#define _PAGE_GLOBAL 0x100
// Entry values of the early mapping.
#define PTE_IDENT_ATTR 0x003
#define PDE_IDENT_ATTR 0x063

#ifndef __ASSEMBLY__
#include <kavro/types.h>

constexpr unsigned long PAGE_OFFSET = __PAGE_OFFSET;

template <typename T>
constexpr unsigned long __pa(T *v) { return reinterpret_cast<unsigned long>(v) - PAGE_OFFSET; }
constexpr unsigned long __pa(unsigned long v) { return v - PAGE_OFFSET; }
template <typename T = void>
inline T *__va(unsigned long phys) { return reinterpret_cast<T *>(phys + PAGE_OFFSET); }

// Before paging is on, globals are reached at their physical addresses.
template <typename T>
inline T *pa_ptr(T *v) { return reinterpret_cast<T *>(__pa(v)); }

using pteval_t = u64;
#endif
