// Exceptions, the oops report and the per-thread trap record.
#pragma once

#include <kavro/signal.h>
#include <x86/thread.h>
#include <kavro/interrupt.h>
#include <kavro/entry-common.h>
#include <kavro/types.h>
#include <x86/ptrace.h>
#include <kavro/maccess.h>
#include <x86/alternative.h>
#include <kavro/panic.h>

struct task_struct;

// Processor exception vectors.
enum : int {
	X86_TRAP_DE = 0,
	X86_TRAP_DB = 1,
	X86_TRAP_NMI = 2,
	X86_TRAP_BP = 3,
	X86_TRAP_OF = 4,
	X86_TRAP_BR = 5,
	X86_TRAP_UD = 6,
	X86_TRAP_NM = 7,
	X86_TRAP_DF = 8,
	X86_TRAP_OLD_MF = 9,
	X86_TRAP_TS = 10,
	X86_TRAP_NP = 11,
	X86_TRAP_SS = 12,
	X86_TRAP_GP = 13,
	X86_TRAP_PF = 14,
	X86_TRAP_SPURIOUS = 15,
	X86_TRAP_MF = 16,
	X86_TRAP_AC = 17,
	X86_TRAP_MC = 18,
	X86_TRAP_XF = 19,
	X86_TRAP_IRET = 32,
};


// Die-chain events and the notifier's stop answer.
enum die_val : int { DIE_OOPS = 1, DIE_INT3 = 2, DIE_DEBUG = 3, DIE_PANIC = 4, DIE_NMI = 5, DIE_DIE = 6,
		     DIE_KERNELDEBUG = 7, DIE_TRAP = 8, DIE_GPF = 9 };
constexpr int NOTIFY_STOP = 0x8001;

// Page-fault error-code bits.
enum : unsigned long {
	X86_PF_PROT = 1UL << 0,
	X86_PF_WRITE = 1UL << 1,
	X86_PF_USER = 1UL << 2,
	X86_PF_RSVD = 1UL << 3,
	X86_PF_INSTR = 1UL << 4,
	X86_PF_PK = 1UL << 5,
	X86_PF_SHSTK = 1UL << 6,
	X86_PF_SGX = 1UL << 15,
	X86_PF_RMP = 1UL << 31,
};


// The marker words of the bug traps.
constexpr int BUG_NONE = 0xffff;
constexpr int BUG_UD2 = 0xfffe;
constexpr int BUG_UD1 = 0xfffd;
constexpr int BUG_UD1_UBSAN = 0xfffc;
int decode_bug(unsigned long addr, s32 *imm, int *len);
bool handle_bug(struct pt_regs *regs);

// Trap path.
void do_trap(int trapnr, int signr, const char *str, struct pt_regs *regs, long error_code, int sicode,
	     void *addr);
void do_error_trap(struct pt_regs *regs, long error_code, const char *str, unsigned long trapnr, int signr,
		   int sicode, void *addr);
void math_error(struct pt_regs *regs, int trapnr);
int get_kernel_gp_address(struct pt_regs *regs, unsigned long *addr);

// Oops report.
unsigned long oops_begin();
void oops_end(unsigned long flags, struct pt_regs *regs, int signr);
int __die(const char *str, struct pt_regs *regs, long err);
void __die_header(const char *str, struct pt_regs *regs, long err);
void die(const char *str, struct pt_regs *regs, long err);
void die_addr(const char *str, struct pt_regs *regs, long err, long gp_addr);
[[noreturn]] void rewind_stack_and_make_dead(int signr);
extern int oops_count;
extern struct pt_regs first_oops_regs;

// Register and stack dumps.
enum show_regs_mode { SHOW_REGS_SHORT = 0, SHOW_REGS_USER = 1, SHOW_REGS_ALL = 2 };
void __show_regs(struct pt_regs *regs, enum show_regs_mode mode, const char *log_lvl);
void show_opcodes(struct pt_regs *regs, const char *loglvl);
void show_ip(struct pt_regs *regs, const char *loglvl);
void show_iret_regs(struct pt_regs *regs, const char *log_lvl);
void show_stack_regs(struct pt_regs *regs);
void show_trace_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
			const char *log_lvl);

// Stack identification for the walkers.
enum stack_type { STACK_TYPE_UNKNOWN = 0, STACK_TYPE_TASK, STACK_TYPE_IRQ, STACK_TYPE_SOFTIRQ,
		  STACK_TYPE_ENTRY, STACK_TYPE_EXCEPTION };
struct stack_info {
	enum stack_type type;
	unsigned long *begin, *end, *next_sp;
};
int get_stack_info(unsigned long *stack, struct task_struct *task, struct stack_info *info,
		   unsigned long *visit_mask);
const char *stack_type_name(enum stack_type type);
bool in_task_stack(unsigned long *stack, struct task_struct *task, struct stack_info *info);
bool in_entry_stack(unsigned long *stack, struct stack_info *info);

// Services the trap code calls in other subsystems.
int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap, int sig);
void force_sig(int sig);
int force_sig_fault(int sig, int code, void *addr);
[[noreturn]] void make_task_dead(int signr);
unsigned long task_saved_sp(struct task_struct *task);
int fixup_vdso_exception(struct pt_regs *regs, int trapnr, unsigned long error_code, unsigned long fault_addr);
bool kexec_should_crash(struct task_struct *p);
void crash_kexec(struct pt_regs *regs);
extern int panic_on_oops;

// Context tracking around handlers: the generic entry code's state.
using irqentry_state_t = struct irq_entry_state;

inline void cond_local_irq_enable(struct pt_regs *regs)
{
	if (regs->flags & 0x200)
		asm volatile("sti" ::: "memory");
}
inline void cond_local_irq_disable(struct pt_regs *regs)
{
	if (regs->flags & 0x200)
		asm volatile("cli" ::: "memory");
}

// The interrupt descriptor table.
void idt_setup_early_traps();
void idt_setup_traps();
// Vector 8: the task gate to the double-fault segment once this
// processor's is prepared, else an interrupt gate that reports.
void idt_setup_doublefault_gate();
void idt_setup_apic_and_irq_gates();
void idt_install_sysvec(unsigned int n, const void *function);
void idt_invalidate();
bool idt_is_system_vector(unsigned int vector);
// The gate of a vector as the processor reads it (handler, selector, bits).
unsigned long idt_gate_handler(unsigned int vector, u16 *segment, u16 *bits);

// Processor set-up services the trap set-up calls.
void setup_cpu_entry_areas();

// Services of neighbouring code the handlers call.
bool handle_user_split_lock(struct pt_regs *regs, long error_code);
bool fixup_umip_exception(struct pt_regs *regs);
void do_machine_check(struct pt_regs *regs, long error_code);
bool task_is_kernel_thread(struct task_struct *task);
// The processor's entry area (entry stack, double-fault stack, task-state
// segment) or 0 while there is none, and the stack pointer its task-state
// segment saved at a task switch (where a double fault interrupted).
unsigned long get_cpu_entry_area_address(unsigned int cpu);
unsigned long cpu_tss_sp0(unsigned int cpu);
bool page_table_isolation_enabled();
// After a double fault: marks this processor's normal task-state segment
// available again, reloads the task register and makes the double-fault
// segment not busy; returns the normal segment (the faulting context).
const u32 *doublefault_reset_tss();
// True once this processor's double-fault task-state segment (GDT entry
// 31) is set up, so that vector 8 may be a task gate.
bool doublefault_tss_ready();
