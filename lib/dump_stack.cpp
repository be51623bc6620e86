// Stack dumps and the identification line that starts every report.
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/version.h>

namespace {
const char release_text[] = KAVRO_RELEASE;
const char version_text[] = "#1 " KAVRO_BUILD_DATE;

// Takes the printk processor lock with interrupts off; returns the saved
// interrupt state.
unsigned long printk_cpu_sync_get_irqsave()
{
	for (;;) {
		unsigned long flags = arch_local_irq_save();
		if (__printk_cpu_sync_try_get())
			return flags;
		arch_local_irq_restore(flags);
		__printk_cpu_sync_wait();
	}
}
} // namespace

// The machine's name for reports, set once at start-up (the firmware tables
// give vendor and product).
char arch_description[128];

void dump_stack_set_arch_desc(const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	vsnprintf(arch_description, sizeof(arch_description), fmt, args);
	va_end(args);
}

void dump_stack_print_info(const char *log_lvl)
{
	printk("%sCPU: %d UID: %u PID: %d Comm: %.20s %s%s %s %.*s%s\n", log_lvl, raw_smp_processor_id(),
	       current_euid_value(), task_pid_nr_current(), current_comm(),
	       kexec_crash_loaded() ? "Kdump: loaded " : "", print_tainted(), release_text,
	       static_cast<int>(strcspn(version_text, " ")), version_text, "");

	if (get_taint())
		printk("%s%s\n", log_lvl, print_tainted_verbose());
	if (arch_description[0] != '\0')
		printk("%sHardware name: %s\n", log_lvl, arch_description);

	print_worker_info(log_lvl, nullptr);
	print_stop_info(log_lvl, nullptr);
}

// The same lines before a register dump.
void show_regs_print_info(const char *log_lvl)
{
	dump_stack_print_info(log_lvl);
}

void dump_stack_lvl(const char *log_lvl)
{
	unsigned long flags = 0;
	bool locked = false;

	// A processor handling a panic does not wait for anyone.
	if (!panic_on_this_cpu()) {
		flags = printk_cpu_sync_get_irqsave();
		locked = true;
	}

	dump_stack_print_info(log_lvl);
	show_stack(nullptr, nullptr, log_lvl);

	if (locked) {
		__printk_cpu_sync_put();
		arch_local_irq_restore(flags);
	}
}

void dump_stack()
{
	dump_stack_lvl(KERN_DEFAULT);
}
