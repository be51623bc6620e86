// Host stand-ins for the services that bug reports, stack dumps and NMI
// backtraces call: the trap that turns a bug site into a report, the
// warning report itself, taint, the task and processor identity, interrupt
// masking and the printk processor lock. Host programs run in user mode,
// so each keeps just enough state for tests to see what was asked of it.
// All are weak: a service's own host implementation replaces its stand-in.
#include <kavro/bug.h>
#include <kavro/context_tracking.h>
#include <kavro/cpumask.h>
#include <kavro/dump_stack.h>
#include <kavro/extable.h>
#include <kavro/kallsyms.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>
#include <x86/ptrace.h>
#include "bits_services.h"
#include "host_layer.h"
#include "report_services.h"

namespace {
int this_cpu;
bool panicking;
bool kexec_loaded;
unsigned long idle_start, idle_end;
bool irqs_off;
int irq_save_count;
int lock_owner = -1;
int lock_nested;
int lock_takes;
int udelays;
int flushes;
int verbose;
int unblanks;
int klogd;
unsigned long tainted_mask;
host::report::warn_record warn_rec;
struct context_tracking ct_state[NR_CPUS] = {{CT_RCU_WATCHING}, {CT_RCU_WATCHING}, {CT_RCU_WATCHING},
					     {CT_RCU_WATCHING}};

constexpr char taint_letters[TAINT_FLAGS_COUNT + 1] = "PFSRMBUDAWCIOELKXTN";
} // namespace

namespace host::report {
void reset()
{
	this_cpu = 0;
	host::set_this_cpu(0);
	panicking = false;
	kexec_loaded = false;
	idle_start = idle_end = 0;
	irqs_off = false;
	irq_save_count = 0;
	lock_owner = -1;
	lock_nested = 0;
	lock_takes = udelays = flushes = verbose = unblanks = klogd = 0;
	tainted_mask = 0;
	warn_rec = {};
	for (auto &ct : ct_state)
		ct.state = CT_RCU_WATCHING;
}
// The report code and the rest of the library see one current processor.
void set_cpu(int cpu)
{
	this_cpu = cpu;
	host::set_this_cpu(cpu);
}
void set_panic_cpu(bool p) { panicking = p; }
void set_kexec_loaded(bool loaded) { kexec_loaded = loaded; }
void set_idle_range(unsigned long start, unsigned long end)
{
	idle_start = start;
	idle_end = end;
}
bool irqs_disabled() { return irqs_off; }
int irq_saves() { return irq_save_count; }
int printk_lock_owner() { return lock_owner; }
int printk_lock_takes() { return lock_takes; }
int udelay_calls() { return udelays; }
int flush_calls() { return flushes; }
int verbose_calls() { return verbose; }
int unblank_calls() { return unblanks; }
int klogd_wakeups() { return klogd; }
const warn_record &last_warn() { return warn_rec; }
void run_nmi_on(int cpu, struct pt_regs *regs)
{
	int saved = this_cpu;
	set_cpu(cpu);
	nmi_cpu_backtrace(regs);
	set_cpu(saved);
}
} // namespace host::report

// The invalid-opcode handler's part: what a trap site means.
void host_bug_trap(unsigned long bugaddr)
{
	switch (report_bug(bugaddr, nullptr)) {
	case BUG_TRAP_TYPE_WARN:
		return;
	case BUG_TRAP_TYPE_BUG:
		// The oops that ends the task: a host program can only stop.
		panic("kernel BUG at %px", reinterpret_cast<void *>(bugaddr));
	case BUG_TRAP_TYPE_NONE:
		break;
	}
	panic("invalid opcode at %lx", bugaddr);
}

__weak void __warn(const char *file, int line, void *caller, unsigned taint, struct pt_regs *regs,
	    struct warn_args *args)
{
	warn_rec = {file, line, caller, taint, regs,
		    (ct_state[this_cpu].state & CT_RCU_WATCHING) != 0};
	host::note_warning();
	if (file)
		pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", this_cpu, 0, file, line, caller);
	else
		pr_warn("WARNING: CPU: %d PID: %d at %pS\n", this_cpu, 0, caller);
	if (args)
		vprintk(args->fmt, args->args);
	if (regs)
		show_regs(regs);
	else
		dump_stack();
	pr_warn("---[ end trace %016llx ]---\n", 0ULL);
	add_taint(taint, LOCKDEP_STILL_OK);
}

__weak int raw_smp_processor_id() { return static_cast<int>(smp_processor_id()); }
__weak struct context_tracking *this_cpu_context_tracking() { return &ct_state[this_cpu]; }
__weak int task_pid_nr_current() { return 0; }
__weak unsigned int current_euid_value() { return 0; }
__weak const char *current_comm() { return "swapper/0"; }
__weak void print_worker_info(const char *, struct task_struct *) {}
__weak void print_stop_info(const char *, struct task_struct *) {}
__weak bool cpu_in_idle(unsigned long pc) { return pc >= idle_start && pc < idle_end; }

__weak unsigned long arch_local_irq_save()
{
	unsigned long flags = irqs_off ? 0 : 0x200;
	irqs_off = true;
	irq_save_count++;
	return flags;
}
__weak void arch_local_irq_restore(unsigned long flags) { irqs_off = !(flags & 0x200); }
__weak void __udelay(unsigned long) { udelays++; }

__weak bool __printk_cpu_sync_try_get()
{
	if (lock_owner != -1 && lock_owner != this_cpu)
		return false;
	lock_owner = this_cpu;
	lock_nested++;
	lock_takes++;
	return true;
}
__weak void __printk_cpu_sync_wait() {}
__weak void __printk_cpu_sync_put()
{
	if (--lock_nested == 0)
		lock_owner = -1;
}
__weak void printk_trigger_flush() { flushes++; }
__weak void console_verbose() { verbose++; }
__weak void console_unblank() { unblanks++; }
__weak void wake_up_klogd() { klogd++; }
__weak void print_modules() {}
__weak const struct exception_table_entry *search_module_extables(unsigned long) { return nullptr; }
__weak bool kexec_crash_loaded() { return kexec_loaded; }
__weak bool panic_on_this_cpu() { return panicking; }

__weak void add_taint(unsigned flag, enum lockdep_ok)
{
	if (flag < TAINT_FLAGS_COUNT)
		tainted_mask |= 1UL << flag;
}
__weak unsigned long get_taint() { return tainted_mask; }
__weak const char *print_tainted()
{
	static char buf[64];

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
	static char buf[128];
	int len = scnprintf(buf, sizeof(buf), "Tainted:");

	for (unsigned i = 0; i < TAINT_FLAGS_COUNT; i++)
		if ((tainted_mask >> i) & 1)
			len += scnprintf(buf + len, sizeof(buf) - len, " [%c]", taint_letters[i]);
	return buf;
}

__weak int sprint_symbol(char *buffer, unsigned long address) { return sprintf(buffer, "0x%lx", address); }
__weak int sprint_symbol_build_id(char *buffer, unsigned long address) { return sprint_symbol(buffer, address); }
__weak int sprint_symbol_no_offset(char *buffer, unsigned long address) { return sprint_symbol(buffer, address); }
__weak int sprint_backtrace(char *buffer, unsigned long address) { return sprint_symbol(buffer, address); }
__weak int sprint_backtrace_build_id(char *buffer, unsigned long address) { return sprint_symbol(buffer, address); }
__weak int core_kernel_text(unsigned long addr) { return addr != 0; }
__weak int __kernel_text_address(unsigned long addr) { return addr != 0; }
// Host builds have no UD2: every recorded site address is a trap site.
__weak bool is_valid_bugaddr(unsigned long addr) { return addr != 0; }

__weak void show_stack(struct task_struct *, unsigned long *, const char *log_lvl)
{
	printk("%sCall Trace:\n", log_lvl);
	printk("%s %pB\n", log_lvl, __builtin_return_address(0));
}
__weak void show_regs(struct pt_regs *regs)
{
	show_regs_print_info(KERN_DEFAULT);
	printk(KERN_DEFAULT "EIP: %pS\n", reinterpret_cast<void *>(regs->ip));
	show_stack(nullptr, nullptr, KERN_DEFAULT);
}
