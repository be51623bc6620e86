// Services that warnings, oopses and stack dumps call, for as long as their
// own subsystems are not built. Each is weak so that the real one replaces
// it without further change.
#include <kavro/bug.h>
#include <kavro/context_tracking.h>
#include <kavro/cpumask.h>
#include <kavro/dump_stack.h>
#include <kavro/extable.h>
#include <kavro/kallsyms.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>
#include <x86/page.h>
#include <x86/processor.h>
#include <x86/ptrace.h>
#include <x86/setup.h>
#include <x86/unwind.h>

extern "C" char _sinittext[], _einittext[];

namespace {
constexpr unsigned long THREAD_SIZE = 8192;

unsigned long tainted_mask;

struct context_tracking boot_cpu_context_tracking = {CT_RCU_WATCHING};

// Owner of the printk processor lock (-1: free) and its nesting depth.
int printk_cpu_sync_owner = -1;
int printk_cpu_sync_nested;

// One letter per taint, in taint-number order.
constexpr char taint_letters[TAINT_FLAGS_COUNT + 1] = "PFSRMBUDAWCIOELKXTN";
const char *const taint_names[TAINT_FLAGS_COUNT] = {
	"PROPRIETARY_MODULE", "FORCED_MODULE", "CPU_OUT_OF_SPEC", "FORCED_RMMOD", "MACHINE_CHECK",
	"BAD_PAGE", "USER", "DIE", "OVERRIDDEN_ACPI_TABLE", "WARN", "CRAP", "FIRMWARE_WORKAROUND",
	"OOT_MODULE", "UNSIGNED_MODULE", "SOFTLOCKUP", "LIVEPATCH", "AUX", "RANDSTRUCT", "TEST",
};
} // namespace

// Stand-in until processors are brought up: the boot processor is the only one.
__weak int raw_smp_processor_id() { return static_cast<int>(smp_processor_id()); }
// Stand-in until context tracking exists: RCU always watches the boot processor.
__weak struct context_tracking *this_cpu_context_tracking() { return &boot_cpu_context_tracking; }

// Stand-in until tasks exist: everything runs as the first task.
__weak int task_pid_nr_current() { return 0; }
__weak unsigned int current_euid_value() { return 0; }
__weak const char *current_comm() { return "swapper/0"; }
// Stand-in until work queues and stop-machine exist: no task is a worker.
__weak void print_worker_info(const char *, struct task_struct *) {}
__weak void print_stop_info(const char *, struct task_struct *) {}
// Stand-in until the scheduler exists: no idle routine to recognise.
__weak bool cpu_in_idle(unsigned long) { return false; }

__weak unsigned long arch_local_irq_save()
{
	unsigned long flags = native_save_fl();
	local_irq_disable();
	return flags;
}
__weak void arch_local_irq_restore(unsigned long flags)
{
	if (flags & 0x200)
		local_irq_enable();
}

// Stand-in until the full log exists: a re-entrant owner lock, no deferred output.
__weak bool __printk_cpu_sync_try_get()
{
	const int cpu = raw_smp_processor_id();
	int old = -1;

	if (__atomic_compare_exchange_n(&printk_cpu_sync_owner, &old, cpu, false, __ATOMIC_ACQUIRE,
					__ATOMIC_RELAXED) ||
	    old == cpu) {
		printk_cpu_sync_nested++;
		return true;
	}
	return false;
}
__weak void __printk_cpu_sync_wait()
{
	while (__atomic_load_n(&printk_cpu_sync_owner, __ATOMIC_RELAXED) != -1)
		asm volatile("pause" ::: "memory");
}
__weak void __printk_cpu_sync_put()
{
	if (--printk_cpu_sync_nested == 0)
		__atomic_store_n(&printk_cpu_sync_owner, -1, __ATOMIC_RELEASE);
}
__weak void printk_trigger_flush() {}
__weak void console_verbose() {}
__weak void console_unblank() {}
__weak void wake_up_klogd() {}
// Stand-in until modules can be loaded: none to list, none to search.
__weak void print_modules() {}
__weak const struct exception_table_entry *search_module_extables(unsigned long) { return nullptr; }
// Stand-in until crash kernels can be loaded.
__weak bool kexec_crash_loaded() { return false; }
// Stand-in until panic records its processor: no processor is handling one.
__weak bool panic_on_this_cpu() { return false; }

// Stand-in until the taint code exists: the mask and its two texts.
__weak void add_taint(unsigned flag, enum lockdep_ok)
{
	if (flag < TAINT_FLAGS_COUNT)
		__atomic_fetch_or(&tainted_mask, 1UL << flag, __ATOMIC_RELAXED);
}
__weak unsigned long get_taint() { return tainted_mask; }
__weak const char *print_tainted()
{
	static char buf[TAINT_FLAGS_COUNT + 16];

	if (!tainted_mask)
		return "Not tainted";
	char *s = buf + scnprintf(buf, sizeof(buf), "Tainted: ");
	for (unsigned i = 0; i < TAINT_FLAGS_COUNT; i++)
		*s++ = (tainted_mask >> i) & 1 ? taint_letters[i] : (i == 0 ? 'G' : ' ');
	*s = '\0';
	return buf;
}
__weak const char *print_tainted_verbose()
{
	static char buf[512];
	int len = scnprintf(buf, sizeof(buf), "Tainted:");

	for (unsigned i = 0; i < TAINT_FLAGS_COUNT; i++)
		if ((tainted_mask >> i) & 1)
			len += scnprintf(buf + len, sizeof(buf) - len, " [%c]=%s", taint_letters[i], taint_names[i]);
	return buf;
}

// Stand-in until symbols are loaded: addresses print as numbers.
__weak int sprint_symbol(char *buffer, unsigned long address) { return sprintf(buffer, "0x%lx", address); }
__weak int sprint_symbol_build_id(char *buffer, unsigned long address) { return sprint_symbol(buffer, address); }
__weak int sprint_symbol_no_offset(char *buffer, unsigned long address) { return sprint_symbol(buffer, address); }
__weak int sprint_backtrace(char *buffer, unsigned long address) { return sprint_symbol(buffer, address); }
__weak int sprint_backtrace_build_id(char *buffer, unsigned long address) { return sprint_symbol(buffer, address); }

__weak int core_kernel_text(unsigned long addr)
{
	return (addr >= reinterpret_cast<unsigned long>(_stext) && addr < reinterpret_cast<unsigned long>(_etext)) ||
	       (addr >= reinterpret_cast<unsigned long>(_sinittext) &&
		addr < reinterpret_cast<unsigned long>(_einittext));
}
__weak int __kernel_text_address(unsigned long addr) { return core_kernel_text(addr); }


// Stand-in until the warning code of the panic machinery exists: the
// report, the register or stack dump and the taint; no panic_on_warn yet.
__weak void __warn(const char *file, int line, void *caller, unsigned taint, struct pt_regs *regs,
		   struct warn_args *args)
{
	if (file)
		pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", raw_smp_processor_id(), task_pid_nr_current(),
			file, line, caller);
	else
		pr_warn("WARNING: CPU: %d PID: %d at %pS\n", raw_smp_processor_id(), task_pid_nr_current(), caller);
	if (args)
		vprintk(args->fmt, args->args);
	print_modules();
	if (regs)
		show_regs(regs);
	else
		dump_stack();
	pr_warn("---[ end trace %016llx ]---\n", 0ULL);
	add_taint(taint, LOCKDEP_STILL_OK);
}

// Stand-in until the fault fix-up code exists: the common handler types;
// any other leaves the fault unhandled.
