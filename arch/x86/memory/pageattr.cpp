// Changing the attributes of kernel mappings: a large page that is changed
// only in part is first split into a table of 4 KiB entries that keep its
// other pages' attributes.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/printk.h>
#include <kavro/spinlock.h>
#include <x86/pgtable.h>
#include <x86/processor.h>
#include <x86/setup.h>

extern spinlock_t page_directory_list_lock;

namespace {
DEFINE_SPINLOCK(cpa_lock);
constexpr u64 PTE_FLAGS_MASK = ~PTE_PFN_MASK;
constexpr unsigned long PAGES_PER_PMD = PMD_SIZE >> PAGE_SHIFT;

bool overlaps(unsigned long s, unsigned long e, unsigned long lo, unsigned long hi) { return s < hi && e > lo; }

// Bits a kernel entry must not gain: kernel text stays executable and,
// once protected, read-only data stays read-only.
u64 static_protections(u64 prot, unsigned long start, unsigned long npages)
{
	if (!(prot & _PAGE_PRESENT))
		return prot;
	const unsigned long end = start + npages * PAGE_SIZE;
	if (overlaps(start, end, reinterpret_cast<unsigned long>(_text), reinterpret_cast<unsigned long>(_etext)))
		prot &= ~_PAGE_NX;
	if (kernel_set_to_readonly &&
	    overlaps(start, end, reinterpret_cast<unsigned long>(__start_rodata), reinterpret_cast<unsigned long>(__end_rodata)))
		prot &= ~static_cast<u64>(_PAGE_RW);
	return prot;
}

// Large-entry attributes in 4 KiB format and back: only the PAT bit moves.
u64 large_to_small(u64 f)
{
	f &= ~static_cast<u64>(_PAGE_PSE);
	if (f & _PAGE_PAT_LARGE)
		f = (f & ~_PAGE_PAT_LARGE) | _PAGE_PSE;
	return f;
}

u64 small_to_large(u64 f)
{
	if (f & _PAGE_PSE)
		f = (f & ~static_cast<u64>(_PAGE_PSE)) | _PAGE_PAT_LARGE;
	return f | _PAGE_PSE;
}

// Splits the large entry *pmd (which maps the 2 MiB around addr) into a
// table of 512 entries with the same frames and attributes. Called and
// returns with cpa_lock held.
int split_large_page(u64 *pmd, u64 old)
{
	spin_unlock(&cpa_lock);
	struct page *pg = alloc_pages(GFP_KERNEL, 0);
	spin_lock(&cpa_lock);
	if (!pg)
		return -ENOMEM;
	spin_lock(&page_directory_list_lock);
	if (*pmd != old) {
		// Another processor changed or split it meanwhile: look again.
		spin_unlock(&page_directory_list_lock);
		__free_pages(pg, 0);
		return 0;
	}
	u64 *table = static_cast<u64 *>(page_address(pg));
	const u64 base = old & PTE_PFN_MASK & ~static_cast<u64>(PMD_SIZE - 1);
	const u64 prot = large_to_small(old & PTE_FLAGS_MASK);
	for (unsigned long i = 0; i < PAGES_PER_PMD; i++)
		table[i] = (base + i * PAGE_SIZE) | prot;
	native_set_pmd(pmd, static_cast<u64>(page_to_pfn(pg)) << PAGE_SHIFT | _KERNPG_TABLE);
	// No processor may keep the large and the small translation at once.
	flush_tlb_all();
	spin_unlock(&page_directory_list_lock);
	return 0;
}

u64 *lookup(unsigned long addr, bool *large)
{
	u64 *e = lookup_kernel_pte(addr);
	// The lookup hands back the middle-level slot itself for a large page.
	*large = e && e == &entry_table(swapper_pg_dir[pgd_index(addr)])[pmd_index(addr)];
	return e;
}

// Entries are rewritten whole with one locked 8-byte exchange, since they
// are live while they change.
// Changes one 4 KiB entry or one whole large page; returns the pages done
// or a negative error.
long change_one(unsigned long addr, unsigned long left, u64 set, u64 clr, bool force_split)
{
	for (;;) {
		bool large;
		u64 *e = lookup(addr, &large);
		if (!e || !*e) {
			pr_warn("CPA: called for zero pte. vaddr = %lx cpa->vaddr = %lx\n", addr, addr);
			return -EFAULT;
		}
		const u64 old = *e;
		if (!large) {
			u64 prot = ((old & PTE_FLAGS_MASK) & ~clr) | set;
			prot = static_protections(prot, addr, 1);
			const u64 val = (old & PTE_PFN_MASK) | prot;
			if (val != old)
				native_set_pmd(e, val);
			return 1;
		}
		const unsigned long lstart = addr & ~(PMD_SIZE - 1);
		const unsigned long in_page = (lstart + PMD_SIZE - addr) >> PAGE_SHIFT;
		if (!force_split) {
			const u64 req = small_to_large((large_to_small(old & PTE_FLAGS_MASK) & ~clr) | set);
			const u64 cur = old & PTE_FLAGS_MASK;
			if (req == cur)
				return static_cast<long>(left < in_page ? left : in_page);
			if (addr == lstart && left >= PAGES_PER_PMD &&
			    static_protections(req, lstart, PAGES_PER_PMD) == req) {
				native_set_pmd(e, (old & PTE_PFN_MASK) | req);
				return static_cast<long>(PAGES_PER_PMD);
			}
		}
		const int err = split_large_page(e, old);
		if (err)
			return err;
		if (force_split && !set && !clr) {
			// Splitting was the whole change; the rest of this large
			// page is now small.
			return static_cast<long>(left < in_page ? left : in_page);
		}
	}
}
} // namespace

int change_page_attr_set_clr(unsigned long addr, int numpages, u64 set, u64 clr, bool force_split)
{
	if (!set && !clr && !force_split)
		return 0;
	if (addr & ~PAGE_MASK) {
		WARN_ON_ONCE(1);
		addr &= PAGE_MASK;
	}
	if (numpages <= 0)
		return 0;
	const unsigned long start = addr;
	unsigned long left = static_cast<unsigned long>(numpages);
	int ret = 0;
	while (left) {
		spin_lock(&cpa_lock);
		const long done = change_one(addr, left, set, clr, force_split);
		spin_unlock(&cpa_lock);
		if (done < 0) {
			ret = static_cast<int>(done);
			break;
		}
		BUG_ON(done == 0 || static_cast<unsigned long>(done) > left);
		left -= static_cast<unsigned long>(done);
		addr += static_cast<unsigned long>(done) * PAGE_SIZE;
	}
	if (ret)
		flush_tlb_all();
	else
		flush_tlb_kernel_range(start, addr);
	return ret;
}

int set_memory_ro(unsigned long addr, int numpages)
{
	return change_page_attr_set_clr(addr, numpages, 0, _PAGE_RW | _PAGE_DIRTY, false);
}

int set_memory_rw(unsigned long addr, int numpages) { return change_page_attr_set_clr(addr, numpages, _PAGE_RW, 0, false); }

int set_memory_nx(unsigned long addr, int numpages)
{
	if (!(__supported_pte_mask & _PAGE_NX))
		return 0;
	return change_page_attr_set_clr(addr, numpages, _PAGE_NX, 0, false);
}

int set_memory_x(unsigned long addr, int numpages)
{
	if (!(__supported_pte_mask & _PAGE_NX))
		return 0;
	return change_page_attr_set_clr(addr, numpages, 0, _PAGE_NX, false);
}

int set_memory_4k(unsigned long addr, int numpages) { return change_page_attr_set_clr(addr, numpages, 0, 0, true); }

int set_pages_ro(struct page *page, int numpages)
{
	return set_memory_ro(reinterpret_cast<unsigned long>(page_address(page)), numpages);
}

int set_pages_rw(struct page *page, int numpages)
{
	return set_memory_rw(reinterpret_cast<unsigned long>(page_address(page)), numpages);
}
