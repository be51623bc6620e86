// Fake user memory for the host tests of the user-access routines.
#include <sys/mman.h>

#include <kavro/uaccess.h>
#include "uaccess_services.h"

namespace {

constexpr unsigned long HOST_PAGE = 4096;
constexpr unsigned MAX_ARENAS = 4;
constexpr unsigned long MAX_ARENA_PAGES = 1024;

struct arena {
	unsigned long base, pages;
	bool accessible[MAX_ARENA_PAGES];
};

arena arenas[MAX_ARENAS];
long copy_limit = -1;
bool nmi_ok = true;

} // namespace

namespace host {

unsigned long user_arena_map(unsigned long base, unsigned long pages)
{
	if (!pages || pages > MAX_ARENA_PAGES || base % HOST_PAGE)
		return 0;
	for (auto &a : arenas) {
		if (a.pages)
			continue;
		void *p = mmap(reinterpret_cast<void *>(base), pages * HOST_PAGE, PROT_READ | PROT_WRITE,
			       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
		if (p == MAP_FAILED)
			return 0;
		if (reinterpret_cast<unsigned long>(p) != base) {
			munmap(p, pages * HOST_PAGE);
			return 0;
		}
		a.base = base;
		a.pages = pages;
		for (unsigned long i = 0; i < pages; i++)
			a.accessible[i] = true;
		return base;
	}
	return 0;
}

void user_arena_unmap_all()
{
	for (auto &a : arenas) {
		if (a.pages)
			munmap(reinterpret_cast<void *>(a.base), a.pages * HOST_PAGE);
		a.pages = 0;
	}
}

void user_arena_protect(unsigned long addr, unsigned long len, bool accessible)
{
	if (!len)
		return;
	const unsigned long first = addr / HOST_PAGE, last = (addr + len - 1) / HOST_PAGE;
	for (auto &a : arenas) {
		for (unsigned long i = 0; i < a.pages; i++) {
			const unsigned long pg = a.base / HOST_PAGE + i;
			if (pg < first || pg > last)
				continue;
			a.accessible[i] = accessible;
			mprotect(reinterpret_cast<void *>(pg * HOST_PAGE), HOST_PAGE,
				 accessible ? PROT_READ | PROT_WRITE : PROT_NONE);
		}
	}
}

void set_uaccess_copy_limit(long limit) { copy_limit = limit; }
void set_nmi_uaccess_okay(bool ok) { nmi_ok = ok; }

} // namespace host

bool host_uaccess_ok(unsigned long addr, unsigned long size, bool write)
{
	if (addr + size < addr || addr < HOST_PAGE)
		return false;
	for (const auto &a : arenas) {
		if (!a.pages)
			continue;
		const unsigned long end = a.base + a.pages * HOST_PAGE;
		for (unsigned long p = addr; p < addr + size; p++)
			if (p >= a.base && p < end && !a.accessible[(p - a.base) / HOST_PAGE])
				return false;
	}
	return true;
}

unsigned long host_uaccess_copy_limit(unsigned long n)
{
	if (copy_limit >= 0 && n > static_cast<unsigned long>(copy_limit))
		return copy_limit;
	return n;
}

bool nmi_uaccess_okay() { return nmi_ok; }

// The test program's one page-fault-disable count.
namespace {
int pagefault_disable_count;
} // namespace
void pagefault_disable() { pagefault_disable_count++; }
void pagefault_enable() { pagefault_disable_count--; }
bool pagefault_disabled() { return pagefault_disable_count != 0; }

// Page descriptors for the iterator tests.
#include <kavro/errno.h>
#include <kavro/mm_page.h>
#include <kavro/string.h>

namespace {
struct page host_pages[host::HOST_PAGES];
alignas(4096) unsigned char host_page_memory[host::HOST_PAGES][4096];
long page_maps;
bool movable_highmem;
unsigned long gup_base, gup_first;
unsigned int gup_flags_seen;
bool gup_pin;

long page_index(const struct page *p)
{
	long n = p - host_pages;
	return n >= 0 && n < static_cast<long>(host::HOST_PAGES) ? n : -1;
}

int lookup_user_pages(unsigned long start, int nr_pages, unsigned int flags, struct page **pages, bool pin)
{
	gup_flags_seen = flags;
	gup_pin = pin;
	int got = 0;
	for (; got < nr_pages; got++) {
		const unsigned long a = start + got * 4096UL;
		if (!gup_base || a < gup_base || !host_uaccess_ok(a, 1, false))
			break;
		const unsigned long n = gup_first + (a - gup_base) / 4096;
		if (n >= host::HOST_PAGES)
			break;
		pages[got] = &host_pages[n];
		if (!pin)
			get_page(pages[got]);
	}
	return got ? got : -EFAULT;
}
} // namespace

namespace host {
struct page *page_array() { return host_pages; }
unsigned char *page_memory(unsigned long n) { return host_page_memory[n]; }
void reset_pages()
{
	::memset(host_pages, 0, sizeof(host_pages));
	page_maps = 0;
	movable_highmem = false;
	gup_base = gup_first = 0;
	gup_flags_seen = 0;
	gup_pin = false;
}
long live_page_maps() { return page_maps; }
void set_movable_highmem(bool highmem) { movable_highmem = highmem; }
void set_user_page_window(unsigned long base, unsigned long first)
{
	gup_base = base;
	gup_first = first;
}
unsigned int last_gup_flags() { return gup_flags_seen; }
bool last_gup_was_pin() { return gup_pin; }
} // namespace host

// Pages outside the array follow the other host stand-ins, which name a
// page by its page-aligned address.
void *page_address(const struct page *page)
{
	const long n = page_index(page);
	return n < 0 ? const_cast<struct page *>(page) : static_cast<void *>(host_page_memory[n]);
}

void *__kmap_local_page_prot(struct page *page, unsigned long prot)
{
	page_maps++;
	return page_address(page);
}

void kunmap_local_indexed(const void *addr) { page_maps--; }
bool movable_zone_is_highmem() { return movable_highmem; }

int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
	return lookup_user_pages(start, nr_pages, gup_flags, pages, false);
}

int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
	return lookup_user_pages(start, nr_pages, gup_flags, pages, true);
}
