// Opcode attributes of the instruction decoder.
//
// Every opcode, group member and prefix variant of the x86 opcode maps has
// one 32-bit attribute word. The tables of words are generated at build
// time from arch/x86/tools/x86-opcode-map.txt by scripts/gen-insn-attr; the lookup
// routines below walk them.
#pragma once

#include <kavro/types.h>

typedef u8 insn_byte_t;
typedef u32 insn_attr_t;

// Table shapes.
constexpr unsigned INAT_OPCODE_TABLE_SIZE = 256;
constexpr unsigned INAT_GROUP_TABLE_SIZE = 8;
constexpr unsigned INAT_LSTPFX_MAX = 3;  // last prefix ids 0-3 select variants
constexpr unsigned INAT_ESC_MAX = 3;     // escape ids 1-3
constexpr unsigned INAT_GRP_MAX = 31;    // group ids 1-31
constexpr unsigned INAT_AVX_MAP_MAX = 31; // VEX/EVEX maps 1-31

// Prefix ids (bits 0-4). Ids 1-11 are the legacy prefixes.
enum : u32 {
	INAT_PFX_OPNDSZ = 1, // 66
	INAT_PFX_REPE = 2,   // F3
	INAT_PFX_REPNE = 3,  // F2
	INAT_PFX_LOCK = 4,   // F0
	INAT_PFX_CS = 5,     // 2E
	INAT_PFX_DS = 6,     // 3E
	INAT_PFX_ES = 7,     // 26
	INAT_PFX_FS = 8,     // 64
	INAT_PFX_GS = 9,     // 65
	INAT_PFX_SS = 10,    // 36
	INAT_PFX_ADDRSZ = 11, // 67
	INAT_PFX_REX = 12,   // 40-4F
	INAT_PFX_VEX2 = 13,  // C5
	INAT_PFX_VEX3 = 14,  // C4
	INAT_PFX_EVEX = 15,  // 62
	INAT_PFX_REX2 = 16,  // D5
};

// Immediate kinds (bits 12-14).
enum : u32 {
	INAT_IMM_BYTE = 1,
	INAT_IMM_WORD = 2,
	INAT_IMM_DWORD = 3,
	INAT_IMM_QWORD = 4,
	INAT_IMM_PTR = 5,    // far pointer: offset by operand size, then a selector
	INAT_IMM_VWORD32 = 6, // word or doubleword by operand size
	INAT_IMM_VWORD = 7,  // word, doubleword or quadword by operand size
};

// Field layout of the attribute word.
constexpr unsigned INAT_PFX_BITS = 5;
constexpr u32 INAT_PFX_MASK = (1u << INAT_PFX_BITS) - 1;
constexpr unsigned INAT_ESC_OFFS = 5;
constexpr u32 INAT_ESC_MASK = 3u << INAT_ESC_OFFS;
constexpr unsigned INAT_GRP_OFFS = 7;
constexpr u32 INAT_GRP_MASK = 31u << INAT_GRP_OFFS;
constexpr unsigned INAT_IMM_OFFS = 12;
constexpr u32 INAT_IMM_MASK = 7u << INAT_IMM_OFFS;

constexpr u32 INAT_MODRM = 1u << 15;
constexpr u32 INAT_FORCE64 = 1u << 16;
constexpr u32 INAT_SCNDIMM = 1u << 17;
constexpr u32 INAT_MOFFSET = 1u << 18;
constexpr u32 INAT_VARIANT = 1u << 19;
constexpr u32 INAT_VEXOK = 1u << 20;
constexpr u32 INAT_VEXONLY = 1u << 21;
constexpr u32 INAT_EVEXONLY = 1u << 22;
constexpr u32 INAT_NO_REX2 = 1u << 23;
constexpr u32 INAT_REX2_VARIANT = 1u << 24;
constexpr u32 INAT_EVEX_SCALABLE = 1u << 25;

constexpr u32 inat_make_prefix(u32 pfx) { return pfx; }
constexpr u32 inat_make_escape(u32 esc) { return esc << INAT_ESC_OFFS; }
constexpr u32 inat_make_group(u32 grp) { return (grp << INAT_GRP_OFFS) | INAT_MODRM; }
constexpr u32 inat_make_imm(u32 imm) { return imm << INAT_IMM_OFFS; }

// Table lookups.
insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode);
int inat_get_last_prefix_id(insn_byte_t last_pfx);
insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, int lpfx_id, insn_attr_t esc_attr);
insn_attr_t inat_get_group_attribute(insn_byte_t modrm, int lpfx_id, insn_attr_t grp_attr);
insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, insn_byte_t vex_m, insn_byte_t vex_p);

// Attribute tests.
inline bool inat_is_legacy_prefix(insn_attr_t attr)
{
	u32 pfx = attr & INAT_PFX_MASK;
	return pfx && pfx <= INAT_PFX_ADDRSZ;
}
inline bool inat_is_address_size_prefix(insn_attr_t attr) { return (attr & INAT_PFX_MASK) == INAT_PFX_ADDRSZ; }
inline bool inat_is_operand_size_prefix(insn_attr_t attr) { return (attr & INAT_PFX_MASK) == INAT_PFX_OPNDSZ; }
inline bool inat_is_rex_prefix(insn_attr_t attr) { return (attr & INAT_PFX_MASK) == INAT_PFX_REX; }
inline bool inat_is_rex2_prefix(insn_attr_t attr) { return (attr & INAT_PFX_MASK) == INAT_PFX_REX2; }
inline int inat_last_prefix_id(insn_attr_t attr)
{
	return (attr & INAT_PFX_MASK) > INAT_LSTPFX_MAX ? 0 : (attr & INAT_PFX_MASK);
}
inline bool inat_is_vex_prefix(insn_attr_t attr)
{
	u32 pfx = attr & INAT_PFX_MASK;
	return pfx == INAT_PFX_VEX2 || pfx == INAT_PFX_VEX3 || pfx == INAT_PFX_EVEX;
}
inline bool inat_is_evex_prefix(insn_attr_t attr) { return (attr & INAT_PFX_MASK) == INAT_PFX_EVEX; }
inline bool inat_is_vex3_prefix(insn_attr_t attr) { return (attr & INAT_PFX_MASK) == INAT_PFX_VEX3; }
inline bool inat_is_escape(insn_attr_t attr) { return attr & INAT_ESC_MASK; }
inline int inat_escape_id(insn_attr_t attr) { return (attr & INAT_ESC_MASK) >> INAT_ESC_OFFS; }
inline bool inat_is_group(insn_attr_t attr) { return attr & INAT_GRP_MASK; }
inline int inat_group_id(insn_attr_t attr) { return (attr & INAT_GRP_MASK) >> INAT_GRP_OFFS; }
inline insn_attr_t inat_group_common_attribute(insn_attr_t attr) { return attr & ~INAT_GRP_MASK; }
inline bool inat_has_immediate(insn_attr_t attr) { return attr & INAT_IMM_MASK; }
inline int inat_immediate_size(insn_attr_t attr) { return (attr & INAT_IMM_MASK) >> INAT_IMM_OFFS; }
inline bool inat_has_modrm(insn_attr_t attr) { return attr & INAT_MODRM; }
inline bool inat_is_force64(insn_attr_t attr) { return attr & INAT_FORCE64; }
inline bool inat_has_second_immediate(insn_attr_t attr) { return attr & INAT_SCNDIMM; }
inline bool inat_has_moffset(insn_attr_t attr) { return attr & INAT_MOFFSET; }
inline bool inat_has_variant(insn_attr_t attr) { return attr & INAT_VARIANT; }
inline bool inat_accept_vex(insn_attr_t attr) { return attr & INAT_VEXOK; }
inline bool inat_must_vex(insn_attr_t attr) { return attr & (INAT_VEXONLY | INAT_EVEXONLY); }
inline bool inat_must_evex(insn_attr_t attr) { return attr & INAT_EVEXONLY; }
inline bool inat_no_rex2(insn_attr_t attr) { return attr & INAT_NO_REX2; }
inline bool inat_evex_scalable(insn_attr_t attr) { return attr & INAT_EVEX_SCALABLE; }
