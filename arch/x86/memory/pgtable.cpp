// Page-table pages of address spaces, the fixed map, single kernel
// entries, large leaf entries and the direct-map address check.
#include <kavro/bug.h>
#include <kavro/cmdline.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/mm_types.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <x86/cr-pinning.h>
#include <x86/pgtable.h>
#include <x86/processor.h>
#include <x86/setup.h>

unsigned long __FIXADDR_TOP = 0xfffff000;
gfp_t __userpte_alloc_gfp = 0x400dc2;
DEFINE_SPINLOCK(page_directory_list_lock);
struct mm_struct *kernel_reference_mm = &init_mm;

namespace {
constexpr gfp_t GFP_PGTABLE_KERNEL = 0xdc0;
constexpr gfp_t GFP_PGTABLE_USER = 0x400dc0;
int fixmaps_set;
struct kmem_cache *pgd_cache;

int __init setup_userpte(char *arg)
{
	if (!arg || strcmp(arg, "nohigh"))
		return -EINVAL;
	__userpte_alloc_gfp &= ~__GFP_HIGHMEM;
	return 0;
}

int __init parse_reservetop(char *arg)
{
	if (!arg)
		return -EINVAL;
	const unsigned long size = static_cast<unsigned long>(memparse(arg, &arg));
	const unsigned long reserve = 0UL - size;
	BUG_ON(fixmaps_set > 0);
	__FIXADDR_TOP = reservetop_fixmap_top(size);
	pr_info("Reserving virtual address space above 0x%08lx (rounded to 0x%08lx)\n", reserve,
		__FIXADDR_TOP + PAGE_SIZE);
	early_ioremap_init();
	return 0;
}

void pgtable_page_ctor(struct page *page)
{
	page->page_type = PAGE_TABLE_MAPCOUNT_VALUE;
	mod_node_page_state(&contig_page_data, NR_PAGETABLE, 1);
}

void pgtable_page_dtor(struct page *page)
{
	page->page_type = PAGE_TYPE_NONE;
	mod_node_page_state(&contig_page_data, NR_PAGETABLE, -1);
}
} // namespace

// The fixed map ends one page below the reserved area's 2 MiB-aligned
// start, so that its early-remap windows stay in one 2 MiB block.
unsigned long reservetop_fixmap_top(unsigned long size) { return ((0UL - size) & ~(PMD_SIZE - 1)) - PAGE_SIZE; }

early_param("userpte", setup_userpte);
early_param("reservetop", parse_reservetop);

void pgtable_cache_init()
{
	pgd_cache = kmem_cache_create("pgd_cache", 32, 32, SLAB_PANIC, nullptr);
}

// A new directory shares the kernel page-middle table and gets three fresh
// user page-middle tables.
u64 *pgd_alloc(struct mm_struct *mm)
{
	u64 *pgd = static_cast<u64 *>(kmem_cache_alloc(pgd_cache, GFP_PGTABLE_USER));
	if (!pgd)
		return nullptr;
	struct page *pmds[3] = {};
	const gfp_t gfp = mm == kernel_reference_mm ? GFP_PGTABLE_KERNEL : GFP_PGTABLE_USER;
	for (auto &p : pmds) {
		p = alloc_pages(gfp | __GFP_COMP, 0);
		if (!p) {
			for (auto &q : pmds)
				if (q) {
					pgtable_page_dtor(q);
					__free_pages(q, 0);
				}
			kmem_cache_free(pgd_cache, pgd);
			return nullptr;
		}
		pgtable_page_ctor(p);
	}
	spin_lock(&page_directory_list_lock);
	pgd[3] = swapper_pg_dir[3];
	for (unsigned i = 0; i < 3; i++)
		pgd[i] = (static_cast<u64>(page_to_pfn(pmds[i])) << PAGE_SHIFT) | _PAGE_PRESENT;
	spin_unlock(&page_directory_list_lock);
	// The reference address space keeps the reference directory as its root.
	if (mm && mm != kernel_reference_mm)
		mm->page_dir = pgd;
	return pgd;
}

void pgd_free(struct mm_struct *mm, u64 *pgd)
{
	for (unsigned i = 0; i < 3; i++) {
		if (!pgd[i])
			continue;
		struct page *page = pfn_to_page(static_cast<unsigned long>((pgd[i] & PTE_PFN_MASK) >> PAGE_SHIFT));
		pgd[i] = 0;
		pgtable_page_dtor(page);
		__free_pages(page, 0);
	}
	kmem_cache_free(pgd_cache, pgd);
}

struct page *pte_alloc_one(struct mm_struct *mm)
{
	struct page *page = alloc_pages(__userpte_alloc_gfp | __GFP_COMP, 0);
	if (page)
		pgtable_page_ctor(page);
	return page;
}

void pte_free(struct mm_struct *mm, struct page *page)
{
	pgtable_page_dtor(page);
	__free_pages(page, 0);
}

void pud_populate(struct mm_struct *mm, u64 *pud, u64 *pmd)
{
	native_set_pmd(pud, (__pa(pmd) & PTE_PFN_MASK) | _PAGE_PRESENT);
	flush_tlb_mm_range(mm, 0, ~0UL, PAGE_SHIFT, true);
}

int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, u64 *ptep, u64 entry, int dirty)
{
	const int changed = *ptep != entry;
	if (changed && dirty)
		native_set_pte(ptep, entry);
	return changed;
}

// The processor sets Accessed behind our back: clear it with a locked
// bit operation, and only when it is set.
int ptep_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, u64 *ptep)
{
	if (!(*ptep & _PAGE_ACCESSED))
		return 0;
	unsigned char old;
	asm volatile("lock btrl %[bit], %[word]\n\tsetc %[old]"
		     : [word] "+m"(*reinterpret_cast<u32 *>(ptep)), [old] "=qm"(old)
		     : [bit] "Ir"(5)
		     : "memory", "cc");
	return old;
}

int pmdp_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, u64 *pmdp)
{
	return ptep_test_and_clear_young(vma, addr, pmdp);
}

// Without a flush: a stale young bit in a TLB only delays reclaim a little.
int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, u64 *ptep)
{
	return ptep_test_and_clear_young(vma, address, ptep);
}

u64 pte_mkwrite(u64 pte, struct vm_area_struct *vma)
{
	pte |= _PAGE_RW;
	if (pte & _PAGE_SOFTW1)
		pte = (pte & ~_PAGE_SOFTW1) | _PAGE_DIRTY;
	return pte;
}
u64 pmd_mkwrite(u64 pmd, struct vm_area_struct *vma) { return pte_mkwrite(pmd, vma); }

void arch_check_zapped_pte(struct vm_area_struct *vma, u64 pte) {}
void arch_check_zapped_pmd(struct vm_area_struct *vma, u64 pmd) {}
void arch_check_zapped_pud(struct vm_area_struct *vma, u64 pud) {}

u64 *lookup_kernel_pte(unsigned long vaddr)
{
	const u64 pgd = swapper_pg_dir[pgd_index(vaddr)];
	if (!(pgd & _PAGE_PRESENT))
		return nullptr;
	u64 *pmd = &entry_table(pgd)[pmd_index(vaddr)];
	if (!(*pmd & _PAGE_PRESENT))
		return nullptr;
	if (*pmd & _PAGE_PSE)
		return pmd;
	return &entry_table(*pmd)[pte_index(vaddr)];
}

void set_pte_vaddr(unsigned long vaddr, u64 pteval)
{
	const u64 pgd = swapper_pg_dir[pgd_index(vaddr)];
	BUG_ON(!(pgd & _PAGE_PRESENT));
	const u64 pmd = entry_table(pgd)[pmd_index(vaddr)];
	BUG_ON(!(pmd & _PAGE_PRESENT) || (pmd & _PAGE_PSE));
	u64 *pte = &entry_table(pmd)[pte_index(vaddr)];
	if (!(pteval & ~static_cast<u64>(_PAGE_ACCESSED | _PAGE_DIRTY)))
		native_pte_clear(pte);
	else
		native_set_pte(pte, pteval);
	flush_tlb_one_kernel(vaddr);
}

void __native_set_fixmap(unsigned int idx, u64 pte)
{
	BUG_ON(idx >= FIXMAP_SLOTS);
	set_pte_vaddr(fix_to_virt(idx), pte);
	fixmaps_set++;
}

void native_set_fixmap(unsigned int idx, u64 phys, u64 prot)
{
	prot &= __default_kernel_pte_mask;
	__native_set_fixmap(idx, make_entry(phys, prot));
}

int pmd_set_huge(u64 *pmd, u64 addr, u64 prot)
{
	u8 uniform;
	mtrr_type_lookup(addr, addr + PMD_SIZE, &uniform);
	if (!uniform) {
		pr_warn_once("%s: Cannot satisfy [mem %#010llx-%#010llx] with a huge-page mapping due to MTRR override.\n",
			     __func__, static_cast<unsigned long long>(addr), static_cast<unsigned long long>(addr + PMD_SIZE));
		return 0;
	}
	// A table stays; so does a protection-none entry (Global without
	// Present) that is not a large leaf.
	if ((*pmd & (_PAGE_PRESENT | _PAGE_GLOBAL)) && !(*pmd & _PAGE_PSE))
		return 0;
	if (prot & _PAGE_PSE)
		prot = (prot & ~static_cast<u64>(_PAGE_PSE)) | _PAGE_PAT_LARGE;
	native_set_pmd(pmd, make_entry(addr, prot | _PAGE_PSE));
	return 1;
}

// The top-level entries of three-level paging cannot hold a 1 GiB leaf:
// every request is refused.
int pud_set_huge(u64 *pud, u64 addr, u64 prot) { return 0; }
int pud_clear_huge(u64 *pud) { return 0; }

int pmd_clear_huge(u64 *pmd)
{
	if (!(*pmd & _PAGE_PSE))
		return 0;
	native_set_pmd(pmd, 0);
	return 1;
}

int pmd_free_pte_page(u64 *pmd, unsigned long addr)
{
	return (*pmd & ~static_cast<u64>(_PAGE_ACCESSED | _PAGE_DIRTY)) == 0;
}

bool __virt_addr_valid(unsigned long x)
{
	if (x < PAGE_OFFSET)
		return false;
	// Nothing above the direct mapping (the gap, vmalloc, kmap windows)
	// is a direct-map address, whatever frame count it would give.
	if (high_memory && x >= reinterpret_cast<unsigned long>(high_memory))
		return false;
	if (vmalloc_start_known && x >= VMALLOC_START() && x < VMALLOC_END())
		return false;
	if (x >= __FIXADDR_TOP - FIX_PERMANENT_SLOTS * PAGE_SIZE)
		return false;
	return ((x - PAGE_OFFSET) >> PAGE_SHIFT) < max_mapnr;
}

void cr4_set_bits_and_update_boot(unsigned long bits)
{
	saved_cr4_features |= bits;
	// Through the shadow, so that later updates keep these bits.
	cr4_set_bits(bits);
}
