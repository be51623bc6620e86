// Panic, oopses, warnings and taint: the knobs and the panic state that
// printk, the consoles and the fault paths consult. panic() itself, the
// taint calls and __warn are declared in kavro/bug.h.
#pragma once

#include <kavro/notifier.h>
#include <kavro/types.h>
#include <x86/tsc.h>

struct pt_regs;

// Seconds to wait before rebooting after a panic: > 0 wait, < 0 at once, 0 stay.
extern int panic_timeout;
extern int panic_on_oops;
extern int panic_on_warn;
extern unsigned int warn_limit;
extern unsigned long panic_print;
extern int pause_on_oops;
extern bool crash_kexec_post_notifiers;
extern int sysctl_oops_all_cpu_backtrace;
extern unsigned long panic_on_taint;
extern bool panic_on_taint_nousertaint;
// The reboot mode a panic reboot uses instead of reboot_mode (-1: none).
extern int panic_reboot_mode;
// Blinks a light in the panic loop; returns the milliseconds it took.
extern long (*panic_blink)(int state);
// Called once with event 0 and the panic message.
extern struct atomic_notifier_head panic_notifier_list;

// panic_print bits.
enum : unsigned long {
	PANIC_PRINT_TASK_INFO = 0x01,
	PANIC_PRINT_MEM_INFO = 0x02,
	PANIC_PRINT_TIMER_INFO = 0x04,
	PANIC_PRINT_LOCK_INFO = 0x08,
	PANIC_PRINT_FTRACE_INFO = 0x10,
	PANIC_PRINT_ALL_PRINTK_MSG = 0x20,
	PANIC_PRINT_ALL_CPU_BT = 0x40,
	PANIC_PRINT_BLOCKED_TASKS = 0x80,
};

// The processor handling a panic, -1 while none is.
constexpr int PANIC_CPU_INVALID = -1;
bool panic_try_start();
void panic_reset();
bool panic_in_progress();
bool panic_on_this_cpu();
bool panic_on_other_cpu();
[[noreturn]] void panic_smp_self_stop();
// A panic from NMI context: returns when this processor panics already.
void nmi_panic(struct pt_regs *regs, const char *msg);
void check_panic_on_warn(const char *origin);

int test_taint(unsigned flag);
// Bit 0 is reserved; the defined flags are bits 1 to 18.
constexpr unsigned long TAINT_DEFINED_MASK = ((1UL << 19) - 1) & ~1UL;

// The taint table: letter, name and whether the flag also applies per module.
struct taint_flag {
	char c_true;
	bool module;
	const char *desc;
};
extern const struct taint_flag taint_flags[19];
// Room for the taint texts: the plain form is short; the verbose form with
// every flag set takes 292 characters.
constexpr size_t TAINT_TEXT_SIZE = 152;
constexpr size_t TAINT_TEXT_VERBOSE_SIZE = 320;
// The taint text of mask into buf: "Not tainted" or
// "Tainted: " with one column per flag, or the "[L]=NAME" list when verbose.
const char *format_taint(char *buf, size_t size, unsigned long mask, bool verbose);
// A user's request to add the defined flags of value: -1 without the
// administrator capability, -22 for a value that would trip panic_on_taint
// in no-user-taint mode; flags are only ever added.
int taint_from_user(unsigned long value);

void oops_enter();
void oops_exit();
bool oops_may_print();

// The in-kernel test runner's hook: a panic ends the test machine.
extern void (*panic_exit_hook)(void);

// Delay-loop calibration.
void calibrate_delay();
void calibration_delay_done();
