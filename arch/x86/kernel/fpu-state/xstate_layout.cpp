// The XSAVE component layout in the standard and the compacted format.
#include <kavro/string.h>
#include <x86/xstate.h>

namespace {
unsigned int top_bit(u64 mask) { return 63 - static_cast<unsigned>(__builtin_clzll(mask)); }
u32 align64(u32 v) { return (v + 63) & ~63u; }
} // namespace

unsigned int xstate_table_fill(struct xstate_table *t, u64 mask, xstate_cpuid_fn cpuid)
{
	for (unsigned int i = 0; i < XFEATURE_MAX; i++)
		t->offset[i] = t->size[i] = t->attr[i] = ~0u;
	t->offset[0] = 0;
	t->size[0] = 160;
	t->offset[1] = 160;
	t->size[1] = 256;
	t->attr[0] = t->attr[1] = 0;
	unsigned int misordered = 0;
	u32 last = XSAVE_EXTENDED_START;
	for (unsigned int i = 2; i < XFEATURE_MAX; i++) {
		if (!(mask & (1ULL << i)))
			continue;
		u32 eax, ebx, ecx, edx;
		cpuid(0xd, i, &eax, &ebx, &ecx, &edx);
		t->size[i] = eax;
		t->attr[i] = ecx;
		if (ecx & XSTATE_ATTR_SUPERVISOR)
			continue;
		t->offset[i] = ebx;
		if (ebx < last && !misordered)
			misordered = i;
		last = ebx;
	}
	return misordered;
}

u32 xstate_table_offset(const struct xstate_table *t, u64 xcomp_bv, unsigned int nr, bool compacted)
{
	if (!compacted || nr < 2)
		return t->offset[nr];
	u32 offs = XSAVE_EXTENDED_START;
	for (unsigned int i = 2; i < XFEATURE_MAX; i++) {
		if (!(xcomp_bv & (1ULL << i)))
			continue;
		if (t->attr[i] & XSTATE_ATTR_ALIGN64)
			offs = align64(offs);
		if (i == nr)
			break;
		offs += t->size[i];
	}
	return offs;
}

u32 xstate_table_size(const struct xstate_table *t, u64 mask, bool compacted)
{
	if (!mask)
		return XSAVE_EXTENDED_START;
	const unsigned int top = top_bit(mask);
	if (top <= 1)
		return XSAVE_EXTENDED_START;
	return xstate_table_offset(t, mask, top, compacted) + t->size[top];
}

void xstate_table_copy(const struct xstate_table *t, u8 *dst, bool dst_compacted, const u8 *src,
		       bool src_compacted, u64 xstate_bv, u64 xcomp_bv)
{
	for (unsigned int i = 2; i < XFEATURE_MAX; i++) {
		if (!(xstate_bv & (1ULL << i)) || !(xcomp_bv & (1ULL << i)))
			continue;
		memcpy(dst + xstate_table_offset(t, xcomp_bv, i, dst_compacted),
		       src + xstate_table_offset(t, xcomp_bv, i, src_compacted), t->size[i]);
	}
}
