// The kernel log in the booted kernel: what start-up logged is in the ring
// and readable through the dump iterator, and the consoles got it.
#include <kavro/boot_params.h>
#include <kavro/console.h>
#include <kavro/cpu.h>
#include <kavro/init.h>
#include <kavro/errno.h>
#include <kavro/kmsg_dump.h>
#include <kavro/ktest.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <kavro/syslog.h>
#include "../../kernel/init/start_kernel.h"

namespace {
char line[1024];

// Looks for text in the records from the oldest kept one on.
bool log_has(const char *text)
{
	struct kmsg_dump_iter it;
	size_t len;

	kmsg_dump_rewind(&it);
	while (kmsg_dump_get_line(&it, false, line, sizeof(line), &len))
		if (strstr(line, text))
			return true;
	return false;
}
} // namespace

KTEST(printk, early_records_are_readable_through_the_dump_iterator)
{
	struct kmsg_dump_iter it;
	size_t len;

	kmsg_dump_rewind(&it);
	KEXPECT_EQ(it.cur_seq, 0ULL);
	KEXPECT_TRUE(kmsg_dump_get_line(&it, true, line, sizeof(line), &len));
	// The banner is the first record, at notice level.
	KEXPECT_TRUE(strncmp(line, "<5>[", 4) == 0);
	KEXPECT_TRUE(strstr(line, "] Kavro version ") != nullptr);
	KEXPECT_EQ(len, strlen(line));
	KEXPECT_TRUE(log_has("Kernel command line: "));
	KEXPECT_TRUE(log_has("printk: legacy bootconsole [earlyser0] enabled"));
}

KTEST(printk, new_records_follow_and_reach_the_boot_console)
{
	pr_info("printk test: a record of its own %d\n", 42);
	KEXPECT_TRUE(log_has("printk test: a record of its own 42"));
	KEXPECT_TRUE(early_console != nullptr);
	KEXPECT_TRUE(early_console->flags & CON_ENABLED);
	KEXPECT_TRUE(console_list == early_console);
}

KTEST(printk, continuation_lines_join)
{
	pr_info("printk test: joined");
	pr_cont(" line\n");
	KEXPECT_TRUE(log_has("printk test: joined line"));
}

// Through /proc/kmsg's entry, which was checked at open.
KTEST(printk, syslog_refuses_kernel_buffers)
{
	char buf[64];
	KEXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, buf, sizeof(buf), SYSLOG_FROM_PROC), -EFAULT);
	KEXPECT_TRUE(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_PROC) >= 131072);
	KEXPECT_TRUE(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC) > 0);
}

// A boot console whose output routine lives in start-up memory, registered
// before the late initcalls run: the log's late start-up must drop it, also
// when boot consoles are to be kept, since that memory is to be freed.
namespace {
__init void init_memory_console_write(struct console *, const char *, unsigned int) {}
struct console init_memory_console = {"ktestboot", init_memory_console_write, CON_BOOT | CON_ENABLED, 0,
				      nullptr, nullptr};
int register_init_memory_console()
{
	register_console(&init_memory_console);
	return 0;
}
core_initcall(register_init_memory_console);
} // namespace

extern int printk_cpuhp_online_state;

KTEST(printk, late_start_up_drops_boot_consoles_in_init_memory)
{
	// It was registered and printed to before the late initcall ran.
	KEXPECT_TRUE(log_has("printk: legacy bootconsole [ktestboot0] enabled"));
	KEXPECT_TRUE(log_has("printk: bootconsole [ktestboot0] uses init memory and must be disabled even before "
			     "the real one is ready"));
	KEXPECT_TRUE(log_has("printk: legacy bootconsole [ktestboot0] disabled"));
	KEXPECT_FALSE(init_memory_console.flags & CON_ENABLED);
	bool listed = false;
	struct console *con;
	for_each_console(con) listed |= con == &init_memory_console;
	KEXPECT_FALSE(listed);
	// The early serial console lives in the kernel's own memory and stays.
	KEXPECT_TRUE(console_list == early_console);
	KEXPECT_TRUE(early_console->flags & CON_ENABLED);
}

KTEST(printk, boot_options_reach_the_log)
{
	const bool keep = strstr(get_saved_command_line(), "keep_bootcon") != nullptr;
	KEXPECT_EQ(log_has("printk: debug: skip boot console de-registration."), keep);
	if (strstr(get_saved_command_line(), "printk.devkmsg=off"))
		KEXPECT_STREQ(devkmsg_log_str, "off");
	// The options are the log's: none is handed on to process 1.
	for (const char *const *arg = argv_init; *arg; arg++) {
		KEXPECT_TRUE(strcmp(*arg, "keep_bootcon") != 0);
		KEXPECT_TRUE(strncmp(*arg, "printk.devkmsg", 14) != 0);
	}
}

KTEST(printk, processor_online_state_is_registered)
{
	KEXPECT_GE(printk_cpuhp_online_state, static_cast<int>(CPUHP_AP_ONLINE_DYN));
	KEXPECT_LT(printk_cpuhp_online_state, static_cast<int>(CPUHP_AP_ONLINE_DYN_END));
}
