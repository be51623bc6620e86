// Model-specific registers, 64-bit atomics and delays on the processor:
// faulting accesses end in the exception-table fix-up with -EIO, the
// register-block forms keep every register, and cross-calls to the calling
// processor run at once while other processors cannot be reached yet.
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/ktest.h>
#include <kavro/percpu.h>
#include <x86/atomic64.h>
#include <x86/delay.h>
#include <x86/msr.h>
#include <x86/apic.h>
#include <x86/tsc.h>

namespace {
constexpr u32 MSR_IA32_SYSENTER_ESP = 0x175;
// Protection keys for supervisor pages: writing a value with any of the
// high 32 bits set faults. (The emulator the tests run on never faults a
// read, so the read fix-up shares the write's form but is not exercised.)
constexpr u32 MSR_IA32_PKRS = 0x6e1;

u64 rdtsc_now()
{
	u32 lo, hi;
	asm volatile("lfence; rdtsc" : "=a"(lo), "=d"(hi) : : "memory");
	return (static_cast<u64>(hi) << 32) | lo;
}
} // namespace

KTEST(msr, safe_accesses_fault_to_eio)
{
	u64 q = 1;

	KEXPECT_EQ(wrmsr_safe(MSR_IA32_PKRS, 1, 2), -EIO);
	KEXPECT_EQ(wrmsrl_safe(MSR_IA32_PKRS, 1ULL << 40), -EIO);
	KEXPECT_EQ(rdmsrl_safe(MSR_IA32_PKRS, &q), 0);
	KEXPECT_EQ(q, 0u);
	KEXPECT_EQ(wrmsrl_safe(MSR_IA32_PKRS, 0), 0);

	u64 base;
	rdmsrl(MSR_IA32_APICBASE, base);
	KEXPECT_EQ(rdmsrl_safe(MSR_IA32_APICBASE, &q), 0);
	KEXPECT_EQ(q, base);
	KEXPECT_NE(base, 0u);
}

KTEST(msr, register_blocks_keep_every_register)
{
	u64 base;
	rdmsrl(MSR_IA32_APICBASE, base);

	u32 regs[8] = {0x11111111, MSR_IA32_APICBASE, 0x33333333, 0x44444444,
		       0x55555555, 0x66666666, 0x77777777, 0x88888888};
	KEXPECT_EQ(rdmsr_safe_regs(regs), 0);
	KEXPECT_EQ(regs[MSR_REG_EAX], static_cast<u32>(base));
	KEXPECT_EQ(regs[MSR_REG_EDX], static_cast<u32>(base >> 32));
	KEXPECT_EQ(regs[MSR_REG_ECX], MSR_IA32_APICBASE);
	KEXPECT_EQ(regs[MSR_REG_EBX], 0x44444444u);
	KEXPECT_EQ(regs[MSR_REG_ESP], 0x55555555u);
	KEXPECT_EQ(regs[MSR_REG_EBP], 0x66666666u);
	KEXPECT_EQ(regs[MSR_REG_ESI], 0x77777777u);
	KEXPECT_EQ(regs[MSR_REG_EDI], 0x88888888u);

	u32 bad[8] = {1, MSR_IA32_PKRS, 3, 4, 5, 6, 7, 8};
	KEXPECT_EQ(wrmsr_safe_regs(bad), -EIO);
	for (u32 i = 0; i < 8; i++)
		KEXPECT_EQ(bad[i], i == 1 ? MSR_IA32_PKRS : i + 1);

	u64 esp;
	rdmsrl(MSR_IA32_SYSENTER_ESP, esp);
	u32 wr[8] = {0x12345678, MSR_IA32_SYSENTER_ESP, 0, 0, 0, 0, 0, 0};
	KEXPECT_EQ(wrmsr_safe_regs(wr), 0);
	u64 now;
	rdmsrl(MSR_IA32_SYSENTER_ESP, now);
	KEXPECT_EQ(now, 0x12345678u);
	wrmsrl(MSR_IA32_SYSENTER_ESP, esp);
}

KTEST(msr, set_and_clear_bit)
{
	u64 saved, v;
	rdmsrl(MSR_IA32_SYSENTER_ESP, saved);
	wrmsrl(MSR_IA32_SYSENTER_ESP, 0x1000);

	KEXPECT_EQ(msr_set_bit(MSR_IA32_SYSENTER_ESP, 64), -EINVAL);
	KEXPECT_EQ(msr_set_bit(MSR_IA32_SYSENTER_ESP, 12), 0);
	KEXPECT_EQ(msr_set_bit(MSR_IA32_SYSENTER_ESP, 4), 1);
	rdmsrl(MSR_IA32_SYSENTER_ESP, v);
	KEXPECT_EQ(v, 0x1010u);
	KEXPECT_EQ(msr_clear_bit(MSR_IA32_SYSENTER_ESP, 12), 1);
	KEXPECT_EQ(msr_clear_bit(MSR_IA32_SYSENTER_ESP, 12), 0);
	rdmsrl(MSR_IA32_SYSENTER_ESP, v);
	KEXPECT_EQ(v, 0x10u);
	KEXPECT_EQ(msr_set_bit(MSR_IA32_PKRS, 32), -EIO);
	KEXPECT_EQ(msr_clear_bit(MSR_IA32_PKRS, 33), 0);
	wrmsrl(MSR_IA32_SYSENTER_ESP, saved);
}

KTEST(msr, on_cpu_calls)
{
	u64 base, q = 1;
	u32 l = 1, h = 1;
	rdmsrl(MSR_IA32_APICBASE, base);

	KEXPECT_EQ(rdmsrl_on_cpu(0, MSR_IA32_APICBASE, &q), 0);
	KEXPECT_EQ(q, base);
	KEXPECT_EQ(rdmsr_safe_on_cpu(0, MSR_IA32_APICBASE, &l, &h), 0);
	KEXPECT_EQ((static_cast<u64>(h) << 32) | l, base);
	KEXPECT_EQ(wrmsrl_safe_on_cpu(0, MSR_IA32_PKRS, 1ULL << 32), -EIO);
	u32 regs[8] = {0, MSR_IA32_PKRS, 1, 0, 0, 0, 0, 0};
	KEXPECT_EQ(wrmsr_safe_regs_on_cpu(0, regs), -EIO);
	KEXPECT_EQ(rdmsr_safe_regs_on_cpu(2, regs), -ENXIO);

	// No other processor is online.
	q = 1;
	KEXPECT_EQ(rdmsrl_on_cpu(1, MSR_IA32_APICBASE, &q), -ENXIO);
	KEXPECT_EQ(q, 0u);
	KEXPECT_EQ(rdmsr_safe_on_cpu(3, MSR_IA32_APICBASE, &l, &h), -ENXIO);

	struct msr *msrs = msrs_alloc();
	KEXPECT_NE(msrs, nullptr);
	if (msrs) {
		rdmsr_on_cpus(cpu_online_mask, MSR_IA32_APICBASE, msrs);
		KEXPECT_EQ(per_cpu_ptr(msrs, 0)->q, base);
		msrs_free(msrs);
	}
	wbinvd_on_cpu(0);
	KEXPECT_EQ(wbinvd_on_all_cpus(), 0);
}

KTEST(msr, atomic64_on_the_processor)
{
	static atomic64_t v = ATOMIC64_INIT(0xfffffffeLL);

	KEXPECT_EQ(atomic64_add_return_cx8(3, &v), 0x100000001LL);
	KEXPECT_EQ(atomic64_xchg_cx8(&v, -1), 0x100000001LL);
	KEXPECT_EQ(atomic64_dec_if_positive_cx8(&v), -2);
	KEXPECT_EQ(atomic64_read_cx8(&v), -1);
	KEXPECT_EQ(atomic64_add_unless_cx8(&v, 1, -1), 0);
	KEXPECT_EQ(atomic64_inc_not_zero_cx8(&v), 1);
	KEXPECT_EQ(atomic64_read_cx8(&v), 0);
}

// Switches the delays to the time-stamp counter for the rest of the boot.
KTEST(msr, tsc_delay_waits_at_least_the_cycles)
{
	unsigned long t;

	// Start-up already waits on the counter once it measured its frequency.
	KEXPECT_EQ(read_current_timer(&t), tsc_khz ? 0 : -1);
	use_tsc_delay();
	unsigned long t1 = 0, t2 = 0;
	KEXPECT_EQ(read_current_timer(&t1), 0);
	static const unsigned long waits[] = {1000, 100000, 2000000};
	for (unsigned long cycles : waits) {
		u64 start = rdtsc_now();
		__delay(cycles);
		KEXPECT_GE(rdtsc_now() - start, cycles);
	}
	KEXPECT_EQ(read_current_timer(&t2), 0);
	KEXPECT_NE(t1, t2);
	__udelay(10);
	__ndelay(100);
}
