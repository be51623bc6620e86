// The C half of the 32-bit entry: the early page tables and the first
// high-level routine of the boot processor.
#include <x86/cr-pinning.h>
#include <kavro/string.h>
#include <x86/page.h>
#include <x86/processor.h>
#include <x86/setup.h>
#include <kavro/init.h>

unsigned long _brk_end;
unsigned long mapped_frame_limit;
unsigned long initrd_start_early;
unsigned long initrd_pmd_first, initrd_pmd_end;


namespace {
constexpr u64 PTE_PFN_MASK = 0x000ffffffffff000ULL;
// The early mapping reaches the end of the image plus room for the page
// tables that map 1 GiB of low memory and four more.
constexpr unsigned long EARLY_MAP_EXTRA = 516 * PAGE_SIZE;
// Directory entry 511 belongs to the fix-map page table.
constexpr unsigned FIXMAP_PMD_INDEX = 511;

// Fills one page table with the next 512 entry values and hooks it into the
// next directory entry. Runs at physical addresses.
__head void early_map_2m(u64 *&pmd, u64 *&pt, u64 &pte)
{
	*pmd = reinterpret_cast<unsigned long>(pt) | PDE_IDENT_ATTR;
	for (unsigned i = 0; i < PTRS_PER_PTE; i++) {
		pt[i] = pte;
		pte += PAGE_SIZE;
	}
	pmd++;
	pt += PTRS_PER_PTE;
}
} // namespace

// Builds the identity and kernel mappings of low memory (they share one
// middle directory) and maps the initial RAM disk for early microcode
// loading. Runs before paging, so globals are reached at their physical
// addresses.
extern "C" __head void mk_early_pgtbl_32()
{
	u64 *pmd = pa_ptr(initial_pg_pmd);
	u64 *pt = reinterpret_cast<u64 *>(__pa(__brk_base));
	u64 *const pt_limit = reinterpret_cast<u64 *>(__pa(__brk_limit));
	u64 pte = PTE_IDENT_ATTR;
	const u64 limit = __pa(__brk_limit) + EARLY_MAP_EXTRA;

	while ((pte & PTE_PFN_MASK) < limit)
		early_map_2m(pmd, pt, pte);

	*pa_ptr(&_brk_end) = reinterpret_cast<unsigned long>(pt) + PAGE_OFFSET;
	*pa_ptr(&mapped_frame_limit) = static_cast<unsigned long>(pte >> PAGE_SHIFT);

	const struct boot_params *bp = pa_ptr(&boot_params);
	const u32 image = bp->hdr.ramdisk_image, size = bp->hdr.ramdisk_size;
	if (!image || !size)
		return;

	*pa_ptr(&initrd_start_early) = static_cast<unsigned long>(pte & PTE_PFN_MASK) + PAGE_OFFSET +
				       (image & ~PAGE_MASK);
	*pa_ptr(&initrd_pmd_first) = reinterpret_cast<unsigned long>(pmd) + PAGE_OFFSET;
	u64 rd_pte = (image & PAGE_MASK) | PTE_IDENT_ATTR;
	const u64 rd_end = static_cast<u64>(image) + size;
	// A RAM disk too large for the directory or the brk area is mapped only
	// in part; what lies beyond is read later through the regular mappings.
	while ((rd_pte & PTE_PFN_MASK) < rd_end && pmd < pa_ptr(initial_pg_pmd) + FIXMAP_PMD_INDEX &&
	       pt + PTRS_PER_PTE <= pt_limit)
		early_map_2m(pmd, pt, rd_pte);
	*pa_ptr(&initrd_pmd_end) = reinterpret_cast<unsigned long>(pmd) + PAGE_OFFSET;
}

// Records what the entry code learnt of the boot processor: the highest
// CPUID leaf, the vendor string, family, model, stepping and the first
// capability word. Without CPUID the processor counts as family 4.
extern "C" void early_record_boot_cpu()
{
	struct x86_cpu_info *c = &boot_cpu_data;
	c->family = 4;
	c->cpuid_level = early_cpuid_level;
	if (c->cpuid_level < 0)
		return;
	u32 eax, ebx, ecx, edx;
	cpuid(0, &eax, &ebx, &ecx, &edx);
	memcpy(c->vendor_id + 0, &ebx, 4);
	memcpy(c->vendor_id + 4, &edx, 4);
	memcpy(c->vendor_id + 8, &ecx, 4);
	c->vendor_id[12] = 0;
	if (c->cpuid_level < 1)
		return;
	cpuid(1, &eax, &ebx, &ecx, &edx);
	c->family = (eax >> 8) & 0xf;
	c->model = (eax >> 4) & 0xf;
	c->stepping = eax & 0xf;
	c->capability[0] = edx;
}

extern "C" [[noreturn]] void i386_start_kernel()
{
	idt_setup_early_handler();
	load_ucode_bsp();

	// Early microcode loading is done: the RAM disk's early mapping goes.
	if (initrd_pmd_first) {
		for (u64 *p = reinterpret_cast<u64 *>(initrd_pmd_first);
		     p < reinterpret_cast<u64 *>(initrd_pmd_end); p++)
			*p = 0;
		__flush_tlb_all();
	}

	cr4_init_shadow();
	sanitize_boot_params(&boot_params);
	x86_early_init_platform_quirks();

	const u32 subarch = boot_params.hdr.hardware_subarch;
	if (subarch != 3 && subarch != 4) {
		x86_boot_hooks.reserve_resources = i386_reserve_resources;
		x86_boot_hooks.setup_ioapic_ids = setup_ioapic_ids_from_mpc;
	}
	start_kernel();
}

// Before a reset through the real-mode trampoline: back to the initial page
// table, with every translation flushed.
void load_trampoline_pgtable()
{
	write_cr3(__pa(initial_page_table));
	__flush_tlb_all();
}
