// What the early start-up code shares with the rest of the kernel.
#pragma once

#include <kavro/bootparam.h>
#include <x86/legacy_pc.h>
#include <kavro/types.h>
#include <x86/x86_init.h>

// Our copy of the boot-parameter block and of the command line.
extern struct boot_params boot_params;
extern "C" char boot_command_line[COMMAND_LINE_SIZE];

// Results of the early mapping.
extern unsigned long _brk_end;
extern unsigned long mapped_frame_limit;
extern unsigned long initrd_start_early;
extern unsigned long initrd_pmd_first, initrd_pmd_end;

extern "C" u64 initial_pg_pmd[512];
extern "C" u64 initial_page_table[4];
extern "C" u64 fixmap_pg_table[512];
extern "C" unsigned long boot_stack_pointer;
extern "C" void (*boot_entry_routine)();
extern "C" unsigned long saved_cr4_features;
extern "C" int early_cpuid_level;

extern "C" char _text[], _stext[], _etext[], _end[];
extern "C" char _sdata[], _edata[];
extern "C" char __brk_base[], __brk_limit[];
extern "C" char __bss_start[], __bss_stop[];
extern "C" char __init_begin[], __init_end[];
extern "C" char __start_rodata[], __end_rodata[];
extern "C" char init_stack[];

extern "C" void mk_early_pgtbl_32();
extern "C" [[noreturn]] void i386_start_kernel();
void load_trampoline_pgtable();
void sanitize_boot_params(struct boot_params *bp);


void setup_arch(char **cmdline_p);
void idt_setup_early_handler();
void load_ucode_bsp();
void setup_ioapic_ids_from_mpc();
void __flush_tlb_all();

// The firmware memory map: the end of RAM below 4 GiB (a frame number), and
// its RAM entries handed to the boot memory allocator.
unsigned long e820__end_of_ram_pfn();
void e820__memblock_setup();

// Maps one page of device memory uncached through the early console's
// fix-map slot (early_fixmap.cpp, until the I/O-mapping code exists).
void *early_map_device_page(unsigned long phys);
