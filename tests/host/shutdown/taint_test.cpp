#include <gtest/gtest.h>
#include <string>

#include <kavro/bug.h>
#include <kavro/panic.h>

namespace {

std::string text(unsigned long mask, bool verbose)
{
	char buf[TAINT_TEXT_VERBOSE_SIZE];
	return format_taint(buf, sizeof(buf), mask, verbose);
}

TEST(TaintText, LettersAndNamesFollowTheBitNumbers)
{
	std::string letters;
	for (unsigned i = 1; i < TAINT_FLAGS_COUNT; i++)
		letters += taint_flags[i].c_true;
	EXPECT_EQ(letters, "FSRMBUDAWCIOELKXTN");
	EXPECT_STREQ(taint_flags[TAINT_WARN].desc, "WARN");
	EXPECT_STREQ(taint_flags[TAINT_OVERRIDDEN_ACPI_TABLE].desc, "OVERRIDDEN_ACPI_TABLE");
	EXPECT_TRUE(taint_flags[TAINT_TEST].module);
	EXPECT_FALSE(taint_flags[TAINT_DIE].module);
}

TEST(TaintText, PlainAndVerboseForms)
{
	struct {
		unsigned long mask;
		const char *plain;
		const char *verbose;
	} cases[] = {
		{0, "Not tainted", "Not tainted"},
		{1UL << 0, "Not tainted", "Not tainted"}, // bit 0 is reserved
		{1UL << TAINT_WARN, "Tainted:         W         ", "Tainted: [W]=WARN"},
		{(1UL << TAINT_FORCED_MODULE) | (1UL << TAINT_TEST), "Tainted: F                N",
		 "Tainted: [F]=FORCED_MODULE, [N]=TEST"},
		{1UL << 25, "Not tainted", "Not tainted"}, // beyond the defined flags
	};
	for (const auto &c : cases) {
		EXPECT_EQ(text(c.mask, false), c.plain) << c.mask;
		EXPECT_EQ(text(c.mask, true), c.verbose) << c.mask;
	}
}

TEST(TaintText, EveryFlagFitsTheBuffer)
{
	const std::string all = text(TAINT_DEFINED_MASK, true);
	EXPECT_EQ(all.rfind("[N]=TEST"), all.size() - 8);
	EXPECT_EQ(all.find("Tainted: [F]=FORCED_MODULE, [S]=CPU_OUT_OF_SPEC, "), 0u);
	char plain[TAINT_TEXT_SIZE];
	EXPECT_STREQ(format_taint(plain, sizeof(plain), TAINT_DEFINED_MASK, false), "Tainted: FSRMBUDAWCIOELKXTN");
}

} // namespace
