// The direct mapping of low memory, page-table pages before the page
// allocator runs, and the release and protection of the kernel image.
#include <kavro/bug.h>
#include <kavro/init.h>
#include <kavro/memblock.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <x86/cpufeature.h>
#include <x86/pgtable.h>
#include <x86/processor.h>
#include <x86/setup.h>
#include <x86/x86_init.h>

unsigned long max_pfn_mapped, max_low_pfn_mapped;

// The reference directory: entry 3 points at the kernel page-middle table
// that the start-up tables already use, so that changes are live at once.
extern "C" __aligned(32) u64 swapper_pg_dir[4];
__aligned(32) u64 swapper_pg_dir[4];
extern "C" __section(".bss..page_aligned") __aligned(4096) u64 empty_zero_page[512];
// The kernel page-middle table every directory shares.
__section(".bss..page_aligned") __aligned(4096) u64 swapper_kernel_pmd[512];
__section(".bss..page_aligned") __aligned(4096) u64 empty_zero_page[512];

namespace {
constexpr unsigned int PG_LEVEL_2M = 2, PG_LEVEL_1G = 3;
constexpr unsigned long ISA_END_ADDRESS = 0x100000;
constexpr unsigned long PFN_PMD = PMD_SIZE >> PAGE_SHIFT;
constexpr unsigned int NR_RANGE_MR = 5;
constexpr unsigned int E820_MAX_RANGES = 128;

unsigned int page_size_mask;
unsigned long min_pfn_mapped;
unsigned long pgt_buf_start, pgt_buf_end, pgt_buf_top;
bool can_use_brk_pgt = true;
unsigned long direct_pages_count[2]; // 4 KiB, 2 MiB

struct map_range {
	unsigned long start, end;
	unsigned int page_size_mask;
};

struct pfn_range {
	unsigned long start, end;
} pfn_mapped[E820_MAX_RANGES];
int nr_pfn_mapped;

bool is_kernel_text(unsigned long addr)
{
	return addr >= reinterpret_cast<unsigned long>(_text) && addr <= reinterpret_cast<unsigned long>(__init_end);
}

void add_pfn_range_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	// Insert sorted, then merge neighbours that touch.
	int i = 0;
	while (i < nr_pfn_mapped && pfn_mapped[i].start < start_pfn)
		i++;
	if (nr_pfn_mapped < static_cast<int>(E820_MAX_RANGES)) {
		memmove(&pfn_mapped[i + 1], &pfn_mapped[i], (nr_pfn_mapped - i) * sizeof(pfn_mapped[0]));
		pfn_mapped[i] = {start_pfn, end_pfn};
		nr_pfn_mapped++;
	}
	for (int j = 0; j + 1 < nr_pfn_mapped;) {
		if (pfn_mapped[j].end >= pfn_mapped[j + 1].start) {
			if (pfn_mapped[j + 1].end > pfn_mapped[j].end)
				pfn_mapped[j].end = pfn_mapped[j + 1].end;
			memmove(&pfn_mapped[j + 1], &pfn_mapped[j + 2], (nr_pfn_mapped - j - 2) * sizeof(pfn_mapped[0]));
			nr_pfn_mapped--;
		} else {
			j++;
		}
	}
	if (end_pfn > max_pfn_mapped)
		max_pfn_mapped = end_pfn;
	if (end_pfn <= (1UL << (32 - PAGE_SHIFT)) && end_pfn > max_low_pfn_mapped)
		max_low_pfn_mapped = end_pfn;
}

int save_mr(struct map_range *mr, int nr, unsigned long start_pfn, unsigned long end_pfn, unsigned int mask)
{
	if (start_pfn < end_pfn) {
		BUG_ON(nr >= static_cast<int>(NR_RANGE_MR));
		mr[nr].start = start_pfn << PAGE_SHIFT;
		mr[nr].end = end_pfn << PAGE_SHIFT;
		mr[nr].page_size_mask = mask;
		nr++;
	}
	return nr;
}

void adjust_range_page_size_mask(struct map_range *mr, int nr_range)
{
	for (int i = 0; i < nr_range; i++) {
		if ((page_size_mask & (1U << PG_LEVEL_2M)) && !(mr[i].page_size_mask & (1U << PG_LEVEL_2M))) {
			const unsigned long start = mr[i].start & ~(PMD_SIZE - 1);
			const u64 end = (static_cast<u64>(mr[i].end) + PMD_SIZE - 1) & ~static_cast<u64>(PMD_SIZE - 1);
			if ((end >> PAGE_SHIFT) > max_low_pfn)
				continue;
			if (memblock_is_region_memory(start, end - start))
				mr[i].page_size_mask |= 1U << PG_LEVEL_2M;
		}
	}
}

int split_mem_range(struct map_range *mr, unsigned long start, unsigned long end)
{
	int nr = 0;
	const unsigned long limit_pfn = end >> PAGE_SHIFT;
	unsigned long pfn = start >> PAGE_SHIFT, start_pfn = pfn, end_pfn;

	// Head: up to the first 2 MiB boundary; the first 2 MiB as a whole.
	end_pfn = pfn == 0 ? PFN_PMD : (pfn + PFN_PMD - 1) & ~(PFN_PMD - 1);
	if (end_pfn > limit_pfn)
		end_pfn = limit_pfn;
	if (start_pfn < end_pfn) {
		nr = save_mr(mr, nr, start_pfn, end_pfn, 0);
		pfn = end_pfn;
	}
	// Whole 2 MiB blocks.
	start_pfn = (pfn + PFN_PMD - 1) & ~(PFN_PMD - 1);
	end_pfn = limit_pfn & ~(PFN_PMD - 1);
	if (start_pfn < end_pfn) {
		nr = save_mr(mr, nr, start_pfn, end_pfn, page_size_mask & (1U << PG_LEVEL_2M));
		pfn = end_pfn;
	}
	// Tail.
	nr = save_mr(mr, nr, pfn, limit_pfn, 0);

	if (!boot_allocator_done)
		adjust_range_page_size_mask(mr, nr);
	for (int i = 0; nr > 1 && i < nr - 1; i++) {
		if (mr[i].end != mr[i + 1].start || mr[i].page_size_mask != mr[i + 1].page_size_mask)
			continue;
		const unsigned long old_start = mr[i].start;
		memmove(&mr[i], &mr[i + 1], (nr - 1 - i) * sizeof(struct map_range));
		mr[i--].start = old_start;
		nr--;
	}
	return nr;
}

unsigned long kernel_physical_mapping_init(unsigned long start, unsigned long end, unsigned int mask)
{
	const unsigned long start_pfn = start >> PAGE_SHIFT, end_pfn = end >> PAGE_SHIFT;
	const bool use_pse = mask == (1U << PG_LEVEL_2M) && boot_cpu_has(X86_FEATURE_PSE);
	unsigned long last_map_addr = end;
	u64 *pmd_base = one_md_table_init(&swapper_pg_dir[3]);

	for (int iter = 1; iter <= 2; iter++) {
		unsigned long pages_2m = 0, pages_4k = 0;
		unsigned long pfn = start_pfn;
		while (pfn < end_pfn) {
			const unsigned long addr = pfn * PAGE_SIZE + PAGE_OFFSET;
			u64 *pmd = &pmd_base[pmd_index(addr)];
			if (use_pse) {
				pfn &= ~(PFN_PMD - 1);
				const unsigned long a1 = pfn * PAGE_SIZE + PAGE_OFFSET;
				const unsigned long a2 = a1 + PMD_SIZE - 1;
				u64 prot = is_kernel_text(a1) || is_kernel_text(a2) ? PAGE_KERNEL_LARGE_EXEC() : PAGE_KERNEL_LARGE();
				if (iter == 1)
					prot = PTE_IDENT_ATTR | _PAGE_PSE;
				native_set_pmd(pmd, (static_cast<u64>(pfn) << PAGE_SHIFT) | (prot & __supported_pte_mask));
				pages_2m++;
				pfn += PFN_PMD;
				continue;
			}
			u64 *pte = one_page_table_init(pmd);
			for (unsigned idx = pte_index(addr); idx < PTRS_PER_PTE && pfn < end_pfn; idx++, pfn++) {
				const unsigned long a = pfn * PAGE_SIZE + PAGE_OFFSET;
				u64 prot = is_kernel_text(a) ? PAGE_KERNEL_EXEC() : PAGE_KERNEL();
				if (iter == 1) {
					prot = PTE_IDENT_ATTR;
					last_map_addr = (pfn << PAGE_SHIFT) + PAGE_SIZE;
				}
				native_set_pte(&pte[idx], (static_cast<u64>(pfn) << PAGE_SHIFT) | (prot & __supported_pte_mask));
				pages_4k++;
			}
		}
		if (iter == 1) {
			direct_pages_count[0] += pages_4k;
			direct_pages_count[1] += pages_2m;
			__flush_tlb_all();
		}
	}
	return last_map_addr;
}

unsigned long init_range_memory_mapping(unsigned long r_start, unsigned long r_end)
{
	unsigned long mapped = 0;
	int i;
	unsigned long start_pfn, end_pfn;
	for_each_mem_pfn_range(i, -1, &start_pfn, &end_pfn, nullptr) {
		u64 start = static_cast<u64>(start_pfn) << PAGE_SHIFT, end = static_cast<u64>(end_pfn) << PAGE_SHIFT;
		if (start < r_start)
			start = r_start;
		if (end > r_end)
			end = r_end;
		if (start >= end)
			continue;
		init_memory_mapping(static_cast<unsigned long>(start), static_cast<unsigned long>(end), PAGE_KERNEL());
		mapped += static_cast<unsigned long>(end - start);
	}
	return mapped;
}

void memory_map_top_down(unsigned long map_start, unsigned long map_end)
{
	unsigned long real_end;
	phys_addr_t addr = memblock_phys_alloc_range(PMD_SIZE, PMD_SIZE, map_start, map_end);
	if (addr) {
		memblock_phys_free(addr, PMD_SIZE);
		real_end = static_cast<unsigned long>(addr) + PMD_SIZE;
	} else {
		pr_warn("Failed to release memory for alloc_low_pages()");
		real_end = map_end & ~(PMD_SIZE - 1);
		if (real_end < ISA_END_ADDRESS)
			real_end = ISA_END_ADDRESS;
	}
	unsigned long step = PMD_SIZE, mapped = 0, last_start = real_end;
	max_pfn_mapped = 0;
	min_pfn_mapped = real_end >> PAGE_SHIFT;
	while (last_start > map_start) {
		unsigned long start;
		if (last_start > step) {
			start = (last_start - 1) & ~(step - 1);
			if (start < map_start)
				start = map_start;
		} else {
			start = map_start;
		}
		mapped += init_range_memory_mapping(start, last_start);
		last_start = start;
		min_pfn_mapped = last_start >> PAGE_SHIFT;
		if (mapped >= step)
			step <<= PMD_SHIFT - PAGE_SHIFT - 1;
	}
	if (real_end < map_end)
		init_range_memory_mapping(real_end, map_end);
}
} // namespace

bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	for (int i = 0; i < nr_pfn_mapped; i++)
		if (start_pfn >= pfn_mapped[i].start && end_pfn <= pfn_mapped[i].end)
			return true;
	return false;
}

void *alloc_low_pages(unsigned int num)
{
	if (boot_allocator_done) {
		const unsigned int order = get_order(static_cast<unsigned long>(num) << PAGE_SHIFT);
		return reinterpret_cast<void *>(get_free_pages_noprof(GFP_ATOMIC | __GFP_ZERO, order));
	}
	unsigned long pfn;
	if (pgt_buf_end + num > pgt_buf_top || !can_use_brk_pgt) {
		phys_addr_t ret = 0;
		if (min_pfn_mapped < max_pfn_mapped)
			ret = memblock_phys_alloc_range(static_cast<phys_addr_t>(num) << PAGE_SHIFT, PAGE_SIZE,
							static_cast<phys_addr_t>(min_pfn_mapped) << PAGE_SHIFT,
							static_cast<phys_addr_t>(max_pfn_mapped) << PAGE_SHIFT);
		if (!ret)
			panic("alloc_low_pages: can not alloc memory");
		pfn = static_cast<unsigned long>(ret >> PAGE_SHIFT);
	} else {
		pfn = pgt_buf_end;
		pgt_buf_end += num;
	}
	void *adr = __va<void>(pfn << PAGE_SHIFT);
	memset(adr, 0, static_cast<size_t>(num) << PAGE_SHIFT);
	return adr;
}

// One locked 8-byte exchange, so that no walker sees half an entry.
void native_set_pmd(u64 *pmdp, u64 val)
{
	u32 lo = static_cast<u32>(*pmdp), hi = static_cast<u32>(*pmdp >> 32);
	asm volatile("1:\tlock cmpxchg8b %[m]\n\tjnz 1b"
		     : [m] "+m"(*pmdp), "+a"(lo), "+d"(hi)
		     : "b"(static_cast<u32>(val)), "c"(static_cast<u32>(val >> 32))
		     : "memory", "cc");
}

void native_set_pte(u64 *ptep, u64 val)
{
	// High half first, so the entry never shows a frame half old, half new
	// while present.
	volatile u32 *p = reinterpret_cast<volatile u32 *>(ptep);
	p[1] = static_cast<u32>(val >> 32);
	__atomic_thread_fence(__ATOMIC_RELEASE);
	p[0] = static_cast<u32>(val);
}

void native_pte_clear(u64 *ptep)
{
	volatile u32 *p = reinterpret_cast<volatile u32 *>(ptep);
	p[0] = 0;
	__atomic_thread_fence(__ATOMIC_RELEASE);
	p[1] = 0;
}

unsigned long init_memory_mapping(unsigned long start, unsigned long end, u64 prot)
{
	struct map_range mr[NR_RANGE_MR] = {};
	unsigned long ret = 0;
	const int nr = split_mem_range(mr, start, end);
	for (int i = 0; i < nr; i++)
		ret = kernel_physical_mapping_init(mr[i].start, mr[i].end, mr[i].page_size_mask);
	add_pfn_range_mapped(start >> PAGE_SHIFT, ret >> PAGE_SHIFT);
	return ret >> PAGE_SHIFT;
}

void init_mem_mapping()
{
	// Page sizes and global pages.
	if (boot_cpu_has(X86_FEATURE_PSE)) {
		page_size_mask |= 1U << PG_LEVEL_2M;
		cr4_set_bits_and_update_boot(0x10); // PSE
	}
	__supported_pte_mask &= ~static_cast<u64>(_PAGE_GLOBAL);
	if (boot_cpu_has(X86_FEATURE_PGE)) {
		cr4_set_bits_and_update_boot(0x80); // PGE
		__supported_pte_mask |= _PAGE_GLOBAL;
	}
	if (boot_cpu_has(X86_FEATURE_NX))
		__supported_pte_mask |= _PAGE_NX;
	__default_kernel_pte_mask = __supported_pte_mask;
	page_size_mask &= ~(1U << PG_LEVEL_1G);

	// Page tables come from the rest of the break area until it runs out.
	// After the RAM disk's early page tables, which stay as they were.
	const unsigned long rd_tables = (initrd_pmd_end - initrd_pmd_first) / sizeof(u64);
	pgt_buf_start = pgt_buf_end = (__pa(_brk_end + PAGE_SIZE - 1) >> PAGE_SHIFT) + rd_tables;
	pgt_buf_top = __pa(__brk_limit) >> PAGE_SHIFT;

	const unsigned long end = max_low_pfn << PAGE_SHIFT;
	init_memory_mapping(0, ISA_END_ADDRESS, PAGE_KERNEL());
	memory_map_top_down(ISA_END_ADDRESS, end);
	can_use_brk_pgt = false;

	early_ioremap_page_table_range_init();
	write_cr3(__pa(swapper_pg_dir));
	__flush_tlb_all();
	x86_boot_hooks.hyper.init_mem_mapping();
}

// Switches to the reference directory at once, its kernel table a copy of
// the start-up one, so that the start-up tables stay as the entry code left
// them while the direct mapping grows in the live tables.
void load_swapper_pg_dir()
{
	memcpy(swapper_kernel_pmd, initial_pg_pmd, sizeof(swapper_kernel_pmd));
	swapper_pg_dir[3] = __pa(swapper_kernel_pmd) | _PAGE_PRESENT;
	// Until the first user address space exists, the low view of the
	// entry code's tables stays: user addresses below the end of the early
	// mapping reach the same frames.
	swapper_pg_dir[0] = initial_page_table[0];
	write_cr3(__pa(swapper_pg_dir));
	__flush_tlb_all();
}

bool is_early_page_table(const u64 *pt)
{
	const auto a = reinterpret_cast<unsigned long>(pt);
	return a >= reinterpret_cast<unsigned long>(__brk_base) && a < _brk_end;
}

void free_init_pages(const char *what, unsigned long begin, unsigned long end)
{
	const unsigned long b = (begin + PAGE_SIZE - 1) & PAGE_MASK, e = end & PAGE_MASK;
	WARN_ON(b != begin || e != end);
	if (b >= e)
		return;
	// The range may share a large page with kernel text or lie in
	// write-protected memory: the attribute change splits what it must.
	const int n = static_cast<int>((e - b) >> PAGE_SHIFT);
	set_memory_nx(b, n);
	set_memory_rw(b, n);
	free_reserved_area(reinterpret_cast<void *>(b), reinterpret_cast<void *>(e), 0xcc, what);
}

void free_kernel_image_pages(const char *what, void *begin, void *end)
{
	free_init_pages(what, reinterpret_cast<unsigned long>(begin), reinterpret_cast<unsigned long>(end));
}

void free_initmem()
{
	free_kernel_image_pages("unused kernel image (initmem)", __init_begin, __init_end);
}

bool kernel_set_to_readonly;

void mark_rodata_ro()
{
	const unsigned long start = reinterpret_cast<unsigned long>(_text) & PAGE_MASK;
	const unsigned long size = reinterpret_cast<unsigned long>(__end_rodata) - start;
	set_pages_ro(virt_to_page(reinterpret_cast<void *>(start)), static_cast<int>(size >> PAGE_SHIFT));
	pr_info("Write protecting kernel text and read-only data: %luk\n", size >> 10);
	kernel_set_to_readonly = true;
	const unsigned long nx_start = (reinterpret_cast<unsigned long>(_etext) + PAGE_SIZE - 1) & PAGE_MASK;
	const unsigned long nx_end = (reinterpret_cast<unsigned long>(__init_end) + PMD_SIZE - 1) & ~(PMD_SIZE - 1);
	if (__supported_pte_mask & _PAGE_NX) {
		pr_info("NX-protecting the kernel data: %luk\n", (nx_end - nx_start) >> 10);
		set_memory_nx(nx_start, static_cast<int>((nx_end - nx_start) >> PAGE_SHIFT));
	}
}

unsigned long get_cpu_entry_area(unsigned int cpu) { return CPU_ENTRY_AREA_BASE() + PAGE_SIZE + cpu * CPU_ENTRY_AREA_PER_CPU; }

void cea_set_pte(unsigned long vaddr, u64 pa, u64 prot)
{
	if (boot_cpu_has(X86_FEATURE_PGE) && (prot & _PAGE_PRESENT))
		prot |= _PAGE_GLOBAL;
	set_pte_vaddr(vaddr, make_entry(pa, prot));
}

u64 make_entry(u64 phys, u64 prot)
{
	if (!prot)
		return phys & PTE_PFN_MASK;
	if (prot & _PAGE_PRESENT)
		return (phys & PTE_PFN_MASK) | (prot & __supported_pte_mask);
	// Not present but not empty: the frame bits are stored inverted.
	return (~phys & PTE_PFN_MASK) | (prot & ~PTE_PFN_MASK);
}

unsigned long direct_map_pages(bool large) { return direct_pages_count[large ? 1 : 0]; }
