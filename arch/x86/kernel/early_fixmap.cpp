// Stand-in until the fix-map and I/O-mapping code exists: maps one page of
// device memory uncached at a fixed address near the top of the address
// space, through the fix-map page table the 32-bit entry hooked in.
#include <x86/page.h>
#include <x86/setup.h>

namespace {
constexpr unsigned long FIXADDR_TOP = 0xfffff000;
constexpr unsigned FIX_EARLYCON_MEM_BASE = 1;
constexpr pteval_t PAGE_KERNEL_NOCACHE = _PAGE_PRESENT | _PAGE_RW | _PAGE_PCD | _PAGE_PWT |
					  _PAGE_ACCESSED | _PAGE_DIRTY;
} // namespace

void *early_map_device_page(unsigned long phys)
{
	const unsigned long virt = FIXADDR_TOP - FIX_EARLYCON_MEM_BASE * PAGE_SIZE;
	fixmap_pg_table[(virt >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)] = (phys & PAGE_MASK) | PAGE_KERNEL_NOCACHE;
	asm volatile("invlpg (%0)" : : "r"(virt) : "memory");
	return reinterpret_cast<void *>(virt);
}
