// Start-up of the per-CPU areas on x86: the first chunk is embedded in boot
// memory (or, with "percpu_alloc=page" or when embedding fails, built page
// by page in the vmalloc window), and every processor's offset goes into
// the offset table, into its own copy and into the base of its per-CPU
// segment (selector 0xd8, loaded into FS on every kernel entry). The boot processor switches to
// its final segment at once, so %fs-relative accesses reach its copy from
// here on.
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/percpu_internal.h>
#include <kavro/percpu_layout.h>
#include <kavro/printk.h>
#include <x86/desc.h>
#include <x86/page.h>
#include <x86/percpu_setup.h>
#include <x86/pgtable.h>

extern "C" char __per_cpu_start[];

unsigned long __per_cpu_offset[NR_CPUS];

DEFINE_PER_CPU(unsigned long, this_cpu_off);
DEFINE_PER_CPU(int, cpu_number);

namespace {
constexpr size_t PERCPU_DYNAMIC_RESERVE = 28672;
} // namespace

void setup_percpu_segment(unsigned int cpu)
{
	get_cpu_gdt_rw(cpu)[GDT_ENTRY_PERCPU] = GDT_ENTRY(0xc093, __per_cpu_offset[cpu], 0xfffff);
}

void setup_per_cpu_areas()
{
	pr_info("setup_percpu: NR_CPUS:%d nr_cpumask_bits:%d nr_cpu_ids:%u nr_node_ids:%u\n", NR_CPUS,
		static_cast<int>(nr_cpu_ids), nr_cpu_ids, 1U);
	int rc = -EINVAL;
	if (pcpu_chosen_fc != pcpu_fc::PAGE) {
		rc = pcpu_embed_first_chunk(0, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE);
		if (rc)
			pr_warn("setup_percpu: %s allocator failed (%d), falling back to page size\n",
				pcpu_fc_name(pcpu_chosen_fc), rc);
	}
	if (rc < 0)
		rc = pcpu_page_first_chunk(0, PERCPU_DYNAMIC_RESERVE);
	if (rc < 0)
		panic("cannot initialize percpu area (err=%d)", rc);

	const unsigned long delta = pcpu_base_addr - reinterpret_cast<unsigned long>(__per_cpu_start);
	// Every CPU number has a unit (spare ones for CPUs not possible), so
	// code that walks all copies never lands in another processor's.
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		__per_cpu_offset[cpu] = delta + pcpu_unit_offsets[cpu];
		per_cpu(this_cpu_off, cpu) = __per_cpu_offset[cpu];
		per_cpu(cpu_number, cpu) = static_cast<int>(cpu);
		setup_percpu_segment(cpu);
		if (!cpu)
			switch_gdt_and_percpu_base(cpu);
	}
	sync_initial_page_table();
}
