// Per-processor counters and the flexible proportions built on them.
#include <stdint.h>

#include <gtest/gtest.h>

#include <kavro/cpumask.h>
#include <kavro/flex_proportions.h>
#include <kavro/percpu_counter.h>
#include "bits_services.h"
#include "hashq_services.h"
#include "host_layer.h"
#include "report_services.h"
#include "xarray_services.h"

namespace {

s32 &slot(struct percpu_counter &c, unsigned int cpu) { return *per_cpu_ptr(c.counters, cpu); }

class PercpuCounter : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::set_cpus(0xf, 0xf, 0xf, 4);
		host::set_this_cpu(0);
		percpu_before = host::percpu_live();
		ASSERT_EQ(percpu_counter_init(&c, 0, GFP_KERNEL), 0);
	}
	void TearDown() override
	{
		percpu_counter_destroy(&c);
		__cpu_dying_mask.bits[0] = 0;
		host::set_cpus(0xf, 0xf, 0xf, 4);
		host::set_this_cpu(0);
		host::fail_nth_alloc(0);
		EXPECT_EQ(host::percpu_live(), percpu_before);
	}
	struct percpu_counter c;
	long percpu_before = 0;
};

TEST_F(PercpuCounter, DeltasFoldAtTheBatch)
{
	EXPECT_EQ(percpu_counter_batch, 32);
	percpu_counter_add(&c, 31);
	EXPECT_EQ(percpu_counter_read(&c), 0) << "below the batch the delta stays local";
	EXPECT_EQ(slot(c, 0), 31);
	percpu_counter_add(&c, 1);
	EXPECT_EQ(percpu_counter_read(&c), 32);
	EXPECT_EQ(slot(c, 0), 0);

	host::set_this_cpu(1);
	percpu_counter_add(&c, -20);
	host::set_this_cpu(2);
	percpu_counter_add_batch(&c, -40, 64);
	percpu_counter_add_batch(&c, 1, 64);
	EXPECT_EQ(percpu_counter_read(&c), 32);
	EXPECT_EQ(percpu_counter_sum(&c), 32 - 20 - 39);
	EXPECT_EQ(percpu_counter_sum_positive(&c), 0);

	// A large amount folds at once, together with the slot's delta.
	host::set_this_cpu(1);
	percpu_counter_sub(&c, 1000);
	EXPECT_EQ(slot(c, 1), 0);
	EXPECT_EQ(percpu_counter_read(&c), 32 - 20 - 1000);
	EXPECT_EQ(percpu_counter_read_positive(&c), 0);
	EXPECT_EQ(percpu_counter_sum(&c), 32 - 20 - 39 - 1000);

	host::set_this_cpu(2);
	percpu_counter_sync(&c);
	EXPECT_EQ(slot(c, 2), 0);
	EXPECT_EQ(percpu_counter_read(&c), percpu_counter_sum(&c));

	percpu_counter_add(&c, 5);
	percpu_counter_set(&c, INT64_C(1) << 40);
	for (unsigned int cpu = 0; cpu < 4; cpu++)
		EXPECT_EQ(slot(c, cpu), 0);
	EXPECT_EQ(percpu_counter_sum(&c), INT64_C(1) << 40);

	// 64-bit values cross the 32-bit halves intact.
	percpu_counter_set(&c, 0xffffffffLL);
	percpu_counter_add(&c, 100);
	EXPECT_EQ(percpu_counter_read(&c), 0x100000063LL);
}

TEST_F(PercpuCounter, CompareUsesTheSumOnlyWhenTheReadIsTooRough)
{
	// An impossible slot value shows which path answered.
	percpu_counter_set(&c, 1000);
	slot(c, 1) = -5000;
	EXPECT_EQ(percpu_counter_compare(&c, 0), 1) << "far from the value: the shared count decides";
	EXPECT_EQ(__percpu_counter_compare(&c, 0, 500), -1) << "within batch x processors: the exact sum decides";
	slot(c, 1) = 0;

	percpu_counter_set(&c, 100);
	slot(c, 3) = 10;
	EXPECT_EQ(percpu_counter_compare(&c, 110), 0);
	EXPECT_EQ(percpu_counter_compare(&c, 111), -1);
	EXPECT_EQ(percpu_counter_compare(&c, 109), 1);
	EXPECT_EQ(percpu_counter_compare(&c, INT64_MIN), 1) << "no overflow in the distance";
	EXPECT_EQ(percpu_counter_compare(&c, INT64_MAX), -1);
}

TEST_F(PercpuCounter, LimitedAdd)
{
	struct {
		s64 start, limit, amount;
		bool ok;
		s64 after;
	} const cases[] = {
		{0, 1000, 10, true, 10},    // the slot alone: the worst error stays below the limit
		{100, 150, 60, false, 100}, // would pass the limit
		{100, 200, 60, true, 160},  // decided by the exact sum
		{100, 160, 60, true, 160},  // reaching the limit exactly is allowed
		{100, 50, -60, false, 100},
		{100, 40, -60, true, 40},
		{100, -1000, -10, true, 90},
		{1000, 0, 5000, false, 1000}, // far above: refused without summing
	};
	for (const auto &k : cases) {
		percpu_counter_set(&c, k.start);
		EXPECT_EQ(percpu_counter_limited_add(&c, k.limit, k.amount), k.ok)
			<< k.start << " + " << k.amount << " within " << k.limit;
		EXPECT_EQ(percpu_counter_sum(&c), k.after) << k.start << " + " << k.amount << " within " << k.limit;
		EXPECT_FALSE(spin_is_locked(&c.lock));
	}

	// Deltas on other processors count against the limit.
	percpu_counter_set(&c, 100);
	slot(c, 2) = 30;
	EXPECT_FALSE(percpu_counter_limited_add(&c, 180, 60));
	EXPECT_TRUE(percpu_counter_limited_add(&c, 190, 60));
	EXPECT_EQ(percpu_counter_sum(&c), 190);

	// Nothing to add: true without even masking interrupts.
	const int saves = host::report::irq_saves();
	EXPECT_TRUE(percpu_counter_limited_add(&c, -1000, 0));
	EXPECT_EQ(host::report::irq_saves(), saves);
	EXPECT_FALSE(host::report::irqs_disabled());
}

TEST_F(PercpuCounter, InitManyShareOneAllocation)
{
	struct percpu_counter many[3];
	const long live = host::percpu_live();
	ASSERT_EQ(percpu_counter_init_many(many, 7, GFP_KERNEL, 3), 0);
	EXPECT_EQ(host::percpu_live(), live + 1);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(percpu_counter_sum(&many[i]), 7);
		EXPECT_EQ(many[i].counters, many[0].counters + i);
	}
	percpu_counter_add(&many[1], 3);
	EXPECT_EQ(percpu_counter_sum(&many[0]), 7);
	EXPECT_EQ(percpu_counter_sum(&many[1]), 10);

	percpu_counter_destroy_many(many, 3);
	EXPECT_EQ(host::percpu_live(), live);
	for (auto &m : many)
		EXPECT_FALSE(percpu_counter_initialized(&m));
	percpu_counter_destroy_many(many, 3); // already gone: ignored

	host::printk_clear();
	const int warns = host::warn_count();
	percpu_counter_destroy_many(nullptr, 1);
	EXPECT_EQ(host::warn_count(), warns + 1);

	// Failure: -12 and the first counter marks the array as not initialised.
	struct percpu_counter failed[2];
	failed[0].counters = reinterpret_cast<s32 *>(0x40);
	host::fail_nth_alloc(1);
	EXPECT_EQ(percpu_counter_init_many(failed, 0, GFP_KERNEL, 2), -12);
	host::fail_nth_alloc(0);
	EXPECT_EQ(failed[0].counters, nullptr);
	percpu_counter_destroy_many(failed, 2);
	EXPECT_EQ(host::percpu_live(), live);

	// Zero counters: nothing is touched.
	EXPECT_EQ(percpu_counter_init_many(failed, 0, GFP_KERNEL, 0), 0);
	percpu_counter_destroy_many(failed, 0);
}

TEST_F(PercpuCounter, DepartedProcessorIsFolded)
{
	ASSERT_EQ(percpu_counter_startup(), 0);
	struct percpu_counter other;
	ASSERT_EQ(percpu_counter_init(&other, 50, GFP_KERNEL), 0);

	host::set_this_cpu(3);
	percpu_counter_add(&c, 7);
	percpu_counter_add(&other, -9);
	host::set_this_cpu(0);

	// On its way out the processor still counts.
	__cpu_dying_mask.bits[0] = 0x8;
	host::set_cpus(0xf, 0xf, 0x7, 4);
	EXPECT_EQ(percpu_counter_sum(&c), 7);

	host::cpu_dead(3);
	__cpu_dying_mask.bits[0] = 0;
	EXPECT_EQ(slot(c, 3), 0);
	EXPECT_EQ(percpu_counter_read(&c), 7);
	EXPECT_EQ(percpu_counter_sum(&c), 7);
	EXPECT_EQ(percpu_counter_read(&other), 41);
	EXPECT_EQ(percpu_counter_batch, 32);
	percpu_counter_destroy(&other);

	// The batch follows the online count, with a floor of 32.
	for (unsigned long online : {0x1UL, 0x3UL, 0xfUL}) {
		host::set_cpus(0xf, 0xf, online, 4);
		EXPECT_EQ(compute_batch_value(0), 0);
		EXPECT_EQ(percpu_counter_batch, 32);
	}
}

class Fprop : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::set_cpus(0xf, 0xf, 0xf, 4);
		host::set_this_cpu(0);
		ASSERT_EQ(fprop_global_init(&g, GFP_KERNEL), 0);
		ASSERT_EQ(fprop_local_init_percpu(&a, GFP_KERNEL), 0);
		ASSERT_EQ(fprop_local_init_percpu(&b, GFP_KERNEL), 0);
	}
	void TearDown() override
	{
		fprop_local_destroy_percpu(&a);
		fprop_local_destroy_percpu(&b);
		fprop_global_destroy(&g);
	}
	void share(struct fprop_source *s, unsigned long *num, unsigned long *den) { fprop_fraction_percpu(&g, s, num, den); }
	struct fprop_global g;
	struct fprop_source a, b;
};

TEST_F(Fprop, PeriodsHalveTheEvents)
{
	EXPECT_EQ(fprop_source_batch(), 24) << "8 x (1 + log2 4)";
	EXPECT_FALSE(fprop_new_period(&g, 1)) << "a fresh global has nothing to age";
	EXPECT_EQ(g.period, 0u);

	__fprop_add_percpu(&g, &a, 800);
	__fprop_add_percpu(&g, &b, 199);
	EXPECT_EQ(percpu_counter_sum(&g.events), 1000);
	EXPECT_TRUE(fprop_new_period(&g, 1));
	EXPECT_EQ(g.period, 1u);
	EXPECT_EQ(percpu_counter_sum(&g.events), 500);

	// Sources are aged when next used.
	EXPECT_EQ(percpu_counter_sum(&a.events), 800);
	unsigned long num, den;
	share(&a, &num, &den);
	EXPECT_EQ(num, 400u);
	EXPECT_EQ(den, 500u);
	EXPECT_EQ(a.period, 1u);

	EXPECT_TRUE(fprop_new_period(&g, 3));
	share(&b, &num, &den);
	EXPECT_EQ(num, 12u) << "199 halved four times";
	EXPECT_EQ(den, 62u) << "500 halved three times";
	EXPECT_FALSE(fprop_new_period(&g, -1));
}

TEST_F(Fprop, LongIdleSourceStartsOver)
{
	__fprop_add_percpu(&g, &a, 5000);
	EXPECT_TRUE(fprop_new_period(&g, 40));
	EXPECT_EQ(percpu_counter_sum(&g.events), 0) << "forty halvings of 5001";
	__fprop_add_percpu(&g, &b, 100);

	unsigned long num, den;
	share(&a, &num, &den);
	EXPECT_EQ(num, 0u);
	EXPECT_EQ(percpu_counter_sum(&a.events), 0);
	EXPECT_EQ(den, 100u);

	// Sixty-four periods or more take everything.
	EXPECT_TRUE(fprop_new_period(&g, 70));
	EXPECT_EQ(percpu_counter_sum(&g.events), 0);
}

TEST_F(Fprop, ShareIsAtMostOneAndNeverDividesByZero)
{
	unsigned long num, den;
	share(&a, &num, &den);
	EXPECT_EQ(num, 0u);
	EXPECT_EQ(den, 1u) << "a source without events: 0 / the global events";

	// 30 events fold into the source's count (batch 24) but stay in the
	// global slot (batch 32), so the cheap reads disagree.
	__fprop_add_percpu(&g, &a, 30);
	share(&a, &num, &den);
	EXPECT_EQ(num, 30u);
	EXPECT_EQ(den, 30u);
}

TEST_F(Fprop, AddMaxStopsAtTheMaximumShare)
{
	__fprop_add_percpu(&g, &a, 500);
	__fprop_add_percpu(&g, &b, 499);
	__fprop_add_percpu_max(&g, &a, 512, 100);
	EXPECT_EQ(percpu_counter_sum(&a.events), 500) << "already at half: nothing added";

	__fprop_add_percpu(&g, &b, 1000);
	// a: 500 of 2000; reaching half takes exactly 1000 more.
	__fprop_add_percpu_max(&g, &a, 512, 5000);
	EXPECT_EQ(percpu_counter_sum(&a.events), 1500);
	unsigned long num, den;
	share(&a, &num, &den);
	EXPECT_EQ(num * 2, den);

	__fprop_add_percpu_max(&g, &a, 1024, 300);
	EXPECT_EQ(percpu_counter_sum(&a.events), 1800) << "no maximum below the whole";
	__fprop_add_percpu_max(&g, &a, -5, 300);
	EXPECT_EQ(percpu_counter_sum(&a.events), 1800);
}

TEST(FpropInit, AllocationFailure)
{
	struct fprop_global g;
	struct fprop_source s;
	const long live = host::percpu_live();
	host::fail_nth_alloc(1);
	EXPECT_EQ(fprop_global_init(&g, GFP_KERNEL), -12);
	host::fail_nth_alloc(1);
	EXPECT_EQ(fprop_local_init_percpu(&s, GFP_KERNEL), -12);
	host::fail_nth_alloc(0);
	fprop_global_destroy(&g);
	fprop_local_destroy_percpu(&s);
	EXPECT_EQ(host::percpu_live(), live);
}

} // namespace
