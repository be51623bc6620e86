// Boot-time mappings of firmware tables and device registers: eight
// windows of up to 64 pages in the fixed map, backed by a page table of
// their own until the fixed map's page tables exist.
#include <kavro/bug.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <kavro/system_state.h>
#include <x86/pgtable.h>
#include <x86/processor.h>

namespace {
constexpr unsigned int FIX_BTMAPS_SLOTS = 8;
constexpr unsigned int NR_FIX_BTMAPS = 64;
__section(".bss..page_aligned") __aligned(4096) u64 early_remap_table[512];
void *slot_mapping[FIX_BTMAPS_SLOTS];
unsigned long slot_size[FIX_BTMAPS_SLOTS];
unsigned long slot_base[FIX_BTMAPS_SLOTS];
bool early_remap_late;
bool early_remap_verbose;

int __init early_ioremap_debug_setup(char *)
{
	early_remap_verbose = true;
	return 0;
}

u64 *early_pmd_slot(unsigned long addr)
{
	// The directory loaded now; the final one may not be live yet.
	const u64 *pgd = __va<u64>(read_cr3() & ~0x1fUL);
	const u64 pud = pgd[pgd_index(addr)];
	return &entry_table(pud)[pmd_index(addr)];
}

void set_slot_page(unsigned int idx, phys_addr_t phys, u64 prot)
{
	if (early_remap_late)
		native_set_fixmap(idx, phys, prot);
	else
		__early_set_fixmap(idx, phys, prot);
}

void *__early_ioremap(phys_addr_t phys, unsigned long size, u64 prot)
{
	// Still served, but nothing should need these once start-up is over.
	WARN_ON(system_state >= SYSTEM_RUNNING);
	int slot = -1;
	for (unsigned int i = 0; i < FIX_BTMAPS_SLOTS; i++)
		if (!slot_mapping[i]) {
			slot = static_cast<int>(i);
			break;
		}
	if (WARN(slot < 0, "%s(%pa, %08lx) not found slot\n", __func__, &phys, size))
		return nullptr;
	const phys_addr_t last = phys + size - 1;
	if (WARN_ON(!size || last < phys))
		return nullptr;
	slot_size[slot] = size;
	const unsigned long offset = static_cast<unsigned long>(phys & ~PAGE_MASK);
	const phys_addr_t start = phys & ~static_cast<phys_addr_t>(PAGE_SIZE - 1);
	const phys_addr_t mapped = ((phys + size + PAGE_SIZE - 1) & ~static_cast<phys_addr_t>(PAGE_SIZE - 1)) - start;
	if (WARN_ON(mapped > NR_FIX_BTMAPS * PAGE_SIZE))
		return nullptr;
	const unsigned int nrpages = static_cast<unsigned int>(mapped >> PAGE_SHIFT);
	unsigned int idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot;
	for (unsigned int k = 0; k < nrpages; k++)
		set_slot_page(idx - k, start + (static_cast<phys_addr_t>(k) << PAGE_SHIFT), prot);
	WARN(early_remap_verbose, "%s(%pa, %08lx) [%d] => %08lx + %08lx\n", __func__, &start,
	     static_cast<unsigned long>(mapped), slot, offset, slot_base[slot]);
	slot_mapping[slot] = reinterpret_cast<void *>(slot_base[slot] + offset);
	return slot_mapping[slot];
}
} // namespace

early_param("early_ioremap_debug", early_ioremap_debug_setup);

void early_ioremap_setup()
{
	for (unsigned int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		WARN_ON_ONCE(slot_mapping[i]);
		slot_base[i] = fix_to_virt(FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * i);
	}
}

void early_ioremap_init()
{
	WARN_ON((__FIXADDR_TOP + PAGE_SIZE) & (PMD_SIZE - 1));
	early_ioremap_setup();
	u64 *pmd = early_pmd_slot(fix_to_virt(FIX_BTMAP_BEGIN));
	memset(early_remap_table, 0, sizeof(early_remap_table));
	native_set_pmd(pmd, __pa(early_remap_table) | _PAGE_TABLE);
	u64 *pmd_end = early_pmd_slot(fix_to_virt(FIX_BTMAP_END));
	if (pmd != pmd_end) {
		WARN_ON(1);
		pr_warn("pmd %p != %p\n", pmd, pmd_end);
		pr_warn("fix_to_virt(FIX_BTMAP_BEGIN): %08lx\n", fix_to_virt(FIX_BTMAP_BEGIN));
		pr_warn("fix_to_virt(FIX_BTMAP_END):   %08lx\n", fix_to_virt(FIX_BTMAP_END));
		pr_warn("FIX_BTMAP_END:       %d\n", FIX_BTMAP_END);
		pr_warn("FIX_BTMAP_BEGIN:     %d\n", FIX_BTMAP_BEGIN);
	}
}

void early_ioremap_reset() { early_remap_late = true; }

bool is_early_ioremap_ptep(const u64 *ptep) { return ptep >= early_remap_table && ptep < early_remap_table + 512; }

void __early_set_fixmap(unsigned int idx, phys_addr_t phys, u64 prot)
{
	BUG_ON(idx > FIX_WP_TEST);
	const unsigned long addr = fix_to_virt(idx);
	u64 *pte = &early_remap_table[pte_index(addr)];
	prot &= __supported_pte_mask;
	if (prot)
		native_set_pte(pte, make_entry(phys, prot));
	else
		native_pte_clear(pte);
	__flush_tlb_one_kernel(addr);
}

// Device registers get the kernel's read-write protection like memory:
// their memory type comes from the range registers.
void *early_ioremap(phys_addr_t phys, unsigned long size)
{
	return __early_ioremap(phys, size, (__PAGE_KERNEL | _PAGE_NX) & __default_kernel_pte_mask);
}
u64 early_memremap_pgprot_adjust(phys_addr_t phys, unsigned long size, u64 prot) { return prot; }
void *early_memremap(phys_addr_t phys, unsigned long size)
{
	return __early_ioremap(phys, size,
			       early_memremap_pgprot_adjust(phys, size, (__PAGE_KERNEL | _PAGE_NX) & __default_kernel_pte_mask));
}
void *early_memremap_ro(phys_addr_t phys, unsigned long size)
{
	return __early_ioremap(
		phys, size, early_memremap_pgprot_adjust(phys, size, (__PAGE_KERNEL_RO | _PAGE_NX) & __default_kernel_pte_mask));
}
void *early_memremap_prot(phys_addr_t phys, unsigned long size, unsigned long prot)
{
	return __early_ioremap(phys, size, prot);
}

void early_iounmap(void *addr, unsigned long size)
{
	int slot = -1;
	for (unsigned int i = 0; i < FIX_BTMAPS_SLOTS; i++)
		if (slot_mapping[i] == addr) {
			slot = static_cast<int>(i);
			break;
		}
	if (WARN(slot < 0, "%s(%p, %08lx) not found slot\n", __func__, addr, size))
		return;
	if (WARN(slot_size[slot] != size, "%s(%p, %08lx) [%d] size not consistent %08lx\n", __func__, addr, size, slot,
		 slot_size[slot]))
		return;
	WARN(early_remap_verbose, "%s(%p, %08lx) [%d]\n", __func__, addr, size, slot);
	const unsigned long offset = reinterpret_cast<unsigned long>(addr) & ~PAGE_MASK;
	const unsigned int nrpages = static_cast<unsigned int>((offset + size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	const unsigned int idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot;
	for (unsigned int k = 0; k < nrpages; k++) {
		if (early_remap_late)
			clear_fixmap(idx - k);
		else
			__early_set_fixmap(idx - k, 0, 0);
	}
	slot_mapping[slot] = nullptr;
}

void early_memunmap(void *addr, unsigned long size) { early_iounmap(addr, size); }

void copy_from_early_mem(void *dest, phys_addr_t src, unsigned long size)
{
	char *d = static_cast<char *>(dest);
	while (size) {
		const unsigned long offset = static_cast<unsigned long>(src & ~PAGE_MASK);
		unsigned long chunk = NR_FIX_BTMAPS * PAGE_SIZE - offset;
		if (chunk > size)
			chunk = size;
		char *p = static_cast<char *>(early_memremap(src & ~static_cast<phys_addr_t>(PAGE_SIZE - 1), chunk + offset));
		memcpy(d, p + offset, chunk);
		early_memunmap(p, chunk + offset);
		d += chunk;
		src += chunk;
		size -= chunk;
	}
}

int check_early_ioremap_leak()
{
	int count = 0;
	for (void *m : slot_mapping)
		if (m)
			count++;
	if (WARN(count, "Debug warning: early ioremap leak of %d areas detected.\nplease boot with early_ioremap_debug and report the dmesg.\n",
		 count))
		return 1;
	return 0;
}

late_initcall(check_early_ioremap_leak);
