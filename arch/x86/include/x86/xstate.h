// The XSAVE component layout: where each extended-state component lies in
// the standard and in the compacted save format, computed from what CPUID
// leaf 0xd reports.
#pragma once

#include <kavro/types.h>

constexpr unsigned int XFEATURE_MAX = 19;
constexpr u32 XSAVE_LEGACY_SIZE = 512, XSAVE_HDR_SIZE = 64;
constexpr u32 XSAVE_EXTENDED_START = XSAVE_LEGACY_SIZE + XSAVE_HDR_SIZE; // 576
constexpr u64 XCOMP_BV_COMPACTED = 1ULL << 63;

// Component masks.
constexpr u64 XFEATURE_MASK_USER_SUPPORTED = 0x2ff;
constexpr u64 XFEATURE_MASK_SUPERVISOR_SUPPORTED = 0xc00;
constexpr u64 XFEATURE_MASK_SUPERVISOR_ALL = 0x9d00;
constexpr u64 XFEATURE_MASK_INDEPENDENT = 0x8000;
constexpr u64 XFEATURE_MASK_FPSTATE = 0xcff; // all but protection keys
constexpr u64 XFEATURE_MASK_USER_RESTORE = 0xff;

// CPUID(0xd, n) ECX attributes.
constexpr u32 XSTATE_ATTR_SUPERVISOR = 1u << 0;
constexpr u32 XSTATE_ATTR_ALIGN64 = 1u << 1;

struct xstate_table {
	u32 offset[XFEATURE_MAX]; // standard format; ~0 where none
	u32 size[XFEATURE_MAX];
	u32 attr[XFEATURE_MAX];
};

// The CPUID access the layout is read through (a model in tests).
using xstate_cpuid_fn = void (*)(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);

// Fills the table for the components of mask: components 0 and 1 are the
// legacy area, supervisor components get no standard offset. Returns the
// first component whose standard offset lies below an earlier one's, or 0.
unsigned int xstate_table_fill(struct xstate_table *t, u64 mask, xstate_cpuid_fn cpuid);
// Offset of component nr in a buffer holding the components of xcomp_bv.
u32 xstate_table_offset(const struct xstate_table *t, u64 xcomp_bv, unsigned int nr, bool compacted);
// Bytes needed for the components of mask.
u32 xstate_table_size(const struct xstate_table *t, u64 mask, bool compacted);
// Moves the components of xstate_bv between the two formats; components
// absent from xstate_bv are left alone in the destination.
void xstate_table_copy(const struct xstate_table *t, u8 *dst, bool dst_compacted, const u8 *src,
		       bool src_compacted, u64 xstate_bv, u64 xcomp_bv);
