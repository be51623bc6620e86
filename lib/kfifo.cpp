// Ring buffers of fixed-size elements and of length-prefixed records.
#include <kavro/atomic.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/kfifo.h>
#include <kavro/math.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

int __kfifo_alloc(struct kfifo *fifo, unsigned int size, size_t element_size, gfp_t gfp)
{
	fifo->in_count = 0;
	fifo->out_count = 0;
	fifo->mask = 0;
	fifo->element_size = element_size;
	fifo->data = nullptr;

	// A zero element size would make every element count meaningless.
	if (size < 2 || !element_size)
		return -EINVAL;
	// The rounded capacity must itself fit in 32 bits.
	if (size > 0x80000000u)
		return -ENOMEM;
	size = roundup_pow_of_two(size);

	size_t bytes;
	if (__builtin_mul_overflow(static_cast<size_t>(size), element_size, &bytes))
		return -ENOMEM;
	fifo->data = kmalloc(bytes, gfp);
	if (!fifo->data)
		return -ENOMEM;
	fifo->mask = size - 1;
	return 0;
}

void __kfifo_free(struct kfifo *fifo)
{
	kfree(fifo->data);
	fifo->in_count = 0;
	fifo->out_count = 0;
	fifo->element_size = 0;
	fifo->data = nullptr;
	fifo->mask = 0;
}

int __kfifo_init(struct kfifo *fifo, void *buffer, unsigned int size, size_t element_size)
{
	fifo->in_count = 0;
	fifo->out_count = 0;
	fifo->element_size = element_size;
	fifo->data = buffer;
	fifo->mask = 0;

	if (!element_size)
		return -EINVAL;
	size /= element_size;
	if (size < 2)
		return -EINVAL;
	if (!is_power_of_2(size))
		size = rounddown_pow_of_two(size);
	fifo->mask = size - 1;
	return 0;
}

namespace {

// The byte offset of position off and the buffer size in bytes; len is
// turned from elements into bytes.
struct kfifo_span {
	unsigned int off, size, len;
};

kfifo_span kfifo_bytes(const struct kfifo *fifo, unsigned int len, unsigned int off)
{
	unsigned int size = fifo->mask + 1;
	unsigned int esize = fifo->element_size;

	off &= fifo->mask;
	if (esize != 1) {
		off *= esize;
		size *= esize;
		len *= esize;
	}
	return {off, size, len};
}

void kfifo_copy_in(struct kfifo *fifo, const void *src, unsigned int len, unsigned int off)
{
	kfifo_span s = kfifo_bytes(fifo, len, off);
	unsigned int l = min(s.len, s.size - s.off);
	char *data = static_cast<char *>(fifo->data);

	memcpy(data + s.off, src, l);
	memcpy(data, static_cast<const char *>(src) + l, s.len - l);
	// The data must be visible before the producer publishes in_count.
	smp_wmb();
}

void kfifo_copy_out(struct kfifo *fifo, void *dst, unsigned int len, unsigned int off)
{
	kfifo_span s = kfifo_bytes(fifo, len, off);
	unsigned int l = min(s.len, s.size - s.off);
	const char *data = static_cast<const char *>(fifo->data);

	memcpy(dst, data + s.off, l);
	memcpy(static_cast<char *>(dst) + l, data, s.len - l);
	// The data must have been read before out_count releases the space.
	smp_wmb();
}

// Copies len elements from user memory at position off; returns the
// elements not copied and sets *copied to the bytes that were.
unsigned long kfifo_copy_from_user(struct kfifo *fifo, const void __user *from, unsigned int len,
				   unsigned int off, unsigned int *copied)
{
	kfifo_span s = kfifo_bytes(fifo, len, off);
	unsigned int l = min(s.len, s.size - s.off);
	unsigned int esize = fifo->element_size;
	char *data = static_cast<char *>(fifo->data);
	unsigned long ret;

	ret = copy_from_user(data + s.off, from, l);
	if (unlikely(ret)) {
		ret = DIV_ROUND_UP(ret + s.len - l, esize);
	} else {
		ret = copy_from_user(data, static_cast<const char __user *>(from) + l, s.len - l);
		if (unlikely(ret))
			ret = DIV_ROUND_UP(ret, esize);
	}
	smp_wmb();
	*copied = s.len - ret * esize;
	return ret;
}

unsigned long kfifo_copy_to_user(struct kfifo *fifo, void __user *to, unsigned int len, unsigned int off,
				 unsigned int *copied)
{
	kfifo_span s = kfifo_bytes(fifo, len, off);
	unsigned int l = min(s.len, s.size - s.off);
	unsigned int esize = fifo->element_size;
	const char *data = static_cast<const char *>(fifo->data);
	unsigned long ret;

	__check_object_size(data + s.off, l, true);
	ret = _copy_to_user(to, data + s.off, l);
	if (unlikely(ret)) {
		ret = DIV_ROUND_UP(ret + s.len - l, esize);
	} else {
		__check_object_size(data, s.len - l, true);
		ret = _copy_to_user(static_cast<char __user *>(to) + l, data, s.len - l);
		if (unlikely(ret))
			ret = DIV_ROUND_UP(ret, esize);
	}
	smp_wmb();
	*copied = s.len - ret * esize;
	return ret;
}

// One scatter-gather entry over len bytes at data_offset, when an entry is
// left and there is anything to describe.
unsigned int setup_sgl_buf(struct kfifo *fifo, struct scatterlist *sgl, unsigned int data_offset, int nents,
			   unsigned int len, dma_addr_t dma)
{
	if (nents <= 0 || !len)
		return 0;
	sg_set_buf(sgl, static_cast<char *>(fifo->data) + data_offset, len);
	if (dma != DMA_MAPPING_ERROR) {
		sg_dma_address(sgl) = dma + data_offset;
		sg_dma_len(sgl) = len;
	}
	return 1;
}

unsigned int setup_sgl(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
		       unsigned int off, dma_addr_t dma)
{
	kfifo_span s = kfifo_bytes(fifo, len, off);
	unsigned int len_to_end = min(s.len, s.size - s.off);
	unsigned int n;

	n = setup_sgl_buf(fifo, sgl, s.off, nents, len_to_end, dma);
	n += setup_sgl_buf(fifo, sgl + n, 0, nents - n, s.len - len_to_end, dma);
	return n;
}

// Record headers: the length, low byte first, each byte at its own masked
// position.
unsigned int kfifo_peek_n(const struct kfifo *fifo, size_t recsize)
{
	const u8 *data = static_cast<const u8 *>(fifo->data);
	unsigned int l = data[fifo->out_count & fifo->mask];

	if (recsize > 1)
		l |= data[(fifo->out_count + 1) & fifo->mask] << 8;
	return l;
}

void kfifo_poke_n(struct kfifo *fifo, unsigned int n, size_t recsize)
{
	u8 *data = static_cast<u8 *>(fifo->data);

	data[fifo->in_count & fifo->mask] = n;
	if (recsize > 1)
		data[(fifo->in_count + 1) & fifo->mask] = n >> 8;
}

// Whether a record of len bytes and its header fit in the free space,
// without letting len + recsize wrap around.
bool kfifo_record_fits(const struct kfifo *fifo, unsigned int len, size_t recsize)
{
	unsigned int unused = kfifo_unused(fifo);

	return recsize <= unused && len <= unused - recsize;
}

unsigned int kfifo_out_copy_r(struct kfifo *fifo, void *buf, unsigned int len, size_t recsize, unsigned int *n)
{
	*n = kfifo_peek_n(fifo, recsize);
	if (len > *n)
		len = *n;
	kfifo_copy_out(fifo, buf, len, fifo->out_count + recsize);
	return len;
}

} // namespace

unsigned int __kfifo_in(struct kfifo *fifo, const void *buf, unsigned int len)
{
	unsigned int l = kfifo_unused(fifo);

	if (len > l)
		len = l;
	kfifo_copy_in(fifo, buf, len, fifo->in_count);
	fifo->in_count += len;
	return len;
}

unsigned int __kfifo_out_peek(struct kfifo *fifo, void *buf, unsigned int len)
{
	unsigned int l = kfifo_stored(fifo);

	if (len > l)
		len = l;
	kfifo_copy_out(fifo, buf, len, fifo->out_count);
	return len;
}

unsigned int __kfifo_out(struct kfifo *fifo, void *buf, unsigned int len)
{
	len = __kfifo_out_peek(fifo, buf, len);
	fifo->out_count += len;
	return len;
}

unsigned int __kfifo_out_linear(struct kfifo *fifo, unsigned int *tail, unsigned int n)
{
	unsigned int size = fifo->mask + 1;
	unsigned int off = fifo->out_count & fifo->mask;

	if (tail)
		*tail = off;
	return min(n, min(kfifo_stored(fifo), size - off));
}

int __kfifo_from_user(struct kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied)
{
	unsigned int esize = fifo->element_size;
	unsigned long ret;
	int err;

	if (esize != 1)
		len /= esize;
	len = min<unsigned long>(len, kfifo_unused(fifo));
	ret = kfifo_copy_from_user(fifo, from, len, fifo->in_count, copied);
	if (unlikely(ret)) {
		len -= ret;
		err = -EFAULT;
	} else {
		err = 0;
	}
	fifo->in_count += len;
	return err;
}

int __kfifo_to_user(struct kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied)
{
	unsigned int esize = fifo->element_size;
	unsigned long ret;
	int err;

	if (esize != 1)
		len /= esize;
	len = min<unsigned long>(len, kfifo_stored(fifo));
	ret = kfifo_copy_to_user(fifo, to, len, fifo->out_count, copied);
	if (unlikely(ret)) {
		len -= ret;
		err = -EFAULT;
	} else {
		err = 0;
	}
	fifo->out_count += len;
	return err;
}

unsigned int __kfifo_dma_in_prepare(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				    dma_addr_t dma)
{
	len = min(len, kfifo_unused(fifo));
	return setup_sgl(fifo, sgl, nents, len, fifo->in_count, dma);
}

unsigned int __kfifo_dma_out_prepare(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				     dma_addr_t dma)
{
	len = min(len, kfifo_stored(fifo));
	return setup_sgl(fifo, sgl, nents, len, fifo->out_count, dma);
}

unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
	unsigned int max = recsize >= 4 ? ~0u : (1u << (recsize << 3)) - 1;

	return min(len, max);
}

unsigned int __kfifo_len_r(struct kfifo *fifo, size_t recsize)
{
	return kfifo_peek_n(fifo, recsize);
}

unsigned int __kfifo_in_r(struct kfifo *fifo, const void *buf, unsigned int len, size_t recsize)
{
	// A length the header cannot hold would be stored cut short and
	// misframe every record after it: such a record is refused whole.
	if (__kfifo_max_r(len, recsize) != len || !kfifo_record_fits(fifo, len, recsize))
		return 0;
	kfifo_poke_n(fifo, len, recsize);
	kfifo_copy_in(fifo, buf, len, fifo->in_count + recsize);
	fifo->in_count += len + recsize;
	return len;
}

unsigned int __kfifo_out_peek_r(struct kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
	unsigned int n;

	if (fifo->in_count == fifo->out_count)
		return 0;
	return kfifo_out_copy_r(fifo, buf, len, recsize, &n);
}

unsigned int __kfifo_out_r(struct kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
	unsigned int n;

	if (fifo->in_count == fifo->out_count)
		return 0;
	len = kfifo_out_copy_r(fifo, buf, len, recsize, &n);
	fifo->out_count += n + recsize;
	return len;
}

void __kfifo_skip_r(struct kfifo *fifo, size_t recsize)
{
	// Skipping in an empty FIFO would move out_count past in_count.
	if (fifo->in_count == fifo->out_count)
		return;
	fifo->out_count += kfifo_peek_n(fifo, recsize) + recsize;
}

unsigned int __kfifo_out_linear_r(struct kfifo *fifo, unsigned int *tail, unsigned int n, size_t recsize)
{
	if (fifo->in_count == fifo->out_count)
		return 0;
	if (tail)
		*tail = fifo->out_count + recsize;
	return min(n, kfifo_peek_n(fifo, recsize));
}

int __kfifo_from_user_r(struct kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied,
			size_t recsize)
{
	unsigned int ulen = __kfifo_max_r(min<unsigned long>(len, ~0u), recsize);

	if (!kfifo_record_fits(fifo, ulen, recsize)) {
		*copied = 0;
		return 0;
	}
	kfifo_poke_n(fifo, ulen, recsize);
	if (kfifo_copy_from_user(fifo, from, ulen, fifo->in_count + recsize, copied)) {
		*copied = 0;
		return -EFAULT;
	}
	fifo->in_count += ulen + recsize;
	return 0;
}

int __kfifo_to_user_r(struct kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied,
		      size_t recsize)
{
	unsigned int n, ulen;

	if (fifo->in_count == fifo->out_count) {
		*copied = 0;
		return 0;
	}
	n = kfifo_peek_n(fifo, recsize);
	ulen = min<unsigned long>(len, n);
	if (kfifo_copy_to_user(fifo, to, ulen, fifo->out_count + recsize, copied)) {
		*copied = 0;
		return -EFAULT;
	}
	fifo->out_count += n + recsize;
	return 0;
}

unsigned int __kfifo_dma_in_prepare_r(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				      size_t recsize, dma_addr_t dma)
{
	BUG_ON(!nents);
	len = __kfifo_max_r(len, recsize);
	if (!kfifo_record_fits(fifo, len, recsize))
		return 0;
	return setup_sgl(fifo, sgl, nents, len, fifo->in_count + recsize, dma);
}

void __kfifo_dma_in_finish_r(struct kfifo *fifo, unsigned int len, size_t recsize)
{
	len = __kfifo_max_r(len, recsize);
	// A record longer than the free space would push in_count past the
	// capacity and let later copies run off the buffer.
	if (WARN_ON_ONCE(!kfifo_record_fits(fifo, len, recsize)))
		return;
	kfifo_poke_n(fifo, len, recsize);
	fifo->in_count += len + recsize;
}

unsigned int __kfifo_dma_out_prepare_r(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				       size_t recsize, dma_addr_t dma)
{
	BUG_ON(!nents);
	len = __kfifo_max_r(len, recsize);
	if (recsize > kfifo_stored(fifo) || len > kfifo_stored(fifo) - recsize)
		return 0;
	return setup_sgl(fifo, sgl, nents, len, fifo->out_count + recsize, dma);
}
