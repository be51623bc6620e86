// The architecture-neutral half of every crossing between user and kernel
// mode: pending work before a return to user mode, system-call tracing
// stops, syscall user dispatch and interrupt entry state.
#pragma once

#include <kavro/list.h>
#include <x86/fpu.h>
#include <kavro/signal.h>
#include <kavro/types.h>

struct pt_regs;
struct task_struct;

// Thread-flag bits acted on here.
constexpr unsigned long TIF_FLAG_RESUME_WORK = 0x2;
constexpr unsigned long TIF_FLAG_SIGNAL_PENDING = 0x4;
constexpr unsigned long TIF_FLAG_RESCHED = 0x8;
constexpr unsigned long TIF_FLAG_USER_RETURN = 0x800;
constexpr unsigned long TIF_FLAG_FPU_RELOAD = 0x4000;
constexpr unsigned long TIF_FLAG_SIGNAL_NOTIFY = 0x20000;
constexpr unsigned long TIF_FLAG_IO_BITMAP = 0x400000;
constexpr unsigned long EXIT_TO_USER_MODE_WORK =
	TIF_FLAG_RESUME_WORK | TIF_FLAG_SIGNAL_PENDING | TIF_FLAG_RESCHED | TIF_FLAG_SIGNAL_NOTIFY;

// System-call-work bits.
constexpr unsigned long SYSCALL_WORK_TRACE = 0x4;
constexpr unsigned long SYSCALL_WORK_EMULATE = 0x8;
constexpr unsigned long SYSCALL_WORK_USER_DISPATCH = 0x20;
constexpr unsigned long SYSCALL_WORK_EXIT_TRAP = 0x40;
constexpr unsigned long SYSCALL_WORK_ENTER = 0x3f;
constexpr unsigned long SYSCALL_WORK_EXIT = SYSCALL_WORK_TRACE | SYSCALL_WORK_USER_DISPATCH | SYSCALL_WORK_EXIT_TRAP;

struct syscall_dispatch_record {
	u32 selector_address;
	u32 allowed_start;
	u32 allowed_length;
	bool dispatch_pending;
};

struct syscall_user_dispatch_config {
	u64 mode;
	u64 selector;
	u64 offset;
	u64 len;
};

struct irq_entry_state {
	bool rcu_exit;
};

struct user_return_notifier {
	void (*on_user_return)(struct user_return_notifier *urn);
	struct list_head link;
};

void syscall_enter_from_user_mode_prepare(struct pt_regs *regs);
long syscall_trace_enter(struct pt_regs *regs, long syscall, unsigned long work);
void syscall_exit_to_user_mode(struct pt_regs *regs);
void syscall_exit_to_user_mode_work(struct pt_regs *regs);
unsigned long exit_to_user_mode_loop(struct pt_regs *regs, unsigned long ti_work);
struct irq_entry_state irqentry_enter(struct pt_regs *regs);
void irqentry_exit(struct pt_regs *regs, struct irq_entry_state state);
void irqentry_enter_from_user_mode(struct pt_regs *regs);
void irqentry_exit_to_user_mode(struct pt_regs *regs);
struct irq_entry_state irqentry_nmi_enter(struct pt_regs *regs);
void irqentry_nmi_exit(struct pt_regs *regs, struct irq_entry_state state);
void raw_irqentry_exit_cond_resched(void);

int set_syscall_user_dispatch(unsigned long mode, unsigned long offset, unsigned long len, char *selector);
int syscall_user_dispatch_get_config(struct task_struct *task, unsigned long size, void *data);
int syscall_user_dispatch_set_config(struct task_struct *task, unsigned long size, void *data);

void user_return_notifier_register(struct user_return_notifier *urn);
void user_return_notifier_unregister(struct user_return_notifier *urn);
void fire_user_return_notifiers(void);

// What the entry and exit work needs of its neighbours.
unsigned long task_ptrace_flags(struct task_struct *t);
int ptrace_notify(int exit_code, unsigned long message);
bool task_sigkill_pending(struct task_struct *t);
void arch_do_signal_or_restart(struct pt_regs *regs);
void force_exit_sig(int sig);
void force_sig_user_dispatch(unsigned long ip, int syscall_nr);
void task_work_run(void);
bool arch_syscall_is_vdso_sigreturn(struct pt_regs *regs);
void user_single_step_report(struct pt_regs *regs);
void tss_update_io_bitmap(void);
void arch_exit_to_user_mode_extra(void);
void amd_clear_divider(void);
int task_kmap_local_index(struct task_struct *t);
void preempt_schedule_irq(void);
void rcu_preempt_deferred_qs(struct task_struct *t);
int __get_user_nocheck_byte(u8 *val, unsigned long addr);
