// Exception-table fix-ups: the handler that an entry's type names runs on
// the saved frame, and execution resumes at the entry's fix-up address.
#include <kavro/bug.h>
#include <kavro/extable.h>
#include <kavro/printk.h>
#include <x86/fpu.h>
#include <x86/insn-eval.h>
#include <x86/insn.h>
#include <x86/cpufeature.h>
#include <x86/processor.h>
#include <x86/ptrace.h>
#include <x86/segment.h>
#include <x86/traps.h>

namespace {
constexpr int EIO = 5, EDOM = 33;
unsigned long pt_regs_dummy; // where a bad register number writes

inline int field(int data, int shift, int bits) { return (data >> shift) & ((1 << bits) - 1); }
inline int ex_reg(int data) { return (data & EX_DATA_REG_MASK) >> EX_DATA_REG_SHIFT; }
inline int ex_imm(int data) { return data >> EX_DATA_IMM_SHIFT; } // signed

// The frame word of a register number, or the dummy word for a bad one.
unsigned long *pt_regs_nr(struct pt_regs *regs, int nr)
{
	const int offset = pt_regs_offset(regs, nr);
	if (offset < 0) {
		static bool warned;
		if (!warned) {
			warned = true;
			WARN_ON_ONCE(1);
		}
		return &pt_regs_dummy;
	}
	return reinterpret_cast<unsigned long *>(reinterpret_cast<char *>(regs) + offset);
}

int ex_handler_default(const struct exception_table_entry *e, struct pt_regs *regs)
{
	if (e->data & EX_FLAG_CLEAR_AX)
		regs->ax = 0;
	if (e->data & EX_FLAG_CLEAR_DX)
		regs->dx = 0;
	regs->ip = ex_fixup_addr(e);
	return 1;
}

int ex_handler_fault(const struct exception_table_entry *e, struct pt_regs *regs, int trapnr)
{
	regs->ax = static_cast<unsigned long>(trapnr);
	return ex_handler_default(e, regs);
}

int ex_handler_uaccess(const struct exception_table_entry *e, struct pt_regs *regs, int trapnr)
{
	static bool warned;
	if (trapnr == X86_TRAP_GP && !warned) {
		warned = true;
		WARN(1, "General protection fault in user access. Non-canonical address?");
	}
	return ex_handler_default(e, regs);
}

int ex_handler_clear_fs(const struct exception_table_entry *e, struct pt_regs *regs)
{
	if (boot_cpu_has(X86_BUG_NULL_SEG))
		asm volatile("mov %0, %%fs" : : "rm"(static_cast<u16>(__USER_DS)));
	asm volatile("mov %0, %%fs" : : "rm"(static_cast<u16>(0)));
	return ex_handler_default(e, regs);
}

int ex_handler_fprestore(const struct exception_table_entry *e, struct pt_regs *regs)
{
	regs->ip = ex_fixup_addr(e);
	static bool warned;
	if (!warned) {
		warned = true;
		WARN(1, "Bad FPU state detected at %pB, reinitializing FPU registers.",
		     reinterpret_cast<void *>(regs->ip));
	}
	fpu_reset_from_exception_fixup();
	return ex_handler_default(e, regs);
}

int ex_handler_msr(const struct exception_table_entry *e, struct pt_regs *regs, bool wrmsr, bool safe, int reg)
{
	static bool wr_warned, rd_warned;
	if (!safe && wrmsr && !wr_warned) {
		wr_warned = true;
		pr_warn("unchecked MSR access error: WRMSR to 0x%x (tried to write 0x%08x%08x) at rIP: 0x%lx (%pS)\n",
			static_cast<unsigned>(regs->cx), static_cast<unsigned>(regs->dx),
			static_cast<unsigned>(regs->ax), regs->ip, reinterpret_cast<void *>(regs->ip));
		show_stack_regs(regs);
	}
	if (!safe && !wrmsr && !rd_warned) {
		rd_warned = true;
		pr_warn("unchecked MSR access error: RDMSR from 0x%x at rIP: 0x%lx (%pS)\n",
			static_cast<unsigned>(regs->cx), regs->ip, reinterpret_cast<void *>(regs->ip));
		show_stack_regs(regs);
	}
	if (!wrmsr) {
		// The read behaves as if it returned 0.
		regs->ax = 0;
		regs->dx = 0;
	}
	if (safe)
		*pt_regs_nr(regs, reg) = static_cast<unsigned long>(-EIO);
	return ex_handler_default(e, regs);
}

[[noreturn]] void ex_handler_msr_mce(struct pt_regs *regs, bool wrmsr)
{
	if (wrmsr)
		pr_emerg("mce: MSR access error: WRMSR to 0x%x (tried to write 0x%08x%08x) at rIP: 0x%lx (%pS)\n",
			 static_cast<unsigned>(regs->cx), static_cast<unsigned>(regs->dx),
			 static_cast<unsigned>(regs->ax), regs->ip, reinterpret_cast<void *>(regs->ip));
	else
		pr_emerg("mce: MSR access error: RDMSR from 0x%x at rIP: 0x%lx (%pS)\n",
			 static_cast<unsigned>(regs->cx), regs->ip, reinterpret_cast<void *>(regs->ip));
	show_stack_regs(regs);
	panic("MCA architectural violation!\n");
}

int ex_handler_imm_reg(const struct exception_table_entry *e, struct pt_regs *regs, int reg, int imm)
{
	*pt_regs_nr(regs, reg) = static_cast<unsigned long>(static_cast<long>(imm));
	return ex_handler_default(e, regs);
}

int ex_handler_ucopy_len(const struct exception_table_entry *e, struct pt_regs *regs, int trapnr, int reg,
			 int imm)
{
	regs->cx = static_cast<unsigned long>(imm) * regs->cx + *pt_regs_nr(regs, reg);
	return ex_handler_uaccess(e, regs, trapnr);
}

// A word load that ran past the end of the last mapped page: keep the
// bytes that exist, zero-filled above.
int ex_handler_zeropad(const struct exception_table_entry *e, struct pt_regs *regs, unsigned long fault_addr)
{
	struct insn insn;
	const unsigned long next_ip = ex_fixup_addr(e);
	const unsigned long len = next_ip - regs->ip;
	if (len > MAX_INSN_SIZE)
		return 0;
	if (insn_decode(&insn, reinterpret_cast<const void *>(regs->ip), static_cast<int>(len), INSN_MODE_KERN))
		return 0;
	if (insn.length != static_cast<int>(len))
		return 0;
	if (insn.opcode.bytes[0] != 0x8b || insn.operand_bytes != 4)
		return 0;
	const unsigned long addr = reinterpret_cast<unsigned long>(insn_get_addr_ref(&insn, regs));
	if (addr == static_cast<unsigned long>(-1))
		return 0;
	const unsigned long offset = addr & 3, aligned = addr & ~3UL;
	if (fault_addr != aligned + 4)
		return 0;
	unsigned long *reg = insn_get_modrm_reg_ptr(&insn, regs);
	if (!reg)
		return 0;
	*reg = *reinterpret_cast<const unsigned long *>(aligned) >> (offset * 8);
	return ex_handler_default(e, regs);
}
} // namespace

int ex_get_fixup_type(unsigned long ip)
{
	const struct exception_table_entry *e = search_exception_tables(ip);
	return e ? field(e->data, 0, 8) : EX_TYPE_NONE;
}

int fixup_exception(struct pt_regs *regs, int trapnr, unsigned long error_code, unsigned long fault_addr)
{
	const struct exception_table_entry *e = search_exception_tables(regs->ip);
	if (!e)
		return 0;

	const int type = field(e->data, 0, 8), reg = ex_reg(e->data), imm = ex_imm(e->data);
	switch (type) {
	case EX_TYPE_DEFAULT:
	case EX_TYPE_DEFAULT_MCE_SAFE:
		return ex_handler_default(e, regs);
	case EX_TYPE_FAULT:
	case EX_TYPE_FAULT_MCE_SAFE:
		return ex_handler_fault(e, regs, trapnr);
	case EX_TYPE_UACCESS:
		return ex_handler_uaccess(e, regs, trapnr);
	case EX_TYPE_CLEAR_FS:
		return ex_handler_clear_fs(e, regs);
	case EX_TYPE_FPU_RESTORE:
		return ex_handler_fprestore(e, regs);
	case EX_TYPE_BPF:
		return 0;
	case EX_TYPE_WRMSR:
		return ex_handler_msr(e, regs, true, false, reg);
	case EX_TYPE_RDMSR:
		return ex_handler_msr(e, regs, false, false, reg);
	case EX_TYPE_WRMSR_SAFE:
		return ex_handler_msr(e, regs, true, true, reg);
	case EX_TYPE_RDMSR_SAFE:
		return ex_handler_msr(e, regs, false, true, reg);
	case EX_TYPE_WRMSR_IN_MCE:
		ex_handler_msr_mce(regs, true);
	case EX_TYPE_RDMSR_IN_MCE:
		ex_handler_msr_mce(regs, false);
	case EX_TYPE_POP_REG:
		regs->sp += sizeof(long);
		return ex_handler_imm_reg(e, regs, reg, imm);
	case EX_TYPE_IMM_REG:
		return ex_handler_imm_reg(e, regs, reg, imm);
	case EX_TYPE_FAULT_SGX:
		regs->ax = static_cast<unsigned long>(trapnr) | 0x40000000UL;
		return ex_handler_default(e, regs);
	case EX_TYPE_UCOPY_LEN:
		return ex_handler_ucopy_len(e, regs, trapnr, reg, imm);
	case EX_TYPE_ZEROPAD:
		return ex_handler_zeropad(e, regs, fault_addr);
	}
	BUG();
}
