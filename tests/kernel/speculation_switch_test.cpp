// Speculation controls that follow the running task, applied by the real
// switch code and by direct requests under each SSBD method, and the copy
// of a task object.
#include <kavro/jump_label.h>
#include <kavro/ktest.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <x86/cpufeature.h>
#include <x86/fpu.h>
#include <x86/processor.h>
#include <x86/speculation-ctrl.h>
#include <x86/thread.h>
#include "switch_pair.h"

namespace {
constexpr unsigned int F_LS_CFG_SSBD = X86_FEATURE(7, 24);
constexpr unsigned int F_ZEN = X86_FEATURE(7, 28);
constexpr unsigned int F_AMD_SSBD = X86_FEATURE(13, 24);
constexpr unsigned int F_SPEC_CTRL_SSBD = X86_FEATURE(18, 31);

enum class ssbd_method { spec_ctrl, virt, ls_cfg, ls_cfg_core };

// The test picks the SSBD method by the feature words; the real ones come
// back afterwards.
struct feature_override {
	u32 saved[24];
	bool stibp;
	feature_override(ssbd_method m, bool cond_stibp)
	{
		memcpy(saved, boot_cpu_data.capability, sizeof(saved));
		stibp = static_key_enabled(&cond_stibp_key);
		const unsigned int all[] = {X86_FEATURE_VIRT_SSBD, F_LS_CFG_SSBD, F_ZEN, F_AMD_SSBD, F_SPEC_CTRL_SSBD};
		for (unsigned int f : all)
			boot_cpu_data.capability[f / 32] &= ~(1u << (f % 32));
		switch (m) {
		case ssbd_method::spec_ctrl: set_cpu_cap(&boot_cpu_data, F_SPEC_CTRL_SSBD); break;
		case ssbd_method::virt: set_cpu_cap(&boot_cpu_data, X86_FEATURE_VIRT_SSBD); break;
		case ssbd_method::ls_cfg: set_cpu_cap(&boot_cpu_data, F_LS_CFG_SSBD); break;
		case ssbd_method::ls_cfg_core:
			set_cpu_cap(&boot_cpu_data, F_LS_CFG_SSBD);
			set_cpu_cap(&boot_cpu_data, F_ZEN);
			break;
		}
		set_key(cond_stibp);
	}
	static void set_key(bool on)
	{
		if (on && !static_key_enabled(&cond_stibp_key))
			static_key_enable(&cond_stibp_key);
		else if (!on && static_key_enabled(&cond_stibp_key))
			static_key_disable(&cond_stibp_key);
	}
	~feature_override()
	{
		memcpy(boot_cpu_data.capability, saved, sizeof(saved));
		set_key(stibp);
		speculation_ctrl_update(*task_thread_flags(get_current()));
	}
};

u64 shadow() { return x86_spec_ctrl_current[0]; }

u64 seen_in_a, seen_in_b;
u32 flags_of_b;

int thread_a(void *)
{
	seen_in_a = shadow();
	__switch_to_asm(A, B);
	for (;;)
		asm volatile("hlt");
}

int thread_b(void *)
{
	seen_in_b = shadow();
	flags_of_b = *task_thread_flags(B);
	__switch_to_asm(B, boot);
	for (;;)
		asm volatile("hlt");
}

void make_thread(test_thread *t, u8 *stack, int (*fn)(void *), u32 thread_flags)
{
	build_thread(t, stack, fn);
	t->task.thread_flags |= thread_flags;
}
} // namespace

KTEST(speculation_switch, switch_follows_the_incoming_task)
{
	feature_override o(ssbd_method::spec_ctrl, true);
	boot = get_current();
	const u32 boot_flags = *task_thread_flags(boot) & ((1u << TH_SSBD) | (1u << TH_SPEC_IB));
	KEXPECT_EQ(boot_flags, 0U);
	speculation_ctrl_update(*task_thread_flags(boot));
	KEXPECT_EQ(shadow(), x86_spec_ctrl_base);

	// A wants SSBD and STIBP; B asked for neither but carries a stale SSBD
	// bit with a forced update, which recomputes it from its attributes.
	make_thread(&ta, stack_a, thread_a, (1u << TH_SSBD) | (1u << TH_SPEC_IB));
	make_thread(&tb, stack_b, thread_b, (1u << TH_SSBD) | (1u << TH_SPEC_FORCE_UPDATE));
	seen_in_a = seen_in_b = ~0ULL;
	__switch_to_asm(boot, A);

	KEXPECT_EQ(seen_in_a, x86_spec_ctrl_base | SPEC_CTRL_SSBD | SPEC_CTRL_STIBP);
	KEXPECT_EQ(seen_in_b, x86_spec_ctrl_base);
	KEXPECT_EQ(flags_of_b & ((1u << TH_SSBD) | (1u << TH_SPEC_FORCE_UPDATE)), 0U);
	KEXPECT_EQ(shadow(), x86_spec_ctrl_base);
}

KTEST(speculation_switch, stibp_only_while_conditional)
{
	const u32 ib = 1u << TH_SPEC_IB, ssbd = 1u << TH_SSBD;
	{
		feature_override o(ssbd_method::spec_ctrl, false);
		speculation_ctrl_update(ib);
		KEXPECT_EQ(shadow() & SPEC_CTRL_STIBP, x86_spec_ctrl_base & SPEC_CTRL_STIBP);
		speculation_ctrl_update(ssbd | ib);
		KEXPECT_EQ(shadow() & SPEC_CTRL_SSBD, SPEC_CTRL_SSBD);
	}
	{
		// With a virtualised or LS_CFG method SSBD never goes through
		// SPEC_CTRL; STIBP still does.
		feature_override o(ssbd_method::virt, true);
		speculation_ctrl_update(0);
		speculation_ctrl_update(ssbd | ib);
		KEXPECT_EQ(shadow(), x86_spec_ctrl_base | SPEC_CTRL_STIBP);
	}
}

KTEST(speculation_switch, core_shared_ssbd_counts_threads)
{
	feature_override o(ssbd_method::ls_cfg_core, false);
	speculative_store_bypass_ht_init();
	struct ssb_core_state *st = &ssb_state[0];
	KEXPECT_TRUE(st->shared == st); // a core of one thread
	const unsigned int base = st->shared->disable_count;
	const u32 ssbd = 1u << TH_SSBD;

	speculation_ctrl_update(ssbd);
	KEXPECT_EQ(st->local_ssbd & 1, 1U);
	KEXPECT_EQ(st->shared->disable_count, base + 1);
	// Asked again: this thread counts only once.
	speculation_ctrl_update(ssbd);
	KEXPECT_EQ(st->shared->disable_count, base + 1);
	speculation_ctrl_update(0);
	KEXPECT_EQ(st->local_ssbd & 1, 0U);
	KEXPECT_EQ(st->shared->disable_count, base);
	speculation_ctrl_update(0);
	KEXPECT_EQ(st->shared->disable_count, base);
	KEXPECT_EQ(shadow() & SPEC_CTRL_SSBD, x86_spec_ctrl_base & SPEC_CTRL_SSBD);
}

KTEST(speculation_switch, dup_task_copies_thread_record)
{
	make_thread(&ta, stack_a, thread_a, 1u << TH_SSBD);
	ta.arch.thread.user_gs = 0x33;
	memset(ta.arch.thread.fpu.own_state.regs, 0x5a, 512);
	static struct task_struct copy;
	KEXPECT_EQ(arch_dup_task_struct(&copy, A), 0);
	KEXPECT_TRUE(copy.arch != nullptr && copy.arch != A->arch);
	KEXPECT_EQ(copy.thread_flags, A->thread_flags);
	KEXPECT_EQ(copy.arch->user_gs, 0x33U);
	KEXPECT_EQ(copy.arch->saved_sp, ta.arch.thread.saved_sp);
	KEXPECT_EQ(memcmp(copy.arch->fpu.own_state.regs, ta.arch.thread.fpu.own_state.regs, 512), 0);
	KEXPECT_TRUE(copy.arch->fpu.active_state == nullptr);
	arch_free_thread_record(&copy);

	// The first task's static record.
	struct task_struct *first = boot_task_struct();
	KEXPECT_EQ(arch_dup_task_struct(&copy, first), 0);
	KEXPECT_TRUE(copy.arch != task_thread(first));
	KEXPECT_EQ(copy.arch->sysenter_cs_value, task_thread(first)->sysenter_cs_value);
	KEXPECT_TRUE(copy.arch->fpu.active_state == nullptr);
	arch_free_thread_record(&copy);
}
