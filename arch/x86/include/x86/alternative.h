// Runtime code patching: the alternatives engine, LOCK-prefix switching,
// the text writers and the breakpoint (INT3) protocol that rewrites
// instructions other processors may be executing.
#pragma once

#include <kavro/atomic.h>
#include <kavro/types.h>

struct module;
struct mutex;
struct pt_regs;

// --- Alternative records ---

// ALT_FLAG_IF_ABSENT: patch when the capability is clear instead of set.
// ALT_FLAG_DIRECT_CALL: the site is "call *slot" to become a direct call.
#define ALT_FLAG_IF_ABSENT 0x1
#define ALT_FLAG_DIRECT_CALL 0x2

struct alternative_record {
	s32 site_offset;        // the site, relative to this field
	s32 replacement_offset; // the replacement, relative to this field
	u16 feature;            // word * 32 + bit, below 768
	u16 flags;
	u8 site_length;
	u8 replacement_length;
} __attribute__((packed));
static_assert(sizeof(struct alternative_record) == 14);

constexpr unsigned int ALT_MAX_FEATURE = 24 * 32;
constexpr unsigned int ALT_MAX_SITE_LENGTH = 254;

// Inline-assembly building blocks. The site is padded with 0x90 up to the
// replacement's length; the record goes to .altinstructions, the
// replacement to .altinstr_replacement. ft is an assembler expression
// (usually an operand reference such as "%c[alt_feat]").
#define __ALT_PAD_LEN "(((6651f-6641f)-(662b-661b)) > 0) * ((6651f-6641f)-(662b-661b))"
#define __ALTERNATIVE(oldinstr, newinstr, ft, flags)                            \
	"661:\n\t" oldinstr "\n662:\n\t"                                          \
	".skip -(" __ALT_PAD_LEN "), 0x90\n"                                      \
	"663:\n"                                                                  \
	".pushsection .altinstructions, \"a\"\n"                                  \
	" .long 661b - .\n"                                                       \
	" .long 6641f - .\n"                                                      \
	" .word " ft "\n"                                                         \
	" .word " flags "\n"                                                      \
	" .byte 663b - 661b\n"                                                    \
	" .byte 6651f - 6641f\n"                                                  \
	".popsection\n"                                                           \
	".pushsection .altinstr_replacement, \"ax\"\n"                            \
	"6641:\n\t" newinstr "\n6651:\n"                                          \
	".popsection\n"

// Replace oldinstr by newinstr when the capability is set.
#define ALTERNATIVE(oldinstr, newinstr) __ALTERNATIVE(oldinstr, newinstr, "%c[alt_feat]", "0")
// Replace oldinstr by newinstr when the capability is clear.
#define ALTERNATIVE_IF_ABSENT(oldinstr, newinstr) __ALTERNATIVE(oldinstr, newinstr, "%c[alt_feat]", "1")
// The operand ALTERNATIVE and ALTERNATIVE_IF_ABSENT refer to.
#define ALT_FEATURE(feature) [alt_feat] "i"(feature)

// A LOCK prefix whose address is recorded in .smp_locks, so that it can
// become a DS prefix while only one processor runs.
#define LOCK_PREFIX_HERE                                                          \
	".pushsection .smp_locks, \"a\"\n"                                        \
	".balign 4\n"                                                             \
	".long 671f - .\n"                                                        \
	".popsection\n"                                                           \
	"671:"
#define LOCK_PREFIX LOCK_PREFIX_HERE "\n\tlock; "

// --- NOPs ---

constexpr int ASM_NOP_MAX = 8;
// nop_table[n] is the single NOP of n bytes (1..8); nop_table[0] is empty.
extern const u8 *const nop_table[ASM_NOP_MAX + 1];
// Fills len bytes with the longest table NOPs.
void add_nops(u8 *buf, unsigned int len);
// Merges every run of NOPs in buf[0, len) that does not end the buffer into
// one NOP or a jump over INT3 filler; instr is where buf will be written.
void optimize_nops(const u8 *instr, u8 *buf, size_t len);

// Relocates the relative branches of a replacement copied from repl into buf
// (to be written at instr), then merges its NOPs over instrlen bytes.
void __apply_relocation(u8 *buf, const u8 *instr, size_t instrlen, const u8 *repl, size_t repl_len);
void text_poke_apply_relocation(u8 *buf, const u8 *instr, size_t instrlen, const u8 *repl, size_t repl_len);

// --- Alternatives ---

extern int alternatives_patched;
extern unsigned int alternatives_debug_mask;
extern bool noreplace_smp;
extern bool uniprocessor_patched;

void alternative_instructions();
void apply_alternatives(struct alternative_record *start, struct alternative_record *end);
void apply_retpolines(s32 *start, s32 *end);
void apply_returns(s32 *start, s32 *end);
void apply_seal_endbr(s32 *start, s32 *end);
void apply_fineibt(s32 *start_retpoline, s32 *end_retpoline, s32 *start_cfi, s32 *end_cfi);

// Boot-parameter handlers ("debug-alternative[=mask]", "noreplace-smp").
int debug_alt_setup(char *val);
int noreplace_smp_setup(char *val);

// Targets of direct-call alternatives: BUG_func is one UD2 (the target of
// a call through an empty slot), nop_func only returns.
extern "C" void BUG_func();
extern "C" void nop_func();

// --- LOCK-prefix switching ---

void alternatives_smp_module_add(struct module *mod, const char *name, void *locks, void *locks_end,
				 void *text, void *text_end);
void alternatives_smp_module_del(struct module *mod);
void alternatives_enable_smp();
int alternatives_text_reserved(void *start, void *end);

// --- Text writers ---

extern struct mutex text_patch_mutex;

void text_poke_early(void *addr, const void *opcode, size_t len);
void *text_poke(void *addr, const void *opcode, size_t len);
void *text_poke_kgdb(void *addr, const void *opcode, size_t len);
void *text_poke_copy(void *addr, const void *opcode, size_t len);
void *text_poke_copy_locked(void *addr, const void *opcode, size_t len, bool core_ok);
void *text_poke_set(void *addr, int c, size_t len);
void text_poke_sync();

// The temporary-mapping writer: func copies len bytes from src (or fills
// with *src) at dst, the writable alias of addr.
using text_poke_func = void (*)(void *dst, const void *src, size_t len);
void text_poke_memcpy(void *dst, const void *src, size_t len);
void text_poke_memset(void *dst, const void *src, size_t len); // src points at the byte
void *__text_poke(text_poke_func func, void *addr, const void *src, size_t len);
// The bulk writers split a range into chunks of this size at most, so that
// no chunk covers more than two pages.
size_t text_poke_chunk_len(unsigned long addr, size_t remaining);

// --- Breakpoint protocol ---

// One instruction to be written with the breakpoint protocol.
struct text_poke_loc {
	s32 site_offset;  // site minus the start of kernel text
	s32 displacement; // of the emulated branch or call
	u8 length;        // of the new instruction, 1 to 6
	u8 opcode;        // the opcode the INT3 handler emulates
	u8 new_bytes[5];  // for a 6-byte Jcc, bytes 1 to 5
	u8 old_byte;      // the site's first byte before the INT3
};
static_assert(sizeof(struct text_poke_loc) == 16);

struct poke_descriptor {
	struct text_poke_loc *entries; // sorted by site address
	int entry_count;
	atomic_t users; // 0: no batch in progress
};
extern struct poke_descriptor bp_desc;

constexpr int TP_VEC_MAX = 4096 / sizeof(struct text_poke_loc);

struct poke_queue {
	struct text_poke_loc entries[TP_VEC_MAX];
	int count;
};
extern struct poke_queue tp_queue;

// The start of kernel text, the base of every entry's site_offset.
unsigned long text_poke_base();
inline void *text_poke_addr(const struct text_poke_loc *tp)
{
	return reinterpret_cast<void *>(text_poke_base() + static_cast<unsigned long>(tp->site_offset));
}

void text_poke_loc_init(struct text_poke_loc *tp, void *addr, const void *opcode, size_t len,
			const void *emulate);
void text_poke_bp_batch(struct text_poke_loc *tp, unsigned int nr_entries);
void text_poke_bp(void *addr, const void *opcode, size_t len, const void *emulate);
void text_poke_queue(void *addr, const void *opcode, size_t len, const void *emulate);
void text_poke_finish();
// Called first by the INT3 handler: 1 when the trap was a patch site and
// has been emulated, else 0.
int poke_int3_handler(struct pt_regs *regs);
// Whether the condition code cc (0-15) of a Jcc holds under flags.
bool int3_cond_taken(unsigned long flags, unsigned int cc);

// --- Static-call trampolines ---

constexpr u8 STATIC_CALL_SIG[3] = {0x0f, 0xb9, 0xcc};
constexpr size_t STATIC_CALL_TRAMP_SIZE = 8;
// Builds the trampoline's new instruction for func into insn; returns its
// length. Stops fatally on a trampoline that fails its checks.
size_t static_call_new_insn(const u8 *tramp, const void *func, u8 *insn);
void arch_static_call_transform(void *site, void *tramp, void *func, bool tail);
void __static_call_transform(void *insn, int type, void *func, bool modinit);
extern "C" void __static_call_return();

// Whether start-up is still running (static calls are then written early).
bool text_poke_booting();
