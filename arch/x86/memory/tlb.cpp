// TLB flushing. One kernel page-middle table serves every address space,
// so a kernel flush is the same on every processor: it runs on each online
// processor through a cross-call, or right here while this is the only one.
#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/irqflags.h>
#include <kavro/kstrtox.h>
#include <kavro/smp.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <x86/pgtable.h>
#include <x86/processor.h>
#include <x86/setup.h>
#include <x86/tlbflush_ceiling.h>

// Ranges longer than this many pages are flushed whole.
unsigned long tlb_single_page_flush_ceiling = 33;

namespace {
constexpr unsigned long X86_CR4_PGE = 0x80;

struct kernel_range {
	unsigned long start, end;
};

void do_flush_tlb_all(void *) { __flush_tlb_all(); }

void do_kernel_range_flush(void *info)
{
	const auto *r = static_cast<const struct kernel_range *>(info);
	for (unsigned long a = r->start & PAGE_MASK; a < r->end; a += PAGE_SIZE)
		__flush_tlb_one_kernel(a);
}

// Runs a flush on every online processor and waits for all of them. With
// one processor online (or none yet) no cross-call is needed.
void on_online_cpus(smp_call_func_t func, void *info)
{
	if (num_online_cpus() <= 1) {
		const unsigned long flags = irqflags::save();
		func(info);
		irqflags::restore(flags);
		return;
	}
	on_each_cpu(func, info, 1);
}
} // namespace

long tlbflush_ceiling_read(char *buf, size_t len)
{
	return snprintf(buf, len, "%ld\n", static_cast<long>(tlb_single_page_flush_ceiling));
}

long tlbflush_ceiling_parse(const char *text, size_t count)
{
	char buf[32];
	const size_t len = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
	memcpy(buf, text, len);
	buf[len] = '\0';
	int ceiling;
	if (kstrtoint(buf, 0, &ceiling) || ceiling < 0)
		return -EINVAL;
	tlb_single_page_flush_ceiling = static_cast<unsigned long>(ceiling);
	return static_cast<long>(count);
}

long tlbflush_ceiling_write(const char __user *ubuf, size_t count)
{
	char buf[32];
	const size_t len = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
	if (copy_from_user(buf, ubuf, len))
		return -EFAULT;
	const long ret = tlbflush_ceiling_parse(buf, len);
	return ret < 0 ? ret : static_cast<long>(count);
}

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
void flush_tlb_all() { on_online_cpus(do_flush_tlb_all, nullptr); }

void __flush_tlb_one_kernel(unsigned long addr) { asm volatile("invlpg (%0)" : : "r"(addr) : "memory"); }
void flush_tlb_one_kernel(unsigned long addr) { __flush_tlb_one_kernel(addr); }

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	if (end == ~0UL || ((end - start) >> PAGE_SHIFT) > tlb_single_page_flush_ceiling) {
		on_online_cpus(do_flush_tlb_all, nullptr);
		return;
	}
	struct kernel_range r = {start, end};
	on_online_cpus(do_kernel_range_flush, &r);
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
