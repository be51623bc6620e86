// 64-bit atomics through CMPXCHG8B, the per-processor compare-and-exchange
// emulation, processor signatures and the delay-loop arithmetic.
#include <gtest/gtest.h>
#include <thread>
#include <kavro/delay.h>
#include <kavro/percpu.h>
#include <x86/atomic64.h>
#include <x86/cpu.h>
#include <x86/delay.h>
#include <x86/processor.h>
#include "bits_services.h"
#include "host_layer.h"

namespace {
constexpr s64 BIG = 0x7fffffff00000000LL;

TEST(Atomic64, ReturnsAndStoresAcrossTheHalves)
{
	atomic64_t v = ATOMIC64_INIT(0xffffffffLL);

	EXPECT_EQ(atomic64_read_cx8(&v), 0xffffffffLL);
	EXPECT_EQ(atomic64_inc_return_cx8(&v), 0x100000000LL); // carry into the high half
	EXPECT_EQ(atomic64_dec_return_cx8(&v), 0xffffffffLL);
	EXPECT_EQ(atomic64_add_return_cx8(BIG, &v), BIG + 0xffffffffLL);
	EXPECT_EQ(atomic64_sub_return_cx8(INT64_MAX, &v), 0);
	EXPECT_EQ(atomic64_dec_return_cx8(&v), -1);
	EXPECT_EQ(v.counter, -1);
	EXPECT_EQ(atomic64_xchg_cx8(&v, 0x123456789aLL), -1);
	EXPECT_EQ(v.counter, 0x123456789aLL);
	atomic64_set_cx8(&v, -0x123456789aLL);
	EXPECT_EQ(atomic64_read_cx8(&v), -0x123456789aLL);
	// A read whose arbitrary expected value matches leaves the value alone.
	atomic64_set_cx8(&v, 0);
	EXPECT_EQ(atomic64_read_cx8(&v), 0);
	EXPECT_EQ(v.counter, 0);
}

TEST(Atomic64, ConditionalOperations)
{
	struct {
		s64 start;
		s64 dec_ret;
		s64 dec_after;
	} dec[] = {
		{0, -1, 0},
		{-5, -6, -5},
		{1, 0, 0},
		{0x100000000LL, 0xffffffffLL, 0xffffffffLL},
	};
	for (auto &c : dec) {
		atomic64_t v = ATOMIC64_INIT(c.start);
		EXPECT_EQ(atomic64_dec_if_positive_cx8(&v), c.dec_ret) << c.start;
		EXPECT_EQ(v.counter, c.dec_after) << c.start;
	}

	atomic64_t v = ATOMIC64_INIT(0x500000000LL);
	EXPECT_EQ(atomic64_add_unless_cx8(&v, 7, 0x500000000LL), 0);
	EXPECT_EQ(v.counter, 0x500000000LL);
	EXPECT_EQ(atomic64_add_unless_cx8(&v, 7, 0), 1);
	EXPECT_EQ(v.counter, 0x500000007LL);
	atomic64_t z = ATOMIC64_INIT(0);
	EXPECT_EQ(atomic64_inc_not_zero_cx8(&z), 0);
	EXPECT_EQ(z.counter, 0);
	z.counter = 0xffffffffLL;
	EXPECT_EQ(atomic64_inc_not_zero_cx8(&z), 1);
	EXPECT_EQ(z.counter, 0x100000000LL);
}

TEST(Atomic64, ConcurrentAddsAreNotLost)
{
	atomic64_t v = ATOMIC64_INIT(0);
	atomic64_t swaps = ATOMIC64_INIT(0);
	constexpr int N = 20000;
	auto work = [&](s64 step) {
		for (int i = 0; i < N; i++) {
			atomic64_add_return_cx8(step, &v);
			atomic64_xchg_cx8(&swaps, step);
		}
	};
	std::thread a(work, 0x100000001LL), b(work, -0x100000000LL);
	a.join();
	b.join();
	EXPECT_EQ(atomic64_read_cx8(&v), static_cast<s64>(N));
}

TEST(CmpxchgEmu, ComparesThisProcessorsCopy)
{
	u64 *pcp = static_cast<u64 *>(pcpu_alloc_noprof(8, 8, false, GFP_KERNEL));
	ASSERT_NE(pcp, nullptr);
	*per_cpu_ptr(pcp, 2) = 0x1111222233334444ULL;
	host::set_this_cpu(2);

	u64 old = 0x1111222233334444ULL;
	EXPECT_TRUE(this_cpu_cmpxchg8b_emu(pcp, &old, 0x5555666677778888ULL));
	EXPECT_EQ(*per_cpu_ptr(pcp, 2), 0x5555666677778888ULL);
	EXPECT_EQ(*per_cpu_ptr(pcp, 0), 0u);
	old = 0x1111222233334444ULL;
	EXPECT_FALSE(this_cpu_cmpxchg8b_emu(pcp, &old, 1));
	EXPECT_EQ(old, 0x5555666677778888ULL); // the current value
	EXPECT_EQ(*per_cpu_ptr(pcp, 2), 0x5555666677778888ULL);
	// Only the low halves equal: no store.
	old = 0x0000000077778888ULL;
	EXPECT_FALSE(this_cpu_cmpxchg8b_emu(pcp, &old, 1));
	host::set_this_cpu(0);
	free_percpu(pcp);
}

TEST(CpuSignature, FamilyModelStepping)
{
	struct {
		unsigned int sig, family, model, stepping;
	} cases[] = {
		{0x00000f00, 15, 0, 0},
		{0x00100f00, 16, 0, 0},
		{0x00a60f12, 0x19, 0x61, 2},  // extended family and model
		{0x000306c3, 6, 0x3c, 3},
		{0x00050654, 6, 0x55, 4},
		{0x000f0543, 5, 4, 3},        // family 5: the extended model is ignored
		{0x0ff00f00, 15 + 0xff, 0, 0},
	};
	for (auto &c : cases) {
		EXPECT_EQ(x86_family(c.sig), c.family) << std::hex << c.sig;
		EXPECT_EQ(x86_model(c.sig), c.model) << std::hex << c.sig;
		EXPECT_EQ(x86_stepping(c.sig), c.stepping) << std::hex << c.sig;
	}
}

TEST(Delay, ConstUdelayLoops)
{
	// One microsecond at 4,000,000 loops per tick (HZ 100) is 400 loops, plus one.
	EXPECT_EQ(const_udelay_loops(1 * UDELAY_MULT, 4000000), 401u);
	EXPECT_EQ(const_udelay_loops(0, 4000000), 1u);
	// The scale factors are rounded up: never less than the time asked for,
	// and not much more (2^32 / 10^6 is 4294.97, 2^32 / 10^9 is 4.29).
	for (unsigned long us = 1; us <= 20000; us = us * 3 + 1) {
		const unsigned long exact = us * 400;
		EXPECT_GE(const_udelay_loops(us * UDELAY_MULT, 4000000), exact) << us;
		EXPECT_LE(const_udelay_loops(us * UDELAY_MULT, 4000000), exact + exact / 10000 + 1) << us;
		EXPECT_GE(const_udelay_loops(us * 1000 * NDELAY_MULT, 4000000), exact) << us;
		EXPECT_LE(const_udelay_loops(us * 1000 * NDELAY_MULT, 4000000), exact + exact / 6 + 1) << us;
	}
}

TEST(Delay, ProcessorCalibrationWins)
{
	const unsigned long saved = loops_per_jiffy;
	loops_per_jiffy = 4000000;
	host::set_this_cpu(1);
	EXPECT_EQ(delay_lpj(), 4000000u);
	cpu_data(1).loops_per_jiffy = 123456;
	EXPECT_EQ(delay_lpj(), 123456u);
	host::set_this_cpu(0);
	EXPECT_EQ(delay_lpj(), 4000000u);
	cpu_data(1).loops_per_jiffy = 0;
	loops_per_jiffy = saved;
}

TEST(Delay, LoopDelayRunsAndNoTimerWithoutTsc)
{
	const unsigned long saved = loops_per_jiffy;
	loops_per_jiffy = 1000;
	__delay(0);
	__delay(1);
	__const_udelay(50 * UDELAY_MULT);
	unsigned long t = 77;
	EXPECT_EQ(read_current_timer(&t), -1);
	EXPECT_EQ(t, 77u);
	loops_per_jiffy = saved;
}
} // namespace
