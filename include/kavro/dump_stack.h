// Stack dumps and the reports that come with them.
#pragma once

#include <kavro/console.h>
#include <kavro/delay.h>
#include <kavro/printk.h>

struct cpumask;
struct pt_regs;
struct task_struct;

void dump_stack_lvl(const char *log_lvl);
void dump_stack();
void dump_stack_print_info(const char *log_lvl);
void show_regs_print_info(const char *log_lvl);
__printf(1, 2) void dump_stack_set_arch_desc(const char *fmt, ...);
extern char arch_description[128];

// The stack trace of a task (none: the current one) and the register dump
// of a trap frame.
void show_stack(struct task_struct *task, unsigned long *sp, const char *log_lvl);
void show_regs(struct pt_regs *regs);

// NMI backtraces: make other processors print their stacks.
void nmi_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu,
				   void (*raise)(struct cpumask *mask));
bool nmi_cpu_backtrace(struct pt_regs *regs);
extern bool backtrace_idle;
bool cpu_in_idle(unsigned long pc);

// The printk processor lock: serialises multi-line reports across
// processors; re-entrant on the processor that holds it.
bool __printk_cpu_sync_try_get();
void __printk_cpu_sync_wait();
void __printk_cpu_sync_put();
void printk_trigger_flush();

// Console state around oopses.
void wake_up_klogd();
void print_modules();
bool kexec_crash_loaded();

// What a report says about the running task.
int raw_smp_processor_id();
int task_pid_nr_current();
unsigned int current_euid_value();
const char *current_comm();
void print_worker_info(const char *log_lvl, struct task_struct *task);
void print_stop_info(const char *log_lvl, struct task_struct *task);

// Interrupt masking on this processor (the host tests count the calls).
#ifdef KAVRO_HOST_TEST
unsigned long arch_local_irq_save();
void arch_local_irq_restore(unsigned long flags);
#else
#include <kavro/irqflags.h>
#endif
