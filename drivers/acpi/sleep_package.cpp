// The sleep-type package of a sleep state's object (\_S5 and its kin) in the
// firmware's AML byte code: a named package whose first two elements are
// the type values for the two control registers.
#include <kavro/acpi.h>
#include <kavro/errno.h>
#include <kavro/string.h>

namespace {

// One integer element of a package: a constant zero, one or ones, or a
// byte/word/dword prefix; false for anything else.
bool aml_integer(const u8 *&p, const u8 *end, u32 *value)
{
	if (p >= end)
		return false;
	switch (*p) {
	case 0x00: *value = 0; p += 1; return true;
	case 0x01: *value = 1; p += 1; return true;
	case 0xff: *value = 0xffffffff; p += 1; return true;
	case 0x0a: if (end - p < 2) return false; *value = p[1]; p += 2; return true;
	case 0x0b: if (end - p < 3) return false; *value = p[1] | p[2] << 8; p += 3; return true;
	case 0x0c: if (end - p < 5) return false; *value = static_cast<u32>(p[1] | p[2] << 8 | p[3] << 16 | static_cast<u32>(p[4]) << 24); p += 5; return true;
	default: return false;
	}
}

} // namespace

int acpi_parse_sleep_package(const u8 *aml, size_t len, const char name[4], u8 *type_a, u8 *type_b)
{
	const u8 *end = aml + len;
	for (const u8 *p = aml; p + 4 <= end; p++) {
		if (memcmp(p, name, 4))
			continue;
		// A name declaration: NameOp, optionally a root prefix, the name.
		const bool named = (p > aml && p[-1] == 0x08) || (p - aml >= 2 && p[-1] == '\\' && p[-2] == 0x08);
		const u8 *q = p + 4;
		if (!named || q >= end || *q != 0x12) // PackageOp
			continue;
		q++;
		if (q >= end)
			break;
		q += ((*q >> 6) & 3) + 1; // the package length's bytes
		if (q >= end)
			break;
		const unsigned count = *q++;
		u32 a, b = 0;
		if (count < 1 || !aml_integer(q, end, &a) || (count >= 2 && !aml_integer(q, end, &b)))
			continue;
		*type_a = static_cast<u8>(a & 7);
		*type_b = static_cast<u8>(b & 7);
		return 0;
	}
	return -ENOENT;
}
