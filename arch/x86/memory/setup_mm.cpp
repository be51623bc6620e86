// The memory part of the architecture start-up, in the order the rest of
// start-up relies on.
#include <kavro/init.h>
#include <kavro/initrd.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <kavro/memblock.h>
#include <kavro/mmzone.h>
#include <x86/pgtable.h>
#include <x86/setup.h>
#include <x86/x86_init.h>

namespace {
constexpr unsigned long ISA_END_ADDRESS = 0x100000;

// The RAM disk's physical place: the boot protocol's, else the one given
// by initrd= or initrdmem=, when all of it is RAM.
void initrd_place(u64 *image, u64 *size)
{
	*image = boot_params.hdr.ramdisk_image;
	*size = boot_params.hdr.ramdisk_size;
	if (*image && *size)
		return;
	*image = phys_initrd_start;
	*size = phys_initrd_size;
	if (!*size)
		return;
	if (*image + *size < *image || !memblock_is_region_memory(static_cast<phys_addr_t>(*image), static_cast<phys_addr_t>(*size))) {
		pr_err("initrd: [mem %#010llx-%#010llx] is not all RAM; ignoring it\n",
		       static_cast<unsigned long long>(*image), static_cast<unsigned long long>(*image + *size - 1));
		*image = *size = 0;
		phys_initrd_start = 0;
		phys_initrd_size = 0;
	}
}

// What must never be handed out: the first MiB (firmware areas, the
// real-mode trampoline), the kernel image with its break area, and the
// initial RAM disk.
void early_reserve_memory()
{
	memblock_reserve(0, ISA_END_ADDRESS);
	memblock_reserve(__pa(_text), reinterpret_cast<unsigned long>(_end) - reinterpret_cast<unsigned long>(_text));
	u64 image, size;
	initrd_place(&image, &size);
	if (image && size)
		memblock_reserve(image & PAGE_MASK, ((image + size + PAGE_SIZE - 1) & PAGE_MASK) - (image & PAGE_MASK));
}

// The RAM disk as the kernel reads it: in place when the direct mapping
// covers it, else copied into low memory first.
void reserve_initrd()
{
	u64 image, size;
	initrd_place(&image, &size);
	if (!image || !size)
		return;
	const u64 low_end = static_cast<u64>(max_low_pfn) << PAGE_SHIFT;
	u64 start = image;
	if (image + size > low_end) {
		const phys_addr_t copy = memblock_phys_alloc_range(size, PAGE_SIZE, 0, low_end);
		if (!copy) {
			pr_err("initrd: no low memory for a copy of %llu bytes; ignoring it\n",
			       static_cast<unsigned long long>(size));
			return;
		}
		// Through temporary mappings, a piece at a time.
		constexpr u64 PIECE = 64 * 1024;
		for (u64 off = 0; off < size;) {
			const u64 src = image + off;
			const u64 n = size - off < PIECE - (src & ~PAGE_MASK) ? size - off : PIECE - (src & ~PAGE_MASK);
			void *from = early_memremap(src, static_cast<unsigned long>(n));
			memcpy(__va<void>(static_cast<unsigned long>(copy + off)), from, static_cast<size_t>(n));
			early_memunmap(from, static_cast<unsigned long>(n));
			off += n;
		}
		memblock_phys_free(image & PAGE_MASK, ((image + size + PAGE_SIZE - 1) & PAGE_MASK) - (image & PAGE_MASK));
		pr_info("initrd: moved to [mem %#010llx-%#010llx]\n", static_cast<unsigned long long>(copy),
			static_cast<unsigned long long>(copy + size - 1));
		start = copy;
	}
	initrd_start = reinterpret_cast<unsigned long>(__va<void>(static_cast<unsigned long>(start)));
	initrd_end = initrd_start + static_cast<unsigned long>(size);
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
	reserve_initrd();
	initmem_init();
	x86_boot_hooks.pagetable_init();
	sync_initial_page_table();
}
