// Evaluation of decoded instructions against a saved register frame:
// register operands, segment bases and the linear addresses of memory
// operands.
#pragma once

#include <kavro/types.h>
#include <x86/insn.h>

#ifndef __user
#define __user
#endif

struct pt_regs;

// Segment register indexes.
enum {
	INAT_SEG_REG_IGNORE = 0,
	INAT_SEG_REG_DEFAULT = 1,
	INAT_SEG_REG_CS = 2,
	INAT_SEG_REG_SS = 3,
	INAT_SEG_REG_DS = 4,
	INAT_SEG_REG_ES = 5,
	INAT_SEG_REG_FS = 6,
	INAT_SEG_REG_GS = 7,
};

// Operand and address size of a code segment, packed in one value.
constexpr int INSN_CODE_SEG_PARAMS(int oper_sz, int addr_sz) { return oper_sz | (addr_sz << 4); }
constexpr int INSN_CODE_SEG_ADDR_SZ(int params) { return (params >> 4) & 0xf; }
constexpr int INSN_CODE_SEG_OPND_SZ(int params) { return params & 0xf; }

// Register indexes of pt_regs_offset.
enum {
	INSN_REG_AX, INSN_REG_CX, INSN_REG_DX, INSN_REG_BX, INSN_REG_SP, INSN_REG_BP,
	INSN_REG_SI, INSN_REG_DI, INSN_REG_DS, INSN_REG_ES, INSN_REG_FS, INSN_REG_GS,
};

// Offset of a register's slot in the frame, or -EDOM for an index beyond
// the table.
int pt_regs_offset(struct pt_regs *regs, int regno);
int insn_get_modrm_rm_off(struct insn *insn, struct pt_regs *regs);
int insn_get_modrm_reg_off(struct insn *insn, struct pt_regs *regs);
unsigned long *insn_get_modrm_reg_ptr(struct insn *insn, struct pt_regs *regs);
// The segment index used by an operand addressed through the register at
// frame offset regoff (-EDOM: a displacement alone; the offset of ip: the
// instruction itself), or -EINVAL.
int insn_resolve_seg_reg(struct insn *insn, int regoff);
// Base of a segment, or -1UL.
unsigned long insn_get_seg_base(struct pt_regs *regs, int seg_reg_idx);
int insn_get_code_seg_params(struct pt_regs *regs);
// Linear address of the memory operand, or (void __user *)-1.
void __user *insn_get_addr_ref(struct insn *insn, struct pt_regs *regs);
// The MAX_INSN_SIZE bytes at the frame's instruction pointer: how many were
// fetched, or -EINVAL.
int insn_fetch_from_user(struct pt_regs *regs, unsigned char buf[MAX_INSN_SIZE]);
int insn_fetch_from_user_inatomic(struct pt_regs *regs, unsigned char buf[MAX_INSN_SIZE]);
// True when buf holds one whole instruction, decoded with the operand and
// address sizes of the frame's code segment.
bool insn_decode_from_regs(struct insn *insn, struct pt_regs *regs, unsigned char buf[MAX_INSN_SIZE],
			   int buf_size);

enum insn_mmio_type {
	INSN_MMIO_DECODE_FAILED = 0,
	INSN_MMIO_WRITE = 1,
	INSN_MMIO_WRITE_IMM = 2,
	INSN_MMIO_READ = 3,
	INSN_MMIO_READ_ZERO_EXTEND = 4,
	INSN_MMIO_READ_SIGN_EXTEND = 5,
	INSN_MMIO_MOVS = 6,
};
// What an instruction that touched memory-mapped I/O does, and the access
// size in bytes.
enum insn_mmio_type insn_decode_mmio(struct insn *insn, int *bytes);
