// Firmware memory-map services that the memory start-up calls.
#include <kavro/bootparam.h>
#include <kavro/memblock.h>
#include <kavro/printk.h>
#include <x86/page.h>
#include <x86/pgtable.h>
#include <x86/setup.h>

// Stand-in until the firmware memory map is built: the end of RAM below
// 4 GiB is the end of the highest RAM entry of the boot parameters; RAM
// above 4 GiB is not used yet, and the log says how much that leaves out.
__weak unsigned long e820__end_of_ram_pfn()
{
	constexpr u64 FOUR_GIB = 1ULL << 32;
	u64 end = 0, ignored = 0;
	for (unsigned i = 0; i < boot_params.e820_entries && i < E820_MAX_ENTRIES_ZEROPAGE; i++) {
		const struct boot_e820_entry *e = &boot_params.e820_table[i];
		if (e->type != E820_TYPE_RAM)
			continue;
		u64 last = e->addr + e->size;
		if (last > FOUR_GIB) {
			ignored += last - (e->addr > FOUR_GIB ? e->addr : FOUR_GIB);
			last = FOUR_GIB;
		}
		if (e->addr < FOUR_GIB && last > end)
			end = last;
	}
	if (ignored)
		pr_warn("e820: %lluMB of RAM above 4 GiB ignored\n", ignored >> 20);
	return static_cast<unsigned long>(end >> PAGE_SHIFT);
}

// Stand-in until the firmware memory map is built: registers the RAM
// entries of the boot parameters below 4 GiB with the boot memory allocator.
__weak void e820__memblock_setup()
{
	memblock_allow_resize();
	for (unsigned i = 0; i < boot_params.e820_entries && i < E820_MAX_ENTRIES_ZEROPAGE; i++) {
		const struct boot_e820_entry *e = &boot_params.e820_table[i];
		// RAM above 4 GiB is not used (e820__end_of_ram_pfn says so).
		if (e->type != E820_TYPE_RAM || e->addr >= (1ULL << 32))
			continue;
		const u64 size = e->addr + e->size > (1ULL << 32) ? (1ULL << 32) - e->addr : e->size;
		memblock_add(e->addr, size);
	}
	memblock_trim_memory(PAGE_SIZE);
	memblock_dump_all();
}

// Stand-in until page attributes of kernel mappings can be changed: the
// pages keep their protection.

// Stand-in until page attributes of kernel mappings can be changed: the
// range stays executable.

// Stand-in until the range registers are read: no range register
// overrides the memory type anywhere.
__weak u8 mtrr_type_lookup(u64 start, u64 end, u8 *uniform)
{
	*uniform = 1;
	return MTRR_TYPE_INVALID;
}

// Stand-in until IOMMU and bounce-buffer set-up exists: there is nothing
// to set aside before memory goes to the page allocator.
__weak void pci_iommu_alloc() {}

// Stand-in until page-table isolation exists: its flag is never set, so
// there is no user copy of the kernel tables to build.
__weak void pti_init() {}
