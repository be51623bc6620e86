// The in-kernel test runner: runs the cases registered in the test section
// whose suite "ktest=" names, prints each failure with its file and line,
// prints "N passed, N failed" and ends the machine through QEMU's debug-exit
// device, so that QEMU's exit status tells the outcome (1 pass, 3 fail).
#include <kavro/console.h>
#include <kavro/init.h>
#include <kavro/ktest.h>
#include <kavro/ktest_runner.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <x86/io.h>
#include <x86/processor.h>

extern "C" const struct ktest_case __start_ktest_cases[], __stop_ktest_cases[];
extern void (*panic_exit_hook)(void);

namespace {
constexpr u16 DEBUG_EXIT_PORT = 0xf4;
constexpr unsigned MAX_SUITES_TEXT = 256;

[[noreturn]] void ktest_exit(bool passed)
{
	// The device turns the value v into QEMU's exit status (v << 1) | 1.
	outl(passed ? 0 : 1, DEBUG_EXIT_PORT);
	halt_forever();
}

void ktest_panic_exit()
{
	pr_emerg("ktest: panic while testing\n");
	pr_emerg("0 passed, 1 failed\n");
	// A panic in NMI context (a double fault) only stored its report:
	// write it out before the machine stops.
	printk_legacy_allow_panic_sync();
	console_flush_on_panic(0);
	ktest_exit(false);
}

bool suite_selected(const char *list, const struct ktest_case *tc)
{
	size_t n = strlen(tc->suite);
	for (const char *p = list; *p;) {
		const char *end = strchrnul(p, ',');
		size_t len = end - p;
		if (len == 3 && !strncmp(p, "all", 3) && !tc->manual)
			return true;
		if (len == n && !strncmp(p, tc->suite, n))
			return true;
		p = *end ? end + 1 : end;
	}
	return false;
}
} // namespace

void ktest_fail(struct ktest *t, const char *file, int line, const char *fmt, ...)
{
	char msg[256];
	va_list args;
	va_start(args, fmt);
	vscnprintf(msg, sizeof(msg), fmt, args);
	va_end(args);
	t->failures++;
	pr_err("ktest: FAIL %s.%s at %s:%d: %s\n", t->tc->suite, t->tc->name, file, line, msg);
}

namespace {
void run_suites_named_by(const char *cmdline, const char *key)
{
	const size_t keylen = strlen(key);
	const char *arg = cmdline;
	// The key as a word of its own.
	while ((arg = strstr(arg, key)) && arg != cmdline && arg[-1] != ' ')
		arg += keylen;
	if (!arg)
		return;
	char list[MAX_SUITES_TEXT];
	arg += keylen;
	size_t len = strcspn(arg, " ");
	if (len >= sizeof(list))
		len = sizeof(list) - 1;
	memcpy(list, arg, len);
	list[len] = 0;

	panic_exit_hook = ktest_panic_exit;
	pr_info("ktest: running suites %s\n", list);
	unsigned passed = 0, failed = 0;
	for (const struct ktest_case *tc = __start_ktest_cases; tc < __stop_ktest_cases; tc++) {
		if (!suite_selected(list, tc))
			continue;
		struct ktest t = {tc, 0};
		tc->fn(&t);
		if (t.failures) {
			failed++;
			pr_info("ktest: %s.%s FAILED\n", tc->suite, tc->name);
		} else {
			passed++;
			pr_info("ktest: %s.%s ok\n", tc->suite, tc->name);
		}
	}
	pr_info("%u passed, %u failed\n", passed, failed);
	ktest_exit(failed == 0 && passed > 0);
}
} // namespace

void ktest_run_from_cmdline(const char *cmdline) { run_suites_named_by(cmdline, "ktest="); }

void ktest_run_early_from_cmdline(const char *cmdline) { run_suites_named_by(cmdline, "ktest_early="); }

// "ktest=" and "ktest_early=" are the runner's own: the boot pass of the
// command line claims them rather than handing them on to the first program.
static int __init ktest_setup(char *) { return 1; }
static int __init ktest_early_setup(char *) { return 1; }
__setup("ktest=", ktest_setup);
__setup("ktest_early=", ktest_early_setup);
