// Reboot settings and requests: the /sys/kernel/reboot files, the cad_pid
// sysctl and the Ctrl-Alt-Del signal it steers, the hardware-protection
// forced power-off, and power-off on a machine that cannot power off.
#include <kavro/errno.h>
#include <kavro/fork.h>
#include <kavro/irqflags.h>
#include <kavro/jiffies.h>
#include <kavro/ktest.h>
#include <kavro/pid.h>
#include <kavro/reboot.h>
#include <kavro/sched_signal.h>
#include <kavro/signal.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/sysfs.h>
#include <kavro/task_struct.h>
#include <kavro/timer.h>
#include <kavro/workqueue.h>

#include "registered_sysctl.h"
#include "unprivileged.h"

namespace {

struct saved_reboot_settings {
	enum reboot_mode mode = reboot_mode;
	enum reboot_type type = reboot_type;
	int cpu = reboot_cpu;
	int force = reboot_force;
	int defaults = reboot_default;
	~saved_reboot_settings()
	{
		reboot_mode = mode;
		reboot_type = type;
		reboot_cpu = cpu;
		reboot_force = force;
		reboot_default = defaults;
	}
};

int cad_sysctl(int write, char *buf, size_t size) { return ktest_sysctl_rw("kernel", "cad_pid", write, buf, size); }

} // namespace

// Each file: what a write gives and what reading shows afterwards. Words
// are matched by prefix; an accepted write clears the defaults flag.
KTEST(reboot_files, writes_and_reads)
{
	saved_reboot_settings saved;
	char cpu_too_big[16];
	snprintf(cpu_too_big, sizeof(cpu_too_big), "%u", nr_cpu_ids);
	const struct {
		const char *file;
		const char *text;
		ssize_t result; // 0: the whole text is taken
		const char *shown;
	} cases[] = {
		{"mode", "warm\n", 0, "warm\n"},
		{"mode", "gpio", 0, "gpio\n"},
		{"mode", "hardest", 0, "hard\n"},
		{"mode", "wam", -EINVAL, "hard\n"},
		{"mode", "cold", 0, "cold\n"},
		{"type", "triplefault", 0, "triple\n"},
		{"type", "pci\n", 0, "pci\n"},
		{"type", "kb", -EINVAL, "pci\n"},
		{"type", "bios", 0, "bios\n"},
		{"cpu", "0\n", 0, "0\n"},
		{"cpu", cpu_too_big, -ERANGE, "0\n"},
		{"cpu", "one", -EINVAL, "0\n"},
		{"force", "y\n", 0, "1\n"},
		{"force", "maybe", -EINVAL, "1\n"},
		{"force", "0", 0, "0\n"},
	};
	for (const auto &c : cases) {
		char path[64];
		snprintf(path, sizeof(path), "/sys/kernel/reboot/%s", c.file);
		reboot_default = 1;
		const ssize_t len = static_cast<ssize_t>(strlen(c.text));
		KEXPECT_EQ(sysfs_tree_write(path, c.text, strlen(c.text)), c.result ? c.result : len);
		KEXPECT_EQ(reboot_default, c.result ? 1 : 0);
		char shown[32];
		KEXPECT_GT(sysfs_tree_read(path, shown, sizeof(shown)), 0);
		KEXPECT_STREQ(shown, c.shown);
	}
	KEXPECT_EQ(reboot_mode, REBOOT_COLD);
	KEXPECT_EQ(reboot_type, BOOT_BIOS);

	// A mode or type the files have no word for.
	reboot_mode = REBOOT_UNDEFINED;
	reboot_type = BOOT_CF9_SAFE;
	char shown[32];
	KEXPECT_GT(sysfs_tree_read("/sys/kernel/reboot/mode", shown, sizeof(shown)), 0);
	KEXPECT_STREQ(shown, "undefined\n");
	KEXPECT_GT(sysfs_tree_read("/sys/kernel/reboot/type", shown, sizeof(shown)), 0);
	KEXPECT_STREQ(shown, "undefined\n");

	unprivileged_scope s;
	KEXPECT_TRUE(s.ok());
	reboot_default = 1;
	KEXPECT_EQ(sysfs_tree_write("/sys/kernel/reboot/force", "1", 1), -EPERM);
	KEXPECT_EQ(sysfs_tree_write("/sys/kernel/reboot/mode", "warm", 4), -EPERM);
	KEXPECT_EQ(reboot_default, 1);
}

namespace {
atomic_t interrupted;
int wait_for_interrupt(void *)
{
	for (int i = 0; i < 500 && !signal_pending(current); i++)
		msleep(10);
	atomic_set(&interrupted, signal_pending(current) ? 1 : 0);
	do_exit(0);
}
} // namespace

// cad_pid shows process 1 at first; a number with no process is refused
// with -ESRCH; a process written there is what Ctrl-Alt-Del (switch 0)
// interrupts.
KTEST(reboot_files, cad_pid_steers_ctrl_alt_del)
{
	char buf[32];
	KEXPECT_EQ(cad_sysctl(0, buf, sizeof(buf)), 0);
	KEXPECT_STREQ(buf, "1\n");
	strscpy(buf, "99999\n");
	KEXPECT_EQ(cad_sysctl(1, buf, sizeof(buf)), -ESRCH);
	KEXPECT_EQ(pid_vnr(cad_pid), 1);

	atomic_set(&interrupted, -1);
	const int child = kernel_thread(wait_for_interrupt, nullptr, "cad-target", SIGCHLD);
	KEXPECT_GT(child, 0);
	snprintf(buf, sizeof(buf), "%d\n", child);
	KEXPECT_EQ(cad_sysctl(1, buf, sizeof(buf)), 0);
	KEXPECT_EQ(cad_sysctl(0, buf, sizeof(buf)), 0);
	char want[32];
	snprintf(want, sizeof(want), "%d\n", child);
	KEXPECT_STREQ(buf, want);

	const int saved_cad = C_A_D;
	C_A_D = 0;
	ctrl_alt_del();
	C_A_D = saved_cad;
	int status = -1;
	KEXPECT_EQ(kernel_wait(child, &status), child);
	KEXPECT_EQ(atomic_read(&interrupted), 1);

	strscpy(buf, "1");
	KEXPECT_EQ(cad_sysctl(1, buf, sizeof(buf)), 0);
	KEXPECT_EQ(pid_vnr(cad_pid), 1);
}

// The hardware-protection shutdown's forced power-off: never queued for a
// delay of 0 ms (only the orderly shutdown runs), queued for the given
// delay otherwise.
KTEST(reboot_files, forced_poweroff_delay)
{
	hw_failure_emergency_poweroff(0);
	KEXPECT_FALSE(work_pending(&hw_failure_emergency_poweroff_work.work));
	hw_failure_emergency_poweroff(-5);
	KEXPECT_FALSE(work_pending(&hw_failure_emergency_poweroff_work.work));

	// With interrupts off the one-tick timer cannot fire before it is
	// cancelled again.
	unsigned long flags;
	local_irq_save(flags);
	hw_failure_emergency_poweroff(1);
	const bool queued = work_pending(&hw_failure_emergency_poweroff_work.work);
	const bool cancelled = cancel_delayed_work(&hw_failure_emergency_poweroff_work);
	local_irq_restore(flags);
	KEXPECT_TRUE(queued);
	KEXPECT_TRUE(cancelled);

	const unsigned long before = jiffies;
	hw_failure_emergency_poweroff(60000);
	KEXPECT_TRUE(work_pending(&hw_failure_emergency_poweroff_work.work));
	const long ahead = static_cast<long>(hw_failure_emergency_poweroff_work.timer.expires - before);
	KEXPECT_GE(ahead, static_cast<long>(msecs_to_jiffies(60000)));
	KEXPECT_LE(ahead, static_cast<long>(msecs_to_jiffies(60000)) + 2);
	KEXPECT_TRUE(cancel_delayed_work_sync(&hw_failure_emergency_poweroff_work));
}

// Booted on a machine without ACPI: nothing can power off, so the power-off
// command halts and says why.
KTEST_MANUAL(reboot_poweroff_fallback, poweroff_without_handler_halts)
{
	KEXPECT_FALSE(kernel_can_power_off());
	__do_sys_reboot(static_cast<int>(LINUX_REBOOT_MAGIC1), static_cast<int>(LINUX_REBOOT_MAGIC2),
			LINUX_REBOOT_CMD_POWER_OFF, nullptr);
	KEXPECT_TRUE(false); // not reached: the machine halts
}
