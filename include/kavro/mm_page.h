// Page frame descriptors and folios: one 32-byte descriptor per 4 KiB
// frame. A folio is a head page followed by its tail pages; its order
// byte lives in the first tail descriptor.
#pragma once

#include <kavro/atomic.h>
#include <kavro/list.h>
#include <kavro/types.h>

constexpr unsigned long PAGE_BYTES = 4096;
// Page-flag bits.
constexpr unsigned int PG_locked = 0;
constexpr unsigned int PG_reported = 3;       // free page reporting's mark on free blocks
constexpr unsigned int PG_lru = 5;
constexpr unsigned int PG_head = 6;           // flags bit: first page of a large folio
constexpr unsigned int PG_slab = 7;           // the page holds slab objects
constexpr unsigned int PG_reserved = 13;      // not handed to the page allocator
constexpr unsigned int PG_unevictable = 18;
constexpr unsigned int PG_mlocked = 19;
constexpr unsigned int PAGE_ZONE_SHIFT = 30;  // flags bits 30-31: the zone
constexpr unsigned int ZONE_DMA = 0;
constexpr unsigned int ZONE_NORMAL = 1;
constexpr unsigned int ZONE_HIGHMEM = 2;
constexpr unsigned int ZONE_MOVABLE = 3;

// Page types (the word is all ones on an untyped page).
constexpr unsigned int PAGE_TYPE_NONE = 0xffffffff;
constexpr unsigned int PAGE_BUDDY_MAPCOUNT_VALUE = 0xf0000000;
constexpr unsigned int PAGE_OFFLINE_MAPCOUNT_VALUE = 0xf1000000;
constexpr unsigned int PAGE_TABLE_MAPCOUNT_VALUE = 0xf2000000;

// One descriptor per 4 KiB frame, all in one flat array (mem_map), so the
// n-th page after a given one is the descriptor n places further. A free
// block of the buddy allocator links its first page through lru; a tail
// page of a compound page holds its head's address + 1 in the same word;
// a slab page links through slab_list, names its cache in mapping, keeps
// its free-object chain in private_data and its counters in index.
// The first tail page of a large folio holds the folio's order in its
// flags and its map counts in words a tail has no other use for: the
// large map count in folio_word, the entire map count in mapping, the
// mapped-page count in index and the pin count in private_data (see
// folio_*_word below). The second tail page's deferred-split list takes
// folio_word and mapping; every other tail keeps mapping = TAIL_MAPPING.
struct page {
	unsigned long flags;
	union {
		struct list_head lru;
		struct list_head slab_list;
		struct {
			unsigned long compound_head; // tail pages: the head page's address + 1
			// First tail page of a large folio: its large map count;
			// second tail page: the forward link of its deferred-split list.
			unsigned long folio_word;
		};
	};
	unsigned long mapping;
	unsigned long index;
	unsigned long private_data;
	unsigned int page_type;
	atomic_t _refcount;
};
static_assert(sizeof(struct page) == 32, "page descriptors are 32 bytes");

// A folio is its head page.
struct folio {
	struct page page;
};

inline bool PageHead(const struct page *p) { return p->flags & (1UL << PG_head); }
inline struct page *compound_head(const struct page *p)
{
	const unsigned long head = READ_ONCE(p->compound_head);
	if (head & 1)
		return reinterpret_cast<struct page *>(head - 1);
	return const_cast<struct page *>(p);
}
inline struct folio *page_folio(const struct page *p) { return reinterpret_cast<struct folio *>(compound_head(p)); }
inline struct page *folio_page(struct folio *f, unsigned long n) { return &f->page + n; }
// The order of a large folio sits in the low byte of its first tail
// page's flags, with the other bits that only the second page carries.
constexpr unsigned long PAGE_FLAGS_ORDER = 0xff;
inline unsigned int compound_order(const struct page *head)
{
	return PageHead(head) ? static_cast<unsigned int>(head[1].flags & PAGE_FLAGS_ORDER) : 0;
}
inline void folio_set_order(struct page *head, unsigned int order)
{
	head[1].flags = (head[1].flags & ~PAGE_FLAGS_ORDER) | order;
}
// Bytes spanned by the folio of this head page.
inline unsigned long page_compound_size(const struct page *head) { return PAGE_BYTES << compound_order(head); }
inline unsigned int folio_order_of(const struct folio *f) { return compound_order(&f->page); }
inline unsigned long folio_bytes(const struct folio *f) { return PAGE_BYTES << folio_order_of(f); }
inline unsigned int page_zonenum(const struct page *p) { return p->flags >> PAGE_ZONE_SHIFT; }
// Tail pages other than the first two carry this in mapping.
constexpr unsigned long TAIL_MAPPING = 0x400;
// The map counts of a large folio, by its head page; the two map counts
// start at -1, the others at 0.
inline unsigned long &folio_large_mapcount_word(struct page *head) { return head[1].folio_word; }
inline unsigned long &folio_entire_mapcount_word(struct page *head) { return head[1].mapping; }
inline unsigned long &folio_nr_pages_mapped_word(struct page *head) { return head[1].index; }
inline unsigned long &folio_pincount_word(struct page *head) { return head[1].private_data; }
// The deferred-split list of a folio of order 2 or more: its links are the
// second tail page's folio_word (forward) and mapping (backward).
inline unsigned long folio_deferred_list_addr(const struct page *head)
{
	return reinterpret_cast<unsigned long>(&head[2].folio_word);
}
inline void folio_init_deferred_list(struct page *head)
{
	head[2].folio_word = head[2].mapping = folio_deferred_list_addr(head);
}
inline bool folio_deferred_list_empty(const struct page *head)
{
	return head[2].folio_word == folio_deferred_list_addr(head);
}
// Page descriptors form one flat array starting at mem_map.
extern struct page *mem_map;
inline unsigned long page_to_pfn(const struct page *page)
{
	return (reinterpret_cast<unsigned long>(page) - reinterpret_cast<unsigned long>(mem_map)) / sizeof(struct page);
}
// Takes a reference on the page's folio.
inline void get_page(struct page *p) { atomic_inc(&compound_head(p)->_refcount); }

// The linear-map address of a low-memory page.
void *page_address(const struct page *page);
// Short-lived per-processor mapping of one page (high memory included);
// mappings nest and are released in reverse order; no sleeping meanwhile.
void *__kmap_local_page_prot(struct page *page, unsigned long prot);
void kunmap_local_indexed(const void *addr);
// True when the movable zone is carved from high memory.
bool movable_zone_is_highmem();
inline bool PageHighMem(const struct page *p)
{
	const unsigned int zone = page_zonenum(p);
	return zone == ZONE_HIGHMEM || (zone == ZONE_MOVABLE && movable_zone_is_highmem());
}
inline void *kmap_local_page(struct page *page) { return __kmap_local_page_prot(page, 0); }
inline void kunmap_local_page(const void *addr) { kunmap_local_indexed(addr); }
// Zeroes two byte ranges of a page or compound page (an empty range is
// start >= end).
void zero_user_segments(struct page *page, unsigned int start1, unsigned int end1, unsigned int start2,
			unsigned int end2);
// Taking down and putting back a task's temporary mappings around a
// switch, and clearing a new task's record.
void __kmap_local_sched_out();
void __kmap_local_sched_in();
struct task_struct;
void kmap_local_fork(struct task_struct *tsk);

// The direct-map page of a kernel address, and the page behind a
// virtually contiguous (vmalloc or module) address.
struct page *virt_to_page(const void *addr);
struct page *vmalloc_to_page(const void *addr);
