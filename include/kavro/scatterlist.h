// Scatter-gather entries: one fragment of a byte range that lies in many
// pages, as DMA engines see it.
#pragma once

#include <kavro/bug.h>
#include <kavro/mm_page.h>
#include <kavro/types.h>
#include <x86/page.h>

struct page;

// Bus addresses handed out by the DMA mapping code; all ones means the
// mapping failed.
using dma_addr_t = u64;
constexpr dma_addr_t DMA_MAPPING_ERROR = ~static_cast<dma_addr_t>(0);

// page_word: the page descriptor (or, for a chain link, the next block of
// entries) with bit 0 = chain link and bit 1 = last entry of the list.
struct scatterlist {
	unsigned long page_word;
	u32 offset;
	u32 length;
	dma_addr_t bus_address;
	u32 bus_length;
};

constexpr unsigned long SG_CHAIN = 0x01UL;
constexpr unsigned long SG_END = 0x02UL;
constexpr unsigned long SG_PAGE_LINK_MASK = SG_CHAIN | SG_END;


inline unsigned long offset_in_page(const void *p) { return reinterpret_cast<unsigned long>(p) & ~PAGE_MASK; }

inline bool sg_is_chain(const struct scatterlist *sg) { return sg->page_word & SG_CHAIN; }
inline bool sg_is_last(const struct scatterlist *sg) { return sg->page_word & SG_END; }
inline struct page *sg_page(const struct scatterlist *sg)
{
	return reinterpret_cast<struct page *>(sg->page_word & ~SG_PAGE_LINK_MASK);
}

// Replaces the page, keeping the entry's marker bits. Out of line: its
// fatal check must not sit in code the linker may discard.
void sg_assign_page(struct scatterlist *sg, struct page *page);

inline void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len, unsigned int offset)
{
	sg_assign_page(sg, page);
	sg->offset = offset;
	sg->length = len;
}

// A fragment of a buffer in the kernel's linear map.
inline void sg_set_buf(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_set_page(sg, virt_to_page(buf), buflen, offset_in_page(buf));
}

inline void sg_mark_end(struct scatterlist *sg)
{
	sg->page_word |= SG_END;
	sg->page_word &= ~SG_CHAIN;
}

#define sg_dma_address(sg) ((sg)->bus_address)
#define sg_dma_len(sg) ((sg)->bus_length)

// Chained tables: entries live in blocks of at most one page; the last
// slot of a full block links to the next block.
constexpr unsigned int SG_BLOCK_CAPACITY = 4096 / sizeof(struct scatterlist);
static_assert(SG_BLOCK_CAPACITY == 170, "a block of entries fills one page");
// Block capacity of pooled tables, and the smallest pool block.
constexpr unsigned int SG_CHUNK_SIZE = 128;
constexpr unsigned int SG_POOL_MIN = 8;

inline struct scatterlist *sg_chain_ptr(const struct scatterlist *sg)
{
	return reinterpret_cast<struct scatterlist *>(sg->page_word & ~SG_PAGE_LINK_MASK);
}

inline void sg_unmark_end(struct scatterlist *sg) { sg->page_word &= ~SG_END; }

// Turns the last of prv_nents entries at prv into a link to sgl.
inline void sg_chain(struct scatterlist *prv, unsigned int prv_nents, struct scatterlist *sgl)
{
	struct scatterlist *link = &prv[prv_nents - 1];

	link->offset = 0;
	link->length = 0;
	link->page_word = (reinterpret_cast<unsigned long>(sgl) | SG_CHAIN) & ~SG_END;
}

// Bytes from the start of the entry's first page.
inline void *sg_virt(const struct scatterlist *sg)
{
	return static_cast<char *>(page_address(sg_page(sg))) + sg->offset;
}

struct sg_table {
	struct scatterlist *first_entry;
	unsigned int used_count;  // entries in use (mapped entries after DMA mapping)
	unsigned int alloc_count; // entries allocated for data, chain links excluded
};

struct sg_append_table {
	struct sg_table sgt;
	struct scatterlist *last_written;
	unsigned int total_count; // every entry allocated, chain links included
};

struct scatterlist *sg_next(struct scatterlist *sg);
int sg_nents(struct scatterlist *sg);
int sg_nents_for_len(struct scatterlist *sg, u64 len);
struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents);
void sg_init_table(struct scatterlist *sgl, unsigned int nents);
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen);

#define for_each_sg(sglist, sg, nr, __i) for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = sg_next(sg))

using sg_alloc_fn = struct scatterlist *(unsigned int nents, gfp_t gfp);
using sg_free_fn = void(struct scatterlist *sgl, unsigned int nents);

int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
		     struct scatterlist *first_chunk, unsigned int nents_first_chunk, gfp_t gfp_mask,
		     sg_alloc_fn *alloc_fn);
void __sg_free_table(struct sg_table *table, unsigned int max_ents, unsigned int nents_first_chunk,
		     sg_free_fn *free_fn, unsigned int num_ents);
int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask);
void sg_free_table(struct sg_table *table);
void sg_free_append_table(struct sg_append_table *table);

int sg_alloc_append_table_from_pages(struct sg_append_table *sgt_append, struct page **pages, unsigned int n_pages,
				     unsigned int offset, unsigned long size, unsigned int max_segment,
				     unsigned int left_pages, gfp_t gfp_mask);
int sg_alloc_table_from_pages_segment(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
				      unsigned int offset, unsigned long size, unsigned int max_segment,
				      gfp_t gfp_mask);

// Unchained arrays of entries over freshly allocated page blocks.
struct scatterlist *sgl_alloc_order(u64 length, unsigned int order, bool chainable, gfp_t gfp,
				    unsigned int *nent_p);
struct scatterlist *sgl_alloc(u64 length, gfp_t gfp, unsigned int *nent_p);
void sgl_free_n_order(struct scatterlist *sgl, int nents, int order);
void sgl_free_order(struct scatterlist *sgl, int order);
void sgl_free(struct scatterlist *sgl);

// Page by page through a list; the DMA form counts pages by bus length.
struct sg_page_iter {
	struct scatterlist *entry;
	unsigned int page_index;
	unsigned int entries_left;
	unsigned int advance;
};

struct sg_dma_page_iter {
	struct sg_page_iter base;
};

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist, unsigned int nents,
			  unsigned long pgoffset);
bool __sg_page_iter_next(struct sg_page_iter *piter);
bool __sg_page_iter_dma_next(struct sg_dma_page_iter *dma_iter);
inline struct page *sg_page_iter_page(const struct sg_page_iter *piter)
{
	return sg_page(piter->entry) + piter->page_index;
}
inline dma_addr_t sg_page_iter_dma_address(const struct sg_dma_page_iter *dma_iter)
{
	return sg_dma_address(dma_iter->base.entry) + (static_cast<dma_addr_t>(dma_iter->base.page_index) << 12);
}

// Mapping iterator flags.
constexpr unsigned int SG_MITER_ATOMIC_MAP = 1u << 0; // map with page faults disabled
constexpr unsigned int SG_MITER_INTO_LIST = 1u << 1;  // data is written into the list
constexpr unsigned int SG_MITER_FROM_LIST = 1u << 2;  // data is read from the list

// Gives the processor the list's data one mapped piece at a time.
struct sg_miter {
	struct page *page;
	void *addr;
	size_t length;
	size_t consumed; // bytes the user took of the piece; may be lowered

	struct sg_page_iter piter;
	unsigned int page_offset;
	unsigned int page_remaining;
	unsigned int flags;
};

void sg_miter_start(struct sg_miter *miter, struct scatterlist *sgl, unsigned int nents, unsigned int flags);
bool sg_miter_skip(struct sg_miter *miter, u64 offset);
bool sg_miter_next(struct sg_miter *miter);
void sg_miter_stop(struct sg_miter *miter);

size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, u64 skip,
		      bool to_buffer);
size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen);
size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen, u64 skip);
size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, u64 skip);
size_t sg_zero_buffer(struct scatterlist *sgl, unsigned int nents, size_t buflen, u64 skip);

// Tables whose blocks come from the "sgpool-N" mempools; sg_pool_init
// creates the pools at start-up.
int sg_alloc_table_chained(struct sg_table *table, int nents, struct scatterlist *first_chunk,
			   unsigned int nents_first_chunk);
void sg_free_table_chained(struct sg_table *table, unsigned int nents_first_chunk);
int sg_pool_init(void);

// Appends entries for up to maxsize bytes of the iterator to the table.
struct iov_iter;
ssize_t extract_iter_to_sg(struct iov_iter *iter, size_t maxsize, struct sg_table *sgtable, unsigned int sg_max,
			   unsigned int extraction_flags);

// Releases a page pinned for user-memory extraction.
void unpin_user_page(struct page *page);
