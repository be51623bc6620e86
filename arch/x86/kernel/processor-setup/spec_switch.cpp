// Speculation controls that follow the running task: speculative store
// bypass disable (SSBD) and conditional STIBP, applied on context switch
// and on request, through whichever SSBD method the processor offers.
#include <kavro/cpumask.h>
#include <kavro/irqflags.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/task_struct.h>
#include <x86/cpufeature.h>
#include <x86/msr.h>
#include <x86/smp.h>
#include <x86/speculation-ctrl.h>
#include <x86/thread.h>

namespace {
constexpr unsigned int F_LS_CFG_SSBD = X86_FEATURE(7, 24);
constexpr unsigned int F_ZEN = X86_FEATURE(7, 28);
constexpr unsigned int F_AMD_SSBD = X86_FEATURE(13, 24);
constexpr unsigned int F_SPEC_CTRL_SSBD = X86_FEATURE(18, 31);

constexpr u32 TH_SSBD_BIT = 1u << TH_SSBD;
constexpr u32 TH_SPEC_IB_BIT = 1u << TH_SPEC_IB;

inline u64 ssbd_tif_to_spec_ctrl(u32 tifn) { return (tifn & TH_SSBD_BIT) ? SPEC_CTRL_SSBD : 0; }
inline u64 stibp_tif_to_spec_ctrl(u32 tifn) { return (tifn & TH_SPEC_IB_BIT) ? SPEC_CTRL_STIBP : 0; }
inline u64 ssbd_tif_to_amd_ls_cfg(u32 tifn) { return (tifn & TH_SSBD_BIT) ? ls_cfg_ssbd_bits : 0; }

// Processors whose LS_CFG control is per core: the threads of a core count
// how many of them want SSBD, and the register holds it while any does.
void amd_set_core_ssb_state(u32 tifn)
{
	struct ssb_core_state *st = &ssb_state[smp_processor_id()];
	if (!st->shared)
		speculative_store_bypass_ht_init();
	struct ssb_core_state *shared = st->shared;
	const u64 msr = ls_cfg_base_value | ssbd_tif_to_amd_ls_cfg(tifn);
	if (tifn & TH_SSBD_BIT) {
		if (st->local_ssbd & 1)
			return;
		st->local_ssbd |= 1;
		_raw_spin_lock(&shared->lock);
		if (!shared->disable_count++)
			wrmsrl_safe(MSR_AMD64_LS_CFG, msr);
		_raw_spin_unlock(&shared->lock);
	} else {
		if (!(st->local_ssbd & 1))
			return;
		st->local_ssbd &= ~1u;
		_raw_spin_lock(&shared->lock);
		if (!--shared->disable_count)
			wrmsrl_safe(MSR_AMD64_LS_CFG, msr);
		_raw_spin_unlock(&shared->lock);
	}
}

void amd_set_ssb_virt_state(u32 tifn)
{
	wrmsrl_safe(MSR_AMD64_VIRT_SPEC_CTRL, ssbd_tif_to_spec_ctrl(tifn));
}

// Interrupts are off. tifp ^ tifn names the bits that changed.
void __speculation_ctrl_update(u32 tifp, u32 tifn)
{
	const u32 changed = tifp ^ tifn;
	u64 msr = x86_spec_ctrl_base;
	bool update = false;

	if (changed & TH_SSBD_BIT) {
		if (boot_cpu_has(X86_FEATURE_VIRT_SSBD)) {
			amd_set_ssb_virt_state(tifn);
		} else if (boot_cpu_has(F_LS_CFG_SSBD)) {
			if (boot_cpu_has(F_ZEN))
				amd_set_core_ssb_state(tifn);
			else
				wrmsrl_safe(MSR_AMD64_LS_CFG, ls_cfg_base_value | ssbd_tif_to_amd_ls_cfg(tifn));
		}
	}
	if (!boot_cpu_has(X86_FEATURE_VIRT_SSBD) && !boot_cpu_has(F_LS_CFG_SSBD) &&
	    (boot_cpu_has(F_SPEC_CTRL_SSBD) || boot_cpu_has(F_AMD_SSBD))) {
		msr |= ssbd_tif_to_spec_ctrl(tifn);
		update |= changed & TH_SSBD_BIT;
	}
	if (static_key_enabled(&cond_stibp_key)) {
		msr |= stibp_tif_to_spec_ctrl(tifn);
		update |= changed & TH_SPEC_IB_BIT;
	}
	if (update)
		update_spec_ctrl_cond(msr);
}
} // namespace

struct ssb_core_state ssb_state[NR_CPUS];

bool cond_stibp_enabled() { return static_key_enabled(&cond_stibp_key); }

void speculation_ctrl_update_switch(struct task_struct *prev, struct task_struct *next, u32 tifp, u32 tifn)
{
	constexpr u32 force = 1u << TH_SPEC_FORCE_UPDATE;
	if ((tifp | tifn) & force) {
		speculation_ctrl_update_tif(prev);
		tifn = speculation_ctrl_update_tif(next);
		__speculation_ctrl_update(~tifn, tifn);
	} else {
		__speculation_ctrl_update(tifp, tifn);
	}
}

u32 speculation_ctrl_update_tif(struct task_struct *tsk)
{
	const u32 old = __atomic_fetch_and(task_thread_flags(tsk), ~(1u << TH_SPEC_FORCE_UPDATE), __ATOMIC_SEQ_CST);
	if (old & (1u << TH_SPEC_FORCE_UPDATE)) {
		if (task_spec_ssb_disable(tsk))
			set_tsk_thread_flag(tsk, TH_SSBD);
		else
			clear_tsk_thread_flag(tsk, TH_SSBD);
		if (task_spec_ib_disable(tsk))
			set_tsk_thread_flag(tsk, TH_SPEC_IB);
		else
			clear_tsk_thread_flag(tsk, TH_SPEC_IB);
	}
	return *task_thread_flags(tsk);
}

void speculation_ctrl_update(unsigned long tif)
{
	const unsigned long flags = arch_local_irq_save();
	const u32 tifn = static_cast<u32>(tif);
	__speculation_ctrl_update(~tifn, tifn);
	arch_local_irq_restore(flags);
}

void speculation_ctrl_update_current()
{
	speculation_ctrl_update(speculation_ctrl_update_tif(get_current()));
}

// Each processor as it starts: share the record of the first sibling of
// its core that already has one, or become the core's record.
void speculative_store_bypass_ht_init()
{
	const unsigned int this_cpu = smp_processor_id();
	struct ssb_core_state *st = &ssb_state[this_cpu];
	st->local_ssbd = 0;
	if (st->shared)
		return;
	st->lock = {};
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (cpu == this_cpu || !cpumask_test_cpu(cpu, topology_sibling_cpumask(this_cpu)))
			continue;
		if (ssb_state[cpu].shared) {
			st->shared = ssb_state[cpu].shared;
			return;
		}
	}
	st->shared = st;
}
