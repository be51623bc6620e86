// Exception tables: kernel instructions that may fault legitimately (user
// memory accesses, optional registers) are listed with the address where
// execution goes on after a fault, and with how the fault changes the
// saved registers.
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

struct module;
struct pt_regs;

// One listed instruction. Both addresses are stored relative to the field
// that holds them, so an entry stays valid wherever the table lies.
struct exception_table_entry {
	int insn;  // the faulting instruction
	int fixup; // where execution continues
	int data;  // handler type (bits 0-7) and its operands
};
static_assert(sizeof(struct exception_table_entry) == 12, "exception table entries are 12 bytes");

inline unsigned long ex_to_insn(const struct exception_table_entry *x)
{
	return reinterpret_cast<unsigned long>(&x->insn) + static_cast<unsigned long>(x->insn);
}
inline unsigned long ex_fixup_addr(const struct exception_table_entry *x)
{
	return reinterpret_cast<unsigned long>(&x->fixup) + static_cast<unsigned long>(x->fixup);
}

// Handler types and the operand bits of the data word.
enum : int {
	EX_TYPE_NONE = 0,
	EX_TYPE_DEFAULT = 1,         // clear ax/dx as flagged, resume at the fix-up
	EX_TYPE_FAULT = 2,           // ax := trap number, then as the default
	EX_TYPE_UACCESS = 3,         // user access
	EX_TYPE_CLEAR_FS = 5,
	EX_TYPE_FPU_RESTORE = 6,
	EX_TYPE_BPF = 7,
	EX_TYPE_WRMSR = 8,
	EX_TYPE_RDMSR = 9,
	EX_TYPE_WRMSR_SAFE = 10,
	EX_TYPE_RDMSR_SAFE = 11,
	EX_TYPE_WRMSR_IN_MCE = 12,
	EX_TYPE_RDMSR_IN_MCE = 13,
	EX_TYPE_DEFAULT_MCE_SAFE = 14,
	EX_TYPE_FAULT_MCE_SAFE = 15,
	EX_TYPE_POP_REG = 16,
	EX_TYPE_IMM_REG = 17,        // named register := immediate
	EX_TYPE_FAULT_SGX = 18,
	EX_TYPE_UCOPY_LEN = 19,
	EX_TYPE_ZEROPAD = 20,
};
constexpr int EX_DATA_TYPE_MASK = 0xff;
constexpr int EX_DATA_REG_SHIFT = 8;
constexpr int EX_DATA_REG_MASK = 0xf << EX_DATA_REG_SHIFT;
constexpr int EX_FLAG_CLEAR_AX = 1 << 12;
constexpr int EX_FLAG_CLEAR_DX = 1 << 13;
constexpr int EX_DATA_IMM_SHIFT = 16;

// An entry for inline assembly: instruction label from, fix-up label to,
// and the data word as a number.
#define _ASM_EXTABLE_TYPE(from, to, type)             \
	".pushsection __ex_table,\"aw\"\n"            \
	".balign 4\n"                                 \
	".long (" #from ") - .\n"                     \
	".long (" #to ") - .\n"                       \
	".long " #type "\n"                           \
	".popsection\n"
#define _ASM_EXTABLE(from, to) _ASM_EXTABLE_TYPE(from, to, 1)
#define _ASM_EXTABLE_FAULT(from, to) _ASM_EXTABLE_TYPE(from, to, 2)
#define _ASM_EXTABLE_UA(from, to) _ASM_EXTABLE_TYPE(from, to, 3)

// Bounds of the kernel's table (weak: a host program may have none).
extern "C" __weak struct exception_table_entry __start___ex_table[], __stop___ex_table[];
// Set while the kernel's table still needs sorting at start-up.
extern int extable_unsorted;

void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish);
void sort_main_extable();
const struct exception_table_entry *search_extable(const struct exception_table_entry *base,
						   size_t num, unsigned long value);
void trim_init_extable(struct module *m);
void swap_ex(void *a, void *b, int size);
int cmp_ex_sort(const void *a, const void *b);
int cmp_ex_search(const void *key, const void *elt);

const struct exception_table_entry *search_kernel_exception_table(unsigned long addr);
const struct exception_table_entry *search_module_extables(unsigned long addr);
const struct exception_table_entry *search_exception_tables(unsigned long addr);

// Applies the fix-up of the faulting kernel instruction at regs->ip;
// non-zero when one was applied.
int fixup_exception(struct pt_regs *regs, int trapnr, unsigned long error_code, unsigned long fault_addr);
