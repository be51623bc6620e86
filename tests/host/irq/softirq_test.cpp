// Softirq processing and tasklets: the restart budget, the daemon wake-up,
// bottom-half sections, disabled and self-rescheduling tasklets, and the
// takeover of a dead CPU's queues.
#include <string>

#include <gtest/gtest.h>

#include <kavro/interrupt.h>
#include <kavro/irqflags.h>
#include <kavro/jiffies.h>
#include <kavro/kthread.h>
#include "bits_services.h"
#include "host_layer.h"
#include <kavro/task_struct.h>
#include "irq_services.h"
#include "textsvc_services.h"

namespace {
int vector_runs;
int raise_again;

class Softirq : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::irq::reset_kthreads();
		host::set_this_cpu(0);
		// The interrupted task: nothing asks it to reschedule.
		runner = {};
		host::set_current_task(reinterpret_cast<host::fake_task *>(&runner));
		vector_runs = 0;
		raise_again = 0;
		// A fake daemon for this CPU, to see its wake-ups.
		daemon = kthread_create_on_node(nullptr, nullptr, -1, "ksoftirqd/0");
		ksoftirqd_task[0] = daemon;
	}
	void TearDown() override
	{
		open_softirq(IRQ_POLL_SOFTIRQ, nullptr);
		ksoftirqd_task[0] = nullptr;
		ksoftirqd_task[1] = nullptr;
		host::irq::reset_kthreads();
		host::set_current_task(nullptr);
	}
	int daemon_wakes() const { return host::irq::kthread_of(daemon)->wakes; }
	struct task_struct *daemon = nullptr;
	alignas(64) static inline struct task_struct runner;
};

// Leaves an interrupt the way the platform does.
void interrupt(void (*body)())
{
	unsigned long flags = arch_local_irq_save();
	irq_enter();
	body();
	irq_exit();
	arch_local_irq_restore(flags);
}

TEST_F(Softirq, RaisedVectorRunsAtInterruptExit)
{
	open_softirq(IRQ_POLL_SOFTIRQ, [] { vector_runs++; });
	interrupt([] { raise_softirq(IRQ_POLL_SOFTIRQ); });
	EXPECT_EQ(vector_runs, 1);
	// Raised inside an interrupt: no daemon wake-up needed.
	EXPECT_EQ(daemon_wakes(), 0);
	EXPECT_EQ(preempt_count(), 0u);
	EXPECT_EQ(kstat_softirqs_cpu(IRQ_POLL_SOFTIRQ, 0) > 0, true);
}

TEST_F(Softirq, RaisedOutsideInterruptWakesTheDaemon)
{
	open_softirq(IRQ_POLL_SOFTIRQ, [] { vector_runs++; });
	raise_softirq(IRQ_POLL_SOFTIRQ);
	EXPECT_EQ(daemon_wakes(), 1);
	EXPECT_EQ(vector_runs, 0);
	do_softirq();
	EXPECT_EQ(vector_runs, 1);
}

TEST_F(Softirq, BottomHalfSectionDefersToItsEnd)
{
	open_softirq(IRQ_POLL_SOFTIRQ, [] { vector_runs++; });
	local_bh_disable();
	raise_softirq(IRQ_POLL_SOFTIRQ);
	EXPECT_EQ(daemon_wakes(), 0);
	EXPECT_EQ(vector_runs, 0);
	local_bh_enable();
	EXPECT_EQ(vector_runs, 1);
	EXPECT_EQ(preempt_count(), 0u);
}

TEST_F(Softirq, EndlessRaisingStopsAfterTenPassesAndWakesTheDaemon)
{
	jiffies = 100;
	open_softirq(IRQ_POLL_SOFTIRQ, [] {
		vector_runs++;
		__raise_softirq_irqoff(IRQ_POLL_SOFTIRQ);
	});
	interrupt([] { raise_softirq(IRQ_POLL_SOFTIRQ); });
	EXPECT_EQ(vector_runs, 10);
	EXPECT_EQ(daemon_wakes(), 1);
	EXPECT_TRUE(local_softirq_pending() & (1u << IRQ_POLL_SOFTIRQ));
	open_softirq(IRQ_POLL_SOFTIRQ, nullptr);
	do_softirq();
	EXPECT_EQ(local_softirq_pending(), 0u);
}

TEST_F(Softirq, ActionLeakingPreemptCountIsRepaired)
{
	open_softirq(IRQ_POLL_SOFTIRQ, [] { __preempt_count_add(1); });
	host::printk_clear();
	interrupt([] { raise_softirq(IRQ_POLL_SOFTIRQ); });
	EXPECT_EQ(preempt_count(), 0u);
	EXPECT_NE(std::string(host::printk_log()).find("softirq: huh, entered softirq 5 IRQ_POLL"), std::string::npos);
}

int tasklet_calls;
struct tasklet self_raiser;

TEST_F(Softirq, TaskletSemantics)
{
	struct tasklet t;
	tasklet_setup(&t, [](struct tasklet *) { tasklet_calls++; });
	tasklet_calls = 0;
	static struct tasklet *tp;
	tp = &t;
	interrupt([] {
		tasklet_raise(tp);
		tasklet_raise(tp);
	});
	EXPECT_EQ(tasklet_calls, 1);

	// Disabled: never called, the vector stays raised; enabled: once.
	tasklet_disable_nowait(&t);
	interrupt([] { tasklet_raise(tp); });
	EXPECT_EQ(tasklet_calls, 1);
	EXPECT_TRUE(local_softirq_pending() & (1u << TASKLET_SOFTIRQ));
	tasklet_reenable(&t);
	do_softirq();
	EXPECT_EQ(tasklet_calls, 2);

	// The function form gets its data word.
	static unsigned long got;
	struct tasklet f;
	tasklet_init(&f, [](unsigned long d) { got = d; }, 42);
	tp = &f;
	interrupt([] { tasklet_hi_raise(tp); });
	EXPECT_EQ(got, 42u);
}

TEST_F(Softirq, TaskletRaisingItselfRunsAgainOnTheNextPass)
{
	tasklet_calls = 0;
	tasklet_setup(&self_raiser, [](struct tasklet *t) {
		if (++tasklet_calls < 3)
			tasklet_raise(t);
	});
	interrupt([] { tasklet_raise(&self_raiser); });
	EXPECT_EQ(tasklet_calls, 3);
	tasklet_kill(&self_raiser);
	EXPECT_EQ(self_raiser.state, 0ul);
}

TEST_F(Softirq, DeadCpuTaskletsRunOnTheSurvivor)
{
	struct tasklet t;
	tasklet_setup(&t, [](struct tasklet *) { tasklet_calls++; });
	tasklet_calls = 0;
	static struct tasklet *tp;
	tp = &t;
	// Queued on CPU 1, which then dies before running it.
	host::set_this_cpu(1);
	local_bh_disable();
	tasklet_raise(tp);
	_local_bh_enable();
	host::set_this_cpu(0);
	EXPECT_EQ(tasklet_calls, 0);
	unsigned long flags = arch_local_irq_save();
	takeover_tasklets(1);
	arch_local_irq_restore(flags);
	do_softirq();
	EXPECT_EQ(tasklet_calls, 1);
	// CPU 1's pending bits are its own affair; clear them as its death did.
	host::set_this_cpu(1);
	flags = arch_local_irq_save();
	open_softirq(IRQ_POLL_SOFTIRQ, nullptr);
	do_softirq();
	arch_local_irq_restore(flags);
	host::set_this_cpu(0);
}

} // namespace
