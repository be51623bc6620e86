// Preparation of blocks as they leave and re-enter the page allocator:
// compound pages, zeroing, and the checks that keep a damaged page
// descriptor out of circulation.
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/jiffies.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/printk.h>
#include <kavro/string.h>

bool init_on_alloc, init_on_free;
bool page_checking_enabled;

namespace {
constexpr unsigned long PAGE_FLAGS_CHECK_AT_FREE = 0x380ce123;
constexpr unsigned long PAGE_FLAGS_CHECK_AT_PREP = 0x3e1fffff;
constexpr unsigned long TAIL_MAPPING = 0x400;

const char *page_bad_reason(const struct page *page, unsigned long flags)
{
	const char *reason = nullptr;
	if (page->page_type != PAGE_TYPE_NONE)
		reason = "nonzero mapcount";
	if (page->mapping)
		reason = "non-NULL mapping";
	if (atomic_read(&page->_refcount))
		reason = "nonzero _refcount";
	if (page->flags & flags & ~(3UL << PAGE_ZONE_SHIFT))
		reason = flags == PAGE_FLAGS_CHECK_AT_FREE ? "PAGE_FLAGS_CHECK_AT_FREE flag(s) set"
							   : "PAGE_FLAGS_CHECK_AT_PREP flag(s) set";
	if ((page->lru.next ? reinterpret_cast<unsigned long>(page->lru.next) & 0xc000007c : 1) == 0x40)
		reason = "page_pool leak";
	return reason;
}

unsigned long bad_resume, bad_nr_shown, bad_nr_unshown;

void bad_page(struct page *page, const char *reason)
{
	if (bad_nr_shown == 60) {
		if (time_before(jiffies, bad_resume)) {
			bad_nr_unshown++;
			goto out;
		}
		if (bad_nr_unshown) {
			pr_alert("BUG: Bad page state: %lu messages suppressed\n", bad_nr_unshown);
			bad_nr_unshown = 0;
		}
		bad_nr_shown = 0;
	}
	if (bad_nr_shown++ == 0)
		bad_resume = jiffies + 6000;
	pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", current_comm(),
		 static_cast<unsigned long>(page - mem_map));
	dump_page(page, reason);
	dump_stack();
out:
	if (PageBuddy(page))
		page->page_type = PAGE_TYPE_NONE;
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

bool page_is_bad(struct page *page, unsigned long flags)
{
	const char *reason = page_bad_reason(page, flags);
	if (!reason)
		return false;
	bad_page(page, reason);
	return true;
}

int free_tail_page_prepare(struct page *head, struct page *page)
{
	int ret = 1;
	if (!page_checking_enabled) {
		ret = 0;
		goto out;
	}
	if (page - head > 1 && page->mapping != TAIL_MAPPING) {
		bad_page(page, "corrupted mapping in tail page");
		goto out;
	}
	if (!(page->compound_head & 1)) {
		bad_page(page, "PageTail not set");
		goto out;
	}
	if (compound_head(page) != head) {
		bad_page(page, "compound_head not consistent");
		goto out;
	}
	ret = 0;
out:
	page->mapping = 0;
	page->compound_head = 0;
	page->pad[0] = page->pad[1] = page->pad[2] = 0;
	page->folio_order = 0;
	return ret;
}
} // namespace

void kernel_init_pages(struct page *page, int count)
{
	for (int i = 0; i < count; i++) {
		void *p = kmap_local_page(page + i);
		memset(p, 0, PAGE_BYTES);
		kunmap_local_page(p);
	}
}

void prep_compound_page(struct page *page, unsigned int order)
{
	const unsigned long nr = 1UL << order;
	page->flags |= 1UL << PG_head;
	for (unsigned long i = 1; i < nr; i++) {
		struct page *p = page + i;
		p->mapping = TAIL_MAPPING;
		p->compound_head = reinterpret_cast<unsigned long>(page) + 1;
		p->private_data = 0;
	}
	page[1].folio_order = static_cast<u8>(order);
}

void prep_new_page(struct page *page, unsigned int order, gfp_t gfp, unsigned int alloc_flags)
{
	page->private_data = 0;
	atomic_set(&page->_refcount, 1);
	if (!init_on_free && (init_on_alloc || (gfp & __GFP_ZERO)))
		kernel_init_pages(page, 1 << order);
	if (order && (gfp & __GFP_COMP))
		prep_compound_page(page, order);
	page->lru.prev = nullptr;
	page->lru.next = reinterpret_cast<struct list_head *>((alloc_flags & AF_NO_WATERMARKS) ? 2 : 0);
}

bool check_new_pages(struct page *page, unsigned int order)
{
	if (!page_checking_enabled)
		return true;
	for (unsigned long i = 0; i < (1UL << order); i++)
		if (page_is_bad(page + i, PAGE_FLAGS_CHECK_AT_PREP))
			return false;
	return true;
}

bool free_pages_prepare(struct page *page, unsigned int order)
{
	int bad = 0;
	if (order) {
		const bool compound = PageHead(page);
		if (compound)
			page[1].folio_order = 0;
		for (unsigned long i = 1; i < (1UL << order); i++) {
			if (compound)
				bad += free_tail_page_prepare(page, page + i);
			if (page_checking_enabled) {
				if (page_is_bad(page + i, PAGE_FLAGS_CHECK_AT_FREE)) {
					bad++;
					continue;
				}
			}
			page[i].flags &= ~PAGE_FLAGS_CHECK_AT_PREP | (3UL << PAGE_ZONE_SHIFT);
		}
	}
	if (page->mapping & 3)
		page->mapping = 0;
	if (page_checking_enabled && page_is_bad(page, PAGE_FLAGS_CHECK_AT_FREE))
		bad++;
	if (bad)
		return false;
	page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP | (3UL << PAGE_ZONE_SHIFT);
	page->private_data = 0;
	if (init_on_free)
		kernel_init_pages(page, 1 << order);
	return true;
}

void dump_page(const struct page *page, const char *reason)
{
	const struct page snap = *page;
	const struct page *head = compound_head(page);
	pr_warn("page: refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n", atomic_read(&snap._refcount),
		snap.page_type == PAGE_TYPE_NONE || (snap.page_type >> 24) >= 0xf0 ? 0 : static_cast<int>(snap.page_type) + 1,
		reinterpret_cast<void *>(snap.mapping & ~3UL), snap.index, static_cast<unsigned long>(page - mem_map));
	if (head != page || PageHead(page))
		pr_warn("head: order:%u mapcount:%d entire_mapcount:%d nr_pages_mapped:%d pincount:%d\n",
			compound_order(head), 0, 0, 0, 0);
	if (snap.flags == ~0UL) {
		pr_warn("page:%p is uninitialized and poisoned", page);
	} else {
		pr_warn("%sflags: %#lx%s\n", (snap.mapping & 1) ? "anon " : "", snap.flags & ~(3UL << PAGE_ZONE_SHIFT),
			"");
		if (snap.page_type != PAGE_TYPE_NONE && (snap.page_type >> 24) >= 0xf0) {
			static const char *const names[] = {"buddy", "offline", "table", "guard", "hugetlb", "slab"};
			const unsigned idx = (snap.page_type >> 24) - 0xf0;
			pr_warn("page_type: %x(%s)\n", snap.page_type, idx < 6 ? names[idx] : "unknown");
		}
		const unsigned long *w = reinterpret_cast<const unsigned long *>(&snap);
		pr_warn("raw: %08lx %08lx %08lx %08lx\n", w[0], w[1], w[2], w[3]);
		pr_warn("raw: %08lx %08lx %08lx %08lx\n", w[4], w[5], w[6], w[7]);
	}
	if (reason)
		pr_warn("page dumped because: %s\n", reason);
}
