// Model-specific registers: bit changes, per-processor accesses through
// cross-calls, set accesses and the register-block forms, against the host
// layer's model register files.
#include <gtest/gtest.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/percpu.h>
#include <x86/msr.h>
#include "bits_services.h"
#include "host_layer.h"
#include "hwaccess_services.h"

namespace {
constexpr u32 MSR_A = 0x1a0, MSR_B = 0xc0000080, MSR_ABSENT = 0x1234;

class MsrTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::msr_reset();
		host::set_cpus(0xf, 0xf, 0xf);
		host::set_this_cpu(0);
		host::printk_clear();
	}
	void TearDown() override
	{
		host::set_cpus(0xf, 0xf, 0xf);
		host::set_this_cpu(0);
	}
};

TEST_F(MsrTest, SetAndClearBitWriteOnlyWhenTheBitChanges)
{
	host::msr_define(0, MSR_A, 0x8000000000000001ULL);
	struct {
		bool set;
		u8 bit;
		int ret;
		u64 after;
	} steps[] = {
		{true, 0, 0, 0x8000000000000001ULL},  // already set: no write
		{true, 63, 0, 0x8000000000000001ULL},
		{false, 5, 0, 0x8000000000000001ULL}, // already clear
		{true, 32, 1, 0x8000000100000001ULL}, // high half
		{false, 63, 1, 0x0000000100000001ULL},
		{false, 0, 1, 0x0000000100000000ULL}, // the other bits stay
	};
	int writes = 0;
	for (auto &s : steps) {
		int ret = s.set ? msr_set_bit(MSR_A, s.bit) : msr_clear_bit(MSR_A, s.bit);
		EXPECT_EQ(ret, s.ret) << (s.set ? "set " : "clear ") << int(s.bit);
		EXPECT_EQ(host::msr_value(0, MSR_A), s.after);
		writes += ret;
		EXPECT_EQ(host::msr_writes(0, MSR_A), writes);
	}
}

TEST_F(MsrTest, BitErrors)
{
	host::msr_define(0, MSR_A, 0);
	host::msr_define(0, MSR_B, 0, true);
	EXPECT_EQ(msr_set_bit(MSR_A, 64), -EINVAL);
	EXPECT_EQ(msr_clear_bit(MSR_A, 255), -EINVAL);
	EXPECT_EQ(host::msr_writes(0, MSR_A), 0);
	// An absent register fails the read, a read-only one the write.
	EXPECT_EQ(msr_set_bit(MSR_ABSENT, 1), -EIO);
	EXPECT_EQ(msr_set_bit(MSR_B, 1), -EIO);
	EXPECT_EQ(host::msr_value(0, MSR_B), 0u);
	// Clearing a clear bit of a read-only register needs no write.
	EXPECT_EQ(msr_clear_bit(MSR_B, 1), 0);
}

TEST_F(MsrTest, OnCpuReachesTheChosenProcessor)
{
	host::msr_define(-1, MSR_A, 0);
	host::msr_define(2, MSR_A, 0x1122334455667788ULL);
	u32 l = 1, h = 1;
	u64 q = 1;

	EXPECT_EQ(rdmsr_on_cpu(2, MSR_A, &l, &h), 0);
	EXPECT_EQ(l, 0x55667788u);
	EXPECT_EQ(h, 0x11223344u);
	EXPECT_EQ(rdmsrl_on_cpu(2, MSR_A, &q), 0);
	EXPECT_EQ(q, 0x1122334455667788ULL);
	EXPECT_EQ(wrmsr_on_cpu(3, MSR_A, 0xaa, 0xbb), 0);
	EXPECT_EQ(host::msr_value(3, MSR_A), 0x000000bb000000aaULL);
	EXPECT_EQ(wrmsrl_on_cpu(1, MSR_A, 42), 0);
	EXPECT_EQ(host::msr_value(1, MSR_A), 42u);
	EXPECT_EQ(host::msr_value(0, MSR_A), 0u);
	EXPECT_EQ(smp_processor_id(), 0u);
}

TEST_F(MsrTest, OnCpuErrorsZeroTheOutputs)
{
	host::set_cpus(0xf, 0xf, 0x5); // 1 and 3 offline
	host::msr_define(-1, MSR_A, 7);
	u32 l = 0xdead, h = 0xbeef;
	u64 q = 0xdead;

	for (unsigned int cpu : {1u, 3u, 4u, 100u}) {
		l = h = 0xdead;
		q = 0xdead;
		EXPECT_EQ(rdmsr_on_cpu(cpu, MSR_A, &l, &h), -ENXIO) << cpu;
		EXPECT_EQ(l | h, 0u);
		EXPECT_EQ(rdmsrl_on_cpu(cpu, MSR_A, &q), -ENXIO);
		EXPECT_EQ(q, 0u);
		l = h = 0xdead;
		EXPECT_EQ(rdmsr_safe_on_cpu(cpu, MSR_A, &l, &h), -ENXIO);
		EXPECT_EQ(l | h, 0u);
		EXPECT_EQ(wrmsr_on_cpu(cpu, MSR_A, 1, 1), -ENXIO);
		EXPECT_EQ(wrmsrl_safe_on_cpu(cpu, MSR_A, 1), -ENXIO);
	}
	EXPECT_EQ(host::msr_value(1, MSR_A), 7u);
	EXPECT_EQ(host::msr_value(3, MSR_A), 7u);
}

TEST_F(MsrTest, SafeAccessesOnCpuReportFaults)
{
	host::msr_define(1, MSR_A, 0x500000006ULL);
	host::msr_define(2, MSR_B, 3, true);
	u32 l = 9, h = 9;
	u64 q = 9;

	EXPECT_EQ(rdmsr_safe_on_cpu(1, MSR_A, &l, &h), 0);
	EXPECT_EQ(l, 6u);
	EXPECT_EQ(h, 5u);
	// Present on processor 1 only.
	EXPECT_EQ(rdmsrl_safe_on_cpu(2, MSR_A, &q), -EIO);
	EXPECT_EQ(q, 0u);
	EXPECT_EQ(rdmsrl_safe_on_cpu(2, MSR_B, &q), 0);
	EXPECT_EQ(q, 3u);
	EXPECT_EQ(wrmsrl_safe_on_cpu(2, MSR_B, 4), -EIO);
	EXPECT_EQ(wrmsr_safe_on_cpu(1, MSR_A, 1, 2), 0);
	EXPECT_EQ(host::msr_value(1, MSR_A), 0x200000001ULL);
	EXPECT_EQ(wrmsrl_safe_on_cpu(3, MSR_A, 1), -EIO);
}

TEST_F(MsrTest, RegisterBlocksOnCpu)
{
	host::msr_define(3, MSR_A, 0x0000000a0000000bULL);
	u32 regs[8] = {0, MSR_A, 0, 0x11, 0x22, 0x33, 0x44, 0x55};

	EXPECT_EQ(rdmsr_safe_regs_on_cpu(3, regs), 0);
	EXPECT_EQ(regs[MSR_REG_EAX], 0xbu);
	EXPECT_EQ(regs[MSR_REG_EDX], 0xau);
	EXPECT_EQ(regs[MSR_REG_EBX], 0x11u);
	regs[MSR_REG_EAX] = 1;
	regs[MSR_REG_EDX] = 2;
	EXPECT_EQ(wrmsr_safe_regs_on_cpu(3, regs), 0);
	EXPECT_EQ(host::msr_value(3, MSR_A), 0x200000001ULL);
	EXPECT_EQ(rdmsr_safe_regs_on_cpu(0, regs), -EIO);
	host::set_cpus(0xf, 0xf, 0x7);
	EXPECT_EQ(wrmsr_safe_regs_on_cpu(3, regs), -ENXIO);
}

TEST_F(MsrTest, SetAccessesUseEachProcessorsSlot)
{
	host::set_this_cpu(1);
	host::msr_define(-1, MSR_A, 0);
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		host::msr_define(cpu, MSR_A, 0x100u + cpu);
	struct msr *msrs = msrs_alloc();
	ASSERT_NE(msrs, nullptr);
	struct cpumask mask = {{0xb}}; // 0, 1 (the caller) and 3

	rdmsr_on_cpus(&mask, MSR_A, msrs);
	EXPECT_EQ(per_cpu_ptr(msrs, 0)->q, 0x100u);
	EXPECT_EQ(per_cpu_ptr(msrs, 1)->q, 0x101u);
	EXPECT_EQ(per_cpu_ptr(msrs, 2)->q, 0u); // not in the mask
	EXPECT_EQ(per_cpu_ptr(msrs, 3)->q, 0x103u);
	// The caller's slot is done directly, the others in one call.
	EXPECT_EQ(host::many_calls(), 1);
	EXPECT_EQ(host::remote_calls(), 2);

	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		per_cpu_ptr(msrs, cpu)->q = 0x900u + cpu;
	struct cpumask two = {{0x6}};
	wrmsr_on_cpus(&two, MSR_A, msrs);
	EXPECT_EQ(host::msr_value(0, MSR_A), 0x100u);
	EXPECT_EQ(host::msr_value(1, MSR_A), 0x901u);
	EXPECT_EQ(host::msr_value(2, MSR_A), 0x902u);
	EXPECT_EQ(host::msr_value(3, MSR_A), 0x103u);
	msrs_free(msrs);
}

TEST_F(MsrTest, MsrsAllocFailureWarns)
{
	host::fail_nth_alloc(1);
	struct msr *msrs = msrs_alloc();
	host::fail_nth_alloc(0);
	ASSERT_EQ(msrs, nullptr);
	EXPECT_STREQ(host::printk_log(), "\0014msrs_alloc: error allocating msrs\n");
}

TEST_F(MsrTest, WbinvdOnOneOrAllOnline)
{
	host::set_cpus(0xf, 0xf, 0xd);
	wbinvd_on_cpu(2);
	wbinvd_on_cpu(1); // offline: nothing
	EXPECT_EQ(wbinvd_on_all_cpus(), 0);
	EXPECT_EQ(host::wbinvd_count(0), 1);
	EXPECT_EQ(host::wbinvd_count(1), 0);
	EXPECT_EQ(host::wbinvd_count(2), 2);
	EXPECT_EQ(host::wbinvd_count(3), 1);
}
} // namespace
