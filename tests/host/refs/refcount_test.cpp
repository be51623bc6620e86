// Saturating reference counts and the decrements that take a lock when the
// count drops to zero.
//
// Each one-time warning is provoked by one test only, so the tests hold
// whether they run in one process or one each.
#include <limits.h>
#include <string>

#include <gtest/gtest.h>

#include <kavro/mutex.h>
#include <kavro/refcount.h>
#include <kavro/spinlock.h>
#include "host_layer.h"

namespace {

constexpr unsigned int SATURATED = 0xc0000000u;

int occurrences(const char *needle)
{
	std::string log = host::printk_log();
	int n = 0;
	for (size_t pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1))
		n++;
	return n;
}

class Refcount : public ::testing::Test {
protected:
	void SetUp() override { host::printk_clear(); }
};

TEST_F(Refcount, OverflowSaturatesOnceAndStaysSilent)
{
	refcount_t r = REFCOUNT_INIT(INT_MAX);
	const int warns = host::warn_count();

	refcount_inc(&r);
	EXPECT_EQ(refcount_read(&r), SATURATED);
	EXPECT_EQ(occurrences("refcount_t: saturated; leaking memory.\n"), 1);
	EXPECT_EQ(host::warn_count(), warns + 1);

	// Whatever the holders do now, the count stays parked and nobody frees.
	refcount_inc(&r);
	refcount_add(5, &r);
	refcount_dec(&r);
	EXPECT_FALSE(refcount_dec_and_test(&r));
	EXPECT_FALSE(refcount_sub_and_test(3, &r));
	EXPECT_TRUE(refcount_inc_not_zero(&r));
	EXPECT_EQ(refcount_read(&r), SATURATED);
	EXPECT_EQ(host::warn_count(), warns + 1) << "a saturated count is reported once";
	EXPECT_EQ(occurrences("refcount_t:"), 1);
}

TEST_F(Refcount, AdditionOnZeroIsUseAfterFree)
{
	refcount_t r = REFCOUNT_INIT(0);

	refcount_inc(&r);
	EXPECT_EQ(refcount_read(&r), SATURATED) << "a released object must not come back to life";
	EXPECT_EQ(occurrences("refcount_t: addition on 0; use-after-free.\n"), 1);
}

TEST_F(Refcount, IncNotZeroRefusesZeroAndSaturatesOnOverflow)
{
	refcount_t r = REFCOUNT_INIT(0);
	EXPECT_FALSE(refcount_inc_not_zero(&r));
	EXPECT_EQ(refcount_read(&r), 0u);
	EXPECT_EQ(host::printk_log(), std::string());

	refcount_set(&r, 7);
	EXPECT_TRUE(refcount_add_not_zero(3, &r));
	EXPECT_EQ(refcount_read(&r), 10u);

	refcount_set(&r, INT_MAX);
	EXPECT_TRUE(refcount_inc_not_zero(&r));
	EXPECT_EQ(refcount_read(&r), SATURATED);
	EXPECT_EQ(occurrences("refcount_t: saturated; leaking memory.\n"), 1);
}

TEST_F(Refcount, DecrementBelowZeroIsUseAfterFree)
{
	refcount_t r = REFCOUNT_INIT(2);
	EXPECT_FALSE(refcount_dec_and_test(&r));
	EXPECT_TRUE(refcount_dec_and_test(&r)) << "the last put tells the caller to free";
	EXPECT_EQ(refcount_read(&r), 0u);

	EXPECT_FALSE(refcount_dec_and_test(&r)) << "a put after the free must not free again";
	EXPECT_EQ(refcount_read(&r), SATURATED);
	EXPECT_EQ(occurrences("refcount_t: underflow; use-after-free.\n"), 1);
}

TEST_F(Refcount, PlainDecrementMustNotReachZero)
{
	refcount_t r = REFCOUNT_INIT(2);
	refcount_dec(&r);
	EXPECT_EQ(refcount_read(&r), 1u);
	EXPECT_EQ(host::printk_log(), std::string());

	refcount_dec(&r);
	EXPECT_EQ(refcount_read(&r), SATURATED);
	EXPECT_EQ(occurrences("refcount_t: decrement hit 0; leaking memory.\n"), 1);
}

TEST_F(Refcount, UnknownSaturationKind)
{
	refcount_t r = REFCOUNT_INIT(3);
	refcount_warn_saturate(&r, static_cast<enum refcount_saturation_type>(9));
	EXPECT_EQ(refcount_read(&r), SATURATED);
	EXPECT_EQ(occurrences("refcount_t: unknown saturation event!?.\n"), 1);
}

TEST_F(Refcount, DecIfOne)
{
	refcount_t r = REFCOUNT_INIT(2);
	EXPECT_FALSE(refcount_dec_if_one(&r));
	EXPECT_EQ(refcount_read(&r), 2u);
	refcount_set(&r, 1);
	EXPECT_TRUE(refcount_dec_if_one(&r));
	EXPECT_EQ(refcount_read(&r), 0u);
	EXPECT_FALSE(refcount_dec_if_one(&r));
	EXPECT_EQ(refcount_read(&r), 0u);
}

TEST_F(Refcount, DecNotOne)
{
	struct {
		unsigned int start;
		bool result;
		unsigned int after;
	} const cases[] = {
		{5, true, 4},
		{2, true, 1},
		{1, false, 1},
		{SATURATED, true, SATURATED},
	};
	for (const auto &c : cases) {
		refcount_t r = REFCOUNT_INIT(static_cast<int>(c.start));
		EXPECT_EQ(refcount_dec_not_one(&r), c.result) << std::hex << c.start;
		EXPECT_EQ(refcount_read(&r), c.after) << std::hex << c.start;
	}
	EXPECT_EQ(host::printk_log(), std::string());

	refcount_t r = REFCOUNT_INIT(0);
	EXPECT_TRUE(refcount_dec_not_one(&r));
	EXPECT_EQ(refcount_read(&r), 0u);
	EXPECT_EQ(occurrences("refcount_t: underflow; use-after-free.\n"), 1);
}

TEST_F(Refcount, DecAndLockTakesTheLockOnlyForTheLastReference)
{
	DEFINE_SPINLOCK(lock);
	refcount_t r = REFCOUNT_INIT(2);

	EXPECT_FALSE(refcount_dec_and_lock(&r, &lock));
	EXPECT_FALSE(spin_is_locked(&lock));
	EXPECT_EQ(refcount_read(&r), 1u);

	EXPECT_TRUE(refcount_dec_and_lock(&r, &lock));
	EXPECT_TRUE(spin_is_locked(&lock)) << "the caller unlinks the object under the lock";
	EXPECT_EQ(refcount_read(&r), 0u);
	spin_unlock(&lock);

	unsigned long flags = 0;
	refcount_set(&r, 2);
	EXPECT_FALSE(refcount_dec_and_lock_irqsave(&r, &lock, &flags));
	EXPECT_FALSE(spin_is_locked(&lock));
	EXPECT_TRUE(refcount_dec_and_lock_irqsave(&r, &lock, &flags));
	EXPECT_TRUE(spin_is_locked(&lock));
	spin_unlock_irqrestore(&lock, flags);

	struct mutex m;
	mutex_init(&m);
	refcount_set(&r, 2);
	EXPECT_FALSE(refcount_dec_and_mutex_lock(&r, &m));
	EXPECT_FALSE(mutex_is_locked(&m));
	EXPECT_TRUE(refcount_dec_and_mutex_lock(&r, &m));
	EXPECT_TRUE(mutex_is_locked(&m));
	EXPECT_EQ(refcount_read(&r), 0u);
	mutex_unlock(&m);

	// A saturated count never reaches the lock.
	refcount_set(&r, static_cast<int>(SATURATED));
	EXPECT_FALSE(refcount_dec_and_lock(&r, &lock));
	EXPECT_FALSE(spin_is_locked(&lock));
	EXPECT_EQ(refcount_read(&r), SATURATED);
}

TEST_F(Refcount, AtomicDecAndLockFamily)
{
	using plain_fn = int (*)(atomic_t *, spinlock_word *);
	using irqsave_fn = int (*)(atomic_t *, spinlock_word *, unsigned long *);
	const plain_fn plain[] = {_atomic_dec_and_lock, _atomic_dec_and_raw_lock};
	const irqsave_fn irqsave[] = {_atomic_dec_and_lock_irqsave, _atomic_dec_and_raw_lock_irqsave};

	for (auto fn : plain) {
		DEFINE_SPINLOCK(lock);
		atomic_t v = ATOMIC_INIT(3);
		EXPECT_EQ(fn(&v, &lock), 0);
		EXPECT_EQ(fn(&v, &lock), 0);
		EXPECT_FALSE(spin_is_locked(&lock));
		EXPECT_EQ(atomic_read(&v), 1);
		EXPECT_EQ(fn(&v, &lock), 1);
		EXPECT_TRUE(spin_is_locked(&lock));
		EXPECT_EQ(atomic_read(&v), 0);
		spin_unlock(&lock);
	}
	for (auto fn : irqsave) {
		DEFINE_SPINLOCK(lock);
		unsigned long flags = 0;
		atomic_t v = ATOMIC_INIT(2);
		EXPECT_EQ(fn(&v, &lock, &flags), 0);
		EXPECT_FALSE(spin_is_locked(&lock));
		EXPECT_EQ(fn(&v, &lock, &flags), 1);
		EXPECT_TRUE(spin_is_locked(&lock));
		spin_unlock_irqrestore(&lock, flags);
	}
}

} // namespace
