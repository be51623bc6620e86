// The x86 instruction decoder.
//
// A struct insn is filled lazily: each insn_get_* stage decodes its own
// part and every stage before it, exactly once, and never reads beyond the
// bytes it was given (at most 15, the longest instruction).
#pragma once

#include <kavro/types.h>
#include <x86/inat.h>

// One decoded part of an instruction.
struct insn_part {
	union {
		s32 value;
		u8 bytes[4];
	};
	u8 decoded; // the stage owning the part has run
	u8 size;    // bytes of the instruction the part occupies (0: absent)
};

struct insn {
	struct insn_part prefixes; // legacy prefixes; bytes[3] is the last one seen
	struct insn_part rex_bytes; // REX, or REX2 (D5 and its payload)
	struct insn_part vex_bytes; // VEX2 (as a VEX3 with W0), VEX3 or EVEX
	struct insn_part opcode;
	struct insn_part modrm;
	struct insn_part sib_byte;
	struct insn_part displacement;
	struct insn_part first_immediate;  // or the low half of a 64-bit value
	struct insn_part second_immediate; // high half, second immediate or far segment
	int emulation_marker_size; // 5 after a forced-emulation marker
	insn_attr_t attribute_word;
	u8 operand_bytes;
	u8 address_bytes;
	u8 length;
	u8 is_64bit;
	const insn_byte_t *start;
	const insn_byte_t *end; // one past the last byte that may be read
	const insn_byte_t *cursor;
};

constexpr int MAX_INSN_SIZE = 15;

enum insn_mode {
	INSN_MODE_32 = 0,
	INSN_MODE_64 = 1,
	INSN_MODE_KERN = 2, // the kernel's own mode: 32-bit
};

// The two forced-emulation markers: UD2 followed by "xen" or "kvm".
constexpr int INSN_EMULATION_MARKER_SIZE = 5;

// Field extractors.
inline u8 X86_MODRM_MOD(u8 modrm) { return (modrm & 0xc0) >> 6; }
inline u8 X86_MODRM_REG(u8 modrm) { return (modrm & 0x38) >> 3; }
inline u8 X86_MODRM_RM(u8 modrm) { return modrm & 0x07; }
inline u8 X86_SIB_SCALE(u8 sib) { return (sib & 0xc0) >> 6; }
inline u8 X86_SIB_INDEX(u8 sib) { return (sib & 0x38) >> 3; }
inline u8 X86_SIB_BASE(u8 sib) { return sib & 0x07; }
inline u8 X86_REX_W(u8 rex) { return rex & 8; }
inline u8 X86_REX_R(u8 rex) { return rex & 4; }
inline u8 X86_REX_X(u8 rex) { return rex & 2; }
inline u8 X86_REX_B(u8 rex) { return rex & 1; }
inline u8 X86_REX2_M(u8 payload) { return payload & 0x80; }
inline u8 X86_VEX_W(u8 vex) { return vex & 0x80; }
inline u8 X86_VEX3_M(u8 vex) { return vex & 0x1f; }
inline u8 X86_EVEX_M(u8 vex) { return vex & 0x07; }
inline u8 X86_VEX_P(u8 vex) { return vex & 0x03; }

void insn_init(struct insn *insn, const void *kaddr, int buf_len, int x86_64);
int insn_get_prefixes(struct insn *insn);
int insn_get_opcode(struct insn *insn);
int insn_get_modrm(struct insn *insn);
int insn_get_sib(struct insn *insn);
int insn_get_displacement(struct insn *insn);
int insn_get_immediate(struct insn *insn);
int insn_get_length(struct insn *insn);
// Decodes one whole instruction; 0, -ENODATA for truncated input or -EINVAL
// for an invalid encoding.
int insn_decode(struct insn *insn, const void *kaddr, int buf_len, enum insn_mode m);
// The kernel's own instructions.
inline int insn_decode_kernel(struct insn *insn, const void *kaddr)
{
	return insn_decode(insn, kaddr, MAX_INSN_SIZE, INSN_MODE_KERN);
}

bool insn_rip_relative(struct insn *insn);
bool insn_has_rep_prefix(struct insn *insn);

inline bool insn_is_avx(const struct insn *insn) { return insn->vex_bytes.size != 0; }
inline bool insn_is_evex(const struct insn *insn) { return insn->vex_bytes.size == 4; }
inline bool insn_is_rex2(const struct insn *insn) { return insn->rex_bytes.size == 2; }
inline bool insn_has_emulate_prefix(const struct insn *insn) { return insn->emulation_marker_size != 0; }

// The prefix id of the last legacy prefix when it selects a table variant
// (66, F3, F2), else 0.
inline int insn_last_prefix_id(const struct insn *insn)
{
	if (insn_is_avx(insn))
		return X86_VEX_P(insn->vex_bytes.bytes[2]);
	if (insn->prefixes.bytes[3])
		return inat_get_last_prefix_id(insn->prefixes.bytes[3]);
	return 0;
}

// Offset of the first byte after the opcode.
inline int insn_offset_modrm(const struct insn *insn)
{
	return insn->prefixes.size + insn->rex_bytes.size + insn->vex_bytes.size +
	       insn->emulation_marker_size + insn->opcode.size;
}
