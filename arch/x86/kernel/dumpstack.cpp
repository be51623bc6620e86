// The oops report: header, register dump and a call trace over every
// stack of the task, and the serialisation of oopses between processors.
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/kallsyms.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <x86/irq.h>
#include <x86/processor.h>
#include <x86/thread.h>
#include <x86/traps.h>
#include <x86/unwind.h>

namespace {
constexpr unsigned long THREAD_SIZE = 8192;
constexpr unsigned long PAGE_SIZE_ = 4096;
constexpr unsigned OPCODE_BUFSIZE = 64;
constexpr unsigned PROLOGUE_SIZE = 42;
constexpr unsigned EPILOGUE_SIZE = 21;
constexpr int TAINT_DIE_ = 7;
constexpr unsigned ENTRY_STACK_OFFSET = 0x2000, ENTRY_STACK_END = 0x3000;
constexpr unsigned DF_STACK_OFFSET = 0x4000, DF_STACK_END = 0x4f98;

// The oops lock: the owning processor may re-enter it.
int oops_lock_owner = -1;
int die_nest_count;
bool stack_recursion_warned;

inline unsigned long current_stack_pointer()
{
	unsigned long sp;
	asm volatile("movl %%esp, %0" : "=r"(sp));
	return sp;
}

inline u16 read_gs()
{
	u16 gs;
	asm volatile("movw %%gs, %0" : "=r"(gs));
	return gs;
}

unsigned long *get_stack_pointer(struct task_struct *task, struct pt_regs *regs)
{
	if (regs)
		return reinterpret_cast<unsigned long *>(regs->sp);
	if (!task || task == get_current())
		return static_cast<unsigned long *>(__builtin_frame_address(0));
	return reinterpret_cast<unsigned long *>(task_saved_sp(task));
}

bool in_stack_range(unsigned long *stack, unsigned long base, bool inclusive_end, enum stack_type type,
		    unsigned long *next, struct stack_info *info)
{
	if (!base)
		return false;
	unsigned long *begin = reinterpret_cast<unsigned long *>(base);
	unsigned long *end = begin + THREAD_SIZE / sizeof(long);
	if (stack < begin || (inclusive_end ? stack > end : stack >= end))
		return false;
	*info = {type, begin, end, next};
	return true;
}

void printk_stack_address(unsigned long address, int reliable, const char *log_lvl)
{
	printk("%s %s%pBb\n", log_lvl, reliable ? "" : "? ", reinterpret_cast<void *>(address));
}

void show_regs_if_on_stack(struct stack_info *info, struct pt_regs *regs, const char *log_lvl)
{
	if (on_stack(info, regs, sizeof(*regs)))
		__show_regs(regs, SHOW_REGS_SHORT, log_lvl);
}
} // namespace

int oops_count;
struct pt_regs first_oops_regs;

const char *stack_type_name(enum stack_type type)
{
	switch (type) {
	case STACK_TYPE_IRQ:
		return "IRQ";
	case STACK_TYPE_SOFTIRQ:
		return "SOFTIRQ";
	case STACK_TYPE_ENTRY:
		return "ENTRY_TRAMPOLINE";
	case STACK_TYPE_EXCEPTION:
		return "#DF";
	default:
		return nullptr;
	}
}

bool in_task_stack(unsigned long *stack, struct task_struct *task, struct stack_info *info)
{
	const unsigned long base = task_stack_page(task);
	if (!base)
		return false;
	unsigned long *begin = reinterpret_cast<unsigned long *>(base);
	unsigned long *end = begin + THREAD_SIZE / sizeof(long);
	if (stack < begin || stack >= end)
		return false;
	*info = {STACK_TYPE_TASK, begin, end, nullptr};
	return true;
}

bool in_entry_stack(unsigned long *stack, struct stack_info *info)
{
	const unsigned long area = get_cpu_entry_area_address(smp_processor_id());
	if (!area)
		return false;
	unsigned long *begin = reinterpret_cast<unsigned long *>(area + ENTRY_STACK_OFFSET);
	unsigned long *end = reinterpret_cast<unsigned long *>(area + ENTRY_STACK_END);
	if (stack < begin || stack >= end)
		return false;
	*info = {STACK_TYPE_ENTRY, begin, end, nullptr};
	return true;
}

int get_stack_info(unsigned long *stack, struct task_struct *task, struct stack_info *info,
		   unsigned long *visit_mask)
{
	const unsigned cpu = smp_processor_id();

	if (!stack)
		goto unknown;
	if (!task)
		task = get_current();
	if (in_task_stack(stack, task, info))
		goto recursion_check;
	if (task != get_current())
		goto unknown;
	if (in_entry_stack(stack, info))
		goto recursion_check;
	if (irq_stacks[cpu].hardirq &&
	    in_stack_range(stack, irq_stacks[cpu].hardirq, true, STACK_TYPE_IRQ,
			   *reinterpret_cast<unsigned long **>(irq_stacks[cpu].hardirq), info))
		goto recursion_check;
	if (irq_stacks[cpu].softirq &&
	    in_stack_range(stack, irq_stacks[cpu].softirq, true, STACK_TYPE_SOFTIRQ,
			   *reinterpret_cast<unsigned long **>(irq_stacks[cpu].softirq), info))
		goto recursion_check;
	if (const unsigned long area = get_cpu_entry_area_address(cpu)) {
		unsigned long *begin = reinterpret_cast<unsigned long *>(area + DF_STACK_OFFSET);
		unsigned long *end = reinterpret_cast<unsigned long *>(area + DF_STACK_END);
		if (stack >= begin && stack < end) {
			*info = {STACK_TYPE_EXCEPTION, begin, end,
				 reinterpret_cast<unsigned long *>(cpu_tss_sp0(cpu))};
			goto recursion_check;
		}
	}
	goto unknown;

recursion_check:
	if (visit_mask) {
		if (*visit_mask & (1UL << info->type)) {
			if (!stack_recursion_warned) {
				stack_recursion_warned = true;
				printk(KERN_WARNING "WARNING: stack recursion on stack type %d\n", info->type);
			}
			goto unknown;
		}
		*visit_mask |= 1UL << info->type;
	}
	return 0;

unknown:
	info->type = STACK_TYPE_UNKNOWN;
	return -22;
}

void show_opcodes(struct pt_regs *regs, const char *loglvl)
{
	u8 opcodes[OPCODE_BUFSIZE];
	const unsigned long prologue = regs->ip - PROLOGUE_SIZE;
	bool bad;

	if (user_mode(regs)) {
		// Only the current task's own user frame can be read.
		if (regs != task_pt_regs(get_current()))
			return;
		bad = copy_from_user_nmi(opcodes, reinterpret_cast<const void *>(prologue), OPCODE_BUFSIZE) != 0;
	} else {
		bad = copy_from_kernel_nofault(opcodes, reinterpret_cast<const void *>(prologue), OPCODE_BUFSIZE) != 0;
	}
	if (bad)
		printk("%sCode: Unable to access opcode bytes at 0x%lx.\n", loglvl, prologue);
	else
		printk("%sCode: %42ph <%02x> %21ph\n", loglvl, opcodes, opcodes[PROLOGUE_SIZE],
		       opcodes + PROLOGUE_SIZE + 1);
	static_assert(PROLOGUE_SIZE + 1 + EPILOGUE_SIZE == OPCODE_BUFSIZE, "the code line covers the buffer");
}

void show_ip(struct pt_regs *regs, const char *loglvl)
{
	printk("%sEIP: %pS\n", loglvl, reinterpret_cast<void *>(regs->ip));
	show_opcodes(regs, loglvl);
}

void show_iret_regs(struct pt_regs *regs, const char *log_lvl)
{
	show_ip(regs, log_lvl);
	printk("%sRSP: %04x:%016lx EFLAGS: %08lx", log_lvl, static_cast<unsigned>(regs->ss & 0xffff), regs->sp,
	       regs->flags);
}

void __show_regs(struct pt_regs *regs, enum show_regs_mode mode, const char *log_lvl)
{
	show_ip(regs, log_lvl);
	printk("%sEAX: %08lx EBX: %08lx ECX: %08lx EDX: %08lx\n", log_lvl, regs->ax, regs->bx, regs->cx, regs->dx);
	printk("%sESI: %08lx EDI: %08lx EBP: %08lx ESP: %08lx\n", log_lvl, regs->si, regs->di, regs->bp, regs->sp);
	printk("%sDS: %04x ES: %04x FS: %04x GS: %04x SS: %04x EFLAGS: %08lx\n", log_lvl,
	       static_cast<unsigned>(regs->ds & 0xffff), static_cast<unsigned>(regs->es & 0xffff),
	       static_cast<unsigned>(regs->fs & 0xffff), read_gs(), static_cast<unsigned>(regs->ss & 0xffff),
	       regs->flags);
	if (mode != SHOW_REGS_ALL)
		return;

	printk("%sCR0: %08lx CR2: %08lx CR3: %08lx CR4: %08lx\n", log_lvl, read_cr0(), read_cr2(), read_cr3(),
	       read_cr4());
	unsigned long d0, d1, d2, d3, d6, d7;
	asm volatile("mov %%db0, %0" : "=r"(d0));
	asm volatile("mov %%db1, %0" : "=r"(d1));
	asm volatile("mov %%db2, %0" : "=r"(d2));
	asm volatile("mov %%db3, %0" : "=r"(d3));
	asm volatile("mov %%db6, %0" : "=r"(d6));
	asm volatile("mov %%db7, %0" : "=r"(d7));
	// Debug registers at their reset values say nothing.
	if (!d0 && !d1 && !d2 && !d3 && d6 == 0xffff0ff0 && d7 == 0x400)
		return;
	printk("%sDR0: %08lx DR1: %08lx DR2: %08lx DR3: %08lx\n", log_lvl, d0, d1, d2, d3);
	printk("%sDR6: %08lx DR7: %08lx\n", log_lvl, d6, d7);
}

void show_trace_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
			const char *log_lvl)
{
	struct unwind_state state;
	struct stack_info stack_info = {};
	unsigned long visit_mask = 0;

	printk("%sCall Trace:\n", log_lvl);
	__unwind_start(&state, task, regs, stack);
	stack = stack ? stack : get_stack_pointer(task, regs);
	regs = unwind_get_entry_regs(&state, nullptr);

	for (; stack; stack = stack_info.next_sp) {
		stack = reinterpret_cast<unsigned long *>((reinterpret_cast<unsigned long>(stack) + 3) & ~3UL);
		if (get_stack_info(stack, task, &stack_info, &visit_mask)) {
			// The stack may have overflowed into the guard page below it.
			stack = reinterpret_cast<unsigned long *>((reinterpret_cast<unsigned long>(stack) + PAGE_SIZE_ - 1) &
								  ~(PAGE_SIZE_ - 1));
			if (get_stack_info(stack, task, &stack_info, &visit_mask))
				break;
		}
		const char *stack_name = stack_type_name(stack_info.type);
		if (stack_name)
			printk("%s <%s>\n", log_lvl, stack_name);
		if (regs)
			show_regs_if_on_stack(&stack_info, regs, log_lvl);

		for (; stack < stack_info.end; stack++) {
			const unsigned long addr = *stack;
			unsigned long *ret_addr_p = unwind_get_return_address_ptr(&state);
			int reliable = 0;

			if (!__kernel_text_address(addr))
				continue;
			if (regs && stack == &regs->ip)
				goto next;
			if (stack == ret_addr_p)
				reliable = 1;
			printk_stack_address(addr, reliable, log_lvl);
			if (!reliable)
				continue;
next:
			unwind_next_frame(&state);
			regs = unwind_get_entry_regs(&state, nullptr);
			if (regs)
				show_regs_if_on_stack(&stack_info, regs, log_lvl);
		}
		if (stack_name)
			printk("%s </%s>\n", log_lvl, stack_name);
	}
}

void show_stack(struct task_struct *task, unsigned long *sp, const char *loglvl)
{
	if (!task)
		task = get_current();
	show_trace_log_lvl(task, nullptr, sp, loglvl);
}

void show_stack_regs(struct pt_regs *regs)
{
	show_trace_log_lvl(get_current(), regs, nullptr, KERN_DEFAULT);
}

void show_regs(struct pt_regs *regs)
{
	const bool all = !user_mode(regs);
	show_regs_print_info(KERN_DEFAULT);
	__show_regs(regs, all ? SHOW_REGS_ALL : SHOW_REGS_USER, KERN_DEFAULT);
	if (all)
		show_trace_log_lvl(get_current(), regs, nullptr, KERN_DEFAULT);
}

unsigned long oops_begin()
{
	oops_enter();
	unsigned long flags = arch_local_irq_save();
	const int cpu = static_cast<int>(smp_processor_id());
	int old = -1;
	while (!__atomic_compare_exchange_n(&oops_lock_owner, &old, cpu, false, __ATOMIC_ACQUIRE,
					    __ATOMIC_RELAXED)) {
		if (old == cpu)
			break; // an oops inside an oops on this processor
		old = -1;
		asm volatile("pause" ::: "memory");
	}
	die_nest_count++;
	console_verbose();
	bust_spinlocks(1);
	return flags;
}

void oops_end(unsigned long flags, struct pt_regs *regs, int signr)
{
	if (regs && kexec_should_crash(get_current()))
		crash_kexec(regs);

	bust_spinlocks(0);
	add_taint(TAINT_DIE_, LOCKDEP_NOW_UNRELIABLE);
	if (--die_nest_count == 0)
		__atomic_store_n(&oops_lock_owner, -1, __ATOMIC_RELEASE);
	arch_local_irq_restore(flags);
	oops_exit();

	// The first oops's registers again, for a report that scrolled away.
	__show_regs(&first_oops_regs, SHOW_REGS_ALL, "");

	if (!signr)
		return;
	if (in_interrupt())
		panic("Fatal exception in interrupt");
	if (panic_on_oops)
		panic("Fatal exception");
	rewind_stack_and_make_dead(signr);
}

void __die_header(const char *str, struct pt_regs *regs, long err)
{
	if (!oops_count)
		first_oops_regs = *regs;
	printk(KERN_DEFAULT "Oops: %s: %04lx [#%d]%s%s%s%s%s\n", str, static_cast<unsigned long>(err) & 0xffff,
	       ++oops_count, "", " SMP", "", "", page_table_isolation_enabled() ? " PTI" : " NOPTI");
}

int __die(const char *str, struct pt_regs *regs, long err)
{
	__die_header(str, regs, err);
	show_regs_print_info(KERN_DEFAULT);
	const bool kernel = !user_mode(regs);
	__show_regs(regs, kernel ? SHOW_REGS_ALL : SHOW_REGS_USER, KERN_DEFAULT);
	if (kernel)
		show_trace_log_lvl(get_current(), regs, nullptr, KERN_DEFAULT);
	print_modules();
	if (notify_die(DIE_OOPS, str, regs, err,
		       static_cast<int>(task_thread(get_current())->trap_number), SIGSEGV) == NOTIFY_STOP)
		return 1;
	return 0;
}

void die(const char *str, struct pt_regs *regs, long err)
{
	unsigned long flags = oops_begin();
	int sig = SIGSEGV;

	if (__die(str, regs, err))
		sig = 0;
	oops_end(flags, regs, sig);
}

void die_addr(const char *str, struct pt_regs *regs, long err, long gp_addr)
{
	die(str, regs, err);
}

// Drops everything on the stack down to the task's register frame and ends
// the task there.
void rewind_stack_and_make_dead(int signr)
{
	const unsigned long top = task_stack_page(get_current()) + THREAD_SIZE - 76;
	asm volatile("movl %0, %%esp\n\t"
		     "xorl %%ebp, %%ebp\n\t"
		     "pushl %1\n\t"
		     "call make_task_dead_asm"
		     :
		     : "r"(top), "r"(signr)
		     : "memory");
	__builtin_unreachable();
}

extern "C" [[noreturn]] void make_task_dead_asm(int signr) { make_task_dead(signr); }
