// Buffer iterators: alignment and page-count queries, and handing out the
// pages behind an iterator, with references (get) or by extraction (user
// pages pinned, kernel pages bare). Every page operation advances the
// iterator by the bytes it covers.
#include <kavro/vmalloc_internal.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/uio.h>
#include <kavro/xarray.h>

namespace {

constexpr size_t min2(size_t a, size_t b) { return a < b ? a : b; }
constexpr unsigned long PAGE_OFF_MASK = PAGE_BYTES - 1;

inline size_t folioq_size(const struct folio_queue *fq, unsigned int slot) { return PAGE_BYTES << fq->orders[slot]; }

inline unsigned long pages_spanned(unsigned long start, size_t len)
{
	return ((start & PAGE_OFF_MASK) + len + PAGE_BYTES - 1) / PAGE_BYTES;
}

// The first non-empty user piece from the current position; cuts *size to it.
unsigned long first_iovec_segment(const struct iov_iter *i, size_t *size)
{
	if (iter_is_ubuf(i))
		return reinterpret_cast<unsigned long>(i->ubuf) + i->segment_offset;
	size_t skip = i->segment_offset;
	for (unsigned long k = 0; k < i->segment_count; k++, skip = 0) {
		const struct iovec *iov = i->iov + k;
		size_t len = iov->iov_len - skip;
		if (!len)
			continue;
		if (*size > len)
			*size = len;
		return reinterpret_cast<unsigned long>(iov->iov_base) + skip;
	}
	BUG(); // an iterator with bytes left has a piece to give
	return 0;
}

ssize_t user_pages(struct iov_iter *i, struct page ***pages, size_t maxsize, unsigned int maxpages, size_t *start,
		   unsigned int gup_flags, bool pin)
{
	if (!i->data_source)
		gup_flags |= FOLL_WRITE;
	if (i->no_fault)
		gup_flags |= FOLL_NOFAULT;
	unsigned long addr = first_iovec_segment(i, &maxsize);
	*start = addr & PAGE_OFF_MASK;
	addr &= ~PAGE_OFF_MASK;
	unsigned int n = want_pages_array(pages, maxsize, *start, maxpages);
	if (!n)
		return -ENOMEM;
	int res = pin ? pin_user_pages_fast(addr, n, gup_flags, *pages)
		      : get_user_pages_fast(addr, n, gup_flags, *pages);
	if (res <= 0)
		return res;
	maxsize = min2(maxsize, res * PAGE_BYTES - *start);
	iov_iter_advance(i, maxsize);
	return maxsize;
}

ssize_t bvec_pages(struct iov_iter *i, struct page ***pages, size_t maxsize, unsigned int maxpages, size_t *start,
		   bool take_refs)
{
	const struct bvec *bv = i->bvec;
	const size_t pos = bv->offset + i->segment_offset;
	struct page *page = bv->page + pos / PAGE_BYTES;
	*start = pos & PAGE_OFF_MASK;
	const size_t len = min2(maxsize, bv->len - i->segment_offset);
	unsigned int n = want_pages_array(pages, len, *start, maxpages);
	if (!n)
		return -ENOMEM;
	struct page **p = *pages;
	for (unsigned int k = 0; k < n; k++) {
		p[k] = page + k;
		if (take_refs)
			get_page(p[k]);
	}
	const size_t covered = min2(len, n * PAGE_BYTES - *start);
	i->count -= covered;
	i->segment_offset += covered;
	if (i->segment_offset == bv->len) {
		i->segment_offset = 0;
		i->bvec++;
		i->segment_count--;
	}
	return covered;
}

ssize_t folioq_pages(struct iov_iter *i, struct page ***pages, size_t maxsize, unsigned int maxpages, size_t *start,
		     bool take_refs)
{
	const struct folio_queue *fq = i->folioq;
	unsigned int slot = i->folio_slot;
	size_t offset = i->segment_offset;

	if (slot == FOLIOQ_SLOTS) {
		fq = fq->next;
		slot = 0;
		if (WARN_ON(offset != 0))
			return -EIO;
	}
	*start = offset & PAGE_OFF_MASK;
	unsigned int n = want_pages_array(pages, maxsize, *start, maxpages);
	if (!n)
		return -ENOMEM;
	struct page **p = *pages;
	unsigned int nr = 0;
	size_t extracted = 0;
	while (nr < n && extracted < maxsize && slot < FOLIOQ_SLOTS && fq->folios[slot]) {
		struct folio *folio = fq->folios[slot];
		const size_t fsize = folioq_size(fq, slot);
		if (offset < fsize) {
			size_t part = min2(min2(maxsize - extracted, fsize - offset), PAGE_BYTES - (offset & PAGE_OFF_MASK));
			p[nr] = folio_page(folio, offset / PAGE_BYTES);
			if (take_refs)
				get_page(p[nr]);
			nr++;
			offset += part;
			extracted += part;
		}
		if (offset >= fsize) {
			offset = 0;
			slot++;
			if (slot == FOLIOQ_SLOTS && fq->next) {
				fq = fq->next;
				slot = 0;
			}
		}
	}
	i->count -= extracted;
	i->segment_offset = offset;
	i->folio_slot = static_cast<u8>(slot);
	i->folioq = fq;
	return extracted;
}

// Fills pages with the pages at consecutive indices from index on, up to
// n of them or the first hole; an entry that changes while it is being
// taken is looked up again.
unsigned int xarray_populate_pages(struct page **pages, struct xarray *xa, unsigned long index, unsigned int n,
				   bool take_refs)
{
	unsigned int ret = 0;
	XA_STATE(xas, xa, index);

	rcu_read_lock();
	while (ret < n) {
		xas_set(&xas, index + ret);
		void *entry = xas_load(&xas);
		if (xas_retry(&xas, entry))
			continue;
		if (!entry || xa_is_value(entry))
			break;
		xas_set(&xas, index + ret);
		if (entry != xas_load(&xas))
			continue; // moved or split under us
		struct folio *folio = static_cast<struct folio *>(entry);
		const unsigned long in_folio = (index + ret) & ((1UL << folio_order_of(folio)) - 1);
		pages[ret] = folio_page(folio, in_folio);
		if (take_refs)
			get_page(pages[ret]);
		ret++;
	}
	rcu_read_unlock();
	return ret;
}

ssize_t xarray_pages(struct iov_iter *i, struct page ***pages, size_t maxsize, unsigned int maxpages, size_t *start,
		     bool take_refs)
{
	const s64 pos = i->xarray_start + static_cast<s64>(i->segment_offset);
	const unsigned long index = static_cast<unsigned long>(pos / static_cast<s64>(PAGE_BYTES));
	*start = static_cast<size_t>(pos) & PAGE_OFF_MASK;
	unsigned int n = want_pages_array(pages, maxsize, *start, maxpages);
	if (!n)
		return -ENOMEM;
	unsigned int nr = xarray_populate_pages(*pages, i->xarray, index, n, take_refs);
	if (!nr)
		return 0;
	maxsize = min2(nr * PAGE_BYTES - *start, maxsize);
	i->segment_offset += maxsize;
	i->count -= maxsize;
	return maxsize;
}

ssize_t kvec_pages(struct iov_iter *i, struct page ***pages, size_t maxsize, unsigned int maxpages, size_t *start)
{
	const struct kvec *kv = i->kvec;
	size_t skip = i->segment_offset;
	unsigned long k = 0;
	for (; k < i->segment_count; k++, skip = 0)
		if (kv[k].iov_len > skip)
			break;
	if (k == i->segment_count)
		return 0;

	const size_t len = min2(maxsize, kv[k].iov_len - skip);
	unsigned long kaddr = reinterpret_cast<unsigned long>(kv[k].iov_base) + skip;
	*start = kaddr & PAGE_OFF_MASK;
	kaddr &= ~PAGE_OFF_MASK;
	unsigned int n = want_pages_array(pages, len, *start, maxpages);
	if (!n)
		return -ENOMEM;
	struct page **p = *pages;
	for (unsigned int j = 0; j < n; j++, kaddr += PAGE_BYTES) {
		const void *a = reinterpret_cast<const void *>(kaddr);
		p[j] = is_vmalloc_or_module_addr(a) ? vmalloc_to_page(a) : virt_to_page(a);
	}
	const size_t covered = min2(len, n * PAGE_BYTES - *start);
	iov_iter_advance(i, covered);
	return covered;
}

ssize_t __iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize, unsigned int maxpages,
				   size_t *start)
{
	maxsize = min2(min2(maxsize, i->count), MAX_RW_COUNT);
	if (!maxsize)
		return 0;
	if (user_backed_iter(i))
		return user_pages(i, pages, maxsize, maxpages, start, 0, false);
	if (iov_iter_is_bvec(i))
		return bvec_pages(i, pages, maxsize, maxpages, start, true);
	if (iov_iter_is_folioq(i))
		return folioq_pages(i, pages, maxsize, maxpages, start, true);
	if (iov_iter_is_xarray(i))
		return xarray_pages(i, pages, maxsize, maxpages, start, true);
	return -EFAULT;
}

} // namespace

unsigned long iov_iter_alignment(const struct iov_iter *i)
{
	unsigned long res = 0;
	size_t size = i->count, skip = i->segment_offset;

	switch (i->kind) {
	case ITER_UBUF:
		if (size)
			return (reinterpret_cast<unsigned long>(i->ubuf) + skip) | size;
		return 0;
	case ITER_IOVEC:
	case ITER_KVEC:
		for (const struct iovec *iov = i->iov; size; iov++, skip = 0) {
			size_t len = iov->iov_len - skip;
			if (len) {
				res |= reinterpret_cast<unsigned long>(iov->iov_base) + skip;
				len = min2(len, size);
				res |= len;
				size -= len;
			}
		}
		return res;
	case ITER_BVEC:
		for (const struct bvec *bv = i->bvec; size; bv++, skip = 0) {
			size_t len = bv->len - skip;
			if (len) {
				res |= bv->offset + skip;
				len = min2(len, size);
				res |= len;
				size -= len;
			}
		}
		return res;
	case ITER_FOLIOQ:
		return i->segment_offset | i->count;
	case ITER_XARRAY:
		return (static_cast<unsigned long>(i->xarray_start) + i->segment_offset) | i->count;
	default:
		return 0;
	}
}

unsigned long iov_iter_gap_alignment(const struct iov_iter *i)
{
	if (iter_is_ubuf(i))
		return 0;
	if (WARN_ON(!iter_is_iovec(i)))
		return ~0UL;

	unsigned long res = 0, v = 0;
	size_t size = i->count;
	for (unsigned long k = 0; k < i->segment_count; k++) {
		const struct iovec *iov = i->iov + k;
		if (!iov->iov_len)
			continue;
		const unsigned long base = reinterpret_cast<unsigned long>(iov->iov_base);
		if (v) // the start of this segment and the end of the one before
			res |= base | v;
		v = base + iov->iov_len;
		if (size <= iov->iov_len)
			break;
		size -= iov->iov_len;
	}
	return res;
}

bool iov_iter_is_aligned(const struct iov_iter *i, unsigned addr_mask, unsigned len_mask)
{
	size_t size = i->count, skip = i->segment_offset;

	switch (i->kind) {
	case ITER_UBUF:
		if (size & len_mask)
			return false;
		return !((reinterpret_cast<unsigned long>(i->ubuf) + skip) & addr_mask);
	case ITER_IOVEC:
	case ITER_KVEC:
		for (const struct iovec *iov = i->iov; size; iov++, skip = 0) {
			size_t len = min2(iov->iov_len - skip, size);
			if (len & len_mask)
				return false;
			if ((reinterpret_cast<unsigned long>(iov->iov_base) + skip) & addr_mask)
				return false;
			size -= len;
		}
		return true;
	case ITER_BVEC:
		for (const struct bvec *bv = i->bvec; size; bv++, skip = 0) {
			size_t len = min2(bv->len - skip, size);
			if (len & len_mask)
				return false;
			if ((bv->offset + skip) & addr_mask)
				return false;
			size -= len;
		}
		return true;
	case ITER_FOLIOQ:
		if (size & len_mask)
			return false;
		return !(skip & addr_mask);
	case ITER_XARRAY:
		if (size & len_mask)
			return false;
		return !((static_cast<unsigned long>(i->xarray_start) + skip) & addr_mask);
	default:
		return true;
	}
}

int iov_iter_npages(const struct iov_iter *i, int maxpages)
{
	size_t size = i->count, skip = i->segment_offset;
	unsigned long npages = 0;

	if (!size || maxpages <= 0)
		return 0;
	switch (i->kind) {
	case ITER_UBUF:
		npages = pages_spanned(reinterpret_cast<unsigned long>(i->ubuf) + skip, size);
		break;
	case ITER_IOVEC:
	case ITER_KVEC:
		for (const struct iovec *iov = i->iov; size; iov++, skip = 0) {
			size_t len = min2(iov->iov_len - skip, size);
			if (len) {
				size -= len;
				npages += pages_spanned(reinterpret_cast<unsigned long>(iov->iov_base) + skip, len);
				if (npages >= static_cast<unsigned long>(maxpages))
					return maxpages;
			}
		}
		break;
	case ITER_BVEC:
		for (const struct bvec *bv = i->bvec; size; bv++, skip = 0) {
			size_t len = min2(bv->len - skip, size);
			if (len) {
				size -= len;
				npages += pages_spanned(bv->offset + skip, len);
				if (npages >= static_cast<unsigned long>(maxpages))
					return maxpages;
			}
		}
		break;
	case ITER_FOLIOQ:
		npages = pages_spanned(skip, size);
		break;
	case ITER_XARRAY:
		npages = pages_spanned(static_cast<unsigned long>(i->xarray_start) + skip, size);
		break;
	default:
		return 0;
	}
	return npages < static_cast<unsigned long>(maxpages) ? static_cast<int>(npages) : maxpages;
}

unsigned int want_pages_array(struct page ***res, size_t size, size_t start, unsigned int maxpages)
{
	unsigned long count = (static_cast<unsigned long>(size) + start + PAGE_BYTES - 1) / PAGE_BYTES;
	if (count > maxpages)
		count = maxpages;
	if (WARN_ON(!count)) // nothing to cover: the caller should have seen that
		return 0;
	if (!*res) {
		*res = static_cast<struct page **>(__kvmalloc_node_noprof(count * sizeof(struct page *), nullptr, GFP_KERNEL,
									  NUMA_NO_NODE));
		if (!*res)
			return 0;
	}
	return count;
}

ssize_t iov_iter_get_pages2(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned maxpages, size_t *start)
{
	if (!maxpages)
		return 0;
	BUG_ON(!pages);
	return __iov_iter_get_pages_alloc(i, &pages, maxsize, maxpages, start);
}

ssize_t iov_iter_get_pages_alloc2(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start)
{
	*pages = nullptr;
	ssize_t len = __iov_iter_get_pages_alloc(i, pages, maxsize, ~0U, start);
	if (len <= 0) {
		kvfree(*pages);
		*pages = nullptr;
	}
	return len;
}

ssize_t iov_iter_extract_pages(struct iov_iter *i, struct page ***pages, size_t maxsize, unsigned int maxpages,
			       unsigned int extraction_flags, size_t *offset0)
{
	maxsize = min2(min2(maxsize, i->count), MAX_RW_COUNT);
	if (!maxsize)
		return 0;
	if (user_backed_iter(i))
		return user_pages(i, pages, maxsize, maxpages, offset0,
				  (extraction_flags & ITER_ALLOW_P2PDMA) ? FOLL_PCI_P2PDMA : 0, true);
	if (iov_iter_is_bvec(i)) {
		// Empty elements are passed over first.
		while (i->segment_count && i->segment_offset >= i->bvec->len) {
			i->segment_offset = 0;
			i->bvec++;
			i->segment_count--;
		}
		if (!i->segment_count)
			return 0;
		return bvec_pages(i, pages, maxsize, maxpages, offset0, false);
	}
	if (iov_iter_is_kvec(i))
		return kvec_pages(i, pages, maxsize, maxpages, offset0);
	if (iov_iter_is_folioq(i))
		return folioq_pages(i, pages, maxsize, maxpages, offset0, false);
	if (iov_iter_is_xarray(i))
		return xarray_pages(i, pages, maxsize, maxpages, offset0, false);
	return -EFAULT;
}
