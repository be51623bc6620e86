// Services the panic and reboot code calls in other parts of the kernel.
#pragma once

#include <kavro/console.h>
#include <kavro/signal.h>
#include <kavro/types.h>
#include <kavro/capability.h>
#include <x86/reboot.h>
#include <kavro/kmsg_dump.h>
#include <kavro/kthread.h>
#include <kavro/task_struct.h>
#include <kavro/tick.h>
#include <kavro/mount.h>
#include <x86/nmi.h>

struct pt_regs;
struct task_struct;
struct cpumask;

// Console flushing at the end of a panic.
// What console_flush_on_panic prints: what is pending, or the whole log again.
constexpr int CONSOLE_FLUSH_PENDING = 0;
constexpr int CONSOLE_REPLAY_ALL = 1;
void nbcon_atomic_flush_unsafe();
void nbcon_cpu_emergency_enter();
void nbcon_cpu_emergency_exit();
extern int suppress_printk;

// System information a panic may print.
void show_mem();
void touch_nmi_watchdog();

// Crash kernels and the other processors.
void __crash_kexec(struct pt_regs *regs);
int kernel_kexec();
void smp_send_stop();

// Shutting the system down.
void device_shutdown();
void syscore_shutdown();
void cpu_hotplug_disable();
