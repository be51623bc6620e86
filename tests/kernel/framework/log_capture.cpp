// The log-capturing console the in-kernel tests share.
#include <kavro/console.h>
#include <kavro/ktest_capture.h>
#include <kavro/printk.h>
#include <kavro/string.h>

namespace ktest_log {
char captured[8192];
unsigned captured_len;

namespace {
void capture_write(struct console *, const char *s, unsigned n)
{
	while (n-- && captured_len < sizeof(captured) - 1)
		captured[captured_len++] = *s++;
	captured[captured_len] = 0;
}

struct console capture_console = {"capture", capture_write, 0, -1, nullptr, nullptr};
bool saved_printk_time;
} // namespace

void capture_start()
{
	// Enabled by its owner: it registers beside the system console.
	capture_console.index = 0;
	capture_console.flags |= CON_ENABLED;
	register_console(&capture_console);
	saved_printk_time = printk_time;
	printk_time = false;
	captured_len = 0;
	captured[0] = 0;
}

void capture_stop()
{
	static const char notice[] = "printk: legacy console [capture0] disabled\n";
	const unsigned n = sizeof(notice) - 1;

	unregister_console(&capture_console);
	printk_time = saved_printk_time;
	if (captured_len >= n && strcmp(captured + captured_len - n, notice) == 0) {
		captured_len -= n;
		captured[captured_len] = 0;
	}
}
} // namespace ktest_log
