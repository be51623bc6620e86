// Kernel mappings of device memory before the I/O-mapping code exists.
// Stand-in until ioremap is built: mappings come from a window of 32 fix-map pages (slots 16-47 below the fix-map top), mapped uncached whatever the kind asked for; a request that does not fit gets none.
#include <kavro/bug.h>
#include <kavro/io.h>
#include <kavro/spinlock.h>
#include <x86/page.h>
#include <x86/setup.h>

namespace {
constexpr unsigned long FIXADDR_TOP = 0xfffff000;
constexpr unsigned int FIX_IOREMAP_FIRST = 16;
constexpr unsigned int IOREMAP_PAGES = 32;
// The window's lowest page is the highest slot.
constexpr unsigned long IOREMAP_BASE = FIXADDR_TOP - (FIX_IOREMAP_FIRST + IOREMAP_PAGES - 1) * PAGE_SIZE;
constexpr pteval_t PAGE_KERNEL_IO_UC = _PAGE_PRESENT | _PAGE_RW | _PAGE_PCD | _PAGE_PWT | _PAGE_ACCESSED |
				       _PAGE_DIRTY;

// Pages of the run that starts at each window page; 0 where none starts.
unsigned char run_pages[IOREMAP_PAGES];
bool page_used[IOREMAP_PAGES];
DEFINE_SPINLOCK(ioremap_lock);

pteval_t &pte_of(unsigned long virt) { return fixmap_pg_table[(virt >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)]; }

void flush_page(unsigned long virt) { asm volatile("invlpg (%0)" : : "r"(virt) : "memory"); }

void *map_uncached(phys_addr_t phys, unsigned long size)
{
	if (!size || phys + size - 1 < phys)
		return nullptr;
	const phys_addr_t first = phys & ~static_cast<phys_addr_t>(PAGE_SIZE - 1);
	const u64 span = phys + size - first;
	if (span > IOREMAP_PAGES * PAGE_SIZE)
		return nullptr;
	const unsigned int n = static_cast<unsigned int>((span + PAGE_SIZE - 1) >> PAGE_SHIFT);
	unsigned long flags;

	spin_lock_irqsave(&ioremap_lock, flags);
	for (unsigned int start = 0; start + n <= IOREMAP_PAGES; start++) {
		unsigned int i = 0;
		while (i < n && !page_used[start + i])
			i++;
		if (i < n) {
			start += i;
			continue;
		}
		for (i = 0; i < n; i++) {
			const unsigned long virt = IOREMAP_BASE + (start + i) * PAGE_SIZE;
			page_used[start + i] = true;
			pte_of(virt) = (first + i * PAGE_SIZE) | PAGE_KERNEL_IO_UC;
			flush_page(virt);
		}
		run_pages[start] = static_cast<unsigned char>(n);
		spin_unlock_irqrestore(&ioremap_lock, flags);
		return reinterpret_cast<void *>(IOREMAP_BASE + start * PAGE_SIZE + (phys - first));
	}
	spin_unlock_irqrestore(&ioremap_lock, flags);
	return nullptr;
}
} // namespace

__weak void *ioremap(phys_addr_t offset, unsigned long size) { return map_uncached(offset, size); }
__weak void *ioremap_uc(phys_addr_t offset, unsigned long size) { return map_uncached(offset, size); }
__weak void *ioremap_wc(phys_addr_t offset, unsigned long size) { return map_uncached(offset, size); }

__weak void iounmap(volatile void *addr)
{
	const unsigned long virt = reinterpret_cast<unsigned long>(addr) & PAGE_MASK;
	unsigned long flags;

	if (virt < IOREMAP_BASE || virt >= IOREMAP_BASE + IOREMAP_PAGES * PAGE_SIZE) {
		WARN(1, "iounmap: bad address %p\n", addr);
		return;
	}
	const unsigned int start = (virt - IOREMAP_BASE) >> PAGE_SHIFT;

	spin_lock_irqsave(&ioremap_lock, flags);
	const unsigned int n = run_pages[start];
	run_pages[start] = 0;
	for (unsigned int i = 0; i < n; i++) {
		const unsigned long v = IOREMAP_BASE + (start + i) * PAGE_SIZE;
		page_used[start + i] = false;
		pte_of(v) = 0;
		flush_page(v);
	}
	spin_unlock_irqrestore(&ioremap_lock, flags);
	WARN(!n, "iounmap: bad address %p\n", addr);
}
