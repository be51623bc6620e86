// Boots that end the machine: a panic must print its message and the
// reboot count-down and then restart the machine; a restart request must
// announce itself and restart it. QEMU runs with -no-reboot, so a restart
// ends QEMU and the runner checks what the console showed.
#include <kavro/bug.h>
#include <kavro/ktest.h>
#include <kavro/panic.h>
#include <kavro/reboot.h>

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
