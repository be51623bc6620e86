#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <kavro/glob.h>
#include <kavro/string.h>
#include "host_layer.h"

namespace {

struct glob_case {
	const char *pat, *str;
	bool match;
};

const glob_case glob_cases[] = {
	// Literals, "?" and the end of the string.
	{"abc", "abc", true}, {"abc", "abcd", false}, {"abcd", "abc", false}, {"", "", true},
	{"", "a", false}, {"a?c", "abc", true}, {"a?c", "ac", false}, {"?", "", false},
	// "*": empty runs, trailing, and restarts after a mismatch.
	{"*", "", true}, {"*", "anything", true}, {"a*", "a", true}, {"*c", "abc", true},
	{"*c", "abd", false}, {"a*b*c", "aXbYbZc", true}, {"a*b*c", "aXbYbZ", false},
	{"*ab", "aab", true}, {"*aab", "aaab", true}, {"**a", "a", true}, {"a*?", "a", false},
	// Classes, ranges and inversion.
	{"*[!0-9]", "abc", true}, {"*[!0-9]", "ab1", false}, {"[a-]x", "-x", true},
	{"[a-]x", "ax", true}, {"[a-]x", "bx", false}, {"[]]", "]", true}, {"[!]]", "]", false},
	{"[!]]", "a", true}, {"[a-c]", "b", true}, {"[a-c]", "d", false}, {"[c-a]", "b", false},
	{"[abc]d", "cd", true}, {"x[!a]", "x", false},
	// Malformed classes are a literal "[".
	{"[ab", "[ab", true}, {"[ab", "a", false}, {"[a-", "[a-", true},
	// Escapes.
	{"a\\*b", "a*b", true}, {"a\\*b", "axb", false}, {"\\?", "?", true}, {"\\?", "x", false},
	{"a\\", "a", true}, {"a\\", "a\\", false},
};

TEST(GlobMatch, PatternTable)
{
	for (const auto &c : glob_cases)
		EXPECT_EQ(glob_match(c.pat, c.str), c.match) << c.pat << " vs " << c.str;
}

// The string is given with exactly its length, in a heap block of that
// size, so that a read past it is caught.
TEST(GlobMatch, LengthBoundedStringIsNotReadPastItsEnd)
{
	for (const auto &c : glob_cases) {
		size_t n = strlen(c.str);
		char *s = static_cast<char *>(::malloc(n ? n : 1));
		::memcpy(s, c.str, n);
		EXPECT_EQ(glob_match_len(c.pat, s, n), c.match) << c.pat << " vs " << c.str;
		::free(s);
	}
	// Only the first len bytes count; a NUL inside them is a character.
	EXPECT_TRUE(glob_match_len("ab", "abc", 2));
	EXPECT_FALSE(glob_match_len("abc", "abc", 2));
	EXPECT_TRUE(glob_match_len("a*", "a\0b", 3));
	EXPECT_FALSE(glob_match_len("a", "a\0", 2));
	EXPECT_TRUE(glob_match_len("a?", "a\0", 2));
}

} // namespace
