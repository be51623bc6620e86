// Consoles: where kernel log records are written.
#pragma once

#include <kavro/types.h>

enum : short {
	CON_PRINTBUFFER = 1, // replay the log so far when registered
	CON_CONSDEV = 2,     // its tty is /dev/console; only the first console has it
	CON_ENABLED = 4,
	CON_BOOT = 8,        // a boot console, dropped when a real one starts
	CON_ANYTIME = 16,    // may be called on a processor not yet online
	CON_BRL = 32,        // braille console: never gets log output
	CON_EXTENDED = 64,   // gets records in the kmsg line format
	CON_SUSPENDED = 128,
	CON_NBCON = 256,     // non-blocking console
};

struct tty_driver;

// console_printk[]: console level, default message level, minimum and
// default console level.
extern "C" {
extern int console_printk[4];
}
#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])
constexpr int CONSOLE_LOGLEVEL_DEFAULT = 7;
constexpr int CONSOLE_LOGLEVEL_DEBUG = 10;
// While set, printk drops all output.
extern bool printk_suppressed;

// The first six members keep their places so that drivers can list them
// in order; the rest are optional operations and the log's own state.
struct console {
	char name[16];
	void (*write)(struct console *con, const char *text, unsigned int len);
	short flags;
	short index; // -1 until registered
	struct console *next; // the console list
	void *data;
	int (*read)(struct console *con, char *buf, unsigned int len);
	struct tty_driver *(*device)(struct console *con, int *index);
	void (*unblank)();
	int (*setup)(struct console *con, char *options);
	int (*exit)(struct console *con);
	int (*match)(struct console *con, char *name, int idx, char *options);
	unsigned int cflag, ispeed, ospeed;
	u64 seq;               // next record to print
	unsigned long dropped; // records lost since the last one printed
};

void register_console(struct console *con);
int unregister_console(struct console *con);
int unregister_console_locked(struct console *con);

extern struct console *early_console;
extern struct console *console_list;

void console_list_lock();
void console_list_unlock();
int console_srcu_read_lock();
void console_srcu_read_unlock(int cookie);
#define for_each_console(con) for ((con) = console_list; (con); (con) = (con)->next)

void console_lock();
int console_trylock();
void console_unlock();
int is_console_locked();
void console_conditional_schedule();

int add_preferred_console(const char *name, short idx, char *options);
int match_devname_and_update_preferred_console(const char *devname, const char *name, short idx);
int console_setup(char *str);
void console_force_preferred_locked(struct console *con);
void console_stop(struct console *con);
void console_start(struct console *con);
void suspend_console();
void resume_console();
void console_unblank();
struct tty_driver *console_device(int *index);
bool pr_flush(int timeout_ms, bool reset_on_progress);
void console_flush_on_panic(int mode);
void printk_legacy_allow_panic_sync();
void console_try_replay_all();
int console_cpu_notify(unsigned int cpu);
void console_verbose();
void console_init();
