// TLB flushing. One kernel page-middle table serves every address space,
// so kernel flushes are local flushes of the running processor; the
// other processors are not started yet.
#include <kavro/cpu.h>
#include <x86/pgtable.h>
#include <x86/processor.h>
#include <x86/setup.h>

namespace {
constexpr unsigned long X86_CR4_PGE = 0x80;
// Ranges longer than this many pages are flushed whole.
unsigned long tlb_single_page_flush_ceiling = 33;
} // namespace

void __flush_tlb_all()
{
	const unsigned long cr4 = read_cr4();
	if (cr4 & X86_CR4_PGE) {
		// Toggling global pages flushes global entries too.
		write_cr4(cr4 ^ X86_CR4_PGE);
		write_cr4(cr4);
	} else {
		write_cr3(read_cr3());
	}
}

void flush_tlb_local() { write_cr3(read_cr3()); }
void flush_tlb_all() { __flush_tlb_all(); }

void __flush_tlb_one_kernel(unsigned long addr) { asm volatile("invlpg (%0)" : : "r"(addr) : "memory"); }
void flush_tlb_one_kernel(unsigned long addr) { __flush_tlb_one_kernel(addr); }

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	if (end == ~0UL || ((end - start) >> PAGE_SHIFT) > tlb_single_page_flush_ceiling) {
		__flush_tlb_all();
		return;
	}
	for (unsigned long a = start & PAGE_MASK; a < end; a += PAGE_SIZE)
		__flush_tlb_one_kernel(a);
}

void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end, unsigned int stride_shift,
			bool freed_tables)
{
	if (freed_tables || end == ~0UL || ((end - start) >> stride_shift) > tlb_single_page_flush_ceiling) {
		flush_tlb_local();
		return;
	}
	for (unsigned long a = start; a < end; a += 1UL << stride_shift)
		__flush_tlb_one_kernel(a);
}
