// The idle-routine rules that need no processor: "idle=" and whether MWAIT
// is the better C1 idle.
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <x86/cpufeature.h>
#include <x86/idle.h>

int boot_option_idle_override = IDLE_NO_OVERRIDE;

bool prefer_mwait_c1_over_halt(const struct x86_cpu_info *c, u32 leaf5_ecx, u32 leaf5_edx)
{
	if (boot_option_idle_override != IDLE_NO_OVERRIDE)
		return false;
	if (!cpu_has(c, X86_FEATURE_MONITOR) || cpu_has(c, X86_BUG_MONITOR) || cpu_has(c, X86_BUG_APIC_C1E))
		return false;
	// Without the MWAIT extensions any MWAIT is fine; with them, C1
	// sub-states must be reported.
	return !(leaf5_ecx & 1) || (leaf5_edx & 0xf0);
}

int idle_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "poll")) {
		pr_info("process: using polling idle threads\n");
		boot_option_idle_override = IDLE_POLL;
		cpu_idle_poll_ctrl(true);
	} else if (!strcmp(str, "halt")) {
		boot_option_idle_override = IDLE_HALT;
	} else if (!strcmp(str, "nomwait")) {
		boot_option_idle_override = IDLE_NOMWAIT;
	} else {
		return -EINVAL;
	}
	return 0;
}
early_param("idle", idle_setup);
