#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

#include <kavro/errno.h>
#include <kavro/string.h>
#include <kavro/notifier.h>
#include <kavro/rcupdate.h>
#include <kavro/system_state.h>
#include "host_layer.h"
#include "shutdown_services.h"

namespace {

// An entry that logs its calls and answers with a chosen result.
struct probe {
	struct notifier_entry nb;
	int id;
	int result;
	std::vector<std::pair<int, unsigned long>> *log;
};

int probe_call(struct notifier_entry *nb, unsigned long action, void *)
{
	auto *p = reinterpret_cast<probe *>(nb);
	p->log->push_back({p->id, action});
	return p->result;
}

probe make(int id, int prio, std::vector<std::pair<int, unsigned long>> *log, int result = NOTIFY_OK)
{
	return probe{{probe_call, nullptr, prio}, id, result, log};
}

class NotifierTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::shutdown::reset();
		host::printk_clear();
	}
	std::vector<std::pair<int, unsigned long>> log;
};

TEST_F(NotifierTest, PriorityOrderKeepsRegistrationOrderAmongEquals)
{
	RAW_NOTIFIER_HEAD(chain);
	probe a = make(1, 0, &log), b = make(2, 10, &log), c = make(3, 0, &log), d = make(4, -5, &log);
	for (probe *p : {&a, &b, &d, &c})
		ASSERT_EQ(raw_notifier_chain_register(&chain, &p->nb), 0);
	EXPECT_EQ(raw_notifier_call_chain(&chain, 7, nullptr), NOTIFY_OK);
	std::vector<std::pair<int, unsigned long>> want = {{2, 7}, {1, 7}, {3, 7}, {4, 7}};
	EXPECT_EQ(log, want);
}

TEST_F(NotifierTest, DuplicateRegistrationWarnsAndLeavesChainAlone)
{
	ATOMIC_NOTIFIER_HEAD(chain);
	probe a = make(1, 0, &log), b = make(2, 0, &log);
	ASSERT_EQ(atomic_notifier_chain_register(&chain, &a.nb), 0);
	ASSERT_EQ(atomic_notifier_chain_register(&chain, &b.nb), 0);
	const int warns = host::warn_count();
	EXPECT_EQ(atomic_notifier_chain_register(&chain, &a.nb), -EEXIST);
	EXPECT_EQ(host::warn_count(), warns + 1);
	EXPECT_NE(strstr(host::printk_log(), "already registered"), nullptr);
	atomic_notifier_call_chain(&chain, 1, nullptr);
	std::vector<std::pair<int, unsigned long>> want = {{1, 1}, {2, 1}};
	EXPECT_EQ(log, want);
}

TEST_F(NotifierTest, UniquePriorityAndMissingEntry)
{
	ATOMIC_NOTIFIER_HEAD(chain);
	probe a = make(1, 5, &log), b = make(2, 5, &log), c = make(3, 0, &log);
	ASSERT_EQ(atomic_notifier_chain_register_unique_prio(&chain, &a.nb), 0);
	EXPECT_EQ(atomic_notifier_chain_register_unique_prio(&chain, &b.nb), -EBUSY);
	EXPECT_EQ(atomic_notifier_chain_unregister(&chain, &c.nb), -ENOENT);
	EXPECT_EQ(atomic_notifier_chain_unregister(&chain, &a.nb), 0);
	EXPECT_TRUE(atomic_notifier_call_chain_is_empty(&chain));
}

TEST_F(NotifierTest, StopBitEndsTheCallAndErrorsRoundTrip)
{
	RAW_NOTIFIER_HEAD(chain);
	probe a = make(1, 2, &log), b = make(2, 1, &log, notifier_from_errno(-EINVAL)), c = make(3, 0, &log);
	for (probe *p : {&a, &b, &c})
		raw_notifier_chain_register(&chain, &p->nb);
	const int ret = raw_notifier_call_chain(&chain, 0, nullptr);
	EXPECT_EQ(ret, 0x8017);
	EXPECT_EQ(notifier_to_errno(ret), -EINVAL);
	EXPECT_EQ(log.size(), 2u);
	EXPECT_EQ(notifier_to_errno(NOTIFY_OK), 0);
	EXPECT_EQ(notifier_to_errno(NOTIFY_BAD), -1);
	EXPECT_EQ(notifier_from_errno(0), NOTIFY_OK);
}

TEST_F(NotifierTest, RobustCallRollsBackTheEntriesBeforeTheFailure)
{
	BLOCKING_NOTIFIER_HEAD(chain);
	probe a = make(1, 3, &log), b = make(2, 2, &log), c = make(3, 1, &log, NOTIFY_BAD), d = make(4, 0, &log);
	for (probe *p : {&a, &b, &c, &d})
		blocking_notifier_chain_register(&chain, &p->nb);
	EXPECT_EQ(blocking_notifier_call_chain_robust(&chain, 10, 20, nullptr), NOTIFY_BAD);
	std::vector<std::pair<int, unsigned long>> want = {{1, 10}, {2, 10}, {3, 10}, {1, 20}, {2, 20}};
	EXPECT_EQ(log, want);
}

TEST_F(NotifierTest, EmptyBlockingChainLeavesTheSemaphoreAlone)
{
	BLOCKING_NOTIFIER_HEAD(chain);
	EXPECT_EQ(blocking_notifier_call_chain(&chain, 1, nullptr), NOTIFY_DONE);
	EXPECT_EQ(blocking_notifier_call_chain_robust(&chain, 1, 2, nullptr), NOTIFY_DONE);
	EXPECT_EQ(host::shutdown::rwsem_reads(), 0);
	probe a = make(1, 0, &log);
	blocking_notifier_chain_register(&chain, &a.nb);
	blocking_notifier_call_chain(&chain, 1, nullptr);
	EXPECT_EQ(host::shutdown::rwsem_reads(), 1);
}

// A raw-chain callback may unlink itself: the walk goes on with the next one.
int unlink_self(struct notifier_entry *nb, unsigned long, void *data)
{
	raw_notifier_chain_unregister(static_cast<struct raw_notifier_head *>(data), nb);
	return NOTIFY_OK;
}

TEST_F(NotifierTest, CallbackUnlinkingItselfDoesNotCutTheWalk)
{
	RAW_NOTIFIER_HEAD(chain);
	struct notifier_entry self = {unlink_self, nullptr, 10};
	probe b = make(2, 0, &log);
	raw_notifier_chain_register(&chain, &self);
	raw_notifier_chain_register(&chain, &b.nb);
	raw_notifier_call_chain(&chain, 1, &chain);
	EXPECT_EQ(log.size(), 1u);
	log.clear();
	raw_notifier_call_chain(&chain, 2, &chain);
	std::vector<std::pair<int, unsigned long>> want = {{2, 2}};
	EXPECT_EQ(log, want);
}

void note_rcu(struct rcu_callback *) {}

TEST_F(NotifierTest, AtomicRemovalWaitsForAGracePeriod)
{
	ATOMIC_NOTIFIER_HEAD(chain);
	probe a = make(1, 0, &log);
	atomic_notifier_chain_register(&chain, &a.nb);
	struct rcu_callback cb;
	call_rcu(&cb, note_rcu);
	ASSERT_EQ(host::rcu_pending(), 1);
	EXPECT_EQ(atomic_notifier_chain_unregister(&chain, &a.nb), 0);
	EXPECT_EQ(host::rcu_pending(), 0);
}

// A reader inside an SRCU or blocking call holds removal back until it is done.
std::atomic<bool> in_call, may_leave;
int slow_call(struct notifier_entry *, unsigned long, void *)
{
	in_call = true;
	while (!may_leave)
		std::this_thread::yield();
	return NOTIFY_OK;
}

template <typename Head, typename Call, typename Unreg>
void removal_waits_for_reader(Head *chain, Call call, Unreg unreg, struct notifier_entry *nb)
{
	in_call = false;
	may_leave = false;
	std::thread reader([&] { call(chain, 1, nullptr); });
	while (!in_call)
		std::this_thread::yield();
	std::atomic<bool> removed{false};
	std::thread remover([&] {
		EXPECT_EQ(unreg(chain, nb), 0);
		removed = true;
	});
	for (int i = 0; i < 200; i++)
		std::this_thread::yield();
	EXPECT_FALSE(removed);
	may_leave = true;
	reader.join();
	remover.join();
	EXPECT_TRUE(removed);
}

TEST_F(NotifierTest, SrcuRemovalWaitsForReaders)
{
	struct srcu_notifier_head chain;
	srcu_init_notifier_head(&chain);
	struct notifier_entry nb = {slow_call, nullptr, 0};
	ASSERT_EQ(srcu_notifier_chain_register(&chain, &nb), 0);
	// Once the system runs, removal waits for the readers.
	system_state = SYSTEM_RUNNING;
	removal_waits_for_reader(&chain, srcu_notifier_call_chain, srcu_notifier_chain_unregister, &nb);
	system_state = SYSTEM_BOOTING;
	EXPECT_EQ(host::shutdown::srcu_syncs(), 1);
	EXPECT_EQ(srcu_notifier_call_chain(&chain, 1, nullptr), NOTIFY_DONE);
}

TEST_F(NotifierTest, BlockingRemovalWaitsForReaders)
{
	BLOCKING_NOTIFIER_HEAD(chain);
	struct notifier_entry nb = {slow_call, nullptr, 0};
	ASSERT_EQ(blocking_notifier_chain_register(&chain, &nb), 0);
	// Once the system runs, the semaphore guards the chain.
	system_state = SYSTEM_RUNNING;
	removal_waits_for_reader(&chain, blocking_notifier_call_chain, blocking_notifier_chain_unregister, &nb);
	system_state = SYSTEM_BOOTING;
	EXPECT_EQ(host::shutdown::rwsem_writes(), 1);
}

} // namespace
