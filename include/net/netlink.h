// Netlink attributes: the type-length-value stream that carries the
// arguments of a netlink message, its validation against per-type
// policies, and the helpers that build attributes into a socket buffer.
#pragma once

#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/string.h>
#include <kavro/types.h>
#include <net/skbuff.h>

// One attribute header, 4-byte aligned, followed by length - 4 bytes of
// payload and padding up to the next multiple of 4.
struct nlattr {
	u16 length;
	u16 type;
};

constexpr u16 NLA_F_NESTED = 0x8000;        // the payload is an attribute stream
constexpr u16 NLA_F_NETWORK_ORDER = 0x4000; // the payload is big-endian
constexpr u16 NLA_TYPE_MASK = 0x3fff;

constexpr int NLA_ALIGNTO = 4;
constexpr int NLA_ALIGN(int len) { return (len + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1); }
constexpr int NLA_HDRLEN = NLA_ALIGN(sizeof(struct nlattr));

// Nested policies may recurse this deep at most (the outermost stream is depth 0).
constexpr int MAX_POLICY_RECURSION_DEPTH = 10;

// Policy types.
enum class nla_policy_type : u8 {
	any = 0,
	u8 = 1,
	u16 = 2,
	u32 = 3,
	u64 = 4,
	string = 5,
	flag = 6,
	milliseconds = 7,
	nested = 8,
	nested_list = 9,
	terminated_string = 10,
	binary = 11,
	s8 = 12,
	s16 = 13,
	s32 = 14,
	s64 = 15,
	bit_selector32 = 16,
	refused = 17,
	be16 = 18,
	be32 = 19,
	var_signed = 20,
	var_unsigned = 21,
};
constexpr unsigned int NLA_TYPE_MAX = 21;

// What is checked beyond the length.
enum class nla_check : u8 {
	none = 0,
	range = 1,
	range_lenient_long = 2,
	min = 3,
	max = 4,
	mask = 5,
	range_indirect = 6,
	function = 7,
};

// Validation flags chosen by the caller.
namespace nl_validate {
constexpr unsigned int reject_trailing = 1u << 0;   // leftover bytes are an error
constexpr unsigned int reject_unknown = 1u << 1;    // type 0 or above the maximum is an error
constexpr unsigned int reject_any = 1u << 2;        // attributes of policy type any are an error
constexpr unsigned int exact_lengths = 1u << 3;     // wrong exact lengths are errors
constexpr unsigned int check_nested_flag = 1u << 4; // NLA_F_NESTED must match the policy
constexpr unsigned int strict = 0x1f;
constexpr unsigned int liberal = 0;
} // namespace nl_validate

struct netlink_range_validation {
	u64 min, max;
};

struct netlink_range_validation_signed {
	s64 min, max;
};

struct netlink_ext_ack;

// One entry per attribute type. Entry 0 describes no attribute: its
// strict_from_type makes attributes of that type and above strictly
// validated whatever the caller asked for (0 = never).
struct nla_policy {
	nla_policy_type type;
	nla_check check_kind;
	u16 length_bound;
	union {
		struct {
			s16 min, max;
		};
		u32 mask;
		u32 bitfield32_valid;
		const char *reject_message;
		const struct nla_policy *nested_policy;
		const struct netlink_range_validation *range;
		const struct netlink_range_validation_signed *range_signed;
		int (*validate)(const struct nlattr *attr, struct netlink_ext_ack *extack);
		u16 strict_from_type;
	};
};
static_assert(sizeof(struct nla_policy) == 8);

// Policy entries, built as constants.
constexpr struct nla_policy nla_policy_of(nla_policy_type t, u16 length_bound = 0)
{
	struct nla_policy p{};
	p.type = t;
	p.length_bound = length_bound;
	return p;
}
constexpr struct nla_policy nla_policy_range(nla_policy_type t, s16 min, s16 max, nla_check kind = nla_check::range)
{
	struct nla_policy p{};
	p.type = t;
	p.check_kind = kind;
	p.min = min;
	p.max = max;
	return p;
}
constexpr struct nla_policy nla_policy_min(nla_policy_type t, s16 min)
{
	struct nla_policy p = nla_policy_range(t, min, 0, nla_check::min);
	return p;
}
constexpr struct nla_policy nla_policy_max(nla_policy_type t, s16 max)
{
	struct nla_policy p = nla_policy_range(t, 0, max, nla_check::max);
	return p;
}
constexpr struct nla_policy nla_policy_mask(nla_policy_type t, u32 mask)
{
	struct nla_policy p{};
	p.type = t;
	p.check_kind = nla_check::mask;
	p.mask = mask;
	return p;
}
constexpr struct nla_policy nla_policy_full_range(nla_policy_type t, const struct netlink_range_validation *r)
{
	struct nla_policy p{};
	p.type = t;
	p.check_kind = nla_check::range_indirect;
	p.range = r;
	return p;
}
constexpr struct nla_policy nla_policy_full_range_signed(nla_policy_type t, const struct netlink_range_validation_signed *r)
{
	struct nla_policy p{};
	p.type = t;
	p.check_kind = nla_check::range_indirect;
	p.range_signed = r;
	return p;
}
constexpr struct nla_policy nla_policy_nested(const struct nla_policy *policy, u16 maxtype,
					      nla_policy_type t = nla_policy_type::nested)
{
	struct nla_policy p{};
	p.type = t;
	p.length_bound = maxtype;
	p.nested_policy = policy;
	return p;
}
constexpr struct nla_policy nla_policy_bitfield32(u32 valid)
{
	struct nla_policy p{};
	p.type = nla_policy_type::bit_selector32;
	p.bitfield32_valid = valid;
	return p;
}
constexpr struct nla_policy nla_policy_refused(const char *message = nullptr)
{
	struct nla_policy p{};
	p.type = nla_policy_type::refused;
	p.reject_message = message;
	return p;
}
constexpr struct nla_policy nla_policy_validate_fn(nla_policy_type t, int (*fn)(const struct nlattr *, struct netlink_ext_ack *),
						   u16 length_bound = 0)
{
	struct nla_policy p{};
	p.type = t;
	p.check_kind = nla_check::function;
	p.length_bound = length_bound;
	p.validate = fn;
	return p;
}
constexpr struct nla_policy nla_policy_strict_from(u16 type)
{
	struct nla_policy p{};
	p.strict_from_type = type;
	return p;
}

// The error report of a netlink request: what went wrong, at which
// attribute and under which policy entry.
struct netlink_ext_ack {
	const char *_msg;
	const struct nlattr *bad_attr;
	const struct nla_policy *policy;
};

// Called with every message put into an error report.
void do_trace_netlink_extack(const char *msg);

inline void nl_set_err_msg(struct netlink_ext_ack *extack, const char *msg)
{
	do_trace_netlink_extack(msg);
	if (extack)
		extack->_msg = msg;
}
inline void nl_set_err_msg_attr_pol(struct netlink_ext_ack *extack, const struct nlattr *attr,
				    const struct nla_policy *pol, const char *msg)
{
	do_trace_netlink_extack(msg);
	if (extack) {
		extack->_msg = msg;
		extack->bad_attr = attr;
		extack->policy = pol;
	}
}
inline void nl_set_err_msg_attr(struct netlink_ext_ack *extack, const struct nlattr *attr, const char *msg)
{
	nl_set_err_msg_attr_pol(extack, attr, nullptr, msg);
}

// Sizes and stepping.
constexpr int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
constexpr int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
constexpr int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }
inline int nla_type(const struct nlattr *nla) { return nla->type & NLA_TYPE_MASK; }
inline void *nla_data(const struct nlattr *nla)
{
	return reinterpret_cast<unsigned char *>(const_cast<struct nlattr *>(nla)) + NLA_HDRLEN;
}
inline int nla_len(const struct nlattr *nla) { return nla->length - NLA_HDRLEN; }
inline bool nla_is_nested(const struct nlattr *nla) { return nla->type & NLA_F_NESTED; }
inline bool nla_ok(const struct nlattr *nla, int remaining)
{
	return remaining >= static_cast<int>(sizeof(*nla)) && nla->length >= sizeof(*nla) &&
	       nla->length <= remaining;
}
inline struct nlattr *nla_next(const struct nlattr *nla, int *remaining)
{
	const int totlen = NLA_ALIGN(nla->length);

	*remaining -= totlen;
	return reinterpret_cast<struct nlattr *>(reinterpret_cast<unsigned char *>(const_cast<struct nlattr *>(nla)) +
						 totlen);
}
#define nla_for_each_attr(pos, head, len, rem) \
	for (pos = (head), rem = (len); nla_ok(pos, rem); pos = nla_next(pos, &(rem)))
#define nla_for_each_nested(pos, nla, rem) \
	nla_for_each_attr(pos, static_cast<struct nlattr *>(nla_data(nla)), nla_len(nla), rem)

// Validation and parsing.
int __nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
		   unsigned int validate, struct netlink_ext_ack *extack);
int __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
		const struct nla_policy *policy, unsigned int validate, struct netlink_ext_ack *extack);
void nla_get_range_unsigned(const struct nla_policy *pt, struct netlink_range_validation *range);
void nla_get_range_signed(const struct nla_policy *pt, struct netlink_range_validation_signed *range);
int nla_policy_len(const struct nla_policy *policy, int n);

inline int nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
		     const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
	return __nla_parse(tb, maxtype, head, len, policy, nl_validate::strict, extack);
}
inline int nla_parse_deprecated(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
				const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
	return __nla_parse(tb, maxtype, head, len, policy, nl_validate::liberal, extack);
}
inline int nla_parse_nested(struct nlattr **tb, int maxtype, const struct nlattr *nla,
			    const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
	if (!(nla->type & NLA_F_NESTED)) {
		nl_set_err_msg_attr(extack, nla, "NLA_F_NESTED is missing");
		return -EINVAL;
	}
	return __nla_parse(tb, maxtype, static_cast<struct nlattr *>(nla_data(nla)), nla_len(nla), policy,
			   nl_validate::strict, extack);
}
inline int nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
			struct netlink_ext_ack *extack)
{
	return __nla_validate(head, len, maxtype, policy, nl_validate::strict, extack);
}
inline int nla_validate_deprecated(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
				   struct netlink_ext_ack *extack)
{
	return __nla_validate(head, len, maxtype, policy, nl_validate::liberal, extack);
}

// Accessors.
struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype);
int nla_memcpy(void *dest, const struct nlattr *src, int count);
ssize_t nla_strscpy(char *dst, const struct nlattr *nla, size_t dstsize);
char *nla_strdup(const struct nlattr *nla, gfp_t flags);
int nla_memcmp(const struct nlattr *nla, const void *data, size_t size);
int nla_strcmp(const struct nlattr *nla, const char *str);

// Payload readers; the value is read without alignment requirements.
template <typename T>
inline T nla_get_value(const struct nlattr *nla)
{
	T v;
	memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}
inline u8 nla_get_u8(const struct nlattr *nla) { return nla_get_value<u8>(nla); }
inline u16 nla_get_u16(const struct nlattr *nla) { return nla_get_value<u16>(nla); }
inline u32 nla_get_u32(const struct nlattr *nla) { return nla_get_value<u32>(nla); }
inline u64 nla_get_u64(const struct nlattr *nla) { return nla_get_value<u64>(nla); }
inline s8 nla_get_s8(const struct nlattr *nla) { return nla_get_value<s8>(nla); }
inline s16 nla_get_s16(const struct nlattr *nla) { return nla_get_value<s16>(nla); }
inline s32 nla_get_s32(const struct nlattr *nla) { return nla_get_value<s32>(nla); }
inline s64 nla_get_s64(const struct nlattr *nla) { return nla_get_value<s64>(nla); }
inline u16 nla_get_be16(const struct nlattr *nla) { return __builtin_bswap16(nla_get_u16(nla)); }
inline u32 nla_get_be32(const struct nlattr *nla) { return __builtin_bswap32(nla_get_u32(nla)); }
// Variable-width integers: 4 or 8 bytes.
inline u64 nla_get_uint(const struct nlattr *nla)
{
	return nla_len(nla) == sizeof(u32) ? nla_get_u32(nla) : nla_get_u64(nla);
}
inline s64 nla_get_sint(const struct nlattr *nla)
{
	return nla_len(nla) == sizeof(s32) ? nla_get_s32(nla) : nla_get_s64(nla);
}
inline bool nla_get_flag(const struct nlattr *nla) { return nla != nullptr; }

// Building attributes into a socket buffer. The checked forms leave the
// buffer unchanged when the tail room is short.
struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
struct nlattr *__nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr);
struct nlattr *nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr);
void __nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
int nla_append(struct sk_buff *skb, int attrlen, const void *data);

inline int nla_put_u8(struct sk_buff *skb, int attrtype, u8 value) { return nla_put(skb, attrtype, 1, &value); }
inline int nla_put_u16(struct sk_buff *skb, int attrtype, u16 value) { return nla_put(skb, attrtype, 2, &value); }
inline int nla_put_u32(struct sk_buff *skb, int attrtype, u32 value) { return nla_put(skb, attrtype, 4, &value); }
inline int nla_put_u64_64bit(struct sk_buff *skb, int attrtype, u64 value, int padattr)
{
	return nla_put_64bit(skb, attrtype, 8, &value, padattr);
}
inline int nla_put_flag(struct sk_buff *skb, int attrtype) { return nla_put(skb, attrtype, 0, nullptr); }
inline int nla_put_string(struct sk_buff *skb, int attrtype, const char *str)
{
	return nla_put(skb, attrtype, static_cast<int>(strlen(str)) + 1, str);
}

// Nests: open an attribute, add its contents, then fix its length.
inline struct nlattr *nla_nest_start(struct sk_buff *skb, int attrtype)
{
	return nla_reserve(skb, attrtype | NLA_F_NESTED, 0);
}
inline int nla_nest_end(struct sk_buff *skb, struct nlattr *start)
{
	start->length = static_cast<u16>(skb->tail - reinterpret_cast<unsigned char *>(start));
	return static_cast<int>(skb->len);
}
