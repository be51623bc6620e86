// The Internet checksum (one's-complement sum of 16-bit words): partial
// sums over buffers, with a copy that sums as it goes.
#pragma once

#include <kavro/types.h>

// A 32-bit partial sum; its one's-complement fold to 16 bits is the sum of
// the data so far, before the final inversion.
using __wsum = u32;
using __sum16 = u16;

__wsum csum_partial(const void *buff, int len, __wsum sum);
// Copies len bytes and returns their partial sum started from 0xffffffff,
// or 0 when a read of the source or a write of the destination faulted (the
// copy may then be partial). A successful result is never 0.
__wsum csum_partial_copy_generic(const void *src, void *dst, int len);

inline __wsum csum_add(__wsum csum, __wsum addend)
{
	u32 res = csum + addend;
	return res + (res < addend);
}

// Folds a partial sum to 16 bits and inverts it: the checksum field value.
inline __sum16 csum_fold(__wsum sum)
{
	sum = (sum & 0xffff) + (sum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<__sum16>(~sum);
}

inline __sum16 ip_compute_csum(const void *buff, int len)
{
	return csum_fold(csum_partial(buff, len, 0));
}
