// The x86 part of every task: the thread flag word, the per-thread record
// and the processor's running-task state.
#pragma once

#include <kavro/task_struct.h>

#include <kavro/cpu.h>
#include <kavro/types.h>
#include <x86/fpu.h>
#include <kavro/sched.h>

struct task_struct;
struct pt_regs;

// Thread flag bits (the first word of every task).
enum : unsigned {
	TH_NOTIFY_RESUME = 1,
	TH_SIGPENDING = 2,
	TH_NEED_RESCHED = 3,
	TH_SINGLE_STEP = 4,
	TH_SSBD = 5,
	TH_SPEC_IB = 9,
	TH_USER_RETURN_NOTIFY = 11,
	TH_NEED_FPU_LOAD = 14,
	TH_NO_CPUID = 15,
	TH_NO_TSC = 16,
	TH_NOTIFY_SIGNAL = 17,
	TH_POLLING = 21,
	TH_IO_BITMAP = 22,
	TH_SPEC_FORCE_UPDATE = 23,
	TH_FORCED_TF = 24,
	TH_BLOCK_STEP = 25,
};
constexpr u32 TH_WORK_CTXSW_NEXT = 0x02818220;
constexpr u32 TH_WORK_CTXSW_PREV = 0x02c18a20;

// The words a switched-out task leaves on its stack, lowest first.
struct switch_frame {
	unsigned long flags, si, di, bx, bp, ret_addr;
};

// The x86 per-thread record.
struct arch_thread {
	u64 tls_slots[3];
	unsigned long entry_stack_top;
	unsigned long saved_sp;
	unsigned long sysenter_cs_value;
	unsigned long user_gs;
	void *ptrace_breakpoints[4];
	// The tracer's debug registers: DR0-DR3 addresses, the status it sees
	// (bits 0-3 per breakpoint hit) and the DR7 it wrote; loaded into the
	// processor while the task runs.
	unsigned long tracer_dr[4];
	unsigned long tracer_dr6, tracer_dr7;
	// Debug status collected for the signal a debug trap sends.
	unsigned long virtual_dr6;
	// The last fault address, trap vector and error code.
	unsigned long fault_address, trap_number, trap_error_code;
	void *io_bitmap_ref;
	unsigned int iopl_level;
	unsigned int iopl_warned : 1;
	u32 pkru_value;
	struct fpu fpu; // variable size: last
};

// Per processor: the running task and the top of its stack.
struct pcpu_hot {
	struct task_struct *running_task;
	unsigned int cpu_index;
	unsigned long kernel_stack_top;
};
extern struct pcpu_hot pcpu_hot[NR_CPUS];


// The task's flag word, task flags, thread record, stack and stack-protector canary,
// as the process code lays out the task object.
u32 *task_thread_flags(struct task_struct *task);
unsigned int task_pf_flags(struct task_struct *task);
struct arch_thread *task_thread(struct task_struct *task);
unsigned long task_stack_page(struct task_struct *task);
unsigned long task_stack_guard(struct task_struct *task);

inline void set_thread_flag(unsigned bit) { set_tsk_thread_flag(get_current(), bit); }
inline void clear_thread_flag(unsigned bit) { clear_tsk_thread_flag(get_current(), bit); }
inline bool test_thread_flag(unsigned bit) { return test_tsk_thread_flag(get_current(), bit); }

// The switch.
extern "C" struct task_struct *__switch_to_asm(struct task_struct *prev, struct task_struct *next);
extern "C" struct task_struct *__switch_to(struct task_struct *prev, struct task_struct *next);
void __switch_to_xtra(struct task_struct *prev, struct task_struct *next);
extern "C" void ret_from_fork_asm();
extern "C" void ret_from_fork(struct task_struct *prev, struct pt_regs *regs, int (*fn)(void *), void *fn_arg);

// Creating and ending tasks.
struct kernel_clone_args {
	u64 flags;
	unsigned long stack;
	unsigned long tls;
	int (*fn)(void *);
	void *fn_arg;
};
int copy_thread(struct task_struct *p, const struct kernel_clone_args *args);
// The thread record (and FPU area) of a new task, and its release.
int arch_alloc_thread_record(struct task_struct *p);
void arch_free_thread_record(struct task_struct *p);
// Copies the task object and its thread record into dst: 0 or -12.
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src);
void start_thread(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp);
void release_thread(struct task_struct *dead_task);
void exit_thread(struct task_struct *tsk);
int do_arch_prctl_common(int option, unsigned long arg2);
int get_tsc_mode(unsigned long adr);
int set_tsc_mode(unsigned int val);
unsigned long arch_align_stack(unsigned long sp);

// Services of neighbouring code the switch calls.
extern "C" void schedule_tail(struct task_struct *prev);
bool softirq_count_nonzero();
void load_tls_slots(const u64 tls[3]);
void tss_set_sp1(unsigned long sp1);
u32 tss_get_ss1();
void tss_set_ss1(u32 ss1);
void tss_invalidate_io_bitmap();
bool cond_stibp_enabled();
extern unsigned long __ref_stack_chk_guard;
struct task_struct *boot_task_struct();
void speculation_ctrl_update_switch(struct task_struct *prev, struct task_struct *next, u32 tifp, u32 tifn);
int do_set_thread_area(struct task_struct *p, int idx, unsigned long u_info, int can_allocate);
void io_bitmap_share(struct task_struct *tsk);
void io_bitmap_exit(struct task_struct *tsk);
int fpu_xstate_prctl(int option, unsigned long arg2);
void mcheck_cpu_clear_this();
void clear_stopping_cpu(unsigned int cpu);
void tick_broadcast_force();
unsigned long __get_wchan(struct task_struct *p);
void flush_thread();
void arch_setup_new_exec();
void flush_ptrace_hw_breakpoint(struct task_struct *tsk);
// Loads the next task's tracer debug registers (or clears the previous one's).
void switch_tracer_debugregs(struct task_struct *prev_p, struct task_struct *next_p);
// Records the breakpoint hits of a debug trap from user mode for the
// tracer; an instruction breakpoint's instruction runs on resumption.
void ptrace_note_debug_hit(struct pt_regs *regs, unsigned long dr6);
bool task_spec_ssb_noexec(struct task_struct *t);
void task_clear_spec_ssb_disable(struct task_struct *t);
void task_clear_spec_ssb_noexec(struct task_struct *t);
unsigned int current_personality();
extern int randomize_va_space;
