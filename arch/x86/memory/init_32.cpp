// 32-bit memory start-up: the split of RAM into low (directly mapped) and
// high memory, the page tables of the fixed map and the kmap window, and
// the hand-over of all memory to the page allocator.
#include <kavro/bug.h>
#include <kavro/cmdline.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/memblock.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <x86/pgtable.h>
#include <x86/processor.h>
#include <x86/setup.h>
#include <x86/x86_init.h>
#include <kavro/maccess.h>

bool boot_allocator_done;
unsigned long highmem_start_frame, highmem_end_frame, ram_end_frame;
u64 *pkmap_entries;

namespace {
long highmem_request = -1;
unsigned long vmalloc_reserve = 0x8000000;

unsigned long max_low_size() { return VMALLOC_END() - PAGE_OFFSET - vmalloc_reserve; }

int __init parse_highmem(char *arg)
{
	if (!arg)
		return -EINVAL;
	highmem_request = static_cast<long>(memparse(arg, &arg) >> PAGE_SHIFT);
	return 0;
}

int __init parse_vmalloc(char *arg)
{
	if (!arg)
		return -EINVAL;
	vmalloc_reserve = static_cast<unsigned long>(memparse(arg, &arg)) + VMALLOC_OFFSET;
	return 0;
}

void set_highmem_pages_init()
{
	reset_all_zones_managed_pages();
	for (unsigned zi = ZONE_HIGHMEM; zi <= ZONE_MOVABLE; zi++) {
		struct zone *zone = &contig_page_data.node_zones[zi];
		if (!zone->present_pages || !is_highmem_idx(static_cast<int>(zi)))
			continue;
		const unsigned long zstart = zone->zone_start_pfn, zend = zone_end_pfn(zone);
		pr_info("Initializing %s for node %d (%08lx:%08lx)\n", zone->name, 0, zstart, zend);
		u64 i;
		phys_addr_t start, end;
		for_each_free_mem_range(i, -1, MEMBLOCK_NONE, &start, &end, nullptr) {
			unsigned long s = static_cast<unsigned long>((start + PAGE_SIZE - 1) >> PAGE_SHIFT);
			unsigned long e = static_cast<unsigned long>(end >> PAGE_SHIFT);
			if (s < zstart)
				s = zstart;
			if (e > zend)
				e = zend;
			if (e > max_mapnr)
				e = max_mapnr;
			for (; s < e; s++) {
				struct page *page = pfn_to_page(s);
				page->flags &= ~(1UL << PG_reserved);
				atomic_set(&page->_refcount, 1);
				__free_pages(page, 0);
				adjust_managed_page_count(page, 1);
			}
		}
	}
}
} // namespace

early_param("highmem", parse_highmem);
early_param("vmalloc", parse_vmalloc);

void find_low_pfn_range()
{
	const unsigned long max_low = max_low_size() >> PAGE_SHIFT;
	ram_end_frame = max_pfn;
	if (ram_end_frame <= max_low) {
		max_low_pfn = ram_end_frame;
		if (highmem_request == -1)
			return;
		const unsigned long req = static_cast<unsigned long>(highmem_request);
		if (req >= ram_end_frame) {
			pr_err("highmem size (%luMB) is bigger than pages available (%luMB)!\n", req >> 8, ram_end_frame >> 8);
			highmem_request = -1;
			return;
		}
		if (ram_end_frame - req < 16384) {
			pr_err("highmem size (%luMB) results in <64MB lowmem, ignoring it!\n", req >> 8);
			highmem_request = -1;
			return;
		}
		max_low_pfn -= req;
		return;
	}
	max_low_pfn = max_low;
	if (highmem_request == -1)
		return;
	const unsigned long req = static_cast<unsigned long>(highmem_request);
	if (max_low + req < ram_end_frame) {
		ram_end_frame = max_pfn = max_low + req;
	} else if (max_low + req > ram_end_frame) {
		pr_warn("only %luMB highmem pages available, ignoring highmem size of %luMB!\n",
			(ram_end_frame - max_low) >> 8, req >> 8);
		highmem_request = -1;
	}
}

void initmem_init()
{
	highmem_end_frame = ram_end_frame;
	highmem_start_frame = ram_end_frame > max_low_pfn ? max_low_pfn : ram_end_frame;
	pr_notice("%ldMB HIGHMEM available.\n", static_cast<long>((highmem_end_frame - highmem_start_frame) >> 8));
	high_memory = reinterpret_cast<void *>(PAGE_OFFSET + (highmem_start_frame << PAGE_SHIFT));
	memblock_set_node(0, ~0ULL, &memblock.memory, 0);
	vmalloc_start_known = true;
	max_mapnr = highmem_end_frame;
	pr_notice("%ldMB LOWMEM available.\n", static_cast<long>(max_low_pfn >> 8));
	pr_info("  mapped low ram: 0 - %08lx\n", max_pfn_mapped << PAGE_SHIFT);
	pr_info("  low ram: 0 - %08lx\n", max_low_pfn << PAGE_SHIFT);
}

u64 *one_md_table_init(u64 *pgd)
{
	if (!(*pgd & _PAGE_PRESENT)) {
		u64 *pmd = static_cast<u64 *>(alloc_low_page());
		native_set_pmd(pgd, __pa(pmd) | _PAGE_PRESENT);
		BUG_ON(!(*pgd & _PAGE_PRESENT));
	}
	return entry_table(*pgd);
}

u64 *one_page_table_init(u64 *pmd)
{
	if (!(*pmd & _PAGE_PRESENT) || (*pmd & _PAGE_PSE) || is_early_page_table(entry_table(*pmd))) {
		u64 *pt = static_cast<u64 *>(alloc_low_page());
		if ((*pmd & _PAGE_PRESENT) && !(*pmd & _PAGE_PSE)) {
			// The start-up tables stay as they are: work on a copy.
			memcpy(pt, entry_table(*pmd), PAGE_SIZE);
		} else if (*pmd & _PAGE_PSE) {
			// Keep what the large page mapped, page by page.
			const u64 base = *pmd & PTE_PFN_MASK & ~static_cast<u64>(PMD_SIZE - 1);
			const u64 prot = (*pmd & ~PTE_PFN_MASK & ~static_cast<u64>(_PAGE_PSE | _PAGE_PAT_LARGE));
			for (unsigned i = 0; i < PTRS_PER_PTE; i++)
				pt[i] = (base + (static_cast<u64>(i) << PAGE_SHIFT)) | prot;
		}
		native_set_pmd(pmd, __pa(pt) | _PAGE_TABLE);
		BUG_ON(entry_table(*pmd) != pt);
	}
	return entry_table(*pmd);
}

void page_table_range_init(unsigned long start, unsigned long end, u64 *pgd_base)
{
	unsigned long vaddr = start & ~(PMD_SIZE - 1);
	for (unsigned pgd_idx = pgd_index(vaddr); pgd_idx < 4; pgd_idx++) {
		u64 *pmd = one_md_table_init(&pgd_base[pgd_idx]);
		for (unsigned pmd_idx = pmd_index(vaddr); pmd_idx < PTRS_PER_PMD; pmd_idx++) {
			if (end && vaddr == end)
				return;
			one_page_table_init(&pmd[pmd_idx]);
			vaddr += PMD_SIZE;
		}
		if (end && vaddr == end)
			return;
	}
}

u64 *populate_extra_pmd(unsigned long vaddr)
{
	u64 *pmd = one_md_table_init(&swapper_pg_dir[pgd_index(vaddr)]);
	return &pmd[pmd_index(vaddr)];
}

u64 *populate_extra_pte(unsigned long vaddr)
{
	u64 *pt = one_page_table_init(populate_extra_pmd(vaddr));
	return &pt[pte_index(vaddr)];
}

void early_ioremap_page_table_range_init()
{
	const unsigned long start = fix_to_virt(FIX_WP_TEST) & ~(PMD_SIZE - 1);
	page_table_range_init(start, (__FIXADDR_TOP + PMD_SIZE - 1) & ~(PMD_SIZE - 1), swapper_pg_dir);
	early_ioremap_reset();
}

void sync_initial_page_table()
{
	initial_page_table[3] = swapper_pg_dir[3];
	initial_page_table[0] = swapper_pg_dir[3];
}

void native_pagetable_init()
{
	// The start-up tables may map RAM beyond low memory.
	for (unsigned long pfn = max_low_pfn; pfn < 0xfffff; pfn++) {
		const unsigned long va = PAGE_OFFSET + (pfn << PAGE_SHIFT);
		if (va < PAGE_OFFSET)
			break;
		u64 *pmd = &entry_table(swapper_pg_dir[pgd_index(va)])[pmd_index(va)];
		if (!(*pmd & _PAGE_PRESENT))
			break;
		if (*pmd & _PAGE_PSE) {
			pr_warn("try to clear pte for ram above max_low_pfn: pfn: %lx pmd: %p pmd phys: %lx, but pmd is big page and is not using pte !\n",
				pfn, pmd, static_cast<unsigned long>(__pa(pmd)));
			BUG();
		}
		u64 *pte = &entry_table(*pmd)[pte_index(va)];
		if (!(*pte & _PAGE_PRESENT))
			break;
		pr_debug("clearing pte for ram above max_low_pfn: pfn: %lx pmd: %p pmd phys: %lx pte: %p pte phys: %lx\n",
			 pfn, pmd, static_cast<unsigned long>(__pa(pmd)), pte, static_cast<unsigned long>(__pa(pte)));
		native_pte_clear(pte);
	}
	__flush_tlb_all();
	paging_init();
}

void paging_init()
{
	page_table_range_init(PKMAP_BASE(), PKMAP_BASE() + PMD_SIZE, swapper_pg_dir);
	const u64 pmd = entry_table(swapper_pg_dir[pgd_index(PKMAP_BASE())])[pmd_index(PKMAP_BASE())];
	pkmap_entries = (pmd & _PAGE_PRESENT) ? &entry_table(pmd)[pte_index(PKMAP_BASE())] : nullptr;
	__flush_tlb_all();
	zone_sizes_init();
}

void zone_sizes_init()
{
	unsigned long max_zone_pfns[MAX_NR_ZONES] = {};
	max_zone_pfns[ZONE_DMA] = max_low_pfn < 4096 ? max_low_pfn : 4096;
	max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
	max_zone_pfns[ZONE_HIGHMEM] = max_pfn;
	free_area_init(max_zone_pfns);
}

void mem_init()
{
	pci_iommu_alloc();
	BUG_ON(!mem_map);
	set_highmem_pages_init();
	memblock_free_all();
	boot_allocator_done = true;
	x86_boot_hooks.hyper.init_after_bootmem();

	BUG_ON(PKMAP_BASE() + LAST_PKMAP * PAGE_SIZE > __FIXADDR_TOP - FIX_PERMANENT_SLOTS * PAGE_SIZE);
	BUG_ON(PKMAP_BASE() < 2 * PAGE_SIZE);
	BUG_ON(VMALLOC_START() >= VMALLOC_END());
	BUG_ON(reinterpret_cast<unsigned long>(high_memory) > VMALLOC_START());

	pr_info("Checking if this processor honours the WP bit even in supervisor mode...");
	native_set_fixmap(FIX_WP_TEST, __pa(empty_zero_page), PAGE_KERNEL_RO());
	const char z = 0;
	if (copy_to_kernel_nofault(reinterpret_cast<void *>(fix_to_virt(FIX_WP_TEST)), &z, 1)) {
		clear_fixmap(FIX_WP_TEST);
		pr_cont("Ok.\n");
	} else {
		pr_cont("No.\n");
		panic("Kavro doesn't support CPUs with broken WP.");
	}
}
