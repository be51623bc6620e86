// Model-specific registers on this processor: single-bit changes and the
// per-processor value arrays of set accesses. The register-block accesses
// are in msr-reg.S.
#include <kavro/errno.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <x86/msr.h>

#ifdef KAVRO_HOST_TEST
// Host test programs reach the model register files instead of the processor.
extern "C" int rdmsr_safe_regs(u32 regs[8]) { return host_msr_regs(regs, false); }
extern "C" int wrmsr_safe_regs(u32 regs[8]) { return host_msr_regs(regs, true); }
#endif

struct msr *msrs_alloc(void)
{
	struct msr *msrs = alloc_percpu(struct msr);

	if (!msrs)
		pr_warn("%s: error allocating msrs\n", __func__);
	return msrs;
}

void msrs_free(struct msr *msrs) { free_percpu(msrs); }

// Sets (set true) or clears one bit, writing only when it changes.
static int __flip_bit(u32 msr, u8 bit, bool set)
{
	u64 old, val;
	int err;

	if (bit > 63)
		return -EINVAL;
	err = rdmsrl_safe(msr, &old);
	if (err)
		return err;
	const u64 mask = 1ULL << bit;
	val = set ? old | mask : old & ~mask;
	if (val == old)
		return 0;
	err = wrmsrl_safe(msr, val);
	if (err)
		return err;
	return 1;
}

int msr_set_bit(u32 msr, u8 bit) { return __flip_bit(msr, bit, true); }
int msr_clear_bit(u32 msr, u8 bit) { return __flip_bit(msr, bit, false); }
