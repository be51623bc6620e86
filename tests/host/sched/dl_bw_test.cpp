// Deadline bandwidth: the fixed-point ratios, the parameter checks, and
// admission against a root domain's account.
#include <string.h>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/task_struct.h>
#include "../../../kernel/scheduler/sched.h"
#include "../../../kernel/scheduler/topology.h"
#include "bits_services.h"
#include "host_layer.h"

namespace {

constexpr u64 US = 1000, MS = 1000 * US;

struct sched_attr dl_attr(u64 runtime, u64 deadline, u64 period, u64 flags = 0)
{
	struct sched_attr a = {};
	a.size = sizeof(a);
	a.sched_policy = SCHED_DEADLINE;
	a.sched_flags = flags;
	a.sched_runtime = runtime;
	a.sched_deadline = deadline;
	a.sched_period = period;
	return a;
}

TEST(DlBw, DefaultRatiosOfARunQueue)
{
	struct dl_rq dl_rq;
	memset(&dl_rq, 0, sizeof(dl_rq));
	init_dl_rq_bw_ratio(&dl_rq);
	EXPECT_EQ(dl_rq.max_bw, 996147u);
	EXPECT_EQ(dl_rq.extra_bw, 996147u);
	EXPECT_EQ(dl_rq.bw_ratio, 269u);
	struct dl_bw dl_b;
	init_dl_bw(&dl_b);
	EXPECT_EQ(dl_b.bw, 996147u);
	EXPECT_EQ(dl_b.total_bw, 0u);
}

TEST(DlBw, ParameterChecks)
{
	static const struct {
		const char *what;
		u64 runtime, deadline, period, flags;
		bool valid;
	} cases[] = {
		{"runtime below 1024 ns", 512, MS, MS, 0, false},
		{"runtime of 1024 ns", 1024, MS, MS, 0, true},
		{"deadline 0", 1024, 0, MS, 0, false},
		{"period 0 means the deadline", 10 * US, MS, 0, 0, true},
		{"runtime beyond the deadline", 2 * MS, MS, 2 * MS, 0, false},
		{"deadline beyond the period", 10 * US, 2 * MS, MS, 0, false},
		{"period below the minimum", 10 * US, 50 * US, 50 * US, 0, false},
		{"period at the minimum", 10 * US, 100 * US, 100 * US, 0, true},
		{"period at the maximum", MS, MS, 4194304 * US, 0, true},
		{"period past the maximum", MS, MS, 4194305 * US, 0, false},
		{"deadline with bit 63", MS, (1ull << 63) | MS, 0, 0, false},
		{"period with bit 63", MS, MS, (1ull << 63) | MS, 0, false},
		{"the governor's worker needs nothing", 0, 0, 0, SCHED_FLAG_SUGOV, true},
	};
	for (const auto &c : cases) {
		struct sched_attr a = dl_attr(c.runtime, c.deadline, c.period, c.flags);
		EXPECT_EQ(__checkparam_dl(&a), c.valid) << c.what;
	}
}

TEST(DlBw, StoreAndReadBack)
{
	struct task_struct p;
	memset(&p, 0, sizeof(p));
	p.rt_priority = 0;
	struct sched_attr a = dl_attr(10 * MS, 50 * MS, 0, SCHED_FLAG_RECLAIM | 0x01);
	__setparam_dl(&p, &a);
	EXPECT_EQ(p.dl.dl_period, 50 * MS);
	EXPECT_EQ(p.dl.flags, SCHED_FLAG_RECLAIM);
	EXPECT_EQ(p.dl.dl_bw, (10 * MS << 20) / (50 * MS));
	EXPECT_EQ(p.dl.dl_density, p.dl.dl_bw);
	EXPECT_FALSE(dl_param_changed(&p, &(a = dl_attr(10 * MS, 50 * MS, 50 * MS, SCHED_FLAG_RECLAIM))));
	EXPECT_TRUE(dl_param_changed(&p, &(a = dl_attr(10 * MS, 50 * MS, 50 * MS, 0))));
	EXPECT_TRUE(dl_param_changed(&p, &(a = dl_attr(11 * MS, 50 * MS, 50 * MS, SCHED_FLAG_RECLAIM))));
	struct sched_attr back = {};
	back.sched_flags = SCHED_FLAG_DL_OVERRUN | 0x01;
	__getparam_dl(&p, &back);
	EXPECT_EQ(back.sched_runtime, 10 * MS);
	EXPECT_EQ(back.sched_deadline, 50 * MS);
	EXPECT_EQ(back.sched_period, 50 * MS);
	EXPECT_EQ(back.sched_flags, SCHED_FLAG_RECLAIM | 0x01);
}

TEST(DlBw, OverflowTest)
{
	struct dl_bw dl_b = {};
	dl_b.bw = 996147;
	dl_b.total_bw = 3 * 996147;
	EXPECT_FALSE(__dl_overflow(&dl_b, 4 * 1024, 0, 996147));
	EXPECT_TRUE(__dl_overflow(&dl_b, 4 * 1024, 0, 996148));
	EXPECT_FALSE(__dl_overflow(&dl_b, 4 * 1024, 996147, 2 * 996147 - 996147 + 996147));
	EXPECT_TRUE(__dl_overflow(&dl_b, 3 * 1024, 0, 1));
	dl_b.bw = ~0ull;
	EXPECT_FALSE(__dl_overflow(&dl_b, 1024, 0, 100 * BW_UNIT));
}

// Four processors in one domain, with default settings.
class DlAdmission : public ::testing::Test {
protected:
	struct task_struct tasks[6];
	void SetUp() override
	{
		host::set_cpus(0xf, 0xf, 0xf);
		host::set_this_cpu(0);
		sched_init();
		for (int cpu = 1; cpu < 4; cpu++)
			sched_cpu_activate(cpu);
		sched_smp_initialized = true;
		partition_sched_domains(1, nullptr);
		memset(tasks, 0, sizeof(tasks));
		for (auto &t : tasks)
			init_dl_entity(&t.dl);
	}
	void TearDown() override
	{
		sysctl_sched_rt_runtime = 950000;
		sched_dl_do_global();
		sched_smp_initialized = false;
		for (int cpu = 0; cpu < 4; cpu++)
			cpu_attach_domain(nullptr, &def_root_domain, cpu);
		host::rcu_grace_period();
	}
	struct dl_bw *account() { return &cpu_rq(0)->rd->dl_bw; }
	// Admits p as a deadline task, keeping the parameters as the caller would.
	int admit(struct task_struct *p, u64 runtime, u64 period)
	{
		struct sched_attr a = dl_attr(runtime, period, period);
		int ret = sched_dl_overflow(p, SCHED_DEADLINE, &a);
		if (!ret) {
			__setparam_dl(p, &a);
			p->policy = SCHED_DEADLINE;
		}
		return ret;
	}
};

TEST_F(DlAdmission, DomainFillsToItsShareAndThenRefuses)
{
	ASSERT_EQ(dl_bw_cpus(0), 4);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(admit(&tasks[i], 950 * US, MS), 0) << i;
	EXPECT_EQ(account()->total_bw, 4u * 996147);
	EXPECT_EQ(admit(&tasks[4], 1024, MS), -1);
	EXPECT_EQ(account()->total_bw, 4u * 996147);
	// The frequency governor's worker is not accounted, even in a full domain.
	struct sched_attr sugov = dl_attr(0, 0, 0, SCHED_FLAG_SUGOV);
	EXPECT_EQ(sched_dl_overflow(&tasks[5], SCHED_DEADLINE, &sugov), 0);
	EXPECT_EQ(account()->total_bw, 4u * 996147);
	// What is admitted is taken out of every processor's spare share.
	for (int cpu = 0; cpu < 4; cpu++)
		EXPECT_EQ(cpu_rq(cpu)->dl.extra_bw, 996147u - 4 * (996147 / 4)) << cpu;
	// Lowering the share below what is admitted is refused.
	sysctl_sched_rt_runtime = 900000;
	EXPECT_EQ(sched_dl_global_validate(), -EBUSY);
}

TEST_F(DlAdmission, ChangingAndLeaving)
{
	ASSERT_EQ(admit(&tasks[0], 500 * US, MS), 0);
	u64 half = to_ratio(MS, 500 * US);
	EXPECT_EQ(account()->total_bw, half);
	// A change is tested without the task's own old share.
	struct sched_attr a = dl_attr(950 * US, MS, MS);
	EXPECT_EQ(sched_dl_overflow(&tasks[0], SCHED_DEADLINE, &a), 0);
	EXPECT_EQ(account()->total_bw, 996147u);
	__setparam_dl(&tasks[0], &a);
	// Unchanged parameters cost nothing.
	EXPECT_EQ(sched_dl_overflow(&tasks[0], SCHED_DEADLINE, &a), 0);
	EXPECT_EQ(account()->total_bw, 996147u);
	// Leaving keeps the share until the task's 0-lag time.
	a.sched_policy = SCHED_NORMAL;
	EXPECT_EQ(sched_dl_overflow(&tasks[0], SCHED_NORMAL, &a), 0);
	EXPECT_EQ(account()->total_bw, 996147u);
	// A request for a whole processor fits in four processors' share.
	EXPECT_EQ(admit(&tasks[1], MS, MS), 0);
}

TEST_F(DlAdmission, ControlOffAdmitsEverything)
{
	sysctl_sched_rt_runtime = -1;
	EXPECT_EQ(sched_dl_global_validate(), 0);
	sched_dl_do_global();
	EXPECT_EQ(account()->bw, ~0ull);
	EXPECT_EQ(cpu_rq(2)->dl.max_bw, BW_UNIT);
	EXPECT_EQ(cpu_rq(2)->dl.bw_ratio, 256u);
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(admit(&tasks[i], MS, MS), 0) << i;
	EXPECT_EQ(dl_bw_check_overflow(1), 0);
	// Turning it back on with more admitted than fits is refused.
	sysctl_sched_rt_runtime = 950000;
	EXPECT_EQ(sched_dl_global_validate(), -EBUSY);
}

} // namespace
