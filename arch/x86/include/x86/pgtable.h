// Three-level (PAE) page tables, the kernel's virtual layout and the
// fixed map.
#pragma once

#include <kavro/types.h>
#include <x86/page.h>

using pmdval_t = u64;
using pudval_t = u64;
using pgprotval_t = u64;

constexpr u64 _PAGE_NX = 1ULL << 63;
constexpr u64 _PAGE_PAT_LARGE = 0x1000;
constexpr u64 _PAGE_SOFTW1 = 0x400; // saved-dirty marker
constexpr u64 PTE_PFN_MASK = 0x000ffffffffff000ULL;
constexpr u64 _KERNPG_TABLE = _PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY;
constexpr u64 _PAGE_TABLE = _KERNPG_TABLE | _PAGE_USER;
constexpr u64 __PAGE_KERNEL = 0x163;         // present, writable, accessed, dirty, global
constexpr u64 __PAGE_KERNEL_RO = 0x121;      // present, accessed, global
constexpr u64 __PAGE_KERNEL_LARGE = 0x1e3;
constexpr u64 __PAGE_KERNEL_NOCACHE = __PAGE_KERNEL | _PAGE_PCD | _PAGE_PWT;

// Entry bits the processor supports (NX and Global only when present)
// and the default mask for kernel entries.
extern u64 __supported_pte_mask;
extern u64 __default_kernel_pte_mask;

inline u64 PAGE_KERNEL() { return (__PAGE_KERNEL | _PAGE_NX) & __default_kernel_pte_mask; }
inline u64 PAGE_KERNEL_RO() { return (__PAGE_KERNEL_RO | _PAGE_NX) & __default_kernel_pte_mask; }
inline u64 PAGE_KERNEL_EXEC() { return __PAGE_KERNEL & __default_kernel_pte_mask; }
inline u64 PAGE_KERNEL_LARGE() { return (__PAGE_KERNEL_LARGE | _PAGE_NX) & __default_kernel_pte_mask; }
inline u64 PAGE_KERNEL_LARGE_EXEC() { return __PAGE_KERNEL_LARGE & __default_kernel_pte_mask; }

// Kernel virtual layout.
extern unsigned long __FIXADDR_TOP;
constexpr unsigned int FIXMAP_SLOTS = 1025;
constexpr unsigned int FIX_PERMANENT_SLOTS = 133;
// Slots in use: 1 the early console, 2-3 the text-patching window, 4 the
// local APIC, 16-47 early device mappings, 68-131 the CPU-local kmaps.
constexpr unsigned int FIX_KMAP_BEGIN = 68;
constexpr unsigned int FIX_KMAP_END = 131;
constexpr unsigned int KM_MAX_IDX = 16;
constexpr unsigned int FIX_BTMAP_END = 512;
constexpr unsigned int FIX_BTMAP_BEGIN = 1023;
constexpr unsigned int FIX_WP_TEST = 1024;
constexpr unsigned long CPU_ENTRY_AREA_TOTAL = 0xAD000;
constexpr unsigned long CPU_ENTRY_AREA_PER_CPU = 0x2B000;

inline unsigned long fix_to_virt(unsigned int idx) { return __FIXADDR_TOP - (static_cast<unsigned long>(idx) << PAGE_SHIFT); }
inline unsigned int virt_to_fix(unsigned long v) { return static_cast<unsigned int>((__FIXADDR_TOP - (v & PAGE_MASK)) >> PAGE_SHIFT); }
inline unsigned long FIXADDR_START() { return __FIXADDR_TOP - (static_cast<unsigned long>(FIXMAP_SLOTS) << PAGE_SHIFT) + PAGE_SIZE; }
inline unsigned long CPU_ENTRY_AREA_BASE() { return (__FIXADDR_TOP - 0x4AE000) & ~(PMD_SIZE - 1); }
inline unsigned long LDT_BASE_ADDR() { return CPU_ENTRY_AREA_BASE() - PMD_SIZE; }
inline unsigned long PKMAP_BASE() { return CPU_ENTRY_AREA_BASE() - 2 * PMD_SIZE; }
constexpr unsigned long LAST_PKMAP = 512;
inline unsigned long VMALLOC_END() { return PKMAP_BASE() - 2 * PAGE_SIZE; }
constexpr unsigned long VMALLOC_OFFSET = 8UL << 20;
extern void *high_memory;
extern bool vmalloc_start_known;
inline unsigned long VMALLOC_START() { return reinterpret_cast<unsigned long>(high_memory) + VMALLOC_OFFSET; }

// The reference page directory of every address space's kernel part, and
// its single kernel page-middle table (shared by every directory).
extern "C" u64 swapper_pg_dir[4];
extern "C" u64 empty_zero_page[512];
struct mm_struct;
extern struct mm_struct *kernel_reference_mm;
// A new address space's directory: fresh user page-middle tables and the
// shared kernel one; and its release.
u64 *pgd_alloc(struct mm_struct *mm);
void pgd_free(struct mm_struct *mm, u64 *pgd);
// A zeroed bottom-level table page for user addresses, and its release.
struct page *pte_alloc_one(struct mm_struct *mm);
void pte_free(struct mm_struct *mm, struct page *page);

inline unsigned pgd_index(unsigned long a) { return a >> 30; }
inline unsigned pmd_index(unsigned long a) { return (a >> PMD_SHIFT) & (PTRS_PER_PMD - 1); }
inline unsigned pte_index(unsigned long a) { return (a >> PAGE_SHIFT) & (PTRS_PER_PTE - 1); }
inline bool entry_present(u64 e) { return e & _PAGE_PRESENT; }
inline bool entry_large(u64 e) { return e & _PAGE_PSE; }
inline u64 *entry_table(u64 e) { return __va<u64>(static_cast<unsigned long>(e & PTE_PFN_MASK)); }
// Entries that are not present but not empty keep their frame bits
// inverted.
u64 make_entry(u64 phys, u64 prot);

// Atomic 64-bit stores of page-table entries.
void native_set_pmd(u64 *pmdp, u64 val);
void native_set_pte(u64 *ptep, u64 val);
void native_pte_clear(u64 *ptep);

// Fixed map and single kernel entries.
void __native_set_fixmap(unsigned int idx, u64 pte);
void native_set_fixmap(unsigned int idx, u64 phys, u64 prot);
inline void set_fixmap(unsigned int idx, u64 phys) { native_set_fixmap(idx, phys, PAGE_KERNEL()); }
inline void clear_fixmap(unsigned int idx) { __native_set_fixmap(idx, 0); }
void set_pte_vaddr(unsigned long vaddr, u64 pte);
u64 *lookup_kernel_pte(unsigned long vaddr);
// The memory type the range registers give [start, end); *uniform is set
// when a single type covers the whole range.
constexpr u8 MTRR_TYPE_INVALID = 0xff;
u8 mtrr_type_lookup(u64 start, u64 end, u8 *uniform);
int pmd_set_huge(u64 *pmd, u64 addr, u64 prot);
int pud_set_huge(u64 *pud, u64 addr, u64 prot);
int pmd_clear_huge(u64 *pmd);
int pud_clear_huge(u64 *pud);
int pmd_free_pte_page(u64 *pmd, unsigned long addr);
bool __virt_addr_valid(unsigned long addr);
struct vm_area_struct;
// Entry updates for the generic memory manager.
int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, u64 *ptep, u64 entry, int dirty);
int ptep_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, u64 *ptep);
int pmdp_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, u64 *pmdp);
int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, u64 *ptep);
u64 pte_mkwrite(u64 pte, struct vm_area_struct *vma);
u64 pmd_mkwrite(u64 pmd, struct vm_area_struct *vma);
void arch_check_zapped_pte(struct vm_area_struct *vma, u64 pte);
void arch_check_zapped_pmd(struct vm_area_struct *vma, u64 pmd);
void arch_check_zapped_pud(struct vm_area_struct *vma, u64 pud);
void cr4_set_bits_and_update_boot(unsigned long bits);
// The fixed-map top that "reservetop" sets for a reserved size.
unsigned long reservetop_fixmap_top(unsigned long size);

// Start-up page tables.
void page_table_range_init(unsigned long start, unsigned long end, u64 *pgd_base);
u64 *one_md_table_init(u64 *pgd);
u64 *one_page_table_init(u64 *pmd);
u64 *populate_extra_pmd(unsigned long vaddr);
u64 *populate_extra_pte(unsigned long vaddr);
void *alloc_low_pages(unsigned int num);
inline void *alloc_low_page() { return alloc_low_pages(1); }
void init_mem_mapping();
unsigned long init_memory_mapping(unsigned long start, unsigned long end, u64 prot);
bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn);
extern unsigned long max_pfn_mapped, max_low_pfn_mapped;
void early_ioremap_page_table_range_init();
void sync_initial_page_table();
void find_low_pfn_range();
void initmem_init();
void native_pagetable_init();
void paging_init();
// Sets up the IOMMU or bounce buffers before memory goes to the page
// allocator.
void pci_iommu_alloc();
void free_init_pages(const char *what, unsigned long begin, unsigned long end);
void free_initmem();
void mark_rodata_ro();
extern bool kernel_set_to_readonly;
int change_page_attr_set_clr(unsigned long addr, int numpages, u64 set, u64 clr, bool force_split);
int set_memory_ro(unsigned long addr, int numpages);
int set_memory_rw(unsigned long addr, int numpages);
int set_memory_nx(unsigned long addr, int numpages);
int set_memory_x(unsigned long addr, int numpages);
int set_memory_4k(unsigned long addr, int numpages);
struct page;
int set_pages_ro(struct page *page, int numpages);
int set_pages_rw(struct page *page, int numpages);
unsigned long get_cpu_entry_area(unsigned int cpu);
void cea_set_pte(unsigned long vaddr, u64 pa, u64 prot);
extern u64 *pkmap_entries;
extern bool boot_allocator_done;
extern unsigned long highmem_start_frame, highmem_end_frame, ram_end_frame;

// TLB maintenance.
void __flush_tlb_one_kernel(unsigned long addr);
void flush_tlb_one_kernel(unsigned long addr);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
void flush_tlb_all();
void flush_tlb_local();
void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end, unsigned int stride_shift,
			bool freed_tables);

// Boot-time mappings of physical memory and device registers.
void early_ioremap_init();
void early_ioremap_reset();
void *early_ioremap(phys_addr_t phys, unsigned long size);
u64 early_memremap_pgprot_adjust(phys_addr_t phys, unsigned long size, u64 prot);
void *early_memremap(phys_addr_t phys, unsigned long size);
void *early_memremap_ro(phys_addr_t phys, unsigned long size);
void *early_memremap_prot(phys_addr_t phys, unsigned long size, unsigned long prot);
void early_iounmap(void *addr, unsigned long size);
void early_memunmap(void *addr, unsigned long size);
void copy_from_early_mem(void *dest, phys_addr_t src, unsigned long size);
int check_early_ioremap_leak();
void __early_set_fixmap(unsigned int idx, phys_addr_t phys, u64 prot);
bool is_early_ioremap_ptep(const u64 *ptep);
void x86_memory_setup();
void load_swapper_pg_dir();
bool is_early_page_table(const u64 *pt);

// Page-table caches, once the slab allocator runs; page-table isolation's
// user copy of the kernel tables.
void pgtable_cache_init();
void pti_init();
