// What the parts of the kernel log share: the record store, the write
// side, the readers and the consoles.
#pragma once

#include <kavro/console.h>
#include <kavro/printk.h>
#include <kavro/printk_ringbuffer.h>
#include <kavro/types.h>
#include <kavro/panic.h>

enum : u8 {
	LOG_NEWLINE = 2, // the record ended with a newline
	LOG_CONT = 8,    // written as a continuation
};

constexpr unsigned PRINTK_PREFIX_MAX = 48;
constexpr unsigned LOG_LINE_MAX = 1024 - PRINTK_PREFIX_MAX;
constexpr unsigned PRINTKRB_RECORD_MAX = 1024;
constexpr unsigned PRINTK_MESSAGE_MAX = 2048;
constexpr unsigned CONSOLE_EXT_LOG_MAX = 2048;
constexpr unsigned CONSOLE_LOG_MAX = 2048;
constexpr unsigned DROPPED_TEXT_MAX = 64;
constexpr int LOGLEVEL_SCHED = -2;
constexpr int LOGLEVEL_EMERG = 0;
constexpr int LOGLEVEL_DEBUG = 7;
constexpr int CONSOLE_LOGLEVEL_MOTORMOUTH = 15;


extern struct printk_ringbuffer printk_rb_static;
extern struct printk_ringbuffer *prb;
extern char *log_buf;
extern u32 log_buf_len;
extern struct latched_seq clear_seq;
extern bool printk_time;
extern bool ignore_loglevel;
extern int printk_delay_msec;
extern bool printk_console_no_auto_verbose;
extern bool console_suspend_enabled;

// Store and emit.
__printf(4, 0) int vprintk_store(int facility, int level, const struct dev_printk_info *dev_info,
				 const char *fmt, va_list args);
extern "C" __printf(4, 0) int vprintk_emit(int facility, int level, const struct dev_printk_info *dev_info,
					   const char *fmt, va_list args);
__printf(1, 0) int vprintk_default(const char *fmt, va_list args);
__printf(1, 0) int vprintk_deferred(const char *fmt, va_list args);
u32 printk_caller_id();
bool printk_percpu_data_ready();
bool is_printk_legacy_deferred();
void __printk_safe_enter();
void __printk_safe_exit();
void __printk_deferred_enter();
void __printk_deferred_exit();
int printk_parse_prefix(const char *text, int *level, u8 *flags);
int log_buf_len_setup(char *str);
char *log_buf_addr_get();
u32 log_buf_len_get();
void console_verbose_raise();

// Reader wake-up and deferred output: a pending word per processor, served
// by wake_up_klogd_work_func.
enum : int { PRINTK_PENDING_WAKEUP = 1, PRINTK_PENDING_OUTPUT = 2 };
void printk_queue_pending(int bits, bool only_with_sleepers);
void wake_up_klogd_work_func();
void defer_console_output();

// Readers.
struct printk_buffers {
	char outbuf[PRINTK_MESSAGE_MAX];
	char scratchbuf[PRINTKRB_RECORD_MAX];
};
struct printk_message {
	struct printk_buffers *pbufs;
	unsigned int outbuf_len;
	u64 seq;
	unsigned long dropped;
};
bool printk_get_next_message(struct printk_message *pmsg, u64 seq, bool is_extended, bool may_suppress);
size_t record_print_text(struct printk_record *r, bool syslog, bool time);
size_t info_print_prefix(const struct printk_info *info, bool syslog, bool time, char *buf);
size_t get_record_print_text_size(const struct printk_info *info, unsigned int line_count, bool syslog,
				  bool time);
size_t info_print_ext_header(char *buf, size_t size, const struct printk_info *info);
size_t msg_print_ext_body(char *buf, size_t size, const char *text, size_t text_len,
			  const struct dev_printk_info *dev_info);
void console_prepend_dropped(struct printk_message *pmsg, unsigned long dropped);

// Consoles (the parts the write side calls).
bool console_trylock_spinning();
void console_flush_type_legacy(bool *direct, bool *offload);
void console_verbose_apply();
void console_unblank_all();

// Services the log takes from the rest of the system (host builds supply
// their own).
u64 printk_clock();
void *printk_early_alloc(size_t size);
void printk_early_free(void *p, size_t size);
unsigned int printk_possible_cpus();
bool panic_collecting_backtraces();
void printk_irq_work_queue(); // runs wake_up_klogd_work_func soon
// Sleeps on the readers' queue until cond(arg) holds; -EINTR when interrupted.
int printk_wait_readers(bool (*cond)(void *), void *arg);
bool printk_readers_waiting();
void printk_wake_readers();
bool printk_scheduler_running();
void printk_sleep_ms(unsigned int ms);
unsigned long printk_jiffies();
bool printk_syslog_capable();
void printk_synchronize_rcu();
bool is_printk_cpu_sync_owner();

// A sleeping lock until tasks switch: here a spinning one (nothing may wait
// on another task yet).
struct printk_mutex {
	int locked;
};
inline bool printk_mutex_trylock(printk_mutex *m)
{
	int old = 0;
	return __atomic_compare_exchange_n(&m->locked, &old, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}
inline void printk_mutex_lock(printk_mutex *m)
{
	while (!printk_mutex_trylock(m))
		__builtin_ia32_pause();
}
inline void printk_mutex_unlock(printk_mutex *m) { __atomic_store_n(&m->locked, 0, __ATOMIC_RELEASE); }

enum : int { MSG_FORMAT_DEFAULT = 0, MSG_FORMAT_SYSLOG = 1 };
extern int console_msg_format;
inline bool suppress_message_printing(int level) { return level >= console_loglevel && !ignore_loglevel; }
u64 syslog_seq_read();
bool printk_cpu_online();
void *printk_current_task();
// The console-initcall table.
void run_console_initcalls();
#ifdef KAVRO_HOST_TEST
void printk_console_reset();
void printk_console_keep_bootcon();
#endif
// Crash-dump notes: the lines are appended to the vmcoreinfo text.
__printf(1, 2) void vmcoreinfo_append_str(const char *fmt, ...);
void log_buf_vmcoreinfo_setup();
