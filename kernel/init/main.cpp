// Start-up of the kernel, in the fixed order every later subsystem relies
// on: start_kernel on the boot processor, then process 1 (kernel_init)
// finishes start-up while the boot processor becomes its idle task.
#include <kavro/binfmts.h>
#include <kavro/async.h>
#include <kavro/boot_params.h>
#include <kavro/bug.h>
#include <kavro/cmdline.h>
#include <kavro/completion.h>
#include <kavro/console.h>
#include <kavro/cpu.h>
#include <kavro/errno.h>
#include <kavro/extable.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/hrtimer.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/irq.h>
#include <kavro/irqflags.h>
#include <kavro/kthread.h>
#include <kavro/maple_tree.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/mmzone.h>
#include <kavro/slab_internal.h>
#include <kavro/page_alloc.h>
#include <kavro/panic.h>
#include <kavro/percpu.h>
#include <kavro/pagemap.h>
#include <kavro/pidfs.h>
#include <kavro/proc_ns.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/sprintf.h>
#include <kavro/srcu.h>
#include <kavro/string.h>
#include <kavro/system_state.h>
#include <kavro/task_struct.h>
#include <kavro/tick.h>
#include <kavro/timekeeping.h>
#include <kavro/timer.h>
#include <kavro/version.h>
#include <kavro/workqueue.h>
#include <kavro/xarray.h>
#include <x86/cpufeature.h>
#include <x86/desc.h>
#include <x86/irq.h>
#include <x86/pgtable.h>
#include <x86/processor.h>
#include <x86/setup.h>
#include <x86/traps.h>

#include "init_steps.h"
#include "start_kernel.h"

#ifdef KAVRO_KTEST
#include <kavro/ktest_runner.h>
#endif

// True from the first instructions of start_kernel until interrupts are
// enabled for the first time; warning paths look at it.
bool early_boot_irqs_disabled;
void (*late_time_init)(void);
bool rodata_enabled = true;

namespace {
constexpr unsigned long STACK_END_MAGIC = 0x57AC6E9D;
constexpr size_t SAVED_COMMAND_LINE_ALIGN = 128;
constexpr int CONSOLE_LOGLEVEL_DEBUG = 10;
constexpr int CONSOLE_LOGLEVEL_QUIET = 4;

const char kavro_banner[] = "Kavro version " KAVRO_RELEASE " (" KAVRO_BUILD_HOST ") (" KAVRO_COMPILER
			    ") #1 " KAVRO_BUILD_DATE "\n";

// The saved command line shown to readers, and the copy that parameter
// parsing may change.
char *saved_command_line;
unsigned saved_command_line_len;
char *static_command_line;

DECLARE_COMPLETION(kthreadd_done);

void set_task_stack_end_magic()
{
	*reinterpret_cast<unsigned long *>(init_stack) = STACK_END_MAGIC;
}

void setup_command_line(const char *command_line)
{
	const size_t len = strlen(boot_command_line) + 1;

	saved_command_line = static_cast<char *>(memblock_alloc(len, SAVED_COMMAND_LINE_ALIGN));
	if (!saved_command_line)
		panic("%s: Failed to allocate %zu bytes\n", __func__, len);
	static_command_line = static_cast<char *>(memblock_alloc(len, SAVED_COMMAND_LINE_ALIGN));
	if (!static_command_line)
		panic("%s: Failed to allocate %zu bytes\n", __func__, len);
	strcpy(saved_command_line, boot_command_line);
	saved_command_line_len = strlen(saved_command_line);
	strscpy(static_command_line, command_line, len);
}

// An initial RAM disk the memory map placed below the usable low memory
// was overwritten by the kernel's own set-up.
// One log record holds about a thousand characters: a longer command line
// is printed in pieces of at most 900, broken at spaces where it can be,
// so that all of it reaches the log.
void print_command_line(const char *s)
{
	constexpr size_t PIECE = 900;
	size_t len = strlen(s);
	bool first = true;

	do {
		size_t n = len;
		if (n > PIECE) {
			n = PIECE;
			while (n > PIECE / 2 && s[n] != ' ')
				n--;
			if (s[n] != ' ')
				n = PIECE;
		}
		if (first)
			pr_notice("Kernel command line: %.*s\n", static_cast<int>(n), s);
		else
			pr_notice("Kernel command line (continued): %.*s\n", static_cast<int>(n), s);
		first = false;
		s += n;
		len -= n;
		while (*s == ' ') {
			s++;
			len--;
		}
	} while (len);
}

void check_initrd_overwritten()
{
	if (!initrd_start || initrd_below_start_ok)
		return;
	const unsigned long first_pfn = (initrd_start - PAGE_OFFSET) >> PAGE_SHIFT;
	if (first_pfn < min_low_pfn) {
		pr_crit("initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n", first_pfn, min_low_pfn);
		initrd_start = 0;
	}
}

int rodata_setup(char *str)
{
	if (!strcmp(str, "on"))
		rodata_enabled = true;
	else if (!strcmp(str, "off"))
		rodata_enabled = false;
	else
		pr_warn("Invalid option string for rodata: '%s'\n", str);
	return 0;
}

// The console log level words.
int debug_kernel(char *str)
{
	console_printk[0] = CONSOLE_LOGLEVEL_DEBUG;
	return 0;
}

int quiet_kernel(char *str)
{
	console_printk[0] = CONSOLE_LOGLEVEL_QUIET;
	return 0;
}

int loglevel(char *str)
{
	int newlevel;
	if (get_option(&str, &newlevel)) {
		console_printk[0] = newlevel;
		return 0;
	}
	return -EINVAL;
}

int run_init_process(const char *init_filename)
{
	argv_init[0] = init_filename;
	pr_info("Run %s as init process\n", init_filename);
	pr_debug("  with arguments:\n");
	for (const char *const *p = argv_init; *p; p++)
		pr_debug("    %s\n", *p);
	pr_debug("  with environment:\n");
	for (const char *const *p = envp_init; *p; p++)
		pr_debug("    %s\n", *p);
	return kernel_execve(init_filename, argv_init, envp_init);
}

int try_to_run_init_process(const char *init_filename)
{
	const int ret = run_init_process(init_filename);
	if (ret && ret != -ENOENT)
		pr_err("Starting init: %s exists but couldn't execute it (error %d)\n", init_filename, ret);
	return ret;
}

void do_basic_setup()
{
	driver_init();
	init_irq_proc();
	do_initcalls();
}

void kernel_init_freeable()
{
	// Every allocation flag is allowed from here on.
	gfp_allowed_mask = 0xffffff;
	set_cad_pid_to_current();

	smp_prepare_cpus(NR_CPUS);
	workqueue_init();
	init_mm_internals();
	rcu_init_tasks_generic();
	do_pre_smp_initcalls();

	smp_init();
	sched_init_smp();
	workqueue_init_topology();
	async_init();
	padata_init();
	page_alloc_init_late();

	do_basic_setup();

	wait_for_initramfs();
#ifdef KAVRO_KTEST
	// The in-kernel tests run here: in process context, with interrupts,
	// the tick and kernel threads working, the initial RAM file system
	// unpacked, before process 1 has descriptors, the root is mounted and
	// start-up memory goes.
	ktest_run_from_cmdline(saved_command_line);
#endif
	console_on_rootfs();

	if (init_eaccess(ramdisk_execute_command) != 0) {
		ramdisk_execute_command = nullptr;
		prepare_namespace();
	}
}

int kernel_init(void *unused)
{
	wait_for_completion(&kthreadd_done);
	kernel_init_freeable();

	async_synchronize_full();
	system_state = SYSTEM_FREEING_INITMEM;
	free_initmem();
	if (rodata_enabled) {
		flush_module_init_free_work();
		mark_rodata_ro();
	} else {
		pr_info("Kernel memory protection disabled.\n");
	}
	pti_finalize();
	system_state = SYSTEM_RUNNING;
	rcu_end_inkernel_boot();
	do_sysctl_args();

	if (ramdisk_execute_command) {
		const int ret = run_init_process(ramdisk_execute_command);
		if (!ret)
			return 0;
		pr_err("Failed to execute %s (error %d)\n", ramdisk_execute_command, ret);
	}
	if (execute_command) {
		const int ret = run_init_process(execute_command);
		if (!ret)
			return 0;
		panic("Requested init %s failed (error %d).", execute_command, ret);
	}
	static const char *const default_inits[] = {"/sbin/init", "/etc/init", "/bin/init", "/bin/sh"};
	for (const char *path : default_inits)
		if (!try_to_run_init_process(path))
			return 0;
	panic("No working init found.  Try passing init= option to kernel. "
	      "See Kavro Documentation/admin-guide/init.rst for guidance.");
}

[[noreturn]] void rest_init()
{
	rcu_scheduler_starting();

	// Process 1 first, so that it gets the first process id.
	int pid = user_mode_thread(kernel_init, nullptr, CLONE_FS);
	struct task_struct *tsk = find_task_by_vpid(pid);
	if (tsk) {
		// Pinned here until the scheduler's SMP set-up moves it.
		struct cpumask mask;
		cpumask_clear(&mask);
		cpumask_set_cpu(smp_processor_id(), &mask);
		set_cpus_allowed_ptr(tsk, &mask);
		tsk->flags |= PF_NO_SETAFFINITY;
	}

	pid = kernel_thread(kthreadd, nullptr, nullptr, CLONE_FS | CLONE_FILES);
	kthreadd_task = find_task_by_vpid(pid);

	system_state = SYSTEM_SCHEDULING;
	complete(&kthreadd_done);

	schedule_preempt_disabled();
	cpu_startup_entry(CPUHP_ONLINE);
}
} // namespace

void console_on_rootfs(void)
{
	struct file *file = filp_open("/dev/console", O_RDWR, 0);
	if (IS_ERR(file)) {
		pr_err("Warning: unable to open an initial console.\n");
		return;
	}
	for (int i = 0; i < 3; i++) {
		const int fd = get_unused_fd_flags(0);
		if (fd < 0)
			break;
		fd_install(static_cast<unsigned int>(fd), get_file(file));
	}
	fput(file);
}

early_param("rodata", rodata_setup);
early_param("debug", debug_kernel);
early_param("quiet", quiet_kernel);
early_param("loglevel", loglevel);

const char *get_saved_command_line() { return saved_command_line; }

extern "C" [[noreturn]] void start_kernel()
{
	char *command_line;

	set_task_stack_end_magic();
	smp_setup_processor_id();
	init_vmlinux_build_id();

	local_irq_disable();
	early_boot_irqs_disabled = true;

	boot_cpu_init();
	page_address_init();
	pr_notice("%s", kavro_banner);
	setup_arch(&command_line);
	jump_label_init();
	setup_boot_config();
	setup_command_line(command_line);
	setup_nr_cpu_ids();
	setup_per_cpu_areas();
	smp_prepare_boot_cpu();
	boot_cpu_hotplug_init();

	print_command_line(saved_command_line);
	parse_early_param();
	parse_boot_command_line(static_command_line);

	random_init_early(command_line);
	setup_log_buf(0);
	vfs_caches_init_early();
	sort_main_extable();
	trap_init();
	mm_core_init();
	poking_init();
	sched_init();

	if (WARN(!arch_irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n"))
		local_irq_disable();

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
	random_init();
	boot_init_stack_canary();
	perf_event_init();
	call_function_init();

	WARN(!arch_irqs_disabled(), "Interrupts were enabled early\n");
	early_boot_irqs_disabled = false;
	arch_local_irq_enable();

	kmem_cache_init_late();
	console_init();
	check_boot_init_vars();
	check_initrd_overwritten();

	setup_per_cpu_pageset();
	acpi_early_init();
	if (late_time_init)
		late_time_init();
	calibrate_delay();
	// Full identification of the boot processor; mitigations and code
	// patching follow from it.
	arch_cpu_finalize_init();
	pid_idr_init();
	anon_vma_init();
	thread_stack_cache_init();
	cred_init();
	fork_init();
	proc_caches_init();
	uts_ns_init();
	key_init();
	net_ns_init();
	vfs_caches_init();
	pagecache_init();
	signals_init();
	seq_file_init();
	proc_root_init();
	nsfs_init();
	pidfs_init();
	acpi_subsystem_init();
	arch_post_acpi_subsys_init();

#ifdef KAVRO_KTEST
	// The early suites check behaviour from before interrupts first come on,
	// so they run in that state.
	arch_local_irq_disable();
	early_boot_irqs_disabled = true;
	ktest_run_early_from_cmdline(saved_command_line);
	early_boot_irqs_disabled = false;
	arch_local_irq_enable();
#endif
	rest_init();
}
