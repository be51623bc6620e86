// The per-CPU read-write semaphore with test threads as processors. The
// RCU-sync switch is modelled here with real grace periods: a grace period
// ends once every reader thread has passed a quiescent point (between two
// of its read sections), as a context switch would be in the kernel.
#include <atomic>
#include <mutex>
#include <string.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/percpu_rwsem.h>
#include <kavro/task_struct.h>
#include "bits_services.h"
#include "host_layer.h"

namespace {
constexpr int MAX_THREADS = 8;
thread_local struct task_struct *thread_task;
struct task_struct thread_tasks[MAX_THREADS];

std::atomic<unsigned long> qs_seq[MAX_THREADS];
std::atomic<bool> reader_online[MAX_THREADS];
std::mutex sync_lock;

void grace_period()
{
	unsigned long snap[MAX_THREADS];
	for (int i = 0; i < MAX_THREADS; i++)
		snap[i] = qs_seq[i].load();
	for (int i = 0; i < MAX_THREADS; i++)
		while (reader_online[i].load() && qs_seq[i].load() == snap[i])
			std::this_thread::yield();
}

bool is_test_task(struct task_struct *p) { return p >= &thread_tasks[0] && p < &thread_tasks[MAX_THREADS]; }

void become_task(int i, int cpu)
{
	memset(&thread_tasks[i], 0, sizeof(thread_tasks[i]));
	atomic_set(&thread_tasks[i].usage, 1);
	thread_task = &thread_tasks[i];
	host::set_this_cpu(cpu);
}
} // namespace

// The threads' own tasks; a wake-up of one only makes it runnable, and its
// wait loop (whose schedule returns at once on the host) sees the change.
extern "C" struct task_struct *__real__Z11get_currentv();
extern "C" struct task_struct *__wrap__Z11get_currentv()
{
	return thread_task ? thread_task : __real__Z11get_currentv();
}
extern "C" int __real__Z15wake_up_processP11task_struct(struct task_struct *p);
extern "C" int __wrap__Z15wake_up_processP11task_struct(struct task_struct *p)
{
	if (!is_test_task(p))
		return __real__Z15wake_up_processP11task_struct(p);
	__atomic_store_n(&p->__state, TASK_RUNNING, __ATOMIC_SEQ_CST);
	return 1;
}

// The RCU-sync switch, modelled.
void rcu_sync_init(struct rcu_sync *rsp) { memset(rsp, 0, sizeof(*rsp)); }
void rcu_sync_enter(struct rcu_sync *rsp)
{
	sync_lock.lock();
	bool first = rsp->gp_count++ == 0;
	if (first)
		__atomic_store_n(&rsp->gp_state, RCU_SYNC_ENTER, __ATOMIC_SEQ_CST);
	sync_lock.unlock();
	if (first) {
		grace_period();
		__atomic_store_n(&rsp->gp_state, RCU_SYNC_PASSED, __ATOMIC_SEQ_CST);
	}
	while (__atomic_load_n(&rsp->gp_state, __ATOMIC_SEQ_CST) != RCU_SYNC_PASSED)
		std::this_thread::yield();
}
void rcu_sync_exit(struct rcu_sync *rsp)
{
	std::lock_guard<std::mutex> g(sync_lock);
	if (--rsp->gp_count == 0)
		__atomic_store_n(&rsp->gp_state, RCU_SYNC_IDLE, __ATOMIC_SEQ_CST);
}
void rcu_sync_dtor(struct rcu_sync *rsp) { EXPECT_EQ(rsp->gp_count, 0); }

namespace {

TEST(PercpuRwsem, InitFailsWithoutMemoryAndFreeForgetsTheCounts)
{
	struct percpu_rwsem sem;
	host::fail_nth_alloc(1);
	EXPECT_EQ(percpu_init_rwsem(&sem), -ENOMEM);
	host::fail_nth_alloc(0);
	ASSERT_EQ(percpu_init_rwsem(&sem), 0);
	percpu_free_rwsem(&sem);
	EXPECT_EQ(sem.reader_counts, nullptr);
	percpu_free_rwsem(&sem); // a second free does nothing
}

// Readers may leave on another processor than they entered on: only the sum
// of the counts tells the writer whether readers remain.
TEST(PercpuRwsem, WriterWaitsForTheSumOfAllCountsAndExcludesReaders)
{
	static struct percpu_rwsem sem;
	ASSERT_EQ(percpu_init_rwsem(&sem), 0);
	std::atomic<int> stage{0};

	reader_online[0] = true;
	std::thread reader([&] {
		become_task(0, 1);
		percpu_down_read(&sem);
		EXPECT_TRUE(percpu_is_read_locked(&sem));
		host::set_this_cpu(2); // moved while holding it
		stage = 1;
		// Wait until the writer drains, passing quiescent points meanwhile.
		while (!__atomic_load_n(&sem.writer_task, __ATOMIC_SEQ_CST))
			qs_seq[0]++;
		stage = 2;
		percpu_up_read(&sem); // on processor 2, incremented on 1
		qs_seq[0]++;
		reader_online[0] = false;
	});
	std::thread writer([&] {
		become_task(1, 3);
		while (stage.load() != 1)
			std::this_thread::yield();
		percpu_down_write(&sem);
		EXPECT_EQ(stage.load(), 2); // returned only after the reader left
		EXPECT_FALSE(percpu_is_read_locked(&sem));
		std::thread([&] {
			become_task(2, 0);
			EXPECT_FALSE(percpu_down_read_trylock(&sem));
		}).join();
		percpu_up_write(&sem);
	});
	writer.join();
	reader.join();
	EXPECT_TRUE(percpu_down_read_trylock(&sem));
	percpu_up_read(&sem);
	percpu_free_rwsem(&sem);
}

// Three readers and a writer on four processors: the writer's
// read-modify-write of a plain counter is never lost, and no reader ever
// sees the writer inside or a value changing under it.
TEST(PercpuRwsem, ReadersAndAWriterKeepACounterExact)
{
	static struct percpu_rwsem sem;
	ASSERT_EQ(percpu_init_rwsem(&sem), 0);
	constexpr int WRITES = 300;
	constexpr int READERS = 3;
	static volatile long value;
	value = 0;
	std::atomic<int> writer_inside{0}, readers_inside{0}, violations{0};
	std::atomic<bool> done{false};
	std::atomic<long> reads{0};

	std::vector<std::thread> readers;
	for (int r = 0; r < READERS; r++) {
		reader_online[r] = true;
		readers.emplace_back([&, r] {
			become_task(r, r);
			int n = 0;
			while (!done.load()) {
				percpu_down_read(&sem);
				readers_inside++;
				if (writer_inside.load())
					violations++;
				long v = value;
				std::this_thread::yield();
				if (value != v)
					violations++;
				readers_inside--;
				// Every other section ends on another processor.
				if (++n & 1)
					host::set_this_cpu((r + 1) % 4);
				percpu_up_read(&sem);
				host::set_this_cpu(r);
				qs_seq[r]++;
				reads++;
			}
			reader_online[r] = false;
		});
	}
	std::thread writer([&] {
		become_task(READERS, 3);
		for (int i = 0; i < WRITES; i++) {
			percpu_down_write(&sem);
			writer_inside = 1;
			if (readers_inside.load())
				violations++;
			long v = value;
			std::this_thread::yield();
			value = v + 1;
			writer_inside = 0;
			percpu_up_write(&sem);
		}
		done = true;
	});
	writer.join();
	for (auto &t : readers)
		t.join();
	EXPECT_EQ(value, WRITES);
	EXPECT_EQ(violations.load(), 0);
	EXPECT_GT(reads.load(), 0);
	EXPECT_FALSE(percpu_is_read_locked(&sem));
	EXPECT_TRUE(list_empty(&sem.waiters.head));
	percpu_free_rwsem(&sem);
}

} // namespace
