// Kernel symbols: names for code addresses in reports.
#pragma once

#include <kavro/types.h>

// Room for "name+0xoffset/0xsize [module buildid]".
constexpr int KSYM_NAME_LEN = 512;
constexpr int KSYM_SYMBOL_LEN = 36 + KSYM_NAME_LEN + 3 + 56 + 42 + 1;

int sprint_symbol(char *buffer, unsigned long address);
int sprint_symbol_build_id(char *buffer, unsigned long address);
int sprint_symbol_no_offset(char *buffer, unsigned long address);
int sprint_backtrace(char *buffer, unsigned long address);
int sprint_backtrace_build_id(char *buffer, unsigned long address);

int core_kernel_text(unsigned long addr);
int __kernel_text_address(unsigned long addr);

int kernel_text_address(unsigned long addr);
int func_ptr_is_kernel_text(void *ptr);

// A symbol table in the image's format: symbol count, names in address
// order, a marker every 256 symbols, offsets from the relative base and the
// indices in name order; plus the text ranges it covers.
struct kallsyms_table {
	const u32 *num_syms;
	const u8 *names;
	const u32 *markers;
	const u32 *offsets;
	const u32 *relative_base;
	const u8 *seqs_of_names;
	const void *text_start, *text_end;
	const void *inittext_start, *inittext_end;
};

// Table-level lookups (the kernel's table is one such table).
unsigned long kallsyms_table_sym_address(const struct kallsyms_table *t, unsigned idx);
// The name of the symbol at position idx into a KSYM_NAME_LEN buffer; its
// type character through *type when asked. Returns the offset of the next
// record in the name stream.
unsigned kallsyms_table_expand_symbol(const struct kallsyms_table *t, unsigned idx, char *result, size_t maxlen,
				      char *type);
// Whether the address lies in the table's text or start-up text.
bool kallsyms_table_covers(const struct kallsyms_table *t, unsigned long addr);
// The position of the symbol containing the address, with its size and the
// address's offset; false when the table does not cover it.
bool kallsyms_table_lookup(const struct kallsyms_table *t, unsigned long addr, unsigned long *symbolsize,
			   unsigned long *offset, unsigned *pos);
// The range of positions in name order holding the name; -ESRCH when absent.
// kallsyms_table_name_seq turns a position in name order into a symbol index.
unsigned kallsyms_table_name_seq(const struct kallsyms_table *t, unsigned i);
int kallsyms_table_lookup_names(const struct kallsyms_table *t, const char *name, unsigned *start, unsigned *end);
// Prints the symbol of an address ("name+0xoff/0xsize" or "0xaddr").
int kallsyms_table_sprint(const struct kallsyms_table *t, char *buffer, unsigned long address, bool add_offset,
			  int adjust);

// The kernel's own table.
const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset, char **modname,
			    char *namebuf);
const char *kallsyms_lookup_buildid(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
				    const char **modname, const unsigned char **modbuildid, char *namebuf);
bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset);
int lookup_symbol_name(unsigned long addr, char *symname);
unsigned long kallsyms_lookup_name(const char *name);
int kallsyms_lookup_names(const char *name, unsigned int *start, unsigned int *end);
int kallsyms_on_each_symbol(int (*fn)(void *, const char *, unsigned long), void *data);
int kallsyms_on_each_match_symbol(int (*fn)(void *, unsigned long), const char *name, void *data);
unsigned long kallsyms_sym_address(int idx);

struct cred;
// Whether the holder of cred may see kernel addresses (in /proc/kallsyms
// and the like): never with kptr_restrict 2 or more; with 1 (or with 0 and
// performance events paranoid above 1) only with the syslog capability.
bool kallsyms_show_value(const struct cred *cred);

// Module and BPF program symbols, for when they exist.
bool is_module_text_address(unsigned long addr);
const char *module_address_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
				  const char **modname, const unsigned char **modbuildid, char *namebuf);
unsigned long module_kallsyms_lookup_name(const char *name);
bool is_bpf_text_address(unsigned long addr);
