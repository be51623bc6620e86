// The SysRq commands: the enable mask, the help line, the trigger file's
// single and bulk modes, the log-level command, registration of commands and
// the reset-sequence parameter. The "sysrq_always" suite boots with
// "sysrq_always_enabled".
#include <kavro/console.h>
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/read_write.h>
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/moduleparam.h>
#include <kavro/string.h>
#include <kavro/sysrq.h>

#include "proc_files.h"
#include "user_pages.h"

namespace {

// Runs fn with the log captured; whether the capture holds text.
template <typename Fn>
bool logged(Fn fn, const char *text)
{
	ktest_log::capture_start();
	fn();
	ktest_log::capture_stop();
	return strstr(ktest_log::captured, text) != nullptr;
}

int count_of(const char *hay, const char *needle)
{
	int n = 0;
	for (const char *p = strstr(hay, needle); p; p = strstr(p + 1, needle))
		n++;
	return n;
}

int test_handler_runs;
u8 test_handler_key;
void test_handler(u8 key)
{
	test_handler_runs++;
	test_handler_key = key;
}
const struct sysrq_key_op test_op = {test_handler, "test(x)", "Test Command", SYSRQ_ENABLE_DUMP};
const struct sysrq_key_op other_op = {test_handler, "other(x)", "Other Command", 0};

const struct kernel_param *find_param(const char *name)
{
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
		if (strcmp(kp->name, name) == 0)
			return kp;
	return nullptr;
}

// Writes text through a user buffer, as a program would.
long write_user(const char *path, const char *text, size_t len)
{
	struct file *f = filp_open(path, O_WRONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	char *page = static_cast<char *>(ktest_user::map_user_page(ktest_user::USER_BASE));
	memcpy(page, text, len);
	s64 pos = 0;
	const long n = vfs_write(f, reinterpret_cast<char __user *>(ktest_user::USER_BASE), len, &pos);
	ktest_user::unmap_user_page(ktest_user::USER_BASE);
	fput(f);
	return n;
}

// Restores the mask and the console level a test changed.
struct saved_state {
	int mask = sysrq_mask();
	int level = console_loglevel;
	~saved_state()
	{
		sysrq_toggle_support(mask);
		console_loglevel = level;
	}
};

} // namespace

KTEST(sysrq, the_mask_allows_only_its_groups)
{
	saved_state saved;
	sysrq_toggle_support(SYSRQ_ENABLE_SYNC);
	KEXPECT_EQ(sysrq_mask(), SYSRQ_ENABLE_SYNC);
	KEXPECT_TRUE(logged([] { handle_sysrq('s'); }, "sysrq: Emergency Sync\n"));
	// Reboot is in another group: refused, so this test goes on.
	KEXPECT_TRUE(logged([] { handle_sysrq('b'); }, "sysrq: This sysrq operation is disabled.\n"));
	// A command without a mask bit runs only when everything is enabled.
	KEXPECT_TRUE(logged([] { handle_sysrq('q'); }, "sysrq: This sysrq operation is disabled.\n"));
	sysrq_toggle_support(1);
	KEXPECT_TRUE(logged([] { handle_sysrq('q'); }, "Show clockevent devices & pending hrtimers (no others)"));
	// Switched off, the keys do nothing at all.
	sysrq_toggle_support(0);
	KEXPECT_FALSE(logged([] { handle_sysrq('s'); }, "sysrq:"));
	// The trigger file does not ask the mask.
	KEXPECT_TRUE(logged([] { __handle_sysrq('s', false); }, "sysrq: Emergency Sync\n"));
}

KTEST(sysrq, the_sysctl_sets_the_mask)
{
	saved_state saved;
	KEXPECT_TRUE(proc_mounted());
	KEXPECT_EQ(write_file("/proc/sys/kernel/sysrq", "16\n", 3), 3);
	KEXPECT_EQ(sysrq_mask(), 16);
	char buf[16];
	KEXPECT_GT(read_file("/proc/sys/kernel/sysrq", buf, sizeof(buf)), 0);
	KEXPECT_STREQ(buf, "16\n");
}

KTEST(sysrq, a_key_without_command_prints_each_command_once)
{
	saved_state saved;
	KEXPECT_TRUE(proc_mounted());
	ktest_log::capture_start();
	const long n = write_user("/proc/sysrq-trigger", "x", 1);
	ktest_log::capture_stop();
	KEXPECT_EQ(n, 1);
	KEXPECT_TRUE(strstr(ktest_log::captured,
			    "sysrq: HELP : loglevel(0-9) reboot(b) crash(c) terminate-all-tasks(e) "
			    "memory-full-oom-kill(f) kill-all-tasks(i) thaw-filesystems(j) sak(k) "
			    "show-backtrace-all-active-cpus(l) show-memory-usage(m) nice-all-RT-tasks(n) "
			    "show-registers(p) show-all-timers(q) unraw(r) sync(s) show-task-states(t) unmount(u) "
			    "show-blocked-tasks(w) replay-kernel-logs(R) \n") != nullptr);
	KEXPECT_EQ(count_of(ktest_log::captured, "loglevel(0-9)"), 1);
	// A character outside the table is no command either.
	KEXPECT_TRUE(logged([] { __handle_sysrq('#', true); }, "sysrq: HELP : "));
}

KTEST(sysrq, the_trigger_file_runs_one_command_or_all_after_an_underscore)
{
	saved_state saved;
	KEXPECT_TRUE(proc_mounted());
	ktest_log::capture_start();
	KEXPECT_EQ(write_user("/proc/sysrq-trigger", "6s", 2), 2);
	ktest_log::capture_stop();
	KEXPECT_TRUE(strstr(ktest_log::captured, "sysrq: Loglevel set to 6\n") != nullptr);
	KEXPECT_TRUE(strstr(ktest_log::captured, "Emergency Sync") == nullptr);
	KEXPECT_EQ(console_loglevel, 6);

	ktest_log::capture_start();
	KEXPECT_EQ(write_user("/proc/sysrq-trigger", "_5s", 3), 3);
	ktest_log::capture_stop();
	KEXPECT_TRUE(strstr(ktest_log::captured, "sysrq: Changing Loglevel\nsysrq: Loglevel set to 5\n") != nullptr);
	KEXPECT_TRUE(strstr(ktest_log::captured, "sysrq: Emergency Sync\n") != nullptr);
	// The new level outlives the command.
	KEXPECT_EQ(console_loglevel, 5);
}

KTEST(sysrq, a_registered_command_fills_only_an_empty_slot)
{
	saved_state saved;
	sysrq_toggle_support(1);
	KEXPECT_EQ(register_sysrq_key('x', &test_op), 0);
	KEXPECT_EQ(register_sysrq_key('x', &other_op), -1);
	test_handler_runs = 0;
	KEXPECT_TRUE(logged([] { handle_sysrq('x'); }, "sysrq: Test Command\n"));
	KEXPECT_EQ(test_handler_runs, 1);
	KEXPECT_EQ(test_handler_key, 'x');
	// Lower and upper case are separate slots.
	KEXPECT_TRUE(logged([] { handle_sysrq('X'); }, "sysrq: HELP : "));
	KEXPECT_EQ(test_handler_runs, 1);
	// Its mask bit counts like a built-in command's.
	sysrq_toggle_support(SYSRQ_ENABLE_SYNC);
	KEXPECT_TRUE(logged([] { handle_sysrq('x'); }, "This sysrq operation is disabled."));
	KEXPECT_EQ(test_handler_runs, 1);
	KEXPECT_EQ(unregister_sysrq_key('x', &other_op), -1);
	KEXPECT_EQ(unregister_sysrq_key('x', &test_op), 0);
	KEXPECT_TRUE(logged([] { __handle_sysrq('x', false); }, "sysrq: HELP : "));
	KEXPECT_EQ(test_handler_runs, 1);
	// A key without a slot stores nothing and has nothing to remove.
	KEXPECT_EQ(register_sysrq_key('#', &test_op), 0);
	KEXPECT_TRUE(logged([] { __handle_sysrq('#', false); }, "sysrq: HELP : "));
	KEXPECT_EQ(unregister_sysrq_key('#', &test_op), -1);
	// Built-in slots, the first and the last included, are taken.
	KEXPECT_EQ(register_sysrq_key('s', &test_op), -1);
	KEXPECT_EQ(register_sysrq_key('0', &test_op), -1);
	KEXPECT_EQ(register_sysrq_key('R', &test_op), -1);
	KEXPECT_EQ(register_sysrq_key('Z', &test_op), 0);
	KEXPECT_EQ(unregister_sysrq_key('Z', &test_op), 0);
}

KTEST(sysrq, reset_sequence_keys_above_767_are_refused)
{
	const struct kernel_param *kp = find_param("sysrq.reset_seq");
	KEXPECT_TRUE(kp != nullptr);
	if (!kp)
		return;
	KEXPECT_EQ(param_attr_store(kp, "768", 3), -EINVAL);
	KEXPECT_EQ(param_attr_store(kp, "30,767", 6), 6);
	char buf[32];
	KEXPECT_GT(param_attr_show(kp, buf), 0);
	KEXPECT_STREQ(buf, "30,767\n");
	KEXPECT_EQ(param_attr_store(kp, "30,768", 6), -EINVAL);
	KEXPECT_TRUE(find_param("sysrq.sysrq_downtime_ms") != nullptr);
}

KTEST(sysrq, key_codes_translate_to_command_characters)
{
	struct {
		unsigned code;
		u8 ch;
	} cases[] = {{1, 0x1b}, {2, '1'}, {11, '0'}, {14, 0x7f}, {15, '\t'}, {16, 'q'}, {27, ']'}, {28, '\r'},
		     {29, 0},	 {30, 'a'}, {40, '\''}, {41, '`'},	 {42, 0},    {43, '\\'}, {44, 'z'},	{53, '/'},
		     {55, '*'},	 {57, ' '}, {59, 0x81}, {68, 0x8a}, {71, '7'}, {83, 0x7f}, {86, 0x8b},	{87, 0x8c},
		     {98, '\r'}, {100, '/'}, {101, 0},	 {767, 0}};
	for (auto &c : cases)
		KEXPECT_EQ(sysrq_xlate[c.code], c.ch);
}

KTEST(sysrq_always, the_boot_option_enables_every_command)
{
	saved_state saved;
	sysrq_toggle_support(0);
	KEXPECT_EQ(sysrq_mask(), 1);
	KEXPECT_TRUE(logged([] { handle_sysrq('q'); }, "Show clockevent devices & pending hrtimers (no others)"));
}
