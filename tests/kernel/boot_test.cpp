// Start-up checks: the early mapping, the copies of the boot parameters and
// the command line, what the entry code learnt of the processor, and the
// early consoles.
#include <kavro/console.h>
#include <kavro/ktest.h>
#include <kavro/string.h>
#include <x86/early_printk.h>
#include <x86/page.h>
#include <x86/processor.h>
#include <x86/setup.h>
#include <x86/xen/pvh.h>

KTEST(boot, early_mapping_ends_on_2mib_boundary)
{
	const unsigned long mapped_end = mapped_frame_limit << PAGE_SHIFT;
	const unsigned long limit = __pa(__brk_limit) + 516 * PAGE_SIZE;
	KEXPECT_EQ(mapped_end % PMD_SIZE, 0UL);
	KEXPECT_GE(mapped_end, limit);
	KEXPECT_LT(mapped_end - limit, PMD_SIZE);

	// One page table per 2 MiB, taken from the start of the brk area.
	const unsigned tables = mapped_end / PMD_SIZE;
	KEXPECT_EQ(_brk_end, reinterpret_cast<unsigned long>(__brk_base) + tables * PAGE_SIZE);
	for (unsigned i = 0; i < tables; i++)
		KEXPECT_EQ(initial_pg_pmd[i], static_cast<u64>(__pa(__brk_base) + i * PAGE_SIZE + PDE_IDENT_ATTR));
	// Nothing past the kernel mapping but the fix-map table in the last slot.
	for (unsigned i = tables; i < 511; i++)
		KEXPECT_EQ(initial_pg_pmd[i], 0ULL);
	KEXPECT_EQ(initial_pg_pmd[511], static_cast<u64>(__pa(fixmap_pg_table) + PDE_IDENT_ATTR));

	// The last page of the mapping maps the frame of the same address.
	const u64 *last_pt = reinterpret_cast<const u64 *>(_brk_end - PAGE_SIZE);
	KEXPECT_EQ(last_pt[511], static_cast<u64>(mapped_end - PAGE_SIZE + PTE_IDENT_ATTR));
	volatile const char *last_byte = __va<const char>(mapped_end - 1);
	(void)*last_byte;
}

KTEST(boot, command_line_is_the_loaders)
{
	const char *loader_text = __va<const char>(static_cast<unsigned long>(pvh_boot_info.cmdline_paddr));
	KEXPECT_EQ(boot_params.hdr.cmd_line_ptr, static_cast<u32>(pvh_boot_info.cmdline_paddr));
	KEXPECT_STREQ(boot_command_line, loader_text);
	KEXPECT_TRUE(strstr(boot_command_line, "ktest=boot") != nullptr);
}

KTEST(boot, boot_params_come_from_start_info)
{
	KEXPECT_EQ(pvh_boot_info.magic, XEN_HVM_START_MAGIC_VALUE);
	KEXPECT_EQ(boot_params.hdr.version, 0x020c);
	KEXPECT_EQ(boot_params.hdr.type_of_loader, xen_cpuid_base() ? 0x90 : 0xb0);

	// The firmware's map, then the ISA hole.
	const unsigned n = pvh_boot_info.memmap_entries;
	KEXPECT_GT(n, 0U);
	KEXPECT_EQ(boot_params.e820_entries, n + 1);
	const auto *map = __va<const hvm_memmap_table_entry>(static_cast<unsigned long>(pvh_boot_info.memmap_paddr));
	for (unsigned i = 0; i < n && i < boot_params.e820_entries; i++) {
		KEXPECT_EQ(boot_params.e820_table[i].addr, map[i].addr);
		KEXPECT_EQ(boot_params.e820_table[i].size, map[i].size);
		KEXPECT_EQ(boot_params.e820_table[i].type, map[i].type);
	}
	const boot_e820_entry &isa = boot_params.e820_table[n];
	KEXPECT_EQ(isa.addr, 0xa0000ULL);
	KEXPECT_EQ(isa.size, 0x60000ULL);
	KEXPECT_EQ(isa.type, E820_TYPE_RESERVED);

	// Some RAM lies where the kernel was loaded.
	bool kernel_in_ram = false;
	for (unsigned i = 0; i < n; i++) {
		const auto &e = boot_params.e820_table[i];
		if (e.type == E820_TYPE_RAM && e.addr <= LOAD_PHYSICAL_ADDR && e.addr + e.size >= __pa(_end))
			kernel_in_ram = true;
	}
	KEXPECT_TRUE(kernel_in_ram);
}

KTEST(boot, sanitize_keeps_only_loader_fields)
{
	static struct boot_params bp;
	memset(&bp, 0xa5, sizeof(bp));
	bp.sentinel = 1;
	sanitize_boot_params(&bp);
	const u8 *b = reinterpret_cast<const u8 *>(&bp);
	KEXPECT_EQ(b[0x000], 0xa5);           // screen information
	KEXPECT_EQ(b[0x070], 0);              // ACPI root pointer is not a loader field
	KEXPECT_EQ(b[0x0c0], 0);              // nor are the high halves
	KEXPECT_EQ(b[0x1eb], 0);              // nor the keyboard flags
	KEXPECT_EQ(b[0x1ef], 0);              // the sentinel goes too
	KEXPECT_EQ(b[0x1f1], 0xa5);           // setup header
	KEXPECT_EQ(b[0x2d0 + 2559], 0xa5);    // memory map
	KEXPECT_EQ(b[0xd00 + 491], 0xa5);     // disk information
	KEXPECT_EQ(b[0xeec], 0);

	// A clean block is left alone.
	memset(&bp, 0x5a, sizeof(bp));
	bp.sentinel = 0;
	sanitize_boot_params(&bp);
	KEXPECT_EQ(b[0x070], 0x5a);
}

KTEST(boot, boot_cpu_recorded)
{
	u32 eax, ebx, ecx, edx;
	cpuid(0, &eax, &ebx, &ecx, &edx);
	KEXPECT_EQ(boot_cpu_data.cpuid_level, static_cast<int>(eax));
	KEXPECT_EQ(memcmp(boot_cpu_data.vendor_id, &ebx, 4), 0);
	cpuid(1, &eax, &ebx, &ecx, &edx);
	KEXPECT_EQ(boot_cpu_data.family, (eax >> 8) & 0xf);
	KEXPECT_EQ(boot_cpu_data.capability[0], edx);
	// Paging with 64-bit entries is on, with write protection.
	KEXPECT_TRUE(read_cr4() & 0x20);
	KEXPECT_EQ(read_cr0() & 0x80010001UL, 0x80010001UL);
}

KTEST(boot, first_stack_has_end_marker)
{
	KEXPECT_EQ(*reinterpret_cast<unsigned long *>(init_stack), 0x57AC6E9DUL);
}

// Booted with a RAM disk whose size is not a multiple of the page size.
KTEST_MANUAL(boot_initrd, early_mapping_made_and_removed)
{
	const u32 image = boot_params.hdr.ramdisk_image, size = boot_params.hdr.ramdisk_size;
	KEXPECT_NE(image, 0U);
	KEXPECT_EQ(size, 3145851U);

	// Mapped right after the kernel mapping, from the page holding its first byte.
	const unsigned long mapped_end = mapped_frame_limit << PAGE_SHIFT;
	KEXPECT_EQ(initrd_start_early, mapped_end + PAGE_OFFSET + (image & ~PAGE_MASK));
	const unsigned first = mapped_end / PMD_SIZE;
	KEXPECT_EQ(initrd_pmd_first, reinterpret_cast<unsigned long>(&initial_pg_pmd[first]));
	const unsigned long pages = ((image & ~PAGE_MASK) + size + PAGE_SIZE - 1) / PAGE_SIZE;
	const unsigned tables = (pages + PTRS_PER_PTE - 1) / PTRS_PER_PTE;
	KEXPECT_EQ(initrd_pmd_end, reinterpret_cast<unsigned long>(&initial_pg_pmd[first + tables]));

	// The page tables hold the RAM disk's frames; the directory entries are gone.
	const u64 *pt = reinterpret_cast<const u64 *>(_brk_end);
	KEXPECT_EQ(pt[0], static_cast<u64>((image & PAGE_MASK) | PTE_IDENT_ATTR));
	KEXPECT_EQ(pt[pages - 1], static_cast<u64>(((image & PAGE_MASK) + (pages - 1) * PAGE_SIZE) | PTE_IDENT_ATTR));
	for (unsigned i = first; i < first + tables; i++)
		KEXPECT_EQ(initial_pg_pmd[i], 0ULL);
	// The kernel mapping itself is intact.
	KEXPECT_NE(initial_pg_pmd[first - 1], 0ULL);
}
