// The x86 instruction decoder.
//
// Each stage decodes its own part of the instruction after making sure the
// stages before it ran. A stage that runs out of bytes fails with -ENODATA,
// an invalid encoding with -EINVAL; either way the cursor is put back where
// the stage started, so a failed stage can be asked again and answers the
// same, and the earlier stages stay decoded.
#include <kavro/errno.h>
#include <kavro/string.h>
#include <x86/insn.h>

namespace {

// True when n bytes at cursor + off lie within the instruction's buffer.
bool insn_bytes_ok(const struct insn *insn, unsigned off, unsigned n)
{
	return insn->end - insn->cursor >= 0 && (unsigned long)(insn->end - insn->cursor) >= (unsigned long)off + n;
}

// Little-endian value of n bytes (1, 2 or 4) at cursor + off, sign-extended.
s32 insn_load(const struct insn *insn, unsigned off, unsigned n)
{
	u32 v = 0;
	for (unsigned i = 0; i < n; i++)
		v |= (u32)insn->cursor[off + i] << (8 * i);
	if (n == 1)
		return (s8)v;
	if (n == 2)
		return (s16)v;
	return (s32)v;
}

bool peek_byte(const struct insn *insn, unsigned off, insn_byte_t *b)
{
	if (!insn_bytes_ok(insn, off, 1))
		return false;
	*b = insn->cursor[off];
	return true;
}

// Reads n bytes into a part and advances; the part keeps the sign-extended
// value and its size.
bool take(struct insn *insn, struct insn_part *part, unsigned n)
{
	if (!insn_bytes_ok(insn, 0, n))
		return false;
	part->value = insn_load(insn, 0, n);
	part->size = n;
	insn->cursor += n;
	return true;
}

constexpr insn_byte_t xen_marker[INSN_EMULATION_MARKER_SIZE] = {0x0f, 0x0b, 'x', 'e', 'n'};
constexpr insn_byte_t kvm_marker[INSN_EMULATION_MARKER_SIZE] = {0x0f, 0x0b, 'k', 'v', 'm'};

bool at_marker(const struct insn *insn, const insn_byte_t *marker)
{
	if (!insn_bytes_ok(insn, 0, INSN_EMULATION_MARKER_SIZE))
		return false;
	for (int i = 0; i < INSN_EMULATION_MARKER_SIZE; i++)
		if (insn->cursor[i] != marker[i])
			return false;
	return true;
}

// True when the ModRM byte names a register: mod 3, or a move to or from a
// control, debug or test register (0F 20-27), which ignores the mod field.
bool modrm_is_register(const struct insn *insn)
{
	if (X86_MODRM_MOD(insn->modrm.bytes[0]) == 3)
		return true;
	return !insn_is_avx(insn) && insn->opcode.size == 2 && insn->opcode.bytes[0] == 0x0f &&
	       (insn->opcode.bytes[1] & 0xf8) == 0x20;
}

} // namespace

void insn_init(struct insn *insn, const void *kaddr, int buf_len, int x86_64)
{
	if (buf_len > MAX_INSN_SIZE)
		buf_len = MAX_INSN_SIZE;
	if (buf_len < 0)
		buf_len = 0;
	memset(insn, 0, sizeof(*insn));
	insn->start = static_cast<const insn_byte_t *>(kaddr);
	insn->cursor = insn->start;
	insn->end = insn->start + buf_len;
	insn->is_64bit = x86_64 ? 1 : 0;
	insn->operand_bytes = 4;
	insn->address_bytes = x86_64 ? 8 : 4;
}

int insn_get_prefixes(struct insn *insn)
{
	if (insn->prefixes.decoded)
		return 0;

	const insn_byte_t *const begin = insn->cursor;
	const u8 operand_bytes = insn->operand_bytes, address_bytes = insn->address_bytes;
	struct insn_part *prefixes = &insn->prefixes;
	insn_byte_t b, last = 0;
	insn_attr_t attr;
	int nb = 0;

	if (at_marker(insn, xen_marker) || at_marker(insn, kvm_marker)) {
		insn->emulation_marker_size = INSN_EMULATION_MARKER_SIZE;
		insn->cursor += INSN_EMULATION_MARKER_SIZE;
	}

	if (!peek_byte(insn, 0, &b))
		goto nodata;
	attr = inat_get_opcode_attribute(b);
	while (inat_is_legacy_prefix(attr)) {
		bool seen = false;
		for (int i = 0; i < nb; i++)
			if (prefixes->bytes[i] == b)
				seen = true;
		if (!seen) {
			// At most four different prefixes; a fifth is left to
			// the opcode stage.
			if (nb == 4)
				break;
			prefixes->bytes[nb++] = b;
			if (inat_is_address_size_prefix(attr))
				insn->address_bytes ^= insn->is_64bit ? 12 : 6;
			else if (inat_is_operand_size_prefix(attr))
				insn->operand_bytes ^= 6;
		}
		prefixes->size++;
		insn->cursor++;
		last = b;
		if (!peek_byte(insn, 0, &b))
			goto nodata;
		attr = inat_get_opcode_attribute(b);
	}

	// Slot 3 holds the last prefix; the one it displaces takes the last
	// prefix's old slot.
	if (last && prefixes->bytes[3] != last) {
		insn_byte_t old = prefixes->bytes[3];
		if (old)
			for (int i = 0; i < nb; i++)
				if (prefixes->bytes[i] == last)
					prefixes->bytes[i] = old;
		prefixes->bytes[3] = last;
	}

	if (insn->is_64bit) {
		if (inat_is_rex_prefix(attr)) {
			insn->rex_bytes.value = b;
			insn->rex_bytes.size = 1;
			if (X86_REX_W(b))
				insn->operand_bytes = 8;
			insn->cursor++;
			if (!peek_byte(insn, 0, &b))
				goto nodata;
			attr = inat_get_opcode_attribute(b);
		} else if (inat_is_rex2_prefix(attr)) {
			insn_byte_t payload;
			if (!peek_byte(insn, 1, &payload))
				goto nodata;
			insn->rex_bytes.bytes[0] = b;
			insn->rex_bytes.bytes[1] = payload;
			insn->rex_bytes.size = 2;
			if (X86_REX_W(payload))
				insn->operand_bytes = 8;
			insn->cursor += 2;
			// No VEX after REX2.
			goto done;
		}
	}

	if (inat_is_vex_prefix(attr)) {
		insn_byte_t b1;
		if (!peek_byte(insn, 1, &b1))
			goto nodata;
		// Outside 64-bit mode C4, C5 and 62 are LES, LDS and BOUND
		// unless the next byte looks like a register operand.
		if (insn->is_64bit || (b1 & 0xc0) == 0xc0) {
			struct insn_part *vex = &insn->vex_bytes;
			if (inat_is_evex_prefix(attr) || inat_is_vex3_prefix(attr)) {
				unsigned n = inat_is_evex_prefix(attr) ? 4 : 3;
				if (!insn_bytes_ok(insn, 0, n))
					goto nodata;
				for (unsigned i = 0; i < n; i++)
					vex->bytes[i] = insn->cursor[i];
				vex->size = n;
				// W lives in bit 7 of the byte after the map byte.
				if (insn->is_64bit && X86_VEX_W(vex->bytes[2]))
					insn->operand_bytes = 8;
			} else {
				// VEX2 is kept as the VEX3 form it abbreviates (W0).
				vex->bytes[0] = b;
				vex->bytes[1] = b1;
				vex->bytes[2] = b1 & 0x7f;
				vex->size = 2;
			}
			insn->cursor += vex->size;
		}
	}

done:
	insn->rex_bytes.decoded = 1;
	insn->vex_bytes.decoded = 1;
	prefixes->decoded = 1;
	return 0;

nodata:
	// Nothing of this stage is kept.
	insn->cursor = begin;
	insn->operand_bytes = operand_bytes;
	insn->address_bytes = address_bytes;
	insn->emulation_marker_size = 0;
	memset(prefixes, 0, sizeof(*prefixes));
	memset(&insn->rex_bytes, 0, sizeof(insn->rex_bytes));
	memset(&insn->vex_bytes, 0, sizeof(insn->vex_bytes));
	return -ENODATA;
}

int insn_get_opcode(struct insn *insn)
{
	if (insn->opcode.decoded)
		return 0;
	int ret = insn_get_prefixes(insn);
	if (ret)
		return ret;

	const insn_byte_t *const begin = insn->cursor;
	const u8 operand_bytes = insn->operand_bytes;
	struct insn_part *opcode = &insn->opcode;
	insn_attr_t attr;
	insn_byte_t op;

	if (!peek_byte(insn, 0, &op))
		goto nodata;
	insn->cursor++;
	opcode->bytes[0] = op;
	opcode->size = 1;

	if (insn_is_avx(insn)) {
		const insn_byte_t *vex = insn->vex_bytes.bytes;
		insn_byte_t map, pfx;
		if (insn->vex_bytes.size == 2)
			map = 1;
		else if (insn_is_evex(insn))
			map = X86_EVEX_M(vex[1]);
		else
			map = X86_VEX3_M(vex[1]);
		pfx = X86_VEX_P(vex[2]);
		attr = inat_get_avx_attribute(op, map, pfx);
		if (inat_evex_scalable(attr) && !X86_VEX_W(vex[2]) && pfx == INAT_PFX_OPNDSZ)
			insn->operand_bytes = 2;
		if ((inat_must_evex(attr) && !insn_is_evex(insn)) ||
		    (!inat_accept_vex(attr) && !inat_is_group(attr)))
			goto invalid;
		// VEX-encoded instructions have a single opcode byte.
		goto done;
	}

	if (insn_is_rex2(insn)) {
		if (X86_REX2_M(insn->rex_bytes.bytes[1]))
			attr = inat_get_escape_attribute(op, insn_last_prefix_id(insn),
							 inat_get_opcode_attribute(0x0f));
		else
			attr = inat_get_opcode_attribute(op);
		if (inat_no_rex2(attr) || inat_must_vex(attr))
			goto invalid;
		goto done;
	}

	attr = inat_get_opcode_attribute(op);
	while (inat_is_escape(attr)) {
		if (opcode->size == 3 || !peek_byte(insn, 0, &op))
			goto nodata;
		insn->cursor++;
		opcode->bytes[opcode->size++] = op;
		attr = inat_get_escape_attribute(op, insn_last_prefix_id(insn), attr);
	}
	if (inat_must_vex(attr))
		goto invalid;

done:
	insn->attribute_word = attr;
	opcode->decoded = 1;
	return 0;

nodata:
	ret = -ENODATA;
	goto undo;
invalid:
	ret = -EINVAL;
undo:
	insn->cursor = begin;
	insn->operand_bytes = operand_bytes;
	insn->attribute_word = 0;
	memset(opcode, 0, sizeof(*opcode));
	return ret;
}

int insn_get_modrm(struct insn *insn)
{
	if (insn->modrm.decoded)
		return 0;
	int ret = insn_get_opcode(insn);
	if (ret)
		return ret;

	struct insn_part *modrm = &insn->modrm;
	insn_attr_t attr = insn->attribute_word;
	if (inat_has_modrm(attr)) {
		if (!insn_bytes_ok(insn, 0, 1))
			return -ENODATA;
		insn_byte_t mod = insn->cursor[0];
		if (inat_is_group(attr)) {
			attr = inat_get_group_attribute(mod, insn_last_prefix_id(insn), attr);
			// The group member decides what the opcode could not:
			// whether it has a VEX form, and whether only EVEX.
			if (insn_is_avx(insn) &&
			    (!inat_accept_vex(attr) || (inat_must_evex(attr) && !insn_is_evex(insn)))) {
				// Undo the opcode stage too, so that asking again
				// gives the same answer.
				insn->cursor -= insn->opcode.size;
				memset(&insn->opcode, 0, sizeof(insn->opcode));
				insn->attribute_word = 0;
				return -EINVAL;
			}
		}
		modrm->value = mod;
		modrm->size = 1;
		insn->cursor++;
		insn->attribute_word = attr;
	}
	if (insn->is_64bit && inat_is_force64(insn->attribute_word))
		insn->operand_bytes = 8;
	modrm->decoded = 1;
	return 0;
}

bool insn_rip_relative(struct insn *insn)
{
	if (!insn->is_64bit)
		return false;
	if (insn_get_modrm(insn) || !insn->modrm.size)
		return false;
	insn_byte_t mod = insn->modrm.bytes[0];
	return X86_MODRM_MOD(mod) == 0 && X86_MODRM_RM(mod) == 5;
}

bool insn_has_rep_prefix(struct insn *insn)
{
	if (insn_get_prefixes(insn))
		return false;
	for (int i = 0; i < 4 && insn->prefixes.bytes[i]; i++) {
		insn_byte_t p = insn->prefixes.bytes[i];
		if (p == 0xf2 || p == 0xf3)
			return true;
	}
	return false;
}

int insn_get_sib(struct insn *insn)
{
	if (insn->sib_byte.decoded)
		return 0;
	int ret = insn_get_modrm(insn);
	if (ret)
		return ret;

	if (insn->modrm.size && insn->address_bytes != 2) {
		insn_byte_t mod = insn->modrm.bytes[0];
		if (!modrm_is_register(insn) && X86_MODRM_RM(mod) == 4) {
			if (!take(insn, &insn->sib_byte, 1))
				return -ENODATA;
			insn->sib_byte.value &= 0xff;
		}
	}
	insn->sib_byte.decoded = 1;
	return 0;
}

int insn_get_displacement(struct insn *insn)
{
	if (insn->displacement.decoded)
		return 0;
	int ret = insn_get_sib(insn);
	if (ret)
		return ret;

	if (insn->modrm.size && !modrm_is_register(insn)) {
		insn_byte_t modrm = insn->modrm.bytes[0];
		unsigned mod = X86_MODRM_MOD(modrm), rm = X86_MODRM_RM(modrm);
		unsigned n = 0;
		if (mod == 1)
			n = 1;
		else if (insn->address_bytes == 2) {
			if (mod == 2 || (mod == 0 && rm == 6))
				n = 2;
		} else if (mod == 2 || (mod == 0 && rm == 5) ||
			   (mod == 0 && insn->sib_byte.size && X86_SIB_BASE(insn->sib_byte.bytes[0]) == 5)) {
			n = 4;
		}
		if (n && !take(insn, &insn->displacement, n))
			return -ENODATA;
	}
	insn->displacement.decoded = 1;
	return 0;
}

namespace {

// A memory offset of address size; 64-bit offsets take both immediates.
int get_moffset(struct insn *insn)
{
	switch (insn->address_bytes) {
	case 2:
		return take(insn, &insn->first_immediate, 2) ? 0 : -ENODATA;
	case 4:
		return take(insn, &insn->first_immediate, 4) ? 0 : -ENODATA;
	case 8:
		if (!insn_bytes_ok(insn, 0, 8))
			return -ENODATA;
		take(insn, &insn->first_immediate, 4);
		take(insn, &insn->second_immediate, 4);
		return 0;
	default:
		return -EINVAL;
	}
}

// word, doubleword or quadword by operand size (quadwords in two halves)
int get_immv(struct insn *insn)
{
	switch (insn->operand_bytes) {
	case 2:
		return take(insn, &insn->first_immediate, 2) ? 0 : -ENODATA;
	case 4:
		return take(insn, &insn->first_immediate, 4) ? 0 : -ENODATA;
	case 8:
		if (!insn_bytes_ok(insn, 0, 8))
			return -ENODATA;
		take(insn, &insn->first_immediate, 4);
		take(insn, &insn->second_immediate, 4);
		return 0;
	default:
		return -ENODATA;
	}
}

int get_immediates(struct insn *insn)
{
	insn_attr_t attr = insn->attribute_word;

	if (inat_has_moffset(attr))
		return get_moffset(insn);
	if (!inat_has_immediate(attr))
		return 0;

	unsigned n = 0;
	switch (inat_immediate_size(attr)) {
	case INAT_IMM_BYTE:
		n = 1;
		break;
	case INAT_IMM_WORD:
		n = 2;
		break;
	case INAT_IMM_DWORD:
		n = 4;
		break;
	case INAT_IMM_QWORD:
		if (!insn_bytes_ok(insn, 0, 8))
			return -ENODATA;
		take(insn, &insn->first_immediate, 4);
		take(insn, &insn->second_immediate, 4);
		break;
	case INAT_IMM_PTR:
		// offset by operand size, then the segment selector
		if (insn->operand_bytes == 2)
			n = 2;
		else if (insn->operand_bytes == 4)
			n = 4;
		else
			return -EINVAL; // no far pointer immediates in 64-bit operand size
		if (!insn_bytes_ok(insn, 0, n + 2))
			return -ENODATA;
		take(insn, &insn->first_immediate, n);
		take(insn, &insn->second_immediate, 2);
		n = 0;
		break;
	case INAT_IMM_VWORD32:
		if (insn->operand_bytes == 2)
			n = 2;
		else if (insn->operand_bytes == 4 || insn->operand_bytes == 8)
			n = 4;
		else
			return -ENODATA;
		break;
	case INAT_IMM_VWORD: {
		int ret = get_immv(insn);
		if (ret)
			return ret;
		break;
	}
	default:
		return -EINVAL;
	}
	if (n && !take(insn, &insn->first_immediate, n))
		return -ENODATA;
	if (inat_has_second_immediate(attr) && !take(insn, &insn->second_immediate, 1))
		return -ENODATA;
	return 0;
}

} // namespace

int insn_get_immediate(struct insn *insn)
{
	if (insn->first_immediate.decoded)
		return 0;
	int ret = insn_get_displacement(insn);
	if (ret)
		return ret;

	const insn_byte_t *const begin = insn->cursor;
	ret = get_immediates(insn);
	if (ret) {
		insn->cursor = begin;
		memset(&insn->first_immediate, 0, sizeof(insn->first_immediate));
		memset(&insn->second_immediate, 0, sizeof(insn->second_immediate));
		return ret;
	}
	insn->first_immediate.decoded = 1;
	insn->second_immediate.decoded = 1;
	return 0;
}

int insn_get_length(struct insn *insn)
{
	if (insn->length)
		return 0;
	int ret = insn_get_immediate(insn);
	if (ret)
		return ret;
	insn->length = (u8)(insn->cursor - insn->start);
	return 0;
}

int insn_decode(struct insn *insn, const void *kaddr, int buf_len, enum insn_mode m)
{
	int x86_64;
	switch (m) {
	case INSN_MODE_32:
	case INSN_MODE_KERN: // this kernel runs in 32-bit mode
		x86_64 = 0;
		break;
	case INSN_MODE_64:
		x86_64 = 1;
		break;
	default:
		return -EINVAL;
	}
	insn_init(insn, kaddr, buf_len, x86_64);
	int ret = insn_get_length(insn);
	if (ret)
		return ret;
	if (insn->opcode.decoded && insn->modrm.decoded && insn->sib_byte.decoded &&
	    insn->displacement.decoded && insn->first_immediate.decoded)
		return 0;
	return -EINVAL;
}
