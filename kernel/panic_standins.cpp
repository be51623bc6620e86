// Services the panic and reboot code calls whose subsystems are not built
// yet, each with the least behaviour that keeps the system correct.
#include <kavro/compiler.h>
#include <kavro/system_state.h>
#include <x86/processor.h>

#include "panic_internal.h"

// Stand-in until the log readers exist: no dumper is registered.
__weak void nbcon_atomic_flush_unsafe() {}
__weak void nbcon_cpu_emergency_enter() {}
__weak void nbcon_cpu_emergency_exit() {}
__weak int suppress_printk;

// Stand-in until the memory statistics can be shown: nothing to print.
__weak void show_mem() {}
// Stand-in until all-processor backtraces are wired to NMIs: none is sent.
__weak bool trigger_all_cpu_backtrace() { return false; }
// Stand-in until the lockup watchdogs exist: nothing to touch.
__weak void touch_nmi_watchdog() {}

// Stand-in until crash kernels can be loaded: none is, so there is nothing to start.
__weak void __crash_kexec(struct pt_regs *) {}
__weak int kernel_kexec() { return -22; }
// Stand-in until the other processors are brought up: only this one runs.
__weak void smp_send_stop() {}
__weak void crash_smp_send_stop() {}
__weak void cpu_hotplug_disable() {}

// Stand-in until the driver model exists: no device to shut down.
__weak void device_shutdown() {}
__weak void syscore_shutdown() {}
