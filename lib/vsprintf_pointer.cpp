// The "%p" conversion: pointer hashing and the extensions that print the
// object a pointer refers to (symbols, resources, addresses, identifiers,
// bitmaps, names, times and flag words).
//
// Every formatter works through the engine's cursor and limit, stores only
// below the limit and returns the advanced cursor. Objects are checked with
// check_pointer before they are read; nothing here takes a lock or sleeps,
// except that "%pus" reads user memory through the user-copy routines.
#include <kavro/bitmap.h>
#include <kavro/bitops.h>
#include <kavro/blkdev.h>
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/clk.h>
#include <kavro/cpu.h>
#include <kavro/cred.h>
#include <kavro/ctype.h>
#include <kavro/errname.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/fwnode.h>
#include <kavro/hex.h>
#include <kavro/in6.h>
#include <kavro/init.h>
#include <kavro/ioport.h>
#include <kavro/kallsyms.h>
#include <kavro/notifier.h>
#include <kavro/printk.h>
#include <kavro/random.h>
#include <kavro/rtc.h>
#include <kavro/sched.h>
#include <kavro/siphash.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/string_helpers.h>
#include <kavro/time64.h>
#include <kavro/uaccess.h>
#include <kavro/uuid.h>

#include "vsprintf.h"

bool no_hash_pointers;

namespace {

constexpr int PTR_DIGITS = 2 * sizeof(void *);

bool debug_boot_weak_hash;
struct sip_key pointer_hash_key;
bool pointer_key_ready;

// Fixed number formats of the extensions.
constexpr format_spec make_spec(unsigned int flags, unsigned int base, int width, int precision)
{
	format_spec s{};
	s.type = FORMAT_TYPE_NONE;
	s.flags = flags;
	s.base = base;
	s.field_width = width;
	s.precision = precision;
	return s;
}

constexpr format_spec default_str_spec = make_spec(0, 10, -1, -1);
constexpr format_spec default_dec_spec = make_spec(0, 10, -1, -1);
constexpr format_spec default_flag_spec = make_spec(SPECIAL | SMALL, 16, -1, -1);
constexpr format_spec dec02_spec = make_spec(ZEROPAD, 10, 2, -1);
constexpr format_spec dec04_spec = make_spec(ZEROPAD | SIGN, 10, 4, -1);

inline char *put_char(char *buf, char *end, char c)
{
	if (buf < end)
		*buf = c;
	return buf + 1;
}

// ---- Plain pointers and their hashes ----

// The raw address in lower-case hexadecimal; 8 zero-padded digits when the
// conversion gives no width.
char *pointer_string(char *buf, char *end, const void *ptr, struct format_spec fspec)
{
	fspec.base = 16;
	fspec.flags |= SMALL;
	if (fspec.field_width == -1) {
		fspec.field_width = PTR_DIGITS;
		fspec.flags |= ZEROPAD;
	}
	return number(buf, end, reinterpret_cast<unsigned long>(ptr), fspec);
}

bool key_ready()
{
	return __atomic_load_n(&pointer_key_ready, __ATOMIC_ACQUIRE);
}

u32 hash_of(const void *ptr)
{
	return static_cast<u32>(siphash_1u32(reinterpret_cast<unsigned long>(ptr), &pointer_hash_key));
}

char *ptr_to_id(char *buf, char *end, const void *ptr, struct format_spec fspec)
{
	unsigned long addr = reinterpret_cast<unsigned long>(ptr);

	// Null and error values are no addresses: they tell nothing away.
	if (IS_ERR_OR_NULL(ptr))
		return pointer_string(buf, end, ptr, fspec);

	// Usable before the random generator is: not meant to be secure.
	if (unlikely(debug_boot_weak_hash))
		return pointer_string(buf, end, reinterpret_cast<const void *>(addr * 0x61C88647UL), fspec);

	if (!key_ready()) {
		fspec.field_width = PTR_DIGITS;
		return error_string(buf, end, "(ptrval)", fspec);
	}
	return pointer_string(buf, end, reinterpret_cast<const void *>(static_cast<unsigned long>(hash_of(ptr))),
			      fspec);
}

char *default_pointer(char *buf, char *end, const void *ptr, struct format_spec fspec)
{
	if (unlikely(no_hash_pointers))
		return pointer_string(buf, end, ptr, fspec);
	return ptr_to_id(buf, end, ptr, fspec);
}

char *restricted_pointer(char *buf, char *end, const void *ptr, struct format_spec fspec)
{
	switch (READ_ONCE(kptr_restrict)) {
	case 0:
		return default_pointer(buf, end, ptr, fspec);
	case 1: {
		const struct cred *cred;

		// In interrupt context there is no reader whose privileges
		// could be checked.
		if (in_hardirq() || in_serving_softirq() || in_nmi()) {
			if (fspec.field_width == -1)
				fspec.field_width = PTR_DIGITS;
			return error_string(buf, end, "pK-error", fspec);
		}

		// Only a reader with the syslog capability that has not
		// changed identity (a set-id program) sees the address.
		cred = current_cred();
		if (!has_capability_noaudit(get_current(), CAP_SYSLOG) || !uid_eq(cred->euid, cred->uid) ||
		    !gid_eq(cred->egid, cred->gid))
			ptr = nullptr;
		break;
	}
	default:
		ptr = nullptr;
		break;
	}
	return pointer_string(buf, end, ptr, fspec);
}

int fill_ptr_key(struct notifier_entry *nb, unsigned long action, void *data)
{
	get_random_bytes(&pointer_hash_key, sizeof(pointer_hash_key));
	// The key bytes are in place before anyone can see the flag.
	__atomic_store_n(&pointer_key_ready, true, __ATOMIC_RELEASE);
	return NOTIFY_DONE;
}

constinit struct notifier_entry fill_ptr_key_nb = {fill_ptr_key, nullptr, 0};

// ---- Symbols ----

char *symbol_string(char *buf, char *end, void *ptr, struct format_spec fspec, const char *fmt)
{
	char sym[KSYM_SYMBOL_LEN];
	unsigned long value = reinterpret_cast<unsigned long>(ptr);
	const char *mod = fmt + 1;
	bool build_id;

	// "R" alone changes nothing; "b" asks for the build id.
	if (*mod == 'R')
		mod++;
	build_id = *mod == 'b';
	if (*fmt == 'B' && build_id)
		sprint_backtrace_build_id(sym, value);
	else if (*fmt == 'B')
		sprint_backtrace(sym, value);
	else if (*fmt == 'S' && build_id)
		sprint_symbol_build_id(sym, value);
	else if (*fmt == 's')
		sprint_symbol_no_offset(sym, value);
	else
		sprint_symbol(sym, value);
	sym[KSYM_SYMBOL_LEN - 1] = '\0';
	return string_nocheck(buf, end, sym, fspec);
}

// ---- Resources ----

char *resource_string(char *buf, char *end, const struct resource *res, struct format_spec fspec,
		      const char *fmt)
{
	constexpr format_spec io_spec = make_spec(SMALL | ZEROPAD | SPECIAL, 16, 6, -1);
	constexpr format_spec mem_spec = make_spec(SMALL | ZEROPAD | SPECIAL, 16, 10, -1);
	constexpr format_spec bus_spec = make_spec(SMALL | ZEROPAD, 16, 2, -1);
	constexpr format_spec str_spec = make_spec(ZEROPAD, 10, -1, 10);
	// "[mem 0x" 16 digits "-0x" 16 digits " 64bit pref window disabled]",
	// or " flags 0x" and 8 digits in the raw form.
	char sym[96];
	char *p = sym, *pend = sym + sizeof(sym) - 1;
	const format_spec *specp;
	const bool decode = fmt[0] == 'R';

	if (check_pointer(&buf, end, res, fspec))
		return buf;

	p = put_char(p, pend, '[');
	if (res->flags & IORESOURCE_IO) {
		p = string_nocheck(p, pend, "io  ", str_spec);
		specp = &io_spec;
	} else if (res->flags & IORESOURCE_MEM) {
		p = string_nocheck(p, pend, "mem ", str_spec);
		specp = &mem_spec;
	} else if (res->flags & IORESOURCE_IRQ) {
		p = string_nocheck(p, pend, "irq ", str_spec);
		specp = &default_dec_spec;
	} else if (res->flags & IORESOURCE_DMA) {
		p = string_nocheck(p, pend, "dma ", str_spec);
		specp = &default_dec_spec;
	} else if (res->flags & IORESOURCE_BUS) {
		p = string_nocheck(p, pend, "bus ", str_spec);
		specp = &bus_spec;
	} else {
		p = string_nocheck(p, pend, "??? ", str_spec);
		specp = &mem_spec;
	}

	if (decode && (res->flags & IORESOURCE_UNSET)) {
		p = string_nocheck(p, pend, "size ", str_spec);
		p = number(p, pend, resource_size(res), *specp);
	} else {
		p = number(p, pend, res->start, *specp);
		if (res->start != res->end) {
			p = put_char(p, pend, '-');
			p = number(p, pend, res->end, *specp);
		}
	}
	if (decode) {
		if (res->flags & IORESOURCE_MEM_64)
			p = string_nocheck(p, pend, " 64bit", str_spec);
		if (res->flags & IORESOURCE_PREFETCH)
			p = string_nocheck(p, pend, " pref", str_spec);
		if (res->flags & IORESOURCE_WINDOW)
			p = string_nocheck(p, pend, " window", str_spec);
		if (res->flags & IORESOURCE_DISABLED)
			p = string_nocheck(p, pend, " disabled", str_spec);
	} else {
		p = string_nocheck(p, pend, " flags ", str_spec);
		p = number(p, pend, res->flags, default_flag_spec);
	}
	p = put_char(p, pend, ']');
	*(p < pend ? p : pend) = '\0';
	return string_nocheck(buf, end, sym, fspec);
}

// ---- Byte buffers ----

char *hex_string(char *buf, char *end, const u8 *addr, struct format_spec fspec, const char *fmt)
{
	int i, len = 1; // one byte when no width is given
	char separator;

	if (fspec.field_width == 0)
		return buf;
	if (check_pointer(&buf, end, addr, fspec))
		return buf;

	switch (fmt[1]) {
	case 'C':
		separator = ':';
		break;
	case 'D':
		separator = '-';
		break;
	case 'N':
		separator = 0;
		break;
	default:
		separator = ' ';
		break;
	}
	if (fspec.field_width > 0)
		len = fspec.field_width < 64 ? fspec.field_width : 64;

	for (i = 0; i < len; ++i) {
		buf = put_char(buf, end, hex_asc_hi(addr[i]));
		buf = put_char(buf, end, hex_asc_lo(addr[i]));
		if (separator && i != len - 1)
			buf = put_char(buf, end, separator);
	}
	return buf;
}

char *escaped_string(char *buf, char *end, const u8 *addr, struct format_spec fspec, const char *fmt)
{
	unsigned int flags = 0;
	int count = 1, len;
	bool found = true;

	if (fspec.field_width == 0)
		return buf;
	if (check_pointer(&buf, end, addr, fspec))
		return buf;

	do {
		switch (fmt[count++]) {
		case 'a':
			flags |= ESCAPE_ANY;
			break;
		case 'c':
			flags |= ESCAPE_SPECIAL;
			break;
		case 'h':
			flags |= ESCAPE_HEX;
			break;
		case 'n':
			flags |= ESCAPE_NULL;
			break;
		case 'o':
			flags |= ESCAPE_OCTAL;
			break;
		case 'p':
			flags |= ESCAPE_NP;
			break;
		case 's':
			flags |= ESCAPE_SPACE;
			break;
		default:
			found = false;
			break;
		}
	} while (found);
	if (!flags)
		flags = ESCAPE_ANY_NP;

	len = fspec.field_width < 0 ? 1 : fspec.field_width;
	// The escaper measures in full and stores what fits.
	return buf + string_escape_mem(reinterpret_cast<const char *>(addr), len, buf,
				       buf < end ? static_cast<size_t>(end - buf) : 0, flags, nullptr);
}

// ---- Bitmaps ----

char *bitmap_string(char *buf, char *end, const unsigned long *bitmap, struct format_spec fspec)
{
	constexpr format_spec chunk_spec = make_spec(SMALL | ZEROPAD, 16, 8, -1);
	const int nr_bits = fspec.field_width > 0 ? fspec.field_width : 0;
	// The most significant word carries only the bits it has.
	int chunksz = nr_bits % 32 ? nr_bits % 32 : 32;
	bool first = true;

	if (check_pointer(&buf, end, bitmap, fspec))
		return buf;

	for (int i = (nr_bits + 31) / 32 * 32 - 32; i >= 0; i -= 32) {
		u32 chunkmask = chunksz == 32 ? ~0u : (1u << chunksz) - 1;
		format_spec s = chunk_spec;

		if (!first)
			buf = put_char(buf, end, ',');
		first = false;
		s.field_width = (chunksz + 3) / 4;
		buf = number(buf, end, bitmap[i / BITS_PER_LONG] & chunkmask, s);
		chunksz = 32;
	}
	return buf;
}

char *bitmap_list_string(char *buf, char *end, const unsigned long *bitmap, struct format_spec fspec)
{
	const unsigned long nr_bits = fspec.field_width > 0 ? fspec.field_width : 0;
	bool first = true;

	if (check_pointer(&buf, end, bitmap, fspec))
		return buf;

	for (unsigned long rbot = find_next_bit(bitmap, nr_bits, 0); rbot < nr_bits;) {
		unsigned long rtop = find_next_zero_bit(bitmap, nr_bits, rbot + 1) - 1;

		if (!first)
			buf = put_char(buf, end, ',');
		first = false;
		buf = number(buf, end, rbot, default_dec_spec);
		if (rtop != rbot) {
			buf = put_char(buf, end, '-');
			buf = number(buf, end, rtop, default_dec_spec);
		}
		if (rtop + 1 >= nr_bits)
			break;
		rbot = find_next_bit(bitmap, nr_bits, rtop + 1);
	}
	return buf;
}

// ---- Network addresses ----

char *mac_address_string(char *buf, char *end, const u8 *addr, struct format_spec fspec, const char *fmt)
{
	char mac_addr[6 * 3];
	char *p = mac_addr;
	char separator;
	bool reversed = false;

	if (check_pointer(&buf, end, addr, fspec))
		return buf;

	switch (fmt[1]) {
	case 'F':
		separator = '-';
		break;
	case 'R':
		reversed = true;
		separator = ':';
		break;
	default:
		separator = ':';
		break;
	}
	for (int i = 0; i < 6; i++) {
		p = hex_byte_pack(p, reversed ? addr[5 - i] : addr[i]);
		if (fmt[0] == 'M' && i != 5)
			*p++ = separator;
	}
	*p = '\0';
	return string_nocheck(buf, end, mac_addr, fspec);
}

// Four bytes in decimal joined by "."; fmt[0] 'i' pads each to three
// digits, fmt[2] 'h' or 'l' takes them in reverse order.
char *ip4_string(char *p, const u8 *addr, const char *fmt)
{
	const bool leading_zeros = fmt[0] == 'i';
	int index = 0, step = 1;

	if (fmt[2] == 'h' || fmt[2] == 'l') {
		index = 3;
		step = -1;
	}
	for (int i = 0; i < 4; i++) {
		char temp[4];
		int digits = static_cast<int>(put_dec(temp, addr[index]) - temp);

		if (leading_zeros) {
			if (digits < 3)
				*p++ = '0';
			if (digits < 2)
				*p++ = '0';
		}
		while (digits--)
			*p++ = temp[digits];
		if (i < 3)
			*p++ = '.';
		index += step;
	}
	*p = '\0';
	return p;
}

// 32 digits, in eight groups of four joined by ":" for fmt[0] 'I'.
char *ip6_string(char *p, const u8 *addr, const char *fmt)
{
	for (int i = 0; i < 8; i++) {
		p = hex_byte_pack(p, addr[2 * i]);
		p = hex_byte_pack(p, addr[2 * i + 1]);
		if (fmt[0] == 'I' && i != 7)
			*p++ = ':';
	}
	*p = '\0';
	return p;
}

char *ip6_compressed_string(char *p, const u8 *addr)
{
	unsigned char zerolength[8] = {};
	int longest = 1, colonpos = -1, range;
	bool needcolon = false;
	// IPv4-mapped (::ffff:0:0/96) and ISATAP addresses end in dotted IPv4.
	const bool v4mapped = !addr[0] && !addr[1] && !addr[2] && !addr[3] && !addr[4] && !addr[5] &&
			      !addr[6] && !addr[7] && !addr[8] && !addr[9] && addr[10] == 0xff && addr[11] == 0xff;
	const bool isatap = (addr[8] | 0x02) == 0x02 && addr[9] == 0 && addr[10] == 0x5e && addr[11] == 0xfe;
	const bool use_ipv4 = v4mapped || isatap;

	range = use_ipv4 ? 6 : 8;
	for (int i = 0; i < range; i++) {
		for (int j = i; j < range; j++) {
			if (addr[2 * j] || addr[2 * j + 1])
				break;
			zerolength[i]++;
		}
	}
	// The first of the longest runs of at least two zero groups.
	for (int i = 0; i < range; i++) {
		if (zerolength[i] > longest) {
			longest = zerolength[i];
			colonpos = i;
		}
	}

	for (int i = 0; i < range; i++) {
		u8 hi = addr[2 * i], lo = addr[2 * i + 1];

		if (i == colonpos) {
			if (needcolon || i == 0)
				*p++ = ':';
			*p++ = ':';
			needcolon = false;
			i += longest - 1;
			continue;
		}
		if (needcolon) {
			*p++ = ':';
			needcolon = false;
		}
		// The group without leading zeros.
		if (hi) {
			if (hi > 0x0f)
				p = hex_byte_pack(p, hi);
			else
				*p++ = hex_asc_lo(hi);
			p = hex_byte_pack(p, lo);
		} else if (lo > 0x0f) {
			p = hex_byte_pack(p, lo);
		} else {
			*p++ = hex_asc_lo(lo);
		}
		needcolon = true;
	}

	if (use_ipv4) {
		if (needcolon)
			*p++ = ':';
		p = ip4_string(p, addr + 12, "I4");
	}
	*p = '\0';
	return p;
}

char *ip6_addr_string(char *buf, char *end, const u8 *addr, struct format_spec fspec, const char *fmt)
{
	char ip6_addr[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];

	if (fmt[0] == 'I' && fmt[2] == 'c')
		ip6_compressed_string(ip6_addr, addr);
	else
		ip6_string(ip6_addr, addr, fmt);
	return string_nocheck(buf, end, ip6_addr, fspec);
}

char *ip4_addr_string(char *buf, char *end, const u8 *addr, struct format_spec fspec, const char *fmt)
{
	char ip4_addr[sizeof("255.255.255.255")];

	ip4_string(ip4_addr, addr, fmt);
	return string_nocheck(buf, end, ip4_addr, fspec);
}

char *ip6_addr_string_sa(char *buf, char *end, const struct sockaddr_in6 *sa, struct format_spec fspec,
			 const char *fmt)
{
	bool have_p = false, have_s = false, have_f = false, have_c = false;
	char ip6_addr[sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]") + sizeof(":12345") +
		      sizeof("/123456789") + sizeof("%1234567890") + 3 * 22];
	char *p = ip6_addr, *pend = ip6_addr + sizeof(ip6_addr) - 1;
	const char fmt6[3] = {fmt[0], '6', '\0'};
	const u8 *addr = sa->sin6_addr.in6_u.u6_addr8;

	fmt++; // the "S"
	while (isalpha(*++fmt)) {
		switch (*fmt) {
		case 'p':
			have_p = true;
			break;
		case 'f':
			have_f = true;
			break;
		case 's':
			have_s = true;
			break;
		case 'c':
			have_c = true;
			break;
		}
	}

	if (have_p || have_s || have_f)
		*p++ = '[';
	if (fmt6[0] == 'I' && have_c)
		p = ip6_compressed_string(p, addr);
	else
		p = ip6_string(p, addr, fmt6);
	if (have_p || have_s || have_f)
		*p++ = ']';

	// The numbers use the conversion's own fspec; pend keeps even a wide
	// one inside the buffer.
	if (have_p) {
		p = put_char(p, pend, ':');
		p = number(p, pend, __builtin_bswap16(sa->sin6_port), fspec);
	}
	if (have_f) {
		p = put_char(p, pend, '/');
		p = number(p, pend, __builtin_bswap32(sa->sin6_flowinfo) & IPV6_FLOWLABEL_MASK, fspec);
	}
	if (have_s) {
		p = put_char(p, pend, '%');
		p = number(p, pend, sa->sin6_scope_id, fspec);
	}
	*(p < pend ? p : pend) = '\0';
	return string_nocheck(buf, end, ip6_addr, fspec);
}

char *ip4_addr_string_sa(char *buf, char *end, const struct sockaddr_in *sa, struct format_spec fspec,
			 const char *fmt)
{
	bool have_p = false;
	char ip4_addr[sizeof("255.255.255.255") + sizeof(":12345") + 22];
	char *p = ip4_addr, *pend = ip4_addr + sizeof(ip4_addr) - 1;
	char fmt4[3] = {fmt[0], '4', '\0'};

	fmt++; // the "S"
	while (isalpha(*++fmt)) {
		switch (*fmt) {
		case 'p':
			have_p = true;
			break;
		case 'h':
		case 'l':
		case 'n':
		case 'b':
			fmt4[2] = *fmt;
			break;
		}
	}

	p = ip4_string(p, reinterpret_cast<const u8 *>(&sa->sin_addr.s_addr), fmt4);
	if (have_p) {
		p = put_char(p, pend, ':');
		p = number(p, pend, __builtin_bswap16(sa->sin_port), fspec);
	}
	*(p < pend ? p : pend) = '\0';
	return string_nocheck(buf, end, ip4_addr, fspec);
}

char *ip_addr_string(char *buf, char *end, const void *ptr, struct format_spec fspec, const char *fmt)
{
	const char *err_fmt_msg;

	if (check_pointer(&buf, end, ptr, fspec))
		return buf;

	switch (fmt[1]) {
	case '6':
		return ip6_addr_string(buf, end, static_cast<const u8 *>(ptr), fspec, fmt);
	case '4':
		return ip4_addr_string(buf, end, static_cast<const u8 *>(ptr), fspec, fmt);
	case 'S': {
		const struct sockaddr *sa = static_cast<const struct sockaddr *>(ptr);

		switch (sa->sa_family) {
		case AF_INET:
			return ip4_addr_string_sa(buf, end, static_cast<const struct sockaddr_in *>(ptr), fspec,
						  fmt);
		case AF_INET6:
			return ip6_addr_string_sa(buf, end, static_cast<const struct sockaddr_in6 *>(ptr),
						  fspec, fmt);
		default:
			return error_string(buf, end, "(einval)", fspec);
		}
	}
	}

	err_fmt_msg = fmt[0] == 'i' ? "(%pi?)" : "(%pI?)";
	return error_string(buf, end, err_fmt_msg, fspec);
}

// ---- Identifiers, nested formats and addresses ----

char *uuid_string(char *buf, char *end, const u8 *addr, struct format_spec fspec, const char *fmt)
{
	char uuid[UUID_STRING_LEN + 1];
	char *p = uuid;
	const u8 *index = uuid_index;
	bool uc = false;

	if (check_pointer(&buf, end, addr, fspec))
		return buf;

	switch (*(++fmt)) {
	case 'L':
		uc = true;
		[[fallthrough]];
	case 'l':
		index = guid_index;
		break;
	case 'B':
		uc = true;
		break;
	}

	for (int i = 0; i < 16; i++) {
		p = uc ? hex_byte_pack_upper(p, addr[index[i]]) : hex_byte_pack(p, addr[index[i]]);
		if (i == 3 || i == 5 || i == 7 || i == 9)
			*p++ = '-';
	}
	*p = '\0';
	return string_nocheck(buf, end, uuid, fspec);
}

char *va_format_string(char *buf, char *end, struct va_format *va_fmt, struct format_spec fspec)
{
	va_list va;

	if (check_pointer(&buf, end, va_fmt, fspec))
		return buf;

	va_copy(va, *va_fmt->va);
	buf += vsnprintf(buf, end > buf ? static_cast<size_t>(end - buf) : 0, va_fmt->fmt, va);
	va_end(va);
	return buf;
}

char *address_val(char *buf, char *end, const void *addr, struct format_spec fspec, const char *fmt)
{
	if (check_pointer(&buf, end, addr, fspec))
		return buf;
	// Physical and DMA addresses are both 64 bits wide here.
	return special_hex_number(buf, end, *static_cast<const u64 *>(addr), sizeof(u64));
}

char *netdev_bits(char *buf, char *end, const void *addr, struct format_spec fspec, const char *fmt)
{
	if (check_pointer(&buf, end, addr, fspec))
		return buf;
	if (fmt[1] != 'F')
		return error_string(buf, end, "(%pN?)", fspec);
	return special_hex_number(buf, end, *static_cast<const u64 *>(addr), sizeof(u64));
}

char *err_ptr(char *buf, char *end, void *ptr, struct format_spec fspec)
{
	int err = static_cast<int>(PTR_ERR(ptr));
	const char *sym = errname(err);

	if (sym)
		return string_nocheck(buf, end, sym, fspec);
	// Without a name the number tells the most.
	fspec.flags |= SIGN;
	fspec.base = 10;
	return number(buf, end, static_cast<long long>(err), fspec);
}

// ---- Names of files, devices, clocks and firmware nodes ----

char *dentry_name(char *buf, char *end, const struct dentry *d, struct format_spec fspec, const char *fmt)
{
	const char *array[4], *s;
	const struct dentry *p;
	int depth;
	int i, n;

	switch (fmt[1]) {
	case '2':
	case '3':
	case '4':
		depth = fmt[1] - '0';
		break;
	default:
		depth = 1;
		break;
	}

	// Names and parents may change under a rename: each is read once, so
	// the result may be stale but always refers to terminated names.
	for (i = 0; i < depth; i++, d = p) {
		if (check_pointer(&buf, end, d, fspec))
			return buf;
		p = READ_ONCE(d->d_parent);
		array[i] = reinterpret_cast<const char *>(READ_ONCE(d->d_name.name));
		if (!array[i])
			array[i] = "";
		if (p == d) {
			// The root: its own name is left out above the first
			// component, so that the text starts with "/".
			if (i)
				array[i] = "";
			i++;
			break;
		}
	}
	s = array[--i];
	for (n = 0; n != fspec.precision; n++, buf++) {
		char c = *s++;

		if (!c) {
			if (!i)
				break;
			c = '/';
			s = array[--i];
		}
		if (buf < end)
			*buf = c;
	}
	return widen_string(buf, n, end, fspec);
}

char *file_dentry_name(char *buf, char *end, const struct file *f, struct format_spec fspec, const char *fmt)
{
	if (check_pointer(&buf, end, f, fspec))
		return buf;
	return dentry_name(buf, end, f->f_path.dentry, fspec, fmt);
}

char *bdev_name(char *buf, char *end, const struct block_device *bdev, struct format_spec fspec,
		const char *fmt)
{
	const struct gendisk *hd;
	char name[DISK_NAME_LEN];
	size_t len;

	if (check_pointer(&buf, end, bdev, fspec))
		return buf;
	hd = bdev->bd_disk;
	if (check_pointer(&buf, end, hd, fspec))
		return buf;

	// The name is terminated; a copy bounded by its field makes sure.
	len = strnlen(hd->disk_name, sizeof(name) - 1);
	memcpy(name, hd->disk_name, len);
	name[len] = '\0';
	buf = string_nocheck(buf, end, name, fspec);
	if (bdev->bd_partno) {
		if (len && isdigit(name[len - 1]))
			buf = put_char(buf, end, 'p');
		buf = number(buf, end, bdev->bd_partno, fspec);
	}
	return buf;
}

char *clock_name(char *buf, char *end, const struct clk *clk, struct format_spec fspec, const char *fmt)
{
	if (check_pointer(&buf, end, clk, fspec))
		return buf;
	return string(buf, end, __clk_get_name(clk), fspec);
}

char *fwnode_full_name_string(struct fwnode_handle *fwnode, char *buf, char *end)
{
	// From the root down to the node itself; only the ancestors are
	// referenced here.
	for (int depth = static_cast<int>(fwnode_count_parents(fwnode)); depth >= 0; depth--) {
		struct fwnode_handle *node = depth ? fwnode_get_nth_parent(fwnode, depth) : fwnode;

		if (!node)
			continue;
		buf = string(buf, end, fwnode_get_name_prefix(node), default_str_spec);
		buf = string(buf, end, fwnode_get_name(node), default_str_spec);
		if (depth)
			fwnode_handle_put(node);
	}
	return buf;
}

char *fwnode_string(char *buf, char *end, struct fwnode_handle *fwnode, struct format_spec fspec,
		    const char *fmt)
{
	format_spec str_spec = fspec;
	char *buf_start = buf;

	str_spec.field_width = -1;
	if (*fmt != 'w')
		return error_string(buf, end, "(%pf?)", fspec);
	if (check_pointer(&buf, end, fwnode, fspec))
		return buf;

	if (fmt[1] == 'P')
		buf = string(buf, end, fwnode_get_name(fwnode), str_spec);
	else
		buf = fwnode_full_name_string(fwnode, buf, end);
	return widen_string(buf, static_cast<int>(buf - buf_start), end, fspec);
}

// A string in user memory, read through the user-copy routines a piece at a
// time and printed like "%s".
char *user_string(char *buf, char *end, const char __user *src, struct format_spec fspec)
{
	char piece[32];
	int n = 0;
	int lim = fspec.precision;
	bool first = true;

	if (check_pointer(&buf, end, src, fspec))
		return buf;
	for (;;) {
		long got = strncpy_from_user(piece, src, sizeof(piece));

		if (got < 0) {
			if (first)
				return error_string(buf, end, "(efault)", fspec);
			break;
		}
		first = false;
		for (long i = 0; i < got && lim; i++, lim--) {
			buf = put_char(buf, end, piece[i]);
			n++;
		}
		if (got < static_cast<long>(sizeof(piece)) || !lim)
			break;
		src += got;
	}
	return widen_string(buf, n, end, fspec);
}

// ---- Times ----

char *date_str(char *buf, char *end, const struct rtc_time *tm, bool raw)
{
	int year = tm->tm_year + (raw ? 0 : 1900);
	int mon = tm->tm_mon + (raw ? 0 : 1);

	buf = number(buf, end, static_cast<long long>(year), dec04_spec);
	buf = put_char(buf, end, '-');
	buf = number(buf, end, static_cast<long long>(mon), dec02_spec);
	buf = put_char(buf, end, '-');
	return number(buf, end, static_cast<long long>(tm->tm_mday), dec02_spec);
}

char *time_str(char *buf, char *end, const struct rtc_time *tm, bool raw)
{
	buf = number(buf, end, static_cast<long long>(tm->tm_hour), dec02_spec);
	buf = put_char(buf, end, ':');
	buf = number(buf, end, static_cast<long long>(tm->tm_min), dec02_spec);
	buf = put_char(buf, end, ':');
	return number(buf, end, static_cast<long long>(tm->tm_sec), dec02_spec);
}

char *rtc_str(char *buf, char *end, const struct rtc_time *tm, struct format_spec fspec, const char *fmt)
{
	bool have_t = true, have_d = true;
	bool raw = false, iso8601_separator = true;
	bool found = true;
	int count = 2;

	switch (fmt[count]) {
	case 'd':
		have_t = false;
		count++;
		break;
	case 't':
		have_d = false;
		count++;
		break;
	}
	do {
		switch (fmt[count++]) {
		case 'r':
			raw = true;
			break;
		case 's':
			iso8601_separator = false;
			break;
		default:
			found = false;
			break;
		}
	} while (found);

	if (have_d)
		buf = date_str(buf, end, tm, raw);
	if (have_d && have_t)
		buf = put_char(buf, end, iso8601_separator ? 'T' : ' ');
	if (have_t)
		buf = time_str(buf, end, tm, raw);
	return buf;
}

char *time64_str(char *buf, char *end, const time64_t time, struct format_spec fspec, const char *fmt)
{
	struct rtc_time rtc_time;
	struct tm tm;

	time64_to_tm(time, 0, &tm);
	rtc_time.tm_sec = tm.tm_sec;
	rtc_time.tm_min = tm.tm_min;
	rtc_time.tm_hour = tm.tm_hour;
	rtc_time.tm_mday = tm.tm_mday;
	rtc_time.tm_mon = tm.tm_mon;
	rtc_time.tm_year = static_cast<int>(tm.tm_year);
	rtc_time.tm_wday = tm.tm_wday;
	rtc_time.tm_yday = tm.tm_yday;
	rtc_time.tm_isdst = 0;
	return rtc_str(buf, end, &rtc_time, fspec, fmt);
}

char *time_and_date(char *buf, char *end, void *ptr, struct format_spec fspec, const char *fmt)
{
	if (check_pointer(&buf, end, ptr, fspec))
		return buf;
	switch (fmt[1]) {
	case 'R':
		return rtc_str(buf, end, static_cast<const struct rtc_time *>(ptr), fspec, fmt);
	case 'T':
		return time64_str(buf, end, *static_cast<const time64_t *>(ptr), fspec, fmt);
	default:
		return error_string(buf, end, "(%pt?)", fspec);
	}
}

// ---- Flag words ----

struct flag_name {
	unsigned long mask;
	const char *name;
};

constexpr flag_name pageflag_names[] = {
	{0x1, "locked"},	    {0x80, "waiters"},	       {0x4, "referenced"},	{0x8, "uptodate"},
	{0x10, "dirty"},	    {0x20, "lru"},	       {0x100, "active"},	{0x200, "workingset"},
	{0x400, "owner_priv_1"},    {0x800, "owner_2"},	       {0x1000, "arch_1"},	{0x2000, "reserved"},
	{0x4000, "private"},	    {0x8000, "private_2"},     {0x2, "writeback"},	{0x40, "head"},
	{0x10000, "reclaim"},	    {0x20000, "swapbacked"},   {0x40000, "unevictable"}, {0x80000, "mlocked"},
	{0x100000, "arch_2"},	    {0, nullptr},
};

constexpr flag_name vmaflag_names[] = {
	{0x1, "read"},		    {0x2, "write"},	       {0x4, "exec"},		{0x8, "shared"},
	{0x10, "mayread"},	    {0x20, "maywrite"},	       {0x40, "mayexec"},	{0x80, "mayshare"},
	{0x100, "growsdown"},	    {0x200, "uffd_missing"},   {0x400, "pfnmap"},	{0x1000, "uffd_wp"},
	{0x2000, "locked"},	    {0x4000, "io"},	       {0x8000, "seqread"},	{0x10000, "randread"},
	{0x20000, "dontcopy"},	    {0x40000, "dontexpand"},   {0x80000, "lockonfault"}, {0x100000, "account"},
	{0x200000, "noreserve"},    {0x400000, "hugetlb"},     {0x800000, "sync"},	{0x1000000, "pat"},
	{0x2000000, "wipeonfork"},  {0x4000000, "dontdump"},   {0x10000000, "mixedmap"}, {0x20000000, "hugepage"},
	{0x40000000, "nohugepage"}, {0x80000000, "mergeable"}, {0, nullptr},
};

// Combinations first, so that they win over their parts.
constexpr flag_name gfpflag_names[] = {
	{0x1C24CA, "GFP_TRANSHUGE"},
	{0x1C20CA, "GFP_TRANSHUGE_LIGHT"},
	{0x100cca, "GFP_HIGHUSER_MOVABLE"},
	{0x100cc2, "GFP_HIGHUSER"},
	{0x100cc0, "GFP_USER"},
	{0x400cc0, "GFP_KERNEL_ACCOUNT"},
	{0xcc0, "GFP_KERNEL"},
	{0xc40, "GFP_NOFS"},
	{0x820, "GFP_ATOMIC"},
	{0xc00, "GFP_NOIO"},
	{0x2800, "GFP_NOWAIT"},
	{0x1, "GFP_DMA"},
	{0x2, "__GFP_HIGHMEM"},
	{0x4, "GFP_DMA32"},
	{0x20, "__GFP_HIGH"},
	{0x40, "__GFP_IO"},
	{0x80, "__GFP_FS"},
	{0x2000, "__GFP_NOWARN"},
	{0x4000, "__GFP_RETRY_MAYFAIL"},
	{0x8000, "__GFP_NOFAIL"},
	{0x10000, "__GFP_NORETRY"},
	{0x40000, "__GFP_COMP"},
	{0x100, "__GFP_ZERO"},
	{0x80000, "__GFP_NOMEMALLOC"},
	{0x20000, "__GFP_MEMALLOC"},
	{0x100000, "__GFP_HARDWALL"},
	{0x200000, "__GFP_THISNODE"},
	{0x10, "__GFP_RECLAIMABLE"},
	{0x8, "__GFP_MOVABLE"},
	{0x400000, "__GFP_ACCOUNT"},
	{0x1000, "__GFP_WRITE"},
	{0xc00, "__GFP_RECLAIM"},
	{0x400, "__GFP_DIRECT_RECLAIM"},
	{0x800, "__GFP_KSWAPD_RECLAIM"},
	{0x800000, "__GFP_ZEROTAGS"},
	{0, nullptr},
};

constexpr unsigned long PAGEFLAGS_MASK = (1UL << 21) - 1;
constexpr unsigned int ZONES_PGSHIFT = 30;
constexpr unsigned long ZONES_MASK = 0x3;

char *format_flags(char *buf, char *end, unsigned long flags, const flag_name *names)
{
	for (; flags && names->name; names++) {
		unsigned long mask = names->mask;

		if ((flags & mask) != mask)
			continue;
		buf = string_nocheck(buf, end, names->name, default_str_spec);
		flags &= ~mask;
		if (flags)
			buf = put_char(buf, end, '|');
	}
	if (flags)
		buf = number(buf, end, flags, default_flag_spec);
	return buf;
}

char *format_page_flags(char *buf, char *end, unsigned long page_flags)
{
	unsigned long main_flags = page_flags & PAGEFLAGS_MASK;
	bool append = false;

	buf = number(buf, end, page_flags, default_flag_spec);
	buf = put_char(buf, end, '(');
	if (main_flags) {
		buf = format_flags(buf, end, main_flags, pageflag_names);
		append = true;
	}
	// The fields above the flags: only the zone is kept in this
	// configuration.
	if (append)
		buf = put_char(buf, end, '|');
	buf = string_nocheck(buf, end, "zone", default_str_spec);
	buf = put_char(buf, end, '=');
	buf = number(buf, end, (page_flags >> ZONES_PGSHIFT) & ZONES_MASK, default_dec_spec);
	return put_char(buf, end, ')');
}

char *flags_string(char *buf, char *end, void *flags_ptr, struct format_spec fspec, const char *fmt)
{
	if (check_pointer(&buf, end, flags_ptr, fspec))
		return buf;

	switch (fmt[1]) {
	case 'p':
		return format_page_flags(buf, end, *static_cast<const unsigned long *>(flags_ptr));
	case 'v':
		return format_flags(buf, end, *static_cast<const unsigned long *>(flags_ptr), vmaflag_names);
	case 'g':
		return format_flags(buf, end, *static_cast<const gfp_t *>(flags_ptr), gfpflag_names);
	default:
		return error_string(buf, end, "(%pG?)", fspec);
	}
}

// ---- Four-character codes ----

char *fourcc_string(char *buf, char *end, const u32 *fourcc, struct format_spec fspec, const char *fmt)
{
	char output[sizeof("0123 little-endian (0x01234567)")];
	char *p = output;
	u32 orig, val;

	if (check_pointer(&buf, end, fourcc, fspec))
		return buf;
	if (fmt[1] != 'c' || fmt[2] != 'c')
		return error_string(buf, end, "(%p4?)", fspec);

	memcpy(&orig, fourcc, sizeof(orig));
	val = orig & ~(1u << 31);
	for (unsigned int i = 0; i < sizeof(u32); i++) {
		unsigned char c = static_cast<unsigned char>(val >> (i * 8));

		*p++ = isascii(c) && isprint(c) ? static_cast<char>(c) : '.';
	}
	*p++ = ' ';
	strcpy(p, orig & (1u << 31) ? "big-endian" : "little-endian");
	p += strlen(p);
	*p++ = ' ';
	*p++ = '(';
	p = special_hex_number(p, output + sizeof(output) - 2, orig, sizeof(u32));
	*p++ = ')';
	*p = '\0';
	return string_nocheck(buf, end, output, fspec);
}

} // namespace

char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct format_spec fspec)
{
	switch (*fmt) {
	case 'S':
	case 's':
	case 'B':
		return symbol_string(buf, end, ptr, fspec, fmt);
	case 'R':
	case 'r':
		return resource_string(buf, end, static_cast<const struct resource *>(ptr), fspec, fmt);
	case 'h':
		return hex_string(buf, end, static_cast<const u8 *>(ptr), fspec, fmt);
	case 'b':
		if (fmt[1] == 'l')
			return bitmap_list_string(buf, end, static_cast<const unsigned long *>(ptr), fspec);
		return bitmap_string(buf, end, static_cast<const unsigned long *>(ptr), fspec);
	case 'M':
	case 'm':
		return mac_address_string(buf, end, static_cast<const u8 *>(ptr), fspec, fmt);
	case 'I':
	case 'i':
		return ip_addr_string(buf, end, ptr, fspec, fmt);
	case 'E':
		return escaped_string(buf, end, static_cast<const u8 *>(ptr), fspec, fmt);
	case 'U':
		return uuid_string(buf, end, static_cast<const u8 *>(ptr), fspec, fmt);
	case 'V':
		return va_format_string(buf, end, static_cast<struct va_format *>(ptr), fspec);
	case 'K':
		return restricted_pointer(buf, end, ptr, fspec);
	case 'N':
		return netdev_bits(buf, end, ptr, fspec, fmt);
	case '4':
		return fourcc_string(buf, end, static_cast<const u32 *>(ptr), fspec, fmt);
	case 'a':
		return address_val(buf, end, ptr, fspec, fmt);
	case 'd':
		return dentry_name(buf, end, static_cast<const struct dentry *>(ptr), fspec, fmt);
	case 't':
		return time_and_date(buf, end, ptr, fspec, fmt);
	case 'C':
		return clock_name(buf, end, static_cast<const struct clk *>(ptr), fspec, fmt);
	case 'D':
		return file_dentry_name(buf, end, static_cast<const struct file *>(ptr), fspec, fmt);
	case 'g':
		return bdev_name(buf, end, static_cast<const struct block_device *>(ptr), fspec, fmt);
	case 'G':
		return flags_string(buf, end, ptr, fspec, fmt);
	case 'O':
		// No device tree in this kernel.
		return error_string(buf, end, fmt[1] == 'F' ? "(%pOF?)" : "(%pO?)", fspec);
	case 'f':
		return fwnode_string(buf, end, static_cast<struct fwnode_handle *>(ptr), fspec, fmt + 1);
	case 'A':
		WARN_ONCE(1, "Please remove %%pA from non-Rust code\n");
		return error_string(buf, end, "(%pA?)", fspec);
	case 'x':
		return pointer_string(buf, end, ptr, fspec);
	case 'e':
		// Anything but an error value prints as a plain pointer.
		if (!IS_ERR(ptr))
			return default_pointer(buf, end, ptr, fspec);
		return err_ptr(buf, end, ptr, fspec);
	case 'k':
	case 'u':
		if (fmt[1] != 's')
			return error_string(buf, end, "(einval)", fspec);
		if (*fmt == 'u')
			return user_string(buf, end, static_cast<const char __user *>(ptr), fspec);
		return string(buf, end, static_cast<const char *>(ptr), fspec);
	default:
		return default_pointer(buf, end, ptr, fspec);
	}
}

int ptr_to_hashval(const void *ptr, unsigned long *hashval_out)
{
	if (!key_ready())
		return -EBUSY;
	*hashval_out = hash_of(ptr);
	return 0;
}

void vsprintf_init_hashval()
{
	execute_with_initialized_rng(&fill_ptr_key_nb);
}

int no_hash_pointers_enable(char *str)
{
	if (no_hash_pointers)
		return 0;
	no_hash_pointers = true;

	pr_warn("**********************************************************\n");
	pr_warn("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n");
	pr_warn("**                                                      **\n");
	pr_warn("** This system shows unhashed kernel memory addresses   **\n");
	pr_warn("** via the console, logs, and other interfaces. This    **\n");
	pr_warn("** might reduce the security of your system.            **\n");
	pr_warn("**                                                      **\n");
	pr_warn("** If you see this message and you are not debugging    **\n");
	pr_warn("** the kernel, report this immediately to your system   **\n");
	pr_warn("** administrator!                                       **\n");
	pr_warn("**                                                      **\n");
	pr_warn("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n");
	pr_warn("**********************************************************\n");
	return 0;
}
early_param("no_hash_pointers", no_hash_pointers_enable);

int debug_boot_weak_hash_enable(char *str)
{
	debug_boot_weak_hash = true;
	pr_info("debug_boot_weak_hash enabled\n");
	return 0;
}
early_param("debug_boot_weak_hash", debug_boot_weak_hash_enable);
