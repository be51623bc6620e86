// The kernel's own symbol table (generated at link time into .kallsyms),
// symbol printing for "%pS" and stack dumps, and the kernel-text tests.
#include <kavro/errno.h>
#include <kavro/extable.h>
#include <kavro/fs.h>
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/init.h>
#include <kavro/kallsyms.h>
#include <kavro/perf_event.h>
#include <kavro/proc_fs.h>
#include <kavro/security.h>
#include <kavro/seq_file.h>
#include <kavro/user_namespace.h>
#include <kavro/system_state.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <x86/setup.h>

extern "C" {
extern const u32 kallsyms_num_syms[], kallsyms_relative_base[], kallsyms_offsets[], kallsyms_markers[];
extern const u8 kallsyms_names[], kallsyms_seqs_of_names[];
extern char _sinittext[], _einittext[];
}

namespace {


const struct kallsyms_table kernel_table = {
	kallsyms_num_syms, kallsyms_names, kallsyms_markers, kallsyms_offsets, kallsyms_relative_base,
	kallsyms_seqs_of_names, _stext, _etext, _sinittext, _einittext,
};

unsigned long addr_of(const void *p) { return reinterpret_cast<unsigned long>(p); }

bool is_kernel_text(unsigned long addr) { return addr >= addr_of(_stext) && addr < addr_of(_etext); }
bool is_kernel_inittext(unsigned long addr) { return addr >= addr_of(_sinittext) && addr < addr_of(_einittext); }

int __sprint_symbol(char *buffer, unsigned long address, int symbol_offset, bool add_offset, bool add_buildid)
{
	const char *modname;
	const unsigned char *buildid;
	unsigned long offset, size;

	address += symbol_offset;
	const char *name = kallsyms_lookup_buildid(address, &size, &offset, &modname, &buildid, buffer);
	if (!name)
		return sprintf(buffer, "0x%lx", address - symbol_offset);
	if (name != buffer)
		strcpy(buffer, name);
	int len = static_cast<int>(strlen(buffer));
	offset -= symbol_offset;
	if (add_offset)
		len += sprintf(buffer + len, "+%#lx/%#lx", offset, size);
	if (modname)
		len += sprintf(buffer + len, " [%s]", modname);
	return len;
}

} // namespace

const char *kallsyms_lookup_buildid(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
				    const char **modname, const unsigned char **modbuildid, char *namebuf)
{
	unsigned pos;

	namebuf[KSYM_NAME_LEN - 1] = '\0';
	namebuf[0] = '\0';
	if (kallsyms_table_lookup(&kernel_table, addr, symbolsize, offset, &pos)) {
		kallsyms_table_expand_symbol(&kernel_table, pos, namebuf, KSYM_NAME_LEN, nullptr);
		if (modname)
			*modname = nullptr;
		if (modbuildid)
			*modbuildid = nullptr;
		return namebuf;
	}
	return module_address_lookup(addr, symbolsize, offset, modname, modbuildid, namebuf);
}

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset, char **modname,
			    char *namebuf)
{
	return kallsyms_lookup_buildid(addr, symbolsize, offset, const_cast<const char **>(modname), nullptr,
				       namebuf);
}

bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
	char namebuf[KSYM_NAME_LEN];

	if (kallsyms_table_lookup(&kernel_table, addr, symbolsize, offset, nullptr))
		return true;
	return module_address_lookup(addr, symbolsize, offset, nullptr, nullptr, namebuf) != nullptr;
}

int lookup_symbol_name(unsigned long addr, char *symname)
{
	if (!kallsyms_lookup_buildid(addr, nullptr, nullptr, nullptr, nullptr, symname))
		return -ERANGE;
	return 0;
}

unsigned long kallsyms_sym_address(int idx) { return kallsyms_table_sym_address(&kernel_table, static_cast<unsigned>(idx)); }

int kallsyms_lookup_names(const char *name, unsigned int *start, unsigned int *end)
{
	return kallsyms_table_lookup_names(&kernel_table, name, start, end);
}

unsigned long kallsyms_lookup_name(const char *name)
{
	unsigned int i;

	if (!*name)
		return 0;
	if (kallsyms_table_lookup_names(&kernel_table, name, &i, nullptr) == 0)
		return kallsyms_sym_address(static_cast<int>(kallsyms_table_name_seq(&kernel_table, i)));
	return module_kallsyms_lookup_name(name);
}

int kallsyms_on_each_symbol(int (*fn)(void *, const char *, unsigned long), void *data)
{
	char namebuf[KSYM_NAME_LEN];

	for (unsigned i = 0; i < *kallsyms_num_syms; i++) {
		kallsyms_table_expand_symbol(&kernel_table, i, namebuf, sizeof(namebuf), nullptr);
		const int ret = fn(data, namebuf, kallsyms_sym_address(static_cast<int>(i)));
		if (ret != 0)
			return ret;
	}
	return 0;
}

int kallsyms_on_each_match_symbol(int (*fn)(void *, unsigned long), const char *name, void *data)
{
	unsigned int start, end;

	if (kallsyms_lookup_names(name, &start, &end))
		return 0;
	for (unsigned i = start; i <= end; i++) {
		const int ret = fn(data, kallsyms_sym_address(static_cast<int>(kallsyms_table_name_seq(&kernel_table, i))));
		if (ret != 0)
			return ret;
	}
	return 0;
}

int sprint_symbol(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, 0, true, false); }
int sprint_symbol_build_id(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, 0, true, true); }
int sprint_symbol_no_offset(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, 0, false, false); }
int sprint_backtrace(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, -1, true, false); }
int sprint_backtrace_build_id(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, -1, true, true); }

int core_kernel_text(unsigned long addr)
{
	if (is_kernel_text(addr))
		return 1;
	// Start-up text counts until its memory is released.
	return system_state <= SYSTEM_SCHEDULING && is_kernel_inittext(addr);
}

int __kernel_text_address(unsigned long addr)
{
	// Saved stack traces may point into start-up text at any time.
	if (kernel_text_address(addr))
		return 1;
	return is_kernel_inittext(addr);
}

int kernel_text_address(unsigned long addr)
{
	if (core_kernel_text(addr))
		return 1;
	return is_module_text_address(addr) || is_bpf_text_address(addr);
}

int func_ptr_is_kernel_text(void *ptr)
{
	const unsigned long addr = reinterpret_cast<unsigned long>(ptr);
	return core_kernel_text(addr) || is_module_text_address(addr);
}

bool kallsyms_show_value(const struct cred *cred)
{
	switch (READ_ONCE(kptr_restrict)) {
	case 0:
		if (READ_ONCE(sysctl_perf_event_paranoid) <= 1)
			return true;
		[[fallthrough]];
	case 1:
		return cap_capable(cred, &init_user_ns, CAP_SYSLOG, CAP_OPT_NOAUDIT) == 0;
	default:
		return false;
	}
}

// /proc/kallsyms: every kernel symbol as "address type name", the address
// shown only to openers that may see it (decided once, at open).
namespace {
struct kallsym_iter {
	char name[KSYM_NAME_LEN];
	char type;
	unsigned long value;
	bool show_value;
};

// Fills the iterator with symbol pos; false past the last one.
bool kallsym_get(struct kallsym_iter *iter, s64 pos)
{
	if (pos < 0 || pos >= static_cast<s64>(*kernel_table.num_syms))
		return false;
	const unsigned idx = static_cast<unsigned>(pos);
	kallsyms_table_expand_symbol(&kernel_table, idx, iter->name, sizeof(iter->name), &iter->type);
	iter->value = kallsyms_table_sym_address(&kernel_table, idx);
	return true;
}

void *s_start(struct seq_file *m, s64 *pos)
{
	auto *iter = static_cast<struct kallsym_iter *>(m->private_data);
	return kallsym_get(iter, *pos) ? iter : nullptr;
}

void *s_next(struct seq_file *m, void *, s64 *pos)
{
	++*pos;
	return s_start(m, pos);
}

void s_stop(struct seq_file *, void *) {}

int s_show(struct seq_file *m, void *p)
{
	const auto *iter = static_cast<const struct kallsym_iter *>(p);
	// Records without a name are left out.
	if (!iter->name[0])
		return 0;
	const void *value = iter->show_value ? reinterpret_cast<const void *>(iter->value) : nullptr;
	seq_printf(m, "%px %c %s\n", value, iter->type, iter->name);
	return 0;
}

const struct seq_file_operations kallsyms_op = {
	.start = s_start,
	.stop = s_stop,
	.next = s_next,
	.show = s_show,
};

int kallsyms_open(struct inode *, struct file *file)
{
	auto *iter = static_cast<struct kallsym_iter *>(
		__seq_open_private(file, &kallsyms_op, sizeof(struct kallsym_iter)));
	if (!iter)
		return -ENOMEM;
	iter->show_value = kallsyms_show_value(file->f_cred);
	return 0;
}

const struct proc_file_operations kallsyms_proc_ops = {
	.proc_open = kallsyms_open,
	.proc_read_iter = seq_read_iter,
	.proc_lseek = seq_lseek,
	.proc_release = seq_release_private,
};

int __init kallsyms_init(void)
{
	proc_create("kallsyms", 0444, nullptr, &kallsyms_proc_ops);
	return 0;
}
} // namespace
device_initcall(kallsyms_init);
