// The kernel log's late start-up: boot consoles that would outlive the
// start-up memory they live in are dropped, the log follows processors
// coming and going, and its tunables join the kernel sysctl directory.
#define pr_fmt(fmt) "printk: " fmt
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/console.h>
#include <kavro/cpu.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/sprintf.h>
#include <kavro/sysctl.h>
#include <kavro/syslog.h>
#include "internal.h"

extern "C" char __init_begin[], __init_end[];
extern struct ratelimit_state printk_ratelimit_state;

// The dynamic processor-online state the log got, for inspection.
int printk_cpuhp_online_state;

namespace {

bool init_section_intersects(const void *p, size_t size)
{
	const auto a = reinterpret_cast<unsigned long>(p);
	const auto begin = reinterpret_cast<unsigned long>(__init_begin);
	const auto end = reinterpret_cast<unsigned long>(__init_end);
	return a < end && a + (size ? size : 1) > begin;
}

template <typename T> bool in_init_section(T *p) { return p && init_section_intersects(reinterpret_cast<const void *>(p), 0); }

bool console_uses_init_memory(const struct console *con)
{
	return init_section_intersects(con, sizeof(*con)) || in_init_section(con->write) || in_init_section(con->read) ||
	       in_init_section(con->device) || in_init_section(con->unblank) || in_init_section(con->data);
}

// The kmsg write policy: read as its text; a write must name a policy and
// is refused once the boot option fixed it.
int devkmsg_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (!write)
		return proc_dostring(table, write, buffer, lenp, ppos);
	if (*ppos)
		return -EINVAL;
	const int err = devkmsg_sysctl_set_loglvl(static_cast<const char *>(buffer), *lenp);
	if (err)
		return err;
	*ppos += static_cast<loff_t>(*lenp);
	return 0;
}

const int ten_thousand = 10000;

const struct ctl_table printk_sysctls[] = {
	{"printk", console_printk, sizeof(console_printk), 0644, proc_dointvec, nullptr, nullptr, nullptr},
	{"printk_ratelimit", &printk_ratelimit_state.interval, sizeof(int), 0644, proc_dointvec_jiffies, nullptr,
	 nullptr, nullptr},
	{"printk_ratelimit_burst", &printk_ratelimit_state.burst, sizeof(int), 0644, proc_dointvec, nullptr, nullptr,
	 nullptr},
	{"printk_delay", &printk_delay_msec, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 const_cast<int *>(&ten_thousand)},
	{"printk_devkmsg", devkmsg_log_str, sizeof(devkmsg_log_str), 0644, devkmsg_sysctl_handler, nullptr, nullptr,
	 nullptr},
	{"dmesg_restrict", &dmesg_restrict, sizeof(int), 0644, proc_dointvec_minmax_sysadmin, nullptr, SYSCTL_ZERO,
	 SYSCTL_ONE},
	{"kptr_restrict", &kptr_restrict, sizeof(int), 0644, proc_dointvec_minmax_sysadmin, nullptr, SYSCTL_ZERO,
	 SYSCTL_TWO},
};

int printk_late_init()
{
	console_list_lock();
	for (struct console *con = console_list, *next; con; con = next) {
		next = con->next;
		if (!(con->flags & CON_BOOT))
			continue;
		// Its code or data go with the start-up memory: keeping it, even
		// when asked to keep boot consoles, would run freed memory.
		if (console_uses_init_memory(con)) {
			pr_warn("bootconsole [%s%d] uses init memory and must be disabled even before the real one is ready\n",
				con->name, con->index);
			unregister_console_locked(con);
		}
	}
	console_list_unlock();

	int ret = cpuhp_setup_state_nocalls(CPUHP_PRINTK_DEAD, "printk:dead", nullptr, console_cpu_notify);
	WARN_ON(ret < 0);
	ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "printk:online", console_cpu_notify, nullptr);
	WARN_ON(ret < 0);
	if (ret > 0)
		printk_cpuhp_online_state = ret;

	__register_sysctl_init("kernel", printk_sysctls, "printk_sysctls", ARRAY_SIZE(printk_sysctls));
	return 0;
}
late_initcall(printk_late_init);

} // namespace
