// User pages for in-kernel tests, in the reference page directory.
#include "user_pages.h"

#include <kavro/gfp.h>
#include <kavro/mutex.h>
#include <kavro/page_alloc.h>
#include <x86/page.h>
#include <x86/pgtable.h>
#include <x86/processor.h>

namespace ktest_user {
namespace {
DEFINE_MUTEX(user_pages_lock);
constexpr u64 USER_ENTRY = _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED | _PAGE_DIRTY;

// The page-table entry for uaddr, with the tables above it made as needed.
u64 *user_pte(unsigned long uaddr, bool make)
{
	u64 &top = swapper_pg_dir[pgd_index(uaddr)];
	if (!entry_present(top)) {
		if (!make)
			return nullptr;
		const unsigned long pmd = get_zeroed_page(GFP_KERNEL);
		if (!pmd)
			return nullptr;
		// Top-level entries of three-level tables take no other bits; the
		// processor reads them only when CR3 is loaded.
		top = __pa(pmd) | _PAGE_PRESENT;
		write_cr3(read_cr3());
	}
	u64 *pmd = &entry_table(top)[pmd_index(uaddr)];
	if (!entry_present(*pmd)) {
		if (!make)
			return nullptr;
		const unsigned long pt = get_zeroed_page(GFP_KERNEL);
		if (!pt)
			return nullptr;
		native_set_pmd(pmd, __pa(pt) | USER_ENTRY);
	}
	return &entry_table(*pmd)[pte_index(uaddr)];
}

void flush_one(unsigned long uaddr) { asm volatile("invlpg (%0)" : : "r"(uaddr) : "memory"); }
} // namespace

void *map_user_page(unsigned long uaddr)
{
	mutex_lock(&user_pages_lock);
	void *alias = nullptr;
	u64 *pte = user_pte(uaddr, true);
	if (pte && entry_present(*pte)) {
		alias = entry_table(*pte);
	} else if (pte) {
		const unsigned long page = get_zeroed_page(GFP_KERNEL);
		if (page) {
			native_set_pte(pte, __pa(page) | USER_ENTRY);
			flush_one(uaddr);
			alias = reinterpret_cast<void *>(page);
		}
	}
	mutex_unlock(&user_pages_lock);
	return alias;
}

bool map_user_frame(unsigned long uaddr, unsigned long pfn, bool writable)
{
	mutex_lock(&user_pages_lock);
	u64 *pte = user_pte(uaddr, true);
	if (pte) {
		const u64 bits = writable ? USER_ENTRY : USER_ENTRY & ~static_cast<u64>(_PAGE_RW | _PAGE_DIRTY);
		native_set_pte(pte, (static_cast<u64>(pfn) << PAGE_SHIFT) | bits);
		flush_one(uaddr);
	}
	mutex_unlock(&user_pages_lock);
	return pte != nullptr;
}

void unmap_user_page(unsigned long uaddr)
{
	mutex_lock(&user_pages_lock);
	if (u64 *pte = user_pte(uaddr, false)) {
		native_pte_clear(pte);
		flush_one(uaddr);
	}
	mutex_unlock(&user_pages_lock);
}
} // namespace ktest_user
