// Code patching through the real instruction decoder: NOP merging,
// relocation of replacement code, the alternatives engine on made-up
// tables, breakpoint entries and their emulation, the queue, the bulk
// writers' chunks, static-call encodings, the boot parameter and the
// scheduler clock.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/string.h>
#include <x86/alternative.h>
#include <x86/cpufeature.h>
#include <x86/idle.h>
#include <x86/insn.h>
#include <x86/processor.h>
#include <x86/ptrace.h>
#include <x86/tsc.h>

#include "host_layer.h"
#include "patching_services.h"
#include "tsc_services.h"

// Core kernel text for this program: the one range a test names.
namespace {
unsigned long core_lo, core_hi;
}
int core_kernel_text(unsigned long addr) { return addr >= core_lo && addr < core_hi; }

namespace {
using bytes = std::vector<u8>;

bytes rep(u8 b, size_t n) { return bytes(n, b); }
bytes cat(bytes a, const bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}
bytes table_nop(size_t n) { return bytes(nop_table[n], nop_table[n] + n); }
bytes rel32(u8 op, s32 d)
{
	bytes b = {op, 0, 0, 0, 0};
	memcpy(&b[1], &d, 4);
	return b;
}
s32 read32(const u8 *p)
{
	s32 v;
	memcpy(&v, p, 4);
	return v;
}

// The log without level and continuation markers.
std::string log_text()
{
	std::string out;
	for (const char *p = host::printk_log(); *p; p++) {
		if (*p == '\001' && p[1]) {
			p++;
			continue;
		}
		out += *p;
	}
	return out;
}

bytes optimized(bytes b)
{
	optimize_nops(b.data(), b.data(), b.size());
	return b;
}

class Patching : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::patching_reset();
		host::printk_clear();
		memset(boot_cpu_data.capability, 0, sizeof(boot_cpu_data.capability));
		alternatives_debug_mask = 0;
		core_lo = core_hi = 0;
	}
};

TEST_F(Patching, TableNopsDecodeToTheirLengthAndAreNotMerged)
{
	for (size_t n = 1; n <= ASM_NOP_MAX; n++) {
		struct insn insn;
		ASSERT_EQ(insn_decode(&insn, nop_table[n], static_cast<int>(n), INSN_MODE_KERN), 0) << n;
		EXPECT_EQ(insn.length, n);
	}
	// A buffer of table NOPs is already merged.
	const bytes b = cat(cat(table_nop(2), table_nop(5)), cat(table_nop(8), {0xc3}));
	EXPECT_EQ(optimized(b), b);
}

TEST_F(Patching, NopRunsMergeIntoOneInstruction)
{
	const bytes mov = {0xb8, 1, 0, 0, 0};
	struct Case {
		const char *what;
		bytes in, out;
	} cases[] = {
		{"single NOP ending the buffer", cat(mov, {0x90}), cat(mov, {0x90})},
		{"run ending the buffer", cat(mov, rep(0x90, 3)), cat(mov, table_nop(3))},
		{"run before code", cat(rep(0x90, 2), mov), cat(table_nop(2), mov)},
		{"eight", cat(rep(0x90, 8), {0xc3}), cat(table_nop(8), {0xc3})},
		{"nine: short jump", cat(mov, rep(0x90, 9)), cat(cat(mov, {0xeb, 7}), rep(0xcc, 7))},
		{"127: short jump", cat(rep(0x90, 127), {0xc3}), cat(cat({0xeb, 125}, rep(0xcc, 125)), {0xc3})},
		{"128: near jump", cat(rep(0x90, 128), {0xc3}), cat(cat(rel32(0xe9, 123), rep(0xcc, 123)), {0xc3})},
		{"NOPL joins the run", cat(cat(bytes{0x0f, 0x1f, 0x00}, rep(0x90, 2)), {0xc3}),
		 cat(table_nop(5), {0xc3})},
		{"PAUSE is no NOP", bytes{0xf3, 0x90, 0xf3, 0x90, 0xc3}, bytes{0xf3, 0x90, 0xf3, 0x90, 0xc3}},
		{"undecodable tail ends the run", bytes{0x90, 0x90, 0x0f}, bytes{0x89, 0xf6, 0x0f}},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(optimized(c.in), c.out) << c.what;
		EXPECT_EQ(optimized(optimized(c.in)), c.out) << c.what << " (merged twice)";
	}
}

// Relocation: buf is a copy of repl that will run at instr.
struct Reloc {
	u8 instr[64];
	u8 repl[64];
	bytes buf;

	void relocate(const bytes &code, size_t site_len)
	{
		memcpy(repl, code.data(), code.size());
		buf = code;
		buf.resize(site_len, 0x90);
		text_poke_apply_relocation(buf.data(), instr, site_len, repl, code.size());
	}
	// Where the branch at offset off of buf lands when run at instr.
	unsigned long target(size_t off) const
	{
		struct insn insn;
		EXPECT_EQ(insn_decode(&insn, &buf[off], static_cast<int>(buf.size() - off), INSN_MODE_KERN), 0);
		return reinterpret_cast<unsigned long>(instr) + off + insn.length +
		       static_cast<unsigned long>(insn.first_immediate.value);
	}
	unsigned long at_repl(long off) const { return reinterpret_cast<unsigned long>(repl) + off; }
	unsigned long at_instr(long off) const { return reinterpret_cast<unsigned long>(instr) + off; }
};

TEST_F(Patching, RelocationKeepsOutsideTargets)
{
	Reloc r;
	const unsigned long far = r.at_repl(0x12345);
	// call far; jne far (6 bytes); ret
	bytes code = rel32(0xe8, static_cast<s32>(far - r.at_repl(5)));
	bytes jcc = {0x0f, 0x85, 0, 0, 0, 0};
	const s32 d = static_cast<s32>(far - r.at_repl(11));
	memcpy(&jcc[2], &d, 4);
	code = cat(cat(code, jcc), {0xc3});
	r.relocate(code, 12);
	EXPECT_EQ(r.buf[0], 0xe8);
	EXPECT_EQ(r.target(0), far);
	EXPECT_EQ(r.buf[5], 0x0f);
	EXPECT_EQ(r.target(5), far);
}

TEST_F(Patching, RelocationLeavesInsideTargets)
{
	Reloc r;
	// jz +1 over a one-byte instruction; the end of the replacement counts as inside.
	const bytes code = {0x74, 0x01, 0x40, 0x75, 0x00};
	r.relocate(code, 5);
	EXPECT_EQ(r.buf, code);
}

TEST_F(Patching, NearJumpsThatFitBecomeShortJumps)
{
	Reloc r;
	// Outside: a target 20 bytes past the site once relocated.
	const unsigned long t = r.at_instr(20);
	r.relocate(rel32(0xe9, static_cast<s32>(t - r.at_repl(5))), 5);
	EXPECT_EQ(r.buf[0], 0xeb);
	EXPECT_EQ(r.buf[2], 0xcc);
	EXPECT_EQ(r.buf[4], 0xcc);
	EXPECT_EQ(r.target(0), t);

	// Inside: a jump to the replacement's own end still lands at the end of
	// the copy, not at an address shifted by the move.
	r.relocate(cat(rel32(0xe9, 1), {0x90}), 6);
	EXPECT_EQ(r.buf[0], 0xeb);
	EXPECT_EQ(r.target(0), r.at_instr(6));

	// Too far for a byte: stays a near jump.
	const unsigned long far = r.at_instr(4096);
	r.relocate(rel32(0xe9, static_cast<s32>(far - r.at_repl(5))), 5);
	EXPECT_EQ(r.buf[0], 0xe9);
	EXPECT_EQ(r.target(0), far);
}

// --- The alternatives engine on a made-up table ---

struct AltTable {
	alternative_record rec[4];
	int n = 0;
	u8 site[300];
	u8 repl[4][300];

	void add(const u8 *at, u8 site_len, const bytes &replacement, unsigned int feature, u16 flags = 0)
	{
		alternative_record &a = rec[n];
		if (!replacement.empty())
			memcpy(repl[n], replacement.data(), replacement.size());
		a.site_offset = static_cast<s32>(reinterpret_cast<unsigned long>(at) -
						 reinterpret_cast<unsigned long>(&a.site_offset));
		a.replacement_offset = static_cast<s32>(reinterpret_cast<unsigned long>(repl[n]) -
							reinterpret_cast<unsigned long>(&a.replacement_offset));
		a.feature = static_cast<u16>(feature);
		a.flags = flags;
		a.site_length = site_len;
		a.replacement_length = static_cast<u8>(replacement.size());
		n++;
	}
	void set_site(const bytes &b) { memcpy(site, b.data(), b.size()); }
	bytes site_bytes(size_t len) const { return bytes(site, site + len); }
	void apply() { apply_alternatives(rec, rec + n); }
};

constexpr unsigned int FEAT_ON = X86_FEATURE_POPCNT, FEAT_OFF = X86_FEATURE_AVX;

TEST_F(Patching, ReplacementIsPaddedWithOneMergedNop)
{
	set_cpu_cap(&boot_cpu_data, FEAT_ON);
	const bytes mov1 = {0xb8, 1, 0, 0, 0}, mov2 = {0xb8, 2, 0, 0, 0};
	struct Case {
		size_t pad;
		bytes tail;
	} cases[] = {
		{3, table_nop(3)},
		{12, cat({0xeb, 10}, rep(0xcc, 10))},
		{140, cat(rel32(0xe9, 135), rep(0xcc, 135))},
	};
	for (const Case &c : cases) {
		AltTable t;
		t.set_site(cat(mov1, rep(0x90, c.pad)));
		t.add(t.site, static_cast<u8>(5 + c.pad), mov2, FEAT_ON);
		t.apply();
		EXPECT_EQ(t.site_bytes(5 + c.pad), cat(mov2, c.tail)) << c.pad;
	}
}

TEST_F(Patching, ConditionAndAbsentFlagDecide)
{
	set_cpu_cap(&boot_cpu_data, FEAT_ON);
	const bytes orig = {0xb8, 1, 0, 0, 0, 0x90, 0x90, 0x90}, mov2 = {0xb8, 2, 0, 0, 0};
	struct Case {
		unsigned int feature;
		u16 flags;
		bool replaced;
	} cases[] = {
		{FEAT_ON, 0, true},
		{FEAT_OFF, 0, false},
		{FEAT_ON, ALT_FLAG_IF_ABSENT, false},
		{FEAT_OFF, ALT_FLAG_IF_ABSENT, true},
	};
	for (const Case &c : cases) {
		AltTable t;
		t.set_site(orig);
		t.add(t.site, 8, mov2, c.feature, c.flags);
		t.apply();
		// Either way the site's NOPs end up merged.
		EXPECT_EQ(t.site_bytes(8), cat(c.replaced ? mov2 : bytes(orig.begin(), orig.begin() + 5), table_nop(3)))
			<< c.feature << " " << c.flags;
	}
}

TEST_F(Patching, NestedRecordsPatchTheLargerSpanAndTheLaterWins)
{
	set_cpu_cap(&boot_cpu_data, FEAT_ON);
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_ALWAYS);
	const bytes site = cat({0xe9, 0, 0, 0, 0}, rep(0x90, 5));
	AltTable t;
	t.set_site(site);
	t.add(t.site, 7, {0xb8, 3, 0, 0, 0}, X86_FEATURE_ALWAYS);
	t.add(t.site, 10, {}, FEAT_ON);
	t.apply();
	EXPECT_EQ(t.rec[0].site_length, 10);
	EXPECT_EQ(t.rec[1].site_length, 10);
	// The empty replacement wins: ten bytes of padding, one short jump.
	EXPECT_EQ(t.site_bytes(10), cat({0xeb, 8}, rep(0xcc, 8)));

	// With the capability absent the first record's replacement stays.
	memset(boot_cpu_data.capability, 0, sizeof(boot_cpu_data.capability));
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_ALWAYS);
	AltTable u;
	u.set_site(site);
	u.add(u.site, 7, {0xb8, 3, 0, 0, 0}, X86_FEATURE_ALWAYS);
	u.add(u.site, 10, {}, FEAT_ON);
	u.apply();
	EXPECT_EQ(u.site_bytes(10), cat({0xb8, 3, 0, 0, 0}, table_nop(5)));
}

int direct_target() { return 7; }

TEST_F(Patching, DirectCallsFollowTheirSlot)
{
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_ALWAYS);
	struct Case {
		void *slot;
		const char *what;
	} cases[] = {
		{nullptr, "empty slot keeps calling BUG_func"},
		{reinterpret_cast<void *>(&nop_func), "nop_func: six bytes of NOP"},
		{reinterpret_cast<void *>(&direct_target), "a function: a direct call to it"},
	};
	for (const Case &c : cases) {
		void *slot = c.slot;
		AltTable t;
		bytes site = {0xff, 0x15, 0, 0, 0, 0};
		void *slot_addr = &slot;
		memcpy(&site[2], &slot_addr, 4);
		t.set_site(site);
		// The replacement as assembled: call BUG_func from the replacement.
		t.add(t.site, 6,
		      rel32(0xe8, static_cast<s32>(reinterpret_cast<unsigned long>(&BUG_func) -
						   (reinterpret_cast<unsigned long>(t.repl[0]) + 5))),
		      X86_FEATURE_ALWAYS, ALT_FLAG_DIRECT_CALL);
		t.apply();
		if (c.slot == reinterpret_cast<void *>(&nop_func)) {
			EXPECT_EQ(t.site_bytes(6), table_nop(6)) << c.what;
			continue;
		}
		const void *expect = c.slot ? c.slot : reinterpret_cast<void *>(&BUG_func);
		EXPECT_EQ(t.site[0], 0xe8) << c.what;
		EXPECT_EQ(reinterpret_cast<unsigned long>(t.site) + 5 + static_cast<unsigned long>(read32(t.site + 1)),
			  reinterpret_cast<unsigned long>(expect))
			<< c.what;
		EXPECT_EQ(t.site[5], 0x90) << c.what;
	}
}

TEST_F(Patching, DebugMaskTracesEveryStep)
{
	set_cpu_cap(&boot_cpu_data, FEAT_ON);
	char arg[] = "0x1";
	debug_alt_setup(arg);
	AltTable t;
	t.set_site(cat({0xb8, 1, 0, 0, 0}, rep(0x90, 3)));
	t.add(t.site, 8, {0xb8, 2, 0, 0, 0}, FEAT_ON);
	t.apply();
	const std::string log = log_text();
	EXPECT_NE(log.find("SMP alternatives: alt table "), std::string::npos);
	EXPECT_NE(log.find("SMP alternatives: feat: 4*32+23, old: ("), std::string::npos);
	EXPECT_NE(log.find("   old_insn: b8 01 00 00 00 90 90 90\n"), std::string::npos);
	EXPECT_NE(log.find("   rpl_insn: b8 02 00 00 00\n"), std::string::npos);
	EXPECT_NE(log.find(": [5:8) optimized NOPs: b8 02 00 00 00 8d 76 00\n"), std::string::npos);
	EXPECT_NE(log.find(": final_insn: b8 02 00 00 00 8d 76 00\n"), std::string::npos);
}

TEST_F(Patching, DebugParameterTakesAnyBase)
{
	struct Case {
		const char *arg;
		unsigned int mask;
	} cases[] = {{nullptr, ~0u}, {"0x11", 0x11}, {"010", 8}, {"16", 16}, {"junk", ~0u}};
	for (const Case &c : cases) {
		std::string s = c.arg ? c.arg : "";
		EXPECT_EQ(debug_alt_setup(c.arg ? s.data() : nullptr), 0);
		EXPECT_EQ(alternatives_debug_mask, c.mask) << (c.arg ? c.arg : "(none)");
	}
}

// --- Breakpoint entries and their emulation ---

struct Int3 {
	u8 text[64] = {};
	unsigned long stack[8] = {};
	pt_regs regs = {};
	text_poke_loc tp[4];

	unsigned long at(int off) const { return reinterpret_cast<unsigned long>(text) + off; }
	void publish(int n)
	{
		bp_desc.entries = tp;
		bp_desc.entry_count = n;
		atomic_set(&bp_desc.users, 1);
	}
	// The trap as the processor reports it: IP after the INT3 at off.
	int trap(int off, unsigned long flags = 0, unsigned long cs = 0x60)
	{
		regs.ip = at(off) + 1;
		regs.cs = cs;
		regs.flags = flags;
		regs.sp = reinterpret_cast<unsigned long>(&stack[4]);
		return poke_int3_handler(&regs);
	}
	~Int3() { atomic_set(&bp_desc.users, 0); }
};

TEST_F(Patching, Int3EmulatesBranchesAndCalls)
{
	constexpr unsigned long ZF = 0x40;
	constexpr long POPPED = 0x7fffffff;
	Int3 s;
	const unsigned long sp = reinterpret_cast<unsigned long>(&s.stack[4]);
	struct Case {
		const char *what;
		bytes insn;
		bytes emulate;
		unsigned long flags;
		long ip;      // from the site, or POPPED
		long sp_move; // bytes the stack pointer moved
	} cases[] = {
		{"call pushes the address after it", rel32(0xe8, 0x100), {}, 0, 5 + 0x100, -4},
		{"near jump", rel32(0xe9, -0x20), {}, 0, 5 - 0x20, 0},
		{"short jump", {0xeb, 0x10}, {}, 0, 2 + 0x10, 0},
		{"short jump padded with INT3", {0xeb, 0x10, 0xcc, 0xcc, 0xcc}, {}, 0, 2 + 0x10, 0},
		{"return pops", {0xc3, 0xcc, 0xcc, 0xcc, 0xcc}, {}, 0, POPPED, 4},
		{"je taken with ZF", {0x74, 0x08}, {}, ZF, 2 + 8, 0},
		{"je not taken without ZF", {0x74, 0x08}, {}, 0, 2, 0},
		{"jne taken without ZF", {0x75, 0x08}, {}, 0, 2 + 8, 0},
		{"jne not taken with ZF", {0x75, 0x08}, {}, ZF, 2, 0},
		{"near je taken", {0x0f, 0x84, 0x00, 0x01, 0x00, 0x00}, {}, ZF, 6 + 0x100, 0},
		{"near je not taken", {0x0f, 0x84, 0x00, 0x01, 0x00, 0x00}, {}, 0, 6, 0},
		{"call emulated as the 5-byte NOP", rel32(0xe8, 0x100), table_nop(5), 0, 5, 0},
		{"2-byte NOP", table_nop(2), {}, 0, 2, 0},
	};
	for (const Case &c : cases) {
		text_poke_loc_init(&s.tp[0], s.text + 8, c.insn.data(), c.insn.size(),
				   c.emulate.empty() ? nullptr : c.emulate.data());
		s.stack[4] = 0xabcd1234;
		s.publish(1);
		ASSERT_EQ(s.trap(8, c.flags), 1) << c.what;
		EXPECT_EQ(s.regs.ip, c.ip == POPPED ? 0xabcd1234 : s.at(8 + c.ip)) << c.what;
		EXPECT_EQ(s.regs.sp, sp + c.sp_move) << c.what;
		if (c.sp_move < 0) {
			EXPECT_EQ(s.stack[3], s.at(8 + 5)) << c.what;
		}
		EXPECT_EQ(atomic_read(&bp_desc.users), 1) << c.what;
	}
}

TEST_F(Patching, NearConditionalJumpIsStoredShort)
{
	Int3 s;
	const bytes jcc = {0x0f, 0x8c, 0x34, 0x12, 0x00, 0x00};
	text_poke_loc_init(&s.tp[0], s.text, jcc.data(), 6, nullptr);
	EXPECT_EQ(s.tp[0].opcode, 0x7c);
	EXPECT_EQ(s.tp[0].displacement, 0x1234);
	EXPECT_EQ(s.tp[0].length, 6);
	EXPECT_EQ(bytes(s.tp[0].new_bytes, s.tp[0].new_bytes + 5), bytes(jcc.begin() + 1, jcc.end()));
}

TEST_F(Patching, Int3LeavesOtherBreakpointsAlone)
{
	Int3 s;
	const bytes jmp = rel32(0xe9, 0);
	const u8 int3 = 0xcc;
	text_poke_loc_init(&s.tp[0], s.text + 8, jmp.data(), 5, nullptr);

	EXPECT_EQ(s.trap(8), 0) << "no batch in progress";
	s.publish(1);
	EXPECT_EQ(s.trap(9), 0) << "one byte past the site";
	EXPECT_EQ(s.trap(8, 0, 0x73), 0) << "from user mode";
	text_poke_loc_init(&s.tp[0], s.text + 8, &int3, 1, nullptr);
	EXPECT_EQ(s.trap(8), 0) << "an INT3 meant to stay";
	EXPECT_EQ(atomic_read(&bp_desc.users), 1);
}

TEST_F(Patching, Int3FindsItsEntryAmongMany)
{
	Int3 s;
	for (int i = 0; i < 4; i++) {
		const bytes jmp = {0xeb, static_cast<u8>(i)};
		text_poke_loc_init(&s.tp[i], s.text + 10 * i, jmp.data(), 2, nullptr);
	}
	s.publish(4);
	for (int i = 0; i < 4; i++) {
		ASSERT_EQ(s.trap(10 * i), 1) << i;
		EXPECT_EQ(s.regs.ip, s.at(10 * i + 2 + i));
	}
	EXPECT_EQ(s.trap(15), 0);
	EXPECT_EQ(s.trap(35), 0);
}

TEST_F(Patching, ConditionCodesFollowTheFlags)
{
	constexpr unsigned long CF = 1, PF = 4, ZF = 0x40, SF = 0x80, OF = 0x800;
	const unsigned long flag_sets[] = {0, CF, PF, ZF, SF, OF, CF | ZF, SF | OF, ZF | SF, CF | PF | ZF | SF | OF};
	for (unsigned long f : flag_sets) {
		const bool cf = f & CF, pf = f & PF, zf = f & ZF, sf = f & SF, of = f & OF;
		const bool expect[16] = {of, !of, cf, !cf, zf, !zf, cf || zf, !(cf || zf),
					 sf, !sf, pf, !pf, sf != of, sf == of, zf || sf != of, !(zf || sf != of)};
		for (unsigned int cc = 0; cc < 16; cc++)
			EXPECT_EQ(int3_cond_taken(f, cc), expect[cc]) << "flags " << f << " cc " << cc;
	}
}

// --- The queue ---

TEST_F(Patching, QueueFlushesOnLowerAddressesAndWhenFull)
{
	static u8 text[TP_VEC_MAX + 8];
	const bytes nop2 = table_nop(2);

	text_poke_queue(text + 10, nop2.data(), 2, nullptr);
	text_poke_queue(text + 20, nop2.data(), 2, nullptr);
	EXPECT_EQ(host::poke_batch_count(), 0);
	// A lower address applies what is queued first.
	text_poke_queue(text + 5, nop2.data(), 2, nullptr);
	ASSERT_EQ(host::poke_batch_count(), 1);
	EXPECT_EQ(host::poke_batch_at(0).count, 2u);
	EXPECT_EQ(host::poke_batch_at(0).first, reinterpret_cast<unsigned long>(text + 10));
	EXPECT_EQ(host::poke_batch_at(0).last, reinterpret_cast<unsigned long>(text + 20));
	// A null address only flushes.
	text_poke_queue(nullptr, nullptr, 0, nullptr);
	ASSERT_EQ(host::poke_batch_count(), 2);
	EXPECT_EQ(host::poke_batch_at(1).count, 1u);
	EXPECT_EQ(tp_queue.count, 0);

	// The 257th entry flushes the 256 before it.
	for (int i = 0; i <= TP_VEC_MAX; i++)
		text_poke_queue(text + i, nop2.data(), 2, nullptr);
	ASSERT_EQ(host::poke_batch_count(), 3);
	EXPECT_EQ(host::poke_batch_at(2).count, static_cast<unsigned int>(TP_VEC_MAX));
	text_poke_finish();
	ASSERT_EQ(host::poke_batch_count(), 4);
	EXPECT_EQ(host::poke_batch_at(3).count, 1u);
	EXPECT_EQ(host::poke_batch_at(3).first, reinterpret_cast<unsigned long>(text + TP_VEC_MAX));
	text_poke_finish();
	EXPECT_EQ(host::poke_batch_count(), 4);
}

// --- Bulk writers ---

TEST_F(Patching, BulkWritesSplitAtTwoPages)
{
	static u8 area[4 * 4096] __attribute__((aligned(4096)));
	static u8 src[5000];
	for (size_t i = 0; i < sizeof(src); i++)
		src[i] = static_cast<u8>(i * 3 + 1);

	EXPECT_EQ(text_poke_copy_locked(area + 4000, src, 5000, false), area + 4000);
	ASSERT_EQ(host::poke_chunk_count(), 2);
	EXPECT_EQ(host::poke_chunk_at(0).addr, reinterpret_cast<unsigned long>(area + 4000));
	EXPECT_EQ(host::poke_chunk_at(0).len, 4192u);
	EXPECT_EQ(host::poke_chunk_at(1).len, 808u);
	EXPECT_EQ(memcmp(area + 4000, src, 5000), 0);

	EXPECT_EQ(text_poke_set(area, 0xcc, 3 * 4096), area);
	ASSERT_EQ(host::poke_chunk_count(), 4);
	EXPECT_EQ(host::poke_chunk_at(2).len, 8192u);
	EXPECT_EQ(host::poke_chunk_at(3).len, 4096u);
	EXPECT_TRUE(host::poke_chunk_at(3).fill);
	EXPECT_EQ(area[3 * 4096 - 1], 0xcc);
	EXPECT_EQ(area[3 * 4096], 0);
}

TEST_F(Patching, BulkWritersRefuseCoreText)
{
	static u8 core[64];
	core_lo = reinterpret_cast<unsigned long>(core);
	core_hi = core_lo + sizeof(core);
	const int warnings = host::warn_count();
	const u8 b[2] = {1, 2};

	EXPECT_EQ(text_poke_copy_locked(core, b, 2, false), nullptr);
	EXPECT_EQ(text_poke_set(core, 0x90, 2), nullptr);
	EXPECT_EQ(host::poke_chunk_count(), 0);
	EXPECT_GT(host::warn_count(), warnings);
	// The core-text form is allowed when asked for.
	EXPECT_EQ(text_poke_copy_locked(core, b, 2, true), core);
	EXPECT_EQ(core[1], 2);
}

// --- Static-call trampolines ---

TEST_F(Patching, StaticCallTrampolineEncodings)
{
	u8 tramp[8] = {0xc3, 0xcc, 0x90, 0x90, 0x90, 0x0f, 0xb9, 0xcc};
	u8 insn[6];
	const unsigned long at = reinterpret_cast<unsigned long>(tramp);
	const unsigned long fn = reinterpret_cast<unsigned long>(&direct_target);

	ASSERT_EQ(static_call_new_insn(tramp, reinterpret_cast<void *>(&direct_target), insn), 5u);
	EXPECT_EQ(insn[0], 0xe9);
	EXPECT_EQ(at + 5 + static_cast<unsigned long>(read32(insn + 1)), fn);

	tramp[0] = 0xe9;
	ASSERT_EQ(static_call_new_insn(tramp, nullptr, insn), 5u);
	EXPECT_EQ(bytes(insn, insn + 5), bytes({0xc3, 0xcc, 0xcc, 0xcc, 0xcc}));

	// A conditional jump keeps its condition; without a target it aims at
	// the return stub.
	tramp[0] = 0x0f;
	tramp[1] = 0x84;
	ASSERT_EQ(static_call_new_insn(tramp, nullptr, insn), 6u);
	EXPECT_EQ(insn[1], 0x84);
	EXPECT_EQ(at + 6 + static_cast<unsigned long>(read32(insn + 2)),
		  reinterpret_cast<unsigned long>(&__static_call_return));
}

// --- The scheduler clock ---

TEST_F(Patching, SchedClockFromTicksWithoutTheTsc)
{
	const bool key = tsc_sched_clock_key;
	tsc_sched_clock_key = false;
	host::set_jiffies_64(INITIAL_JIFFIES_64);
	EXPECT_EQ(native_sched_clock(), 0u);
	host::set_jiffies_64(INITIAL_JIFFIES_64 + 250);
	EXPECT_EQ(native_sched_clock(), 2500000000ull);
	tsc_sched_clock_key = key;
}

TEST_F(Patching, SchedClockFromTheTsc)
{
	const bool key = tsc_sched_clock_key;
	const cyc2ns_latch saved = cyc2ns_latches[0];
	// 2 GHz: half a nanosecond per cycle, plus an offset.
	cyc2ns_latches[0] = {};
	cyc2ns_latches[0].data[0] = {1u << 30, 31, 1000};
	tsc_sched_clock_key = true;
	host::tsc_set(4000000000ull);
	EXPECT_EQ(native_sched_clock(), 2000001000ull);
	// High words of the counter are converted too.
	host::tsc_set(1ull << 40);
	EXPECT_EQ(native_sched_clock(), (1ull << 39) + 1000);
	tsc_sched_clock_key = key;
	cyc2ns_latches[0] = saved;
}

// --- The idle choice ---

TEST_F(Patching, IdleParameter)
{
	struct Case {
		const char *arg;
		int ret, override_value;
		bool polls;
	} cases[] = {
		{"poll", 0, IDLE_POLL, true},   {"halt", 0, IDLE_HALT, false},
		{"nomwait", 0, IDLE_NOMWAIT, false}, {"mwait", -EINVAL, IDLE_NO_OVERRIDE, false},
		{nullptr, -EINVAL, IDLE_NO_OVERRIDE, false},
	};
	for (const Case &c : cases) {
		host::patching_reset();
		host::printk_clear();
		boot_option_idle_override = IDLE_NO_OVERRIDE;
		std::string s = c.arg ? c.arg : "";
		EXPECT_EQ(idle_setup(c.arg ? s.data() : nullptr), c.ret) << s;
		EXPECT_EQ(boot_option_idle_override, c.override_value) << s;
		EXPECT_EQ(host::idle_poll_enabled(), c.polls) << s;
		EXPECT_EQ(log_text().find("process: using polling idle threads\n") != std::string::npos, c.polls) << s;
	}
	boot_option_idle_override = IDLE_NO_OVERRIDE;
}

TEST_F(Patching, MwaitIsPreferredOnlyWhenItCanReachC1)
{
	struct Case {
		const char *what;
		unsigned int extra; // a second capability or bug bit, 0 for none
		bool monitor;
		u32 ecx, edx;
		int override_value;
		bool mwait;
	} cases[] = {
		{"no MWAIT extensions", 0, true, 0, 0, IDLE_NO_OVERRIDE, true},
		{"extensions with C1 sub-states", 0, true, 1, 0x20, IDLE_NO_OVERRIDE, true},
		{"extensions without C1 sub-states", 0, true, 1, 0x0f, IDLE_NO_OVERRIDE, false},
		{"no MONITOR", 0, false, 0, 0, IDLE_NO_OVERRIDE, false},
		{"MONITOR erratum", X86_BUG_MONITOR, true, 0, 0, IDLE_NO_OVERRIDE, false},
		{"C1E erratum", X86_BUG_APIC_C1E, true, 0, 0, IDLE_NO_OVERRIDE, false},
		{"idle=halt", 0, true, 0, 0, IDLE_HALT, false},
		{"idle=nomwait", 0, true, 0, 0, IDLE_NOMWAIT, false},
	};
	for (const Case &c : cases) {
		struct x86_cpu_info cpu = {};
		if (c.monitor)
			set_cpu_cap(&cpu, X86_FEATURE_MONITOR);
		if (c.extra)
			set_cpu_cap(&cpu, c.extra);
		boot_option_idle_override = c.override_value;
		EXPECT_EQ(prefer_mwait_c1_over_halt(&cpu, c.ecx, c.edx), c.mwait) << c.what;
	}
	boot_option_idle_override = IDLE_NO_OVERRIDE;
}

} // namespace
