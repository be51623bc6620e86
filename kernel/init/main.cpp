// Start-up of the kernel, in the fixed order every later subsystem relies on.
#include <kavro/boot_params.h>
#include <kavro/extable.h>
#include <kavro/hrtimer.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/irq.h>
#include <kavro/smp.h>
#include <kavro/workqueue.h>
#include <kavro/maple_tree.h>
#include <kavro/mmzone.h>
#include <kavro/panic.h>
#include <kavro/percpu.h>
#include <kavro/xarray.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/srcu.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/tick.h>
#include <kavro/timekeeping.h>
#include <kavro/timer.h>
#include <kavro/version.h>
#include <x86/cpufeature.h>
#include <x86/desc.h>
#include <x86/processor.h>
#include <x86/setup.h>
#include <x86/irq.h>
#include <x86/traps.h>

#ifdef KAVRO_KTEST
#include <kavro/ktest_runner.h>
#endif

namespace {
constexpr unsigned long STACK_END_MAGIC = 0x57AC6E9D;

const char kavro_banner[] = "Kavro version " KAVRO_RELEASE " (" KAVRO_BUILD_HOST ") (" KAVRO_COMPILER
			    ") #1 " KAVRO_BUILD_DATE "\n";

// The saved command line shown to readers, and the copy that parameter
// parsing may change. Stand-in for the boot-time allocator: static arrays.
char saved_command_line[COMMAND_LINE_SIZE];
unsigned saved_command_line_len;
char static_command_line[COMMAND_LINE_SIZE];

bool early_boot_irqs_disabled;

void set_task_stack_end_magic()
{
	*reinterpret_cast<unsigned long *>(init_stack) = STACK_END_MAGIC;
}

void setup_command_line(const char *command_line)
{
	strscpy(saved_command_line, boot_command_line, sizeof(saved_command_line));
	saved_command_line_len = strlen(saved_command_line);
	strscpy(static_command_line, command_line, sizeof(static_command_line));
}
} // namespace

const char *get_saved_command_line() { return saved_command_line; }

extern "C" [[noreturn]] void start_kernel()
{
	char *command_line;

	set_task_stack_end_magic();
	local_irq_disable();
	early_boot_irqs_disabled = true;

	pr_notice("%s", kavro_banner);
	setup_arch(&command_line);
	setup_command_line(command_line);
	setup_per_cpu_areas();
	pr_notice("Kernel command line: %s\n", saved_command_line);
	parse_early_param();
	parse_boot_command_line(static_command_line);
	sort_main_extable();
	trap_init();
	mm_core_init();
	sched_init();
	vsprintf_init_hashval();
	radix_tree_init();
	maple_tree_init();
	workqueue_init_early();
	rcu_init();
	early_irq_init();
	init_IRQ();
	tick_init();
	init_timers();
	srcu_init();
	hrtimers_init();
	softirq_init();
	timekeeping_init();
	time_init();
	kmem_cache_init_late();
	call_function_init();
	// Interrupt mode, the local APIC timer and the full TSC calibration.
	x86_late_time_init();
	check_boot_init_vars();
	calibrate_delay();
	// Full identification of the boot processor; mitigations and code
	// patching follow from it.
	arch_cpu_finalize_init();

	// Start-up goes on here as the subsystems arrive: memory, scheduler,
	// interrupts, timers, consoles, processes, and finally the first program.

	time_fs_initcalls();

#ifdef KAVRO_KTEST
	ktest_run_from_cmdline(saved_command_line);
#endif
	pr_notice("Kavro: start-up reaches no further yet; halting.\n");
	halt_forever();
}
