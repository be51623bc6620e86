// The double-fault task. Vector 8 is a task gate: on a double fault the
// processor saves the faulting context in the normal task-state segment
// and switches to a segment of its own, with a stack that does not depend
// on the (possibly overflowed) kernel stack. That segment lies in the last
// bytes of each processor's double-fault stack page, which its entry area
// maps; the stack grows down from the segment through the page.
#include <kavro/string.h>
#include <x86/desc.h>
#include <x86/page.h>
#include <x86/pgtable.h>
#include <x86/segment.h>
#include <x86/traps.h>
#include <x86/idtentry.h>

static_assert(sizeof(struct doublefault_stack) == PAGE_SIZE);
static_assert(__builtin_offsetof(struct doublefault_stack, tss) == PAGE_SIZE - sizeof(struct x86_hw_tss));

struct doublefault_stack doublefault_stack_storage[NR_CPUS];

namespace {
bool df_tss_ready[NR_CPUS];

// The segment's address as the processor reaches it: through the entry
// area once that is mapped, else the backing page itself.
unsigned long df_tss_address(unsigned int cpu)
{
	if (const unsigned long area = get_cpu_entry_area_address(cpu))
		return area + CEA_DOUBLEFAULT_STACK + __builtin_offsetof(struct doublefault_stack, tss);
	return reinterpret_cast<unsigned long>(&doublefault_stack_storage[cpu].tss);
}
} // namespace

// GDT entry 31: an available (not busy) 32-bit task-state segment.
void set_df_gdt_entry(unsigned int cpu)
{
	get_cpu_gdt_rw(cpu)[GDT_ENTRY_DOUBLEFAULT_TSS] =
		GDT_ENTRY(0x0089, static_cast<u32>(df_tss_address(cpu)), sizeof(struct x86_hw_tss) - 1);
}

void doublefault_init_cpu_tss()
{
	const unsigned int cpu = smp_processor_id();
	struct x86_hw_tss *tss = &doublefault_stack_storage[cpu].tss;

	memset(tss, 0, sizeof(*tss));
	tss->__cr3 = static_cast<u32>(__pa(swapper_pg_dir));
	tss->ip = reinterpret_cast<u32>(&asm_exc_double_fault);
	tss->flags = 0x2;
	tss->cs = __KERNEL_CS;
	tss->ss = __KERNEL_DS;
	tss->ds = __USER_DS;
	tss->es = __USER_DS;
	tss->fs = __KERNEL_PERCPU;
	tss->gs = 0;
	tss->io_bitmap_base = IO_BITMAP_OFFSET_INVALID;
	tss->sp = static_cast<u32>(df_tss_address(cpu));
	set_df_gdt_entry(cpu);
	df_tss_ready[cpu] = true;
	idt_setup_doublefault_gate();
}

bool doublefault_tss_ready() { return df_tss_ready[smp_processor_id()]; }

// Back from the task switch: the normal segment is still marked busy and
// the double-fault one is the current task. Make the normal one current
// again (available first, as the task-register load requires) and the
// double-fault one available, so the context saved in the normal segment
// can be read.
const u32 *doublefault_reset_tss()
{
	const unsigned int cpu = smp_processor_id();
	u64 *gdt = get_cpu_gdt_rw(cpu);
	struct tss_struct *tss = per_cpu_ptr(&cpu_tss_rw, cpu);
	const struct tss_struct *view = cpu_entry_area_tss(cpu);

	gdt[GDT_ENTRY_TSS] = GDT_ENTRY(0x0089, reinterpret_cast<u32>(view ? view : tss), __KERNEL_TSS_LIMIT);
	asm volatile("ltr %w0" : : "r"(__KERNEL_TSS) : "memory");
	set_df_gdt_entry(cpu);
	return reinterpret_cast<const u32 *>(&tss->x86_tss);
}

// Where the walk goes on from the double-fault stack: the stack pointer the
// processor saved in the normal task-state segment when it switched tasks.
unsigned long cpu_tss_sp0(unsigned int cpu) { return per_cpu(cpu_tss_rw, cpu).x86_tss.sp; }
