// Page-fault handling and what it needs of the virtual-memory code.
#pragma once

#include <kavro/mm.h>
#include <kavro/dump_stack.h>
#include <kavro/types.h>
#include <kavro/uaccess.h>

struct pt_regs;
struct mm_struct;
struct vm_area_struct;

bool fault_in_kernel_space(unsigned long address);
void dump_pagetable(unsigned long address);
int spurious_kernel_fault(unsigned long error_code, unsigned long address);
int vmalloc_fault(unsigned long address);
void page_fault_oops(struct pt_regs *regs, unsigned long error_code, unsigned long address);
void kernelmode_fixup_or_oops(struct pt_regs *regs, unsigned long error_code, unsigned long address);
void bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code, unsigned long address);
void __bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code, unsigned long address, int si_code);
void pgtable_bad(struct pt_regs *regs, unsigned long error_code, unsigned long address);
int is_prefetch(struct pt_regs *regs, unsigned long error_code, unsigned long addr);

void pagefault_out_of_memory();
bool fatal_signal_pending_current();
bool signal_pending_current();
bool unhandled_signal_current(int sig);
bool exception_trace_enabled();
unsigned long low_memory_end_pfn();
