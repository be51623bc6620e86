// Code patching on the running system: alternatives applied at start-up,
// LOCK-prefix switching, static calls, the breakpoint protocol and its INT3
// emulation through the real trap path, the bulk writers, the idle choice
// and the scheduler clock.
#include <kavro/cpumask.h>
#include <kavro/ktest.h>
#include <kavro/module.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/static_call.h>
#include <kavro/string.h>
#include <x86/alternative.h>
#include <x86/cpufeature.h>
#include <x86/idle.h>
#include <x86/tsc.h>

namespace {
constexpr u8 NOP5[5] = {0x3e, 0x8d, 0x74, 0x26, 0x00};

void put_rel32(u8 *insn, u8 op, const void *at, size_t len, const void *to)
{
	insn[0] = op;
	const s32 d = static_cast<s32>(reinterpret_cast<unsigned long>(to) - (reinterpret_cast<unsigned long>(at) + len));
	memcpy(insn + len - 4, &d, 4);
}

noinline int alt_popcnt()
{
	int r;
	asm volatile(ALTERNATIVE("movl $1, %0", "movl $2, %0") : "=r"(r) : ALT_FEATURE(X86_FEATURE_POPCNT));
	return r;
}

noinline int alt_popcnt_absent()
{
	int r;
	asm volatile(ALTERNATIVE_IF_ABSENT("movl $1, %0", "movl $2, %0") : "=r"(r) : ALT_FEATURE(X86_FEATURE_POPCNT));
	return r;
}
} // namespace

extern "C" const u8 patch_padded_site[], patch_direct_site[], patch_nopcall_site[], patch_lock_site[];

namespace {
// The site is 5 + 12 bytes; the 5-byte replacement leaves 12 padding bytes.
noinline int alt_padded()
{
	int r;
	asm volatile(".globl patch_padded_site\npatch_padded_site:\n" ALTERNATIVE(
			     "movl $1, %%eax\n\t.skip 12, 0x90", "movl $2, %%eax")
		     : "=a"(r)
		     : ALT_FEATURE(X86_FEATURE_ALWAYS));
	return r;
}

extern "C" __used int patch_direct_target() { return 7; }
void *direct_slot = reinterpret_cast<void *>(&patch_direct_target);
void *nop_slot = reinterpret_cast<void *>(&nop_func);

noinline int alt_direct_call()
{
	int r;
	asm volatile(".globl patch_direct_site\npatch_direct_site:\n" __ALTERNATIVE(
			     "call *%c[slot]", "call BUG_func", "%c[alt_feat]", "2")
		     : "=a"(r)
		     : [slot] "i"(&direct_slot), ALT_FEATURE(X86_FEATURE_ALWAYS)
		     : "ecx", "edx", "memory");
	return r;
}

noinline int alt_nop_call()
{
	int r = 5;
	asm volatile(".globl patch_nopcall_site\npatch_nopcall_site:\n" __ALTERNATIVE(
			     "call *%c[slot]", "call BUG_func", "%c[alt_feat]", "2")
		     : "+a"(r)
		     : [slot] "i"(&nop_slot), ALT_FEATURE(X86_FEATURE_ALWAYS)
		     : "ecx", "edx", "memory");
	return r;
}

int lock_counter;
noinline void lock_inc()
{
	asm volatile(".globl patch_lock_site\npatch_lock_site:\n" LOCK_PREFIX "incl %0" : "+m"(lock_counter));
}
} // namespace

KTEST(patching, alternative_follows_the_capability)
{
	const bool has = boot_cpu_has(X86_FEATURE_POPCNT);
	KEXPECT_EQ(alternatives_patched, 1);
	KEXPECT_EQ(alt_popcnt(), has ? 2 : 1);
	KEXPECT_EQ(alt_popcnt_absent(), has ? 1 : 2);
	pr_info("patching: popcnt alternative runs the %s code\n", alt_popcnt() == 2 ? "replacement" : "original");
}

KTEST(patching, padding_becomes_one_short_jump)
{
	KEXPECT_EQ(alt_padded(), 2);
	const u8 *p = patch_padded_site;
	KEXPECT_EQ(p[0], 0xb8); // movl $2, %eax
	KEXPECT_EQ(p[5], 0xeb);
	KEXPECT_EQ(p[6], 10);
	for (int i = 7; i < 17; i++)
		KEXPECT_EQ(p[i], 0xcc);
}

KTEST(patching, direct_calls_replace_pointer_calls)
{
	KEXPECT_EQ(patch_direct_site[0], 0xe8);
	KEXPECT_EQ(alt_direct_call(), 7);
	// A slot holding nop_func turns the site into one 6-byte NOP.
	const u8 nop6[6] = {0x8d, 0xb6, 0, 0, 0, 0};
	KEXPECT_EQ(memcmp(patch_nopcall_site, nop6, 6), 0);
	KEXPECT_EQ(alt_nop_call(), 5);
}

KTEST(patching, lock_prefixes_match_the_processor_count)
{
	const int before = lock_counter;
	lock_inc();
	KEXPECT_EQ(lock_counter, before + 1);
	KEXPECT_EQ(patch_lock_site[0], uniprocessor_patched ? 0x3e : 0xf0);
	KEXPECT_EQ(alternatives_text_reserved(const_cast<u8 *>(patch_lock_site),
					      const_cast<u8 *>(patch_lock_site) + 1),
		   uniprocessor_patched && cpumask_weight(cpu_possible_mask) > 1 ? 1 : 0);
	pr_info("patching: lock prefixes %s, debug mask %#x\n", uniprocessor_patched ? "switched to DS" : "kept",
		alternatives_debug_mask);
}

namespace {
struct module lock_test_module;
u8 lock_test_text[8] = {0xf0, 0x90, 0xf0, 0x90, 0xf0, 0x90, 0x3e, 0x90};
s32 lock_test_table[5];

s32 lock_entry(int slot, const u8 *at)
{
	return static_cast<s32>(reinterpret_cast<unsigned long>(at) -
				reinterpret_cast<unsigned long>(&lock_test_table[slot]));
}
} // namespace

KTEST(patching, module_lock_tables_switch_inside_their_text)
{
	// Two LOCKs inside the text, one past its end, a DS inside, an empty entry.
	lock_test_table[0] = lock_entry(0, &lock_test_text[0]);
	lock_test_table[1] = lock_entry(1, &lock_test_text[2]);
	lock_test_table[2] = lock_entry(2, &lock_test_text[4]);
	lock_test_table[3] = lock_entry(3, &lock_test_text[6]);
	lock_test_table[4] = 0;
	const bool up = uniprocessor_patched;

	alternatives_smp_module_add(&lock_test_module, "lock test", lock_test_table, lock_test_table + 5,
				    lock_test_text, lock_test_text + 4);
	KEXPECT_EQ(lock_test_text[0], up ? 0x3e : 0xf0);
	KEXPECT_EQ(lock_test_text[2], up ? 0x3e : 0xf0);
	KEXPECT_EQ(lock_test_text[4], 0xf0);
	KEXPECT_EQ(lock_test_text[6], 0x3e);
	KEXPECT_EQ(lock_test_text[1], 0x90);
	const bool kept = up && cpumask_weight(cpu_possible_mask) > 1;
	KEXPECT_EQ(alternatives_text_reserved(lock_test_text, lock_test_text + 1), kept ? 1 : 0);
	KEXPECT_EQ(alternatives_text_reserved(lock_test_text + 1, lock_test_text + 2), 0);
	alternatives_smp_module_del(&lock_test_module);
	KEXPECT_EQ(alternatives_text_reserved(lock_test_text, lock_test_text + 1), 0);
}

namespace {
int op_one() { return 1; }
int op_two() { return 2; }
int void_calls;
void count_call() { void_calls++; }
} // namespace

DEFINE_STATIC_CALL(patch_test_op, op_one);
DEFINE_STATIC_CALL_NULL(patch_test_hook, void());

KTEST(patching, static_calls_retarget_their_trampoline)
{
	const u8 *tramp = reinterpret_cast<const u8 *>(&STATIC_CALL_TRAMP(patch_test_op));
	KEXPECT_EQ(static_call(patch_test_op)(), 1);
	static_call_update(patch_test_op, op_two);
	KEXPECT_EQ(static_call(patch_test_op)(), 2);
	KEXPECT_EQ(static_call_query(patch_test_op), reinterpret_cast<void *>(&op_two));
	KEXPECT_EQ(tramp[0], 0xe9);
	KEXPECT_EQ(memcmp(tramp + 5, STATIC_CALL_SIG, 3), 0);
	static_call_update(patch_test_op, op_one);
	KEXPECT_EQ(static_call(patch_test_op)(), 1);

	// An empty slot returns at once; pointing it somewhere and back works.
	const u8 *hook = reinterpret_cast<const u8 *>(&STATIC_CALL_TRAMP(patch_test_hook));
	void_calls = 0;
	static_call(patch_test_hook)();
	static_call_update(patch_test_hook, count_call);
	static_call(patch_test_hook)();
	static_call_update(patch_test_hook, nullptr);
	static_call(patch_test_hook)();
	KEXPECT_EQ(void_calls, 1);
	const u8 ret_seq[8] = {0xc3, 0xcc, 0xcc, 0xcc, 0xcc, 0x0f, 0xb9, 0xcc};
	KEXPECT_EQ(memcmp(hook, ret_seq, 8), 0);
}

KTEST(patching, idle_routine_chosen_at_start_up)
{
	void *idle = static_call_query(x86_idle);
	KEXPECT_TRUE(idle == reinterpret_cast<void *>(&default_idle) || idle == reinterpret_cast<void *>(&mwait_idle));
	const u8 *tramp = reinterpret_cast<const u8 *>(&STATIC_CALL_TRAMP(x86_idle));
	KEXPECT_EQ(tramp[0], 0xe9);
	s32 d;
	memcpy(&d, tramp + 1, 4);
	KEXPECT_EQ(reinterpret_cast<unsigned long>(tramp) + 5 + static_cast<unsigned long>(d),
		   reinterpret_cast<unsigned long>(idle));
}

// Breakpoint-protocol targets. patch_bp_fn: "nop5; movl $1, %eax; ret".
// patch_int3_fn: eax = 1, a 5-byte site, then eax += 2 and return.
// patch_jcc_fn(a, b): compares, a 6-byte site, then returns 3.
asm(".pushsection .text, \"ax\"\n"
    ".globl patch_bp_fn\npatch_bp_fn:\n"
    "\t.byte 0x3e, 0x8d, 0x74, 0x26, 0x00\n"
    "\tmovl $1, %eax\n\tret\n"
    ".globl patch_bp_two\npatch_bp_two:\n"
    "\tmovl $2, %eax\n\tret\n"
    ".globl patch_int3_fn\npatch_int3_fn:\n"
    "\tmovl $1, %eax\n"
    ".globl patch_int3_site\npatch_int3_site:\n"
    "\t.byte 0x3e, 0x8d, 0x74, 0x26, 0x00\n"
    "\taddl $2, %eax\n\tret\n"
    ".globl patch_add10\npatch_add10:\n"
    "\taddl $10, %eax\n\tret\n"
    ".globl patch_ret100\npatch_ret100:\n"
    "\tmovl $100, %eax\n\tret\n"
    ".globl patch_jcc_fn\npatch_jcc_fn:\n"
    "\tmovl 4(%esp), %eax\n"
    "\tcmpl 8(%esp), %eax\n"
    ".globl patch_jcc_site\npatch_jcc_site:\n"
    "\t.byte 0x8d, 0xb6, 0x00, 0x00, 0x00, 0x00\n"
    "\tmovl $3, %eax\n\tret\n"
    ".popsection\n");

extern "C" int patch_bp_fn();
extern "C" int patch_int3_fn();
extern "C" int patch_jcc_fn(int a, int b);
extern "C" u8 patch_bp_two[], patch_int3_site[], patch_add10[], patch_ret100[], patch_jcc_site[];

KTEST(patching, text_poke_bp_changes_a_running_instruction)
{
	u8 jmp[5];
	put_rel32(jmp, 0xe9, reinterpret_cast<void *>(&patch_bp_fn), 5, patch_bp_two);

	KEXPECT_EQ(patch_bp_fn(), 1);
	mutex_lock(&text_patch_mutex);
	text_poke_bp(reinterpret_cast<void *>(&patch_bp_fn), jmp, 5, nullptr);
	mutex_unlock(&text_patch_mutex);
	KEXPECT_EQ(patch_bp_fn(), 2);
	KEXPECT_EQ(atomic_read(&bp_desc.users), 0);

	mutex_lock(&text_patch_mutex);
	text_poke_bp(reinterpret_cast<void *>(&patch_bp_fn), NOP5, 5, nullptr);
	mutex_unlock(&text_patch_mutex);
	KEXPECT_EQ(patch_bp_fn(), 1);
}

namespace {
// Runs fn with an INT3 on site and a one-entry batch that says the site
// is becoming insn (emulated as emulate); restores the site's first byte.
template <typename F>
int run_on_int3(u8 *site, const u8 *insn, size_t len, const u8 *emulate, F fn)
{
	const u8 int3 = 0xcc, first = site[0];
	struct text_poke_loc tp;

	text_poke_loc_init(&tp, site, insn, len, emulate);
	mutex_lock(&text_patch_mutex);
	text_poke(site, &int3, 1);
	bp_desc.entries = &tp;
	bp_desc.entry_count = 1;
	atomic_set(&bp_desc.users, 1);
	const int r = fn();
	atomic_set(&bp_desc.users, 0);
	text_poke(site, &first, 1);
	mutex_unlock(&text_patch_mutex);
	return r;
}
} // namespace

KTEST(patching, int3_emulates_the_new_instruction)
{
	u8 call[5], jmp[5];
	const u8 ret[5] = {0xc3, 0xcc, 0xcc, 0xcc, 0xcc};
	put_rel32(call, 0xe8, patch_int3_site, 5, patch_add10);
	put_rel32(jmp, 0xe9, patch_int3_site, 5, patch_ret100);

	auto fn = [] { return patch_int3_fn(); };
	KEXPECT_EQ(patch_int3_fn(), 3);
	// The call pushes the address after the 5-byte site: add 10, then 2.
	KEXPECT_EQ(run_on_int3(patch_int3_site, call, 5, nullptr, fn), 13);
	KEXPECT_EQ(run_on_int3(patch_int3_site, jmp, 5, nullptr, fn), 100);
	KEXPECT_EQ(run_on_int3(patch_int3_site, ret, 5, nullptr, fn), 1);
	// A NOP becoming a call, while the handler still runs it as a NOP.
	KEXPECT_EQ(run_on_int3(patch_int3_site, call, 5, NOP5, fn), 3);
	KEXPECT_EQ(patch_int3_fn(), 3);
}

KTEST(patching, int3_evaluates_conditional_jumps)
{
	u8 je[6] = {0x0f, 0x84}, jne[6] = {0x0f, 0x85};
	put_rel32(je, 0x0f, patch_jcc_site, 6, patch_ret100);
	put_rel32(jne, 0x0f, patch_jcc_site, 6, patch_ret100);
	je[1] = 0x84;
	jne[1] = 0x85;

	KEXPECT_EQ(run_on_int3(patch_jcc_site, je, 6, nullptr, [] { return patch_jcc_fn(4, 4); }), 100);
	KEXPECT_EQ(run_on_int3(patch_jcc_site, je, 6, nullptr, [] { return patch_jcc_fn(4, 5); }), 3);
	KEXPECT_EQ(run_on_int3(patch_jcc_site, jne, 6, nullptr, [] { return patch_jcc_fn(4, 4); }), 3);
	KEXPECT_EQ(run_on_int3(patch_jcc_site, jne, 6, nullptr, [] { return patch_jcc_fn(4, 5); }), 100);
	KEXPECT_EQ(patch_jcc_fn(4, 4), 3);
}

namespace {
__aligned(4096) u8 poke_area[3 * 4096];
}

KTEST(patching, bulk_writers_cross_pages_and_refuse_core_text)
{
	static u8 src[5000];
	for (size_t i = 0; i < sizeof(src); i++)
		src[i] = static_cast<u8>(i * 7 + 1);
	memset(poke_area, 0, sizeof(poke_area));

	KEXPECT_EQ(text_poke_copy(poke_area + 4000, src, sizeof(src)), poke_area + 4000);
	KEXPECT_EQ(memcmp(poke_area + 4000, src, sizeof(src)), 0);
	KEXPECT_EQ(poke_area[3999], 0);
	KEXPECT_EQ(poke_area[9000], 0);

	mutex_lock(&text_patch_mutex);
	KEXPECT_EQ(text_poke_set(poke_area + 100, 0xcc, 8000), poke_area + 100);
	KEXPECT_EQ(poke_area[99], 0);
	KEXPECT_EQ(poke_area[100], 0xcc);
	KEXPECT_EQ(poke_area[8099], 0xcc);
	KEXPECT_EQ(poke_area[8100], src[4100]);
	// Core kernel text is refused (with a warning).
	KEXPECT_EQ(text_poke_set(patch_bp_two, 0x90, 1), nullptr);
	KEXPECT_EQ(patch_bp_two[0], 0xb8);
	mutex_unlock(&text_patch_mutex);
}

KTEST(patching, sched_clock_runs_forward)
{
	const u64 a = native_sched_clock();
	const u64 b = sched_clock_noinstr();
	const u64 c = native_sched_clock();
	KEXPECT_LE(a, b);
	KEXPECT_LE(b, c);
	if (tsc_sched_clock_key)
		KEXPECT_GT(c, 0u);
}
