// Boots that end the machine: a panic must print its message and the
// reboot count-down and then restart the machine; a restart request must
// announce itself and restart it. QEMU runs with -no-reboot, so a restart
// ends QEMU and the runner checks what the console showed.
#include <kavro/bug.h>
#include <kavro/irqflags.h>
#include <kavro/ktest.h>
#include <kavro/panic.h>
#include <kavro/reboot.h>
#include <x86/ptrace.h>
#include <x86/reboot.h>
#include <x86/syscall.h>
#include "unprivileged.h"

KTEST_MANUAL(panic_boot, panic_restarts_the_machine)
{
	// The runner's hook would end the machine at once; this panic must
	// go all the way to the restart.
	panic_exit_hook = nullptr;
	KEXPECT_EQ(panic_timeout, 1);
	panic("ktest: deliberate panic\n");
}

KTEST_MANUAL(reboot_boot, restart_request_restarts_the_machine)
{
	panic_exit_hook = nullptr;
	kernel_restart(nullptr);
	KEXPECT_TRUE(false); // not reached: the machine restarts
}

KTEST_MANUAL(reboot_boot_triple, triple_fault_restarts_the_machine)
{
	panic_exit_hook = nullptr;
	reboot_type = BOOT_TRIPLE;
	kernel_restart(nullptr);
	KEXPECT_TRUE(false);
}

// Booted with "panic_on_taint=200": the first warning taints with W and
// so panics, and the panic restarts the machine.
KTEST_MANUAL(panic_on_taint_boot, warning_panics_when_its_taint_is_watched)
{
	panic_exit_hook = nullptr;
	KEXPECT_EQ(panic_on_taint, 1UL << TAINT_WARN);
	WARN_ON(1);
	KEXPECT_TRUE(false); // not reached
}

// The crash shoot-down happens once per boot: a second one only warns.
KTEST_MANUAL(nmi_shootdown, second_shootdown_warns_and_does_nothing)
{
	const unsigned long flags = arch_local_irq_save();
	KEXPECT_FALSE(test_taint(TAINT_WARN));
	nmi_shootdown_cpus(nullptr);
	KEXPECT_FALSE(test_taint(TAINT_WARN));
	// This processor is the crashing one: the NMI path lets it go on.
	run_crash_ipi_callback(nullptr);
	nmi_shootdown_cpus(nullptr);
	KEXPECT_TRUE(test_taint(TAINT_WARN));
	arch_local_irq_restore(flags);
}

// Taint from user space needs the administrator capability.
KTEST(taint, user_taint_needs_the_capability)
{
	unprivileged_scope unprivileged;
	KEXPECT_TRUE(unprivileged.ok());
	const unsigned long before = get_taint();
	KEXPECT_EQ(taint_from_user(1UL << TAINT_USER), -1);
	KEXPECT_EQ(get_taint(), before);
	KEXPECT_EQ(test_taint(TAINT_USER), 0);
	KEXPECT_EQ(test_taint(0), 0);
	KEXPECT_EQ(test_taint(64), 0);
}

// System call 88 reaches the reboot handler; without the boot capability
// it refuses before anything.
KTEST(reboot_syscall, dispatch_reaches_the_reboot_handler)
{
	unprivileged_scope unprivileged;
	KEXPECT_TRUE(unprivileged.ok());
	struct pt_regs regs = {};
	regs.bx = 0xfee1dead;
	regs.cx = 0x28121969;
	regs.dx = LINUX_REBOOT_CMD_CAD_OFF;
	KEXPECT_EQ(ia32_sys_call(&regs, 88), -1);
	KEXPECT_EQ(C_A_D, 1);
}
