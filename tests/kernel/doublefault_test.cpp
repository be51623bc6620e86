// The double-fault task: its segment, its descriptor and the gate of
// vector 8, and a real double fault from a kernel stack overflow.
#include <kavro/ktest.h>
#include <x86/desc.h>
#include <x86/page.h>
#include <x86/pgtable.h>
#include <x86/segment.h>
#include <x86/traps.h>
#include <x86/idtentry.h>

namespace {
u32 desc_base(u64 d) { return static_cast<u32>(((d >> 16) & 0xffffff) | ((d >> 32) & 0xff000000)); }
u32 desc_limit(u64 d) { return static_cast<u32>((d & 0xffff) | ((d >> 32) & 0xf0000)); }
unsigned desc_access(u64 d) { return static_cast<unsigned>((d >> 40) & 0xff); }
} // namespace

KTEST(doublefault, segment_descriptor_and_gate)
{
	const unsigned int cpu = smp_processor_id();
	KEXPECT_TRUE(doublefault_tss_ready());
	const unsigned long area = get_cpu_entry_area_address(cpu);
	KEXPECT_NE(area, 0UL);
	// The segment is the last 104 bytes of the double-fault stack page.
	const unsigned long seg = area + 0x4000 + 0x1000 - 104;

	// Entry 31 of the table the processor has loaded: an available 32-bit
	// segment (type 9), present, privilege 0, based at the entry-area view.
	const u64 d = get_cpu_gdt_ro(cpu)[31];
	KEXPECT_EQ(desc_access(d), 0x89u);
	KEXPECT_EQ(desc_base(d), static_cast<u32>(seg));
	KEXPECT_GE(desc_limit(d), 0x67u);
	KEXPECT_LT(seg + desc_limit(d), area + 0x5000); // within the stack page

	// The segment's fields, read through the entry area.
	const auto *tss = reinterpret_cast<const struct x86_hw_tss *>(seg);
	KEXPECT_EQ(tss->__cr3, static_cast<u32>(__pa(swapper_pg_dir)));
	KEXPECT_EQ(tss->ip, reinterpret_cast<u32>(&asm_exc_double_fault));
	KEXPECT_EQ(tss->flags, 0x2u);
	KEXPECT_EQ(tss->cs, 0x60);
	KEXPECT_EQ(tss->ss, 0x68);
	KEXPECT_EQ(tss->ds, 0x7b);
	KEXPECT_EQ(tss->es, 0x7b);
	KEXPECT_EQ(tss->fs, 0xd8);
	KEXPECT_EQ(tss->gs, 0);
	KEXPECT_EQ(tss->io_bitmap_base, 0x407c);
	KEXPECT_EQ(tss->sp, static_cast<u32>(seg));
	// The stack below it is mapped and writable through the entry area.
	volatile u32 *low = reinterpret_cast<volatile u32 *>(area + 0x4000);
	const u32 old = *low;
	*low = 0x5a5aa5a5u;
	KEXPECT_EQ(doublefault_stack_storage[cpu].stack[0], 0x5a5aa5a5UL);
	*low = old;

	// Vector 8 is a task gate to selector 0xf8.
	u16 sel, bits;
	idt_gate_handler(8, &sel, &bits);
	KEXPECT_EQ(sel, 0xf8);
	KEXPECT_EQ(bits, 0x8500);
	// The normal segment is the current task and the double-fault one is
	// not busy.
	u16 tr;
	asm volatile("str %0" : "=r"(tr));
	KEXPECT_EQ(tr, 0x80);
}

// Expected death, booted on its own: the stack pointer moves to an unmapped
// page of the entry area, the push faults and the page fault cannot be
// delivered on that stack.
KTEST_MANUAL(oops_doublefault, kernel_stack_overflow)
{
	const unsigned long hole = get_cpu_entry_area_address(smp_processor_id()) + 0x20000;
	asm volatile("movl %0, %%esp\n\tmovl $0x0df0, %%eax\n\tpushl %%eax" : : "r"(hole) : "eax", "memory");
}
