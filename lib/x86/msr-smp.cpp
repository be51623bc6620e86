// Model-specific registers on other processors: each access runs on the
// target processor through a cross-processor call, and the caller waits.
#include <kavro/completion.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/percpu.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <x86/msr.h>

namespace {

void __rdmsr_on_cpu(void *info)
{
	auto *rv = static_cast<struct msr_request *>(info);
	struct msr *reg = rv->msrs ? this_cpu_ptr(rv->msrs) : &rv->reg;

	rdmsr(rv->msr_no, reg->l, reg->h);
}

void __wrmsr_on_cpu(void *info)
{
	auto *rv = static_cast<struct msr_request *>(info);
	struct msr *reg = rv->msrs ? this_cpu_ptr(rv->msrs) : &rv->reg;

	wrmsr(rv->msr_no, reg->l, reg->h);
}

void __wrmsr_safe_on_cpu(void *info)
{
	auto *rv = static_cast<struct msr_request *>(info);

	rv->err = wrmsr_safe(rv->msr_no, rv->reg.l, rv->reg.h);
}

// The safe read waits on a completion that the target signals after its read.
struct msr_request_completion {
	struct msr_request msr;
	struct completion done;
};

void __rdmsr_safe_on_cpu_async(void *info)
{
	auto *rv = static_cast<struct msr_request_completion *>(info);

	rv->msr.err = rdmsr_safe(rv->msr.msr_no, &rv->msr.reg.l, &rv->msr.reg.h);
	complete(&rv->done);
}

struct msr_regs_request {
	u32 *regs;
	int err;
};

void __rdmsr_safe_regs_on_cpu(void *info)
{
	auto *rv = static_cast<struct msr_regs_request *>(info);

	rv->err = rdmsr_safe_regs(rv->regs);
}

void __wrmsr_safe_regs_on_cpu(void *info)
{
	auto *rv = static_cast<struct msr_regs_request *>(info);

	rv->err = wrmsr_safe_regs(rv->regs);
}

void __rwmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs, smp_call_func_t msr_func)
{
	struct msr_request rv;

	memset(&rv, 0, sizeof(rv));
	rv.msrs = msrs;
	rv.msr_no = msr_no;

	// The calling processor does its own slot; the others are called together.
	const unsigned int this_cpu = smp_processor_id();
	if (cpumask_test_cpu(this_cpu, mask))
		msr_func(&rv);
	smp_call_function_many(mask, msr_func, &rv, true);
}

void __wbinvd(void *) { native_wbinvd(); }

} // namespace

int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	struct msr_request rv;

	memset(&rv, 0, sizeof(rv));
	rv.msr_no = msr_no;
	int err = smp_call_function_single(cpu, __rdmsr_on_cpu, &rv, 1);
	*l = rv.reg.l;
	*h = rv.reg.h;
	return err;
}

int rdmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 *q)
{
	struct msr_request rv;

	memset(&rv, 0, sizeof(rv));
	rv.msr_no = msr_no;
	int err = smp_call_function_single(cpu, __rdmsr_on_cpu, &rv, 1);
	*q = rv.reg.q;
	return err;
}

int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	struct msr_request rv;

	memset(&rv, 0, sizeof(rv));
	rv.msr_no = msr_no;
	rv.reg.l = l;
	rv.reg.h = h;
	return smp_call_function_single(cpu, __wrmsr_on_cpu, &rv, 1);
}

int wrmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 q)
{
	struct msr_request rv;

	memset(&rv, 0, sizeof(rv));
	rv.msr_no = msr_no;
	rv.reg.q = q;
	return smp_call_function_single(cpu, __wrmsr_on_cpu, &rv, 1);
}

void rdmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs)
{
	__rwmsr_on_cpus(mask, msr_no, msrs, __rdmsr_on_cpu);
}

void wrmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs)
{
	__rwmsr_on_cpus(mask, msr_no, msrs, __wrmsr_on_cpu);
}

int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	struct msr_request_completion rv;
	call_single_data_t csd;

	memset(&rv, 0, sizeof(rv));
	memset(&csd, 0, sizeof(csd));
	csd.func = __rdmsr_safe_on_cpu_async;
	csd.info = &rv;
	init_completion(&rv.done);
	rv.msr.msr_no = msr_no;

	int err = smp_call_function_single_async(cpu, &csd);
	if (!err) {
		wait_for_completion(&rv.done);
		err = rv.msr.err;
	}
	*l = rv.msr.reg.l;
	*h = rv.msr.reg.h;
	return err;
}

int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	struct msr_request rv;

	memset(&rv, 0, sizeof(rv));
	rv.msr_no = msr_no;
	rv.reg.l = l;
	rv.reg.h = h;
	int err = smp_call_function_single(cpu, __wrmsr_safe_on_cpu, &rv, 1);
	return err ? err : rv.err;
}

int wrmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 q)
{
	return wrmsr_safe_on_cpu(cpu, msr_no, static_cast<u32>(q), static_cast<u32>(q >> 32));
}

int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 *q)
{
	u32 low, high;
	int err = rdmsr_safe_on_cpu(cpu, msr_no, &low, &high);

	*q = (static_cast<u64>(high) << 32) | low;
	return err;
}

int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8])
{
	struct msr_regs_request rv = {regs, -EIO};
	int err = smp_call_function_single(cpu, __rdmsr_safe_regs_on_cpu, &rv, 1);

	return err ? err : rv.err;
}

int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8])
{
	struct msr_regs_request rv = {regs, -EIO};
	int err = smp_call_function_single(cpu, __wrmsr_safe_regs_on_cpu, &rv, 1);

	return err ? err : rv.err;
}

void wbinvd_on_cpu(int cpu) { smp_call_function_single(cpu, __wbinvd, nullptr, 1); }

int wbinvd_on_all_cpus(void)
{
	on_each_cpu(__wbinvd, nullptr, 1);
	return 0;
}
