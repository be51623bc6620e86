// Extended register state: AVX registers kept across switches in the save
// format this processor uses, component lookup in a save buffer, guest
// register states, and the arch_status text.
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/ktest.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <x86/cpufeature.h>
#include <x86/fpu.h>
#include <x86/processor.h>
#include <x86/thread.h>
#include <x86/xstate.h>
#include "switch_pair.h"

namespace {
alignas(32) u8 pattern_a[32], pattern_b[32], seen_a[32];

void load_ymm0(const u8 *p) { asm volatile("vmovdqu %0, %%ymm0" : : "m"(*reinterpret_cast<const u8(*)[32]>(p))); }
void store_ymm0(u8 *p) { asm volatile("vmovdqu %%ymm0, %0" : "=m"(*reinterpret_cast<u8(*)[32]>(p))); }

int thread_a(void *)
{
	switch_fpu_return();
	load_ymm0(pattern_a);
	__switch_to_asm(A, B);
	// Back from B, which clobbered ymm0: the way out restores A's.
	switch_fpu_return();
	store_ymm0(seen_a);
	__switch_to_asm(A, boot);
	for (;;)
		asm volatile("hlt");
}

int thread_b(void *)
{
	switch_fpu_return();
	load_ymm0(pattern_b);
	__switch_to_asm(B, A);
	for (;;)
		asm volatile("hlt");
}

void make_thread(test_thread *t, u8 *stack, int (*fn)(void *))
{
	build_thread(t, stack, fn);
	t->task.flags = 0; // a task with registers of its own
}

u32 mxcsr_of(const u8 *regs) { return *reinterpret_cast<const u32 *>(regs + 24); }
u64 &header_word(u8 *regs, unsigned n) { return *reinterpret_cast<u64 *>(regs + 512 + 8 * n); }
u32 read_mxcsr()
{
	u32 v;
	asm volatile("stmxcsr %0" : "=m"(v));
	return v;
}
void write_mxcsr(u32 v) { asm volatile("ldmxcsr %0" : : "m"(v)); }
} // namespace

KTEST(xstate, avx_registers_survive_switches)
{
	if (!boot_cpu_has(X86_FEATURE_AVX) || !(xstate_kernel_components() & 4))
		return;
	for (unsigned i = 0; i < 32; i++) {
		pattern_a[i] = static_cast<u8>(0xa0 + i);
		pattern_b[i] = static_cast<u8>(0x50 + i);
	}
	boot = get_current();
	make_thread(&ta, stack_a, thread_a);
	make_thread(&tb, stack_b, thread_b);
	__switch_to_asm(boot, A);
	KEXPECT_EQ(memcmp(seen_a, pattern_a, 32), 0);

	// B's buffer holds its upper halves where the format puts component 2.
	u8 *regs = tb.arch.thread.fpu.own_state.regs;
	KEXPECT_TRUE(header_word(regs, 0) & 4);
	if (xstate_is_compacted())
		KEXPECT_TRUE(header_word(regs, 1) & XCOMP_BV_COMPACTED);
	else
		KEXPECT_EQ(header_word(regs, 1), 0ULL);
	const u8 *upper = static_cast<const u8 *>(get_xsave_addr(regs, 2));
	KEXPECT_TRUE(upper == regs + 576);
	if (upper)
		KEXPECT_EQ(memcmp(upper, pattern_b + 16, 16), 0);
	// The low halves are the SSE part of the legacy area (xmm0 at 160).
	KEXPECT_EQ(memcmp(regs + 160, pattern_b, 16), 0);

	// A component in its initial state has no place in the buffer; once
	// cleared, AVX is back in its initial state.
	header_word(regs, 0) &= ~4ULL;
	KEXPECT_TRUE(get_xsave_addr(regs, 2) == nullptr);
	header_word(regs, 0) |= 4;
	fpstate_clear_xstate_component(&tb.arch.thread.fpu.own_state, 2);
	for (unsigned i = 0; i < 16; i++)
		KEXPECT_EQ(regs[576 + i], 0);
	asm volatile("vzeroall");
}

KTEST(xstate, layout_queries)
{
	const u64 all = xstate_kernel_components();
	if (!boot_cpu_has(X86_FEATURE_XSAVE)) {
		KEXPECT_TRUE(get_xsave_addr(ta.arch.fpu_area, 2) == nullptr);
		return;
	}
	KEXPECT_EQ(all & 3, 3ULL);
	// The whole buffer as the boot configuration computed it.
	KEXPECT_EQ(xstate_calculate_size(all, xstate_is_compacted()), fpu_kernel_size);
	KEXPECT_EQ(xfeature_get_offset(all, 1), 160U);
	if (all & 4) {
		KEXPECT_EQ(xfeature_get_offset(all, 2), 576U);
		KEXPECT_EQ(xfeature_size(2), 256);
	}
	const char *name = nullptr;
	KEXPECT_EQ(cpu_has_xfeatures(3, &name), 1);
	KEXPECT_TRUE(name == nullptr);
	if (!(all & (1ULL << 7))) {
		KEXPECT_EQ(cpu_has_xfeatures((1ULL << 7) | 3, &name), 0);
		KEXPECT_STREQ(name, "AVX-512 ZMM_Hi256");
	}
	// Beyond the known components the name is capped.
	KEXPECT_EQ(cpu_has_xfeatures(1ULL << 40, &name), 0);
	KEXPECT_STREQ(name, "unknown xstate feature");
	// Independent components cannot be saved here: refused, nothing written.
	memset(ta.arch.fpu_area, 0x11, 64);
	xsaves(ta.arch.fpu_area, 0);
	KEXPECT_EQ(ta.arch.fpu_area[0], 0x11);
}

KTEST(xstate, guest_state_swaps_and_converts)
{
	struct fpu_guest g = {};
	KEXPECT_TRUE(fpu_alloc_guest_fpstate(&g));
	if (!g.state)
		return;
	struct fpu *fpu = x86_task_fpu(get_current());
	KEXPECT_TRUE(g.state->is_guest && g.state->is_vmalloc);
	KEXPECT_EQ(g.uabi_size, 4096U);
	KEXPECT_EQ(g.components, xstate_kernel_components());
	KEXPECT_EQ(mxcsr_of(g.state->regs), 0x1f80U);

	// The registers are this task's own: entering saves them.
	write_mxcsr(0x1f80);
	fpregs_mark_activate();
	struct fpstate *own = fpu->active_state;
	KEXPECT_EQ(fpu_swap_kvm_fpstate(&g, true), 0);
	KEXPECT_TRUE(fpu->active_state == g.state);
	KEXPECT_TRUE(fpu->saved_task_state == own);
	KEXPECT_TRUE(g.state->in_use);
	write_mxcsr(0x3f80); // the guest rounds down
	// In use: not freed.
	fpu_free_guest_fpstate(&g);
	KEXPECT_TRUE(g.state != nullptr);
	KEXPECT_EQ(fpu_swap_kvm_fpstate(&g, false), 0);
	KEXPECT_TRUE(fpu->active_state == own);
	KEXPECT_FALSE(g.state->in_use);
	KEXPECT_EQ(read_mxcsr() & 0xffff, 0x1f80U);
	KEXPECT_EQ(mxcsr_of(g.state->regs) & 0xffff, 0x3f80U);

	static u8 ubuf[4096];
	fpu_copy_guest_fpstate_to_uabi(&g, ubuf, sizeof(ubuf), 0);
	KEXPECT_EQ(mxcsr_of(ubuf) & 0xffff, 0x3f80U);
	KEXPECT_EQ(header_word(ubuf, 1), 0ULL); // always the standard format
	const u64 xcr0 = boot_cpu_has(X86_FEATURE_XSAVE) ? xstate_kernel_components() : 3;

	*reinterpret_cast<u32 *>(ubuf + 24) = 0x5f80;
	header_word(ubuf, 0) |= 3;
	KEXPECT_EQ(fpu_copy_uabi_to_guest_fpstate(&g, ubuf, xcr0, nullptr), 0);
	KEXPECT_EQ(mxcsr_of(g.state->regs), 0x5f80U);
	// Refused: a component the guest has not enabled, reserved MXCSR bits
	// (and, with XSAVE, a compacted header); the state is kept.
	const struct {
		unsigned int offset;
		u64 value;
		unsigned int width;
	} bad[] = {{512, xcr0 | (1ULL << 30), 8}, {24, 0x80001f80, 4}, {520, boot_cpu_has(X86_FEATURE_XSAVE) ? XCOMP_BV_COMPACTED : 0, 8}};
	for (const auto &b : bad) {
		if (!b.value)
			continue;
		static u8 copy[4096];
		memcpy(copy, ubuf, sizeof(copy));
		if (b.width == 8)
			*reinterpret_cast<u64 *>(copy + b.offset) = b.value;
		else
			*reinterpret_cast<u32 *>(copy + b.offset) = static_cast<u32>(b.value);
		KEXPECT_EQ(fpu_copy_uabi_to_guest_fpstate(&g, copy, xcr0, nullptr), -EINVAL);
		KEXPECT_EQ(mxcsr_of(g.state->regs), 0x5f80U);
	}

	KEXPECT_EQ(fpu_enable_guest_xfd_features(&g, g.components & 3), 0);
	KEXPECT_EQ(fpu_enable_guest_xfd_features(&g, 1ULL << 18), -1);
	KEXPECT_EQ(xstate_get_guest_group_perm(), fpu->guest_permission.components);
	fpu_free_guest_fpstate(&g);
	KEXPECT_TRUE(g.state == nullptr);
}

KTEST(xstate, arch_status_reports_avx512_age)
{
	char buf[64];
	struct task_struct *t = get_current();
	struct fpu *fpu = x86_task_fpu(t);
	const unsigned long saved = fpu->avx512_stamp;
	u32 &word = boot_cpu_data.capability[X86_FEATURE_AVX512F / 32];
	const u32 saved_word = word;

	word &= ~(1u << (X86_FEATURE_AVX512F % 32));
	KEXPECT_EQ(arch_status_text(t, buf, sizeof(buf)), 0);
	KEXPECT_STREQ(buf, "");

	word |= 1u << (X86_FEATURE_AVX512F % 32);
	const struct {
		long ago; // 0: never used
		const char *text;
	} cases[] = {
		{0, "AVX512_elapsed_ms:\t-1\n"},
		{5, "AVX512_elapsed_ms:\t50\n"},
		// A stamp from the future is capped, not wrapped.
		{-10, "AVX512_elapsed_ms:\t2147483647\n"},
	};
	for (const auto &c : cases) {
		fpu->avx512_stamp = c.ago ? jiffies - static_cast<unsigned long>(c.ago) : 0;
		const unsigned long before = jiffies;
		const int n = arch_status_text(t, buf, sizeof(buf));
		if (jiffies != before)
			continue; // a tick in between changes the age
		KEXPECT_EQ(n, static_cast<int>(strlen(c.text)));
		KEXPECT_STREQ(buf, c.text);
	}
	word = saved_word;
	fpu->avx512_stamp = saved;
}
