// The interrupt descriptor table of early start-up: every processor
// exception reports where it happened and stops the machine.
// Stand-in until the trap handlers are built: no fix-ups, no recovery.
#include <kavro/bug.h>
#include <kavro/printk.h>
#include <x86/processor.h>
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

__aligned(4096) idt_gate idt_table[IDT_ENTRIES];
} // namespace

extern "C" const char early_idt_handler_array[NUM_EXCEPTION_VECTORS][EARLY_IDT_HANDLER_SIZE];

// The frame the early stubs build.
struct early_frame {
	unsigned long bx, cx, dx, si, di, bp, ax, ds, es, fs, gs;
	unsigned long vector, error_code, ip, cs, flags;
};

extern "C" void early_exception_handler(struct early_frame *f)
{
	pr_emerg("early exception %lu error %#lx at ip %08lx cs %lx flags %08lx cr2 %08lx\n",
		 f->vector, f->error_code, f->ip, f->cs, f->flags, read_cr2());
	panic("early exception");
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
