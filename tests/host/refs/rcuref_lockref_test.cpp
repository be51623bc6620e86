// RCU-safe reference counts and lock-paired reference counts.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/lockref.h>
#include <kavro/rcuref.h>
#include "host_layer.h"

namespace {

unsigned int raw(const rcuref_t &ref) { return static_cast<unsigned int>(atomic_read(&ref.refcnt)); }

TEST(Rcuref, LastPutKillsAndLaterGetsFail)
{
	rcuref_t ref = RCUREF_INIT(1);
	EXPECT_EQ(raw(ref), RCUREF_ONEREF) << "biased by one";

	EXPECT_TRUE(rcuref_get(&ref));
	EXPECT_EQ(rcuref_read(&ref), 2u);
	EXPECT_FALSE(rcuref_put(&ref));
	EXPECT_TRUE(rcuref_put(&ref)) << "the last put may destroy";
	EXPECT_EQ(raw(ref), RCUREF_DEAD);
	EXPECT_EQ(rcuref_read(&ref), 0u);

	// A lookup that still finds the object under RCU must not revive it.
	EXPECT_FALSE(rcuref_get(&ref));
	EXPECT_FALSE(rcuref_get(&ref));
	EXPECT_EQ(raw(ref), RCUREF_DEAD);
}

TEST(Rcuref, RacingGetDefeatsTheLastPut)
{
	rcuref_t ref = RCUREF_INIT(1);

	// The last put has decremented to NOREF; before it decides, another
	// processor's get increments the counter again.
	atomic_set(&ref.refcnt, static_cast<int>(RCUREF_NOREF));
	EXPECT_TRUE(rcuref_get(&ref));
	EXPECT_FALSE(rcuref_put_slowpath(&ref, RCUREF_NOREF)) << "the getter owns the object now";
	EXPECT_EQ(raw(ref), RCUREF_ONEREF);
	EXPECT_TRUE(rcuref_put(&ref));
}

TEST(Rcuref, SaturationAndImbalance)
{
	host::printk_clear();
	rcuref_t ref;
	atomic_set(&ref.refcnt, static_cast<int>(RCUREF_MAXREF));

	EXPECT_TRUE(rcuref_get(&ref)) << "a saturated get still succeeds";
	EXPECT_EQ(raw(ref), RCUREF_SATURATED);
	EXPECT_NE(std::string(host::printk_log()).find("rcuref saturated - leaking memory"), std::string::npos);

	EXPECT_FALSE(rcuref_put(&ref));
	EXPECT_EQ(raw(ref), RCUREF_SATURATED) << "a saturated object is never destroyed";
	EXPECT_TRUE(rcuref_get(&ref));
	EXPECT_EQ(raw(ref), RCUREF_SATURATED);

	host::printk_clear();
	atomic_set(&ref.refcnt, static_cast<int>(RCUREF_DEAD));
	EXPECT_FALSE(rcuref_put(&ref)) << "a put on a dead object destroys nothing";
	EXPECT_EQ(raw(ref), RCUREF_DEAD);
	EXPECT_NE(std::string(host::printk_log()).find("rcuref - imbalanced put()"), std::string::npos);
}

// Getters race with the final put: exactly one put reports the last
// reference, and no get succeeds after it.
TEST(Rcuref, ExactlyOneDestroyUnderRacingGets)
{
	constexpr int threads = 4, rounds = 20000;
	rcuref_t ref = RCUREF_INIT(1);
	std::atomic<int> destroys{0};
	std::atomic<bool> dead{false};
	std::atomic<int> late_gets{0};
	std::vector<std::thread> t;

	for (int i = 0; i < threads; i++) {
		t.emplace_back([&] {
			for (int n = 0; n < rounds; n++) {
				bool was_dead = dead.load();
				if (!rcuref_get(&ref))
					continue;
				if (was_dead)
					late_gets++;
				if (rcuref_put(&ref)) {
					destroys++;
					dead = true;
				}
			}
		});
	}
	std::this_thread::yield();
	if (rcuref_put(&ref)) {
		destroys++;
		dead = true;
	}
	for (auto &th : t)
		th.join();
	EXPECT_EQ(destroys.load(), 1);
	EXPECT_EQ(late_gets.load(), 0);
	EXPECT_EQ(rcuref_read(&ref), 0u);
}

struct lockref make_lockref(int count)
{
	struct lockref l;
	spin_lock_init(&l.lock);
	l.count = count;
	return l;
}

TEST(Lockref, ConditionalOperations)
{
	using op_fn = int (*)(struct lockref *);
	struct {
		const char *name;
		op_fn op;
		int start, result, after;
	} const cases[] = {
		{"get_not_zero", lockref_get_not_zero, 3, 1, 4},
		{"get_not_zero", lockref_get_not_zero, 0, 0, 0},
		{"get_not_zero", lockref_get_not_zero, LOCKREF_DEAD, 0, LOCKREF_DEAD},
		{"get_not_dead", lockref_get_not_dead, 0, 1, 1},
		{"get_not_dead", lockref_get_not_dead, LOCKREF_DEAD, 0, LOCKREF_DEAD},
		{"put_not_zero", lockref_put_not_zero, 2, 1, 1},
		{"put_not_zero", lockref_put_not_zero, 1, 0, 1},
		{"put_return", lockref_put_return, 3, 2, 2},
		{"put_return", lockref_put_return, 1, 0, 0},
		{"put_return", lockref_put_return, 0, -1, 0},
		{"put_return", lockref_put_return, LOCKREF_DEAD, -1, LOCKREF_DEAD},
		{"put_or_lock", lockref_put_or_lock, 2, 1, 1},
	};
	for (const auto &c : cases) {
		struct lockref l = make_lockref(c.start);
		EXPECT_EQ(c.op(&l), c.result) << c.name << " on " << c.start;
		EXPECT_EQ(l.count, c.after) << c.name << " on " << c.start;
		EXPECT_FALSE(spin_is_locked(&l.lock)) << c.name << " on " << c.start;
	}

	struct lockref l = make_lockref(5);
	lockref_get(&l);
	EXPECT_EQ(l.count, 6);
}

TEST(Lockref, PutOrLockKeepsTheLockForTheLastReference)
{
	struct lockref l = make_lockref(1);
	EXPECT_EQ(lockref_put_or_lock(&l), 0);
	EXPECT_TRUE(spin_is_locked(&l.lock));
	EXPECT_EQ(l.count, 1) << "the caller decides under the lock";

	lockref_mark_dead(&l);
	EXPECT_EQ(l.count, LOCKREF_DEAD);
	spin_unlock(&l.lock);
	EXPECT_EQ(lockref_get_not_dead(&l), 0);
	EXPECT_EQ(lockref_get_not_zero(&l), 0);
	EXPECT_TRUE(__lockref_is_dead(&l));
}

TEST(Lockref, HeldLockStopsTheLockFreePath)
{
	struct lockref l = make_lockref(3);
	spin_lock(&l.lock);
	EXPECT_EQ(lockref_put_return(&l), -1);
	EXPECT_EQ(l.count, 3);

	// A get must wait for the holder instead of changing the count under it.
	std::atomic<bool> done{false};
	std::thread getter([&] {
		lockref_get(&l);
		done = true;
	});
	for (int i = 0; i < 1000 && !done; i++)
		std::this_thread::yield();
	EXPECT_FALSE(done.load());
	EXPECT_EQ(l.count, 3);
	l.count = 10;
	spin_unlock(&l.lock);
	getter.join();
	EXPECT_EQ(l.count, 11);
}

// Lock-free changes and changes under the lock from several threads: none is lost.
TEST(Lockref, ConcurrentChangesAreNotLost)
{
	constexpr int threads = 4, rounds = 10000;
	struct lockref l = make_lockref(1);
	std::vector<std::thread> t;

	for (int i = 0; i < threads; i++) {
		t.emplace_back([&, i] {
			for (int n = 0; n < rounds; n++) {
				if (i == 0) {
					spin_lock(&l.lock);
					l.count += 2;
					spin_unlock(&l.lock);
				} else {
					lockref_get(&l);
					lockref_get(&l);
					EXPECT_EQ(lockref_put_not_zero(&l), 1);
				}
			}
		});
	}
	for (auto &th : t)
		th.join();
	EXPECT_EQ(l.count, 1 + 2 * rounds + (threads - 1) * rounds);
}

} // namespace
