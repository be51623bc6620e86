// Single-producer, single-consumer ring buffers of fixed-size elements.
//
// The capacity is a power of two, so the positions are free-running 32-bit
// counters masked on access: in_count - out_count is the number of elements
// stored, and wrap-around of the counters needs no handling. One producer
// and one consumer may run at the same time without a lock, each advancing
// only its own counter after a barrier; several producers or consumers lock
// their side.
//
// Record FIFOs (element size 1) store each record behind a 1- or 2-byte
// length header, low byte first. Lengths are in elements for element FIFOs
// and in bytes for record FIFOs.
#pragma once

#include <kavro/gfp.h>
#include <kavro/scatterlist.h>
#include <kavro/types.h>

#ifndef __user
#define __user
#endif

struct kfifo {
	u32 in_count;
	u32 out_count;
	u32 mask;	  // capacity - 1; 0 without a buffer
	u32 element_size; // bytes per element
	void *data;
};

// A FIFO without a buffer (never set up, freed, or whose allocation failed)
// has no room at all, although its mask is 0.
inline unsigned int kfifo_capacity(const struct kfifo *fifo) { return fifo->data ? fifo->mask + 1 : 0; }
inline unsigned int kfifo_stored(const struct kfifo *fifo) { return fifo->in_count - fifo->out_count; }
inline unsigned int kfifo_unused(const struct kfifo *fifo) { return kfifo_capacity(fifo) - kfifo_stored(fifo); }

// Rounds size up to a power of two and allocates the buffer: 0, -EINVAL for
// a capacity below 2, -ENOMEM.
int __kfifo_alloc(struct kfifo *fifo, unsigned int size, size_t element_size, gfp_t gfp);
// Uses a caller's buffer of size bytes; the capacity is rounded down to a
// power of two: 0, or -EINVAL when it is below 2.
int __kfifo_init(struct kfifo *fifo, void *buffer, unsigned int size, size_t element_size);
void __kfifo_free(struct kfifo *fifo);

// Copies up to the free space in; returns the number of elements copied.
unsigned int __kfifo_in(struct kfifo *fifo, const void *buf, unsigned int len);
// Copies up to the stored count out, without and with consuming.
unsigned int __kfifo_out_peek(struct kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out(struct kfifo *fifo, void *buf, unsigned int len);
// Elements readable without wrapping; *tail gets the masked read index.
unsigned int __kfifo_out_linear(struct kfifo *fifo, unsigned int *tail, unsigned int n);

// User copies of len bytes: 0 or -EFAULT; *copied is the bytes moved.
int __kfifo_from_user(struct kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied);
int __kfifo_to_user(struct kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied);

// Scatter-gather entries over the free space (in) or the stored data (out),
// at most 2; dma is the buffer's bus address, or DMA_MAPPING_ERROR to leave
// the entries' bus fields alone. Return the entries filled.
unsigned int __kfifo_dma_in_prepare(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				    dma_addr_t dma);
unsigned int __kfifo_dma_out_prepare(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				     dma_addr_t dma);

// Record FIFOs; recsize is the header size, 1 or 2.
unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_in_r(struct kfifo *fifo, const void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(struct kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(struct kfifo *fifo, void *buf, unsigned int len, size_t recsize);
void __kfifo_skip_r(struct kfifo *fifo, size_t recsize);
unsigned int __kfifo_len_r(struct kfifo *fifo, size_t recsize);
unsigned int __kfifo_out_linear_r(struct kfifo *fifo, unsigned int *tail, unsigned int n, size_t recsize);
int __kfifo_from_user_r(struct kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied,
			size_t recsize);
int __kfifo_to_user_r(struct kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied,
		      size_t recsize);
unsigned int __kfifo_dma_in_prepare_r(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				      size_t recsize, dma_addr_t dma);
void __kfifo_dma_in_finish_r(struct kfifo *fifo, unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				       size_t recsize, dma_addr_t dma);
