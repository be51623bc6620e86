// The kernel's last line: panic stops the machine in an orderly,
// single-processor way; oops_enter/oops_exit bracket a fatal fault report;
// __warn reports recoverable inconsistencies; the taint mask records that
// the kernel's state can no longer be fully relied on.
#include <kavro/bug.h>
#include <kavro/delay.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/kstrtox.h>
#include <kavro/moduleparam.h>
#include <kavro/panic.h>
#include <kavro/printk.h>
#include <kavro/reboot.h>
#include <kavro/spinlock.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include <kavro/preempt.h>
#include <x86/io.h>
#include <x86/processor.h>

#include "panic_internal.h"

int panic_timeout = 1;
int panic_on_warn;
unsigned int warn_limit;
unsigned long panic_print;
int pause_on_oops;
bool crash_kexec_post_notifiers;
int sysctl_oops_all_cpu_backtrace;
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);
void (*panic_exit_hook)(void);

namespace {
constexpr long PANIC_TIMER_STEP = 100;
constexpr long PANIC_BLINK_SPD = 18;

int panic_cpu = PANIC_CPU_INVALID;
int warn_count;
unsigned long tainted_mask;

long no_blink(int) { return 0; }

// Pause-on-oops state.
DEFINE_SPINLOCK(pause_on_oops_lock);
bool pause_on_oops_flag;
int spin_counter;

void do_oops_enter_exit()
{
	unsigned long flags;

	if (!pause_on_oops)
		return;
	spin_lock_irqsave(&pause_on_oops_lock, flags);
	if (!pause_on_oops_flag) {
		// Nothing is printing an oops: this processor does.
		pause_on_oops_flag = true;
	} else if (!spin_counter) {
		// This processor counts the pause down for everyone.
		spin_counter = pause_on_oops;
		do {
			spin_unlock(&pause_on_oops_lock);
			mdelay(1000);
			spin_lock(&pause_on_oops_lock);
		} while (--spin_counter);
		pause_on_oops_flag = false;
	} else {
		// Another processor counts down: wait for it.
		while (spin_counter) {
			spin_unlock(&pause_on_oops_lock);
			mdelay(1);
			spin_lock(&pause_on_oops_lock);
		}
	}
	spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

void panic_print_sys_info()
{
	if (panic_print & PANIC_PRINT_TASK_INFO)
		show_state_filter(0);
	if (panic_print & PANIC_PRINT_MEM_INFO)
		show_mem();
	if (panic_print & PANIC_PRINT_TIMER_INFO)
		sysrq_timer_list_show();
	if (panic_print & PANIC_PRINT_BLOCKED_TASKS)
		show_state_filter(TASK_UNINTERRUPTIBLE);
}
} // namespace

long (*panic_blink)(int state);

const char *print_tainted()
{
	static char buf[TAINT_TEXT_SIZE];
	return format_taint(buf, sizeof(buf), tainted_mask, false);
}

const char *print_tainted_verbose()
{
	static char buf[TAINT_TEXT_VERBOSE_SIZE];
	return format_taint(buf, sizeof(buf), tainted_mask, true);
}

int test_taint(unsigned flag) { return flag < TAINT_FLAGS_COUNT && ((READ_ONCE(tainted_mask) >> flag) & 1); }

unsigned long get_taint() { return READ_ONCE(tainted_mask); }

void add_taint(unsigned flag, enum lockdep_ok lockdep_ok)
{
	if (flag == 0 || flag >= TAINT_FLAGS_COUNT)
		return;
	if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
		pr_warn("Disabling lock debugging due to kernel taint\n");
	__atomic_fetch_or(&tainted_mask, 1UL << flag, __ATOMIC_RELAXED);
	if (READ_ONCE(tainted_mask) & panic_on_taint) {
		panic_on_taint = 0;
		panic("panic_on_taint set ...");
	}
}

bool panic_try_start()
{
	int old = PANIC_CPU_INVALID;
	return __atomic_compare_exchange_n(&panic_cpu, &old, raw_smp_processor_id(), false, __ATOMIC_SEQ_CST,
					   __ATOMIC_SEQ_CST);
}

void panic_reset() { __atomic_store_n(&panic_cpu, PANIC_CPU_INVALID, __ATOMIC_SEQ_CST); }

bool panic_in_progress() { return __atomic_load_n(&panic_cpu, __ATOMIC_RELAXED) != PANIC_CPU_INVALID; }

bool panic_on_this_cpu() { return __atomic_load_n(&panic_cpu, __ATOMIC_RELAXED) == raw_smp_processor_id(); }

bool panic_on_other_cpu() { return panic_in_progress() && !panic_on_this_cpu(); }

void panic_smp_self_stop()
{
	for (;;)
		cpu_relax();
}

void nmi_panic(struct pt_regs *regs, const char *msg)
{
	int old = PANIC_CPU_INVALID;
	const int cpu = raw_smp_processor_id();

	if (__atomic_compare_exchange_n(&panic_cpu, &old, cpu, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
		panic("%s", msg);
	else if (old != cpu)
		nmi_panic_self_stop(regs);
}

void check_panic_on_warn(const char *origin)
{
	if (panic_on_warn)
		panic("%s: panic_on_warn set ...\n", origin);
	const unsigned int count = static_cast<unsigned int>(__atomic_add_fetch(&warn_count, 1, __ATOMIC_RELAXED));
	if (warn_limit && count >= warn_limit)
		panic("%s: system warned too often (kernel.warn_limit is %d)", origin, warn_limit);
}

unsigned int warn_count_read() { return static_cast<unsigned int>(__atomic_load_n(&warn_count, __ATOMIC_RELAXED)); }

extern "C" void panic(const char *fmt, ...)
{
	static char buf[1024];
	va_list args;
	long i, i_next = 0, len;
	int state = 0;
	const bool post_notifiers = crash_kexec_post_notifiers;

	// A warning on the way down must not start a second panic.
	if (panic_on_warn)
		panic_on_warn = 0;

	local_irq_disable();
	preempt_disable();

	// One processor handles the panic; any other that gets here stops.
	if (!panic_try_start() && panic_on_other_cpu())
		panic_smp_self_stop();

	console_verbose();
	bust_spinlocks(1);
	va_start(args, fmt);
	len = vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	if (len && buf[len - 1] == '\n')
		buf[len - 1] = '\0';
	pr_emerg("Kernel panic - not syncing: %s\n", buf);
	if (panic_exit_hook)
		panic_exit_hook();

	if (!post_notifiers)
		__crash_kexec(nullptr);

	if (panic_print & PANIC_PRINT_ALL_CPU_BT)
		trigger_all_cpu_backtrace();
	if (post_notifiers)
		crash_smp_send_stop();
	else
		smp_send_stop();

	printk_legacy_allow_panic_sync();
	atomic_notifier_call_chain(&panic_notifier_list, 0, buf);
	panic_print_sys_info();
	kmsg_dump_desc(KMSG_DUMP_PANIC, buf);

	if (post_notifiers)
		__crash_kexec(nullptr);

	console_unblank();
	debug_locks_off();
	console_flush_on_panic(CONSOLE_FLUSH_PENDING);
	if (panic_print & PANIC_PRINT_ALL_PRINTK_MSG)
		console_flush_on_panic(CONSOLE_REPLAY_ALL);

	if (!panic_blink)
		panic_blink = no_blink;

	if (panic_timeout > 0) {
		// The timer may be dead: wait with the calibrated delay loop.
		pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
		for (i = 0; i < panic_timeout * 1000L; i += PANIC_TIMER_STEP) {
			touch_nmi_watchdog();
			if (i >= i_next) {
				i += panic_blink(state ^= 1);
				i_next = i + 3600 / PANIC_BLINK_SPD;
			}
			mdelay(PANIC_TIMER_STEP);
		}
	}
	if (panic_timeout != 0) {
		if (panic_reboot_mode != -1)
			reboot_mode = static_cast<enum reboot_mode>(panic_reboot_mode);
		emergency_restart();
	}

	pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", buf);
	suppress_printk = 1;
	console_flush_on_panic(CONSOLE_FLUSH_PENDING);
	nbcon_atomic_flush_unsafe();

	local_irq_enable();
	for (i = 0;; i += PANIC_TIMER_STEP) {
		touch_nmi_watchdog();
		if (i >= i_next) {
			i += panic_blink(state ^= 1);
			i_next = i + 3600 / PANIC_BLINK_SPD;
		}
		mdelay(PANIC_TIMER_STEP);
	}
}

void oops_enter()
{
	nbcon_cpu_emergency_enter();
	debug_locks_off();
	do_oops_enter_exit();
	if (sysctl_oops_all_cpu_backtrace)
		trigger_all_cpu_backtrace();
}

void oops_exit()
{
	do_oops_enter_exit();
	pr_warn("---[ end trace %016llx ]---\n", 0ULL);
	nbcon_cpu_emergency_exit();
	kmsg_dump_desc(KMSG_DUMP_OOPS, nullptr);
}

bool oops_may_print() { return !READ_ONCE(pause_on_oops_flag); }

void __warn(const char *file, int line, void *caller, unsigned taint, struct pt_regs *regs, struct warn_args *args)
{
	nbcon_cpu_emergency_enter();
	if (file)
		pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", raw_smp_processor_id(), task_pid_nr_current(), file,
			line, caller);
	else
		pr_warn("WARNING: CPU: %d PID: %d at %pS\n", raw_smp_processor_id(), task_pid_nr_current(), caller);
	if (args)
		vprintk(args->fmt, args->args);
	print_modules();
	if (regs) {
		show_regs(regs);
		check_panic_on_warn("kernel");
	} else {
		check_panic_on_warn("kernel");
		dump_stack();
	}
	pr_warn("---[ end trace %016llx ]---\n", 0ULL);
	add_taint(taint, LOCKDEP_STILL_OK);
	nbcon_cpu_emergency_exit();
}

extern "C" void __warn_printk(const char *fmt, ...)
{
	va_list args;

	pr_warn(CUT_HERE);
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

// Boot parameters.

// "panic=" on the command line and the module parameter of the same name;
// a value that is not a number is reported as invalid for it.
core_param(panic, panic_timeout, int, 0644);

static int panic_on_warn_setup(char *str)
{
	panic_on_warn = 1;
	return 1;
}
__setup("panic_on_warn", panic_on_warn_setup);

static int pause_on_oops_setup(char *str)
{
	return str && !kstrtoint(str, 0, &pause_on_oops) ? 1 : 0;
}
__setup("pause_on_oops=", pause_on_oops_setup);

static int crash_kexec_post_notifiers_setup(char *str)
{
	crash_kexec_post_notifiers = true;
	return 1;
}
__setup("crash_kexec_post_notifiers", crash_kexec_post_notifiers_setup);

static int panic_print_setup(char *str)
{
	return str && !kstrtoul(str, 0, &panic_print) ? 1 : 0;
}
__setup("panic_print=", panic_print_setup);

// "panic_on_taint=MASK[,nousertaint]", MASK in hexadecimal.
int panic_on_taint_setup(char *s)
{
	char *taint_str;
	unsigned long mask;

	if (!s)
		return -EINVAL;
	taint_str = strsep(&s, ",");
	if (kstrtoul(taint_str, 16, &mask))
		return -EINVAL;
	mask &= TAINT_DEFINED_MASK;
	if (!mask)
		return -EINVAL;
	panic_on_taint = mask;
	if (s && !strcmp(s, "nousertaint"))
		panic_on_taint_nousertaint = true;
	pr_info("panic_on_taint: bitmask=0x%lx nousertaint_mode=%s\n", panic_on_taint,
		panic_on_taint_nousertaint ? "enabled" : "disabled");
	return 0;
}
early_param("panic_on_taint", panic_on_taint_setup);

static int oops_setup(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "panic"))
		panic_on_oops = 1;
	return 0;
}
early_param("oops", oops_setup);

namespace {
const struct ctl_table kern_panic_table[] = {
	{"oops_all_cpu_backtrace", &sysctl_oops_all_cpu_backtrace, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, SYSCTL_ONE},
	{"warn_limit", &warn_limit, sizeof(unsigned int), 0644, proc_douintvec, nullptr, nullptr, nullptr},
};

int __init kernel_panic_sysctls_init()
{
	__register_sysctl_init("kernel", kern_panic_table, "kern_panic_table", ARRAY_SIZE(kern_panic_table));
	return 0;
}
} // namespace
late_initcall(kernel_panic_sysctls_init);
