// Services the entry and trap code calls in subsystems that are not built
// yet, each with the least behaviour that keeps the system correct.
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/extable.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <x86/fpu.h>
#include <x86/irq.h>
#include <x86/traps.h>


namespace {
struct thread_trap_record boot_trap_record;
} // namespace

// Stand-in until the thread record exists: every task shares one trap record.
__weak struct thread_trap_record *task_trap_record(struct task_struct *) { return &boot_trap_record; }

// Stand-in until the die notifier chain exists: no listener stops a report.
__weak int notify_die(enum die_val, const char *, struct pt_regs *, long, int, int) { return 0; }

// Stand-in until signals exist: no user task runs that could receive one.
__weak void force_sig(int) {}
__weak int force_sig_fault(int, int, void *) { return 0; }

// Stand-in until tasks can exit: the only task is the idle task.
__weak void make_task_dead(int)
{
	if (in_interrupt())
		panic("Aiee, killing interrupt handler!");
	panic("Attempted to kill the idle task!");
}

// Stand-in until the vDSO exists: no fault lies in it.
__weak int fixup_vdso_exception(struct pt_regs *, int, unsigned long, unsigned long) { return 0; }
// Stand-in until live code patching exists: no breakpoint belongs to a patch.
__weak int poke_int3_handler(struct pt_regs *) { return 0; }

// Stand-in until the panic code tracks oopses.
__weak void oops_enter() {}
__weak void oops_exit() {}
__weak bool oops_may_print() { return true; }
__weak int panic_on_oops;
// Stand-in until crash kernels can be loaded.
__weak bool kexec_should_crash(struct task_struct *) { return false; }
__weak void crash_kexec(struct pt_regs *) {}

// Stand-in until context tracking exists: nothing to record around handlers.
__weak irqentry_state_t irqentry_enter(struct pt_regs *) { return {}; }
__weak void irqentry_exit(struct pt_regs *, irqentry_state_t) {}
__weak irqentry_state_t irqentry_nmi_enter(struct pt_regs *) { return {}; }
__weak void irqentry_nmi_exit(struct pt_regs *, irqentry_state_t) {}
// Stand-in until the interrupt core counts interrupt nesting.
__weak void irq_enter_rcu() {}
__weak void irq_exit_rcu() {}

// Stand-in until per-processor descriptors and entry areas exist.
__weak void setup_cpu_entry_areas() {}
__weak void cpu_init_exception_handling() {}
__weak void cpu_init() {}
__weak unsigned long get_cpu_entry_area_address(unsigned int) { return 0; }
__weak unsigned long cpu_tss_sp0(unsigned int) { return 0; }
// Stand-in until page-table isolation exists: it is never on.
__weak bool page_table_isolation_enabled() { return false; }
// Stand-in until per-processor task-state segments exist: the entry code
// finds no entry stack (ring-0 and ring-1 stack words 0).
struct tss_words {
	u32 words[26];
};
__weak tss_words cpu_tss_rw;

// Stand-in until split-lock detection exists: never handled.
__weak bool handle_user_split_lock(struct pt_regs *, long) { return false; }
// Stand-in until UMIP emulation exists: nothing is emulated.
__weak bool fixup_umip_exception(struct pt_regs *) { return false; }
// Stand-in until the machine-check handler exists: a machine check is fatal.
__weak void do_machine_check(struct pt_regs *regs, long error_code)
{
	panic("Machine check");
}

// Stand-in until fault-tolerant kernel reads exist: a byte copy whose every
// load has an exception-table entry. Returns 0, or -14 when a byte faulted.
__weak long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
	u8 *d = static_cast<u8 *>(dst);
	const u8 *s = static_cast<const u8 *>(src);
	const unsigned long start = reinterpret_cast<unsigned long>(src);
	// Only kernel addresses, and no wrap past the end of the address space.
	if (start < 0xc0000000UL || start + size < start)
		return -14;

	for (size_t i = 0; i < size; i++) {
		int err = 0;
		u8 v;
		asm volatile("1: movb (%2), %0\n"
			     "2:\n" _ASM_EXTABLE_TYPE(1b, 3f, 1) ".pushsection .text.fixup, \"ax\"\n"
			     "3: movl $-14, %1\n"
			     "   jmp 2b\n"
			     ".popsection\n"
			     : "=q"(v), "+r"(err)
			     : "r"(s + i));
		if (err)
			return -14;
		d[i] = v;
	}
	return 0;
}

// Stand-in until per-processor task-state segments exist: the words of the
// stand-in segment above.
__weak const u32 *doublefault_reset_tss() { return cpu_tss_rw.words; }
// Stand-in until per-processor task-state segments exist: there is no
// double-fault segment yet.
__weak bool doublefault_tss_ready() { return false; }
