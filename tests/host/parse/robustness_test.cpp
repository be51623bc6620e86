// Random input through the parsers: every buffer is allocated at its exact
// size, so that AddressSanitizer reports any access past it, and every
// result is checked against what the parser may return.
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/string.h>
#include <kavro/cmdline.h>
#include <kavro/errno.h>
#include <kavro/hex.h>
#include <kavro/kstrtox.h>
#include <kavro/parser.h>
#include <kavro/string_helpers.h>
#include "host_layer.h"

namespace {

// A small deterministic generator: the same inputs on every run.
struct rng {
	u32 state;
	u32 next()
	{
		state ^= state << 13;
		state ^= state >> 17;
		state ^= state << 5;
		return state;
	}
	u32 below(u32 n) { return next() % n; }
};

// Text built mostly from characters the parsers care about.
std::string random_text(rng &r, size_t max_len)
{
	static const char alphabet[] = "0123456789abcdefxX+-=,\"% \t\n*?kKmMsdu\\";
	std::string s(r.below(max_len + 1), ' ');
	for (auto &c : s)
		c = r.below(8) ? alphabet[r.below(sizeof(alphabet) - 1)] : static_cast<char>(r.below(255) + 1);
	return s;
}

// A heap copy of exactly the text and its terminator.
std::unique_ptr<char[]> exact_copy(const std::string &s)
{
	std::unique_ptr<char[]> p(new char[s.size() + 1]);
	memcpy(p.get(), s.c_str(), s.size() + 1);
	return p;
}

constexpr int ROUNDS = 1500;

TEST(Robustness, StrictConvertersOnlyAcceptWholeNumbers)
{
	rng r{0x1234567};
	for (int i = 0; i < ROUNDS; i++) {
		const std::string s = random_text(r, 24);
		auto text = exact_copy(s);
		const unsigned int base = r.below(3) == 0 ? 0 : (r.below(2) ? 10 : 16);
		unsigned long long v = 0xabcdef;
		const int ret = kstrtoull(text.get(), base, &v);
		ASSERT_TRUE(ret == 0 || ret == -EINVAL || ret == -ERANGE) << s;
		if (ret) {
			ASSERT_EQ(v, 0xabcdefULL) << s;
			continue;
		}
		// An accepted text is digits after an optional sign and prefix,
		// with at most one newline at the end.
		const size_t body = s.back() == '\n' ? s.size() - 1 : s.size();
		ASSERT_EQ(s.find('\n'), s.back() == '\n' ? body : std::string::npos) << s;
		ASSERT_EQ(s.find_first_of(" \t,=-"), std::string::npos) << s;
		// The lenient reader agrees on the value.
		const char *digits = s[0] == '+' ? text.get() + 1 : text.get();
		char *end;
		ASSERT_EQ(simple_strtoull(digits, &end, base), v) << s;
		ASSERT_EQ(end, text.get() + body) << s;
	}
}

TEST(Robustness, EscapeThenUnescapeGivesTheBytesBack)
{
	rng r{0xfeed};
	for (int i = 0; i < ROUNDS; i++) {
		std::string in(r.below(40), '\0');
		for (auto &c : in)
			c = static_cast<char>(r.next());
		const unsigned int flags = r.below(2) ? ESCAPE_ANY : ESCAPE_HEX;
		const int need = string_escape_mem(in.data(), in.size(), nullptr, 0, flags, nullptr);
		std::unique_ptr<char[]> esc(new char[need + 1]);
		ASSERT_EQ(string_escape_mem(in.data(), in.size(), esc.get(), need, flags, nullptr), need);
		esc[need] = '\0';
		std::unique_ptr<char[]> out(new char[need + 1]);
		const int n = string_unescape(esc.get(), out.get(), need + 1, UNESCAPE_ANY);
		ASSERT_EQ(std::string(out.get(), n), in);
	}
}

TEST(Robustness, UnescapeStaysInsideItsBuffer)
{
	rng r{0xbeef};
	for (int i = 0; i < ROUNDS; i++) {
		const std::string s = random_text(r, 30);
		auto src = exact_copy(s);
		const size_t size = r.below(s.size() + 2) + 1;
		std::unique_ptr<char[]> dst(new char[size]);
		const int n = string_unescape(src.get(), dst.get(), size, UNESCAPE_ANY);
		ASSERT_LT(static_cast<size_t>(n), size);
		ASSERT_EQ(dst[n], '\0');
	}
}

TEST(Robustness, HexRoundTrip)
{
	rng r{77};
	for (int i = 0; i < 200; i++) {
		std::vector<u8> in(r.below(20));
		for (auto &b : in)
			b = r.next();
		std::unique_ptr<char[]> hex(new char[in.size() * 2 + 1]);
		*bin2hex(hex.get(), in.data(), in.size()) = '\0';
		std::vector<u8> back(in.size());
		ASSERT_EQ(hex2bin(back.data(), hex.get(), in.size()), 0);
		ASSERT_EQ(back, in);
	}
}

TEST(Robustness, CommandLineWordsAlwaysAdvance)
{
	rng r{0xc0ffee};
	for (int i = 0; i < ROUNDS; i++) {
		const std::string s = random_text(r, 40);
		auto text = exact_copy(s);
		char *args = text.get();
		int words = 0;
		while (*args) {
			char *param, *val;
			char *next = next_arg(args, &param, &val);
			ASSERT_GT(next, args) << s;
			ASSERT_LE(next, text.get() + s.size()) << s;
			ASSERT_GE(param, text.get());
			if (val) {
				ASSERT_GT(val, param);
				ASSERT_LE(val, text.get() + s.size());
			}
			args = next;
			ASSERT_LE(++words, 41) << s;
		}
	}
}

TEST(Robustness, IntegerListsStayInTheirArray)
{
	rng r{0x5eed};
	for (int i = 0; i < ROUNDS; i++) {
		const std::string s = random_text(r, 30);
		auto text = exact_copy(s);
		const int nints = r.below(6) + 1;
		std::unique_ptr<int[]> ints(new int[nints]);
		const char *rest = get_options(text.get(), nints, ints.get());
		ASSERT_GE(ints[0], 0) << s;
		ASSERT_LT(ints[0], nints) << s;
		ASSERT_GE(rest, text.get());
		ASSERT_LE(rest, text.get() + s.size());

		int counted;
		get_options(text.get(), 0, &counted);
		ASSERT_GE(counted, ints[0]) << s;
	}
}

TEST(Robustness, TokenCapturesLieInTheString)
{
	const struct match_token table[] = {
		{1, "a=%d"}, {2, "%u,%x"}, {3, "s=%s"}, {4, "%o%%%2s"}, {5, "k%d=%d%s"}, {0, nullptr},
	};
	rng r{0xaced};
	for (int i = 0; i < ROUNDS; i++) {
		std::string s = random_text(r, 16);
		if (r.below(2))
			s.insert(0, r.below(2) ? "a=" : "s=");
		auto text = exact_copy(s);
		substring_t args[MAX_OPT_ARGS];
		const int token = match_token(text.get(), table, args);
		ASSERT_GE(token, 0);
		ASSERT_LE(token, 5);
		ASSERT_EQ(std::string(text.get()), s) << "the string was changed";
		const int captured[] = {0, 1, 2, 1, 2, 3};
		for (int a = 0; a < captured[token]; a++) {
			ASSERT_GE(args[a].from, text.get()) << s;
			ASSERT_LE(args[a].from, args[a].to) << s;
			ASSERT_LE(args[a].to, text.get() + s.size()) << s;
			int v;
			const int ret = match_int(&args[a], &v);
			ASSERT_TRUE(ret == 0 || ret == -EINVAL || ret == -ERANGE);
		}
	}
}

TEST(Robustness, EarlyCommandLineSearchesStopAtTheLimit)
{
	rng r{0xdead};
	for (int i = 0; i < 200; i++) {
		// A full 2048-byte line without a terminator.
		std::unique_ptr<char[]> line(new char[2048]);
		for (int k = 0; k < 2048; k++) {
			const u32 x = r.below(10);
			line[k] = x < 2 ? ' ' : (x < 4 ? '=' : (x < 5 ? 'b' : 'a'));
		}
		const int pos = cmdline_find_option_bool(line.get(), "ab");
		ASSERT_GE(pos, 0);
		ASSERT_LE(pos, 2047);
		char buf[8];
		const int len = cmdline_find_option(line.get(), "a", buf, sizeof(buf));
		ASSERT_GE(len, -1);
		ASSERT_LT(len, 2048);
		if (len >= 0) {
			ASSERT_EQ(strlen(buf), static_cast<size_t>(len < 7 ? len : 7));
		}
	}
}

} // namespace
