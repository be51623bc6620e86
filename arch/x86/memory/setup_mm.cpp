// The memory part of the architecture start-up, in the order the rest of
// start-up relies on.
#include <kavro/init.h>
#include <kavro/memblock.h>
#include <kavro/mmzone.h>
#include <x86/pgtable.h>
#include <x86/setup.h>
#include <x86/x86_init.h>

namespace {
constexpr unsigned long ISA_END_ADDRESS = 0x100000;

// What must never be handed out: the first MiB (firmware areas, the
// real-mode trampoline), the kernel image with its break area, and the
// initial RAM disk.
void early_reserve_memory()
{
	memblock_reserve(0, ISA_END_ADDRESS);
	memblock_reserve(__pa(_text), reinterpret_cast<unsigned long>(_end) - reinterpret_cast<unsigned long>(_text));
	const u64 image = boot_params.hdr.ramdisk_image, size = boot_params.hdr.ramdisk_size;
	if (image && size)
		memblock_reserve(image & PAGE_MASK, ((image + size + PAGE_SIZE - 1) & PAGE_MASK) - (image & PAGE_MASK));
}
} // namespace

void x86_memory_setup()
{
	load_swapper_pg_dir();
	early_ioremap_init();
	max_pfn = e820__end_of_ram_pfn();
	find_low_pfn_range();
	memblock_set_current_limit(ISA_END_ADDRESS);
	e820__memblock_setup();
	early_reserve_memory();
	init_mem_mapping();
	memblock_set_current_limit(static_cast<phys_addr_t>(max_low_pfn_mapped) << PAGE_SHIFT);
	initmem_init();
	x86_boot_hooks.pagetable_init();
	sync_initial_page_table();
}
