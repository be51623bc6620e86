#include <stddef.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/string.h>
#include <x86/insn-eval.h>
#include <x86/insn.h>
#include <x86/ptrace.h>
#include <x86/segment.h>
#include "host_layer.h"
#include "insn_services.h"
#include "uaccess_services.h"

namespace {

// Descriptor access bytes and flags for GDT_ENTRY.
constexpr u32 CODE32 = 0xc09b, UCODE32 = 0xc0fb, UDATA = 0xc0f3, DATA_BYTES = 0x40f3;
constexpr u32 CODE16 = 0x009b, CODE64 = 0xa09b, CODE_LD = 0xe09b, TSS = 0x0089;

constexpr u16 SEL_SMALL = 1 * 8 + 3;     // data, base 0x10000, limit 0xffff
constexpr u16 SEL_CODE16 = 2 * 8;
constexpr u16 SEL_CODE64 = 3 * 8;
constexpr u16 SEL_CODE_LD = 4 * 8;
constexpr u16 SEL_ZERO_LIMIT = 5 * 8 + 3;
constexpr u16 SEL_TSS = 6 * 8;
constexpr u16 SEL_PAGES = 7 * 8 + 3;     // data, base 0x400000, 16 pages
constexpr u16 SEL_DATA_AS_CODE = 8 * 8 + 3;

constexpr int OFF(size_t off) { return (int)off; }
#define REG(r) OFF(offsetof(struct pt_regs, r))

class InsnEval : public ::testing::Test {
protected:
	u64 gdt[GDT_ENTRIES] = {};
	struct pt_regs regs = {};

	void SetUp() override
	{
		gdt[1] = GDT_ENTRY(DATA_BYTES, 0x10000, 0xffff);
		gdt[2] = GDT_ENTRY(CODE16, 0, 0xffff);
		gdt[3] = GDT_ENTRY(CODE64, 0, 0xfffff);
		gdt[4] = GDT_ENTRY(CODE_LD, 0, 0xfffff);
		gdt[5] = GDT_ENTRY(DATA_BYTES, 0, 0);
		gdt[6] = GDT_ENTRY(TSS, 0x1000, 0x67);
		gdt[7] = GDT_ENTRY(UDATA, 0x400000, 0xf);
		gdt[8] = GDT_ENTRY(UDATA, 0, 0xfffff);
		gdt[GDT_ENTRY_KERNEL_CS] = GDT_ENTRY(CODE32, 0, 0xfffff);
		gdt[GDT_ENTRY_KERNEL_DS] = GDT_ENTRY(0xc093, 0, 0xfffff);
		gdt[GDT_ENTRY_DEFAULT_USER_CS] = GDT_ENTRY(UCODE32, 0, 0xfffff);
		gdt[GDT_ENTRY_DEFAULT_USER_DS] = GDT_ENTRY(UDATA, 0, 0xfffff);
		host::set_gdt(gdt, GDT_ENTRIES);
		host::set_gs_selector(SEL_PAGES);

		// A user frame; the stack segment has a base.
		regs.cs = __USER_CS;
		regs.ds = regs.es = __USER_DS;
		regs.fs = SEL_SMALL;
		regs.ss = SEL_SMALL;
		regs.ax = 0x100;
		regs.bx = 0x200;
		regs.cx = 0x300;
		regs.dx = 0x400;
		regs.si = 0x10;
		regs.di = 0x20;
		regs.bp = 0x1000;
		regs.sp = 0x2000;
	}
	void TearDown() override { host::set_gdt(nullptr, 0); }

	void decode32(struct insn *insn, const std::vector<u8> &b)
	{
		ASSERT_EQ(insn_decode(insn, b.data(), (int)b.size(), INSN_MODE_32), 0);
	}
	unsigned long addr_of(const std::vector<u8> &b)
	{
		struct insn insn;
		EXPECT_EQ(insn_decode(&insn, b.data(), (int)b.size(), INSN_MODE_32), 0);
		return (unsigned long)insn_get_addr_ref(&insn, &regs);
	}
};

constexpr unsigned long BAD = ~0UL;

TEST_F(InsnEval, RegisterOffsets)
{
	const int expect[] = {REG(ax), REG(cx), REG(dx), REG(bx), REG(sp), REG(bp),
			      REG(si), REG(di), REG(ds), REG(es), REG(fs), REG(gs)};
	for (int i = 0; i < 12; i++)
		EXPECT_EQ(pt_regs_offset(&regs, i), expect[i]) << i;
	EXPECT_EQ(pt_regs_offset(&regs, 12), -EDOM);
	EXPECT_EQ(pt_regs_offset(&regs, -1), -EDOM);
}

TEST_F(InsnEval, ModrmRegisters)
{
	struct insn insn;
	decode32(&insn, {0x8b, 0x4b, 0x10}); // mov 0x10(%ebx), %ecx
	EXPECT_EQ(insn_get_modrm_rm_off(&insn, &regs), REG(bx));
	EXPECT_EQ(insn_get_modrm_reg_off(&insn, &regs), REG(cx));
	EXPECT_EQ(insn_get_modrm_reg_ptr(&insn, &regs), &regs.cx);

	decode32(&insn, {0x8b, 0x3d, 0x78, 0x56, 0x34, 0x12}); // mov 0x12345678, %edi
	EXPECT_EQ(insn_get_modrm_rm_off(&insn, &regs), -EDOM);
	EXPECT_EQ(insn_get_modrm_reg_ptr(&insn, &regs), &regs.di);

	decode32(&insn, {0x90}); // no ModRM
	EXPECT_EQ(insn_get_modrm_rm_off(&insn, &regs), -EINVAL);
	EXPECT_EQ(insn_get_modrm_reg_ptr(&insn, &regs), nullptr);
}

TEST_F(InsnEval, RegisterBeyondTheTableWarnsOnce)
{
	struct insn insn;
	const u8 rex_b[] = {0x41, 0x8b, 0x00}; // mov (%r8), %eax
	ASSERT_EQ(insn_decode(&insn, rex_b, 3, INSN_MODE_64), 0);
	host::printk_clear();
	const int before = host::warn_count();
	EXPECT_EQ(insn_get_modrm_rm_off(&insn, &regs), -EINVAL);
	EXPECT_EQ(insn_get_modrm_rm_off(&insn, &regs), -EINVAL);
	EXPECT_EQ(host::warn_count() - before, 1);
	EXPECT_NE(strstr(host::printk_log(), "decoded an instruction with an invalid register"), nullptr);
	// SIB index and base registers beyond the table: 43 8b 04 0b is
	// mov (%r11,%r9), %eax; the address cannot be formed.
	const u8 rex_xb[] = {0x43, 0x8b, 0x04, 0x0b};
	ASSERT_EQ(insn_decode(&insn, rex_xb, 4, INSN_MODE_64), 0);
	insn.address_bytes = 4;
	EXPECT_EQ((unsigned long)insn_get_addr_ref(&insn, &regs), ~0UL);
	EXPECT_EQ(insn_get_modrm_reg_off(&insn, &regs), REG(ax));
}

TEST_F(InsnEval, AddressesWith32BitAddressing)
{
	const struct {
		const char *text;
		std::vector<u8> bytes;
		unsigned long addr;
	} cases[] = {
		{"mov (%esp), %eax: SS", {0x8b, 0x04, 0x24}, 0x10000 + 0x2000},
		{"mov (%ebx), %eax", {0x8b, 0x03}, 0x200},
		{"mov -4(%ebx), %eax", {0x8b, 0x43, 0xfc}, 0x1fc},
		{"mov 8(%ebx,%esi,4), %eax", {0x8b, 0x44, 0xb3, 0x08}, 0x200 + 0x40 + 8},
		{"mov 4(%ebp), %eax: SS", {0x8b, 0x45, 0x04}, 0x10000 + 0x1004},
		{"mov 0x100(,%eax,4), %eax", {0x8b, 0x04, 0x85, 0x00, 0x01, 0x00, 0x00}, 0x500},
		{"mov 0x12345678, %eax", {0x8b, 0x05, 0x78, 0x56, 0x34, 0x12}, 0x12345678},
		{"mov 8(%ebp,%eiz), %eax: index 4 is none", {0x8b, 0x44, 0x25, 0x08}, 0x10000 + 0x1008},
		{"fs mov (%ebx), %eax", {0x64, 0x8b, 0x03}, 0x10000 + 0x200},
		{"gs mov (%ebx), %eax: live GS", {0x65, 0x8b, 0x03}, 0x400000 + 0x200},
		{"ds ds mov (%esp), %eax", {0x3e, 0x3e, 0x8b, 0x04, 0x24}, 0x2000},
		{"jmp *%eax: register operand", {0xff, 0xe0}, 0x100},
		{"cs ds mov (%ebx), %eax: two overrides", {0x2e, 0x3e, 0x8b, 0x03}, BAD},
		{"mov 0x10000(%esp), %eax: beyond the limit", {0x8b, 0x84, 0x24, 0x00, 0x00, 0x01, 0x00}, BAD},
		{"mov 0xfff0(%esp), %eax: at the limit", {0x8b, 0x84, 0x24, 0xff, 0xdf, 0x00, 0x00}, 0x10000 + 0xffff},
		{"nop: no memory operand", {0x90}, BAD},
	};
	for (const auto &c : cases)
		EXPECT_EQ(addr_of(c.bytes), c.addr) << c.text;

	// Wrap-around modulo 2^32.
	regs.bx = 0xfffffff0;
	EXPECT_EQ(addr_of({0x8b, 0x43, 0x20}), 0x10UL);
	// A zero-limit segment fails.
	regs.ds = SEL_ZERO_LIMIT;
	EXPECT_EQ(addr_of({0x8b, 0x03}), BAD);
	// So does a null selector, or one beyond the table.
	regs.ds = 0;
	EXPECT_EQ(addr_of({0x8b, 0x03}), BAD);
	regs.ds = 0x1f8;
	EXPECT_EQ(addr_of({0x8b, 0x03}), BAD);
}

TEST_F(InsnEval, AddressesWith16BitAddressing)
{
	const struct {
		const char *text;
		std::vector<u8> bytes;
		unsigned long addr;
	} cases[] = {
		{"[bx+si+0x10]", {0x67, 0x8b, 0x40, 0x10}, 0x200 + 0x10 + 0x10},
		{"[bx+di]", {0x67, 0x8b, 0x01}, 0x220},
		{"[bp+si-2]: SS", {0x67, 0x8b, 0x42, 0xfe}, 0x10000 + 0x1000 + 0x10 - 2},
		{"[bp+di+0x100]: SS", {0x67, 0x8b, 0x83, 0x00, 0x01}, 0x10000 + 0x1120},
		{"[si]", {0x67, 0x8b, 0x04}, 0x10},
		{"[di]", {0x67, 0x8b, 0x05}, 0x20},
		{"[bp+2]: SS", {0x67, 0x8b, 0x46, 0x02}, 0x10000 + 0x1002},
		{"[0x1234]", {0x67, 0x8b, 0x06, 0x34, 0x12}, 0x1234},
		{"[bx]", {0x67, 0x8b, 0x07}, 0x200},
		{"jmp *%bx: register operand", {0x67, 0xff, 0xe3}, 0x200},
		{"jmp *%ax: AX cannot address with 16 bits", {0x67, 0xff, 0xe0}, BAD},
	};
	for (const auto &c : cases)
		EXPECT_EQ(addr_of(c.bytes), c.addr) << c.text;

	// Only the low 16 bits of each register count, and the sum wraps.
	regs.bx = 0x1234fff0;
	regs.si = 0x20;
	EXPECT_EQ(addr_of({0x67, 0x8b, 0x00}), 0x10UL);
	EXPECT_EQ(addr_of({0x67, 0x8b, 0x47, 0x20}), 0x10UL);
}

TEST_F(InsnEval, KernelFrameUsesTheKernelStackSegment)
{
	regs.cs = __KERNEL_CS;
	regs.ds = regs.es = __USER_DS;
	regs.ss = 0; // not saved without a change of privilege level
	EXPECT_EQ(addr_of({0x8b, 0x04, 0x24}), 0x2000UL);
}

TEST_F(InsnEval, SegmentResolution)
{
	struct insn insn;
	// A4 with a DS override: the destination is still in ES.
	decode32(&insn, {0x3e, 0xa4});
	EXPECT_EQ(insn_resolve_seg_reg(&insn, REG(di)), INAT_SEG_REG_ES);
	EXPECT_EQ(insn_resolve_seg_reg(&insn, REG(si)), INAT_SEG_REG_DS);
	for (u8 op : {0x6c, 0x6f, 0xa5, 0xa7, 0xaa, 0xaf}) {
		decode32(&insn, {0x64, op});
		EXPECT_EQ(insn_resolve_seg_reg(&insn, REG(di)), INAT_SEG_REG_ES) << (int)op;
	}
	// Not a string instruction: the override decides.
	decode32(&insn, {0x64, 0x8b, 0x07});
	EXPECT_EQ(insn_resolve_seg_reg(&insn, REG(di)), INAT_SEG_REG_FS);
	// The instruction pointer is always in CS.
	EXPECT_EQ(insn_resolve_seg_reg(&insn, REG(ip)), INAT_SEG_REG_CS);
	// Defaults.
	decode32(&insn, {0x8b, 0x07});
	EXPECT_EQ(insn_resolve_seg_reg(&insn, REG(ax)), INAT_SEG_REG_DS);
	EXPECT_EQ(insn_resolve_seg_reg(&insn, REG(bp)), INAT_SEG_REG_SS);
	EXPECT_EQ(insn_resolve_seg_reg(&insn, REG(sp)), INAT_SEG_REG_SS);
	EXPECT_EQ(insn_resolve_seg_reg(&insn, -EDOM), INAT_SEG_REG_DS);
	EXPECT_EQ(insn_resolve_seg_reg(&insn, REG(flags)), -EINVAL);
	// Every override prefix, repeated or not.
	const struct {
		u8 prefix;
		int seg;
	} overrides[] = {{0x2e, INAT_SEG_REG_CS}, {0x36, INAT_SEG_REG_SS}, {0x3e, INAT_SEG_REG_DS},
			 {0x26, INAT_SEG_REG_ES}, {0x64, INAT_SEG_REG_FS}, {0x65, INAT_SEG_REG_GS}};
	for (const auto &o : overrides) {
		decode32(&insn, {0x66, o.prefix, o.prefix, 0x8b, 0x04, 0x24});
		EXPECT_EQ(insn_resolve_seg_reg(&insn, REG(sp)), o.seg) << (int)o.prefix;
	}
}

TEST_F(InsnEval, SegmentBases)
{
	EXPECT_EQ(insn_get_seg_base(&regs, INAT_SEG_REG_CS), 0UL);
	EXPECT_EQ(insn_get_seg_base(&regs, INAT_SEG_REG_SS), 0x10000UL);
	EXPECT_EQ(insn_get_seg_base(&regs, INAT_SEG_REG_FS), 0x10000UL);
	EXPECT_EQ(insn_get_seg_base(&regs, INAT_SEG_REG_GS), 0x400000UL);
	EXPECT_EQ(insn_get_seg_base(&regs, INAT_SEG_REG_IGNORE), BAD);
	EXPECT_EQ(insn_get_seg_base(&regs, INAT_SEG_REG_DEFAULT), BAD);
	EXPECT_EQ(insn_get_seg_base(&regs, 8), BAD);
	// The table indicator and privilege bits are masked off.
	regs.es = SEL_SMALL | 4;
	EXPECT_EQ(insn_get_seg_base(&regs, INAT_SEG_REG_ES), 0x10000UL);
	// Null selectors, whatever their privilege bits, and selectors
	// beyond the table's limit fail.
	for (unsigned long sel : {0x0UL, 0x3UL, 0x7UL, 0x100UL}) {
		regs.es = sel;
		EXPECT_EQ(insn_get_seg_base(&regs, INAT_SEG_REG_ES), BAD) << sel;
	}
	// The last entry of a shorter table is still inside it.
	host::set_gdt(gdt, 2);
	regs.es = SEL_SMALL;
	EXPECT_EQ(insn_get_seg_base(&regs, INAT_SEG_REG_ES), 0x10000UL);
	regs.es = SEL_CODE16;
	EXPECT_EQ(insn_get_seg_base(&regs, INAT_SEG_REG_ES), BAD);
}

TEST_F(InsnEval, CodeSegmentParameters)
{
	const struct {
		unsigned long cs;
		int params;
	} cases[] = {
		{__USER_CS, INSN_CODE_SEG_PARAMS(4, 4)},
		{__KERNEL_CS, INSN_CODE_SEG_PARAMS(4, 4)},
		{SEL_CODE16, INSN_CODE_SEG_PARAMS(2, 2)},
		{SEL_CODE64, INSN_CODE_SEG_PARAMS(4, 8)},
		{SEL_CODE_LD, -EINVAL},
		{__USER_DS, -EINVAL},      // a data segment
		{SEL_DATA_AS_CODE, -EINVAL},
		{SEL_TSS, -EINVAL},        // a system segment
		{0, -EINVAL},
	};
	for (const auto &c : cases) {
		regs.cs = c.cs;
		EXPECT_EQ(insn_get_code_seg_params(&regs), c.params) << c.cs;
	}
	EXPECT_EQ(INSN_CODE_SEG_PARAMS(4, 8), 0x84);
}

TEST_F(InsnEval, DecodeFromRegs)
{
	struct insn insn;
	unsigned char buf[MAX_INSN_SIZE] = {0xb8, 0x78, 0x56, 0x34, 0x12};
	regs.cs = SEL_CODE16;
	ASSERT_TRUE(insn_decode_from_regs(&insn, &regs, buf, MAX_INSN_SIZE));
	EXPECT_EQ(insn.length, 3);
	EXPECT_EQ(insn.operand_bytes, 2);
	regs.cs = __USER_CS;
	ASSERT_TRUE(insn_decode_from_regs(&insn, &regs, buf, MAX_INSN_SIZE));
	EXPECT_EQ(insn.length, 5);
	EXPECT_FALSE(insn_decode_from_regs(&insn, &regs, buf, 4));
	regs.cs = __USER_DS;
	EXPECT_FALSE(insn_decode_from_regs(&insn, &regs, buf, MAX_INSN_SIZE));
}

TEST_F(InsnEval, FetchFromUser)
{
	constexpr unsigned long BASE = 0x10000000;
	ASSERT_EQ(host::user_arena_map(BASE, 2), BASE);
	unsigned char *user = reinterpret_cast<unsigned char *>(BASE);
	for (int i = 0; i < 2 * 4096; i++)
		user[i] = (unsigned char)i;
	host::user_arena_protect(BASE + 4096, 4096, false);

	unsigned char buf[MAX_INSN_SIZE];
	regs.ip = BASE + 16;
	ASSERT_EQ(insn_fetch_from_user(&regs, buf), MAX_INSN_SIZE);
	EXPECT_EQ(memcmp(buf, user + 16, MAX_INSN_SIZE), 0);
	ASSERT_EQ(insn_fetch_from_user_inatomic(&regs, buf), MAX_INSN_SIZE);
	EXPECT_EQ(memcmp(buf, user + 16, MAX_INSN_SIZE), 0);

	// Five bytes before an inaccessible page: the copy may stop short of
	// the fault by a word, but what it reports is what it fetched.
	regs.ip = BASE + 4096 - 5;
	for (auto fetch : {insn_fetch_from_user, insn_fetch_from_user_inatomic}) {
		int n = fetch(&regs, buf);
		EXPECT_GE(n, 1);
		EXPECT_LE(n, 5);
		EXPECT_EQ(memcmp(buf, user + 4096 - 5, n), 0);
	}

	// An address outside user space, and a bad code segment.
	regs.ip = 0xc0000000;
	EXPECT_EQ(insn_fetch_from_user(&regs, buf), 0);
	EXPECT_EQ(insn_fetch_from_user_inatomic(&regs, buf), 0);
	regs.cs = 0;
	EXPECT_EQ(insn_fetch_from_user(&regs, buf), -EINVAL);
	EXPECT_EQ(insn_fetch_from_user_inatomic(&regs, buf), -EINVAL);
	host::user_arena_unmap_all();
}

TEST(InsnMmio, Kinds)
{
	const struct {
		std::vector<u8> bytes;
		enum insn_mmio_type type;
		int size;
	} cases[] = {
		{{0x88, 0x00}, INSN_MMIO_WRITE, 1},
		{{0x89, 0x00}, INSN_MMIO_WRITE, 4},
		{{0x66, 0x89, 0x00}, INSN_MMIO_WRITE, 2},
		{{0xc6, 0x00, 0x12}, INSN_MMIO_WRITE_IMM, 1},
		{{0xc7, 0x00, 0x78, 0x56, 0x34, 0x12}, INSN_MMIO_WRITE_IMM, 4},
		{{0x8a, 0x00}, INSN_MMIO_READ, 1},
		{{0x8b, 0x00}, INSN_MMIO_READ, 4},
		{{0x66, 0x8b, 0x00}, INSN_MMIO_READ, 2},
		{{0xa4}, INSN_MMIO_MOVS, 1},
		{{0xa5}, INSN_MMIO_MOVS, 4},
		{{0x0f, 0xb6, 0x00}, INSN_MMIO_READ_ZERO_EXTEND, 1},
		{{0x0f, 0xb7, 0x00}, INSN_MMIO_READ_ZERO_EXTEND, 2},
		{{0x0f, 0xbe, 0x00}, INSN_MMIO_READ_SIGN_EXTEND, 1},
		{{0x0f, 0xbf, 0x00}, INSN_MMIO_READ_SIGN_EXTEND, 2},
		{{0x90}, INSN_MMIO_DECODE_FAILED, 0},
		{{0x0f, 0xb8, 0x00}, INSN_MMIO_DECODE_FAILED, 0},
		// vpcompressd %zmm0, (%eax): opcode byte 8B in the 0F 38 map
		{{0x62, 0xf2, 0x7d, 0x48, 0x8b, 0x00}, INSN_MMIO_DECODE_FAILED, 0},
		// truncated
		{{0x66}, INSN_MMIO_DECODE_FAILED, 0},
	};
	for (const auto &c : cases) {
		struct insn insn;
		insn_init(&insn, c.bytes.data(), (int)c.bytes.size(), 0);
		int size = -1;
		EXPECT_EQ(insn_decode_mmio(&insn, &size), c.type) << (int)c.bytes[0];
		EXPECT_EQ(size, c.size) << (int)c.bytes[0];
	}
	// 64-bit operands with REX.W.
	const u8 rexw[] = {0x48, 0x89, 0x00};
	struct insn insn;
	insn_init(&insn, rexw, 3, 1);
	int size;
	EXPECT_EQ(insn_decode_mmio(&insn, &size), INSN_MMIO_WRITE);
	EXPECT_EQ(size, 8);
}

} // namespace
