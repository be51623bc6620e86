// Symbol lookups over a table that gen-kallsyms built from a fixed listing
// (kallsyms-listing.txt): nearest symbol, offset and size, aliases, name
// lookups and addresses outside the covered text.
#include <string>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/kallsyms.h>

extern const unsigned test_kallsyms_num_syms, test_kallsyms_relative_base;
extern const unsigned test_kallsyms_offsets[], test_kallsyms_markers[];
extern const unsigned char test_kallsyms_names[], test_kallsyms_seqs_of_names[];

namespace {

const struct kallsyms_table table = {
	&test_kallsyms_num_syms, test_kallsyms_names, test_kallsyms_markers, test_kallsyms_offsets,
	&test_kallsyms_relative_base, test_kallsyms_seqs_of_names,
	reinterpret_cast<const void *>(0xc1000000), reinterpret_cast<const void *>(0xc1000400),
	reinterpret_cast<const void *>(0xc2000000), reinterpret_cast<const void *>(0xc2000100),
};

std::string print(unsigned long addr, bool offset = true, int adjust = 0)
{
	char buf[KSYM_SYMBOL_LEN];
	kallsyms_table_sprint(&table, buf, addr, offset, adjust);
	return buf;
}

TEST(Kallsyms, OnlyTextSymbolsInTheRangesAreKept)
{
	// _stext, startup_32, early_helper, alpha, alpha_alias, beta, gamma,
	// long_x..., twin, twin, _sinittext, init_first, init_second.
	EXPECT_EQ(test_kallsyms_num_syms, 13u);
	EXPECT_EQ(test_kallsyms_relative_base, 0xc1000000u);
}

TEST(Kallsyms, AddressesPrintAsNearestSymbol)
{
	const struct {
		unsigned long addr;
		const char *text;
	} cases[] = {
		{0xc1000040, "early_helper+0x0/0xc0"},
		{0xc10000ff, "early_helper+0xbf/0xc0"},
		// Aliases: the first in the table wins; the size runs to the next
		// higher address.
		{0xc1000100, "alpha+0x0/0x80"},
		{0xc1000190, "beta+0x10/0x80"},
		// A data symbol at the same address is not in the table.
		{0xc1000200, "gamma+0x0/0x80"},
		// Two local symbols of the same name stay apart.
		{0xc1000384, "twin+0x4/0x80"},
		// The last text symbol runs to the end of text.
		{0xc10003ff, "twin+0x7f/0x80"},
		// Start-up text, with the last symbol ending at its end; the
		// anonymous namespace is dropped from names.
		{0xc2000000, "_sinittext+0x0/0x50"},
		{0xc2000060, "init_second+0x10/0xb0"},
		// Outside the covered ranges.
		{0xc1000400, "0xc1000400"},
		{0xc0ffffff, "0xc0ffffff"},
		{0xc2000100, "0xc2000100"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(print(c.addr), c.text) << std::hex << c.addr;
	EXPECT_EQ(print(0xc1000184, false), "beta");
	// A name of 150 characters takes a two-byte length; the records after
	// it still decode.
	EXPECT_EQ(print(0xc1000290), "long_" + std::string(145, 'x') + "+0x10/0x80");
}

TEST(Kallsyms, BacktraceAttributesReturnAddressToCaller)
{
	// A call as the last instruction of early_helper returns to alpha's start.
	EXPECT_EQ(print(0xc1000100, true, -1), "early_helper+0xc0/0xc0");
	EXPECT_EQ(print(0xc1000100, true, 0), "alpha+0x0/0x80");
	// Below the first symbol the unadjusted address prints.
	EXPECT_EQ(print(0xc1000000, true, -1), "0xc1000000");
}

TEST(Kallsyms, LookupByName)
{
	unsigned start, end;

	ASSERT_EQ(kallsyms_table_lookup_names(&table, "twin", &start, &end), 0);
	EXPECT_EQ(end, start + 1);
	EXPECT_EQ(kallsyms_table_sym_address(&table, kallsyms_table_name_seq(&table, start)), 0xc1000300ul);
	EXPECT_EQ(kallsyms_table_sym_address(&table, kallsyms_table_name_seq(&table, end)), 0xc1000380ul);

	ASSERT_EQ(kallsyms_table_lookup_names(&table, "init_second", &start, &end), 0);
	EXPECT_EQ(start, end);
	EXPECT_EQ(kallsyms_table_sym_address(&table, kallsyms_table_name_seq(&table, start)), 0xc2000050ul);

	for (const char *absent : {"not_text", "_etext", "twi", "twins", "", "zzz"})
		EXPECT_EQ(kallsyms_table_lookup_names(&table, absent, &start, &end), -ESRCH) << absent;
}

TEST(Kallsyms, ExpandGivesTypeAndName)
{
	char name[KSYM_NAME_LEN], type;
	unsigned long size, offset;
	unsigned pos;

	ASSERT_TRUE(kallsyms_table_lookup(&table, 0xc1000180, &size, &offset, &pos));
	kallsyms_table_expand_symbol(&table, pos, name, sizeof(name), &type);
	EXPECT_STREQ(name, "beta");
	EXPECT_EQ(type, 't');
	// A short buffer cuts the name.
	kallsyms_table_expand_symbol(&table, pos, name, 3, &type);
	EXPECT_STREQ(name, "be");
}

} // namespace
