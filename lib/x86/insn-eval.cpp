// Evaluation of decoded instructions against a saved register frame.
//
// Segments follow the protected-mode rules: the base and limit come from
// the descriptor of the segment's selector in the global descriptor table
// (this kernel keeps no local descriptor tables).
#include <stddef.h>

#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <x86/insn-eval.h>
#include <x86/ptrace.h>
#include <x86/segment.h>

#ifdef KAVRO_HOST_TEST
// Host layer: the descriptor table and GS selector a test has set up.
void host_store_gdt(struct desc_ptr *dtr);
u16 host_read_gs();
#endif

namespace {

enum reg_type { REG_TYPE_RM, REG_TYPE_REG, REG_TYPE_INDEX, REG_TYPE_BASE };

constexpr int pt_regoff[] = {
	offsetof(struct pt_regs, ax), offsetof(struct pt_regs, cx), offsetof(struct pt_regs, dx),
	offsetof(struct pt_regs, bx), offsetof(struct pt_regs, sp), offsetof(struct pt_regs, bp),
	offsetof(struct pt_regs, si), offsetof(struct pt_regs, di), offsetof(struct pt_regs, ds),
	offsetof(struct pt_regs, es), offsetof(struct pt_regs, fs), offsetof(struct pt_regs, gs),
};
constexpr int NR_PT_REGOFF = sizeof(pt_regoff) / sizeof(pt_regoff[0]);
constexpr int IP_OFFSET = offsetof(struct pt_regs, ip);
constexpr int NR_GPRS = 8; // registers a ModRM or SIB field can name here

void store_gdt(struct desc_ptr *dtr)
{
#ifdef KAVRO_HOST_TEST
	host_store_gdt(dtr);
#else
	asm volatile("sgdt %0" : "=m"(*dtr));
#endif
}

u16 read_gs()
{
#ifdef KAVRO_HOST_TEST
	return host_read_gs();
#else
	u16 sel;
	asm volatile("movw %%gs, %0" : "=r"(sel));
	return sel;
#endif
}

// The value of the register at offset off; selector slots are 16 bits.
unsigned long regs_get_register(struct pt_regs *regs, int off)
{
	unsigned long v;
	memcpy(&v, reinterpret_cast<char *>(regs) + off, sizeof(v));
	if (off >= (int)offsetof(struct pt_regs, ds) && off <= (int)offsetof(struct pt_regs, gs))
		v &= 0xffff;
	return v;
}

// The low four bits of REX, or of a REX2 payload (same layout).
u8 insn_rex_bits(const struct insn *insn)
{
	if (insn->rex_bytes.size == 1)
		return insn->rex_bytes.bytes[0] & 0xf;
	if (insn->rex_bytes.size == 2)
		return insn->rex_bytes.bytes[1] & 0xf;
	return 0;
}

// Offset of the register a field names; -EDOM when the form uses no
// register there, -EINVAL for a register beyond the table.
int get_reg_offset(struct insn *insn, struct pt_regs *regs, enum reg_type type)
{
	const u8 rex = insn_rex_bits(insn);
	const u8 modrm = insn->modrm.bytes[0], sib = insn->sib_byte.bytes[0];
	int regno;

	switch (type) {
	case REG_TYPE_RM:
		regno = X86_MODRM_RM(modrm);
		// mod 0, r/m 5: a displacement alone
		if (X86_MODRM_MOD(modrm) == 0 && regno == 5)
			return -EDOM;
		if (X86_REX_B(rex))
			regno += 8;
		break;
	case REG_TYPE_REG:
		regno = X86_MODRM_REG(modrm);
		if (X86_REX_R(rex))
			regno += 8;
		break;
	case REG_TYPE_INDEX:
		regno = X86_SIB_INDEX(sib);
		if (X86_REX_X(rex))
			regno += 8;
		else if (regno == 4) // no index
			return -EDOM;
		break;
	case REG_TYPE_BASE:
		regno = X86_SIB_BASE(sib);
		// mod 0, base 5: no base, a 32-bit displacement
		if (X86_MODRM_MOD(modrm) == 0 && regno == 5)
			return -EDOM;
		if (X86_REX_B(rex))
			regno += 8;
		break;
	default:
		return -EINVAL;
	}

	if (regno >= NR_GPRS) {
		WARN_ONCE(1, "decoded an instruction with an invalid register\n");
		return -EINVAL;
	}
	return pt_regs_offset(regs, regno);
}

bool is_string_insn(const struct insn *insn)
{
	if (insn_is_avx(insn) || insn->opcode.size != 1)
		return false;
	u8 op = insn->opcode.bytes[0];
	return (op >= 0x6c && op <= 0x6f) || (op >= 0xa4 && op <= 0xa7) || (op >= 0xaa && op <= 0xaf);
}

// The segment override prefix, INAT_SEG_REG_DEFAULT without one, -EINVAL
// for more than one.
int get_seg_reg_override_idx(struct insn *insn)
{
	if (insn_get_prefixes(insn))
		return -EINVAL;
	int idx = INAT_SEG_REG_DEFAULT;
	for (int i = 0; i < 4; i++) {
		int seg;
		switch (inat_get_opcode_attribute(insn->prefixes.bytes[i]) & INAT_PFX_MASK) {
		case INAT_PFX_CS:
			seg = INAT_SEG_REG_CS;
			break;
		case INAT_PFX_SS:
			seg = INAT_SEG_REG_SS;
			break;
		case INAT_PFX_DS:
			seg = INAT_SEG_REG_DS;
			break;
		case INAT_PFX_ES:
			seg = INAT_SEG_REG_ES;
			break;
		case INAT_PFX_FS:
			seg = INAT_SEG_REG_FS;
			break;
		case INAT_PFX_GS:
			seg = INAT_SEG_REG_GS;
			break;
		default:
			continue;
		}
		// Slot 3 repeats the last prefix; only a different override counts.
		if (idx != INAT_SEG_REG_DEFAULT && idx != seg)
			return -EINVAL;
		idx = seg;
	}
	return idx;
}

// The segment a register's addressing uses when no prefix says otherwise.
int resolve_default_seg(struct insn *insn, int off)
{
	if (off == offsetof(struct pt_regs, ax) || off == offsetof(struct pt_regs, cx) ||
	    off == offsetof(struct pt_regs, dx))
		// not usable as addresses with 16-bit addressing
		return insn->address_bytes == 2 ? -EINVAL : INAT_SEG_REG_DS;
	if (off == -EDOM || off == offsetof(struct pt_regs, bx) || off == offsetof(struct pt_regs, si) ||
	    off == offsetof(struct pt_regs, di))
		return INAT_SEG_REG_DS;
	if (off == offsetof(struct pt_regs, bp) || off == offsetof(struct pt_regs, sp))
		return INAT_SEG_REG_SS;
	if (off == IP_OFFSET)
		return INAT_SEG_REG_CS;
	return -EINVAL;
}

int resolve_seg_reg(struct insn *insn, int off)
{
	if (off == IP_OFFSET)
		return INAT_SEG_REG_CS;
	// String destinations are always in ES.
	if (off == offsetof(struct pt_regs, di) && is_string_insn(insn))
		return INAT_SEG_REG_ES;
	int idx = get_seg_reg_override_idx(insn);
	if (idx != INAT_SEG_REG_DEFAULT)
		return idx;
	return resolve_default_seg(insn, off);
}

// The selector of a segment register, or -EINVAL.
int get_segment_selector(struct pt_regs *regs, int seg_reg_idx)
{
	switch (seg_reg_idx) {
	case INAT_SEG_REG_CS:
		return regs->cs & 0xffff;
	case INAT_SEG_REG_SS:
		// SS is saved only on a change of privilege level; kernel
		// code runs on the kernel data segment.
		return user_mode(regs) ? regs->ss & 0xffff : __KERNEL_DS;
	case INAT_SEG_REG_DS:
		return regs->ds & 0xffff;
	case INAT_SEG_REG_ES:
		return regs->es & 0xffff;
	case INAT_SEG_REG_FS:
		return regs->fs & 0xffff;
	case INAT_SEG_REG_GS:
		return read_gs();
	default:
		return -EINVAL;
	}
}

// The descriptor a selector names in the global descriptor table.
bool get_desc(u64 *desc, int sel)
{
	if (sel < 0 || !(sel & 0xfff8))
		return false;
	struct desc_ptr gdt;
	store_gdt(&gdt);
	unsigned long off = sel & 0xfff8; // table indicator and privilege masked off
	if (off + 7 > gdt.size)
		return false;
	memcpy(desc, reinterpret_cast<const void *>((unsigned long)gdt.address + off), sizeof(*desc));
	return true;
}

unsigned long desc_base(u64 d)
{
	return (unsigned long)(((d >> 16) & 0xffffff) | (((d >> 56) & 0xff) << 24));
}

// The limit in bytes, counting the granularity.
unsigned long desc_limit(u64 d)
{
	unsigned long limit = (unsigned long)((d & 0xffff) | (((d >> 48) & 0xf) << 16));
	if ((d >> 55) & 1)
		limit = (limit << 12) + 0xfff;
	return limit;
}

// Base and limit of the segment used with the register at off.
bool get_seg_base_limit(struct insn *insn, struct pt_regs *regs, int off, unsigned long *base,
			unsigned long *limit)
{
	int idx = resolve_seg_reg(insn, off);
	if (idx < 0)
		return false;
	u64 d;
	if (!get_desc(&d, get_segment_selector(regs, idx)))
		return false;
	*base = desc_base(d);
	*limit = desc_limit(d);
	return *limit != 0;
}

// r/m names a register (mod 3).
bool get_eff_addr_reg(struct insn *insn, struct pt_regs *regs, int *off, unsigned long *eff)
{
	*off = get_reg_offset(insn, regs, REG_TYPE_RM);
	if (*off < 0)
		return false;
	*eff = regs_get_register(regs, *off);
	if (insn->address_bytes == 2)
		*eff &= 0xffff;
	return true;
}

bool get_eff_addr_modrm_16(struct insn *insn, struct pt_regs *regs, int *off, unsigned long *eff)
{
	// The 16-bit ModRM forms: BX+SI, BX+DI, BP+SI, BP+DI, SI, DI, BP, BX.
	static constexpr int first[] = {
		offsetof(struct pt_regs, bx), offsetof(struct pt_regs, bx), offsetof(struct pt_regs, bp),
		offsetof(struct pt_regs, bp), offsetof(struct pt_regs, si), offsetof(struct pt_regs, di),
		offsetof(struct pt_regs, bp), offsetof(struct pt_regs, bx),
	};
	static constexpr int second[] = {
		offsetof(struct pt_regs, si), offsetof(struct pt_regs, di), offsetof(struct pt_regs, si),
		offsetof(struct pt_regs, di), -EDOM, -EDOM, -EDOM, -EDOM,
	};
	const u8 modrm = insn->modrm.bytes[0];
	const int rm = X86_MODRM_RM(modrm);
	int off1 = first[rm], off2 = second[rm];

	if (X86_MODRM_MOD(modrm) == 0 && rm == 6)
		off1 = off2 = -EDOM; // a displacement alone
	unsigned long r1 = off1 == -EDOM ? 0 : regs_get_register(regs, off1) & 0xffff;
	unsigned long r2 = off2 == -EDOM ? 0 : regs_get_register(regs, off2) & 0xffff;
	*eff = (r1 + r2 + (unsigned long)insn->displacement.value) & 0xffff;
	*off = off1;
	return true;
}

bool get_eff_addr_modrm(struct insn *insn, struct pt_regs *regs, int *off, unsigned long *eff)
{
	*off = get_reg_offset(insn, regs, REG_TYPE_RM);
	if (*off < 0 && *off != -EDOM)
		return false;
	unsigned long r = *off == -EDOM ? 0 : regs_get_register(regs, *off);
	*eff = (u32)(r + (unsigned long)insn->displacement.value);
	return true;
}

bool get_eff_addr_sib(struct insn *insn, struct pt_regs *regs, int *off, unsigned long *eff)
{
	const int base_off = get_reg_offset(insn, regs, REG_TYPE_BASE);
	if (base_off < 0 && base_off != -EDOM)
		return false;
	const int index_off = get_reg_offset(insn, regs, REG_TYPE_INDEX);
	if (index_off < 0 && index_off != -EDOM)
		return false;
	unsigned long base = base_off == -EDOM ? 0 : regs_get_register(regs, base_off);
	unsigned long index = index_off == -EDOM ? 0 : regs_get_register(regs, index_off);
	*eff = (u32)(base + (index << X86_SIB_SCALE(insn->sib_byte.bytes[0])) +
		     (unsigned long)insn->displacement.value);
	*off = base_off;
	return true;
}

constexpr unsigned long BAD_ADDR = ~0UL;

} // namespace

int insn_resolve_seg_reg(struct insn *insn, int regoff)
{
	if (insn_get_opcode(insn))
		return -EINVAL;
	return resolve_seg_reg(insn, regoff);
}

int pt_regs_offset(struct pt_regs *regs, int regno)
{
	if (regno < 0 || regno >= NR_PT_REGOFF)
		return -EDOM;
	return pt_regoff[regno];
}

int insn_get_modrm_rm_off(struct insn *insn, struct pt_regs *regs)
{
	if (insn_get_modrm(insn) || !insn->modrm.size)
		return -EINVAL;
	return get_reg_offset(insn, regs, REG_TYPE_RM);
}

int insn_get_modrm_reg_off(struct insn *insn, struct pt_regs *regs)
{
	if (insn_get_modrm(insn) || !insn->modrm.size)
		return -EINVAL;
	return get_reg_offset(insn, regs, REG_TYPE_REG);
}

unsigned long *insn_get_modrm_reg_ptr(struct insn *insn, struct pt_regs *regs)
{
	int off = insn_get_modrm_reg_off(insn, regs);
	if (off < 0)
		return nullptr;
	return reinterpret_cast<unsigned long *>(reinterpret_cast<char *>(regs) + off);
}

unsigned long insn_get_seg_base(struct pt_regs *regs, int seg_reg_idx)
{
	u64 d;
	if (!get_desc(&d, get_segment_selector(regs, seg_reg_idx)))
		return BAD_ADDR;
	return desc_base(d);
}

int insn_get_code_seg_params(struct pt_regs *regs)
{
	u64 d;
	if (!get_desc(&d, get_segment_selector(regs, INAT_SEG_REG_CS)))
		return -EINVAL;
	unsigned type = (d >> 40) & 0xf;
	bool system = !((d >> 44) & 1);
	// A code segment has type 8 or above.
	if (system || type < 8)
		return -EINVAL;
	switch (((d >> 53) & 1) << 1 | ((d >> 54) & 1)) {
	case 0: // 16-bit
		return INSN_CODE_SEG_PARAMS(2, 2);
	case 1: // 32-bit
		return INSN_CODE_SEG_PARAMS(4, 4);
	case 2: // 64-bit
		return INSN_CODE_SEG_PARAMS(4, 8);
	default: // L and D both set is reserved
		return -EINVAL;
	}
}

void __user *insn_get_addr_ref(struct insn *insn, struct pt_regs *regs)
{
	if (insn_get_displacement(insn) || !insn->modrm.size)
		return reinterpret_cast<void __user *>(BAD_ADDR);
	if (insn->address_bytes != 2 && insn->address_bytes != 4)
		return reinterpret_cast<void __user *>(BAD_ADDR);

	unsigned long eff, base, limit;
	int off;
	bool ok;
	if (X86_MODRM_MOD(insn->modrm.bytes[0]) == 3)
		ok = get_eff_addr_reg(insn, regs, &off, &eff);
	else if (insn->address_bytes == 2)
		ok = get_eff_addr_modrm_16(insn, regs, &off, &eff);
	else if (insn->sib_byte.size)
		ok = get_eff_addr_sib(insn, regs, &off, &eff);
	else
		ok = get_eff_addr_modrm(insn, regs, &off, &eff);
	if (!ok || !get_seg_base_limit(insn, regs, off, &base, &limit) || eff > limit)
		return reinterpret_cast<void __user *>(BAD_ADDR);
	return reinterpret_cast<void __user *>((u32)(base + eff));
}

namespace {

// The user address of the frame's instruction, or BAD_ADDR.
unsigned long insn_ip(struct pt_regs *regs)
{
	unsigned long base = insn_get_seg_base(regs, INAT_SEG_REG_CS);
	if (base == BAD_ADDR)
		return BAD_ADDR;
	return base + regs->ip;
}

} // namespace

int insn_fetch_from_user(struct pt_regs *regs, unsigned char buf[MAX_INSN_SIZE])
{
	unsigned long ip = insn_ip(regs);
	if (ip == BAD_ADDR)
		return -EINVAL;
	unsigned long not_copied = copy_from_user(buf, reinterpret_cast<const void __user *>(ip), MAX_INSN_SIZE);
	return MAX_INSN_SIZE - (int)not_copied;
}

int insn_fetch_from_user_inatomic(struct pt_regs *regs, unsigned char buf[MAX_INSN_SIZE])
{
	unsigned long ip = insn_ip(regs);
	if (ip == BAD_ADDR)
		return -EINVAL;
	const void __user *from = reinterpret_cast<const void __user *>(ip);
	unsigned long not_copied = MAX_INSN_SIZE;
	if (access_ok(from, MAX_INSN_SIZE)) {
		// A fault ends the copy instead of being resolved: never sleeps.
		pagefault_disable();
		not_copied = __copy_user_ll(buf, from, MAX_INSN_SIZE);
		pagefault_enable();
	}
	return MAX_INSN_SIZE - (int)not_copied;
}

bool insn_decode_from_regs(struct insn *insn, struct pt_regs *regs, unsigned char buf[MAX_INSN_SIZE],
			   int buf_size)
{
	insn_init(insn, buf, buf_size, 0);
	int params = insn_get_code_seg_params(regs);
	if (params < 0)
		return false;
	insn->address_bytes = INSN_CODE_SEG_ADDR_SZ(params);
	insn->operand_bytes = INSN_CODE_SEG_OPND_SZ(params);
	if (insn_get_length(insn))
		return false;
	return insn->length <= buf_size;
}

enum insn_mmio_type insn_decode_mmio(struct insn *insn, int *bytes)
{
	*bytes = 0;
	// VEX and EVEX opcodes live in other maps: never a plain move.
	if (insn_get_opcode(insn) || insn_is_avx(insn))
		return INSN_MMIO_DECODE_FAILED;

	enum insn_mmio_type type = INSN_MMIO_DECODE_FAILED;
	switch (insn->opcode.bytes[0]) {
	case 0x88: // MOV m8, r8
		*bytes = 1;
		type = INSN_MMIO_WRITE;
		break;
	case 0x89: // MOV m, r
		*bytes = insn->operand_bytes;
		type = INSN_MMIO_WRITE;
		break;
	case 0xc6: // MOV m8, imm8
		*bytes = 1;
		type = INSN_MMIO_WRITE_IMM;
		break;
	case 0xc7: // MOV m, imm
		*bytes = insn->operand_bytes;
		type = INSN_MMIO_WRITE_IMM;
		break;
	case 0x8a: // MOV r8, m8
		*bytes = 1;
		type = INSN_MMIO_READ;
		break;
	case 0x8b: // MOV r, m
		*bytes = insn->operand_bytes;
		type = INSN_MMIO_READ;
		break;
	case 0xa4: // MOVS m8, m8
		*bytes = 1;
		type = INSN_MMIO_MOVS;
		break;
	case 0xa5: // MOVS m, m
		*bytes = insn->operand_bytes;
		type = INSN_MMIO_MOVS;
		break;
	case 0x0f:
		switch (insn->opcode.bytes[1]) {
		case 0xb6: // MOVZX r, m8
			*bytes = 1;
			type = INSN_MMIO_READ_ZERO_EXTEND;
			break;
		case 0xb7: // MOVZX r, m16
			*bytes = 2;
			type = INSN_MMIO_READ_ZERO_EXTEND;
			break;
		case 0xbe: // MOVSX r, m8
			*bytes = 1;
			type = INSN_MMIO_READ_SIGN_EXTEND;
			break;
		case 0xbf: // MOVSX r, m16
			*bytes = 2;
			type = INSN_MMIO_READ_SIGN_EXTEND;
			break;
		}
		break;
	}
	return type;
}
