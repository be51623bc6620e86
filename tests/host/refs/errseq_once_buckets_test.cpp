// Error sequence cursors, run-once blocks and bucket lock arrays.
#include <limits.h>
#include <stdint.h>
#include <string>

#include <gtest/gtest.h>

#include <kavro/bucket_locks.h>
#include <kavro/errseq.h>
#include <kavro/module.h>
#include <kavro/mutex.h>
#include <kavro/once.h>
#include <kavro/workqueue.h>
#include "bits_services.h"
#include "hashq_services.h"
#include "host_layer.h"
#include "textsvc_services.h"

namespace {

TEST(Errseq, FirstErrorReachesAReaderThatSampledBeforeIt)
{
	errseq_t word = 0;
	errseq_t since = errseq_sample(&word);
	EXPECT_EQ(since, 0u);

	EXPECT_EQ(errseq_set(&word, -5), 5u) << "the counter stays while nobody looked";
	EXPECT_EQ(word, 5u);
	EXPECT_EQ(errseq_sample(&word), 0u) << "an unseen error is still news to a new reader";
	EXPECT_EQ(errseq_check(&word, 0), -5);
	EXPECT_EQ(errseq_check(&word, word), 0);

	// More errors before anyone looked only replace the number.
	EXPECT_EQ(errseq_set(&word, -28), 28u);
	EXPECT_EQ(word, 28u);

	EXPECT_EQ(errseq_check_and_advance(&word, &since), -28);
	EXPECT_EQ(word, 28u | ERRSEQ_SEEN);
	EXPECT_EQ(since, word);
	EXPECT_EQ(errseq_check_and_advance(&word, &since), 0) << "each error is reported once";
	EXPECT_EQ(errseq_sample(&word), word) << "a seen error is not reported to new readers";
}

TEST(Errseq, EveryReaderLearnsOfEachNewErrorOnce)
{
	errseq_t word = 0;
	errseq_t a = errseq_sample(&word), b = errseq_sample(&word);

	for (int round = 0; round < 3; round++) {
		const int err = -(5 + round);
		const errseq_t before = word;
		errseq_set(&word, err);
		if (round > 0) {
			EXPECT_EQ(word & ~(ERRSEQ_MAX_ERRNO | ERRSEQ_SEEN),
				  (before & ~(ERRSEQ_MAX_ERRNO | ERRSEQ_SEEN)) + ERRSEQ_CTR_INC)
				<< "an error after a seen one advances the counter";
		}
		// The same number again: the word differs from every copy, so it
		// is still news.
		EXPECT_EQ(errseq_check_and_advance(&word, &a), err) << "round " << round;
		EXPECT_EQ(errseq_check_and_advance(&word, &a), 0);
		EXPECT_EQ(errseq_check(&word, b), err);
		EXPECT_EQ(errseq_check_and_advance(&word, &b), err);
		EXPECT_EQ(errseq_check_and_advance(&word, &b), 0);
	}

	// The same error again after it was seen is a new event.
	errseq_set(&word, -7);
	EXPECT_EQ(errseq_check_and_advance(&word, &a), -7);
}

TEST(Errseq, OutOfRangeErrorsWarnAndChangeNothing)
{
	const int bad[] = {0, -4096, 1, 4095, INT_MIN, INT_MAX};
	errseq_t word = 3u | ERRSEQ_SEEN | ERRSEQ_CTR_INC;
	const errseq_t start = word;

	for (int err : bad) {
		host::printk_clear();
		const int warns = host::warn_count();
		EXPECT_EQ(errseq_set(&word, err), start) << err;
		EXPECT_EQ(word, start) << err;
		EXPECT_EQ(host::warn_count(), warns + 1) << err;
		EXPECT_NE(std::string(host::printk_log()).find("err = " + std::to_string(err) + "\n"), std::string::npos);
	}
	EXPECT_EQ(errseq_set(&word, -4095), (start & ~(ERRSEQ_MAX_ERRNO | ERRSEQ_SEEN)) + ERRSEQ_CTR_INC + 4095);
}

int once_runs;
void bump(int by) { once_runs += by; }

bool run_block() { return DO_ONCE(bump, 1); }
bool run_sleepable_block() { return DO_ONCE_SLEEPABLE(bump, 10); }

class Once : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::run_pending_work();
		once_runs = 0;
		allocs = host::live_allocations();
	}
	void TearDown() override
	{
		host::run_pending_work();
		host::fail_nth_alloc(0);
		EXPECT_EQ(host::live_allocations(), allocs);
	}
	long allocs = 0;
};

// One test drives both macro blocks, since a block runs once per process.
TEST_F(Once, BlocksRunOnceAndTheirKeysGoOffLater)
{
	EXPECT_TRUE(run_block());
	EXPECT_FALSE(run_block());
	EXPECT_EQ(once_runs, 1);
	EXPECT_EQ(host::pending_work(), 1) << "the key is switched off from a work item";
	EXPECT_EQ(host::last_work_cpu(), WORK_CPU_UNBOUND);
	EXPECT_EQ(host::run_pending_work(), 1);
	EXPECT_FALSE(run_block());
	EXPECT_EQ(once_runs, 1);

	EXPECT_TRUE(run_sleepable_block());
	EXPECT_FALSE(run_sleepable_block());
	EXPECT_EQ(once_runs, 11);
	EXPECT_EQ(host::run_pending_work(), 1);
	EXPECT_FALSE(run_sleepable_block());
}

TEST_F(Once, DoneFlagKeyAndModuleReference)
{
	struct module mod = {};
	bool done = false;
	struct static_key key = STATIC_KEY_INIT_TRUE;
	unsigned long flags;

	ASSERT_TRUE(__do_once_start(&done, &flags));
	__do_once_done(&done, &key, &flags, &mod);
	EXPECT_TRUE(done);
	EXPECT_EQ(host::module_refs(&mod), 1) << "the key's module stays until the work ran";
	EXPECT_TRUE(static_key_enabled(&key));
	EXPECT_FALSE(__do_once_start(&done, &flags)) << "the lock is given back";

	EXPECT_EQ(host::run_pending_work(), 1);
	EXPECT_FALSE(static_key_enabled(&key));
	EXPECT_EQ(host::module_refs(&mod), 0);

	// The sleepable pair leaves the mutex free either way.
	bool sdone = false;
	struct static_key skey = STATIC_KEY_INIT_TRUE;
	ASSERT_TRUE(__do_once_sleepable_start(&sdone));
	__do_once_sleepable_done(&sdone, &skey, nullptr);
	EXPECT_FALSE(__do_once_sleepable_start(&sdone));
	EXPECT_FALSE(__do_once_sleepable_start(&sdone));
	host::run_pending_work();
	EXPECT_FALSE(static_key_enabled(&skey));
}

TEST_F(Once, NoWorkRecordLeavesTheKeyOnButTheBlockDone)
{
	struct module mod = {};
	bool done = false;
	struct static_key key = STATIC_KEY_INIT_TRUE;
	unsigned long flags;

	ASSERT_TRUE(__do_once_start(&done, &flags));
	host::fail_nth_alloc(1);
	__do_once_done(&done, &key, &flags, &mod);
	host::fail_nth_alloc(0);
	EXPECT_EQ(host::pending_work(), 0);
	EXPECT_EQ(host::module_refs(&mod), 0);
	EXPECT_TRUE(static_key_enabled(&key));
	EXPECT_FALSE(__do_once_start(&done, &flags));
}

class BucketLocks : public ::testing::Test {
protected:
	void TearDown() override
	{
		host::set_cpus(0xf, 0xf, 0xf, 4);
		host::fail_nth_alloc(0);
	}
};

TEST_F(BucketLocks, SizedFromTheProcessorCount)
{
	struct {
		unsigned long possible;
		size_t max_size;
		unsigned int mult;
		unsigned int count;
	} const cases[] = {
		{0xf, 64, 2, 8},
		{0xf, 64, 0, 64},
		{0xf, 5, 2, 5},     // capped by the maximum, not a power of two
		{0x7, 64, 2, 6},    // three processors
		{0x1, 64, 1, 1},
		{0xf, 64, 1u << 30, 64}, // the product must not wrap
		{0xf, 0, 0, 1},     // never an empty array
	};
	for (const auto &c : cases) {
		host::set_cpus(c.possible, c.possible, c.possible, 4);
		spinlock_word *locks = nullptr;
		unsigned int mask = 12345;
		const long allocs = host::live_allocations();
		ASSERT_EQ(alloc_bucket_spinlocks(&locks, &mask, c.max_size, c.mult, GFP_KERNEL), 0);
		EXPECT_EQ(mask, c.count - 1) << c.max_size << " x" << c.mult;
		// Every hash lands on an unlocked lock inside the array.
		for (u32 hash : {0u, 1u, 7u, 0x55555555u, 0xffffffffu}) {
			EXPECT_LT(hash & mask, c.count);
			EXPECT_FALSE(spin_is_locked(&locks[hash & mask]));
		}
		EXPECT_FALSE(spin_is_locked(&locks[c.count - 1]));
		free_bucket_spinlocks(locks);
		EXPECT_EQ(host::live_allocations(), allocs);
	}
}

TEST_F(BucketLocks, FailuresLeaveTheOutputsAlone)
{
	spinlock_word *locks = nullptr;
	unsigned int mask = 77;
	const long allocs = host::live_allocations();

	host::fail_nth_alloc(1);
	EXPECT_EQ(alloc_bucket_spinlocks(&locks, &mask, 64, 2, GFP_KERNEL), -12);
	host::fail_nth_alloc(0);
	EXPECT_EQ(locks, nullptr);
	EXPECT_EQ(mask, 77u);

	// A byte size beyond the address space is refused before allocating.
	EXPECT_EQ(alloc_bucket_spinlocks(&locks, &mask, SIZE_MAX / 2, 0, GFP_KERNEL), -12);
	EXPECT_EQ(locks, nullptr);
	EXPECT_EQ(host::live_allocations(), allocs);
}

} // namespace
