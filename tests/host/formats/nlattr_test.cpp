#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/jiffies.h>
#include <kavro/slab.h>
#include <net/netlink.h>

#include "host_layer.h"

namespace {

using bytes = std::vector<uint8_t>;
using T = nla_policy_type;

// One attribute in wire form: header, payload, zero padding.
bytes attr(uint16_t type, const bytes &payload, int pad = -1)
{
	bytes b(4);
	const uint16_t len = static_cast<uint16_t>(4 + payload.size());
	memcpy(&b[0], &len, 2);
	memcpy(&b[2], &type, 2);
	b.insert(b.end(), payload.begin(), payload.end());
	const size_t padding = pad >= 0 ? static_cast<size_t>(pad) : (4 - b.size() % 4) % 4;
	b.insert(b.end(), padding, 0);
	return b;
}

template <typename V>
bytes val(V v)
{
	bytes b(sizeof(v));
	memcpy(b.data(), &v, sizeof(v));
	return b;
}

bytes str(const char *s, bool nul)
{
	bytes b(s, s + strlen(s));
	if (nul)
		b.push_back(0);
	return b;
}

bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// The stream is copied into a heap block of exactly its size, so that the
// sanitizer sees any read past its end.
struct stream {
	uint8_t *p;
	int len;
	explicit stream(const bytes &b) : p(static_cast<uint8_t *>(malloc(b.size() ? b.size() : 1))), len(int(b.size()))
	{
		memcpy(p, b.data(), b.size());
	}
	~stream() { free(p); }
	const nlattr *head() const { return reinterpret_cast<const nlattr *>(p); }
};

// Starts a fresh rate-limit window and an empty log.
void fresh_log()
{
	jiffies = jiffies + 10000;
	host::printk_clear();
}

bool logged(const char *text) { return strstr(host::printk_log(), text) != nullptr; }

int validate(const bytes &b, int maxtype, const nla_policy *pol, unsigned flags, netlink_ext_ack *ext = nullptr)
{
	stream s(b);
	return __nla_validate(s.head(), s.len, maxtype, pol, flags, ext);
}

// A policy with one entry per kind of check the tests use.
enum {
	A_U8 = 1, A_U32, A_STR4, A_FLAG, A_NUL, A_BIN, A_S8R, A_BE16M, A_VU, A_VS, A_BITS, A_REF, A_REFMSG, A_ANY,
	A_RPTR, A_BINLEN, A_MAX16, A_MIN8, A_MS, A_NEST, A_LIST, A_FN, A_S64, A_U64M, A_BIGMIN, A__MAX = A_BIGMIN
};

const netlink_range_validation big_range = {1000, 5000};
const nla_policy inner_policy[3] = {
	{},
	nla_policy_of(T::u32),
	nla_policy_range(T::u8, 1, 3),
};

int odd_only(const nlattr *a, netlink_ext_ack *ext)
{
	if (nla_get_u32(a) % 2 == 0) {
		nl_set_err_msg_attr(ext, a, "even value");
		return -EDOM;
	}
	return 0;
}

const nla_policy policy[A__MAX + 1] = {
	{},
	nla_policy_range(T::u8, 10, 20),                        // A_U8
	nla_policy_of(T::u32),                                  // A_U32
	nla_policy_of(T::string, 4),                            // A_STR4
	nla_policy_of(T::flag),                                 // A_FLAG
	nla_policy_of(T::terminated_string, 4),                 // A_NUL
	nla_policy_of(T::binary, 6),                            // A_BIN
	nla_policy_range(T::s8, -5, 5),                         // A_S8R
	nla_policy_mask(T::be16, 0x00f0),                       // A_BE16M
	nla_policy_max(T::var_unsigned, 100),                   // A_VU
	nla_policy_min(T::var_signed, -10),                     // A_VS
	nla_policy_bitfield32(0x0f),                            // A_BITS
	nla_policy_refused(),                                   // A_REF
	nla_policy_refused("no longer supported"),              // A_REFMSG
	nla_policy_of(T::any, 2),                               // A_ANY
	nla_policy_full_range(T::u32, &big_range),              // A_RPTR
	nla_policy_range(T::binary, 2, 4, nla_check::range_lenient_long), // A_BINLEN
	nla_policy_max(T::u16, 300),                            // A_MAX16
	nla_policy_min(T::u8, 8),                               // A_MIN8
	nla_policy_of(T::milliseconds),                         // A_MS
	nla_policy_nested(inner_policy, 2),                     // A_NEST
	nla_policy_nested(inner_policy, 2, T::nested_list),     // A_LIST
	nla_policy_validate_fn(T::u32, odd_only),               // A_FN
	nla_policy_of(T::s64),                                  // A_S64
	nla_policy_mask(T::u64, 0xff00ff00u),                   // A_U64M
	[] {                                                    // A_BIGMIN: bound below the type's width
		nla_policy p = nla_policy_range(T::u32, 0, 10);
		p.length_bound = 1;
		return p;
	}(),
};

struct vcase {
	const char *what;
	bytes stream;
	unsigned flags;
	int err;
	const char *msg; // expected error-report message, or null
	bool policy_set; // the report names the policy entry
};

TEST(NlattrValidate, PolicyTypesAndChecks)
{
	const vcase cases[] = {
		{"u8 in range", attr(A_U8, val<uint8_t>(15)), nl_validate::strict, 0, nullptr, false},
		{"u8 below range", attr(A_U8, val<uint8_t>(9)), 0, -ERANGE, "integer out of range", true},
		{"u8 above range", attr(A_U8, val<uint8_t>(21)), 0, -ERANGE, "integer out of range", true},
		{"u32 short", attr(A_U32, val<uint16_t>(1)), 0, -ERANGE, "Attribute failed policy validation", true},
		{"u32 short strict", attr(A_U32, val<uint16_t>(1)), nl_validate::strict, -EINVAL,
		 "invalid attribute length", true},
		{"u32 long liberal", attr(A_U32, val<uint64_t>(1)), 0, 0, nullptr, false},
		{"string at bound with NUL", attr(A_STR4, str("abcd", true)), nl_validate::strict, 0, nullptr, false},
		{"string at bound without NUL", attr(A_STR4, str("abcd", false)), 0, 0, nullptr, false},
		{"string over bound", attr(A_STR4, str("abcde", false)), 0, -ERANGE, "Attribute failed policy validation",
		 true},
		{"string over bound with NUL", attr(A_STR4, str("abcde", true)), 0, -ERANGE, nullptr, true},
		{"empty string", attr(A_STR4, {}), 0, -ERANGE, nullptr, true},
		{"flag empty", attr(A_FLAG, {}), nl_validate::strict, 0, nullptr, false},
		{"flag with byte", attr(A_FLAG, {1}), 0, -ERANGE, "Attribute failed policy validation", true},
		{"terminated ok", attr(A_NUL, str("ab", true)), 0, 0, nullptr, false},
		{"terminated missing NUL", attr(A_NUL, str("ab", false)), 0, -EINVAL,
		 "Attribute failed policy validation", true},
		{"terminated NUL beyond bound+1", attr(A_NUL, str("abcdef", true)), 0, -EINVAL, nullptr, true},
		{"terminated NUL at bound+1", attr(A_NUL, str("abcd", true)), 0, 0, nullptr, false},
		{"terminated empty", attr(A_NUL, {}), 0, -EINVAL, nullptr, true},
		{"binary at bound", attr(A_BIN, bytes(6, 7)), 0, 0, nullptr, false},
		{"binary over bound", attr(A_BIN, bytes(7, 7)), 0, -ERANGE, nullptr, true},
		{"s8 negative in range", attr(A_S8R, val<int8_t>(-5)), 0, 0, nullptr, false},
		{"s8 below range", attr(A_S8R, val<int8_t>(-6)), 0, -ERANGE, "integer out of range", true},
		{"be16 within mask", attr(A_BE16M, {0x00, 0x30}), 0, 0, nullptr, false},
		{"be16 reserved bit", attr(A_BE16M, {0x01, 0x30}), 0, -EINVAL, "reserved bit set", false},
		{"var_unsigned 4 bytes", attr(A_VU, val<uint32_t>(100)), 0, 0, nullptr, false},
		{"var_unsigned 8 bytes over max", attr(A_VU, val<uint64_t>(101)), 0, -ERANGE, "integer out of range",
		 true},
		{"var_unsigned 2 bytes", attr(A_VU, val<uint16_t>(1)), 0, -EINVAL, "invalid attribute length", true},
		{"var_signed 8 bytes at min", attr(A_VS, val<int64_t>(-10)), 0, 0, nullptr, false},
		{"var_signed 4 bytes below min", attr(A_VS, val<int32_t>(-11)), 0, -ERANGE, nullptr, true},
		{"bits ok", attr(A_BITS, cat({val<uint32_t>(0x3), val<uint32_t>(0x7)})), 0, 0, nullptr, false},
		{"bits selector outside mask", attr(A_BITS, cat({val<uint32_t>(0), val<uint32_t>(0x10)})), 0, -EINVAL,
		 "Attribute failed policy validation", true},
		{"bits value outside selector", attr(A_BITS, cat({val<uint32_t>(0x8), val<uint32_t>(0x7)})), 0,
		 -EINVAL, nullptr, true},
		{"bits short", attr(A_BITS, val<uint32_t>(1)), 0, -ERANGE, nullptr, true},
		{"refused", attr(A_REF, {}), 0, -EINVAL, "Attribute failed policy validation", true},
		{"refused with message", attr(A_REFMSG, {}), 0, -EINVAL, "no longer supported", false},
		{"any at minimum", attr(A_ANY, {1, 2}), 0, 0, nullptr, false},
		{"any short", attr(A_ANY, {1}), 0, -ERANGE, nullptr, true},
		{"any rejected", attr(A_ANY, {1, 2}), nl_validate::reject_any, -EINVAL, "Unsupported attribute", false},
		{"indirect range in", attr(A_RPTR, val<uint32_t>(5000)), 0, 0, nullptr, false},
		{"indirect range out", attr(A_RPTR, val<uint32_t>(999)), 0, -ERANGE, "integer out of range", true},
		{"lenient binary too long", attr(A_BINLEN, bytes(5, 0)), 0, 0, nullptr, false},
		{"lenient binary too long strict", attr(A_BINLEN, bytes(5, 0)), nl_validate::exact_lengths, -EINVAL,
		 "invalid attribute length", true},
		{"lenient binary too short", attr(A_BINLEN, bytes(1, 0)), 0, -ERANGE,
		 "binary attribute size out of range", true},
		{"u16 max", attr(A_MAX16, val<uint16_t>(301)), 0, -ERANGE, nullptr, true},
		{"u8 min", attr(A_MIN8, val<uint8_t>(7)), 0, -ERANGE, nullptr, true},
		{"milliseconds short", attr(A_MS, val<uint32_t>(1)), 0, -ERANGE, nullptr, true},
		{"function accepts", attr(A_FN, val<uint32_t>(3)), 0, 0, nullptr, false},
		{"function refuses", attr(A_FN, val<uint32_t>(4)), 0, -EDOM, "even value", false},
		{"s64 ok", attr(A_S64, val<int64_t>(-1)), 0, 0, nullptr, false},
		{"u64 mask high bits", attr(A_U64M, val<uint64_t>(1ull << 40)), 0, -EINVAL, "reserved bit set", false},
		{"u32 bound below width", attr(A_BIGMIN, val<uint16_t>(1), 0), 0, -ERANGE, nullptr, true},
		{"nested empty", attr(A_NEST | NLA_F_NESTED, {}), nl_validate::strict, 0, nullptr, false},
		{"nested short", attr(A_NEST, {1, 2}), 0, -ERANGE, nullptr, true},
		{"nested inner error", attr(A_NEST, attr(2, val<uint8_t>(9))), 0, -ERANGE, "integer out of range", true},
		{"nested flag missing", attr(A_NEST, attr(1, val<uint32_t>(1))), nl_validate::check_nested_flag, -EINVAL,
		 "NLA_F_NESTED is missing", true},
		{"nested flag unexpected", attr(A_U32 | NLA_F_NESTED, val<uint32_t>(1)), nl_validate::check_nested_flag,
		 -EINVAL, "NLA_F_NESTED not expected", true},
		{"any may carry nested flag", attr(A_ANY | NLA_F_NESTED, {1, 2}), nl_validate::check_nested_flag, 0,
		 nullptr, false},
		{"list ok", attr(A_LIST | NLA_F_NESTED, cat({attr(1, attr(2, val<uint8_t>(2))), attr(2, {})})),
		 nl_validate::strict, 0, nullptr, false},
		{"list element too short", attr(A_LIST, cat({attr(1, attr(2, val<uint8_t>(2))), attr(2, {1, 2})})), 0,
		 -ERANGE, "Array element too short", true},
		{"list element invalid", attr(A_LIST, attr(1, attr(2, val<uint8_t>(4)))), 0, -ERANGE,
		 "integer out of range", true},
		{"unknown skipped", attr(A__MAX + 1, {1}), 0, 0, nullptr, false},
		{"unknown rejected", attr(A__MAX + 1, {1}), nl_validate::reject_unknown, -EINVAL,
		 "Unknown attribute type", false},
		{"type 0 skipped", attr(0, {1}), 0, 0, nullptr, false},
		{"type 0 rejected", attr(0, {1}), nl_validate::reject_unknown, -EINVAL, "Unknown attribute type", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		stream s(c.stream);
		netlink_ext_ack ext = {};
		EXPECT_EQ(__nla_validate(s.head(), s.len, A__MAX, policy, c.flags, &ext), c.err);
		if (c.msg) {
			EXPECT_STREQ(ext._msg, c.msg);
		}
		if (c.err && c.err != -EDOM) {
			ASSERT_NE(ext._msg, nullptr);
			ASSERT_NE(ext.bad_attr, nullptr);
			// The report points into the stream.
			EXPECT_GE(reinterpret_cast<const uint8_t *>(ext.bad_attr), s.p);
			EXPECT_LT(reinterpret_cast<const uint8_t *>(ext.bad_attr), s.p + s.len);
			EXPECT_EQ(ext.policy != nullptr, c.policy_set);
		}
		if (!c.err) {
			EXPECT_EQ(ext._msg, nullptr);
		}
	}
}

// A bit-selector policy whose valid mask is empty accepts nothing, not even
// an all-zero value and selector.
TEST(NlattrValidate, EmptyBitSelectorMaskRefusesEverything)
{
	const nla_policy none[2] = {{}, nla_policy_bitfield32(0)};
	EXPECT_EQ(validate(attr(1, cat({val<uint32_t>(0), val<uint32_t>(0)})), 1, none, 0), -EINVAL);
	EXPECT_EQ(validate(attr(1, cat({val<uint32_t>(0), val<uint32_t>(1)})), 1, none, 0), -EINVAL);
}

TEST(NlattrValidate, ExactLengthWarningIsLoggedInLiberalMode)
{
	fresh_log();
	netlink_ext_ack ext = {};
	EXPECT_EQ(validate(attr(A_U32, val<uint16_t>(1)), A__MAX, policy, 0, &ext), -ERANGE);
	EXPECT_TRUE(logged("\0014netlink: 'swapper/0': attribute type 2 has an invalid length.\n"));

	// A lenient over-long binary warns with the attribute's type as well.
	fresh_log();
	EXPECT_EQ(validate(attr(A_BINLEN, bytes(5, 0)), A__MAX, policy, 0), 0);
	EXPECT_TRUE(logged("attribute type 16 has an invalid length.\n"));
}

TEST(NlattrValidate, LeftoverBytes)
{
	const bytes b = cat({attr(A_U32, val<uint32_t>(1)), bytes{1, 2, 3}});
	netlink_ext_ack ext = {};

	fresh_log();
	EXPECT_EQ(validate(b, A__MAX, policy, 0, &ext), 0);
	EXPECT_STREQ(ext._msg, "bytes leftover after parsing attributes");
	EXPECT_TRUE(logged("\0014netlink: 3 bytes leftover after parsing attributes in process `swapper/0'.\n"));

	fresh_log();
	ext = {};
	EXPECT_EQ(validate(b, A__MAX, policy, nl_validate::reject_trailing, &ext), -EINVAL);
	EXPECT_STREQ(ext._msg, "bytes leftover after parsing attributes");
	EXPECT_TRUE(logged("3 bytes leftover"));

	// An attribute claiming more than remains stops the walk: all of it is leftover.
	bytes bad = attr(A_U32, val<uint32_t>(1));
	bad[0] = 12;
	fresh_log();
	EXPECT_EQ(validate(bad, A__MAX, policy, nl_validate::strict), -EINVAL);
	EXPECT_TRUE(logged("8 bytes leftover"));
}

TEST(NlattrValidate, WarningsAreRateLimited)
{
	fresh_log();
	for (int i = 0; i < 15; i++)
		validate(cat({attr(A_U32, val<uint32_t>(1)), bytes{1}}), A__MAX, policy, 0);
	int n = 0;
	for (const char *p = host::printk_log(); (p = strstr(p, "leftover after")); p++)
		n++;
	EXPECT_EQ(n, 10);
}

// A policy that nests into itself, with a u32 leaf.
extern const nla_policy rec_policy[3];
const nla_policy rec_policy[3] = {{}, nla_policy_nested(rec_policy, 2), nla_policy_of(T::u32)};

bytes nest_chain(int levels)
{
	bytes b = attr(2, val<uint32_t>(7));
	for (int i = 0; i < levels; i++)
		b = attr(1 | NLA_F_NESTED, b);
	return b;
}

TEST(NlattrValidate, RecursionDepth)
{
	netlink_ext_ack ext = {};
	EXPECT_EQ(validate(nest_chain(9), 2, rec_policy, nl_validate::strict, &ext), 0);
	EXPECT_EQ(validate(nest_chain(10), 2, rec_policy, nl_validate::strict, &ext), -EINVAL);
	EXPECT_STREQ(ext._msg, "allowed policy recursion depth exceeded");
	// The leaf at depth 9 is still validated.
	bytes bad = attr(2, val<uint16_t>(7));
	for (int i = 0; i < 9; i++)
		bad = attr(1 | NLA_F_NESTED, bad);
	EXPECT_EQ(validate(bad, 2, rec_policy, nl_validate::strict, &ext), -EINVAL);
	EXPECT_STREQ(ext._msg, "invalid attribute length");
}

TEST(NlattrValidate, StrictFromType)
{
	nla_policy pol[4] = {nla_policy_strict_from(2), nla_policy_of(T::u32), nla_policy_of(T::u32),
			     nla_policy_of(T::u32)};
	// Below the threshold the caller's liberal mode holds.
	EXPECT_EQ(validate(attr(1, val<uint64_t>(1)), 3, pol, 0), 0);
	// From it on, exact lengths are enforced.
	EXPECT_EQ(validate(attr(2, val<uint64_t>(1)), 3, pol, 0), -EINVAL);
	EXPECT_EQ(validate(attr(3, val<uint64_t>(1)), 3, pol, 0), -EINVAL);
	// ...and so is the nested flag on nested streams below such an attribute.
	nla_policy outer[2] = {nla_policy_strict_from(1), nla_policy_nested(inner_policy, 2)};
	EXPECT_EQ(validate(attr(1 | NLA_F_NESTED, attr(1 | NLA_F_NESTED, val<uint32_t>(1))), 1, outer, 0), -EINVAL);
}

TEST(NlattrParse, TableHoldsLastOfEachType)
{
	const bytes b = cat({attr(A_U32, val<uint32_t>(1)), attr(A_FLAG, {}), attr(A_U32, val<uint32_t>(2)),
			     attr(A__MAX + 3, {9})});
	stream s(b);
	nlattr *tb[A__MAX + 1];
	memset(tb, 0xa5, sizeof(tb));
	ASSERT_EQ(__nla_parse(tb, A__MAX, s.head(), s.len, policy, 0, nullptr), 0);
	for (int i = 0; i <= A__MAX; i++)
		if (i != A_U32 && i != A_FLAG) {
			EXPECT_EQ(tb[i], nullptr) << i;
		}
	ASSERT_NE(tb[A_U32], nullptr);
	EXPECT_EQ(nla_get_u32(tb[A_U32]), 2u);
	EXPECT_TRUE(nla_get_flag(tb[A_FLAG]));

	// Strict parse refuses the unknown type; without a policy nothing is checked.
	EXPECT_EQ(nla_parse(tb, A__MAX, s.head(), s.len, policy, nullptr), -EINVAL);
	EXPECT_EQ(__nla_parse(tb, A__MAX, s.head(), s.len, nullptr, nl_validate::liberal, nullptr), 0);

	// The nested parse wants the nested flag.
	const bytes n = attr(5 | NLA_F_NESTED, attr(1, val<uint32_t>(4)));
	stream ns(n);
	nlattr *itb[3];
	ASSERT_EQ(nla_parse_nested(itb, 2, ns.head(), inner_policy, nullptr), 0);
	EXPECT_EQ(nla_get_u32(itb[1]), 4u);
	EXPECT_EQ(itb[2], nullptr);
}

TEST(NlattrPolicy, EffectiveRanges)
{
	netlink_range_validation r;
	netlink_range_validation_signed rs;
	const struct {
		nla_policy pol;
		uint64_t min, max;
	} u[] = {
		{nla_policy_of(T::u8), 0, 255},
		{nla_policy_of(T::be16), 0, 65535},
		{nla_policy_of(T::binary), 0, 65535},
		{nla_policy_of(T::be32), 0, 0xffffffffu},
		{nla_policy_of(T::milliseconds), 0, ~0ull},
		{nla_policy_range(T::u32, 3, 9), 3, 9},
		{nla_policy_min(T::u16, 7), 7, 65535},
		{nla_policy_max(T::var_unsigned, 7), 0, 7},
		{nla_policy_full_range(T::u64, &big_range), 1000, 5000},
	};
	for (const auto &c : u) {
		nla_get_range_unsigned(&c.pol, &r);
		EXPECT_EQ(r.min, c.min);
		EXPECT_EQ(r.max, c.max);
	}
	const struct {
		nla_policy pol;
		int64_t min, max;
	} s[] = {
		{nla_policy_of(T::s8), -128, 127},
		{nla_policy_of(T::s16), -32768, 32767},
		{nla_policy_of(T::s32), INT32_MIN, INT32_MAX},
		{nla_policy_of(T::var_signed), INT64_MIN, INT64_MAX},
		{nla_policy_range(T::s16, -3, 9), -3, 9},
		{nla_policy_max(T::s64, -2), INT64_MIN, -2},
	};
	for (const auto &c : s) {
		nla_get_range_signed(&c.pol, &rs);
		EXPECT_EQ(rs.min, c.min);
		EXPECT_EQ(rs.max, c.max);
	}

	// Types without ranges and negative bounds for unsigned types are reported.
	host::printk_clear();
	const int warns = host::warn_count();
	const nla_policy bad = nla_policy_range(T::u8, -1, 5);
	nla_get_range_unsigned(&bad, &r);
	const nla_policy str_pol = nla_policy_of(T::string);
	nla_get_range_signed(&str_pol, &rs);
	EXPECT_GE(host::warn_count(), warns + 2);

	// A range check on a type without ranges fails rather than guessing.
	nla_policy flagrange[2] = {{}, nla_policy_range(T::flag, 0, 1)};
	EXPECT_EQ(validate(attr(1, {}), 1, flagrange, 0), -EINVAL);
}

TEST(NlattrPolicy, PolicyLen)
{
	const nla_policy p[] = {
		nla_policy_of(T::u8),     // exact 1 -> 8
		nla_policy_of(T::string, 10), // bound 10 -> 16
		nla_policy_of(T::milliseconds), // minimum 8 -> 12
		nla_policy_of(T::flag),   // nothing
		nla_policy_of(T::u64),    // exact 8 -> 12
	};
	EXPECT_EQ(nla_policy_len(p, 5), 8 + 16 + 12 + 12);
	EXPECT_EQ(nla_policy_len(p, 2), 24);
	EXPECT_EQ(nla_policy_len(p, 0), 0);
}

TEST(NlattrAccess, FindCopyCompare)
{
	const bytes b = cat({attr(1, str("abc", true)), attr(2 | NLA_F_NESTED, val<uint32_t>(5)),
			     attr(2, val<uint32_t>(6))});
	stream s(b);
	const nlattr *a2 = nla_find(s.head(), s.len, 2);
	ASSERT_NE(a2, nullptr);
	EXPECT_EQ(nla_get_u32(a2), 5u);
	EXPECT_EQ(nla_find(s.head(), s.len, 3), nullptr);
	EXPECT_EQ(nla_find(s.head(), 3, 1), nullptr);

	const nlattr *a1 = nla_find(s.head(), s.len, 1);
	uint8_t dst[8];
	memset(dst, 0xee, sizeof(dst));
	EXPECT_EQ(nla_memcpy(dst, a1, 6), 4);
	EXPECT_EQ(memcmp(dst, "abc\0\0\0\xee", 7), 0);
	EXPECT_EQ(nla_memcpy(dst, a1, 2), 2);
	EXPECT_EQ(nla_memcpy(dst, a1, 0), 0);

	EXPECT_EQ(nla_memcmp(a1, "abc", 4), 0);
	EXPECT_LT(nla_memcmp(a1, "abd", 4), 0);
	EXPECT_EQ(nla_memcmp(a1, "abc", 3), 1);
	EXPECT_EQ(nla_strcmp(a1, "abc"), 0);
	EXPECT_EQ(nla_strcmp(a1, "ab"), 1);
	EXPECT_GT(nla_strcmp(a1, "abb"), 0);

	// Any number of trailing NULs is ignored by the text comparison.
	stream z(attr(1, {'x', 'y', 0, 0, 0}));
	EXPECT_EQ(nla_strcmp(z.head(), "xy"), 0);
	stream e(attr(1, {}));
	EXPECT_EQ(nla_strcmp(e.head(), ""), 0);
}

TEST(NlattrAccess, StrscpyAndStrdup)
{
	stream s(attr(1, str("abc", true)));
	char dst[8];
	const struct {
		size_t size;
		ssize_t ret;
		const char *out;
	} cases[] = {
		{3, -E2BIG, "ab"},
		{4, 3, "abc"},
		{8, 3, "abc"},
		{1, -E2BIG, ""},
	};
	for (const auto &c : cases) {
		memset(dst, 0xee, sizeof(dst));
		EXPECT_EQ(nla_strscpy(dst, s.head(), c.size), c.ret) << c.size;
		EXPECT_STREQ(dst, c.out);
		for (size_t i = strlen(c.out); i < c.size; i++)
			EXPECT_EQ(dst[i], 0) << "byte " << i << " of size " << c.size;
		if (c.size < sizeof(dst)) {
			EXPECT_EQ(static_cast<uint8_t>(dst[c.size]), 0xee);
		}
	}
	EXPECT_EQ(nla_strscpy(dst, s.head(), 0), -E2BIG);
	const int warns = host::warn_count();
	EXPECT_EQ(nla_strscpy(dst, s.head(), 70000), -E2BIG);
	EXPECT_EQ(host::warn_count(), warns + 1);

	stream nonul(attr(1, str("hello", false)));
	char *d = nla_strdup(nonul.head(), GFP_KERNEL);
	ASSERT_NE(d, nullptr);
	EXPECT_STREQ(d, "hello");
	kfree(d);
	d = nla_strdup(s.head(), GFP_KERNEL);
	EXPECT_STREQ(d, "abc");
	kfree(d);
	const long live = host::live_allocations();
	host::fail_nth_alloc(1);
	EXPECT_EQ(nla_strdup(s.head(), GFP_KERNEL), nullptr);
	host::fail_nth_alloc(0);
	EXPECT_EQ(host::live_allocations(), live);
}

// A message buffer with a given tail room, guarded on both sides.
struct msgbuf {
	std::vector<uint8_t> mem;
	sk_buff skb;
	explicit msgbuf(int room) : mem(room + 16, 0xcc)
	{
		skb = {};
		skb.head = skb.data = skb.tail = mem.data() + 8;
		skb.end = skb.tail + room;
	}
	size_t used() const { return skb.tail - skb.data; }
};

TEST(NlattrBuild, PutReserveAndRoom)
{
	msgbuf m(16);
	const uint8_t v[5] = {1, 2, 3, 4, 5};
	// Total size 12 fits; the padding after the payload is zeroed.
	ASSERT_EQ(nla_put(&m.skb, 7, 5, v), 0);
	EXPECT_EQ(m.used(), 12u);
	EXPECT_EQ(m.skb.len, 12u);
	const nlattr *a = reinterpret_cast<const nlattr *>(m.skb.data);
	EXPECT_EQ(a->length, 9);
	EXPECT_EQ(a->type, 7);
	EXPECT_EQ(memcmp(nla_data(a), v, 5), 0);
	EXPECT_EQ(m.skb.data[9], 0);
	EXPECT_EQ(m.skb.data[11], 0);
	// Exactly the room left (4 bytes: an empty attribute) succeeds and leaves none.
	EXPECT_EQ(nla_put(&m.skb, 8, 1, v), -EMSGSIZE);
	EXPECT_EQ(m.used(), 12u);
	ASSERT_EQ(nla_put_flag(&m.skb, 9), 0);
	EXPECT_EQ(skb_tailroom(&m.skb), 0);
	EXPECT_EQ(nla_reserve(&m.skb, 1, 0), nullptr);
	EXPECT_EQ(nla_put_nohdr(&m.skb, 1, v), -EMSGSIZE);
	EXPECT_EQ(nla_append(&m.skb, 1, v), -EMSGSIZE);
	EXPECT_EQ(m.mem[8 + 16], 0xcc);

	// A built stream validates and parses back.
	const nla_policy p[10] = {{}, {}, {}, {}, {}, {}, {}, nla_policy_of(T::binary, 5), {}, nla_policy_of(T::flag)};
	nlattr *tb[10];
	ASSERT_EQ(nla_parse(tb, 9, reinterpret_cast<nlattr *>(m.skb.data), m.used(), p, nullptr), 0);
	EXPECT_NE(tb[9], nullptr);

	// A buffer with paged data has no tail room.
	msgbuf paged(64);
	paged.skb.data_len = 100;
	EXPECT_EQ(nla_put_u32(&paged.skb, 1, 5), -EMSGSIZE);
	EXPECT_EQ(nla_reserve_nohdr(&paged.skb, 4), nullptr);
	EXPECT_EQ(paged.used(), 0u);

	// Payloads whose length cannot be written in the 16-bit field are refused.
	msgbuf big(70000);
	std::vector<uint8_t> huge(65532, 1);
	EXPECT_EQ(nla_put(&big.skb, 1, 65532, huge.data()), -EMSGSIZE);
	EXPECT_EQ(nla_reserve(&big.skb, 1, -4), nullptr);
	EXPECT_EQ(big.used(), 0u);
	EXPECT_EQ(nla_put(&big.skb, 1, 65531, huge.data()), 0);
	EXPECT_EQ(reinterpret_cast<nlattr *>(big.skb.data)->length, 65535);
}

TEST(NlattrBuild, SixtyFourBitAndHeaderless)
{
	msgbuf m(64);
	// Start unaligned for 8-byte values: still no pad attribute.
	ASSERT_EQ(nla_put_u32(&m.skb, 1, 3), 0);
	ASSERT_EQ(nla_put_u64_64bit(&m.skb, 2, 0x1122334455667788ull, 99), 0);
	EXPECT_EQ(m.used(), 8u + 12u);
	const nlattr *a = nla_find(reinterpret_cast<nlattr *>(m.skb.data), m.used(), 2);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(nla_get_u64(a), 0x1122334455667788ull);
	EXPECT_EQ(nla_find(reinterpret_cast<nlattr *>(m.skb.data), m.used(), 99), nullptr);
	nlattr *r = nla_reserve_64bit(&m.skb, 3, 8, 99);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(m.used(), 32u);

	// Header-less data is rounded up and zero padded; an append is not.
	ASSERT_EQ(nla_put_nohdr(&m.skb, 3, "xyz"), 0);
	EXPECT_EQ(m.used(), 36u);
	EXPECT_EQ(memcmp(m.skb.data + 32, "xyz\0", 4), 0);
	void *z = nla_reserve_nohdr(&m.skb, 5);
	ASSERT_NE(z, nullptr);
	EXPECT_EQ(m.used(), 44u);
	EXPECT_EQ(memcmp(z, "\0\0\0\0\0\0\0\0", 8), 0);
	ASSERT_EQ(nla_append(&m.skb, 3, "abc"), 0);
	EXPECT_EQ(m.used(), 47u);
	// Needs room for the rounded size although it appends less.
	msgbuf small(4);
	ASSERT_EQ(nla_append(&small.skb, 3, "abc"), 0);
	EXPECT_EQ(nla_append(&small.skb, 1, "d"), -EMSGSIZE);

	// Nests built with the nest helpers validate.
	msgbuf n(64);
	nlattr *start = nla_nest_start(&n.skb, A_NEST);
	ASSERT_NE(start, nullptr);
	ASSERT_EQ(nla_put_u32(&n.skb, 1, 9), 0);
	nla_nest_end(&n.skb, start);
	EXPECT_EQ(start->length, 12);
	EXPECT_EQ(nla_validate(reinterpret_cast<nlattr *>(n.skb.data), n.used(), A__MAX, policy, nullptr), 0);
}

// Random and truncated streams against a rich policy, strict and liberal:
// the sanitizers catch any read outside the stream, and the results must
// be consistent between validation and parsing.
TEST(NlattrFuzz, RandomAndTruncatedStreams)
{
	std::mt19937 rng(12345);
	auto rnd = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };

	// Structured random attributes, so that the walk goes deep, plus raw bytes.
	std::function<bytes(int)> gen = [&](int depth) {
		bytes out;
		const unsigned n = rnd(5);
		for (unsigned i = 0; i < n; i++) {
			uint16_t type = static_cast<uint16_t>(rnd(A__MAX + 3));
			if (rnd(4) == 0)
				type |= NLA_F_NESTED;
			bytes payload;
			if ((type & NLA_TYPE_MASK) == A_NEST || (type & NLA_TYPE_MASK) == A_LIST)
				payload = depth < 4 ? gen(depth + 1) : bytes();
			else
				payload.resize(rnd(12));
			for (auto &c : payload)
				if (rnd(2))
					c = static_cast<uint8_t>(rng());
			bytes a = attr(type, payload);
			if (rnd(10) == 0)
				a[0] = static_cast<uint8_t>(rng()); // corrupt the length
			out.insert(out.end(), a.begin(), a.end());
		}
		return out;
	};

	for (int iter = 0; iter < 3000; iter++) {
		bytes b = gen(0);
		if (iter % 3 == 0) {
			b.resize(rnd(48));
			for (auto &c : b)
				c = static_cast<uint8_t>(rng());
		}
		const size_t cut = b.empty() ? 0 : rnd(b.size() + 1);
		for (const size_t len : {b.size(), cut}) {
			bytes t(b.begin(), b.begin() + len);
			stream s(t);
			for (const unsigned flags : {nl_validate::liberal, nl_validate::strict}) {
				netlink_ext_ack ext = {};
				nlattr *tb[A__MAX + 1];
				const int v = __nla_validate(s.head(), s.len, A__MAX, policy, flags, &ext);
				const int p = __nla_parse(tb, A__MAX, s.head(), s.len, policy, flags, nullptr);
				ASSERT_EQ(v, p);
				ASSERT_LE(v, 0);
				if (v) {
					ASSERT_NE(ext._msg, nullptr);
					continue;
				}
				for (int i = 1; i <= A__MAX; i++) {
					if (!tb[i])
						continue;
					const uint8_t *a = reinterpret_cast<const uint8_t *>(tb[i]);
					ASSERT_GE(a, s.p);
					ASSERT_LE(a + tb[i]->length, s.p + s.len);
					ASSERT_EQ(nla_type(tb[i]), i);
				}
			}
		}
	}
}

} // namespace
