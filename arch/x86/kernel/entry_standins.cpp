// Services the entry and trap code calls in subsystems that are not built
// yet, each with the least behaviour that keeps the system correct.
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/irqflags.h>
#include <kavro/extable.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include <x86/desc.h>
#include <x86/fpu.h>
#include <x86/irq.h>
#include <x86/traps.h>



__weak int panic_on_oops;
// Stand-in until crash kernels can be loaded.
__weak bool kexec_should_crash(struct task_struct *) { return false; }
__weak void crash_kexec(struct pt_regs *) {}

// Stand-in until page-table isolation exists: it is never on.
__weak bool page_table_isolation_enabled() { return false; }

// Stand-in until split-lock detection exists: never handled.
__weak bool handle_user_split_lock(struct pt_regs *, long) { return false; }
// Stand-in until UMIP emulation exists: nothing is emulated.
__weak bool fixup_umip_exception(struct pt_regs *) { return false; }
// Stand-in until the machine-check handler exists: a machine check is fatal.
__weak void do_machine_check(struct pt_regs *regs, long error_code)
{
	panic("Machine check");
}
