// The per-processor entry areas: fixed kernel addresses at which every
// processor finds its descriptor table, its entry stack, its double-fault
// stack and, 0x2000 bytes above the entry stack's top, its task-state
// segment. The SYSENTER entry depends on that distance: it
// arrives on the entry stack with nothing but the stack pointer and reads
// the running task's stack top from the segment's ring-1 word.
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/percpu.h>
#include <x86/desc.h>
#include <x86/page.h>
#include <x86/pgtable.h>
#include <x86/traps.h>

namespace {
// Layout of one processor's area.
constexpr unsigned long CEA_GDT = 0;
constexpr unsigned long CEA_ENTRY_STACK = 0x2000;
constexpr unsigned long CEA_TSS = 0x5000;
static_assert(CEA_TSS - (CEA_ENTRY_STACK + sizeof(struct entry_stack_page)) == 0x2000,
	      "the SYSENTER entry reads the ring-1 stack 0x200c bytes above the entry stack's top");
static_assert(CEA_DOUBLEFAULT_STACK == CEA_ENTRY_STACK + 0x2000 && CEA_DOUBLEFAULT_STACK + PAGE_SIZE == CEA_TSS,
	      "the double-fault stack page lies directly below the task-state segment");
static_assert(CEA_TSS + sizeof(struct tss_struct) <= CPU_ENTRY_AREA_PER_CPU);
static_assert(sizeof(struct tss_struct) % PAGE_SIZE == 0);
static_assert(sizeof(struct gdt_page) == PAGE_SIZE);

bool entry_areas_mapped;

void cea_map_pages(unsigned long va, const void *backing, unsigned long size)
{
	for (unsigned long off = 0; off < size; off += PAGE_SIZE)
		cea_set_pte(va + off, __pa(backing) + off, PAGE_KERNEL());
}
} // namespace

void setup_cpu_entry_areas()
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		const unsigned long area = get_cpu_entry_area(cpu);
		// Writable: the processor marks descriptors accessed and busy in
		// the table it has loaded (a task gate switches segments).
		cea_map_pages(area + CEA_GDT, &gdt_page[cpu], sizeof(struct gdt_page));
		cea_map_pages(area + CEA_ENTRY_STACK, &entry_stack_storage[cpu], sizeof(struct entry_stack_page));
		cea_map_pages(area + CEA_DOUBLEFAULT_STACK, &doublefault_stack_storage[cpu], PAGE_SIZE);
		// The per-CPU copy may lie in the vmalloc window: map it page by page.
		for (unsigned long off = 0; off < sizeof(struct tss_struct); off += PAGE_SIZE)
			cea_set_pte(area + CEA_TSS + off,
				    per_cpu_ptr_to_phys(reinterpret_cast<char *>(per_cpu_ptr(&cpu_tss_rw, cpu)) + off),
				    PAGE_KERNEL());
	}
	entry_areas_mapped = true;
}

unsigned long get_cpu_entry_area_address(unsigned int cpu) { return entry_areas_mapped ? get_cpu_entry_area(cpu) : 0; }

u64 *get_cpu_gdt_ro(unsigned int cpu)
{
	if (entry_areas_mapped)
		return reinterpret_cast<u64 *>(get_cpu_entry_area(cpu) + CEA_GDT);
	return gdt_page[cpu].gdt;
}

unsigned long cpu_entry_stack_top(unsigned int cpu)
{
	if (entry_areas_mapped)
		return get_cpu_entry_area(cpu) + CEA_ENTRY_STACK + sizeof(struct entry_stack_page);
	return reinterpret_cast<unsigned long>(&entry_stack_storage[cpu]) + sizeof(struct entry_stack_page);
}

// The task-state segment as the processor's entry area shows it.
const struct tss_struct *cpu_entry_area_tss(unsigned int cpu)
{
	if (!entry_areas_mapped)
		return nullptr;
	return reinterpret_cast<const struct tss_struct *>(get_cpu_entry_area(cpu) + CEA_TSS);
}
