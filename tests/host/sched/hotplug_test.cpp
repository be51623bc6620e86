// The scheduler's hot-plug steps on hand-built run queues: a removal that
// the deadline bandwidth refuses is undone, and a suspend counts the
// processors it takes down until they are all back.
#include <gtest/gtest.h>

#include <kavro/errno.h>
#include "../../../kernel/scheduler/sched.h"
#include "../../../kernel/scheduler/topology.h"
#include "bits_services.h"
#include "host_layer.h"

extern struct cpumask __cpu_active_mask_sched;

namespace {

// Admitted deadline bandwidth beyond what the processor's domain could carry
// even with all its processors, so the bandwidth check refuses it.
void overcommit(int cpu, bool on) { cpu_rq(cpu)->rd->dl_bw.total_bw = on ? 5 * BW_UNIT : 0; }

class Hotplug : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::set_cpus(0xf, 0xf, 0xf);
		host::set_this_cpu(0);
		sched_init();
		for (int cpu = 1; cpu < 4; cpu++)
			sched_cpu_activate(cpu);
		sched_smp_initialized = true;
		partition_sched_domains(1, nullptr);
	}
	void TearDown() override
	{
		for (int cpu = 0; cpu < 4; cpu++)
			overcommit(cpu, false);
		cpuhp_tasks_frozen = false;
		num_cpus_frozen = 0;
		sched_smp_initialized = false;
		for (int cpu = 0; cpu < 4; cpu++)
			cpu_attach_domain(nullptr, &def_root_domain, cpu);
		__cpu_active_mask_sched.bits[0] = 0x1;
		host::rcu_grace_period();
	}
	static bool active(int cpu) { return cpumask_test_cpu(cpu, &__cpu_active_mask_sched); }
	static bool pushing(int cpu) { return cpu_rq(cpu)->balance_callback == &balance_push_callback; }
};

TEST_F(Hotplug, RefusedRemovalIsUndone)
{
	ASSERT_NE(cpu_rq(0)->sd, nullptr);
	EXPECT_EQ(cpu_rq(0)->sd->span.bits[0], 0xful);
	EXPECT_FALSE(pushing(2));

	overcommit(2, true);
	EXPECT_EQ(sched_cpu_deactivate(2), -EBUSY);
	EXPECT_TRUE(active(2));
	EXPECT_EQ(cpu_rq(2)->online, 1);
	EXPECT_TRUE(cpumask_test_cpu(2, &cpu_rq(2)->rd->online));
	EXPECT_FALSE(pushing(2));
	EXPECT_EQ(cpu_rq(0)->sd->span.bits[0], 0xful);

	overcommit(2, false);
	EXPECT_EQ(sched_cpu_deactivate(2), 0);
	EXPECT_FALSE(active(2));
	EXPECT_EQ(cpu_rq(2)->online, 0);
	EXPECT_TRUE(pushing(2));
	EXPECT_EQ(cpu_rq(2)->sd, nullptr);
	EXPECT_EQ(cpu_rq(0)->sd->span.bits[0], 0xbul);
}

// During a suspend the bandwidth is not asked; each processor taken down
// is counted and each one coming back is uncounted.
TEST_F(Hotplug, SuspendCountsFrozenProcessors)
{
	cpuhp_tasks_frozen = true;
	overcommit(1, true);
	for (int cpu = 3; cpu >= 1; cpu--)
		EXPECT_EQ(sched_cpu_deactivate(cpu), 0) << cpu;
	EXPECT_EQ(num_cpus_frozen, 3);
	EXPECT_EQ(__cpu_active_mask_sched.bits[0], 0x1ul);
	EXPECT_EQ(cpu_rq(0)->sd, nullptr);

	EXPECT_EQ(sched_cpu_activate(1), 0);
	EXPECT_EQ(num_cpus_frozen, 2);
	ASSERT_NE(cpu_rq(0)->sd, nullptr);
	EXPECT_EQ(cpu_rq(0)->sd->span.bits[0], 0x3ul);
	EXPECT_EQ(sched_cpu_activate(2), 0);
	EXPECT_EQ(sched_cpu_activate(3), 0);
	EXPECT_EQ(num_cpus_frozen, 0);
	EXPECT_EQ(cpu_rq(3)->sd->span.bits[0], 0xful);
	EXPECT_EQ(cpu_rq(3)->online, 1);
}

} // namespace
