// Choosing a processor for a waking or new task on hand-built run queues
// and domains: the affine choice, the idle search in the cache domain and
// its depth, whole idle cores, and the idlest group for a new task.
#include <string.h>

#include <gtest/gtest.h>

#include "../../../kernel/scheduler/sched.h"
#include "../../../kernel/scheduler/topology.h"
#include "bits_services.h"
#include "host_layer.h"
#include "sched_services.h"
#include "textsvc_services.h"

extern struct cpumask __cpu_active_mask_sched;

namespace {

const struct cpumask *smt_mask(int cpu) { return topology_smt_mask(cpu); }
const struct cpumask *all_mask(int cpu) { return cpu_online_mask; }
int llc_flags(void) { return SD_SHARE_LLC; }

// The start-up levels, and the same with a package-wide cache.
struct sched_domain_topology_level smt_pkg[] = {
	{smt_mask, cpu_smt_flags, 0, "SMT"}, {all_mask, nullptr, 0, "PKG"}, {nullptr, nullptr, 0, nullptr}};
struct sched_domain_topology_level smt_llc[] = {
	{smt_mask, cpu_smt_flags, 0, "SMT"}, {all_mask, llc_flags, 0, "LLC"}, {nullptr, nullptr, 0, nullptr}};

class Placement : public ::testing::Test {
protected:
	struct task_struct task, idle[4], waker;
	struct task_struct *p = &task;
	struct cpumask all = {{0xf}};

	void SetUp() override
	{
		host::set_cpus(0xf, 0xf, 0xf);
		host::set_this_cpu(0);
		sched_init();
		// The waker is an ordinary task.
		memset(&waker, 0, sizeof(waker));
		sched_init_task(&waker);
		host::set_current_task(reinterpret_cast<host::fake_task *>(&waker));
		for (int cpu = 1; cpu < 4; cpu++) {
			memset(&idle[cpu], 0, sizeof(idle[cpu]));
			sched_init_task(&idle[cpu]);
			init_idle(&idle[cpu], cpu);
		}
		__cpu_active_mask_sched.bits[0] = 0xf;
		memset(p, 0, sizeof(*p));
		sched_init_task(p);
		p->cpus_mask.bits[0] = 0xf;
		p->cpus_ptr = &p->cpus_mask;
		p->nr_cpus_allowed = 4;
	}
	void TearDown() override
	{
		for (int cpu = 0; cpu < 4; cpu++)
			cpu_attach_domain(nullptr, &def_root_domain, cpu);
		set_sched_topology(smt_pkg);
		const unsigned long alone[] = {};
		host::set_smt_siblings(alone, 0);
		host::rcu_grace_period();
		sched_smt_present = 0;
		__cpu_active_mask_sched.bits[0] = 0x1;
		host::set_this_cpu(0);
		host::set_current_task(nullptr);
	}
	void domains(struct sched_domain_topology_level *tl, bool smt_pairs)
	{
		const unsigned long pairs[] = {0x3, 0xc};
		host::set_smt_siblings(pairs, smt_pairs ? 2 : 0);
		set_sched_topology(tl);
		ASSERT_EQ(build_sched_domains(&all), 0);
	}
	// A processor running one fair task of the given load.
	static void busy(int cpu, unsigned long load = 0)
	{
		struct rq *rq = cpu_rq(cpu);
		rq->nr_running = 1;
		rq->cfs.h_nr_running = 1;
		rq->cfs.avg.load_avg = load;
	}
	int place(int this_cpu, int prev, int wake_flags)
	{
		host::set_this_cpu(this_cpu);
		p->cpu = prev;
		p->recent_used_cpu = prev;
		int cpu = select_task_rq_fair(p, prev, wake_flags);
		host::set_this_cpu(0);
		return cpu;
	}
};

TEST_F(Placement, CurrentCpuWakeUpNeedsNoSearch)
{
	domains(smt_pkg, false);
	busy(2);
	EXPECT_EQ(place(2, 0, WF_TTWU | WF_CURRENT_CPU), 2);
	p->cpus_mask.bits[0] = 0xb; // not allowed there
	EXPECT_NE(place(2, 0, WF_TTWU | WF_CURRENT_CPU), 2);
}

// Processor 0 runs only the waker and wakes the task synchronously: the
// affine choice is the waker's processor; an idle previous processor that
// shares its cache is still preferred, one that does not is not.
TEST_F(Placement, SyncWakeUpAndThePreviousProcessor)
{
	const struct {
		bool smt;
		int prev_busy_load; // -1: the previous processor is idle
		int wake_flags;
		int expect;
	} cases[] = {
		{true, -1, WF_TTWU | WF_SYNC, 1},
		{false, -1, WF_TTWU | WF_SYNC, 0},
		{false, 50, WF_TTWU | WF_SYNC, 0},
		// Not synchronous: the lightly loaded previous processor wins
		// the weight test against the waker's.
		{false, 50, WF_TTWU, 1},
	};
	for (const auto &c : cases) {
		SetUp();
		domains(smt_pkg, c.smt);
		busy(0, 100);
		if (c.prev_busy_load >= 0)
			busy(1, c.prev_busy_load);
		EXPECT_EQ(place(0, 1, c.wake_flags), c.expect) << c.smt << " " << c.prev_busy_load;
		TearDown();
	}
}

// Processors 0-2 busy, 3 idle, one cache: the search examines at most
// nr_idle_scan processors after the target.
TEST_F(Placement, IdleSearchDepthIsBounded)
{
	domains(smt_llc, false);
	struct sched_domain_shared *sds = sd_llc_shared_of(0);
	ASSERT_NE(sds, nullptr);
	EXPECT_EQ(sds->nr_idle_scan, 4);
	const struct {
		int scan, expect;
	} cases[] = {{0, 0}, {2, 0}, {3, 3}, {4, 3}};
	busy(0);
	busy(1);
	busy(2);
	for (const auto &c : cases) {
		sds->nr_idle_scan = c.scan;
		EXPECT_EQ(place(0, 0, WF_TTWU), c.expect) << c.scan;
	}
}

// SMT pairs {0,1} and {2,3} under one cache; 0 busy, the rest idle. A
// wholly idle core (2) is preferred to an idle sibling of a busy one (1),
// once a processor going idle has noted that such a core exists.
TEST_F(Placement, WholeIdleCoresFirst)
{
	domains(smt_llc, true);
	sched_smt_present = 2;
	busy(0);
	busy(2);
	struct sched_domain_shared *sds = sd_llc_shared_of(0);
	ASSERT_NE(sds, nullptr);
	__update_idle_core(cpu_rq(3)); // its sibling is busy
	EXPECT_EQ(sds->has_idle_cores, 0);
	EXPECT_EQ(place(0, 0, WF_TTWU), 1);

	cpu_rq(2)->nr_running = 0;
	cpu_rq(2)->cfs.h_nr_running = 0;
	__update_idle_core(cpu_rq(3));
	EXPECT_EQ(sds->has_idle_cores, 1);
	EXPECT_EQ(place(0, 0, WF_TTWU), 2);

	// No whole idle core any more: the hint is dropped by the search.
	busy(2);
	EXPECT_EQ(place(0, 0, WF_TTWU), 1);
	EXPECT_EQ(sds->has_idle_cores, 0);
}

// A new task on a machine with one processor per group goes to an idle
// processor of the least busy group, or stays when the local group is as
// idle.
TEST_F(Placement, NewTaskTakesTheIdlestGroup)
{
	domains(smt_pkg, false);
	busy(0);
	busy(1);
	busy(2);
	EXPECT_EQ(place(0, 0, WF_FORK), 3);
	for (int cpu = 0; cpu < 4; cpu++) {
		cpu_rq(cpu)->nr_running = 0;
		cpu_rq(cpu)->cfs.h_nr_running = 0;
	}
	EXPECT_EQ(place(0, 0, WF_FORK), 0);
	// An overloaded local group against a merely busy one.
	busy(1, 200);
	busy(2, 200);
	busy(3, 200);
	struct rq *rq0 = cpu_rq(0);
	rq0->nr_running = 3;
	rq0->cfs.h_nr_running = 3;
	rq0->cfs.avg.load_avg = 3000;
	rq0->cfs.avg.util_avg = 1024;
	rq0->cfs.avg.runnable_avg = 3072;
	int cpu = place(0, 0, WF_FORK);
	EXPECT_TRUE(cpu >= 1 && cpu <= 3) << cpu;
}

} // namespace
