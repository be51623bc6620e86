// Lookups in a symbol table of the image's format: by address (binary
// search over the offsets), by position (markers, then records) and by name
// (binary search over the name order).
#include <kavro/errno.h>
#include <kavro/kallsyms.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

namespace {

unsigned long addr_of(const void *p) { return reinterpret_cast<unsigned long>(p); }

unsigned get_symbol_seq(const struct kallsyms_table *t, unsigned index)
{
	const u8 *s = &t->seqs_of_names[index * 3];
	return (static_cast<unsigned>(s[0]) << 16) | (static_cast<unsigned>(s[1]) << 8) | s[2];
}

// Reads a record length at *off and advances past it.
unsigned record_len(const u8 *names, unsigned *off)
{
	unsigned len = names[(*off)++];
	if (len & 0x80)
		len = (len & 0x7f) | (static_cast<unsigned>(names[(*off)++]) << 7);
	return len;
}

} // namespace

unsigned kallsyms_table_name_seq(const struct kallsyms_table *t, unsigned i) { return get_symbol_seq(t, i); }

unsigned long kallsyms_table_sym_address(const struct kallsyms_table *t, unsigned idx)
{
	return *t->relative_base + t->offsets[idx];
}

unsigned kallsyms_table_expand_symbol(const struct kallsyms_table *t, unsigned idx, char *result, size_t maxlen,
				      char *type)
{
	unsigned off = t->markers[idx >> 8];

	for (unsigned i = idx & ~0xffU; i < idx; i++) {
		const unsigned len = record_len(t->names, &off);
		off += len;
	}
	unsigned len = record_len(t->names, &off);
	if (type)
		*type = len ? static_cast<char>(t->names[off]) : '?';
	const u8 *data = &t->names[off + 1];
	const unsigned next = off + len;
	len = len ? len - 1 : 0;
	if (maxlen) {
		if (len > maxlen - 1)
			len = static_cast<unsigned>(maxlen - 1);
		memcpy(result, data, len);
		result[len] = '\0';
	}
	return next;
}

bool kallsyms_table_covers(const struct kallsyms_table *t, unsigned long addr)
{
	return (addr >= addr_of(t->text_start) && addr < addr_of(t->text_end)) ||
	       (addr >= addr_of(t->inittext_start) && addr < addr_of(t->inittext_end));
}

bool kallsyms_table_lookup(const struct kallsyms_table *t, unsigned long addr, unsigned long *symbolsize,
			   unsigned long *offset, unsigned *pos)
{
	const unsigned num = *t->num_syms;

	if (!num || !kallsyms_table_covers(t, addr) || addr < kallsyms_table_sym_address(t, 0))
		return false;

	// The last symbol whose address is not above addr.
	unsigned low = 0, high = num;
	while (high - low > 1) {
		const unsigned mid = low + (high - low) / 2;
		if (kallsyms_table_sym_address(t, mid) <= addr)
			low = mid;
		else
			high = mid;
	}
	// The first of a group of aliases wins.
	while (low && kallsyms_table_sym_address(t, low - 1) == kallsyms_table_sym_address(t, low))
		low--;

	const unsigned long sym_addr = kallsyms_table_sym_address(t, low);
	unsigned long end = 0;
	for (unsigned i = low + 1; i < num; i++) {
		if (kallsyms_table_sym_address(t, i) > sym_addr) {
			end = kallsyms_table_sym_address(t, i);
			break;
		}
	}
	// The last symbol of a range runs to the end of that range; so does one
	// whose successor lies in the other range.
	const unsigned long range_end = addr >= addr_of(t->inittext_start) && addr < addr_of(t->inittext_end)
						? addr_of(t->inittext_end)
						: addr_of(t->text_end);
	if (!end || end > range_end)
		end = range_end;

	if (symbolsize)
		*symbolsize = end - sym_addr;
	if (offset)
		*offset = addr - sym_addr;
	if (pos)
		*pos = low;
	return true;
}

int kallsyms_table_lookup_names(const struct kallsyms_table *t, const char *name, unsigned *start, unsigned *end)
{
	char namebuf[KSYM_NAME_LEN];
	int low = 0, high = static_cast<int>(*t->num_syms) - 1, mid = -1;

	while (low <= high) {
		mid = low + (high - low) / 2;
		kallsyms_table_expand_symbol(t, get_symbol_seq(t, static_cast<unsigned>(mid)), namebuf,
					     sizeof(namebuf), nullptr);
		const int ret = strcmp(name, namebuf);
		if (ret > 0)
			low = mid + 1;
		else if (ret < 0)
			high = mid - 1;
		else
			break;
	}
	if (low > high)
		return -ESRCH;

	low = mid;
	while (low) {
		kallsyms_table_expand_symbol(t, get_symbol_seq(t, static_cast<unsigned>(low - 1)), namebuf,
					     sizeof(namebuf), nullptr);
		if (strcmp(name, namebuf))
			break;
		low--;
	}
	*start = static_cast<unsigned>(low);
	if (end) {
		high = mid;
		while (high < static_cast<int>(*t->num_syms) - 1) {
			kallsyms_table_expand_symbol(t, get_symbol_seq(t, static_cast<unsigned>(high + 1)), namebuf,
						     sizeof(namebuf), nullptr);
			if (strcmp(name, namebuf))
				break;
			high++;
		}
		*end = static_cast<unsigned>(high);
	}
	return 0;
}

int kallsyms_table_sprint(const struct kallsyms_table *t, char *buffer, unsigned long address, bool add_offset,
			  int adjust)
{
	unsigned long size, offset;
	unsigned pos;

	if (!kallsyms_table_lookup(t, address + adjust, &size, &offset, &pos))
		return sprintf(buffer, "0x%lx", address);
	kallsyms_table_expand_symbol(t, pos, buffer, KSYM_NAME_LEN, nullptr);
	int len = static_cast<int>(strlen(buffer));
	if (add_offset)
		len += sprintf(buffer + len, "+%#lx/%#lx", offset - adjust, size);
	return len;
}
