// Services the panic and reboot code calls in other parts of the kernel.
#pragma once

#include <kavro/console.h>
#include <kavro/signal.h>
#include <kavro/types.h>
#include <kavro/capability.h>

struct pt_regs;
struct task_struct;
struct cpumask;

// Kernel log dumps.
enum kmsg_dump_reason : int {
	KMSG_DUMP_UNDEF = 0,
	KMSG_DUMP_PANIC = 1,
	KMSG_DUMP_OOPS = 2,
	KMSG_DUMP_EMERG = 3,
	KMSG_DUMP_SHUTDOWN = 4,
};
void kmsg_dump_desc(enum kmsg_dump_reason reason, const char *desc);

// Console flushing at the end of a panic.
// What console_flush_on_panic prints: what is pending, or the whole log again.
constexpr int CONSOLE_FLUSH_PENDING = 0;
constexpr int CONSOLE_REPLAY_ALL = 1;
void printk_legacy_allow_panic_sync();
void nbcon_atomic_flush_unsafe();
void nbcon_cpu_emergency_enter();
void nbcon_cpu_emergency_exit();
bool pr_flush(int timeout_ms, bool reset_on_progress);
extern int suppress_printk;

// System information a panic may print.
void show_mem();
void sysrq_timer_list_show();
bool trigger_all_cpu_backtrace();
void show_state_filter(unsigned int state_filter);
void touch_nmi_watchdog();

// Crash kernels and the other processors.
void __crash_kexec(struct pt_regs *regs);
int kernel_kexec();
void smp_send_stop();
void crash_smp_send_stop();
void nmi_panic_self_stop(struct pt_regs *regs);

// Shutting the system down.
int usermodehelper_disable();
constexpr int UMH_WAIT_EXEC = 1;
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);
void device_shutdown();
void syscore_shutdown();
void emergency_sync();
void cpu_hotplug_disable();
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
[[noreturn]] void do_exit(long code);
int kill_cad_pid(int sig, int priv);
