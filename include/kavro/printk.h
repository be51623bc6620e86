// The kernel log.
#pragma once

#include <kavro/types.h>

// Level markers: a message starts with KERN_SOH and a level digit.
#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT ""
#define KERN_CONT KERN_SOH "c"

constexpr int LOGLEVEL_DEFAULT = -1;

// Whether consoles and syslog show time stamps (printk.time).
extern bool printk_time;

// Moves the log to a larger buffer when one was asked for; the call after
// the per-CPU areas exist also enables per-processor state.
void setup_log_buf(int early);
__printf(1, 2) void early_printk(const char *fmt, ...);
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);
int __printk_ratelimit(const char *func);
#define printk_ratelimit() __printk_ratelimit(__func__)

extern "C" __printf(1, 2) __cold int _printk(const char *fmt, ...);
extern "C" __printf(1, 0) int vprintk(const char *fmt, va_list args);
#define printk(fmt, ...) _printk(fmt, ##__VA_ARGS__)

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...) printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)

// Prints once per boot; each call site keeps its own flag.
#define printk_once(fmt, ...)                                   \
	({                                                      \
		static bool __print_once;                       \
		bool __ret_print_once = !__print_once;          \
		if (!__print_once) {                            \
			__print_once = true;                    \
			printk(fmt, ##__VA_ARGS__);             \
		}                                               \
		__ret_print_once;                               \
	})
#define pr_warn_once(fmt, ...) printk_once(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_once(fmt, ...) printk_once(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_once(fmt, ...) printk_once(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)

// Returns the level digit of a message's leading marker, or 0 when it has none.
inline int printk_get_level(const char *buffer)
{
	if (buffer[0] == KERN_SOH_ASCII && buffer[1]) {
		char c = buffer[1];
		if ((c >= '0' && c <= '7') || c == 'c')
			return c;
	}
	return 0;
}
inline const char *printk_skip_level(const char *buffer)
{
	return printk_get_level(buffer) ? buffer + 2 : buffer;
}

// Logs without calling the console drivers from this context; the output
// follows later.
extern "C" __printf(1, 2) int _printk_deferred(const char *fmt, ...);
#define printk_deferred(fmt, ...) _printk_deferred(fmt, ##__VA_ARGS__)
