// The interrupt descriptor table of early start-up: every processor
// exception reports where it happened and stops the machine.
// Stand-in until the trap handlers are built: no fix-ups, no recovery.
#include <kavro/bug.h>
#include <kavro/extable.h>
#include <kavro/printk.h>
#include <x86/alternative.h>
#include <x86/processor.h>
#include <x86/ptrace.h>
#include <x86/segment.h>
#include <x86/setup.h>

namespace {
struct idt_gate {
	u16 offset_low;
	u16 segment;
	u16 bits;
	u16 offset_high;
};
constexpr unsigned IDT_ENTRIES = 256;
constexpr unsigned NUM_EXCEPTION_VECTORS = 32;
constexpr unsigned EARLY_IDT_HANDLER_SIZE = 16;
constexpr u16 GATE_INTERRUPT_DPL0 = 0x8e00;
constexpr unsigned long X86_TRAP_UD = 6, X86_TRAP_GP = 13, X86_TRAP_PF = 14;

__aligned(4096) idt_gate idt_table[IDT_ENTRIES];
} // namespace

extern "C" const char early_idt_handler_array[NUM_EXCEPTION_VECTORS][EARLY_IDT_HANDLER_SIZE];

// The frame the early stubs build.
struct early_frame {
	unsigned long bx, cx, dx, si, di, bp, ax, ds, es, fs, gs;
	unsigned long vector, error_code, ip, cs, flags;
};

// Stand-in until the trap handlers exist: a warning's UD2 resumes after
// its report, and a page or general-protection fault in code with an
// exception-table entry resumes at the entry's fix-up.
static bool early_trap_standin(struct early_frame *f)
{
	pt_regs regs = {f->bx, f->cx, f->dx, f->si, f->di, f->bp, f->ax, f->ds, f->es, f->fs, f->gs,
			f->error_code, f->ip, f->cs, f->flags,
			reinterpret_cast<unsigned long>(&f->flags + 1), __KERNEL_DS};
	bool handled = false;

	if (f->vector == X86_TRAP_UD) {
		if (report_bug(f->ip, &regs) == BUG_TRAP_TYPE_WARN) {
			regs.ip += 2; // past the UD2
			handled = true;
		}
	} else if (f->vector == X86_TRAP_GP || f->vector == X86_TRAP_PF) {
		handled = fixup_exception(&regs, f->vector, f->error_code, read_cr2());
	}
	if (handled) {
		f->bx = regs.bx, f->cx = regs.cx, f->dx = regs.dx, f->si = regs.si, f->di = regs.di;
		f->bp = regs.bp, f->ax = regs.ax, f->ip = regs.ip;
	}
	return handled;
}

extern "C" void early_exception_handler(struct early_frame *f)
{
	if (early_trap_standin(f))
		return;
	pr_emerg("early exception %lu error %#lx at ip %08lx cs %lx flags %08lx cr2 %08lx\n",
		 f->vector, f->error_code, f->ip, f->cs, f->flags, read_cr2());
	panic("early exception");
}

// A breakpoint that belongs to a code patch is emulated; the frame's
// interrupted stack begins above the 16-byte gap the entry leaves. Returns
// the stack pointer to resume with.
extern "C" unsigned long early_int3_handler(struct early_frame *f)
{
	pt_regs regs = {f->bx, f->cx, f->dx, f->si, f->di, f->bp, f->ax, f->ds, f->es, f->fs, f->gs,
			f->error_code, f->ip, f->cs, f->flags,
			reinterpret_cast<unsigned long>(&f->flags + 1) + 16, __KERNEL_DS};

	if (!poke_int3_handler(&regs))
		early_exception_handler(f);
	f->ip = regs.ip;
	return regs.sp;
}

void idt_setup_early_handler()
{
	for (unsigned i = 0; i < NUM_EXCEPTION_VECTORS; i++) {
		unsigned long addr = reinterpret_cast<unsigned long>(early_idt_handler_array[i]);
		idt_table[i] = {static_cast<u16>(addr), __KERNEL_CS, GATE_INTERRUPT_DPL0,
				static_cast<u16>(addr >> 16)};
	}
	const desc_ptr idt_descr = {sizeof(idt_table) - 1, reinterpret_cast<u32>(idt_table)};
	asm volatile("lidt %0" : : "m"(idt_descr));
}
