// The instruction-level half of code patching: NOP merging, relocation of
// replacement code, the alternatives engine, the breakpoint-protocol entries
// and their emulation on INT3, the patch queue, the bulk writers' chunking
// and the static-call trampoline encoding. The writes themselves go through
// text_poke_early, __text_poke and text_poke_bp_batch.
#include <kavro/bug.h>
#include <kavro/init.h>
#include <kavro/kallsyms.h>
#include <kavro/kstrtox.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <x86/alternative.h>
#include <x86/cpufeature.h>
#include <x86/insn.h>
#include <x86/page.h>
#include <x86/ptrace.h>

unsigned int alternatives_debug_mask;
bool noreplace_smp;

namespace {
constexpr u8 INT3 = 0xcc, NOP1 = 0x90, RET = 0xc3, CALL32 = 0xe8, JMP32 = 0xe9, JMP8 = 0xeb;
constexpr size_t CALL32_SIZE = 5, JMP32_SIZE = 5, JMP8_SIZE = 2;
constexpr unsigned int DA_ALT = 0x01;

constexpr u8 nops_1[] = {0x90};
constexpr u8 nops_2[] = {0x89, 0xf6};
constexpr u8 nops_3[] = {0x8d, 0x76, 0x00};
constexpr u8 nops_4[] = {0x8d, 0x74, 0x26, 0x00};
constexpr u8 nops_5[] = {0x3e, 0x8d, 0x74, 0x26, 0x00};
constexpr u8 nops_6[] = {0x8d, 0xb6, 0x00, 0x00, 0x00, 0x00};
constexpr u8 nops_7[] = {0x8d, 0xb4, 0x26, 0x00, 0x00, 0x00, 0x00};
constexpr u8 nops_8[] = {0x3e, 0x8d, 0xb4, 0x26, 0x00, 0x00, 0x00, 0x00};

#define DPRINTK(type, fmt, ...)                                                  \
	do {                                                                     \
		if (alternatives_debug_mask & (type))                            \
			pr_debug("SMP alternatives: " fmt "\n", ##__VA_ARGS__); \
	} while (0)

void dump_cont(const u8 *buf, size_t len)
{
	for (size_t j = 0; j + 1 < len; j++)
		pr_cont("%02hhx ", buf[j]);
	pr_cont("%02hhx\n", buf[len - 1]);
}

void dump_bytes(const char *what, const void *at, const u8 *buf, size_t len)
{
	if (!(alternatives_debug_mask & DA_ALT) || !len)
		return;
	pr_debug("SMP alternatives: %px: %s: ", at, what);
	dump_cont(buf, len);
}

// One decoded instruction of a patch buffer; false when it does not decode
// within the len bytes that are left.
bool decode_at(struct insn *insn, const u8 *p, size_t left)
{
	const int len = left < static_cast<size_t>(MAX_INSN_SIZE) ? static_cast<int>(left) : MAX_INSN_SIZE;
	return len > 0 && insn_decode(insn, p, len, INSN_MODE_KERN) == 0 && insn->length;
}

bool insn_is_nop(const struct insn *insn)
{
	// PAUSE (f3 90) is not a NOP for this purpose.
	if (insn->opcode.bytes[0] == 0x90 && (!insn->prefixes.size || insn->prefixes.bytes[0] != 0xf3))
		return true;
	return insn->opcode.bytes[0] == 0x0f && insn->opcode.bytes[1] == 0x1f;
}

// Replaces n bytes by one instruction: a table NOP, or a jump over INT3s.
void merge_nop_run(u8 *p, size_t n)
{
	if (n <= ASM_NOP_MAX) {
		memcpy(p, nop_table[n], n);
	} else if (n <= 127) {
		p[0] = JMP8;
		p[1] = static_cast<u8>(n - JMP8_SIZE);
		memset(p + JMP8_SIZE, INT3, n - JMP8_SIZE);
	} else {
		const s32 d = static_cast<s32>(n - JMP32_SIZE);
		p[0] = JMP32;
		memcpy(p + 1, &d, 4);
		memset(p + JMP32_SIZE, INT3, n - JMP32_SIZE);
	}
}

bool is_relative_branch(const struct insn *insn)
{
	const u8 op = insn->opcode.bytes[0];
	if (op == CALL32 || op == JMP32 || op == JMP8 || (op >= 0x70 && op <= 0x7f))
		return true;
	return op == 0x0f && (insn->opcode.bytes[1] & 0xf0) == 0x80;
}

// Stores the relocated immediate in its own width.
void store_imm(u8 *p, int size, s32 value)
{
	switch (size) {
	case 1:
		BUG_ON(value != static_cast<s8>(value));
		*p = static_cast<u8>(value);
		break;
	case 2: {
		BUG_ON(value != static_cast<s16>(value));
		const s16 v = static_cast<s16>(value);
		memcpy(p, &v, 2);
		break;
	}
	case 4:
		memcpy(p, &value, 4);
		break;
	default:
		BUG();
	}
}
} // namespace

const u8 *const nop_table[ASM_NOP_MAX + 1] = {nullptr, nops_1, nops_2, nops_3, nops_4,
					       nops_5, nops_6, nops_7, nops_8};

void add_nops(u8 *buf, unsigned int len)
{
	while (len > 0) {
		const unsigned int n = len > ASM_NOP_MAX ? ASM_NOP_MAX : len;
		memcpy(buf, nop_table[n], n);
		buf += n;
		len -= n;
	}
}

void optimize_nops(const u8 *instr, u8 *buf, size_t len)
{
	size_t next;

	for (size_t i = 0; i < len; i = next) {
		struct insn insn;
		if (!decode_at(&insn, &buf[i], len - i))
			return;
		next = i + insn.length;
		if (!insn_is_nop(&insn))
			continue;
		const size_t start = i;
		if (next == len)
			return; // a single NOP at the end stays as it is
		while (next < len) {
			struct insn more;
			if (!decode_at(&more, &buf[next], len - next) || !insn_is_nop(&more))
				break;
			next += more.length;
		}
		merge_nop_run(&buf[start], next - start);
		if (alternatives_debug_mask & DA_ALT) {
			pr_debug("SMP alternatives: %px: [%d:%d) optimized NOPs: ", instr, static_cast<int>(start),
				 static_cast<int>(next));
			dump_cont(buf, len);
		}
	}
}

void __apply_relocation(u8 *buf, const u8 *instr, size_t instrlen, const u8 *repl, size_t repl_len)
{
	const unsigned long r = reinterpret_cast<unsigned long>(repl);
	const s32 delta = static_cast<s32>(r - reinterpret_cast<unsigned long>(instr));
	size_t next;

	for (size_t i = 0; i < repl_len; i = next) {
		struct insn insn;
		if (!decode_at(&insn, &buf[i], repl_len - i)) {
			WARN_ONCE(1, "SMP alternatives: undecodable instruction in a replacement at %px\n", repl + i);
			return;
		}
		next = i + insn.length;
		if (!is_relative_branch(&insn))
			continue;

		const int imm_size = insn.first_immediate.size;
		u8 *const imm_at = &buf[next - imm_size];
		s32 imm = insn.first_immediate.value;
		// The target as the original replacement code reaches it.
		const unsigned long target = r + next + static_cast<unsigned long>(imm);
		if (target < r || target > r + repl_len) {
			imm += delta;
			store_imm(imm_at, imm_size, imm);
		}
		// A near jump whose final displacement fits a byte becomes a short
		// jump padded with INT3s. The displacement is taken after any
		// relocation, so a jump inside the replacement keeps its target.
		if (insn.opcode.bytes[0] == JMP32) {
			const s32 d = imm + static_cast<s32>(JMP32_SIZE - JMP8_SIZE);
			if (d == static_cast<s8>(d)) {
				buf[i] = JMP8;
				buf[i + 1] = static_cast<u8>(d);
				memset(&buf[i + 2], INT3, insn.length - 2);
			}
		}
	}
	(void)instrlen;
}

void text_poke_apply_relocation(u8 *buf, const u8 *instr, size_t instrlen, const u8 *repl, size_t repl_len)
{
	__apply_relocation(buf, instr, instrlen, repl, repl_len);
	optimize_nops(instr, buf, instrlen);
}

// --- Alternatives ---

namespace {
// A direct-call site: "call *slot" (ff 15 abs32) with a replacement
// "call BUG_func" that is aimed at the function the slot holds. Returns the
// replacement's length.
size_t alt_replace_call(const u8 *instr, u8 *buf, const struct alternative_record *a)
{
	if (a->replacement_length != CALL32_SIZE || buf[0] != CALL32) {
		pr_err("SMP alternatives: ALT_FLAG_DIRECT_CALL set for a non-call replacement instruction\n");
		BUG();
	}
	if (a->site_length != 6 || instr[0] != 0xff || instr[1] != 0x15) {
		pr_err("SMP alternatives: ALT_FLAG_DIRECT_CALL set for unrecognized indirect call\n");
		BUG();
	}
	void *slot;
	memcpy(&slot, instr + 2, sizeof(slot));
	void *target;
	memcpy(&target, slot, sizeof(target));
	if (!target)
		return CALL32_SIZE; // keeps calling BUG_func
	s32 disp;
	memcpy(&disp, buf + 1, 4);
	disp += static_cast<s32>(reinterpret_cast<unsigned long>(target) -
				 reinterpret_cast<unsigned long>(&BUG_func));
	memcpy(buf + 1, &disp, 4);
	return target == reinterpret_cast<void *>(&nop_func) ? 0 : CALL32_SIZE;
}

u8 *record_site(struct alternative_record *a)
{
	return reinterpret_cast<u8 *>(&a->site_offset) + a->site_offset;
}
u8 *record_replacement(struct alternative_record *a)
{
	return reinterpret_cast<u8 *>(&a->replacement_offset) + a->replacement_offset;
}
} // namespace

void apply_alternatives(struct alternative_record *start, struct alternative_record *end)
{
	u8 buf[ALT_MAX_SITE_LENGTH];

	DPRINTK(DA_ALT, "alt table %px, -> %px", start, end);
	for (struct alternative_record *a = start; a < end; a++) {
		u8 *const instr = record_site(a);
		u8 *const repl = record_replacement(a);

		// Every record of a nested group patches the same span.
		for (struct alternative_record *b = a + 1; b < end && record_site(b) == instr; b++) {
			const u8 len = a->site_length > b->site_length ? a->site_length : b->site_length;
			a->site_length = len;
			b->site_length = len;
		}
		const size_t site_len = a->site_length;
		size_t repl_len = a->replacement_length;

		BUG_ON(site_len > ALT_MAX_SITE_LENGTH);
		BUG_ON(a->feature >= ALT_MAX_FEATURE);
		// A replacement longer than its site would overwrite the code after it.
		BUG_ON(repl_len > site_len);

		const bool present = boot_cpu_has(a->feature);
		if (present == !!(a->flags & ALT_FLAG_IF_ABSENT)) {
			memcpy(buf, instr, site_len);
			optimize_nops(instr, buf, site_len);
			text_poke_early(instr, buf, site_len);
			continue;
		}

		DPRINTK(DA_ALT, "feat: %d*32+%d, old: (%pS (%px) len: %d), repl: (%px, len: %d) flags: 0x%x",
			a->feature >> 5, a->feature & 0x1f, instr, instr, static_cast<int>(site_len), repl,
			static_cast<int>(repl_len), a->flags);
		dump_bytes("  old_insn", instr, instr, site_len);
		dump_bytes("  rpl_insn", instr, repl, repl_len);

		memcpy(buf, repl, repl_len);
		if (a->flags & ALT_FLAG_DIRECT_CALL)
			repl_len = alt_replace_call(instr, buf, a);
		memset(buf + repl_len, NOP1, site_len - repl_len);

		text_poke_apply_relocation(buf, instr, site_len, repl, repl_len);
		dump_bytes("final_insn", instr, buf, site_len);
		text_poke_early(instr, buf, site_len);
	}
}

int debug_alt_setup(char *val)
{
	unsigned long mask;

	if (!val || kstrtoul(val, 0, &mask))
		alternatives_debug_mask = ~0u;
	else
		alternatives_debug_mask = static_cast<unsigned int>(mask);
	return 0;
}

int noreplace_smp_setup(char *val)
{
	noreplace_smp = true;
	return 0;
}

// --- Breakpoint protocol: entries and the INT3 side ---

struct poke_descriptor bp_desc;
struct poke_queue tp_queue;

namespace {
// Control transfers that never run the following bytes may be padded with INT3.
void check_int3_padding(const u8 *emulate, size_t from, size_t len)
{
	for (size_t i = from; i < len; i++)
		BUG_ON(emulate[i] != INT3);
}
} // namespace

void text_poke_loc_init(struct text_poke_loc *tp, void *addr, const void *opcode, size_t len,
			const void *emulate)
{
	const u8 *const bytes = static_cast<const u8 *>(opcode);
	struct insn insn;

	BUG_ON(len < 1 || len > 6);
	memset(tp, 0, sizeof(*tp));
	if (len == 6)
		memcpy(tp->new_bytes, bytes + 1, 5);
	else
		memcpy(tp->new_bytes, bytes, len);
	if (!emulate)
		emulate = opcode;
	const u8 *const em = static_cast<const u8 *>(emulate);

	// Decoding within len bytes: an emulated instruction longer than the
	// new one is refused like an undecodable one.
	BUG_ON(insn_decode(&insn, em, static_cast<int>(len), INSN_MODE_KERN) < 0);

	tp->site_offset = static_cast<s32>(reinterpret_cast<unsigned long>(addr) - text_poke_base());
	tp->length = static_cast<u8>(len);
	tp->opcode = insn.opcode.bytes[0];
	if (tp->opcode == 0x0f && (insn.opcode.bytes[1] & 0xf0) == 0x80)
		tp->opcode = static_cast<u8>(insn.opcode.bytes[1] - 0x10);

	switch (tp->opcode) {
	case INT3:
		BUG_ON(len != insn.length);
		break;
	case RET:
		check_int3_padding(em, insn.length, len);
		break;
	case JMP32:
	case JMP8:
		check_int3_padding(em, insn.length, len);
		// The handler resumes at site + length + displacement; with INT3
		// padding the jump is still relative to its own end.
		tp->displacement = insn.first_immediate.value + static_cast<s32>(insn.length) - static_cast<s32>(len);
		break;
	case CALL32:
		BUG_ON(len != CALL32_SIZE || insn.length != CALL32_SIZE);
		tp->displacement = insn.first_immediate.value;
		break;
	default:
		if (tp->opcode >= 0x70 && tp->opcode <= 0x7f) {
			BUG_ON(len != insn.length || (len != 2 && len != 6));
			tp->displacement = insn.first_immediate.value;
			break;
		}
		if (len == 2 && memcmp(em, nops_2, 2) == 0) {
			tp->opcode = JMP8;
			tp->displacement = 0;
			break;
		}
		if (len == 5 && memcmp(em, nops_5, 5) == 0) {
			tp->opcode = JMP32;
			tp->displacement = 0;
			break;
		}
		BUG();
	}
}

bool int3_cond_taken(unsigned long flags, unsigned int cc)
{
	constexpr unsigned long CF = 1UL << 0, PF = 1UL << 2, ZF = 1UL << 6, SF = 1UL << 7, OF = 1UL << 11;
	const bool sf_ne_of = !(flags & SF) != !(flags & OF);
	bool v;

	switch ((cc & 0xf) >> 1) {
	case 0: v = flags & OF; break;
	case 1: v = flags & CF; break;
	case 2: v = flags & ZF; break;
	case 3: v = flags & (CF | ZF); break;
	case 4: v = flags & SF; break;
	case 5: v = flags & PF; break;
	case 6: v = sf_ne_of; break;
	default: v = (flags & ZF) || sf_ne_of; break;
	}
	return (cc & 1) ? !v : v;
}

namespace {
struct poke_descriptor *try_get_desc()
{
	int users = atomic_read(&bp_desc.users);
	do {
		if (!users)
			return nullptr;
	} while (!atomic_try_cmpxchg(&bp_desc.users, &users, users + 1));
	return &bp_desc;
}

void put_desc() { atomic_dec(&bp_desc.users); }

struct text_poke_loc *find_entry(struct poke_descriptor *desc, unsigned long ip)
{
	int lo = 0, hi = desc->entry_count - 1;

	while (lo <= hi) {
		const int mid = lo + (hi - lo) / 2;
		struct text_poke_loc *tp = &desc->entries[mid];
		const unsigned long at = reinterpret_cast<unsigned long>(text_poke_addr(tp));
		if (ip == at)
			return tp;
		if (ip < at)
			hi = mid - 1;
		else
			lo = mid + 1;
	}
	return nullptr;
}

void int3_emulate_push(struct pt_regs *regs, unsigned long val)
{
	regs->sp -= sizeof(unsigned long);
	*reinterpret_cast<unsigned long *>(regs->sp) = val;
}

unsigned long int3_emulate_pop(struct pt_regs *regs)
{
	const unsigned long val = *reinterpret_cast<unsigned long *>(regs->sp);
	regs->sp += sizeof(unsigned long);
	return val;
}
} // namespace

int poke_int3_handler(struct pt_regs *regs)
{
	if (user_mode(regs))
		return 0;
	struct poke_descriptor *desc = try_get_desc();
	if (!desc)
		return 0;

	int ret = 0;
	const unsigned long ip = regs->ip - 1; // the INT3 itself
	struct text_poke_loc *tp = desc->entry_count == 1
					   ? (reinterpret_cast<unsigned long>(text_poke_addr(desc->entries)) == ip
						      ? desc->entries
						      : nullptr)
					   : find_entry(desc, ip);
	if (tp) {
		const unsigned long next = ip + tp->length;
		const unsigned long target = next + static_cast<unsigned long>(tp->displacement);
		ret = 1;
		switch (tp->opcode) {
		case INT3:
			ret = 0; // a breakpoint was meant to be there: not ours
			break;
		case CALL32:
			int3_emulate_push(regs, next);
			regs->ip = target;
			break;
		case RET:
			regs->ip = int3_emulate_pop(regs);
			break;
		case JMP32:
		case JMP8:
			regs->ip = target;
			break;
		default:
			BUG_ON(tp->opcode < 0x70 || tp->opcode > 0x7f);
			regs->ip = int3_cond_taken(regs->flags, tp->opcode & 0xf) ? target : next;
			break;
		}
	}
	put_desc();
	return ret;
}

// --- The patch queue ---

namespace {
void text_poke_flush()
{
	if (tp_queue.count) {
		text_poke_bp_batch(tp_queue.entries, static_cast<unsigned int>(tp_queue.count));
		tp_queue.count = 0;
	}
}
} // namespace

void text_poke_queue(void *addr, const void *opcode, size_t len, const void *emulate)
{
	if (tp_queue.count == TP_VEC_MAX || !addr ||
	    (tp_queue.count && addr < text_poke_addr(&tp_queue.entries[tp_queue.count - 1])))
		text_poke_flush();
	if (!addr)
		return;
	text_poke_loc_init(&tp_queue.entries[tp_queue.count++], addr, opcode, len, emulate);
}

void text_poke_finish() { text_poke_flush(); }

// --- Bulk writers ---

size_t text_poke_chunk_len(unsigned long addr, size_t remaining)
{
	const size_t room = 2 * PAGE_SIZE - (addr & (PAGE_SIZE - 1));
	return remaining < room ? remaining : room;
}

void text_poke_memcpy(void *dst, const void *src, size_t len) { memcpy(dst, src, len); }
void text_poke_memset(void *dst, const void *src, size_t len) { memset(dst, *static_cast<const u8 *>(src), len); }

void *text_poke_copy_locked(void *addr, const void *opcode, size_t len, bool core_ok)
{
	const unsigned long start = reinterpret_cast<unsigned long>(addr);

	if (!core_ok && WARN_ONCE(core_kernel_text(start), "text_poke_copy of core kernel text refused\n"))
		return nullptr;
	for (size_t done = 0; done < len;) {
		const size_t n = text_poke_chunk_len(start + done, len - done);
		__text_poke(text_poke_memcpy, reinterpret_cast<void *>(start + done), static_cast<const u8 *>(opcode) + done,
			    n);
		done += n;
	}
	return addr;
}

void *text_poke_set(void *addr, int c, size_t len)
{
	const unsigned long start = reinterpret_cast<unsigned long>(addr);
	const u8 byte = static_cast<u8>(c);

	if (WARN_ONCE(core_kernel_text(start), "text_poke_set of core kernel text refused\n"))
		return nullptr;
	for (size_t done = 0; done < len;) {
		const size_t n = text_poke_chunk_len(start + done, len - done);
		__text_poke(text_poke_memset, reinterpret_cast<void *>(start + done), &byte, n);
		done += n;
	}
	return addr;
}

// --- Static-call trampolines ---

size_t static_call_new_insn(const u8 *tramp, const void *func, u8 *insn)
{
	if (memcmp(tramp + 5, STATIC_CALL_SIG, sizeof(STATIC_CALL_SIG)) != 0) {
		pr_err("trampoline signature fail");
		BUG();
	}
	const unsigned long at = reinterpret_cast<unsigned long>(tramp);
	const u8 op = tramp[0];
	if (op == 0x0f && (tramp[1] & 0xf0) == 0x80) {
		const unsigned long to = reinterpret_cast<unsigned long>(func ? func : reinterpret_cast<const void *>(&__static_call_return));
		const s32 d = static_cast<s32>(to - (at + 6));
		insn[0] = 0x0f;
		insn[1] = tramp[1];
		memcpy(insn + 2, &d, 4);
		return 6;
	}
	if (op != JMP32 && op != RET) {
		pr_err("unexpected static_call insn opcode 0x%x at %pS\n", op, tramp);
		BUG();
	}
	if (!func) {
		const u8 ret_seq[5] = {RET, INT3, INT3, INT3, INT3};
		memcpy(insn, ret_seq, 5);
		return 5;
	}
	const s32 d = static_cast<s32>(reinterpret_cast<unsigned long>(func) - (at + JMP32_SIZE));
	insn[0] = JMP32;
	memcpy(insn + 1, &d, 4);
	return 5;
}
