// Queued spinlocks and reader-writer locks, with test threads as processors.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/irqflags.h>
#include <kavro/preempt.h>
#include <kavro/spinlock.h>
#include "bits_services.h"

namespace {

constexpr int kThreads = 4;
// Enough hand-offs to expose a lost update; the threads run under a user-mode
// emulator on a shared machine, where a descheduled lock holder stalls the
// rest, so far more rounds only add time.
constexpr long kRounds = 200000;

TEST(QueuedSpinlock, FourProcessorsKeepExactTotals)
{
	DEFINE_SPINLOCK(lock);
	DEFINE_RWLOCK(rw);
	long plain = 0, written = 0;
	std::atomic<long> torn_reads{0};
	std::vector<std::thread> cpus;

	for (int cpu = 0; cpu < kThreads; cpu++) {
		cpus.emplace_back([&, cpu] {
			host::set_this_cpu(cpu);
			for (long i = 0; i < kRounds; i++) {
				spin_lock(&lock);
				long v = plain;
				plain = v + 1;
				spin_unlock(&lock);

				if (i & 3) {
					write_lock(&rw);
					long w = written;
					written = w + 1;
					write_unlock(&rw);
				} else {
					read_lock(&rw);
					long a = written;
					long b = written;
					if (a != b)
						torn_reads++;
					read_unlock(&rw);
				}
			}
		});
	}
	for (auto &t : cpus)
		t.join();
	host::set_this_cpu(0);

	EXPECT_EQ(plain, kThreads * kRounds);
	EXPECT_EQ(written, kThreads * (kRounds - kRounds / 4));
	EXPECT_EQ(torn_reads.load(), 0);
	EXPECT_EQ(lock.val, 0u);
	EXPECT_EQ(rw.lock_counts, 0u);
	EXPECT_EQ(rw.queue_lock.val, 0u);
}

TEST(QueuedSpinlock, TrylockAndWordLayout)
{
	DEFINE_SPINLOCK(lock);
	EXPECT_TRUE(spin_trylock(&lock));
	EXPECT_EQ(lock.val, 1u);
	EXPECT_FALSE(spin_trylock(&lock));
	EXPECT_FALSE(spin_is_contended(&lock));
	spin_unlock(&lock);
	EXPECT_EQ(lock.val, 0u);

	// A word showing a waiter makes trylock fail without a retry.
	lock.val = _Q_PENDING_VAL;
	EXPECT_FALSE(spin_trylock(&lock));
	EXPECT_TRUE(spin_is_contended(&lock));
	EXPECT_EQ(lock.val, _Q_PENDING_VAL);
}

// A second contender becomes the pending waiter: it takes the lock with one
// store of the low half and never touches the tail.
TEST(QueuedSpinlock, PendingWaiterTakesOverWithoutQueueing)
{
	DEFINE_SPINLOCK(lock);
	std::atomic<bool> got{false};
	spin_lock(&lock);
	std::thread t([&] {
		host::set_this_cpu(1);
		spin_lock(&lock);
		got = true;
	});
	while ((__atomic_load_n(&lock.val, __ATOMIC_ACQUIRE) & _Q_PENDING_VAL) == 0)
		std::this_thread::yield();
	EXPECT_EQ(lock.val & _Q_TAIL_MASK, 0u);
	EXPECT_FALSE(got.load());
	spin_unlock(&lock);
	t.join();
	EXPECT_TRUE(got.load());
	EXPECT_EQ(lock.val, _Q_LOCKED_VAL);
	spin_unlock(&lock);
}

// A third contender queues with its processor and node in the tail; when
// the last waiter takes the lock the tail is cleared.
TEST(QueuedSpinlock, ThirdContenderQueuesAndClearsTail)
{
	DEFINE_SPINLOCK(lock);
	std::atomic<int> order{0};
	int second = -1, third = -1;
	spin_lock(&lock);
	std::thread t2([&] {
		host::set_this_cpu(1);
		spin_lock(&lock);
		second = order++;
		spin_unlock(&lock);
	});
	while (!(__atomic_load_n(&lock.val, __ATOMIC_ACQUIRE) & _Q_PENDING_VAL))
		std::this_thread::yield();
	std::thread t3([&] {
		host::set_this_cpu(2);
		spin_lock(&lock);
		third = order++;
		spin_unlock(&lock);
	});
	while (!(__atomic_load_n(&lock.val, __ATOMIC_ACQUIRE) & _Q_TAIL_MASK))
		std::this_thread::yield();
	EXPECT_EQ(lock.val & _Q_TAIL_MASK, (2u + 1) << _Q_TAIL_CPU_OFFSET);
	spin_unlock(&lock);
	t2.join();
	t3.join();
	EXPECT_EQ(second, 0);
	EXPECT_EQ(third, 1);
	EXPECT_EQ(lock.val, 0u);
}

TEST(QueuedRwlock, TrylocksFollowTheWord)
{
	DEFINE_RWLOCK(rw);
	EXPECT_TRUE(read_trylock(&rw));
	EXPECT_TRUE(read_trylock(&rw));
	EXPECT_EQ(rw.lock_counts, 2 * _QR_BIAS);
	EXPECT_FALSE(write_trylock(&rw));
	read_unlock(&rw);
	read_unlock(&rw);
	EXPECT_TRUE(write_trylock(&rw));
	EXPECT_EQ(rw.lock_counts, _QW_LOCKED);
	EXPECT_FALSE(read_trylock(&rw));
	EXPECT_EQ(rw.lock_counts, _QW_LOCKED); // a failed trylock leaves no count
	write_unlock(&rw);

	// A waiting writer keeps trylocking readers out.
	rw.lock_counts = _QW_WAITING;
	EXPECT_FALSE(read_trylock(&rw));
	EXPECT_EQ(rw.lock_counts, _QW_WAITING);
}

// A writer that finds readers announces itself; a task-context reader then
// waits behind it while an interrupt-context reader gets in.
TEST(QueuedRwlock, WaitingWriterStopsTaskReadersNotInterruptReaders)
{
	DEFINE_RWLOCK(rw);
	std::atomic<bool> writer_in{false}, task_reader_in{false};
	read_lock(&rw);
	std::thread w([&] {
		host::set_this_cpu(1);
		write_lock(&rw);
		writer_in = true;
		write_unlock(&rw);
	});
	while (!(__atomic_load_n(&rw.lock_counts, __ATOMIC_ACQUIRE) & _QW_WAITING))
		std::this_thread::yield();

	std::thread irq_reader([&] {
		host::set_this_cpu(2);
		__preempt_count_add(HARDIRQ_OFFSET);
		read_lock(&rw);
		read_unlock(&rw);
		__preempt_count_sub(HARDIRQ_OFFSET);
	});
	irq_reader.join();
	EXPECT_FALSE(writer_in.load());

	std::thread task_reader([&] {
		host::set_this_cpu(3);
		read_lock(&rw);
		task_reader_in = true;
		read_unlock(&rw);
	});
	for (int i = 0; i < 1000; i++)
		std::this_thread::yield();
	EXPECT_FALSE(task_reader_in.load());
	read_unlock(&rw);
	w.join();
	task_reader.join();
	EXPECT_TRUE(writer_in.load());
	EXPECT_TRUE(task_reader_in.load());
	EXPECT_EQ(rw.lock_counts, 0u);
}

TEST(QueuedSpinlock, IrqrestoreKeepsDisabledFlags)
{
	DEFINE_SPINLOCK(lock);
	unsigned long flags;
	arch_local_irq_disable();
	spin_lock_irqsave(&lock, flags);
	spin_unlock_irqrestore(&lock, flags);
	EXPECT_TRUE(arch_irqs_disabled());
	arch_local_irq_enable();
	spin_lock_irqsave(&lock, flags);
	EXPECT_TRUE(arch_irqs_disabled());
	spin_unlock_irqrestore(&lock, flags);
	EXPECT_FALSE(arch_irqs_disabled());

	unsigned int before = preempt_count_word();
	spin_lock_bh(&lock);
	EXPECT_EQ(preempt_count_word(), before + SOFTIRQ_DISABLE_OFFSET);
	EXPECT_FALSE(_raw_spin_trylock_bh(&lock));
	EXPECT_EQ(preempt_count_word(), before + SOFTIRQ_DISABLE_OFFSET);
	spin_unlock_bh(&lock);
	EXPECT_EQ(preempt_count_word(), before);
}

} // namespace

namespace {

// The paravirt slow path with a wait that returns once the byte changed (or
// after a while, as a hypervisor may) and a kick that counts.
std::atomic<long> kicks;
void test_wait(u8 *ptr, u8 val)
{
	for (int i = 0; i < 200 && __atomic_load_n(ptr, __ATOMIC_ACQUIRE) == val; i++)
		std::this_thread::yield();
}
void test_kick(int cpu) { kicks++; }

TEST(ParavirtSpinlock, FourProcessorsKeepExactTotals)
{
	__pv_init_lock_hash();
	struct pv_lock_ops saved = pv_lock_ops;
	pv_lock_ops.queued_spin_lock_slowpath = __pv_queued_spin_lock_slowpath;
	pv_lock_ops.queued_spin_unlock = __pv_queued_spin_unlock;
	pv_lock_ops.wait = test_wait;
	pv_lock_ops.kick = test_kick;
	EXPECT_FALSE(pv_is_native_spin_unlock());

	DEFINE_SPINLOCK(lock);
	long total = 0;
	constexpr long rounds = 100000;
	std::vector<std::thread> cpus;
	for (int cpu = 0; cpu < kThreads; cpu++) {
		cpus.emplace_back([&, cpu] {
			host::set_this_cpu(cpu);
			for (long i = 0; i < rounds; i++) {
				spin_lock(&lock);
				long v = total;
				if ((i & 255) == 0)
					std::this_thread::yield(); // let waiters give up spinning
				total = v + 1;
				spin_unlock(&lock);
			}
		});
	}
	for (auto &t : cpus)
		t.join();
	host::set_this_cpu(0);
	pv_lock_ops = saved;
	EXPECT_TRUE(pv_is_native_spin_unlock());
	EXPECT_EQ(total, kThreads * rounds);
	EXPECT_EQ(lock.val, 0u);
}

// An unlock that finds a locked byte other than 1 or 3 warns and leaves
// the word alone.
TEST(ParavirtSpinlock, CorruptedLockByteIsReportedNotChanged)
{
	DEFINE_SPINLOCK(lock);
	lock.val = 0x7;
	__pv_queued_spin_unlock(&lock);
	EXPECT_EQ(lock.val, 0x7u);
}

} // namespace
