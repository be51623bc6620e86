// Tests of the timer queue: expiry order, the earliest entry, and misuse.
#include <stdint.h>

#include <map>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/timerqueue.h>
#include "host_layer.h"
#include "rb_check.h"

namespace {

std::vector<timerqueue_entry *> walk(const timerqueue *q)
{
	std::vector<timerqueue_entry *> out;
	for (auto *e = timerqueue_getnext(q); e; e = timerqueue_iterate_next(e)) {
		out.push_back(e);
		if (out.size() > 100000)
			break;
	}
	return out;
}

timerqueue_entry make(s64 expiry)
{
	timerqueue_entry e;
	timerqueue_init(&e);
	e.expiry = expiry;
	return e;
}

TEST(TimerQueue, EarliestAndEqualExpiries)
{
	timerqueue q = TIMERQUEUE_INIT;
	timerqueue_entry a = make(100), b = make(50), c = make(50), d = make(200);

	EXPECT_EQ(timerqueue_getnext(&q), nullptr);
	EXPECT_TRUE(timerqueue_add(&q, &a));	// first entry
	EXPECT_TRUE(timerqueue_add(&q, &b));	// earlier than all
	EXPECT_FALSE(timerqueue_add(&q, &c));	// equal to the earliest: behind it
	EXPECT_FALSE(timerqueue_add(&q, &d));
	EXPECT_EQ(walk(&q), (std::vector<timerqueue_entry *>{ &b, &c, &a, &d }));
	EXPECT_TRUE(timerqueue_node_queued(&c));

	// Deleting the earliest moves the earliest on.
	EXPECT_TRUE(timerqueue_del(&q, &b));
	EXPECT_EQ(timerqueue_getnext(&q), &c);
	EXPECT_FALSE(timerqueue_node_queued(&b));
	EXPECT_TRUE(timerqueue_del(&q, &a));
	EXPECT_EQ(timerqueue_getnext(&q), &c);
	EXPECT_TRUE(timerqueue_del(&q, &c));
	EXPECT_EQ(timerqueue_getnext(&q), &d);
	// The last one out leaves the queue empty.
	EXPECT_FALSE(timerqueue_del(&q, &d));
	EXPECT_EQ(timerqueue_getnext(&q), nullptr);
	EXPECT_EQ(timerqueue_iterate_next(nullptr), nullptr);
}

TEST(TimerQueue, SignedExpiries)
{
	timerqueue q = TIMERQUEUE_INIT;
	timerqueue_entry e[] = { make(1), make(-1), make(INT64_MAX), make(INT64_MIN), make(0) };
	for (auto &x : e)
		timerqueue_add(&q, &x);
	std::vector<s64> got;
	for (auto *x : walk(&q))
		got.push_back(x->expiry);
	EXPECT_EQ(got, (std::vector<s64>{ INT64_MIN, -1, 0, 1, INT64_MAX }));
}

// Adding a queued entry or deleting one that is not queued is reported
// once and changes nothing.
TEST(TimerQueue, MisuseIsRefused)
{
	timerqueue q = TIMERQUEUE_INIT;
	timerqueue_entry a = make(10), b = make(20), idle = make(5);
	timerqueue_add(&q, &a);
	timerqueue_add(&q, &b);
	host::printk_clear();

	timerqueue_entry before = b;
	EXPECT_FALSE(timerqueue_add(&q, &b));
	EXPECT_EQ(host::warn_count(), 1);
	EXPECT_EQ(b.node.parent_colour, before.node.parent_colour);
	EXPECT_FALSE(timerqueue_add(&q, &a)); // already queued, and the earliest
	EXPECT_EQ(host::warn_count(), 1);      // reported once only
	EXPECT_EQ(walk(&q), (std::vector<timerqueue_entry *>{ &a, &b }));

	host::printk_clear();
	EXPECT_TRUE(timerqueue_del(&q, &idle));
	EXPECT_EQ(host::warn_count(), 1);
	EXPECT_FALSE(timerqueue_node_queued(&idle));
	EXPECT_TRUE(timerqueue_del(&q, &a));
	EXPECT_TRUE(timerqueue_del(&q, &a)); // twice: refused, b still there
	EXPECT_EQ(host::warn_count(), 1);
	EXPECT_EQ(walk(&q), (std::vector<timerqueue_entry *>{ &b }));
	EXPECT_FALSE(timerqueue_del(&q, &b));
	EXPECT_EQ(walk(&q), (std::vector<timerqueue_entry *>{}));
}

TEST(TimerQueue, RandomAgainstReference)
{
	constexpr int N = 400;
	std::mt19937 rng(99);
	std::vector<timerqueue_entry> e(N);
	std::multimap<s64, timerqueue_entry *> ref; // equal keys keep insertion order
	timerqueue q = TIMERQUEUE_INIT;
	for (auto &x : e)
		timerqueue_init(&x);
	host::printk_clear();

	for (int step = 0; step < 3000; step++) {
		int i = rng() % N;
		if (!timerqueue_node_queued(&e[i])) {
			e[i].expiry = (s64)(rng() % 200) - 100;
			bool earliest = ref.empty() || e[i].expiry < ref.begin()->first;
			ASSERT_EQ(timerqueue_add(&q, &e[i]), earliest);
			ref.insert({ e[i].expiry, &e[i] });
		} else {
			auto range = ref.equal_range(e[i].expiry);
			for (auto it = range.first; it != range.second; ++it) {
				if (it->second == &e[i]) {
					ref.erase(it);
					break;
				}
			}
			ASSERT_EQ(timerqueue_del(&q, &e[i]), !ref.empty());
		}
		ASSERT_EQ(timerqueue_getnext(&q), ref.empty() ? nullptr : ref.begin()->second);
		if (step % 50 == 0) {
			std::vector<timerqueue_entry *> want;
			for (auto &p : ref)
				want.push_back(p.second);
			ASSERT_EQ(walk(&q), want);
			rb_check_tree(&q.rb_root, [](const rb_node *) {});
		}
	}
	EXPECT_EQ(host::warn_count(), 0);
}

} // namespace
