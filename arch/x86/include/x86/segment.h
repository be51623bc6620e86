// Descriptor-table layout shared by every processor.
#pragma once

// Boot descriptor table used by the 32-bit entry before paging.
#define __BOOT_CS 0x10
#define __BOOT_DS 0x18

// Per-processor descriptor table: 32 entries.
#define GDT_ENTRIES 32
#define GDT_ENTRY_KERNEL_CS 12
#define GDT_ENTRY_KERNEL_DS 13
#define GDT_ENTRY_DEFAULT_USER_CS 14
#define GDT_ENTRY_DEFAULT_USER_DS 15
#define GDT_ENTRY_TSS 16
#define GDT_ENTRY_LDT 17
#define GDT_ENTRY_PERCPU 27
#define GDT_ENTRY_CPUNUMBER 28 // its limit holds the processor number

#define __KERNEL_CS (GDT_ENTRY_KERNEL_CS * 8)            // 0x60
#define __KERNEL_DS (GDT_ENTRY_KERNEL_DS * 8)            // 0x68
#define __USER_CS (GDT_ENTRY_DEFAULT_USER_CS * 8 + 3)    // 0x73
#define __USER_DS (GDT_ENTRY_DEFAULT_USER_DS * 8 + 3)    // 0x7b
#define __KERNEL_PERCPU (GDT_ENTRY_PERCPU * 8)           // 0xd8
#define __KERNEL_TSS (GDT_ENTRY_TSS * 8)                 // 0x80
#define __CPUNUMBER_SEG (GDT_ENTRY_CPUNUMBER * 8 + 3)    // 0xe3

#ifndef __ASSEMBLY__
#include <kavro/extable.h>
#include <kavro/types.h>

// Loads a user's gs selector; one whose descriptor is gone or not present
// (a TLS slot cleared meanwhile) faults, and then the null selector is
// loaded instead.
inline void load_gs_or_null(unsigned long sel)
{
	asm volatile("1:\tmovw %w0, %%gs\n"
		     "\tjmp 2f\n"
		     "3:\txorl %k0, %k0\n"
		     "\tmovw %w0, %%gs\n"
		     "2:\n" _ASM_EXTABLE(1b, 3b)
		     : "+r"(sel)
		     :
		     : "memory");
}

struct __packed desc_ptr {
	u16 size;
	u32 address;
};

// A segment descriptor built from base, limit (in pages when the
// granularity bit of the flags is set) and the access/flag bits.
constexpr u64 GDT_ENTRY(u32 flags, u32 base, u32 limit)
{
	return ((u64)(base & 0xff000000) << 32) | ((u64)(base & 0x00ffffff) << 16) |
	       ((u64)(limit & 0x000f0000) << 32) | ((u64)(flags & 0x0000f0ff) << 40) |
	       (u64)(limit & 0x0000ffff);
}
#endif
