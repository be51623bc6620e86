// Buffer iterators: set-up, user vector import, movement, copies, zeroing
// and fault-in. Every copy walks the iterator's segments the same way and
// hands each piece to a step that reports what it could not move.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uio.h>
#include <kavro/xarray.h>

namespace {

constexpr size_t min2(size_t a, size_t b) { return a < b ? a : b; }
constexpr size_t min3(size_t a, size_t b, size_t c) { return min2(min2(a, b), c); }

inline size_t folioq_size(const struct folio_queue *fq, unsigned int slot)
{
	return PAGE_BYTES << fq->orders[slot];
}

// A step moves len bytes between base (a user or kernel address) and the
// kernel side at offset progress; it returns the bytes it could not move.
template <typename UStep, typename KStep>
size_t iterate_and_advance(struct iov_iter *iter, size_t len, UStep ustep, KStep kstep)
{
	if (len > iter->count)
		len = iter->count;
	if (!len)
		return 0;

	size_t progress = 0;
	switch (iter->kind) {
	case ITER_UBUF: {
		char __user *base = static_cast<char __user *>(iter->ubuf) + iter->segment_offset;
		progress = len - ustep(base, 0, len);
		iter->segment_offset += progress;
		break;
	}
	case ITER_IOVEC:
	case ITER_KVEC: {
		// iovec and kvec share one layout.
		const struct iovec *p = iter->iov;
		size_t skip = iter->segment_offset;
		do {
			size_t part = min2(len, p->iov_len - skip);
			if (part) {
				char *base = static_cast<char *>(p->iov_base) + skip;
				size_t rem = iter->kind == ITER_IOVEC ? ustep(base, progress, part)
								     : kstep(base, progress, part);
				size_t consumed = part - rem;
				progress += consumed;
				skip += consumed;
				len -= consumed;
				if (skip < p->iov_len)
					break;
			}
			p++;
			skip = 0;
		} while (len);
		iter->segment_count -= p - iter->iov;
		iter->iov = p;
		iter->segment_offset = skip;
		break;
	}
	case ITER_BVEC: {
		const struct bvec *p = iter->bvec;
		size_t skip = iter->segment_offset;
		do {
			if (skip >= p->len) {
				p++;
				skip = 0;
				continue;
			}
			size_t offset = p->offset + skip;
			struct page *page = p->page + offset / PAGE_BYTES;
			size_t poff = offset % PAGE_BYTES;
			size_t part = min3(len, p->len - skip, PAGE_BYTES - poff);
			char *kaddr = static_cast<char *>(kmap_local_page(page));
			size_t rem = kstep(kaddr + poff, progress, part);
			kunmap_local_page(kaddr);
			size_t consumed = part - rem;
			progress += consumed;
			skip += consumed;
			len -= consumed;
			if (skip >= p->len) {
				p++;
				skip = 0;
			}
			if (rem)
				break;
		} while (len);
		iter->segment_count -= p - iter->bvec;
		iter->bvec = p;
		iter->segment_offset = skip;
		break;
	}
	case ITER_FOLIOQ: {
		const struct folio_queue *fq = iter->folioq;
		unsigned int slot = iter->folio_slot;
		size_t skip = iter->segment_offset;
		if (slot == FOLIOQ_SLOTS) {
			fq = fq->next;
			slot = 0;
		}
		do {
			if (slot == FOLIOQ_SLOTS)
				break;
			struct folio *folio = fq->folios[slot];
			if (!folio)
				break;
			const size_t fsize = folioq_size(fq, slot);
			bool short_step = false;
			if (skip < fsize) {
				size_t poff = skip % PAGE_BYTES;
				size_t part = min3(len, fsize - skip, PAGE_BYTES - poff);
				char *kaddr = static_cast<char *>(kmap_local_page(folio_page(folio, skip / PAGE_BYTES)));
				size_t rem = kstep(kaddr + poff, progress, part);
				kunmap_local_page(kaddr);
				size_t consumed = part - rem;
				progress += consumed;
				skip += consumed;
				len -= consumed;
				short_step = rem;
			}
			if (skip >= fsize) {
				skip = 0;
				slot++;
				if (slot == FOLIOQ_SLOTS && fq->next) {
					fq = fq->next;
					slot = 0;
				}
			}
			if (short_step)
				break;
		} while (len);
		iter->folioq = fq;
		iter->folio_slot = static_cast<u8>(slot);
		iter->segment_offset = skip;
		break;
	}
	case ITER_XARRAY: {
		const s64 pos = iter->xarray_start + static_cast<s64>(iter->segment_offset);
		XA_STATE(xas, iter->xarray, static_cast<unsigned long>(pos / static_cast<s64>(PAGE_BYTES)));
		void *entry;
		rcu_read_lock();
		xas_for_each(&xas, entry, ~0UL) {
			if (xas_retry(&xas, entry))
				continue;
			if (WARN_ON(xa_is_value(entry)))
				break;
			struct folio *folio = static_cast<struct folio *>(entry);
			const size_t fsize = folio_bytes(folio);
			size_t offset = static_cast<size_t>(pos + static_cast<s64>(progress)) & (fsize - 1);
			size_t part = min2(len, fsize - offset);
			bool short_step = false;
			while (part) {
				size_t poff = offset % PAGE_BYTES;
				size_t chunk = min2(part, PAGE_BYTES - poff);
				char *kaddr = static_cast<char *>(kmap_local_page(folio_page(folio, offset / PAGE_BYTES)));
				size_t rem = kstep(kaddr + poff, progress, chunk);
				kunmap_local_page(kaddr);
				size_t consumed = chunk - rem;
				progress += consumed;
				len -= consumed;
				part -= consumed;
				offset += consumed;
				if (rem) {
					short_step = true;
					break;
				}
			}
			if (short_step || !len)
				break;
		}
		rcu_read_unlock();
		iter->segment_offset += progress;
		break;
	}
	default: // discard
		progress = len;
		break;
	}
	iter->count -= progress;
	return progress;
}

size_t copy_to_iter_step(const void *addr, size_t bytes, struct iov_iter *i)
{
	const char *from = static_cast<const char *>(addr);
	return iterate_and_advance(
		i, bytes,
		[from](void __user *base, size_t progress, size_t len) -> size_t {
			if (!access_ok(base, len))
				return len;
			return __copy_user_ll(base, from + progress, len);
		},
		[from](void *base, size_t progress, size_t len) -> size_t {
			memcpy(base, from + progress, len);
			return 0;
		});
}

size_t copy_from_iter_step(void *addr, size_t bytes, struct iov_iter *i)
{
	char *to = static_cast<char *>(addr);
	return iterate_and_advance(
		i, bytes,
		[to](void __user *base, size_t progress, size_t len) -> size_t {
			if (!access_ok(base, len))
				return len;
			return __copy_user_ll(to + progress, base, len);
		},
		[to](void *base, size_t progress, size_t len) -> size_t {
			memcpy(to + progress, base, len);
			return 0;
		});
}

// A page range is sane when it lies within the page's (compound) folio.
bool page_copy_sane(struct page *page, size_t offset, size_t n)
{
	size_t v = n + offset;
	if (likely(n <= v && v <= PAGE_BYTES))
		return true;
	struct page *head = compound_head(page);
	size_t end = v + (static_cast<size_t>(page - head) << 12);
	if (WARN_ON(v < n || end < v || end > page_compound_size(head)))
		return false;
	return true;
}

template <typename T>
void revert_array(struct iov_iter *i, size_t unroll, const T *&seg, size_t T::*len)
{
	const T *p = seg;
	for (;;) {
		size_t n = (--p)->*len;
		i->segment_count++;
		if (unroll <= n) {
			seg = p;
			i->segment_offset = n - unroll;
			return;
		}
		unroll -= n;
	}
}

} // namespace

void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov, unsigned long nr_segs,
		   size_t count)
{
	WARN_ON(direction & ~(ITER_DEST | ITER_SOURCE));
	memset(i, 0, sizeof(*i));
	i->kind = ITER_IOVEC;
	i->data_source = direction;
	i->iov = iov;
	i->count = count;
	i->segment_count = nr_segs;
}

void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec, unsigned long nr_segs,
		   size_t count)
{
	WARN_ON(direction & ~(ITER_DEST | ITER_SOURCE));
	memset(i, 0, sizeof(*i));
	i->kind = ITER_KVEC;
	i->data_source = direction;
	i->kvec = kvec;
	i->count = count;
	i->segment_count = nr_segs;
}

void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bvec *bvec, unsigned long nr_segs,
		   size_t count)
{
	WARN_ON(direction & ~(ITER_DEST | ITER_SOURCE));
	memset(i, 0, sizeof(*i));
	i->kind = ITER_BVEC;
	i->data_source = direction;
	i->bvec = bvec;
	i->count = count;
	i->segment_count = nr_segs;
}

void iov_iter_folio_queue(struct iov_iter *i, unsigned int direction, const struct folio_queue *folioq,
			  unsigned int first_slot, unsigned int offset, size_t count)
{
	BUG_ON(direction & ~1);
	memset(i, 0, sizeof(*i));
	i->kind = ITER_FOLIOQ;
	i->data_source = direction;
	i->folioq = folioq;
	i->segment_offset = offset;
	i->count = count;
	i->folio_slot = static_cast<u8>(first_slot);
}

void iov_iter_xarray(struct iov_iter *i, unsigned int direction, struct xarray *xarray, s64 start, size_t count)
{
	BUG_ON(direction & ~1);
	memset(i, 0, sizeof(*i));
	i->kind = ITER_XARRAY;
	i->data_source = direction;
	i->xarray = xarray;
	i->xarray_start = start;
	i->count = count;
}

void iov_iter_discard(struct iov_iter *i, unsigned int direction, size_t count)
{
	BUG_ON(direction != ITER_DEST);
	memset(i, 0, sizeof(*i));
	i->kind = ITER_DISCARD;
	i->data_source = false;
	i->count = count;
}

int import_ubuf(int direction, void __user *buf, size_t len, struct iov_iter *i)
{
	if (len > MAX_RW_COUNT)
		len = MAX_RW_COUNT;
	if (!access_ok(buf, len))
		return -EFAULT;
	WARN_ON(direction & ~(ITER_DEST | ITER_SOURCE));
	memset(i, 0, sizeof(*i));
	i->kind = ITER_UBUF;
	i->data_source = direction;
	i->ubuf = buf;
	i->count = len;
	i->segment_count = 1;
	return 0;
}

namespace {
// Reads nr_segs user elements; a negative length is refused.
int copy_iovec_from_user(struct iovec *iov, const struct iovec __user *uvec, unsigned long nr_segs)
{
	if (_copy_from_user(iov, uvec, nr_segs * sizeof(*iov)))
		return -EFAULT;
	for (unsigned long seg = 0; seg < nr_segs; seg++)
		if (static_cast<ssize_t>(iov[seg].iov_len) < 0)
			return -EINVAL;
	return 0;
}

// The same, one element at a time.
int copy_compat_iovec_from_user(struct iovec *iov, const struct iovec __user *uvec, unsigned long nr_segs)
{
	if (!access_ok(uvec, nr_segs * sizeof(*uvec)))
		return -EFAULT;
	const u32 __user *words = reinterpret_cast<const u32 __user *>(uvec);
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		u32 base, len;
		if (__get_user_nocheck_4(words + 2 * seg, &base) || __get_user_nocheck_4(words + 2 * seg + 1, &len))
			return -EFAULT;
		if (static_cast<s32>(len) < 0)
			return -EINVAL;
		iov[seg].iov_base = reinterpret_cast<void __user *>(static_cast<unsigned long>(base));
		iov[seg].iov_len = len;
	}
	return 0;
}
} // namespace

struct iovec *iovec_from_user(const struct iovec __user *uvec, unsigned long nr_segs, unsigned long fast_segs,
			      struct iovec *fast_iov, bool compat)
{
	if (!nr_segs)
		return fast_iov;
	if (nr_segs > UIO_MAXIOV)
		return ERR_PTR<struct iovec>(-EINVAL);
	if (!access_ok(uvec, nr_segs * sizeof(*uvec)))
		return ERR_PTR<struct iovec>(-EFAULT);

	struct iovec *iov = fast_iov;
	if (nr_segs > fast_segs) {
		iov = static_cast<struct iovec *>(__kmalloc_noprof(nr_segs * sizeof(struct iovec), GFP_KERNEL));
		if (!iov)
			return ERR_PTR<struct iovec>(-ENOMEM);
	}
	int ret = compat ? copy_compat_iovec_from_user(iov, uvec, nr_segs) : copy_iovec_from_user(iov, uvec, nr_segs);
	if (ret) {
		if (iov != fast_iov)
			kfree(iov);
		return ERR_PTR<struct iovec>(ret);
	}
	return iov;
}

ssize_t __import_iovec(int type, const struct iovec __user *uvec, unsigned nr_segs, unsigned fast_segs,
		       struct iovec **iovp, struct iov_iter *i, bool compat)
{
	if (nr_segs == 1) {
		struct iovec *iov = *iovp;
		*iovp = nullptr;
		int ret = compat ? copy_compat_iovec_from_user(iov, uvec, 1) : copy_iovec_from_user(iov, uvec, 1);
		if (ret)
			return ret;
		ret = import_ubuf(type, iov->iov_base, iov->iov_len, i);
		if (ret)
			return ret;
		return i->count;
	}
	if (!nr_segs) {
		iov_iter_init(i, type, *iovp, 0, 0);
		*iovp = nullptr;
		return 0;
	}
	if (nr_segs > UIO_MAXIOV) {
		*iovp = nullptr;
		return -EINVAL;
	}

	struct iovec *iov = iovec_from_user(uvec, nr_segs, fast_segs, *iovp, compat);
	if (IS_ERR(iov)) {
		*iovp = nullptr;
		return PTR_ERR(iov);
	}

	size_t total = 0;
	for (unsigned seg = 0; seg < nr_segs; seg++) {
		size_t len = iov[seg].iov_len;
		if (!access_ok(iov[seg].iov_base, len)) {
			if (iov != *iovp)
				kfree(iov);
			*iovp = nullptr;
			return -EFAULT;
		}
		if (len > MAX_RW_COUNT - total) {
			len = MAX_RW_COUNT - total;
			iov[seg].iov_len = len;
		}
		total += len;
	}

	iov_iter_init(i, type, iov, nr_segs, total);
	*iovp = iov == *iovp ? nullptr : iov;
	return total;
}

ssize_t import_iovec(int type, const struct iovec __user *uvec, unsigned nr_segs, unsigned fast_segs,
		     struct iovec **iovp, struct iov_iter *i)
{
	return __import_iovec(type, uvec, nr_segs, fast_segs, iovp, i, false);
}

const void *dup_iter(struct iov_iter *new_iter, struct iov_iter *old, gfp_t flags)
{
	*new_iter = *old;
	if (iov_iter_is_bvec(new_iter))
		return new_iter->bvec = static_cast<const struct bvec *>(
			       kmemdup_noprof(new_iter->bvec, new_iter->segment_count * sizeof(struct bvec), flags));
	if (iter_is_iovec(new_iter) || iov_iter_is_kvec(new_iter))
		return new_iter->iov = static_cast<const struct iovec *>(
			       kmemdup_noprof(new_iter->iov, new_iter->segment_count * sizeof(struct iovec), flags));
	return nullptr;
}

void iov_iter_advance(struct iov_iter *i, size_t size)
{
	if (size > i->count)
		size = i->count;
	switch (i->kind) {
	case ITER_UBUF:
	case ITER_XARRAY:
		i->segment_offset += size;
		break;
	case ITER_IOVEC:
	case ITER_KVEC: {
		if (!i->count)
			return;
		const struct iovec *p = i->iov, *end = p + i->segment_count;
		size_t off = size + i->segment_offset;
		for (; p < end; p++) {
			if (off < p->iov_len)
				break;
			off -= p->iov_len;
		}
		i->segment_offset = off;
		i->segment_count -= p - i->iov;
		i->iov = p;
		break;
	}
	case ITER_BVEC: {
		if (!i->count)
			return;
		const struct bvec *p = i->bvec, *end = p + i->segment_count;
		size_t off = size + i->segment_offset;
		for (; p < end; p++) {
			if (off < p->len)
				break;
			off -= p->len;
		}
		i->segment_offset = off;
		i->segment_count -= p - i->bvec;
		i->bvec = p;
		break;
	}
	case ITER_FOLIOQ: {
		if (!i->count)
			return;
		const struct folio_queue *fq = i->folioq;
		unsigned int slot = i->folio_slot;
		if (slot == FOLIOQ_SLOTS) {
			fq = fq->next;
			slot = 0;
		}
		size_t off = size + i->segment_offset;
		while (off) {
			if (slot == FOLIOQ_SLOTS)
				break;
			size_t fsize = folioq_size(fq, slot);
			if (off < fsize)
				break;
			off -= fsize;
			slot++;
			if (slot == FOLIOQ_SLOTS && fq->next) {
				fq = fq->next;
				slot = 0;
			}
		}
		i->segment_offset = off;
		i->folio_slot = static_cast<u8>(slot);
		i->folioq = fq;
		break;
	}
	default:
		break;
	}
	i->count -= size;
}

void iov_iter_revert(struct iov_iter *i, size_t unroll)
{
	if (!unroll)
		return;
	if (WARN_ON(unroll > MAX_RW_COUNT))
		return;
	i->count += unroll;
	if (iov_iter_is_discard(i))
		return;
	if (unroll <= i->segment_offset) {
		i->segment_offset -= unroll;
		return;
	}
	unroll -= i->segment_offset;
	switch (i->kind) {
	case ITER_UBUF:
	case ITER_XARRAY:
		BUG(); // cannot go back past the start
		break;
	case ITER_IOVEC:
	case ITER_KVEC:
		revert_array(i, unroll, i->iov, &iovec::iov_len);
		break;
	case ITER_BVEC: {
		const struct bvec *p = i->bvec;
		for (;;) {
			size_t n = (--p)->len;
			i->segment_count++;
			if (unroll <= n) {
				i->bvec = p;
				i->segment_offset = n - unroll;
				return;
			}
			unroll -= n;
		}
	}
	case ITER_FOLIOQ: {
		const struct folio_queue *fq = i->folioq;
		unsigned int slot = i->folio_slot;
		i->segment_offset = 0;
		for (;;) {
			if (slot == 0) {
				fq = fq->prev;
				slot = FOLIOQ_SLOTS - 1;
			} else {
				slot--;
			}
			size_t fsize = folioq_size(fq, slot);
			if (unroll <= fsize) {
				i->segment_offset = fsize - unroll;
				break;
			}
			unroll -= fsize;
		}
		i->folio_slot = static_cast<u8>(slot);
		i->folioq = fq;
		break;
	}
	default:
		break;
	}
}

void iov_iter_restore(struct iov_iter *i, const struct iov_iter_snapshot *state)
{
	if (WARN_ON_ONCE(!iov_iter_is_bvec(i) && !iter_is_iovec(i) && !iov_iter_is_kvec(i) && !iter_is_ubuf(i)))
		return;
	i->segment_offset = state->segment_offset;
	i->count = state->count;
	if (iter_is_ubuf(i))
		return;
	WARN_ON_ONCE(iov_iter_is_kvec(i));
	const long back = static_cast<long>(state->segment_count - i->segment_count);
	if (iov_iter_is_bvec(i))
		i->bvec -= back;
	else
		i->iov -= back;
	i->segment_count = state->segment_count;
}

size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	if (WARN_ON_ONCE(i->data_source))
		return 0;
	return copy_to_iter_step(addr, bytes, i);
}

size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
	if (WARN_ON_ONCE(!i->data_source))
		return 0;
	return copy_from_iter_step(addr, bytes, i);
}

size_t _copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i)
{
	if (WARN_ON_ONCE(!i->data_source))
		return 0;
	char *to = static_cast<char *>(addr);
	return iterate_and_advance(
		i, bytes,
		[to](void __user *base, size_t progress, size_t len) -> size_t {
			return copy_from_user_inatomic_nontemporal(to + progress, base, len);
		},
		[to](void *base, size_t progress, size_t len) -> size_t {
			memcpy(to + progress, base, len);
			return 0;
		});
}

size_t iov_iter_zero(size_t bytes, struct iov_iter *i)
{
	return iterate_and_advance(
		i, bytes, [](void __user *base, size_t, size_t len) -> size_t { return clear_user(base, len); },
		[](void *base, size_t, size_t len) -> size_t {
			memset(base, 0, len);
			return 0;
		});
}

namespace {
template <bool ToIter>
size_t copy_page_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	size_t res = 0;
	page += offset / PAGE_BYTES;
	offset %= PAGE_BYTES;
	for (;;) {
		char *kaddr = static_cast<char *>(kmap_local_page(page));
		size_t n = min2(bytes, PAGE_BYTES - offset);
		if constexpr (ToIter)
			n = _copy_to_iter(kaddr + offset, n, i);
		else
			n = _copy_from_iter(kaddr + offset, n, i);
		kunmap_local_page(kaddr);
		res += n;
		bytes -= n;
		if (!bytes || !n)
			break;
		offset += n;
		if (offset == PAGE_BYTES) {
			page++;
			offset = 0;
		}
	}
	return res;
}
} // namespace

size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	if (!page_copy_sane(page, offset, bytes))
		return 0;
	if (WARN_ON_ONCE(i->data_source))
		return 0;
	return copy_page_iter<true>(page, offset, bytes, i);
}

size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	if (!page_copy_sane(page, offset, bytes))
		return 0;
	return copy_page_iter<false>(page, offset, bytes, i);
}

size_t copy_page_to_iter_nofault(struct page *page, unsigned offset, size_t bytes, struct iov_iter *i)
{
	if (!page_copy_sane(page, offset, bytes))
		return 0;
	if (WARN_ON_ONCE(i->data_source))
		return 0;
	size_t res = 0;
	page += offset / PAGE_BYTES;
	offset %= PAGE_BYTES;
	for (;;) {
		const size_t want = min3(bytes, i->count, PAGE_BYTES - offset);
		if (!want)
			break;
		const char *kaddr = static_cast<const char *>(kmap_local_page(page)) + offset;
		// A user piece that cannot be written at once counts as not copied at all.
		size_t n = iterate_and_advance(
			i, want,
			[kaddr](void __user *base, size_t progress, size_t len) -> size_t {
				return copy_to_user_nofault(base, kaddr + progress, len) ? len : 0;
			},
			[kaddr](void *base, size_t progress, size_t len) -> size_t {
				memcpy(base, kaddr + progress, len);
				return 0;
			});
		kunmap_local_page(kaddr - offset);
		res += n;
		bytes -= n;
		if (!bytes || n < want)
			break;
		offset += n;
		if (offset == PAGE_BYTES) {
			page++;
			offset = 0;
		}
	}
	return res;
}

size_t copy_page_from_iter_atomic(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	if (!page_copy_sane(page, offset, bytes))
		return 0;
	if (WARN_ON_ONCE(!i->data_source))
		return 0;
	const bool uses_kmap = PageHighMem(page);
	size_t copied = 0, n;
	do {
		n = bytes - copied;
		if (uses_kmap) {
			page += offset / PAGE_BYTES;
			offset %= PAGE_BYTES;
			n = min2(n, PAGE_BYTES - offset);
		}
		char *kaddr = static_cast<char *>(kmap_local_page(page));
		pagefault_disable();
		n = copy_from_iter_step(kaddr + offset, n, i);
		pagefault_enable();
		kunmap_local_page(kaddr);
		copied += n;
		offset += n;
	} while (uses_kmap && copied != bytes && n > 0);
	return copied;
}

size_t iov_iter_single_seg_count(const struct iov_iter *i)
{
	if (i->segment_count > 1 && (iter_is_iovec(i) || iov_iter_is_kvec(i)))
		return min2(i->count, i->iov->iov_len - i->segment_offset);
	if (i->segment_count > 1 && iov_iter_is_bvec(i))
		return min2(i->count, static_cast<size_t>(i->bvec->len) - i->segment_offset);
	if (iov_iter_is_folioq(i) && i->count) {
		const struct folio_queue *fq = i->folioq;
		unsigned int slot = i->folio_slot;
		if (slot == FOLIOQ_SLOTS) {
			fq = fq->next;
			slot = 0;
		}
		return min2(i->count, folioq_size(fq, slot));
	}
	return i->count;
}

namespace {
template <typename FaultIn>
size_t fault_in_iter(const struct iov_iter *i, size_t size, FaultIn fault_in)
{
	if (iter_is_ubuf(i)) {
		size_t n = min2(size, i->count);
		n -= fault_in(static_cast<const char __user *>(i->ubuf) + i->segment_offset, n);
		return size - n;
	}
	if (iter_is_iovec(i)) {
		size_t count = min2(size, i->count);
		size -= count;
		size_t skip = i->segment_offset;
		for (const struct iovec *p = i->iov; count; p++, skip = 0) {
			size_t len = min2(count, p->iov_len - skip);
			if (!len)
				continue;
			size_t ret = fault_in(static_cast<const char __user *>(p->iov_base) + skip, len);
			count -= len - ret;
			if (ret)
				break;
		}
		return count + size;
	}
	return 0;
}
} // namespace

size_t fault_in_iov_iter_readable(const struct iov_iter *i, size_t size)
{
	return fault_in_iter(i, size, fault_in_readable);
}

size_t fault_in_iov_iter_writeable(const struct iov_iter *i, size_t size)
{
	return fault_in_iter(i, size, fault_in_safe_writeable);
}
