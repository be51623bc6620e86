// Page-fault handling and what it needs of the virtual-memory code.
#pragma once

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

// Fault flags and results of the virtual-memory fault path.
enum : unsigned int {
	FAULT_FLAG_WRITE = 0x1,
	FAULT_FLAG_ALLOW_RETRY = 0x4,
	FAULT_FLAG_KILLABLE = 0x10,
	FAULT_FLAG_TRIED = 0x20,
	FAULT_FLAG_USER = 0x40,
	FAULT_FLAG_INSTRUCTION = 0x100,
	FAULT_FLAG_INTERRUPTIBLE = 0x200,
	FAULT_FLAG_DEFAULT = FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE | FAULT_FLAG_INTERRUPTIBLE,
};
using vm_fault_t = unsigned int;
enum : vm_fault_t {
	VM_FAULT_OOM = 0x1,
	VM_FAULT_SIGBUS = 0x2,
	VM_FAULT_HWPOISON = 0x10,
	VM_FAULT_HWPOISON_LARGE = 0x20,
	VM_FAULT_SIGSEGV = 0x40,
	VM_FAULT_RETRY = 0x400,
	VM_FAULT_FALLBACK = 0x800,
	VM_FAULT_COMPLETED = 0x4000,
	VM_FAULT_ERROR = 0x873,
};
constexpr unsigned long VM_READ = 0x1, VM_WRITE = 0x2, VM_EXEC = 0x4;

struct vm_area_struct *lock_mm_and_find_vma(struct mm_struct *mm, unsigned long address, struct pt_regs *regs);
unsigned long vma_flags(const struct vm_area_struct *vma);
vm_fault_t handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
			   struct pt_regs *regs);
void pagefault_out_of_memory();
bool in_atomic_context();
bool fatal_signal_pending_current();
bool signal_pending_current();
bool unhandled_signal_current(int sig);
bool exception_trace_enabled();
unsigned long low_memory_end_pfn();
unsigned int current_euid_value();
int task_pid_nr_current();
const char *current_comm();
