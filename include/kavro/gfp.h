// Allocation-context flags.
#pragma once

#include <kavro/types.h>

enum : gfp_t {
	__GFP_DMA = 0x01,
	__GFP_HIGHMEM = 0x02,
	__GFP_DMA32 = 0x04,
	__GFP_MOVABLE = 0x08,
	__GFP_RECLAIMABLE = 0x10,
	__GFP_HIGH = 0x20,
	__GFP_IO = 0x40,
	__GFP_FS = 0x80,
	__GFP_ZERO = 0x100,
	__GFP_DIRECT_RECLAIM = 0x400,
	__GFP_KSWAPD_RECLAIM = 0x800,
	__GFP_WRITE = 0x1000,
	__GFP_NOWARN = 0x2000,
	__GFP_RETRY_MAYFAIL = 0x4000,
	__GFP_NOFAIL = 0x8000,
	__GFP_NORETRY = 0x10000,
	__GFP_MEMALLOC = 0x20000,
	__GFP_COMP = 0x40000,
	__GFP_NOMEMALLOC = 0x80000,
	__GFP_HARDWALL = 0x100000,
	__GFP_THISNODE = 0x200000,
	__GFP_ACCOUNT = 0x400000,
};
constexpr gfp_t __GFP_RECLAIM = __GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM;
constexpr gfp_t GFP_ATOMIC = __GFP_HIGH | __GFP_KSWAPD_RECLAIM;
constexpr gfp_t GFP_KERNEL = __GFP_RECLAIM | __GFP_IO | __GFP_FS;
constexpr gfp_t GFP_USER = GFP_KERNEL | __GFP_HARDWALL;
constexpr gfp_t GFP_HIGHUSER = GFP_USER | __GFP_HIGHMEM;
constexpr gfp_t GFP_HIGHUSER_MOVABLE = GFP_HIGHUSER | __GFP_MOVABLE;
constexpr gfp_t GFP_NOWAIT = __GFP_KSWAPD_RECLAIM | __GFP_NOWARN;
constexpr gfp_t GFP_NOIO = __GFP_RECLAIM;
constexpr gfp_t GFP_NOFS = __GFP_RECLAIM | __GFP_IO;

inline bool gfpflags_allow_blocking(gfp_t gfp) { return gfp & __GFP_DIRECT_RECLAIM; }
