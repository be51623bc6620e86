// Netlink attributes: validation against policies, parsing into a table
// indexed by type, payload accessors and construction in socket buffers.
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/math.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <net/netlink.h>

namespace {

using pt_type = nla_policy_type;

// Exact payload length of each policy type (0: any length).
constexpr u8 nla_attr_len[NLA_TYPE_MAX + 1] = {
	0, // any
	sizeof(u8), // u8
	sizeof(u16), // u16
	sizeof(u32), // u32
	sizeof(u64), // u64
	0, // string
	0, // flag
	0, // milliseconds
	0, // nested
	0, // nested_list
	0, // terminated_string
	0, // binary
	sizeof(s8), // s8
	sizeof(s16), // s16
	sizeof(s32), // s32
	sizeof(s64), // s64
	0, // bit_selector32
	0, // refused
	sizeof(u16), // be16
	sizeof(u32), // be32
	0, // var_signed
	0, // var_unsigned
};

// Minimum payload length of each policy type when the entry gives none.
constexpr u8 nla_attr_minlen[NLA_TYPE_MAX + 1] = {
	0, // any
	sizeof(u8), // u8
	sizeof(u16), // u16
	sizeof(u32), // u32
	sizeof(u64), // u64
	0, // string
	0, // flag
	sizeof(u64), // milliseconds
	NLA_HDRLEN, // nested
	0, // nested_list
	0, // terminated_string
	0, // binary
	sizeof(s8), // s8
	sizeof(s16), // s16
	sizeof(s32), // s32
	sizeof(s64), // s64
	0, // bit_selector32
	0, // refused
	sizeof(u16), // be16
	sizeof(u32), // be32
	0, // var_signed
	0, // var_unsigned
};

constexpr int type_index(pt_type t) { return static_cast<int>(t); }

// A warning that may repeat on every request: at most 10 per 500 ticks
// from each call site.
#define nl_warn_ratelimited(fmt, ...)                                          \
	do {                                                                   \
		static DEFINE_RATELIMIT_STATE(_rs, 500, 10);                   \
		if (___ratelimit(&_rs, __func__))                              \
			printk(KERN_WARNING fmt, ##__VA_ARGS__);               \
	} while (0)

void warn_invalid_length(int attrtype)
{
	nl_warn_ratelimited("netlink: '%s': attribute type %d has an invalid length.\n", current_comm(), attrtype);
}

int validate_nla_bitfield32(const struct nlattr *nla, u32 valid_flags_mask)
{
	u32 value, selector;

	memcpy(&value, nla_data(nla), sizeof(value));
	memcpy(&selector, static_cast<const u8 *>(nla_data(nla)) + sizeof(value), sizeof(selector));
	if (!valid_flags_mask)
		return -EINVAL;
	if (selector & ~valid_flags_mask)
		return -EINVAL;
	if (value & ~(selector & valid_flags_mask))
		return -EINVAL;
	return 0;
}

int nla_validate_range_unsigned(const struct nla_policy *pt, const struct nlattr *nla,
				struct netlink_ext_ack *extack, unsigned int validate)
{
	struct netlink_range_validation range;
	u64 value;

	switch (pt->type) {
	case pt_type::u8:
		value = nla_get_u8(nla);
		break;
	case pt_type::u16:
		value = nla_get_u16(nla);
		break;
	case pt_type::u32:
		value = nla_get_u32(nla);
		break;
	case pt_type::u64:
	case pt_type::milliseconds:
		value = nla_get_u64(nla);
		break;
	case pt_type::var_unsigned:
		value = nla_get_uint(nla);
		break;
	case pt_type::binary:
		value = nla_len(nla);
		break;
	case pt_type::be16:
		value = nla_get_be16(nla);
		break;
	case pt_type::be32:
		value = nla_get_be32(nla);
		break;
	default:
		return -EINVAL;
	}

	nla_get_range_unsigned(pt, &range);

	if (pt->check_kind == nla_check::range_lenient_long && pt->type == pt_type::binary && value > range.max) {
		warn_invalid_length(nla_type(nla));
		if (validate & nl_validate::exact_lengths) {
			nl_set_err_msg_attr_pol(extack, nla, pt, "invalid attribute length");
			return -EINVAL;
		}
		// Too long is tolerated here; the minimum is not looked at.
		return 0;
	}

	if (value < range.min || value > range.max) {
		if (pt->type == pt_type::binary)
			nl_set_err_msg_attr_pol(extack, nla, pt, "binary attribute size out of range");
		else
			nl_set_err_msg_attr_pol(extack, nla, pt, "integer out of range");
		return -ERANGE;
	}
	return 0;
}

int nla_validate_range_signed(const struct nla_policy *pt, const struct nlattr *nla,
			      struct netlink_ext_ack *extack)
{
	struct netlink_range_validation_signed range;
	s64 value;

	switch (pt->type) {
	case pt_type::s8:
		value = nla_get_s8(nla);
		break;
	case pt_type::s16:
		value = nla_get_s16(nla);
		break;
	case pt_type::s32:
		value = nla_get_s32(nla);
		break;
	case pt_type::s64:
		value = nla_get_s64(nla);
		break;
	case pt_type::var_signed:
		value = nla_get_sint(nla);
		break;
	default:
		return -EINVAL;
	}

	nla_get_range_signed(pt, &range);

	if (value < range.min || value > range.max) {
		nl_set_err_msg_attr_pol(extack, nla, pt, "integer out of range");
		return -ERANGE;
	}
	return 0;
}

int nla_validate_int_range(const struct nla_policy *pt, const struct nlattr *nla,
			   struct netlink_ext_ack *extack, unsigned int validate)
{
	switch (pt->type) {
	case pt_type::u8:
	case pt_type::u16:
	case pt_type::u32:
	case pt_type::u64:
	case pt_type::var_unsigned:
	case pt_type::milliseconds:
	case pt_type::binary:
	case pt_type::be16:
	case pt_type::be32:
		return nla_validate_range_unsigned(pt, nla, extack, validate);
	case pt_type::s8:
	case pt_type::s16:
	case pt_type::s32:
	case pt_type::s64:
	case pt_type::var_signed:
		return nla_validate_range_signed(pt, nla, extack);
	default:
		WARN_ON(1);
		return -EINVAL;
	}
}

int nla_validate_mask(const struct nla_policy *pt, const struct nlattr *nla, struct netlink_ext_ack *extack)
{
	u64 value;

	switch (pt->type) {
	case pt_type::u8:
		value = nla_get_u8(nla);
		break;
	case pt_type::u16:
		value = nla_get_u16(nla);
		break;
	case pt_type::u32:
		value = nla_get_u32(nla);
		break;
	case pt_type::u64:
		value = nla_get_u64(nla);
		break;
	case pt_type::var_unsigned:
		value = nla_get_uint(nla);
		break;
	case pt_type::be16:
		value = nla_get_be16(nla);
		break;
	case pt_type::be32:
		value = nla_get_be32(nla);
		break;
	default:
		return -EINVAL;
	}

	if (value & ~static_cast<u64>(pt->mask)) {
		nl_set_err_msg_attr(extack, nla, "reserved bit set");
		return -EINVAL;
	}
	return 0;
}

int validate_parse(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
		   unsigned int validate, struct netlink_ext_ack *extack, struct nlattr **tb, unsigned int depth);

int nla_validate_array(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
		       struct netlink_ext_ack *extack, unsigned int validate, unsigned int depth)
{
	const struct nlattr *entry;
	int rem;

	nla_for_each_attr(entry, head, len, rem) {
		int ret;

		if (nla_len(entry) == 0)
			continue;
		if (nla_len(entry) < NLA_HDRLEN) {
			nl_set_err_msg_attr_pol(extack, entry, policy, "Array element too short");
			return -ERANGE;
		}
		ret = validate_parse(static_cast<const struct nlattr *>(nla_data(entry)), nla_len(entry), maxtype,
				     policy, validate, extack, nullptr, depth + 1);
		if (ret < 0)
			return ret;
	}
	return 0;
}

int validate_nla(const struct nlattr *nla, int maxtype, const struct nla_policy *policy, unsigned int validate,
		 struct netlink_ext_ack *extack, unsigned int depth)
{
	const u16 strict_from_type = policy[0].strict_from_type;
	const int type = nla_type(nla);
	const struct nla_policy *pt = &policy[type];
	const int ti = type_index(pt->type);
	int minlen = 0, attrlen = nla_len(nla);
	int err = -ERANGE;

	BUG_ON(static_cast<unsigned int>(ti) > NLA_TYPE_MAX);

	if (strict_from_type && type >= strict_from_type)
		validate |= nl_validate::strict;

	if (nla_attr_len[ti] && attrlen != nla_attr_len[ti]) {
		warn_invalid_length(type);
		if (validate & nl_validate::exact_lengths) {
			nl_set_err_msg_attr_pol(extack, nla, pt, "invalid attribute length");
			return -EINVAL;
		}
	}

	if (validate & nl_validate::check_nested_flag) {
		const bool nested_kind = pt->type == pt_type::nested || pt->type == pt_type::nested_list;

		if (nested_kind && !(nla->type & NLA_F_NESTED)) {
			nl_set_err_msg_attr_pol(extack, nla, pt, "NLA_F_NESTED is missing");
			return -EINVAL;
		}
		if (!nested_kind && pt->type != pt_type::any && (nla->type & NLA_F_NESTED)) {
			nl_set_err_msg_attr_pol(extack, nla, pt, "NLA_F_NESTED not expected");
			return -EINVAL;
		}
	}

	switch (pt->type) {
	case pt_type::refused:
		if (extack && pt->reject_message) {
			nl_set_err_msg_attr(extack, nla, pt->reject_message);
			return -EINVAL;
		}
		err = -EINVAL;
		goto out_err;

	case pt_type::flag:
		if (attrlen > 0)
			goto out_err;
		break;

	case pt_type::var_signed:
	case pt_type::var_unsigned:
		if (attrlen != sizeof(u32) && attrlen != sizeof(u64)) {
			nl_set_err_msg_attr_pol(extack, nla, pt, "invalid attribute length");
			return -EINVAL;
		}
		break;

	case pt_type::bit_selector32:
		if (attrlen != 2 * sizeof(u32))
			goto out_err;
		err = validate_nla_bitfield32(nla, pt->bitfield32_valid);
		if (err)
			goto out_err;
		break;

	case pt_type::terminated_string:
		if (pt->length_bound)
			minlen = min(attrlen, pt->length_bound + 1);
		else
			minlen = attrlen;
		if (minlen <= 0 || !memchr(nla_data(nla), '\0', minlen)) {
			err = -EINVAL;
			goto out_err;
		}
		[[fallthrough]];

	case pt_type::string:
		if (attrlen < 1)
			goto out_err;
		if (pt->length_bound) {
			const char *buf = static_cast<const char *>(nla_data(nla));

			if (buf[attrlen - 1] == '\0')
				attrlen--;
			if (attrlen > pt->length_bound)
				goto out_err;
		}
		break;

	case pt_type::binary:
		if (pt->length_bound && attrlen > pt->length_bound)
			goto out_err;
		break;

	case pt_type::nested:
		if (attrlen == 0)
			break;
		if (attrlen < NLA_HDRLEN)
			goto out_err;
		if (pt->nested_policy) {
			err = validate_parse(static_cast<const struct nlattr *>(nla_data(nla)), nla_len(nla),
					     pt->length_bound, pt->nested_policy, validate, extack, nullptr, depth + 1);
			if (err < 0)
				return err;
		}
		break;

	case pt_type::nested_list:
		if (attrlen == 0)
			break;
		if (attrlen < NLA_HDRLEN)
			goto out_err;
		if (pt->nested_policy) {
			err = nla_validate_array(static_cast<const struct nlattr *>(nla_data(nla)), nla_len(nla),
						 pt->length_bound, pt->nested_policy, extack, validate, depth);
			if (err < 0)
				return err;
		}
		break;

	case pt_type::any:
		if (validate & nl_validate::reject_any) {
			nl_set_err_msg_attr(extack, nla, "Unsupported attribute");
			return -EINVAL;
		}
		if (attrlen < pt->length_bound)
			goto out_err;
		break;

	default:
		// A fixed-width value is never read past its payload, whatever
		// minimum the policy entry names.
		minlen = max<int>(pt->length_bound, nla_attr_minlen[ti]);
		if (attrlen < minlen)
			goto out_err;
	}

	switch (pt->check_kind) {
	case nla_check::none:
		break;
	case nla_check::range:
	case nla_check::range_lenient_long:
	case nla_check::min:
	case nla_check::max:
	case nla_check::range_indirect:
		err = nla_validate_int_range(pt, nla, extack, validate);
		if (err)
			return err;
		break;
	case nla_check::mask:
		err = nla_validate_mask(pt, nla, extack);
		if (err)
			return err;
		break;
	case nla_check::function:
		if (pt->validate) {
			err = pt->validate(nla, extack);
			if (err)
				return err;
		}
		break;
	}
	return 0;

out_err:
	nl_set_err_msg_attr_pol(extack, nla, pt, "Attribute failed policy validation");
	return err;
}

int validate_parse(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
		   unsigned int validate, struct netlink_ext_ack *extack, struct nlattr **tb, unsigned int depth)
{
	const struct nlattr *nla;
	int rem;

	if (depth >= MAX_POLICY_RECURSION_DEPTH) {
		nl_set_err_msg(extack, "allowed policy recursion depth exceeded");
		return -EINVAL;
	}
	if (maxtype < 0)
		return -EINVAL;

	if (tb)
		memset(tb, 0, sizeof(struct nlattr *) * (maxtype + 1));

	nla_for_each_attr(nla, head, len, rem) {
		const int type = nla_type(nla);

		if (type == 0 || type > maxtype) {
			if (validate & nl_validate::reject_unknown) {
				nl_set_err_msg_attr(extack, nla, "Unknown attribute type");
				return -EINVAL;
			}
			continue;
		}
		if (policy) {
			const int err = validate_nla(nla, maxtype, policy, validate, extack, depth);

			if (err < 0)
				return err;
		}
		if (tb)
			tb[type] = const_cast<struct nlattr *>(nla);
	}

	if (unlikely(rem > 0)) {
		nl_warn_ratelimited("netlink: %d bytes leftover after parsing attributes in process `%s'.\n", rem,
				    current_comm());
		nl_set_err_msg(extack, "bytes leftover after parsing attributes");
		if (validate & nl_validate::reject_trailing)
			return -EINVAL;
	}
	return 0;
}

} // namespace

void nla_get_range_unsigned(const struct nla_policy *pt, struct netlink_range_validation *range)
{
	WARN_ON_ONCE(pt->check_kind != nla_check::range_indirect && (pt->min < 0 || pt->max < 0));

	range->min = 0;
	range->max = 0;

	switch (pt->type) {
	case pt_type::u8:
		range->max = U8_MAX;
		break;
	case pt_type::u16:
	case pt_type::be16:
	case pt_type::binary:
		range->max = U16_MAX;
		break;
	case pt_type::u32:
	case pt_type::be32:
		range->max = U32_MAX;
		break;
	case pt_type::u64:
	case pt_type::var_unsigned:
	case pt_type::milliseconds:
		range->max = U64_MAX;
		break;
	default:
		WARN_ON_ONCE(1);
		return;
	}

	switch (pt->check_kind) {
	case nla_check::range:
	case nla_check::range_lenient_long:
		range->min = pt->min;
		range->max = pt->max;
		break;
	case nla_check::range_indirect:
		*range = *pt->range;
		break;
	case nla_check::min:
		range->min = pt->min;
		break;
	case nla_check::max:
		range->max = pt->max;
		break;
	default:
		break;
	}
}

void nla_get_range_signed(const struct nla_policy *pt, struct netlink_range_validation_signed *range)
{
	range->min = 0;
	range->max = 0;

	switch (pt->type) {
	case pt_type::s8:
		range->min = -128;
		range->max = 127;
		break;
	case pt_type::s16:
		range->min = -32768;
		range->max = 32767;
		break;
	case pt_type::s32:
		range->min = S32_MIN;
		range->max = S32_MAX;
		break;
	case pt_type::s64:
	case pt_type::var_signed:
		range->min = S64_MIN;
		range->max = S64_MAX;
		break;
	default:
		WARN_ON_ONCE(1);
		return;
	}

	switch (pt->check_kind) {
	case nla_check::range:
		range->min = pt->min;
		range->max = pt->max;
		break;
	case nla_check::range_indirect:
		*range = *pt->range_signed;
		break;
	case nla_check::min:
		range->min = pt->min;
		break;
	case nla_check::max:
		range->max = pt->max;
		break;
	default:
		break;
	}
}

int __nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
		   unsigned int validate, struct netlink_ext_ack *extack)
{
	return validate_parse(head, len, maxtype, policy, validate, extack, nullptr, 0);
}

int __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
		const struct nla_policy *policy, unsigned int validate, struct netlink_ext_ack *extack)
{
	return validate_parse(head, len, maxtype, policy, validate, extack, tb, 0);
}

int nla_policy_len(const struct nla_policy *p, int n)
{
	int i, len = 0;

	for (i = 0; i < n; i++, p++) {
		const int ti = type_index(p->type);

		if (p->length_bound)
			len += nla_total_size(p->length_bound);
		else if (static_cast<unsigned int>(ti) <= NLA_TYPE_MAX && nla_attr_len[ti])
			len += nla_total_size(nla_attr_len[ti]);
		else if (static_cast<unsigned int>(ti) <= NLA_TYPE_MAX && nla_attr_minlen[ti])
			len += nla_total_size(nla_attr_minlen[ti]);
	}
	return len;
}

struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype)
{
	const struct nlattr *nla;
	int rem;

	nla_for_each_attr(nla, head, len, rem)
		if (nla_type(nla) == attrtype)
			return const_cast<struct nlattr *>(nla);
	return nullptr;
}

int nla_memcpy(void *dest, const struct nlattr *src, int count)
{
	int minlen;

	if (count <= 0)
		return 0;
	minlen = min(count, max(nla_len(src), 0));
	memcpy(dest, nla_data(src), minlen);
	if (count > minlen)
		memset(static_cast<char *>(dest) + minlen, 0, count - minlen);
	return minlen;
}

ssize_t nla_strscpy(char *dst, const struct nlattr *nla, size_t dstsize)
{
	const char *src = static_cast<const char *>(nla_data(nla));
	size_t srclen = max(nla_len(nla), 0);
	ssize_t ret;
	size_t len;

	if (dstsize == 0 || WARN_ON_ONCE(dstsize > U16_MAX))
		return -E2BIG;

	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;

	if (srclen >= dstsize) {
		len = dstsize - 1;
		ret = -E2BIG;
	} else {
		len = srclen;
		ret = static_cast<ssize_t>(len);
	}

	memcpy(dst, src, len);
	memset(dst + len, 0, dstsize - len);
	return ret;
}

char *nla_strdup(const struct nlattr *nla, gfp_t flags)
{
	const char *src = static_cast<const char *>(nla_data(nla));
	size_t srclen = max(nla_len(nla), 0);
	char *dst;

	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;

	dst = static_cast<char *>(kmalloc(srclen + 1, flags));
	if (dst) {
		memcpy(dst, src, srclen);
		dst[srclen] = '\0';
	}
	return dst;
}

int nla_memcmp(const struct nlattr *nla, const void *data, size_t size)
{
	int d = nla_len(nla) - static_cast<int>(size);

	if (d == 0)
		d = memcmp(nla_data(nla), data, size);
	return d;
}

int nla_strcmp(const struct nlattr *nla, const char *str)
{
	const int len = static_cast<int>(strlen(str));
	const char *buf = static_cast<const char *>(nla_data(nla));
	int attrlen = nla_len(nla);
	int d;

	while (attrlen > 0 && buf[attrlen - 1] == '\0')
		attrlen--;

	d = attrlen - len;
	if (d == 0)
		d = memcmp(nla_data(nla), str, len);
	return d;
}

namespace {
// An attribute whose length does not fit the 16-bit length field cannot
// be built; nor can one of negative size.
bool nla_fits(int attrlen) { return attrlen >= 0 && attrlen <= U16_MAX - NLA_HDRLEN; }
bool room_for(const struct sk_buff *skb, int bytes) { return skb_tailroom(skb) >= bytes; }
} // namespace

struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
	auto *nla = static_cast<struct nlattr *>(skb_put(skb, nla_total_size(attrlen)));

	nla->type = static_cast<u16>(attrtype);
	nla->length = static_cast<u16>(nla_attr_size(attrlen));
	memset(reinterpret_cast<unsigned char *>(nla) + nla->length, 0, nla_padlen(attrlen));
	return nla;
}

struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
	if (unlikely(!nla_fits(attrlen) || !room_for(skb, nla_total_size(attrlen))))
		return nullptr;
	return __nla_reserve(skb, attrtype, attrlen);
}

void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	struct nlattr *nla = __nla_reserve(skb, attrtype, attrlen);

	if (attrlen)
		memcpy(nla_data(nla), data, attrlen);
}

int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	if (unlikely(!nla_fits(attrlen) || !room_for(skb, nla_total_size(attrlen))))
		return -EMSGSIZE;
	__nla_put(skb, attrtype, attrlen, data);
	return 0;
}

// 64-bit payloads need no alignment on this architecture, so no pad
// attribute is ever inserted before them.
struct nlattr *__nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr)
{
	return __nla_reserve(skb, attrtype, attrlen);
}

struct nlattr *nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr)
{
	return nla_reserve(skb, attrtype, attrlen);
}

void __nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr)
{
	__nla_put(skb, attrtype, attrlen, data);
}

int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr)
{
	return nla_put(skb, attrtype, attrlen, data);
}

void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
	void *start = skb_put(skb, NLA_ALIGN(attrlen));

	memset(start, 0, NLA_ALIGN(attrlen));
	return start;
}

void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
	if (unlikely(attrlen < 0 || !room_for(skb, NLA_ALIGN(attrlen))))
		return nullptr;
	return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
	void *start = __nla_reserve_nohdr(skb, attrlen);

	if (attrlen)
		memcpy(start, data, attrlen);
}

int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
	if (unlikely(attrlen < 0 || !room_for(skb, NLA_ALIGN(attrlen))))
		return -EMSGSIZE;
	__nla_put_nohdr(skb, attrlen, data);
	return 0;
}

int nla_append(struct sk_buff *skb, int attrlen, const void *data)
{
	if (unlikely(attrlen < 0 || !room_for(skb, NLA_ALIGN(attrlen))))
		return -EMSGSIZE;
	if (attrlen)
		memcpy(skb_put(skb, attrlen), data, attrlen);
	return 0;
}
