// Firmware memory-map services that the memory start-up calls.
#include <kavro/bootparam.h>
#include <kavro/memblock.h>
#include <x86/page.h>
#include <x86/pgtable.h>
#include <x86/setup.h>

// Stand-in until the firmware memory map is built: the end of RAM below
// 4 GiB is the end of the highest RAM entry of the boot parameters.
__weak unsigned long e820__end_of_ram_pfn()
{
	u64 end = 0;
	for (unsigned i = 0; i < boot_params.e820_entries && i < E820_MAX_ENTRIES_ZEROPAGE; i++) {
		const struct boot_e820_entry *e = &boot_params.e820_table[i];
		if (e->type != E820_TYPE_RAM || e->addr >= (1ULL << 32))
			continue;
		u64 last = e->addr + e->size;
		if (last > (1ULL << 32))
			last = 1ULL << 32;
		if (last > end)
			end = last;
	}
	return static_cast<unsigned long>(end >> PAGE_SHIFT);
}

// Stand-in until the firmware memory map is built: registers every RAM
// entry of the boot parameters with the boot memory allocator.
__weak void e820__memblock_setup()
{
	memblock_allow_resize();
	for (unsigned i = 0; i < boot_params.e820_entries && i < E820_MAX_ENTRIES_ZEROPAGE; i++) {
		const struct boot_e820_entry *e = &boot_params.e820_table[i];
		if (e->type == E820_TYPE_RAM)
			memblock_add(e->addr, e->size);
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
