// Entry, traps, interrupts, the APIC and NMIs on the real processor.
#include <kavro/bug.h>
#include <kavro/clockchips.h>
#include <kavro/console.h>
#include <kavro/dump_stack.h>
#include <kavro/extable.h>
#include <kavro/kallsyms.h>
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/kstrtox.h>
#include <x86/apic.h>
#include <x86/fault.h>
#include <x86/irq.h>
#include <x86/page.h>
#include <x86/pgtable.h>
#include <x86/setup.h>
#include <x86/nmi.h>
#include <x86/processor.h>
#include <x86/segment.h>
#include <x86/syscall.h>
#include <x86/traps.h>
#include <x86/tsc.h>
#include <x86/unwind.h>
#include <x86/idtentry.h>

namespace {
using ktest_log::captured;
using ktest_log::captured_len;
using ktest_log::capture_start;
using ktest_log::capture_stop;

// True when some hex number printed after "Call Trace:" lies in [lo, lo + len).
bool trace_has_address_in(unsigned long lo, unsigned long len)
{
	const char *p = strstr(captured, "Call Trace:");
	if (!p)
		return false;
	for (p = strstr(p, "0x"); p; p = strstr(p + 2, "0x")) {
		unsigned long v = simple_strtoul(p, nullptr, 16);
		// An entry printed as "name+0xoffset/0xsize": the name's address
		// plus the offset.
		if (p > captured && p[-1] == '+') {
			const char *name = p - 1;
			while (name > captured && name[-1] != ' ' && name[-1] != '\n')
				name--;
			char sym[KSYM_NAME_LEN];
			const size_t n = static_cast<size_t>(p - 1 - name);
			if (n >= sizeof(sym))
				continue;
			memcpy(sym, name, n);
			sym[n] = '\0';
			v += kallsyms_lookup_name(sym);
		}
		if (v >= lo && v < lo + len)
			return true;
	}
	return false;
}

// A call chain of three functions; the innermost records the walk.
unsigned long walked[8];
int walked_n;

noinline void chain_inner()
{
	struct unwind_state state;
	walked_n = 0;
	for (__unwind_start(&state, nullptr, nullptr, nullptr); !unwind_done(&state) && walked_n < 8;
	     unwind_next_frame(&state))
		if (unsigned long a = unwind_get_return_address(&state))
			walked[walked_n++] = a;
	asm volatile("" ::: "memory");
}
noinline void chain_middle()
{
	chain_inner();
	asm volatile("" ::: "memory");
}
noinline void chain_outer()
{
	chain_middle();
	asm volatile("" ::: "memory");
}

noinline bool warn_here(volatile int *v) { return WARN_ON(*v == 1); }
noinline void warn_caller(volatile int *v)
{
	warn_here(v);
	asm volatile("" ::: "memory");
}

bool in_function(unsigned long addr, const void *fn, unsigned long size = 160)
{
	const unsigned long f = reinterpret_cast<unsigned long>(fn);
	return addr > f && addr < f + size;
}
} // namespace

KTEST(traps, decode_bug_classifies_markers)
{
	static const u8 ud2[] = {0x0f, 0x0b};
	static const u8 ud2_prefixed[] = {0x67, 0x0f, 0x0b};
	static const u8 ud1_reg0_disp8[] = {0x0f, 0xb9, 0x40, 0x12};
	static const u8 ud1_reg1_disp32[] = {0x0f, 0xb9, 0x88, 0x78, 0x56, 0x34, 0x12};
	static const u8 ud1_sib[] = {0x0f, 0xb9, 0x04, 0x24};
	static const u8 not_a_bug[] = {0x90, 0x90};
	struct {
		const u8 *code;
		int type, len;
		s32 imm;
	} cases[] = {
		{ud2, BUG_UD2, 2, 0},
		{ud2_prefixed, BUG_UD2, 3, 0},
		{ud1_reg0_disp8, BUG_UD1_UBSAN, 4, 0x12},
		{ud1_reg1_disp32, BUG_UD1, 7, 0x12345678},
		{ud1_sib, BUG_UD1_UBSAN, 4, 0},
		{not_a_bug, BUG_NONE, -1, 0},
	};
	for (auto &c : cases) {
		s32 imm = 0;
		int len = -1;
		KEXPECT_EQ(decode_bug(reinterpret_cast<unsigned long>(c.code), &imm, &len), c.type);
		KEXPECT_EQ(len, c.len);
		if (c.type == BUG_UD1 || c.type == BUG_UD1_UBSAN)
			KEXPECT_EQ(imm, c.imm);
	}
	// User addresses never hold kernel markers.
	s32 imm;
	int len;
	KEXPECT_EQ(decode_bug(0x1000, &imm, &len), BUG_NONE);
	KEXPECT_FALSE(is_valid_bugaddr(0x1000));
	KEXPECT_TRUE(is_valid_bugaddr(reinterpret_cast<unsigned long>(ud2)));
}

KTEST(traps, unwinder_walks_the_call_chain)
{
	chain_outer();
	// chain_inner's own return address leads into chain_middle, then
	// chain_outer, then this test.
	KEXPECT_GE(walked_n, 3);
	KEXPECT_TRUE(in_function(walked[0], reinterpret_cast<const void *>(&chain_middle)));
	KEXPECT_TRUE(in_function(walked[1], reinterpret_cast<const void *>(&chain_outer)));
}

KTEST(traps, warning_reports_trace_and_goes_on)
{
	volatile int v = 1;
	capture_start();
	const unsigned long before = oops_count;
	warn_caller(&v);
	capture_stop();
	// The report, the register frame of the trap and the call chain through
	// the frame: the warning's caller appears as a reliable entry.
	char banner[48];
	snprintf(banner, sizeof(banner), "WARNING: CPU: 0 PID: %d at ", current->pid);
	KEXPECT_TRUE(strstr(captured, banner) != nullptr);
	KEXPECT_TRUE(strstr(captured, "EIP: ") != nullptr);
	KEXPECT_TRUE(strstr(captured, "EAX: ") != nullptr);
	KEXPECT_TRUE(strstr(captured, "Call Trace:\n") != nullptr);
	KEXPECT_TRUE(trace_has_address_in(reinterpret_cast<unsigned long>(&warn_caller), 64));
	KEXPECT_EQ(static_cast<unsigned long>(oops_count), before);
}

KTEST(traps, register_dump_formats)
{
	struct pt_regs regs = {};
	regs.ax = 0x11111111;
	regs.bx = 0x22222222;
	regs.sp = 0x33333333;
	regs.ip = reinterpret_cast<unsigned long>(&chain_outer);
	regs.cs = __KERNEL_CS;
	regs.ds = regs.es = __USER_DS;
	regs.ss = __KERNEL_DS;
	regs.flags = 0x246;
	capture_start();
	__show_regs(&regs, SHOW_REGS_ALL, "");
	capture_stop();
	KEXPECT_TRUE(strstr(captured, "EAX: 11111111 EBX: 22222222 ECX: 00000000 EDX: 00000000\n") != nullptr);
	KEXPECT_TRUE(strstr(captured, "ESP: 33333333\n") != nullptr);
	KEXPECT_TRUE(strstr(captured, "DS: 007b ES: 007b FS: 0000 GS: ") != nullptr);
	KEXPECT_TRUE(strstr(captured, " SS: 0068 EFLAGS: 00000246\n") != nullptr);
	KEXPECT_TRUE(strstr(captured, "CR0: ") != nullptr);
	// Debug registers at their reset values print nothing.
	KEXPECT_TRUE(strstr(captured, "DR0:") == nullptr);
	KEXPECT_TRUE(strstr(captured, "Code: ") != nullptr);
	KEXPECT_TRUE(strstr(captured, "<") != nullptr);

	// Code bytes that cannot be read are named by their address.
	regs.ip = 0x10;
	capture_start();
	show_opcodes(&regs, "");
	capture_stop();
	KEXPECT_TRUE(strstr(captured, "Code: Unable to access opcode bytes at 0x") != nullptr);
}

KTEST(traps, stack_info_names_the_stacks)
{
	struct stack_info info;
	unsigned long mask = 0;
	unsigned long local;
	KEXPECT_EQ(get_stack_info(&local, nullptr, &info, &mask), 0);
	KEXPECT_EQ(info.type, STACK_TYPE_TASK);
	KEXPECT_TRUE(stack_type_name(STACK_TYPE_TASK) == nullptr);
	KEXPECT_EQ(strcmp(stack_type_name(STACK_TYPE_IRQ), "IRQ"), 0);
	KEXPECT_EQ(strcmp(stack_type_name(STACK_TYPE_EXCEPTION), "#DF"), 0);
	// The same stack type twice is a recursion.
	capture_start();
	KEXPECT_EQ(get_stack_info(&local, nullptr, &info, &mask), -22);
	capture_stop();
	KEXPECT_EQ(info.type, STACK_TYPE_UNKNOWN);
	KEXPECT_EQ(get_stack_info(nullptr, nullptr, &info, nullptr), -22);
}

// Fix-up types, applied to a frame without a fault: each entry below names
// a label of its own.
namespace {
#define FIXUP_SITE(name, type)                                                     \
	asm(".pushsection .text.fixup_sites, \"ax\"\n" #name ":\n\tnop\n" #name "_fix:\n\tnop\n" \
	    ".popsection\n" _ASM_EXTABLE_TYPE(name, name##_fix, type));             \
	extern "C" const char name[], name##_fix[];

constexpr int EXD(int type, int reg = 0, int imm = 0, int flags = 0)
{
	return type | (reg << 8) | flags | (imm << 16);
}
FIXUP_SITE(fx_default_clear, 0x3001)      // default, clear ax and dx
FIXUP_SITE(fx_fault, 2)
FIXUP_SITE(fx_imm_reg_bx, 0xfff20311)     // bx := -14
FIXUP_SITE(fx_pop_reg_si, 0x00000610)     // sp += 4, si := 0
FIXUP_SITE(fx_ucopy_len, 0x00040013)      // cx := 4 * cx + ax
FIXUP_SITE(fx_rdmsr_safe_di, 0x0000070b)  // ax = dx = 0, di := -5
FIXUP_SITE(fx_sgx, 0x12)
FIXUP_SITE(fx_bpf, 0x07)
static_assert(EXD(17, 3, -14) == static_cast<int>(0xfff20311), "imm encoding");
} // namespace

KTEST(traps, fixup_types_change_the_frame)
{
	struct pt_regs regs;
	auto fresh = [&](const char *site) {
		regs = {};
		regs.ax = 0xa;
		regs.bx = 0xb;
		regs.cx = 3;
		regs.dx = 0xd;
		regs.si = 0x5;
		regs.di = 0x7;
		regs.sp = 0x1000;
		regs.ip = reinterpret_cast<unsigned long>(site);
	};

	fresh(fx_default_clear);
	KEXPECT_EQ(fixup_exception(&regs, 14, 0, 0), 1);
	KEXPECT_EQ(regs.ip, reinterpret_cast<unsigned long>(fx_default_clear_fix));
	KEXPECT_EQ(regs.ax, 0UL);
	KEXPECT_EQ(regs.dx, 0UL);

	fresh(fx_fault);
	KEXPECT_EQ(fixup_exception(&regs, 13, 0, 0), 1);
	KEXPECT_EQ(regs.ax, 13UL);

	fresh(fx_imm_reg_bx);
	KEXPECT_EQ(fixup_exception(&regs, 14, 0, 0), 1);
	KEXPECT_EQ(regs.bx, static_cast<unsigned long>(-14L));

	fresh(fx_pop_reg_si);
	KEXPECT_EQ(fixup_exception(&regs, 14, 0, 0), 1);
	KEXPECT_EQ(regs.sp, 0x1004UL);
	KEXPECT_EQ(regs.si, 0UL);

	fresh(fx_ucopy_len);
	KEXPECT_EQ(fixup_exception(&regs, 14, 0, 0), 1);
	KEXPECT_EQ(regs.cx, 4 * 3 + 0xaUL);

	fresh(fx_rdmsr_safe_di);
	capture_start();
	KEXPECT_EQ(fixup_exception(&regs, 13, 0, 0), 1);
	capture_stop();
	KEXPECT_EQ(regs.ax, 0UL);
	KEXPECT_EQ(regs.dx, 0UL);
	KEXPECT_EQ(regs.di, static_cast<unsigned long>(-5L));
	KEXPECT_EQ(captured_len, 0U); // checked accesses are silent

	fresh(fx_sgx);
	KEXPECT_EQ(fixup_exception(&regs, 14, 0, 0), 1);
	KEXPECT_EQ(regs.ax, 14UL | 0x40000000UL);

	fresh(fx_bpf);
	KEXPECT_EQ(fixup_exception(&regs, 14, 0, 0), 0);

	regs.ip = reinterpret_cast<unsigned long>(&chain_outer);
	KEXPECT_EQ(fixup_exception(&regs, 14, 0, 0), 0);
}

KTEST(traps, unchecked_msr_fault_reads_zero_and_reports_once)
{
	// A faulting instruction under an unchecked-read entry (a selector past
	// the descriptor table stands in for a missing MSR): the read gives 0
	// in both halves and the report names the register in ecx.
	u32 lo = 0x1234, hi = 0x5678;
	capture_start();
	asm volatile("1: movl %2, %%fs\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, 9)
		     : "+a"(lo), "+d"(hi)
		     : "r"(0xfff8UL), "c"(0x0badc0deU));
	capture_stop();
	KEXPECT_EQ(lo, 0U);
	KEXPECT_EQ(hi, 0U);
	KEXPECT_TRUE(strstr(captured, "unchecked MSR access error: RDMSR from 0xbadc0de at rIP: 0x") != nullptr);
	KEXPECT_TRUE(strstr(captured, "Call Trace:") != nullptr);
	// Reported once per boot.
	lo = hi = 1;
	capture_start();
	asm volatile("1: movl %2, %%fs\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, 9)
		     : "+a"(lo), "+d"(hi)
		     : "r"(0xfff8UL), "c"(0x0badc0deU));
	capture_stop();
	KEXPECT_EQ(lo, 0U);
	KEXPECT_TRUE(strstr(captured, "unchecked MSR") == nullptr);
}

// A fix-up that moves the frame's stack pointer: the return path rebuilds
// the iret frame at the new stack pointer.
KTEST(traps, fixup_moving_the_stack_pointer_returns_there)
{
	const volatile unsigned long *unmapped = static_cast<const volatile unsigned long *>(high_memory);
	unsigned long ax = 5, sp_before, sp_after;
	asm volatile("movl %%esp, %1\n\t"
		     "pushl $0x1234\n"
		     "1:\tmovl (%3), %0\n"
		     "2:\tmovl %%esp, %2\n" _ASM_EXTABLE_TYPE(1b, 2b, 0xfff20010)
		     : "+a"(ax), "=&r"(sp_before), "=&r"(sp_after)
		     : "r"(unmapped)
		     : "memory");
	// The pop of the fix-up undid the push; ax holds its immediate.
	KEXPECT_EQ(sp_after, sp_before);
	KEXPECT_EQ(ax, static_cast<unsigned long>(-14L));
}

// The system-call gate from kernel mode: the frame the stub builds and the
// result it leaves in eax.
namespace {
long int80(unsigned long nr, unsigned long a1, unsigned long *a1_after)
{
	unsigned long ax = nr, bx = a1;
	asm volatile("int $0x80" : "+a"(ax), "+b"(bx) : : "memory", "cc");
	*a1_after = bx;
	return static_cast<long>(ax);
}
} // namespace

KTEST(syscall, dispatch_of_numbers_without_a_call)
{
	struct pt_regs regs = {};
	static const unsigned nrs[] = {17, 51, 222, 387, 415, 462, 463, 1000, 0xffffffffU};
	for (unsigned nr : nrs)
		KEXPECT_EQ(ia32_sys_call(&regs, nr), -38L);
	KEXPECT_EQ(__ia32_sys_ni_syscall(&regs), -38L);
	KEXPECT_EQ(array_index_nospec(462, NR_syscalls), 462U);
	KEXPECT_EQ(array_index_nospec(463, NR_syscalls), 0U);
	KEXPECT_EQ(array_index_nospec(0xffffffffU, NR_syscalls), 0U);
}

KTEST(syscall, every_number_without_a_call_returns_enosys)
{
	// The numbers without a call and the calls this kernel leaves out.
	static const unsigned nrs[] = {
#define SYSCALL(nr, name)
#define SYSCALL_ABSENT(nr, name) nr,
#define SYSCALL_NONE(nr) nr,
#include "../../arch/x86/entry/syscall_table_32.h"
#undef SYSCALL
#undef SYSCALL_ABSENT
#undef SYSCALL_NONE
	};
	KEXPECT_EQ(sizeof(nrs) / sizeof(nrs[0]), 82U);
	struct pt_regs regs = {};
	regs.bx = 1;
	for (unsigned nr : nrs)
		KEXPECT_EQ(ia32_sys_call(&regs, nr), -38L);
}

KTEST(syscall, arch_prctl_options)
{
	struct pt_regs regs = {};
	regs.bx = 0x1023;
	KEXPECT_EQ(ia32_sys_call(&regs, 384), -95L);
	regs.bx = 0x1025;
	KEXPECT_EQ(ia32_sys_call(&regs, 384), -95L);
	regs.bx = 0x9999;
	KEXPECT_EQ(ia32_sys_call(&regs, 384), -22L);
	// CPUID is allowed until a task asks for faulting.
	regs.bx = 0x1011;
	KEXPECT_EQ(ia32_sys_call(&regs, 384), 1L);
}

KTEST(syscall, int80_gate_round_trip)
{
	unsigned long bx;
	// Numbers out of range, the tracer's skip value and one without a call.
	KEXPECT_EQ(int80(463, 0x1234, &bx), -38L);
	KEXPECT_EQ(bx, 0x1234UL);
	KEXPECT_EQ(int80(0xffffffffUL, 7, &bx), -38L);
	KEXPECT_EQ(int80(17, 9, &bx), -38L);
	KEXPECT_EQ(bx, 9UL);
	// Interrupts are back off after the return (the exit work disables them).
	KEXPECT_TRUE(irqs_disabled());
}

KTEST(irq, gate_table_layout)
{
	u16 seg, bits;
	KEXPECT_EQ(idt_gate_handler(0x80, &seg, &bits), reinterpret_cast<unsigned long>(&entry_INT80_32));
	KEXPECT_EQ(seg, __KERNEL_CS);
	KEXPECT_EQ(bits, 0xee00);
	// A task gate to the double-fault segment once it exists; until then an
	// interrupt gate that reports.
	idt_gate_handler(8, &seg, &bits);
	if (doublefault_tss_ready()) {
		KEXPECT_EQ(seg, 0xf8);
		KEXPECT_EQ(bits, 0x8500);
	} else {
		KEXPECT_EQ(seg, __KERNEL_CS);
		KEXPECT_EQ(bits, 0x8e00);
	}
	KEXPECT_EQ(idt_gate_handler(0x20, &seg, &bits), reinterpret_cast<unsigned long>(irq_entries_start));
	KEXPECT_EQ(bits, 0x8e00);
	KEXPECT_EQ(idt_gate_handler(0x31, nullptr, nullptr),
		   reinterpret_cast<unsigned long>(irq_entries_start) + 8 * 0x11);
	KEXPECT_EQ(idt_gate_handler(0xeb, nullptr, nullptr), reinterpret_cast<unsigned long>(spurious_entries_start));
	KEXPECT_TRUE(idt_is_system_vector(0xec));
	KEXPECT_TRUE(idt_is_system_vector(0x80));
	KEXPECT_FALSE(idt_is_system_vector(0xeb));
	KEXPECT_FALSE(idt_is_system_vector(0x30));
	// Installing after set-up is refused with a warning.
	const unsigned long old = idt_gate_handler(0xed, nullptr, nullptr);
	capture_start();
	idt_install_sysvec(0xed, reinterpret_cast<const void *>(&chain_outer));
	capture_stop();
	KEXPECT_TRUE(strstr(captured, "WARNING:") != nullptr);
	KEXPECT_EQ(idt_gate_handler(0xed, nullptr, nullptr), old);
}

namespace {
unsigned long seen_sp, seen_first_word, nested_sp;
int nesting;
void record_stack(void *)
{
	unsigned long sp;
	asm volatile("movl %%esp, %0" : "=r"(sp));
	if (nesting++ == 0) {
		seen_sp = sp;
		seen_first_word = *reinterpret_cast<unsigned long *>(irq_stacks[0].hardirq);
		run_on_irqstack_cond(record_stack, nullptr, nullptr);
	} else {
		// Already on the stack: no second switch.
		nested_sp = sp;
	}
}
} // namespace

KTEST(irq, handlers_run_on_the_interrupt_stack)
{
	unsigned long sp;
	asm volatile("movl %%esp, %0" : "=r"(sp));
	KEXPECT_NE(irq_stacks[0].hardirq, 0UL);
	KEXPECT_EQ(irq_stacks[0].hardirq & 8191, 0UL);
	nesting = 0;
	run_on_irqstack_cond(record_stack, nullptr, nullptr);
	KEXPECT_EQ(nesting, 2);
	KEXPECT_EQ(seen_sp & ~8191UL, irq_stacks[0].hardirq);
	KEXPECT_EQ(nested_sp & ~8191UL, irq_stacks[0].hardirq);
	KEXPECT_LT(nested_sp, seen_sp);
	// The interrupted stack pointer is the interrupt stack's first word.
	KEXPECT_TRUE(seen_first_word < sp && seen_first_word > sp - 256);
	struct stack_info info;
	KEXPECT_EQ(get_stack_info(reinterpret_cast<unsigned long *>(seen_sp), nullptr, &info, nullptr), 0);
	KEXPECT_EQ(info.type, STACK_TYPE_IRQ);
}

namespace {
void dump_from_irq_stack(void *) { dump_stack(); }
} // namespace

KTEST(irq, trace_names_the_interrupt_stack)
{
	capture_start();
	run_on_irqstack_cond(dump_from_irq_stack, nullptr, nullptr);
	capture_stop();
	const char *open = strstr(captured, " <IRQ>\n");
	const char *close = strstr(captured, " </IRQ>\n");
	KEXPECT_TRUE(open != nullptr);
	KEXPECT_TRUE(close != nullptr && close > open);
	// The walk goes on from the interrupted task stack: this test's own
	// caller chain follows the closing marker (as addresses, or as names
	// with offsets).
	KEXPECT_TRUE(close && (strstr(close, " 0x") != nullptr || strstr(close, "+0x") != nullptr));
}

KTEST(irq, device_vector_without_descriptor)
{
	// A shut-down slot that fires is cleared without a message.
	vector_irq[0][0x41] = VECTOR_SHUTDOWN;
	capture_start();
	asm volatile("int $0x41" ::: "memory");
	capture_stop();
	KEXPECT_TRUE(vector_irq[0][0x41] == VECTOR_UNUSED);
	KEXPECT_TRUE(strstr(captured, "No irq handler") == nullptr);
	// An unused slot is reported with processor and vector.
	capture_start();
	asm volatile("int $0xa5" ::: "memory");
	capture_stop();
	KEXPECT_TRUE(strstr(captured, "No irq handler for 0.165\n") != nullptr);
	// A vector above the allocator's range lands in the spurious handler
	// with its own number; not in service, so no acknowledgement.
	const unsigned spu = irq_stat[0].spurious_count;
	capture_start();
	asm volatile("int $0xeb" ::: "memory");
	capture_stop();
	KEXPECT_EQ(irq_stat[0].spurious_count, spu + 1);
	KEXPECT_TRUE(strstr(captured, "Spurious interrupt (vector 0xeb) on CPU#0. Not pending!\n") != nullptr);
}

KTEST(irq, apic_is_set_up)
{
	KEXPECT_TRUE(apic_is_set_up);
	KEXPECT_EQ(apic, &apic_default);
	KEXPECT_EQ(apic_read(APIC_SPIV) & 0x1ff, 0x1ffU);
	KEXPECT_EQ(apic_read(APIC_TASKPRI) & 0xff, 0x10U);
	KEXPECT_EQ(apic_read(APIC_LVTERR) & 0x100ff, static_cast<u32>(ERROR_APIC_VECTOR));
	KEXPECT_EQ(apic_read(APIC_LDR) >> 24, 1U);
}

KTEST(irq, apic_state_survives_suspend_and_resume)
{
	const u32 spiv = apic_read(APIC_SPIV), ldr = apic_read(APIC_LDR), lvterr = apic_read(APIC_LVTERR);
	const u32 tpr = apic_read(APIC_TASKPRI), lvt1 = apic_read(APIC_LVT1);
	KEXPECT_EQ(lapic_suspend(), 0);
	// Suspended: the APIC is soft-disabled.
	KEXPECT_EQ(apic_read(APIC_SPIV) & APIC_SPIV_APIC_ENABLED, 0U);
	lapic_resume();
	KEXPECT_EQ(apic_read(APIC_SPIV), spiv);
	KEXPECT_EQ(apic_read(APIC_LDR), ldr);
	KEXPECT_EQ(apic_read(APIC_LVTERR), lvterr);
	KEXPECT_EQ(apic_read(APIC_TASKPRI), tpr);
	KEXPECT_EQ(apic_read(APIC_LVT1), lvt1);
}

KTEST(irq, self_ipi_is_delivered_and_counted)
{
	const unsigned iwi = irq_stat[0].irq_work_count;
	const unsigned res = irq_stat[0].resched_count;
	asm volatile("sti" ::: "memory");
	arch_irq_work_raise();
	default_send_IPI_self(RESCHEDULE_VECTOR);
	for (int i = 0; i < 100000 && irq_stat[0].resched_count == res; i++)
		asm volatile("pause" ::: "memory");
	asm volatile("cli" ::: "memory");
	KEXPECT_EQ(irq_stat[0].irq_work_count, iwi + 1);
	KEXPECT_EQ(irq_stat[0].resched_count, res + 1);
	// Nothing left in service.
	for (unsigned i = 0; i < 8; i++)
		KEXPECT_EQ(apic_read(APIC_ISR + i * 0x10), 0U);
}

namespace {
unsigned long timer_events;
void count_event(struct clockevent_device *) { timer_events++; }
} // namespace

KTEST(irq, apic_timer_calibrated_and_counted)
{
	struct clockevent_device *evt = this_cpu_lapic_clockevent();
	// 100 ticks a second: the period is the bus clock's counts per tick.
	KEXPECT_GE(lapic_timer_period, 10000U);
	KEXPECT_FALSE(evt->features & FEAT_DUMMY);
	KEXPECT_NE(evt->mult, 0U);

	const unsigned loc = irq_stat[0].local_timer_count;
	timer_events = 0;
	evt->event_handler = count_event;
	evt->set_state_periodic(evt);
	// 100 ms by the PIT: about 10 ticks.
	asm volatile("sti" ::: "memory");
	for (int i = 0; i < 10; i++)
		pit_wait_one_tick();
	asm volatile("cli" ::: "memory");
	evt->set_state_shutdown(evt);
	evt->event_handler = nullptr;
	// About 10; generous bounds, as a loaded host stretches either clock.
	KEXPECT_GE(timer_events, 3UL);
	KEXPECT_LE(timer_events, 30UL);
	KEXPECT_EQ(irq_stat[0].local_timer_count - loc, static_cast<unsigned>(timer_events));
}

namespace {
int order[4], order_n;
int handled_by_first(unsigned int, struct pt_regs *)
{
	order[order_n++] = 1;
	return 0;
}
int handled_by_second(unsigned int, struct pt_regs *)
{
	order[order_n++] = 2;
	return 1;
}
int handled_twice(unsigned int, struct pt_regs *) { return 2; }
int emergency(unsigned int, struct pt_regs *) { return 5; }
struct nmiaction second = NMI_ACTION_INIT(second, handled_by_second, 0);
struct nmiaction first = NMI_ACTION_INIT(first, handled_by_first, NMI_HANDLER_FIRST);
struct nmiaction twice = NMI_ACTION_INIT(twice, handled_twice, 0);
} // namespace

KTEST(nmi, chains_order_and_emergency)
{
	struct pt_regs regs = {};
	KEXPECT_EQ(__register_nmi_handler(NMI_IO_CHECK, &second), 0);
	KEXPECT_EQ(__register_nmi_handler(NMI_IO_CHECK, &first), 0);
	capture_start();
	KEXPECT_EQ(__register_nmi_handler(NMI_IO_CHECK, &first), -22); // already on a list
	capture_stop();
	order_n = 0;
	KEXPECT_EQ(nmi_handle(NMI_IO_CHECK, &regs), 1);
	KEXPECT_EQ(order_n, 2);
	KEXPECT_EQ(order[0], 1);
	KEXPECT_EQ(order[1], 2);

	set_emergency_nmi_handler(NMI_IO_CHECK, emergency);
	order_n = 0;
	KEXPECT_EQ(nmi_handle(NMI_IO_CHECK, &regs), 5);
	KEXPECT_EQ(order_n, 0);
	set_emergency_nmi_handler(NMI_IO_CHECK, nullptr);

	unregister_nmi_handler(NMI_IO_CHECK, "first");
	unregister_nmi_handler(NMI_IO_CHECK, "nonexistent");
	order_n = 0;
	KEXPECT_EQ(nmi_handle(NMI_IO_CHECK, &regs), 1);
	KEXPECT_EQ(order_n, 1);
	unregister_nmi_handler(NMI_IO_CHECK, "second");
	KEXPECT_EQ(nmi_handle(NMI_IO_CHECK, &regs), 0);
}

KTEST(nmi, two_events_swallow_the_next_unknown)
{
	struct pt_regs regs = {};
	regs.ip = 0xc0101234;
	KEXPECT_EQ(__register_nmi_handler(NMI_LOCAL, &twice), 0);
	const unsigned swallowed = nmi_stats[0].swallow;
	default_do_nmi(&regs);
	unregister_nmi_handler(NMI_LOCAL, "twice");
	capture_start();
	default_do_nmi(&regs); // back-to-back, nobody claims it
	capture_stop();
	KEXPECT_EQ(nmi_stats[0].swallow, swallowed + 1);
	KEXPECT_TRUE(strstr(captured, "Uhhuh") == nullptr);
	// Another unknown one at a new address is reported.
	regs.ip = 0xc0105678;
	capture_start();
	default_do_nmi(&regs);
	capture_stop();
	KEXPECT_TRUE(strstr(captured, "Uhhuh. NMI received for unknown reason ") != nullptr);
}

KTEST(nmi, self_nmi_runs_the_local_chain)
{
	const unsigned nmis = irq_stat[0].nmi_count;
	KEXPECT_EQ(__register_nmi_handler(NMI_LOCAL, &second), 0);
	order_n = 0;
	apic->send_IPI_self(2);
	for (int i = 0; i < 100000 && irq_stat[0].nmi_count == nmis; i++)
		asm volatile("pause" ::: "memory");
	unregister_nmi_handler(NMI_LOCAL, "second");
	KEXPECT_EQ(irq_stat[0].nmi_count, nmis + 1);
	KEXPECT_EQ(order_n, 1);
}

// Expected deaths, each booted on its own.
KTEST_MANUAL(oops_bug, bug_ends_the_task)
{
	BUG();
}

KTEST_MANUAL(oops_null, null_read_ends_the_task)
{
	// Start-up still maps the first page for the 32-bit entry: unmap it,
	// as the finished memory layout leaves it.
	u64 *pte = const_cast<u64 *>(lookup_kernel_pte(0));
	if (pte) {
		*pte = 0;
		asm volatile("invlpg (%0)" : : "r"(0UL) : "memory");
	}
	volatile unsigned long addr = 0x10;
	(void)*reinterpret_cast<volatile int *>(addr);
}
