// Preparation of blocks as they leave and re-enter the page allocator:
// compound pages, zeroing, and the checks that keep a damaged page
// descriptor out of circulation.
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/hex.h>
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
// What the first tail page's flags carry for its folio: the order, and the
// hardware-poisoned (bit 8), large-rmappable (bit 9) and partially-mapped
// (bit 16) marks.
constexpr unsigned long PAGE_FLAGS_SECOND = PAGE_FLAGS_ORDER | (1UL << 8) | (1UL << 9) | (1UL << 16);
constexpr unsigned long ZONE_BITS = 3UL << PAGE_ZONE_SHIFT;

const char *page_bad_reason(const struct page *page, unsigned long flags)
{
	const char *reason = nullptr;
	if (page->page_type != PAGE_TYPE_NONE)
		reason = "nonzero mapcount";
	if (page->mapping)
		reason = "non-NULL mapping";
	if (atomic_read(&page->_refcount))
		reason = "nonzero _refcount";
	if (page->flags & flags & ~ZONE_BITS)
		reason = flags == PAGE_FLAGS_CHECK_AT_FREE ? "PAGE_FLAGS_CHECK_AT_FREE flag(s) set"
							   : "PAGE_FLAGS_CHECK_AT_PREP flag(s) set";
	// A page the network page pool still owns carries its signature here.
	if ((reinterpret_cast<unsigned long>(page->lru.next) & 0xc000007c) == 0x40)
		reason = "page_pool leak";
	return reason;
}

// The burst of bad-page reports: 60 are printed, the rest within a minute
// of the burst's first are only counted.
unsigned long bad_resume, bad_nr_shown, bad_nr_unshown;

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
	switch (page - head) {
	case 1:
		if (static_cast<long>(folio_entire_mapcount_word(head)) != -1) {
			bad_page(page, "nonzero entire_mapcount");
			goto out;
		}
		if (static_cast<long>(folio_large_mapcount_word(head)) != -1) {
			bad_page(page, "nonzero large_mapcount");
			goto out;
		}
		if (folio_nr_pages_mapped_word(head)) {
			bad_page(page, "nonzero nr_pages_mapped");
			goto out;
		}
		if (folio_pincount_word(head)) {
			bad_page(page, "nonzero pincount");
			goto out;
		}
		break;
	case 2:
		// The deferred-split list shares the second tail's mapping word.
		if (!folio_deferred_list_empty(head)) {
			bad_page(page, "on deferred list");
			goto out;
		}
		break;
	default:
		if (page->mapping != TAIL_MAPPING) {
			bad_page(page, "corrupted mapping in tail page");
			goto out;
		}
		break;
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
	return ret;
}
} // namespace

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
	pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", current_comm(), page_to_pfn(page));
	dump_page(page, reason);
	print_modules();
	dump_stack();
out:
	// A bad page is never handed out again: it must not look free.
	if (PageBuddy(page))
		page->page_type = PAGE_TYPE_NONE;
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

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
	folio_set_order(page, order);
	folio_large_mapcount_word(page) = ~0UL;
	folio_entire_mapcount_word(page) = ~0UL;
	folio_nr_pages_mapped_word(page) = 0;
	folio_pincount_word(page) = 0;
	if (order >= 2)
		folio_init_deferred_list(page);
}

void post_alloc_hook(struct page *page, unsigned int order, gfp_t gfp)
{
	page->private_data = 0;
	// Pages cleared when they were freed need no second clearing.
	if (!init_on_free && (init_on_alloc || (gfp & __GFP_ZERO)))
		kernel_init_pages(page, 1 << order);
}

void prep_new_page(struct page *page, unsigned int order, gfp_t gfp, unsigned int alloc_flags)
{
	post_alloc_hook(page, order, gfp);
	atomic_set(&page->_refcount, 1);
	if (order && (gfp & __GFP_COMP))
		prep_compound_page(page, order);
	// The reserve mark: the block came from below every watermark.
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
	if (page->flags & (1UL << PG_mlocked)) {
		const long nr = 1L << compound_order(page);
		page->flags &= ~(1UL << PG_mlocked);
		mod_zone_page_state(page_zone(page), NR_MLOCK, -nr);
		count_vm_events(UNEVICTABLE_PGCLEARED, nr);
	}
	if (order) {
		const bool compound = PageHead(page);
		if (compound)
			page[1].flags &= ~PAGE_FLAGS_SECOND;
		for (unsigned long i = 1; i < (1UL << order); i++) {
			if (compound)
				bad += free_tail_page_prepare(page, page + i);
			if (page_checking_enabled && page_is_bad(page + i, PAGE_FLAGS_CHECK_AT_FREE)) {
				bad++;
				continue;
			}
			page[i].flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
		}
	}
	// Anonymous and movable marks in the mapping word.
	if (page->mapping & 3)
		page->mapping = 0;
	if (page_checking_enabled && page_is_bad(page, PAGE_FLAGS_CHECK_AT_FREE))
		bad++;
	if (bad)
		return false;
	page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
	page->private_data = 0;
	if (init_on_free)
		kernel_init_pages(page, 1 << order);
	return true;
}

namespace {
constexpr unsigned long MAX_FOLIO_NR_PAGES = 1UL << MAX_PAGE_ORDER;

bool page_has_type(const struct page *page)
{
	return page->page_type != PAGE_TYPE_NONE && (page->page_type >> 24) >= 0xf0;
}

const char *page_type_name(unsigned int type)
{
	static const char *const names[] = {"buddy", "offline", "table", "guard", "hugetlb", "slab"};
	const unsigned int idx = (type >> 24) - 0xf0;
	return idx < sizeof(names) / sizeof(names[0]) ? names[idx] : "unknown";
}

// Prints a snapshot: folio holds the folio's head and (for large folios)
// its first two tails, precise the page itself, idx its place in the folio.
void dump_folio(const struct page *folio, const struct page *precise, unsigned long pfn, unsigned long idx)
{
	const bool large = PageHead(folio);
	const int mapcount = page_has_type(precise) ? 0 : static_cast<int>(precise->page_type) + 1;
	pr_warn("page: refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n", atomic_read(&folio->_refcount),
		mapcount, reinterpret_cast<void *>(folio->mapping), folio->index + idx, pfn);
	if (large) {
		struct page *f = const_cast<struct page *>(folio);
		pr_warn("head: order:%u mapcount:%d entire_mapcount:%d nr_pages_mapped:%d pincount:%d\n",
			compound_order(folio), static_cast<int>(folio_large_mapcount_word(f)) + 1,
			static_cast<int>(folio_entire_mapcount_word(f)) + 1,
			static_cast<int>(folio_nr_pages_mapped_word(f)), static_cast<int>(folio_pincount_word(f)));
	}
	const char *type = "";
	if (folio->mapping & 1)
		type = "anon ";
	else if (folio->mapping && !(folio->mapping & 3) && !page_has_type(folio))
		dump_mapping(reinterpret_cast<const struct address_space *>(folio->mapping));
	pr_warn("%sflags: %pGp%s\n", type, &folio->flags, "");
	if (page_has_type(precise))
		pr_warn("page_type: %x(%s)\n", precise->page_type, page_type_name(precise->page_type));
	print_hex_dump(KERN_WARNING, "raw: ", DUMP_PREFIX_NONE, 32, sizeof(unsigned long), precise,
		       sizeof(struct page), false);
	if (idx)
		print_hex_dump(KERN_WARNING, "head: ", DUMP_PREFIX_NONE, 32, sizeof(unsigned long), folio,
			       2 * sizeof(struct page), false);
}
} // namespace

void __dump_page(const struct page *page)
{
	// Copies first, so that a page changing under us cannot mislead the
	// report; a tail whose head no longer owns it is tried again a few
	// times before it is reported as it stands.
	struct page precise, folio[3];
	const unsigned long pfn = page_to_pfn(page);
	unsigned long idx, nr_pages;
	const struct page *snap;
	int loops = 5;
again:
	memcpy(&precise, page, sizeof(precise));
	nr_pages = 1;
	snap = &precise;
	{
		const struct page *source = page;
		idx = 0;
		if (precise.compound_head & 1) {
			source = reinterpret_cast<const struct page *>(precise.compound_head - 1);
			idx = (reinterpret_cast<unsigned long>(page) - reinterpret_cast<unsigned long>(source)) /
			      sizeof(struct page);
		} else if (!PageHead(&precise)) {
			goto dump;
		}
		if (idx < MAX_FOLIO_NR_PAGES) {
			memcpy(folio, source, 2 * sizeof(struct page));
			nr_pages = PageHead(&folio[0]) ? 1UL << (folio[1].flags & PAGE_FLAGS_ORDER) : 1;
			if (nr_pages > 2)
				memcpy(&folio[2], source + 2, sizeof(struct page));
			snap = folio;
		}
		if (idx >= nr_pages) {
			if (loops-- > 0)
				goto again;
			pr_warn("page does not match folio\n");
			precise.compound_head &= ~1UL;
			snap = &precise;
			idx = 0;
		}
	}
dump:
	dump_folio(snap, &precise, pfn, idx);
}

void dump_page(const struct page *page, const char *reason)
{
	if (page->flags == ~0UL)
		pr_warn("page:%p is uninitialized and poisoned", page);
	else
		__dump_page(page);
	if (reason)
		pr_warn("page dumped because: %s\n", reason);
}
