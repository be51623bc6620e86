// Buffer iterators: the one way data moves between a kernel buffer and
// the far side of an I/O operation, whatever that side is (one user
// buffer, user or kernel vectors, page fragments, folio chains, a file's
// page cache or nowhere).
#pragma once

#include <kavro/gfp.h>
#include <kavro/mm_page.h>
#include <kavro/types.h>
#include <kavro/uaccess.h>
#include <kavro/maccess.h>
#include <kavro/mm_util.h>

struct xarray;

// A user buffer; the layout of the POSIX iovec (8 bytes).
struct iovec {
	void __user *iov_base;
	size_t iov_len;
};

// A kernel buffer, in the same layout.
struct kvec {
	void *iov_base;
	size_t iov_len;
};

// A fragment of a page run: the data lies at offset in page and the
// pages after it.
struct bvec {
	struct page *page;
	unsigned int len;
	unsigned int offset;
};
static_assert(sizeof(struct bvec) == 12);

// One segment of a folio chain, built by its users. A slot index of
// FOLIOQ_SLOTS means "at the end of this segment".
constexpr unsigned int FOLIOQ_SLOTS = 31;
struct folio_queue {
	unsigned long header;
	struct folio *folios[FOLIOQ_SLOTS];
	u8 orders[FOLIOQ_SLOTS];
	struct folio_queue *next;
	struct folio_queue *prev;
};

enum iter_kind : u8 {
	ITER_UBUF = 0,
	ITER_IOVEC = 1,
	ITER_BVEC = 2,
	ITER_KVEC = 3,
	ITER_FOLIOQ = 4,
	ITER_XARRAY = 5,
	ITER_DISCARD = 6,
};

// Directions: an iterator receives data (copies go into it) or is the
// source of data.
constexpr unsigned int ITER_DEST = 0;
constexpr unsigned int ITER_SOURCE = 1;

constexpr unsigned int UIO_FASTIOV = 8;
constexpr unsigned int UIO_MAXIOV = 1024;
constexpr size_t MAX_RW_COUNT = 0x7FFFF000;

struct iov_iter {
	u8 kind;
	bool no_fault;
	bool data_source;
	size_t segment_offset;
	union {
		const void *segments;
		void __user *ubuf;
		const struct iovec *iov;
		const struct kvec *kvec;
		const struct bvec *bvec;
		const struct folio_queue *folioq;
		struct xarray *xarray;
	};
	size_t count;
	union {
		unsigned long segment_count;
		u8 folio_slot;
		s64 xarray_start;
	};
};

struct iov_iter_snapshot {
	size_t segment_offset;
	size_t count;
	unsigned long segment_count;
};

inline bool iter_is_ubuf(const struct iov_iter *i) { return i->kind == ITER_UBUF; }
inline bool iter_is_iovec(const struct iov_iter *i) { return i->kind == ITER_IOVEC; }
inline bool iov_iter_is_bvec(const struct iov_iter *i) { return i->kind == ITER_BVEC; }
inline bool iov_iter_is_kvec(const struct iov_iter *i) { return i->kind == ITER_KVEC; }
inline bool iov_iter_is_folioq(const struct iov_iter *i) { return i->kind == ITER_FOLIOQ; }
inline bool iov_iter_is_xarray(const struct iov_iter *i) { return i->kind == ITER_XARRAY; }
inline bool iov_iter_is_discard(const struct iov_iter *i) { return i->kind == ITER_DISCARD; }
inline bool user_backed_iter(const struct iov_iter *i) { return i->kind == ITER_UBUF || i->kind == ITER_IOVEC; }
inline size_t iov_iter_count(const struct iov_iter *i) { return i->count; }
inline void iov_iter_truncate(struct iov_iter *i, size_t count)
{
	if (i->count > count)
		i->count = count;
}
inline void iov_iter_reexpand(struct iov_iter *i, size_t count) { i->count = count; }
inline void iov_iter_save_state(const struct iov_iter *i, struct iov_iter_snapshot *s)
{
	*s = {i->segment_offset, i->count, i->segment_count};
}

// Initialisers; each clears the whole record first.
void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov, unsigned long nr_segs,
		   size_t count);
void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec, unsigned long nr_segs,
		   size_t count);
void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bvec *bvec, unsigned long nr_segs,
		   size_t count);
void iov_iter_folio_queue(struct iov_iter *i, unsigned int direction, const struct folio_queue *folioq,
			  unsigned int first_slot, unsigned int offset, size_t count);
void iov_iter_xarray(struct iov_iter *i, unsigned int direction, struct xarray *xarray, s64 start, size_t count);
void iov_iter_discard(struct iov_iter *i, unsigned int direction, size_t count);
int import_ubuf(int direction, void __user *buf, size_t len, struct iov_iter *i);

// Importing a user vector.
struct iovec *iovec_from_user(const struct iovec __user *uvec, unsigned long nr_segs, unsigned long fast_segs,
			      struct iovec *fast_iov, bool compat);
ssize_t __import_iovec(int type, const struct iovec __user *uvec, unsigned nr_segs, unsigned fast_segs,
		       struct iovec **iovp, struct iov_iter *i, bool compat);
ssize_t import_iovec(int type, const struct iovec __user *uvec, unsigned nr_segs, unsigned fast_segs,
		     struct iovec **iovp, struct iov_iter *i);
const void *dup_iter(struct iov_iter *new_iter, struct iov_iter *old, gfp_t flags);

// Movement.
void iov_iter_advance(struct iov_iter *i, size_t bytes);
void iov_iter_revert(struct iov_iter *i, size_t bytes);
void iov_iter_restore(struct iov_iter *i, const struct iov_iter_snapshot *state);

// Copies; each returns the bytes moved and advances the iterator by them.
size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i);
size_t iov_iter_zero(size_t bytes, struct iov_iter *i);
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_to_iter_nofault(struct page *page, unsigned offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter_atomic(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);

size_t iov_iter_single_seg_count(const struct iov_iter *i);
size_t fault_in_iov_iter_readable(const struct iov_iter *i, size_t size);
size_t fault_in_iov_iter_writeable(const struct iov_iter *i, size_t size);

// Alignment queries and page hand-out.
unsigned long iov_iter_alignment(const struct iov_iter *i);
unsigned long iov_iter_gap_alignment(const struct iov_iter *i);
bool iov_iter_is_aligned(const struct iov_iter *i, unsigned addr_mask, unsigned len_mask);
int iov_iter_npages(const struct iov_iter *i, int maxpages);
ssize_t iov_iter_get_pages2(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned maxpages,
			    size_t *start);
ssize_t iov_iter_get_pages_alloc2(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start);
ssize_t iov_iter_extract_pages(struct iov_iter *i, struct page ***pages, size_t maxsize, unsigned int maxpages,
			       unsigned int extraction_flags, size_t *offset);
unsigned int want_pages_array(struct page ***res, size_t size, size_t start, unsigned int maxpages);

// Extraction flag: allow peer-to-peer DMA pages.
constexpr unsigned int ITER_ALLOW_P2PDMA = 1;

// Virtual-memory services the iterators use.
constexpr unsigned int FOLL_WRITE = 0x01;
constexpr unsigned int FOLL_NOFAULT = 0x20;
constexpr unsigned int FOLL_PCI_P2PDMA = 0x400;
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages);
int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages);
size_t fault_in_readable(const char __user *uaddr, size_t size);
size_t fault_in_safe_writeable(const char __user *uaddr, size_t size);
