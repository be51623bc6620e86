// The per-CPU areas as start-up leaves them on x86: units large enough for
// the whole static area, page-aligned variables page-aligned in every unit,
// each processor's offset in its per-CPU segment, and the task-state
// segment reached through FS by the entry code and through the entry area
// by the processor.
#include <kavro/ktest.h>
#include <kavro/percpu.h>
#include <kavro/percpu_layout.h>
#include <x86/desc.h>
#include <x86/page.h>
#include <x86/percpu_setup.h>

extern "C" char __per_cpu_start[], __per_cpu_end[];

namespace {
struct probe_page {
	u32 words[1024];
};
DEFINE_PER_CPU_PAGE_ALIGNED(struct probe_page, pcpu_page_probe) = {{0x9a9e1a1d, 1, 2, 3}};
DEFINE_PER_CPU(u32, pcpu_fs_probe) = 0x0f5e7000;

u32 descriptor_base(u64 d) { return static_cast<u32>(((d >> 16) & 0xffffff) | ((d >> 32) & 0xff000000)); }
u32 descriptor_limit(u64 d) { return static_cast<u32>((d & 0xffff) | ((d >> 32) & 0xf0000)); }

template <typename T>
u32 read_fs_word(const T &var, unsigned long byte_offset = 0)
{
	u32 v;
	asm volatile("movl %%fs:(%1), %0" : "=r"(v) : "r"(reinterpret_cast<unsigned long>(&var) + byte_offset));
	return v;
}

u16 current_fs()
{
	u16 sel;
	asm volatile("movw %%fs, %0" : "=r"(sel));
	return sel;
}
} // namespace

KTEST(percpu_setup, units_hold_the_whole_static_area)
{
	const unsigned long static_size =
		reinterpret_cast<unsigned long>(__per_cpu_end) - reinterpret_cast<unsigned long>(__per_cpu_start);
	// The task-state segments alone are larger than the old fixed unit allowed.
	KEXPECT_GE(static_size, sizeof(struct tss_struct));
	for (unsigned int cpu = 1; cpu < NR_CPUS; cpu++) {
		const unsigned long stride = pcpu_unit_offsets[cpu] - pcpu_unit_offsets[cpu - 1];
		KEXPECT_GE(stride, static_size + PCPU_MIN_DYN_SIZE);
		KEXPECT_GE(stride, PCPU_MIN_UNIT_SIZE);
		KEXPECT_EQ(stride % PAGE_SIZE, 0UL);
	}
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		KEXPECT_EQ(__per_cpu_offset[cpu],
			   pcpu_base_addr - reinterpret_cast<unsigned long>(__per_cpu_start) + pcpu_unit_offsets[cpu]);
}

KTEST(percpu_setup, page_aligned_variables_stay_page_aligned_in_each_unit)
{
	KEXPECT_EQ(reinterpret_cast<unsigned long>(&pcpu_page_probe) % PAGE_SIZE, 0UL);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		const struct probe_page *p = per_cpu_ptr(&pcpu_page_probe, cpu);
		KEXPECT_EQ(reinterpret_cast<unsigned long>(p) % PAGE_SIZE, 0UL);
		KEXPECT_EQ(reinterpret_cast<unsigned long>(per_cpu_ptr(&cpu_tss_rw, cpu)) % PAGE_SIZE, 0UL);
		// Each unit starts as a copy of the template.
		KEXPECT_EQ(p->words[0], 0x9a9e1a1dU);
		KEXPECT_EQ(p->words[3], 3U);
		KEXPECT_EQ(p->words[1023], 0U);
	}
	KEXPECT_NE(per_cpu_ptr(&pcpu_page_probe, 0), per_cpu_ptr(&pcpu_page_probe, 1));
}

KTEST(percpu_setup, each_processor_knows_its_offset_and_number)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		KEXPECT_EQ(per_cpu(this_cpu_off, cpu), __per_cpu_offset[cpu]);
		KEXPECT_EQ(per_cpu(cpu_number, cpu), static_cast<int>(cpu));
		// The per-CPU segment: base the offset, 4 GiB, 32-bit writable data.
		const u64 d = get_cpu_gdt_rw(cpu)[GDT_ENTRY_PERCPU];
		KEXPECT_EQ(descriptor_base(d), static_cast<u32>(__per_cpu_offset[cpu]));
		KEXPECT_EQ(descriptor_limit(d), 0xfffffU);
		KEXPECT_EQ((d >> 40) & 0xff, 0x93U);
		KEXPECT_EQ((d >> 52) & 0xf, 0xcU);
	}
	KEXPECT_NE(__per_cpu_offset[0], 0UL);
}

KTEST(percpu_setup, fs_reaches_the_boot_processors_copy)
{
	KEXPECT_EQ(current_fs(), static_cast<u16>(__KERNEL_PERCPU));
	KEXPECT_EQ(read_fs_word(this_cpu_off), static_cast<u32>(per_cpu(this_cpu_off, 0)));
	KEXPECT_EQ(read_fs_word(cpu_number), 0U);
	// A write to processor 0's copy shows through FS; the template and the
	// other copies keep their value.
	per_cpu(pcpu_fs_probe, 0) = 0x12345678;
	KEXPECT_EQ(read_fs_word(pcpu_fs_probe), 0x12345678U);
	KEXPECT_EQ(per_cpu(pcpu_fs_probe, 1), 0x0f5e7000U);
	per_cpu(pcpu_fs_probe, 0) = 0x0f5e7000;
}

// The entry code reads the entry-stack top as %fs:cpu_tss_rw + 4; the
// processor uses the segment through the entry area. Both are one copy.
KTEST(percpu_setup, task_state_segment_is_one_copy_seen_twice)
{
	const struct tss_struct *view = cpu_entry_area_tss(0);
	KEXPECT_TRUE(view != nullptr);
	if (!view)
		return;
	const u64 d = get_cpu_gdt_rw(0)[GDT_ENTRY_TSS];
	KEXPECT_EQ(descriptor_base(d), reinterpret_cast<u32>(view));
	KEXPECT_EQ(read_fs_word(cpu_tss_rw, 4), per_cpu(cpu_tss_rw, 0).x86_tss.sp0);
	KEXPECT_EQ(view->x86_tss.sp0, per_cpu(cpu_tss_rw, 0).x86_tss.sp0);
	KEXPECT_EQ(per_cpu(cpu_tss_rw, 0).x86_tss.sp0, cpu_entry_stack_top(0));
	// A change to the copy is what the processor sees.
	const u16 saved = per_cpu(cpu_tss_rw, 0).x86_tss.trace;
	per_cpu(cpu_tss_rw, 0).x86_tss.trace = 0x5a00;
	KEXPECT_EQ(*reinterpret_cast<const volatile u16 *>(reinterpret_cast<unsigned long>(view) + offsetof(struct x86_hw_tss, trace)), 0x5a00);
	per_cpu(cpu_tss_rw, 0).x86_tss.trace = saved;
}
