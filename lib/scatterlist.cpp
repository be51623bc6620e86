// Scatter-gather lists: chained tables of entries, tables over page
// arrays, page and mapping iterators, copies, pooled tables and the
// conversion of buffer iterators into entries.
#include <kavro/vmalloc_internal.h>
#include <limits.h>

#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/math.h>
#include <kavro/mempool.h>
#include <kavro/page_alloc.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/scatterlist.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <kavro/uio.h>
#include <kavro/xarray.h>

namespace {
constexpr unsigned long SG_PAGE = 4096;
constexpr unsigned int SG_PAGE_SHIFT = 12;
} // namespace

void sg_assign_page(struct scatterlist *sg, struct page *page)
{
	const unsigned long w = reinterpret_cast<unsigned long>(page);

	BUG_ON(w & SG_PAGE_LINK_MASK);
	sg->page_word = (sg->page_word & SG_PAGE_LINK_MASK) | w;
}

struct scatterlist *sg_next(struct scatterlist *sg)
{
	if (sg_is_last(sg))
		return nullptr;
	sg++;
	if (unlikely(sg_is_chain(sg)))
		sg = sg_chain_ptr(sg);
	return sg;
}

int sg_nents(struct scatterlist *sg)
{
	int nents;

	for (nents = 0; sg; sg = sg_next(sg))
		nents++;
	return nents;
}

int sg_nents_for_len(struct scatterlist *sg, u64 len)
{
	u64 total = 0;
	int nents;

	if (!len)
		return 0;
	for (nents = 1; sg; sg = sg_next(sg), nents++) {
		total += sg->length;
		if (total >= len)
			return nents;
	}
	return -EINVAL;
}

struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents)
{
	struct scatterlist *sg, *ret = nullptr;
	unsigned int i;

	for_each_sg(sgl, sg, nents, i)
		ret = sg;
	BUG_ON(!ret || !sg_is_last(ret));
	return ret;
}

void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
	if (!nents)
		return;
	memset(sgl, 0, sizeof(*sgl) * nents);
	sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_init_table(sg, 1);
	sg_set_buf(sg, buf, buflen);
}

// Blocks of a full page come from the page allocator, smaller ones from kmalloc.
static struct scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp_mask)
{
	if (nents == SG_BLOCK_CAPACITY)
		return reinterpret_cast<struct scatterlist *>(get_free_pages_noprof(gfp_mask, 0));
	if (nents > SIZE_MAX / sizeof(struct scatterlist))
		return nullptr;
	return static_cast<struct scatterlist *>(kmalloc(nents * sizeof(struct scatterlist), gfp_mask));
}

static void sg_kfree(struct scatterlist *sg, unsigned int nents)
{
	if (nents == SG_BLOCK_CAPACITY)
		free_pages(reinterpret_cast<unsigned long>(sg), 0);
	else
		kfree(sg);
}

void __sg_free_table(struct sg_table *table, unsigned int max_ents, unsigned int nents_first_chunk,
		     sg_free_fn *free_fn, unsigned int num_ents)
{
	struct scatterlist *sgl, *next;
	unsigned int curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;

	if (unlikely(!table->first_entry))
		return;

	sgl = table->first_entry;
	while (num_ents) {
		unsigned int alloc_size = num_ents;
		unsigned int sg_size;

		// A full block carries one entry fewer than it holds: its last
		// slot links to the next block.
		if (alloc_size > curr_max_ents) {
			next = sg_chain_ptr(&sgl[curr_max_ents - 1]);
			alloc_size = curr_max_ents;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
			next = nullptr;
		}

		num_ents -= sg_size;
		if (nents_first_chunk)
			nents_first_chunk = 0;
		else
			free_fn(sgl, alloc_size);
		sgl = next;
		curr_max_ents = max_ents;
	}

	table->first_entry = nullptr;
}

void sg_free_append_table(struct sg_append_table *table)
{
	__sg_free_table(&table->sgt, SG_BLOCK_CAPACITY, 0, sg_kfree, table->total_count);
}

void sg_free_table(struct sg_table *table)
{
	__sg_free_table(table, SG_BLOCK_CAPACITY, 0, sg_kfree, table->alloc_count);
}

int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
		     struct scatterlist *first_chunk, unsigned int nents_first_chunk, gfp_t gfp_mask,
		     sg_alloc_fn *alloc_fn)
{
	struct scatterlist *sg, *prv = nullptr;
	unsigned int left;
	unsigned int curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;
	unsigned int prv_max_ents = 0;

	memset(table, 0, sizeof(*table));
	if (nents == 0)
		return -EINVAL;

	left = nents;
	do {
		unsigned int sg_size, alloc_size = left;

		if (alloc_size > curr_max_ents) {
			alloc_size = curr_max_ents;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
		}
		left -= sg_size;

		if (first_chunk) {
			sg = first_chunk;
			first_chunk = nullptr;
		} else {
			sg = alloc_fn(alloc_size, gfp_mask);
		}
		if (unlikely(!sg)) {
			// Count the previous block's link slot, so that the release
			// walk treats that block as full and stops after it.
			if (prv)
				table->used_count = ++table->alloc_count;
			return -ENOMEM;
		}

		sg_init_table(sg, alloc_size);
		table->alloc_count += sg_size;
		table->used_count = table->alloc_count;

		if (prv)
			sg_chain(prv, prv_max_ents, sg);
		else
			table->first_entry = sg;

		if (!left)
			sg_mark_end(&sg[sg_size - 1]);

		prv = sg;
		prv_max_ents = curr_max_ents;
		curr_max_ents = max_ents;
	} while (left);

	return 0;
}

int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask)
{
	const int ret = __sg_alloc_table(table, nents, SG_BLOCK_CAPACITY, nullptr, 0, gfp_mask, sg_kmalloc);

	if (unlikely(ret))
		sg_free_table(table);
	return ret;
}

// The entry after cur, or a new block chained from cur's successor when
// that is the last slot of its block and more than one entry is needed.
static struct scatterlist *get_next_sg(struct sg_append_table *table, struct scatterlist *cur,
				       unsigned long needed_sges, gfp_t gfp_mask)
{
	struct scatterlist *new_sg, *next_sg = nullptr;
	unsigned int alloc_size;

	if (cur) {
		next_sg = sg_next(cur);
		if (!sg_is_last(next_sg) || needed_sges == 1)
			return next_sg;
	}

	alloc_size = min<unsigned long>(needed_sges, SG_BLOCK_CAPACITY);
	new_sg = sg_kmalloc(alloc_size, gfp_mask);
	if (!new_sg)
		return nullptr;
	sg_init_table(new_sg, alloc_size);
	if (cur) {
		table->total_count += alloc_size - 1;
		sg_chain(next_sg, 1, new_sg);
	} else {
		table->sgt.first_entry = new_sg;
		table->total_count = alloc_size;
	}
	return new_sg;
}

static bool pages_are_mergeable(const struct page *a, const struct page *b)
{
	return page_to_pfn(a) == page_to_pfn(b) + 1;
}

int sg_alloc_append_table_from_pages(struct sg_append_table *sgt_append, struct page **pages, unsigned int n_pages,
				     unsigned int offset, unsigned long size, unsigned int max_segment,
				     unsigned int left_pages, gfp_t gfp_mask)
{
	unsigned int chunks, cur_page, seg_len, i, prv_len = 0;
	unsigned int added_nents = 0;
	struct scatterlist *s = sgt_append->last_written;

	max_segment &= ~(SG_PAGE - 1);
	if (WARN_ON(max_segment < SG_PAGE))
		return -EINVAL;

	if (s) {
		// A closed table has no slot after its last entry.
		if (WARN_ON(sg_is_last(s)))
			return -EINVAL;
		if (WARN_ON(offset))
			return -EINVAL;
	}
	if (!n_pages)
		goto out;

	if (s) {
		// Merge pages that continue the last entry into it.
		prv_len = s->length;
		const unsigned long next_pfn = page_to_pfn(sg_page(s)) + (s->offset + prv_len) / SG_PAGE;

		if (page_to_pfn(pages[0]) == next_pfn) {
			const struct page *last_pg = nullptr;

			while (n_pages && (!last_pg || pages_are_mergeable(pages[0], last_pg))) {
				if (s->length + SG_PAGE > max_segment)
					break;
				s->length += SG_PAGE;
				last_pg = pages[0];
				pages++;
				n_pages--;
			}
			if (!n_pages)
				goto out;
		}
	}

	// Count the physically contiguous chunks of at most max_segment.
	chunks = 1;
	seg_len = 0;
	for (i = 1; i < n_pages; i++) {
		seg_len += SG_PAGE;
		if (seg_len >= max_segment || !pages_are_mergeable(pages[i], pages[i - 1])) {
			chunks++;
			seg_len = 0;
		}
	}

	cur_page = 0;
	for (i = 0; i < chunks; i++) {
		unsigned int j, chunk_size;

		seg_len = 0;
		for (j = cur_page + 1; j < n_pages; j++) {
			seg_len += SG_PAGE;
			if (seg_len >= max_segment || !pages_are_mergeable(pages[j], pages[j - 1]))
				break;
		}

		s = get_next_sg(sgt_append, s, chunks - i + left_pages, gfp_mask);
		if (!s) {
			if (sgt_append->last_written)
				sgt_append->last_written->length = prv_len;
			return -ENOMEM;
		}
		chunk_size = ((j - cur_page) << SG_PAGE_SHIFT) - offset;
		sg_set_page(s, pages[cur_page], min<unsigned long>(size, chunk_size), offset);
		added_nents++;
		size = size > chunk_size ? size - chunk_size : 0;
		offset = 0;
		cur_page = j;
	}
	sgt_append->sgt.used_count += added_nents;
	sgt_append->sgt.alloc_count = sgt_append->sgt.used_count;
	sgt_append->last_written = s;
out:
	if (!left_pages && s)
		sg_mark_end(s);
	return 0;
}

int sg_alloc_table_from_pages_segment(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
				      unsigned int offset, unsigned long size, unsigned int max_segment,
				      gfp_t gfp_mask)
{
	struct sg_append_table append = {};
	const int err = sg_alloc_append_table_from_pages(&append, pages, n_pages, offset, size, max_segment, 0,
							 gfp_mask);

	if (err) {
		sg_free_append_table(&append);
		return err;
	}
	*sgt = append.sgt;
	WARN_ON(append.total_count != sgt->alloc_count);
	return 0;
}

struct scatterlist *sgl_alloc_order(u64 length, unsigned int order, bool chainable, gfp_t gfp,
				    unsigned int *nent_p)
{
	struct scatterlist *sgl, *sg;
	unsigned int nent, nalloc;

	if (order > 20)
		return nullptr;
	const u64 elem_size = static_cast<u64>(SG_PAGE) << order;
	nent = static_cast<unsigned int>((length + elem_size - 1) / elem_size);
	// The count as 32 bits times the element size, in 32 bits as well:
	// lengths of 4 GiB and more do not fit.
	if (length > static_cast<u32>(nent * static_cast<u32>(elem_size)))
		return nullptr;
	nalloc = nent;
	if (chainable) {
		if (nalloc + 1 < nalloc)
			return nullptr;
		nalloc++;
	}
	// Nothing to describe and no slot to chain from: no list.
	if (!nalloc)
		return nullptr;
	if (nalloc > SIZE_MAX / sizeof(struct scatterlist))
		return nullptr;
	sgl = static_cast<struct scatterlist *>(kmalloc(nalloc * sizeof(struct scatterlist), gfp & ~__GFP_DMA));
	if (!sgl)
		return nullptr;

	sg_init_table(sgl, nalloc);
	sg = sgl;
	while (length) {
		const u32 elem_len = static_cast<u32>(min<u64>(length, elem_size));
		struct page *page = alloc_pages(gfp, order);

		if (!page) {
			sgl_free_order(sgl, order);
			return nullptr;
		}
		sg_set_page(sg, page, elem_len, 0);
		length -= elem_len;
		sg = sg_next(sg);
	}
	if (nent_p)
		*nent_p = nent;
	return sgl;
}

struct scatterlist *sgl_alloc(u64 length, gfp_t gfp, unsigned int *nent_p)
{
	return sgl_alloc_order(length, 0, false, gfp, nent_p);
}

void sgl_free_n_order(struct scatterlist *sgl, int nents, int order)
{
	struct scatterlist *sg;
	int i;

	for_each_sg(sgl, sg, nents, i) {
		if (!sg)
			break;
		struct page *page = sg_page(sg);
		if (page)
			__free_pages(page, order);
	}
	kfree(sgl);
}

void sgl_free_order(struct scatterlist *sgl, int order) { sgl_free_n_order(sgl, INT_MAX, order); }
void sgl_free(struct scatterlist *sgl) { sgl_free_order(sgl, 0); }

// Pages an entry touches, counted by data length or by bus length.
static unsigned int sg_page_count(const struct scatterlist *sg)
{
	return static_cast<unsigned int>((static_cast<u64>(sg->offset) + sg->length + SG_PAGE - 1) >> SG_PAGE_SHIFT);
}

static unsigned int sg_dma_page_count(const struct scatterlist *sg)
{
	return static_cast<unsigned int>((static_cast<u64>(sg->offset) + sg->bus_length + SG_PAGE - 1) >>
					 SG_PAGE_SHIFT);
}

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist, unsigned int nents,
			  unsigned long pgoffset)
{
	piter->advance = 0;
	piter->entries_left = nents;
	piter->entry = sglist;
	piter->page_index = pgoffset;
}

static bool page_iter_step(struct sg_page_iter *piter, unsigned int (*count)(const struct scatterlist *))
{
	if (!piter->entries_left || !piter->entry)
		return false;

	piter->page_index += piter->advance;
	piter->advance = 1;

	while (piter->page_index >= count(piter->entry)) {
		piter->page_index -= count(piter->entry);
		piter->entry = sg_next(piter->entry);
		if (!--piter->entries_left || !piter->entry)
			return false;
	}
	return true;
}

bool __sg_page_iter_next(struct sg_page_iter *piter) { return page_iter_step(piter, sg_page_count); }

bool __sg_page_iter_dma_next(struct sg_dma_page_iter *dma_iter)
{
	return page_iter_step(&dma_iter->base, sg_dma_page_count);
}

void sg_miter_start(struct sg_miter *miter, struct scatterlist *sgl, unsigned int nents, unsigned int flags)
{
	memset(miter, 0, sizeof(*miter));
	__sg_page_iter_start(&miter->piter, sgl, nents, 0);
	WARN_ON(!(flags & (SG_MITER_INTO_LIST | SG_MITER_FROM_LIST)));
	miter->flags = flags;
}

static bool sg_miter_get_next_page(struct sg_miter *miter)
{
	if (!miter->page_remaining) {
		struct scatterlist *sg;

		if (!__sg_page_iter_next(&miter->piter))
			return false;

		sg = miter->piter.entry;
		miter->page_offset = miter->piter.page_index ? 0 : sg->offset;
		miter->piter.page_index += miter->page_offset >> SG_PAGE_SHIFT;
		miter->page_offset &= SG_PAGE - 1;
		const u64 end = static_cast<u64>(sg->offset) + sg->length;
		const u64 here = (static_cast<u64>(miter->piter.page_index) << SG_PAGE_SHIFT) + miter->page_offset;
		const u64 left = end > here ? end - here : 0;
		miter->page_remaining = static_cast<unsigned int>(min<u64>(left, SG_PAGE - miter->page_offset));
	}
	return true;
}

bool sg_miter_skip(struct sg_miter *miter, u64 offset)
{
	sg_miter_stop(miter);

	while (offset) {
		if (!sg_miter_get_next_page(miter))
			return false;
		const unsigned int consumed = static_cast<unsigned int>(min<u64>(offset, miter->page_remaining));
		miter->page_offset += consumed;
		miter->page_remaining -= consumed;
		offset -= consumed;
	}
	return true;
}

bool sg_miter_next(struct sg_miter *miter)
{
	sg_miter_stop(miter);

	if (!sg_miter_get_next_page(miter))
		return false;

	miter->page = sg_page_iter_page(&miter->piter);
	miter->consumed = miter->length = miter->page_remaining;

	if (miter->flags & SG_MITER_ATOMIC_MAP) {
		pagefault_disable();
		miter->addr = static_cast<char *>(kmap_local_page(miter->page)) + miter->page_offset;
	} else {
		miter->addr = static_cast<char *>(kmap(miter->page)) + miter->page_offset;
	}
	return true;
}

void sg_miter_stop(struct sg_miter *miter)
{
	// More than the piece cannot have been used: never step past it.
	if (WARN_ON(miter->consumed > miter->length))
		miter->consumed = miter->length;

	if (miter->addr) {
		miter->page_offset += miter->consumed;
		miter->page_remaining -= miter->consumed;

		if (miter->flags & SG_MITER_ATOMIC_MAP) {
			WARN_ON_ONCE(!pagefault_disabled());
			kunmap_local_page(miter->addr);
			pagefault_enable();
		} else {
			kunmap(miter->page);
		}

		miter->page = nullptr;
		miter->addr = nullptr;
		miter->length = 0;
		miter->consumed = 0;
	}
}

size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, u64 skip,
		      bool to_buffer)
{
	unsigned int sg_flags = SG_MITER_ATOMIC_MAP | (to_buffer ? SG_MITER_FROM_LIST : SG_MITER_INTO_LIST);
	struct sg_miter miter;
	size_t offset = 0;

	sg_miter_start(&miter, sgl, nents, sg_flags);
	if (!sg_miter_skip(&miter, skip))
		return 0;

	while (offset < buflen && sg_miter_next(&miter)) {
		const size_t len = min(miter.length, buflen - offset);

		if (to_buffer)
			memcpy(static_cast<char *>(buf) + offset, miter.addr, len);
		else
			memcpy(miter.addr, static_cast<char *>(buf) + offset, len);
		miter.consumed = len;
		offset += len;
	}
	sg_miter_stop(&miter);
	return offset;
}

size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, 0, false);
}

size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}

size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen, u64 skip)
{
	return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, skip, false);
}

size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, u64 skip)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

size_t sg_zero_buffer(struct scatterlist *sgl, unsigned int nents, size_t buflen, u64 skip)
{
	struct sg_miter miter;
	size_t offset = 0;

	sg_miter_start(&miter, sgl, nents, SG_MITER_ATOMIC_MAP | SG_MITER_INTO_LIST);
	if (!sg_miter_skip(&miter, skip))
		return 0;

	while (offset < buflen && sg_miter_next(&miter)) {
		const size_t len = min(miter.length, buflen - offset);

		memset(miter.addr, 0, len);
		miter.consumed = len;
		offset += len;
	}
	sg_miter_stop(&miter);
	return offset;
}

// Pools of entry blocks for tables built on I/O paths.
namespace {
constexpr unsigned int SG_MEMPOOL_NR = 5;
constexpr int SG_MEMPOOL_SIZE = 2;

struct sg_pool {
	unsigned int size;
	const char *name;
	struct kmem_cache *slab;
	mempool_t *pool;
};

constinit struct sg_pool sg_pools[SG_MEMPOOL_NR] = {
	{8, "sgpool-8", nullptr, nullptr},   {16, "sgpool-16", nullptr, nullptr},
	{32, "sgpool-32", nullptr, nullptr}, {64, "sgpool-64", nullptr, nullptr},
	{128, "sgpool-128", nullptr, nullptr},
};

unsigned int sg_pool_index(unsigned int nents)
{
	BUG_ON(nents > SG_CHUNK_SIZE);
	if (nents <= SG_POOL_MIN)
		return 0;
	// The ceiling of log2 of nents, less 3.
	return static_cast<unsigned int>(ilog2(nents - 1) + 1 - 3);
}

void sg_pool_free(struct scatterlist *sgl, unsigned int nents)
{
	mempool_free(sgl, sg_pools[sg_pool_index(nents)].pool);
}

struct scatterlist *sg_pool_alloc(unsigned int nents, gfp_t gfp_mask)
{
	mempool_t *pool = sg_pools[sg_pool_index(nents)].pool;

	// Before the pools exist there is nothing to allocate from.
	if (unlikely(!pool))
		return nullptr;
	return static_cast<struct scatterlist *>(mempool_alloc(pool, gfp_mask));
}
} // namespace

void sg_free_table_chained(struct sg_table *table, unsigned int nents_first_chunk)
{
	if (table->alloc_count <= nents_first_chunk)
		return;
	if (nents_first_chunk == 1)
		nents_first_chunk = 0;
	__sg_free_table(table, SG_CHUNK_SIZE, nents_first_chunk, sg_pool_free, table->alloc_count);
}

int sg_alloc_table_chained(struct sg_table *table, int nents, struct scatterlist *first_chunk,
			   unsigned int nents_first_chunk)
{
	int ret;

	BUG_ON(nents <= 0);

	if (first_chunk && nents_first_chunk && static_cast<unsigned int>(nents) <= nents_first_chunk) {
		table->first_entry = first_chunk;
		table->used_count = table->alloc_count = nents;
		sg_init_table(first_chunk, nents);
		return 0;
	}

	// A first block of one entry could only hold the chain link.
	if (nents_first_chunk <= 1) {
		first_chunk = nullptr;
		nents_first_chunk = 0;
	}

	ret = __sg_alloc_table(table, nents, SG_CHUNK_SIZE, first_chunk, nents_first_chunk, GFP_ATOMIC,
			       sg_pool_alloc);
	if (unlikely(ret))
		sg_free_table_chained(table, nents_first_chunk);
	return ret;
}

int sg_pool_init(void)
{
	unsigned int i;

	for (i = 0; i < SG_MEMPOOL_NR; i++) {
		struct sg_pool *sgp = &sg_pools[i];
		const unsigned int size = sgp->size * sizeof(struct scatterlist);

		sgp->slab = kmem_cache_create(sgp->name, size, 0, SLAB_HWCACHE_ALIGN, nullptr);
		if (!sgp->slab) {
			printk(KERN_ERR "SG_POOL: can't init sg slab %s\n", sgp->name);
			goto cleanup_sdb;
		}
		sgp->pool = mempool_create_slab_pool(SG_MEMPOOL_SIZE, sgp->slab);
		if (!sgp->pool) {
			printk(KERN_ERR "SG_POOL: can't init sg mempool %s\n", sgp->name);
			goto cleanup_sdb;
		}
	}
	return 0;

cleanup_sdb:
	for (i = 0; i < SG_MEMPOOL_NR; i++) {
		struct sg_pool *sgp = &sg_pools[i];

		mempool_destroy(sgp->pool);
		kmem_cache_destroy(sgp->slab);
		sgp->pool = nullptr;
		sgp->slab = nullptr;
	}
	return -ENOMEM;
}
// Subsystem level: it needs only the slab and mempools, and the block and
// SCSI drivers that draw on the pools probe at the device level.
subsys_initcall(sg_pool_init);

// Conversion of buffer iterators into entries, appended from entry
// used_count on.
namespace {

void append_entry(struct sg_table *sgtable, struct page *page, unsigned int len, unsigned int off)
{
	sg_set_page(&sgtable->first_entry[sgtable->used_count], page, len, off);
	sgtable->used_count++;
}

ssize_t extract_user_to_sg(struct iov_iter *iter, size_t maxsize, struct sg_table *sgtable, unsigned int sg_max,
			   unsigned int extraction_flags)
{
	// The page pointers are decanted into the tail of the unused entries:
	// each entry written lies below every pointer not yet read.
	struct scatterlist *unused = sgtable->first_entry + sgtable->used_count;
	struct page **pages = reinterpret_cast<struct page **>(unused + sg_max) - sg_max;
	ssize_t ret = 0, res;
	size_t len, off;

	do {
		res = iov_iter_extract_pages(iter, &pages, maxsize, sg_max, extraction_flags, &off);
		if (res < 0)
			goto failed;
		if (res == 0)
			break;

		len = res;
		maxsize -= len;
		ret += len;
		unsigned int npages = static_cast<unsigned int>((off + len + SG_PAGE - 1) / SG_PAGE);
		sg_max -= npages;

		for (; npages > 0; npages--) {
			struct page *page = *pages;
			const size_t seg = min<size_t>(SG_PAGE - off, len);

			*pages++ = nullptr;
			append_entry(sgtable, page, seg, off);
			len -= seg;
			off = 0;
		}
	} while (maxsize > 0 && sg_max > 0);

	return ret;

failed:
	while (sgtable->used_count > sgtable->alloc_count)
		unpin_user_page(sg_page(&sgtable->first_entry[--sgtable->used_count]));
	return res;
}

ssize_t extract_bvec_to_sg(struct iov_iter *iter, size_t maxsize, struct sg_table *sgtable, unsigned int sg_max)
{
	const struct bvec *bv = iter->bvec;
	size_t start = iter->segment_offset;
	ssize_t ret = 0;

	for (unsigned long i = 0; i < iter->segment_count; i++) {
		size_t len = bv[i].len;

		if (start >= len) {
			start -= len;
			continue;
		}
		len = min(maxsize, len - start);
		append_entry(sgtable, bv[i].page, len, bv[i].offset + start);
		sg_max--;
		ret += len;
		maxsize -= len;
		if (maxsize == 0 || sg_max == 0)
			break;
		start = 0;
	}

	if (ret > 0)
		iov_iter_advance(iter, ret);
	return ret;
}

ssize_t extract_kvec_to_sg(struct iov_iter *iter, size_t maxsize, struct sg_table *sgtable, unsigned int sg_max)
{
	const struct kvec *kv = iter->kvec;
	size_t start = iter->segment_offset;
	ssize_t ret = 0;

	for (unsigned long i = 0; i < iter->segment_count && maxsize && sg_max; i++) {
		size_t len = kv[i].iov_len;

		if (start >= len) {
			start -= len;
			continue;
		}
		unsigned long kaddr = reinterpret_cast<unsigned long>(kv[i].iov_base) + start;
		size_t off = kaddr & (SG_PAGE - 1);
		len = min(maxsize, len - start);
		kaddr &= ~(SG_PAGE - 1);

		// One entry per page: virtually contiguous pages need not be
		// physically contiguous.
		do {
			const size_t seg = min<size_t>(len, SG_PAGE - off);
			const void *va = reinterpret_cast<const void *>(kaddr);
			struct page *page = is_vmalloc_or_module_addr(va) ? vmalloc_to_page(va) : virt_to_page(va);

			append_entry(sgtable, page, seg, off);
			sg_max--;
			len -= seg;
			maxsize -= seg;
			ret += seg;
			kaddr += SG_PAGE;
			off = 0;
		} while (len > 0 && sg_max > 0);
		start = 0;
	}

	if (ret > 0)
		iov_iter_advance(iter, ret);
	return ret;
}

ssize_t extract_folioq_to_sg(struct iov_iter *iter, size_t maxsize, struct sg_table *sgtable, unsigned int sg_max)
{
	const struct folio_queue *folioq = iter->folioq;
	unsigned int slot = iter->folio_slot;
	size_t offset = iter->segment_offset;
	ssize_t ret = 0;

	BUG_ON(!folioq);

	if (slot >= FOLIOQ_SLOTS) {
		folioq = folioq->next;
		if (WARN_ON_ONCE(!folioq))
			return 0;
		slot = 0;
	}

	do {
		struct folio *folio = folioq->folios[slot];
		const size_t fsize = SG_PAGE << folioq->orders[slot];

		if (offset < fsize) {
			const size_t part = min(maxsize - ret, fsize - offset);

			append_entry(sgtable, folio_page(folio, 0), part, offset);
			sg_max--;
			offset += part;
			ret += part;
		}

		if (offset >= fsize) {
			offset = 0;
			slot++;
			if (slot >= FOLIOQ_SLOTS) {
				if (!folioq->next) {
					WARN_ON_ONCE(static_cast<size_t>(ret) < maxsize);
					break;
				}
				folioq = folioq->next;
				slot = 0;
			}
		}
	} while (sg_max > 0 && static_cast<size_t>(ret) < maxsize);

	iter->folioq = folioq;
	iter->folio_slot = static_cast<u8>(slot);
	iter->segment_offset = offset;
	iter->count -= ret;
	return ret;
}

ssize_t extract_xarray_to_sg(struct iov_iter *iter, size_t maxsize, struct sg_table *sgtable, unsigned int sg_max)
{
	const s64 start = iter->xarray_start + static_cast<s64>(iter->segment_offset);
	XA_STATE(xas, iter->xarray, static_cast<unsigned long>(start / static_cast<s64>(SG_PAGE)));
	void *entry;
	ssize_t ret = 0;

	rcu_read_lock();
	xas_for_each(&xas, entry, ~0UL) {
		if (xas_retry(&xas, entry))
			continue;
		if (WARN_ON(xa_is_value(entry)))
			break;

		struct folio *folio = static_cast<struct folio *>(entry);
		const size_t fsize = folio_bytes(folio);
		const size_t offset = static_cast<size_t>(start + ret) & (fsize - 1);
		const size_t len = min(maxsize, fsize - offset);

		append_entry(sgtable, folio_page(folio, 0), len, offset);
		sg_max--;
		maxsize -= len;
		ret += len;
		if (maxsize == 0 || sg_max == 0)
			break;
	}
	rcu_read_unlock();

	if (ret > 0)
		iov_iter_advance(iter, ret);
	return ret;
}

} // namespace

ssize_t extract_iter_to_sg(struct iov_iter *iter, size_t maxsize, struct sg_table *sgtable, unsigned int sg_max,
			   unsigned int extraction_flags)
{
	// Never describe more than the iterator holds.
	maxsize = min(maxsize, iov_iter_count(iter));
	if (maxsize == 0 || sg_max == 0)
		return 0;

	switch (iter->kind) {
	case ITER_UBUF:
	case ITER_IOVEC:
		return extract_user_to_sg(iter, maxsize, sgtable, sg_max, extraction_flags);
	case ITER_BVEC:
		return extract_bvec_to_sg(iter, maxsize, sgtable, sg_max);
	case ITER_KVEC:
		return extract_kvec_to_sg(iter, maxsize, sgtable, sg_max);
	case ITER_FOLIOQ:
		return extract_folioq_to_sg(iter, maxsize, sgtable, sg_max);
	case ITER_XARRAY:
		return extract_xarray_to_sg(iter, maxsize, sgtable, sg_max);
	default:
		printk(KERN_ERR "%s(%u) unsupported\n", "extract_iter_to_sg", static_cast<unsigned int>(iter->kind));
		WARN_ON_ONCE(1);
		return -EIO;
	}
}
