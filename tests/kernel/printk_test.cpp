// The kernel log in the booted kernel: what start-up logged is in the ring
// and readable through the dump iterator, and the consoles got it.
#include <kavro/console.h>
#include <kavro/errno.h>
#include <kavro/kmsg_dump.h>
#include <kavro/ktest.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <kavro/syslog.h>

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
