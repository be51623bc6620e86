// The XSAVE layout from a modelled CPUID leaf 0xd: standard and compacted
// offsets (with 64-byte aligned components), sizes, supervisor components,
// misordered enumerations, and moving components between the formats.
#include <cstring>
#include <vector>
#include <gtest/gtest.h>

#include <kavro/string.h>
#include <x86/xstate.h>

namespace {
struct leaf {
	u32 size, offset, attr;
};
// A processor with AVX, MPX, AVX-512, protection keys, two supervisor
// components and AMX (whose components need 64-byte alignment).
leaf model[XFEATURE_MAX];

void model_default()
{
	memset(model, 0, sizeof(model));
	model[2] = {256, 576, 0};
	model[3] = {64, 960, 0};
	model[4] = {64, 1024, 0};
	model[5] = {64, 1088, 0};
	model[6] = {512, 1152, 0};
	model[7] = {1024, 1664, 0};
	model[9] = {8, 2688, 0};
	model[10] = {8, 0, XSTATE_ATTR_SUPERVISOR};
	model[11] = {16, 0, XSTATE_ATTR_SUPERVISOR};
	model[17] = {64, 2752, XSTATE_ATTR_ALIGN64};
	model[18] = {8192, 2816, XSTATE_ATTR_ALIGN64};
}

void model_cpuid(u32 leaf_nr, u32 sub, u32 *a, u32 *b, u32 *c, u32 *d)
{
	ASSERT_EQ(leaf_nr, 0xdu);
	ASSERT_LT(sub, XFEATURE_MAX);
	*a = model[sub].size;
	*b = model[sub].offset;
	*c = model[sub].attr;
	*d = 0;
}

constexpr u64 bit(unsigned n) { return 1ULL << n; }
} // namespace

TEST(XstateLayout, OffsetsAndSizesInBothFormats)
{
	model_default();
	const u64 avx512 = 0x3 | bit(2) | bit(5) | bit(6) | bit(7) | bit(9); // 0x2e7
	const u64 amx = avx512 | bit(17) | bit(18);
	const u64 sup = avx512 | bit(10) | bit(11);
	struct xstate_table t;
	EXPECT_EQ(xstate_table_fill(&t, amx | sup, model_cpuid), 0u);
	EXPECT_EQ(t.offset[10], ~0u); // supervisor: no standard place

	struct row {
		u64 mask;
		unsigned nr;
		u32 standard, compacted;
	} rows[] = {
		{avx512, 0, 0, 0},       {avx512, 1, 160, 160},   {avx512, 2, 576, 576},
		{avx512, 5, 1088, 832},  {avx512, 7, 1664, 1408}, {avx512, 9, 2688, 2432},
		// 17 starts at the next 64-byte boundary after 9's 8 bytes.
		{amx, 17, 2752, 2496},   {amx, 18, 2816, 2560},
		{sup, 10, ~0u, 2440},    {sup, 11, ~0u, 2448},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.nr);
		EXPECT_EQ(xstate_table_offset(&t, r.mask, r.nr, false), r.standard);
		EXPECT_EQ(xstate_table_offset(&t, r.mask, r.nr, true), r.compacted);
	}
	// Without AVX-512 the later components move up in the compacted format.
	EXPECT_EQ(xstate_table_offset(&t, 0x3 | bit(2) | bit(9), 9, true), 832u);

	EXPECT_EQ(xstate_table_size(&t, 0x3, false), 576u);
	EXPECT_EQ(xstate_table_size(&t, 0x1, true), 576u);
	EXPECT_EQ(xstate_table_size(&t, avx512, false), 2696u);
	EXPECT_EQ(xstate_table_size(&t, avx512, true), 2440u);
	EXPECT_EQ(xstate_table_size(&t, amx, false), 11008u);
	EXPECT_EQ(xstate_table_size(&t, amx, true), 10752u);
	EXPECT_EQ(xstate_table_size(&t, sup, true), 2464u);
}

TEST(XstateLayout, MisorderedEnumerationIsNamed)
{
	model_default();
	model[9].offset = 1600; // below component 7's offset
	struct xstate_table t;
	EXPECT_EQ(xstate_table_fill(&t, 0x2e7, model_cpuid), 9u);
	model_default();
	EXPECT_EQ(xstate_table_fill(&t, 0x2e7, model_cpuid), 0u);
}

TEST(XstateLayout, CopyBetweenFormatsKeepsComponents)
{
	model_default();
	struct xstate_table t;
	const u64 mask = 0x3 | bit(2) | bit(9) | bit(17);
	xstate_table_fill(&t, mask, model_cpuid);
	std::vector<u8> standard(xstate_table_size(&t, mask, false), 0), compacted(xstate_table_size(&t, mask, true), 0xee);
	memset(standard.data() + 576, 0xa2, 256);
	memset(standard.data() + 2688, 0x99, 8);
	memset(standard.data() + 2752, 0x17, 64);

	// Component 17 is in its initial state: not copied.
	const u64 present = bit(2) | bit(9);
	xstate_table_copy(&t, compacted.data(), true, standard.data(), false, present, mask);
	EXPECT_EQ(compacted[576], 0xa2);
	EXPECT_EQ(compacted[576 + 255], 0xa2);
	EXPECT_EQ(compacted[832], 0x99);
	EXPECT_EQ(compacted[839], 0x99);
	EXPECT_EQ(compacted[896], 0xee); // 17's place untouched

	std::vector<u8> back(standard.size(), 0);
	xstate_table_copy(&t, back.data(), false, compacted.data(), true, present, mask);
	EXPECT_EQ(memcmp(back.data() + 576, standard.data() + 576, 256), 0);
	EXPECT_EQ(memcmp(back.data() + 2688, standard.data() + 2688, 8), 0);
	EXPECT_EQ(back[2752], 0);
}
